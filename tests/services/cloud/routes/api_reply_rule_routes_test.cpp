/*
 * Runs the reply-rule operations of ReplyRuleRoutes against a fake cloud and checks the request,
 * the deadline, the result and the local copy left behind. Routes and tests work on the same
 * snapshot storage, so a test can seed a copy before a call and inspect it afterwards. The status
 * text of a result tells its origin: cloud, cache, local_fallback, empty or login_required. A save
 * the cloud does not take becomes a local_fallback copy, and the next read of that scope has to
 * offer it to the cloud before fetching. Answers, token and copies must be in place before the
 * operation starts.
 */
#include "services/cloud/routes/api_reply_rule_routes.h"

#include "core/date_time.h"
#include "services/cloud/api_request_exception.h"
#include "services/cloud/api_service.h"
#include "services/cloud/routes/route_case.h"
#include "services/skills/reply_rules_store.h"

#include "support/event_loop.h"
#include "support/json_fixture.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <functional>

using namespace api_routes;

namespace {

// The local copies live under the client's account id, trimmed and in lower case.
constexpr const char *kReplyRuleAccount = "ann@example.com";

// A copy whose status is cloud was taken from the cloud, so a read that has to use it relabels it
// as cache.
constexpr const char *kCloudCopy =
    R"({"reply_rules":{"version":1,"fixed_rules":[{"id":"r1"}],"optional_rules":[]},"status":"cloud","updated_at":"2025-01-01T00:00:00.000Z"})";
// The blanks around the status are deliberate test input: the copy must still count as a fallback,
// and it comes back with its status unchanged, blanks included, not as cache.
constexpr const char *kFallbackCopy =
    R"({"reply_rules":{"version":2,"fixed_rules":[],"optional_rules":[{"id":"r2"}]},"status":" local_fallback ","updated_at":"2025-02-02T00:00:00.000"})";
// The cloud's own status, stale, must not reach the caller. The extra key is there to show that
// unknown keys survive.
constexpr const char *kCloudAnswer =
    R"({"scope_type":"global","status":"stale","reply_rules":{"version":3,"fixed_rules":[],"optional_rules":[]},"updated_at":"2026-01-01","extra":[1]})";
// Equals kCloudAnswer except that the status is now cloud. It serves both as the expected result
// and as the expected stored copy.
constexpr const char *kFreshResponse =
    R"({"scope_type":"global","status":"cloud","reply_rules":{"version":3,"fixed_rules":[],"optional_rules":[]},"updated_at":"2026-01-01","extra":[1]})";

// RouteClient is the first base, so the api, cloud, snapshots and clock used below exist before
// the members of this class are built.
class ReplyRuleRoutesTest : public RouteClient, public ::testing::Test {
protected:
    ReplyRuleRoutesTest()
    {
        // Mixed case and blanks make the account id differ from kReplyRuleAccount. The stored
        // copies are found only if the routes normalize the id the same way. This body runs after
        // replyRules is built, so the id must be looked up at call time.
        accountId = QStringLiteral(" Ann@Example.com ");
    }

    ReplyRuleRoutes replyRules{api, snapshots};

    // Opens a new store over the shared snapshots on each call, so a test sees what was really
    // written and not something remembered by an older store object.
    ReplyRulesStore localCopy(const char *entry)
    {
        return ReplyRulesStore(snapshots, clock, QString::fromUtf8(kReplyRuleAccount), QString::fromUtf8(entry));
    }
    void storeCopy(const char *entry, const char *document)
    {
        waitForTask(localCopy(entry).save(JsonObject(jsonFixture(document))));
    }
    // Gives nullopt when the entry has no copy, which lets a test tell "nothing stored" from "an
    // empty document stored".
    std::optional<Json> storedCopy(const char *entry)
    {
        const std::optional<JsonObject> stored = waitForTask(localCopy(entry).load());
        return stored ? std::optional<Json>(stored->json()) : std::nullopt;
    }
};

// ---------------------------------------------------------------------------
// What each operation sends, and its deadline.

// A reply-rule operation gives the rules, whatever the cloud did.
struct ReplyRuleRouteCase {
    const char *name;
    // Takes the routes as an argument because the table is built before any fixture exists; the
    // test passes in its own replyRules.
    std::function<QCoro::Task<Json>(ReplyRuleRoutes &)> call;
    ExpectedRequest sends;
    std::chrono::milliseconds timeout;
    // The reads give empty here because no copy is seeded, while the saves give local_fallback
    // because the document is kept on this machine.
    const char *statusAfterTimeout;
    const char *entry; // where the local copy lives
};

// GoogleTest finds this by argument-dependent lookup and shows the case name in place of the raw
// bytes of the struct.
void PrintTo(const ReplyRuleRouteCase &c, std::ostream *os)
{
    *os << c.name;
}

// The rules are listed with optional_rules before fixed_rules, and the bodies expected from a save
// repeat that order.
JsonObject documentFixture()
{
    return JsonObject(jsonFixture(R"({"version":1,"optional_rules":[{"name":"b"}],"fixed_rules":[{"id":"x","order":5}]})"));
}

class ReplyRuleRoute : public ReplyRuleRoutesTest, public ::testing::WithParamInterface<ReplyRuleRouteCase> {};

// One stalled answer serves two checks: the request can be inspected, and the result at the
// deadline shows what the caller gets when the cloud stays silent.
TEST_P(ReplyRuleRoute, SendsTheRouteWithTheSignInTokenAndItsDeadline)
{
    const ReplyRuleRouteCase &c = GetParam();
    cloud.on(c.sends.method, QString::fromUtf8(c.sends.path), FakeResponse::stalled());

    // The sign-in token, never the fallback token.
    const auto outcome = runToDeadline(*this, c.call(replyRules), c.timeout);
    const QList<FakeRequest> sent = cloud.requests(c.sends.method, QString::fromUtf8(c.sends.path));
    // Exactly one request also means that a timed-out operation is not sent a second time. The
    // assertion must come before sent[0] is used.
    ASSERT_EQ(sent.size(), 1);
    expectRouteRequest(sent[0], c.sends);
    ASSERT_TRUE(outcome->done);
    ASSERT_FALSE(outcome->error) << errorMessage(outcome->error).toStdString();
    // A timeout is not an error for the caller, neither for a read nor for a save: the task ends
    // with a value whose status tells what happened.
    EXPECT_EQ(json::string(*outcome->value, "status"), QString::fromUtf8(c.statusAfterTimeout));
    // A timed-out save keeps the document unchanged as the local copy.
    if (QByteArray(c.sends.method) == "POST") {
        EXPECT_EQ((*outcome->value)["reply_rules"], documentFixture().json());
        // The returned object and the stored one must be equal as a whole, so the caller sees the
        // same status and time that a later read will find.
        EXPECT_EQ(storedCopy(c.entry), *outcome->value);
    }
}

// The rows fix how arguments become a scope. Type and id are trimmed, the type is lower-cased, a
// blank project id becomes default, and each type other than project means global with the id
// default. The entry name joins type and id, so project with p1 gives project_p1, and effective
// reads use effective_ plus the project id. Reads have 10 seconds and saves 15.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyRuleRoute,
    ::testing::Values(
        ReplyRuleRouteCase{"effective",
                           [](ReplyRuleRoutes &routes) { return routes.getEffectiveReplyRules(QStringLiteral(" p1 ")); },
                           {"GET", "/api/reply_rules/effective", "project_id=p1", nullptr}, 10s, "empty",
                           "effective_p1"},
        ReplyRuleRouteCase{"effectiveBlankProject",
                           [](ReplyRuleRoutes &routes) { return routes.getEffectiveReplyRules(QStringLiteral(" ")); },
                           {"GET", "/api/reply_rules/effective", "project_id=default", nullptr}, 10s, "empty",
                           "effective_default"},
        ReplyRuleRouteCase{"scopeDefaults", [](ReplyRuleRoutes &routes) { return routes.getReplyRulesByScope(); },
                           {"GET", "/api/reply_rules", "scope_type=global&scope_id=default", nullptr}, 10s, "empty",
                           "global_default"},
        ReplyRuleRouteCase{"projectAfterTrimAndLowerCase",
                           [](ReplyRuleRoutes &routes) {
                               // A project scope without an id is still a project scope: it asks
                               // for scope_id=default and does not turn into the global one.
                               return routes.getReplyRulesByScope(QStringLiteral(" PROJECT "), QString());
                           },
                           {"GET", "/api/reply_rules", "scope_type=project&scope_id=default", nullptr}, 10s, "empty",
                           "project_default"},
        ReplyRuleRouteCase{"otherTypeIsGlobal",
                           [](ReplyRuleRoutes &routes) {
                               // An unknown type falls back to global and drops the given id, so
                               // p1 must not show up in the query.
                               return routes.getReplyRulesByScope(QStringLiteral("team"), QStringLiteral("p1"));
                           },
                           {"GET", "/api/reply_rules", "scope_type=global&scope_id=default", nullptr}, 10s, "empty",
                           "global_default"},
        ReplyRuleRouteCase{"projectIdEncoded",
                           [](ReplyRuleRoutes &routes) {
                               // Trimming comes before encoding: " a b&c " becomes "a b&c" and
                               // then a%20b%26c in the query. The entry name uses the trimmed text
                               // without the encoding.
                               return routes.getReplyRulesByScope(QStringLiteral("project"), QStringLiteral(" a b&c "));
                           },
                           {"GET", "/api/reply_rules", "scope_type=project&scope_id=a%20b%26c", nullptr}, 10s,
                           "empty", "project_a b&c"},
        ReplyRuleRouteCase{"save",
                           [](ReplyRuleRoutes &routes) {
                               // A save takes name, path and document first, then the scope id and
                               // only then the scope type, while getReplyRulesByScope takes the
                               // type before the id. All of these are strings, so the compiler
                               // does not notice a swap.
                               return routes.saveReplyRulesByScope(QStringLiteral("App"), QStringLiteral("C:\\Work\\App"),
                                                            documentFixture(), QStringLiteral(" p1 "),
                                                            QStringLiteral("Project"));
                           },
                           {"POST", "/api/reply_rules", "",
                            R"({"scope_type":"project","scope_id":"p1","project_name":"App",)"
                            R"("project_path":"C:\\Work\\App","reply_rules":{"version":1,)"
                            R"("optional_rules":[{"name":"b"}],"fixed_rules":[{"id":"x","order":5}]}})"},
                           15s, "local_fallback", "project_p1"},
        ReplyRuleRouteCase{"saveGlobalIgnoresTheId",
                           [](ReplyRuleRoutes &routes) {
                               // Null name and path are sent as empty strings and not left out,
                               // and the id p1 is replaced by default because the scope is global.
                               return routes.saveReplyRulesByScope(QString(), QString(), documentFixture(),
                                                            QStringLiteral("p1"), QStringLiteral("global"));
                           },
                           {"POST", "/api/reply_rules", "",
                            R"({"scope_type":"global","scope_id":"default","project_name":"","project_path":"",)"
                            R"("reply_rules":{"version":1,"optional_rules":[{"name":"b"}],)"
                            R"("fixed_rules":[{"id":"x","order":5}]}})"},
                           15s, "local_fallback", "global_default"}));

// ---------------------------------------------------------------------------
// Reads: where the answer comes from.

enum class Prior { none, cloud, fallback };

// The fields are filled by position in the table below, so their order matters. The last two have
// defaults that fit the usual case: one request and an unchanged copy.
struct ReadCase {
    const char *name;
    Prior prior;
    bool signedIn;
    FakeResponse answer;
    const char *expected;
    int requests = 1; // -1: Qt may send a dropped GET again
    const char *storedAfter = nullptr; // nullptr: the prior copy is unchanged
};

void PrintTo(const ReadCase &c, std::ostream *os)
{
    *os << c.name;
}

// The response when there is neither an answer nor a copy. It still carries a full rules document,
// so a caller can read both lists without checking for them.
constexpr const char *kEmpty =
    R"({"status":"empty","reply_rules":{"version":1,"fixed_rules":[],"optional_rules":[]},"updated_at":""})";
// Differs from kEmpty only in the status, which tells the caller that signing in would help.
constexpr const char *kLoginRequired =
    R"({"status":"login_required","reply_rules":{"version":1,"fixed_rules":[],"optional_rules":[]},"updated_at":""})";
// This is kCloudCopy with the status cache. The relabelling concerns the returned value only; the
// stored copy keeps the status cloud.
constexpr const char *kCloudAsCache =
    R"({"reply_rules":{"version":1,"fixed_rules":[{"id":"r1"}],"optional_rules":[]},"status":"cache","updated_at":"2025-01-01T00:00:00.000Z"})";

class ReplyRuleRead : public ReplyRuleRoutesTest, public ::testing::WithParamInterface<ReadCase> {};

// Each case seeds a copy, sets the sign-in state and the cloud's answer, reads the global scope
// once, and then checks the result, the number of requests and the stored copy.
TEST_P(ReplyRuleRead, FallsBackToTheLocalCopyOrAnEmptyResponse)
{
    const ReadCase &c = GetParam();
    if (c.prior == Prior::cloud)
        storeCopy("global_default", kCloudCopy);
    if (c.prior == Prior::fallback)
        storeCopy("global_default", kFallbackCopy);
    // A token of blanks only counts as not signed in. The account id stays set, so a local copy
    // can still be found.
    if (!c.signedIn)
        userToken = QStringLiteral("  ");
    // The answer is set up for the cases without a sign-in too. A request sent by mistake would
    // then succeed and give the fresh rules, which the expected value rules out.
    cloud.on("GET", "/api/reply_rules", c.answer);

    const Json result = waitForTask(replyRules.getReplyRulesByScope());
    EXPECT_EQ(result, jsonFixture(c.expected));
    if (c.requests >= 0) {
        EXPECT_EQ(requestsBeforeMarker(api, cloud).size(), c.requests);
    }
    // With no prior copy, nothing may be stored after a failed read: the empty and login_required
    // responses are made for the caller and never become a copy.
    const std::optional<Json> stored = storedCopy("global_default");
    if (c.storedAfter)
        EXPECT_EQ(stored, jsonFixture(c.storedAfter));
    else if (c.prior == Prior::none)
        EXPECT_FALSE(stored);
    else
        EXPECT_EQ(stored, jsonFixture(c.prior == Prior::cloud ? kCloudCopy : kFallbackCopy));
}

// Only status 200 with a JSON object counts as an answer; 201, an array, broken JSON and 100,000
// nested arrays are all treated as failures. After a failure a copy wins if there is one. Without
// a copy, 401, 403 and a missing sign-in give login_required, and the other failures give empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyRuleRead,
    ::testing::Values(
        ReadCase{"okReplacesTheCloudsStatusAndIsKept", Prior::cloud, true, FakeResponse::json(200, kCloudAnswer),
                 kFreshResponse, 1, kFreshResponse},
        ReadCase{"okButNotAnObject", Prior::cloud, true, FakeResponse::json(200, "[1]"), kCloudAsCache},
        ReadCase{"okButNotJson", Prior::none, true, FakeResponse::json(200, "{"), kEmpty},
        ReadCase{"okButNestedTooDeep", Prior::cloud, true,
                 FakeResponse::json(200, R"({"rules":)" + QByteArray("[").repeated(100'000)
                                             + QByteArray("]").repeated(100'000) + "}"),
                 kCloudAsCache},
        ReadCase{"otherSuccessStatus", Prior::none, true, FakeResponse::json(201, kCloudAnswer), kEmpty},
        ReadCase{"unauthorizedWithoutCopy", Prior::none, true, FakeResponse::json(401, "{}"), kLoginRequired},
        ReadCase{"forbiddenWithCloudCopy", Prior::cloud, true, FakeResponse::json(403, "{}"), kCloudAsCache},
        ReadCase{"unauthorizedWithFallbackCopy", Prior::fallback, true, FakeResponse::json(401, "{}"), kFallbackCopy},
        ReadCase{"serverErrorWithFallbackCopy", Prior::fallback, true, FakeResponse::json(500, "{}"), kFallbackCopy},
        ReadCase{"serverErrorWithCloudCopy", Prior::cloud, true, FakeResponse::json(500, "{}"), kCloudAsCache},
        ReadCase{"serverErrorWithoutCopy", Prior::none, true, FakeResponse::json(500, "{}"), kEmpty},
        ReadCase{"connectionDropped", Prior::none, true, FakeResponse::closed(), kEmpty, -1},
        ReadCase{"notSignedInWithoutCopy", Prior::none, false, FakeResponse::json(200, kCloudAnswer), kLoginRequired, 0},
        ReadCase{"notSignedInWithCloudCopy", Prior::cloud, false, FakeResponse::json(200, kCloudAnswer), kCloudAsCache,
                 0}));

TEST_F(ReplyRuleRoutesTest, FreshRulesAreReturnedEvenWhenTheLocalCopyCannotBeWritten)
{
    cloud.on("GET", "/api/reply_rules/effective", FakeResponse::json(200, kCloudAnswer));
    // Writes fail from here on, so the fresh answer cannot be kept. That failure must not cost the
    // caller the rules already received.
    preferences.setFailWrites(true);
    EXPECT_EQ(waitForTask(replyRules.getEffectiveReplyRules(QStringLiteral("p1"))), jsonFixture(kFreshResponse));
}

// Here the scope id is the first argument and the type the second, the reverse of
// getReplyRulesByScope.
TEST_F(ReplyRuleRoutesTest, CachedCopyOfAScopeWithoutSendingAnything)
{
    // Without a copy the result is nullopt and not an empty document, unlike a read.
    EXPECT_FALSE(waitForTask(replyRules.loadCachedReplyRulesByScope(QStringLiteral("p1"), QStringLiteral("project"))));
    storeCopy("project_p1", kCloudCopy);
    storeCopy("global_default", kFallbackCopy);
    EXPECT_EQ(waitForTask(replyRules.loadCachedReplyRulesByScope(QStringLiteral(" p1 "), QStringLiteral(" Project "))),
              jsonFixture(kCloudAsCache));
    // The global scope ignores the id p1 and reads global_default. The fallback copy keeps its own
    // status, while the cloud copy above was relabelled.
    EXPECT_EQ(waitForTask(replyRules.loadCachedReplyRulesByScope(QStringLiteral("p1"), QStringLiteral("global"))),
              jsonFixture(kFallbackCopy));
    EXPECT_TRUE(requestsBeforeMarker(api, cloud).isEmpty());
}

TEST_F(ReplyRuleRoutesTest, OverlappingReadsOfOneScopeShareOneRequest)
{
    // Streamed answers stay open until the test finishes them, which keeps all reads running at
    // once.
    cloud.on("GET", "/api/reply_rules", FakeResponse::streamed(200));
    cloud.on("GET", "/api/reply_rules/effective", FakeResponse::streamed(200));

    const auto first = startTask(replyRules.getReplyRulesByScope(QStringLiteral("project"), QStringLiteral("p1")));
    // The type and id are normalized before running reads are compared, so this one joins the
    // first despite its blanks and capital letter.
    const auto second = startTask(replyRules.getReplyRulesByScope(QStringLiteral(" Project "), QStringLiteral(" p1 ")));
    const auto otherScope = startTask(replyRules.getReplyRulesByScope(QStringLiteral("project"), QStringLiteral("p2")));
    const auto effectiveA = startTask(replyRules.getEffectiveReplyRules(QStringLiteral("p1")));
    const auto effectiveB = startTask(replyRules.getEffectiveReplyRules(QStringLiteral("p1")));
    // Five reads make four streams: one shared by the two reads of p1, one for p2, and one for
    // each effective read, as those are not shared.
    ASSERT_TRUE(cloud.waitForStreams(4));
    requestsBeforeMarker(api, cloud);
    EXPECT_EQ(cloud.requests("GET", "/api/reply_rules").size(), 2);
    EXPECT_EQ(cloud.requests("GET", "/api/reply_rules/effective").size(), 2);

    for (int i = 0; i < cloud.streamCount(); ++i) {
        cloud.stream(i).write(kCloudAnswer);
        cloud.stream(i).finish();
    }
    ASSERT_TRUE(waitUntil([&] { return first->done && second->done && otherScope->done && effectiveA->done && effectiveB->done; }));
    ASSERT_TRUE(first->value && second->value);
    EXPECT_EQ(*first->value, jsonFixture(kFreshResponse));
    EXPECT_EQ(*second->value, *first->value);
    // The shared answer is also stored, and the failing read below depends on that copy to give
    // cache instead of empty.
    EXPECT_EQ(storedCopy("project_p1"), jsonFixture(kFreshResponse));

    // Once finished, the next read of the scope asks again.
    cloud.on("GET", "/api/reply_rules", FakeResponse::json(500, "{}"));
    EXPECT_EQ(json::string(waitForTask(replyRules.getReplyRulesByScope(QStringLiteral("project"), QStringLiteral("p1"))), "status"),
              QStringLiteral("cache"));
    // Two requests from the overlapping reads plus this one make three. A finished read that was
    // still being shared would leave the count at two.
    EXPECT_EQ(cloud.requests("GET", "/api/reply_rules").size(), 3);
}

TEST_F(ReplyRuleRoutesTest, AFallbackIsOfferedAgainBeforeTheNextReadOfItsScope)
{
    // The name and path are part of the copy because the save has to be rebuilt from it alone; the
    // later read passes only a type and an id.
    storeCopy("project_p1",
              R"({"reply_rules":{"version":2,"fixed_rules":[],"optional_rules":[{"id":"r2"}]},"status":"local_fallback",)"
              R"("updated_at":"2025-02-02T00:00:00.000","project_name":"App","project_path":"/w/app"})");
    const std::optional<Json> fallback = storedCopy("project_p1");
    Json kept = *fallback;
    // The GET would succeed if it were sent, so a count of zero below shows that the read was held
    // back and did not merely fail.
    cloud.on("GET", "/api/reply_rules", FakeResponse::json(200, kCloudAnswer));

    // The cloud still down or refusing: nothing is read over the copy, which
    // stays and is what the caller sees.
    for (const FakeResponse &refusal : {FakeResponse::json(500, "{}"), FakeResponse::json(401, "{}"), FakeResponse::closed()}) {
        cloud.on("POST", "/api/reply_rules", refusal);
        // Cleared in each round so that the GET count belongs to this refusal alone.
        cloud.clearRequests();
        EXPECT_EQ(waitForTask(replyRules.getReplyRulesByScope(QStringLiteral("project"), QStringLiteral("p1"))), kept)
            << refusal.status;
        EXPECT_EQ(cloud.requests("GET", "/api/reply_rules").size(), 0);
        EXPECT_EQ(storedCopy("project_p1"), fallback);
    }
    // The list was cleared at the start of each round, so this is the offer from the last round,
    // the one with the dropped connection.
    const FakeRequest resent = cloud.requests("POST", "/api/reply_rules").first();
    // The body has the shape of an ordinary save. The status and updated_at of the copy describe
    // the local state and are not sent.
    EXPECT_EQ(resent.json(), jsonFixture(R"({"scope_type":"project","scope_id":"p1","project_name":"App",)"
                                         R"("project_path":"/w/app","reply_rules":{"version":2,"fixed_rules":[],)"
                                         R"("optional_rules":[{"id":"r2"}]}})"));

    // Back up: the save is taken, then the read gives the cloud's document.
    cloud.on("POST", "/api/reply_rules", FakeResponse::json(200, kCloudAnswer));
    cloud.clearRequests();
    EXPECT_EQ(waitForTask(replyRules.getReplyRulesByScope(QStringLiteral("project"), QStringLiteral("p1"))),
              jsonFixture(kFreshResponse));
    EXPECT_EQ(cloud.requests("POST", "/api/reply_rules").size(), 1);
    EXPECT_EQ(cloud.requests("GET", "/api/reply_rules").size(), 1);
    EXPECT_EQ(storedCopy("project_p1"), jsonFixture(kFreshResponse));

    // Nothing is offered twice.
    cloud.clearRequests();
    // The copy now has the status cloud, so it no longer counts as waiting to be sent and the read
    // goes straight to its GET.
    waitForTask(replyRules.getReplyRulesByScope(QStringLiteral("project"), QStringLiteral("p1")));
    EXPECT_EQ(cloud.requests("POST", "/api/reply_rules").size(), 0);
}

// ---------------------------------------------------------------------------
// Saves.

TEST_F(ReplyRuleRoutesTest, AcceptedSaveIsTheNewLocalCopy)
{
    cloud.on("POST", "/api/reply_rules", FakeResponse::json(200, kCloudAnswer));
    // A null scope type means global, so the copy is expected in global_default.
    const Json result = waitForTask(replyRules.saveReplyRulesByScope(QString(), QString(), documentFixture(), QString(), QString()));
    EXPECT_EQ(result, jsonFixture(kFreshResponse));
    EXPECT_EQ(storedCopy("global_default"), result);
}

// A refused sign-in is the one kind of refusal that raises. The rules are not kept as a fallback,
// and the earlier copy stays as it was.
TEST_F(ReplyRuleRoutesTest, RefusedSignInRaisesAndLeavesTheLocalCopy)
{
    storeCopy("project_p1", kCloudCopy);
    for (int status : {401, 403}) {
        cloud.on("POST", "/api/reply_rules", FakeResponse::json(status, R"({"error":"denied"})"));
        EXPECT_EQ(waitForError(replyRules.saveReplyRulesByScope(QString(), QString(), documentFixture(), QStringLiteral("p1"),
                                                     QStringLiteral("project"))),
                  QStringLiteral("login_required"))
            << status;
        EXPECT_EQ(storedCopy("project_p1"), jsonFixture(kCloudCopy));
    }

    // Without a sign-in nothing is sent; the fallback token never stands in.
    userToken = QString();
    // The two refused saves above are still on record and would make the check for no requests
    // fail.
    cloud.clearRequests();
    // The loop above compares only the error text; this checks the exception type that callers can
    // catch.
    EXPECT_THROW(waitForTask(replyRules.saveReplyRulesByScope(QString(), QString(), documentFixture(), QStringLiteral("p1"),
                                                   QStringLiteral("project"))),
                 ReplyRulesAuthException);
    EXPECT_TRUE(requestsBeforeMarker(api, cloud).isEmpty());
    EXPECT_EQ(storedCopy("project_p1"), jsonFixture(kCloudCopy));
}

TEST_F(ReplyRuleRoutesTest, UnacceptedSaveStaysOnThisMachine)
{
    // The expected copy has exactly three keys. The project name and path were given as null and
    // do not appear in it. One expected value serves all rounds, which relies on the clock
    // standing still during the test.
    const Json expected = [&] {
        Json fallback = Json::object();
        fallback["reply_rules"] = documentFixture().json();
        fallback["status"] = "local_fallback";
        fallback["updated_at"] = json::fromString(clock.now().toLocal().toIso8601());
        return fallback;
    }();
    // A 200 answer is accepted only if its body is an object, so the JSON string "ok" is handled
    // like the errors and the dropped connection.
    const FakeResponse answers[] = {FakeResponse::json(500, "{}"), FakeResponse::json(200, "\"ok\""),
                                    FakeResponse::json(404, "{}"), FakeResponse::closed()};
    for (const FakeResponse &answer : answers) {
        // Seeded anew each time; otherwise the fallback left by the previous answer would satisfy
        // the check on the stored copy.
        storeCopy("project_p1", kCloudCopy);
        cloud.on("POST", "/api/reply_rules", answer);
        EXPECT_EQ(waitForTask(replyRules.saveReplyRulesByScope(QString(), QString(), documentFixture(), QStringLiteral("p1"),
                                                    QStringLiteral("project"))),
                  expected)
            << answer.status;
        EXPECT_EQ(storedCopy("project_p1"), expected);
    }

    // A local copy that cannot be written still gives the caller its document
    // back, marked as not the cloud's.
    preferences.setFailWrites(true);
    cloud.on("POST", "/api/reply_rules", FakeResponse::json(502, "{}"));
    // Scope p9 has no earlier copy, so the document returned can only come from the call itself.
    EXPECT_EQ(waitForTask(replyRules.saveReplyRulesByScope(QString(), QString(), documentFixture(), QStringLiteral("p9"),
                                                QStringLiteral("project"))),
              expected);
}

} // namespace
