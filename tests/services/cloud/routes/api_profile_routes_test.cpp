/*
 * Checks the cloud routes for agent profiles, account defaults, kernel catalogs, model lists,
 * runtime reports and diagnostics against a fake cloud. The RouteCase rows fix the request that
 * each call sends, with its time limit and connection. ProfileAnswerTest registers an answer
 * first, runs a call to its end and compares the parsed value or error. The last two tests cover
 * calls that fail or complete without sending anything, which depends on the user token, the
 * fallback token and the arguments.
 */
#include "services/cloud/routes/api_profile_routes.h"

#include "core/errors.h"
#include "core/virtual_clock.h"
#include "services/cloud/api_request_exception.h"
#include "services/cloud/api_service.h"
#include "services/cloud/routes/route_case.h"

#include "support/event_loop.h"
#include "devcloud/fake_cloud.h"
#include "support/json_fixture.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

using namespace api_routes;

namespace {

// A catalog entry with a value in each field that the test sets. hidden is left alone, so the
// expected body shows its default, false.
KernelModelOption sampleOption()
{
    KernelModelOption option;
    option.id = QStringLiteral("swe-1");
    option.displayName = QStringLiteral("SWE 1");
    option.description = QStringLiteral("fast");
    option.defaultReasoningEffort = QStringLiteral("medium");
    option.supportedReasoningEfforts = {QStringLiteral("low"), QStringLiteral("medium")};
    option.inputModalities = {QStringLiteral("text")};
    option.isDefault = true;
    return option;
}

// Every profile route has 15 s for its whole exchange.
constexpr std::chrono::milliseconds kProfileTimeout = 15s;

// The rows show which values a route trims, which it also puts in lower case, and which optional
// keys it leaves out. An empty value is not handled alike everywhere, so compare the paired rows
// before changing how a body is built.
INSTANTIATE_TEST_SUITE_P(
    ProfileRoutes, RouteRequest,
    ::testing::Values(
        RouteCase{"GetSessionProfile",
                  [](ApiService &api) { return discard(getSessionAgentProfile(api, QStringLiteral("s/1"))); },
                  {"GET", "/api/sessions/s%2F1/agent-profile", "", nullptr}, kProfileTimeout, ApiConnection::own},
        RouteCase{"UpdateSessionProfile",
                  [](ApiService &api) {
                      // The source, the model and the effort must arrive without their blanks. The
                      // revision says which state the save is based on, and the cloud can answer a
                      // stale one with a conflict.
                      return discard(updateSessionAgentProfile(
                          api, QStringLiteral("s1"), AiKernel::codex, QStringLiteral(" codex "),
                          QStringLiteral(" gpt-5 "), {.reasoningEffort = QStringLiteral(" high "), .revision = 7}));
                  },
                  {"PUT", "/api/sessions/s1/agent-profile", "",
                   R"({"kernel_type":"codex","model_source":"codex","model_id":"gpt-5","reasoning_effort":"high","revision":7})"},
                  kProfileTimeout, ApiConnection::own},
        RouteCase{"UpdateSessionProfileWithoutEffortOrRevision",
                  [](ApiService &api) {
                      // The two options behave differently when unset: the effort is sent as an
                      // empty string, but revision has no key at all. Sending a 0 instead would
                      // claim a revision that the caller never read.
                      return discard(updateSessionAgentProfile(api, QStringLiteral("s1"), AiKernel::kelvra,
                                                               QStringLiteral("kelvra"), QStringLiteral("m1")));
                  },
                  {"PUT", "/api/sessions/s1/agent-profile", "",
                   R"({"kernel_type":"kelvra","model_source":"kelvra","model_id":"m1","reasoning_effort":""})"},
                  kProfileTimeout, ApiConnection::own},
        RouteCase{"GetAccountDefault", [](ApiService &api) { return discard(getAccountAgentDefault(api)); },
                  {"GET", "/api/agent-default", "", nullptr}, kProfileTimeout, ApiConnection::own},
        RouteCase{"UpdateAccountDefault",
                  [](ApiService &api) {
                      // The kernel is sent as text with an underscore, claude_code, which differs
                      // from the spelling of the enum value. The revision is a plain last argument
                      // here, not part of an options object.
                      return discard(updateAccountAgentDefault(api, AiKernel::claudeCode, QStringLiteral("claude_code "),
                                                               QStringLiteral(" opus"), QStringLiteral(""), 3));
                  },
                  {"PUT", "/api/agent-default", "",
                   R"({"kernel_type":"claude_code","model_source":"claude_code","model_id":"opus","reasoning_effort":"","revision":3})"},
                  kProfileTimeout, ApiConnection::own},
        RouteCase{"UpdateAccountDefaultWithoutRevision",
                  [](ApiService &api) {
                      // Without the last argument the revision key is absent, as in the session
                      // profile.
                      return discard(updateAccountAgentDefault(api, AiKernel::antigravity, QStringLiteral("antigravity"),
                                                               QStringLiteral("g"), QStringLiteral("low")));
                  },
                  {"PUT", "/api/agent-default", "",
                   R"({"kernel_type":"antigravity","model_source":"antigravity","model_id":"g","reasoning_effort":"low"})"},
                  kProfileTimeout, ApiConnection::own},
        RouteCase{"PublishKernelCatalog",
                  [](ApiService &api) {
                      // The worker id and the login state are trimmed. runtime_version is sent as
                      // an empty string although the call gives none, so the key is part of the
                      // format even without a value.
                      return discard(upsertWorkerKernelCatalog(api, QStringLiteral(" w1 "), AiKernel::devin,
                                                               QStringLiteral(" logged_in "), {sampleOption()}));
                  },
                  {"POST", "/api/workers/kernel-catalogs", "",
                   R"({"worker_id":"w1","kernel_type":"devin","runtime_version":"","auth_state":"logged_in","catalog":[)"
                   R"({"id":"swe-1","display_name":"SWE 1","description":"fast","default_reasoning_effort":"medium",)"
                   R"("supported_reasoning_efforts":["low","medium"],"input_modalities":["text"],"is_default":true,"hidden":false}]})"},
                  kProfileTimeout, ApiConnection::own},
        RouteCase{"PublishEmptyKernelCatalog",
                  [](ApiService &api) {
                      // An empty catalog is still published, as an empty list. Skipping the
                      // request would leave the cloud without the news that this kernel has no
                      // models to offer.
                      return discard(upsertWorkerKernelCatalog(api, QStringLiteral("w1"), AiKernel::codex,
                                                               QStringLiteral("logged_out"), {}));
                  },
                  {"POST", "/api/workers/kernel-catalogs", "",
                   R"({"worker_id":"w1","kernel_type":"codex","runtime_version":"","auth_state":"logged_out","catalog":[]})"},
                  kProfileTimeout, ApiConnection::own},
        RouteCase{"GetToviraModels", [](ApiService &api) { return discard(getToviraModels(api)); },
                  {"GET", "/api/llm/models", "", nullptr}, kProfileTimeout},
        RouteCase{"ReportRuntimeUpdate",
                  [](ApiService &api) {
                      // Platform and state are trimmed and put in lower case, so " Linux " becomes
                      // linux and Failed becomes failed. The error code is only trimmed: E_HASH
                      // keeps its capitals.
                      return discard(reportCodexRuntimeUpdate(
                          api, {.deviceId = QStringLiteral(" d1 "), .version = QStringLiteral(" 0.5.0 "),
                                .platform = QStringLiteral(" Linux "), .state = QStringLiteral("Failed"),
                                .errorCode = QStringLiteral(" E_HASH "), .clientVersion = QStringLiteral(" 1.2 ")}));
                  },
                  {"POST", "/api/runtime/codex/report", "",
                   R"({"device_id":"d1","version":"0.5.0","platform":"linux","state":"failed","error_code":"E_HASH","client_version":"1.2"})"},
                  kProfileTimeout},
        RouteCase{"ReportRuntimeUpdateWithoutErrorCode",
                  [](ApiService &api) {
                      // A blank error code and an unset client version both lose their keys, so a
                      // successful installation does not report an empty error.
                      return discard(reportCodexRuntimeUpdate(
                          api, {.deviceId = QStringLiteral("d1"), .version = QStringLiteral("0.5.0"),
                                .platform = QStringLiteral("windows"), .state = QStringLiteral(" INSTALLED "),
                                .errorCode = QStringLiteral("  ")}));
                  },
                  {"POST", "/api/runtime/codex/report", "",
                   R"({"device_id":"d1","version":"0.5.0","platform":"windows","state":"installed"})"},
                  kProfileTimeout},
        RouteCase{"UploadClientDiagnostics",
                  [](ApiService &api) {
                      // The report is an arbitrary JSON object and goes into the list with its own
                      // keys; the device id is trimmed and stands once beside the list.
                      const JsonObject report(jsonFixture(R"({"report_id":"r1","kind":"crash","n":1.0})"));
                      return discard(uploadClientDiagnostics(api, QStringLiteral(" d1 "), {report}));
                  },
                  {"POST", "/api/v1/client-diagnostics", "",
                   R"({"device_id":"d1","reports":[{"report_id":"r1","kind":"crash","n":1.0}]})"},
                  kProfileTimeout},
        RouteCase{"DeleteStreamSession",
                  [](ApiService &api) {
                      // The blanks are removed before the id goes into the path. The id also needs
                      // the session_stream_smoke_ prefix, or the route refuses to delete it.
                      return discard(deleteDiagnosticStreamSession(api, QStringLiteral(" session_stream_smoke_7 ")));
                  },
                  {"DELETE", "/api/diagnostics/stream-sessions/session_stream_smoke_7", "", nullptr}, kProfileTimeout}),
    routeCaseName);

// ---------------------------------------------------------------------------
// Answers.

class ProfileAnswerTest : public RouteClient, public ::testing::Test {};

// A read gives the profile together with the catalogs, while a save gives the profile alone, even
// if the answer holds both.
TEST_F(ProfileAnswerTest, ReadReturnsCatalogsAndSaveReadsOnlyTheProfile)
{
    const QByteArray answer = R"({"profile":{"session_id":"s1","kernel_type":"codex","model_source":"codex",
        "model_id":"gpt-5","reasoning_effort":"high","revision":8},
        "catalogs":{"codex":{"auth_state":"logged_in","catalog":[{"id":"gpt-5"}]}}})";
    // Both methods get the identical answer, so a difference between the two results can only come
    // from the routes.
    cloud.on("GET", "/api/sessions/s1/agent-profile", FakeResponse::json(200, answer));
    cloud.on("PUT", "/api/sessions/s1/agent-profile", FakeResponse::json(200, answer));

    const SessionAgentProfileState read = waitForTask(getSessionAgentProfile(api, QStringLiteral("s1")));
    EXPECT_EQ(read.sessionId, QStringLiteral("s1"));
    EXPECT_EQ(read.kernel, AiKernel::codex);
    EXPECT_EQ(read.modelId, QStringLiteral("gpt-5"));
    EXPECT_EQ(read.reasoningEffort, QStringLiteral("high"));
    EXPECT_EQ(read.revision, 8);
    // ASSERT, because the next line looks inside the optional.
    ASSERT_TRUE(read.codexCatalog.has_value());
    EXPECT_TRUE(read.codexCatalog->isSignedIn());

    const SessionAgentProfileState saved = waitForTask(updateSessionAgentProfile(
        api, QStringLiteral("s1"), AiKernel::codex, QStringLiteral("codex"), QStringLiteral("gpt-5")));
    // Starts from the whole state that was read and removes just the catalog. The comparison
    // therefore also covers the fields that are not checked one by one above.
    SessionAgentProfileState expected = read;
    expected.codexCatalog.reset();
    EXPECT_EQ(saved, expected);
}

TEST_F(ProfileAnswerTest, AccountDefaultReadsProfileAndCatalogs)
{
    const QByteArray answer = R"({"profile":{"kernel_type":"devin","model_source":"devin","model_id":"swe-1",
        "reasoning_effort":"","revision":2},"catalogs":{"devin":{"auth_state":"logged_out","catalog":[]}}})";
    // One answer serves both methods again, but here the save is expected to read the catalogs as
    // well.
    cloud.on("GET", "/api/agent-default", FakeResponse::json(200, answer));
    cloud.on("PUT", "/api/agent-default", FakeResponse::json(200, answer));

    const AccountAgentDefaultState read = waitForTask(getAccountAgentDefault(api));
    EXPECT_EQ(read.kernel, AiKernel::devin);
    EXPECT_EQ(read.modelId, QStringLiteral("swe-1"));
    EXPECT_EQ(read.revision, 2);
    // A kernel that is logged out and lists no models still has a catalog. An absent catalog would
    // be a different state.
    EXPECT_TRUE(read.devinCatalog.has_value());
    // The result equals the read, catalog included, unlike the session save. The call passes
    // revision 1 and the result must hold 2, the number from the answer, so that the next save
    // builds on the current state.
    EXPECT_EQ(waitForTask(updateAccountAgentDefault(api, AiKernel::devin, QStringLiteral("devin"),
                                                    QStringLiteral("swe-1"), QString(), 1)),
              read);
}

TEST_F(ProfileAnswerTest, StaleRevisionRaisesTheCloudsConflict)
{
    cloud.on("PUT", "/api/sessions/s1/agent-profile",
             FakeResponse::json(409, R"({"error":"session AI profile changed on another device"})"));

    // Written as try and catch because the code, the message and the retry flag are all examined,
    // which EXPECT_THROW does not allow.
    try {
        waitForTask(updateSessionAgentProfile(api, QStringLiteral("s1"), AiKernel::codex, QStringLiteral("codex"),
                                              QStringLiteral("gpt-5"), {.revision = 4}));
        // Reached only if the save returned normally; without it, a conflict that was swallowed
        // would leave the handler unused and the test green.
        FAIL() << "the save passed";
    } catch (const ApiRequestException &error) {
        EXPECT_EQ(error.statusCode(), 409);
        EXPECT_EQ(error.message(), QStringLiteral("session AI profile changed on another device"));
        // Repeating the same stale save cannot succeed; the caller rereads.
        EXPECT_FALSE(error.retryable());
    }
    // The revision must have left in the body, since without it the cloud has nothing to compare
    // and could not notice the conflict.
    EXPECT_EQ(cloud.lastRequest().json()["revision"], 4);
}

TEST_F(ProfileAnswerTest, ModelListIsTrimmedDeduplicatedAndKeepsFirstOrder)
{
    struct Case {
        const char *answer;
        QStringList expected;
    };
    // In the first row " gpt-a " becomes a repeat of gpt-a once trimmed and the empty name is
    // dropped, which leaves gpt-a and gpt-b. In the second, null is skipped and b stays ahead of
    // a, so the list is not sorted. An absent list, or text in its place, gives an empty result
    // and no error.
    const Case cases[] = {
        {R"({"models":["gpt-a"," gpt-a ","","gpt-b"]})", {QStringLiteral("gpt-a"), QStringLiteral("gpt-b")}},
        {R"({"models":[" b ",null,"a","b"]})", {QStringLiteral("b"), QStringLiteral("a")}},
        {R"({})", {}},
        {R"({"models":"gpt-a"})", {}},
    };
    for (const Case &c : cases) {
        // Replaces the previous row's answer, so one client can serve the whole table.
        cloud.on("GET", "/api/llm/models", FakeResponse::json(200, c.answer));
        EXPECT_EQ(waitForTask(getToviraModels(api)), c.expected) << c.answer;
    }
}

TEST_F(ProfileAnswerTest, DiagnosticsResultJoinsAcceptedAndDuplicateIds)
{
    struct Case {
        const char *answer;
        // A set, because a report id may be looked up in it but its position means nothing.
        QSet<QString> expected;
    };
    // Ids from both lists end up in one result, trimmed and without empty ones: "r1" and " r2 "
    // give r1 and r2. In the second row accepted is text and not a list, so it is ignored while
    // duplicate still counts. With neither key the result is empty.
    const Case cases[] = {
        {R"({"accepted":["r1"],"duplicate":[" r2 ",""]})", {QStringLiteral("r1"), QStringLiteral("r2")}},
        {R"({"accepted":"r1","duplicate":["r2"]})", {QStringLiteral("r2")}},
        {R"({"ok":true})", {}},
    };
    const JsonObject report(jsonFixture(R"({"report_id":"r1"})"));
    for (const Case &c : cases) {
        cloud.on("POST", "/api/v1/client-diagnostics", FakeResponse::json(200, c.answer));
        EXPECT_EQ(waitForTask(uploadClientDiagnostics(api, QStringLiteral("d1"), {report})), c.expected) << c.answer;
    }
}

// ---------------------------------------------------------------------------
// Calls that end before any request.

TEST(ProfileRoutesWithoutRequestTest, RefuseOrSkipBeforeSending)
{
    // Some of the calls below capture this report and the runtime report by reference, so both are
    // declared ahead of the table and outlive the loop that runs it.
    const JsonObject report(jsonFixture(R"({"report_id":"r1"})"));
    const CodexRuntimeUpdateReport runtimeReport{.deviceId = QStringLiteral("d1"), .version = QStringLiteral("1"),
                                                 .platform = QStringLiteral("linux"), .state = QStringLiteral("ok")};
    struct Case {
        const char *name;
        // Without a value nobody is signed in. A token made of blanks is a separate case and must
        // count as no token too.
        std::optional<QString> userToken;
        QString fallbackToken;
        // A call that either fails with the row's message or completes quietly; in both cases no
        // request may reach the cloud.
        RouteCall call;
        const char *error; // "" when the call completes
    };
    // Diagnostics need a signed-in user and fail without one, but with a user an empty list or a
    // blank device id simply completes. A runtime report with neither token is skipped in silence.
    // The last id contains stream_smoke_ but begins with s_ and not session_, so it shows that the
    // start of the id is compared.
    const Case cases[] = {
        // The fallback token does not count, and the 401 comes before the
        // empty list is looked at.
        {"DiagnosticsWithoutUser", std::nullopt, QStringLiteral("fb"),
         [](ApiService &api) { return discard(uploadClientDiagnostics(api, QStringLiteral("d1"), {})); },
         "account required"},
        {"DiagnosticsWithoutReports", QStringLiteral("tok"), QString(),
         [](ApiService &api) { return discard(uploadClientDiagnostics(api, QStringLiteral("d1"), {})); }, ""},
        {"DiagnosticsWithBlankDevice", QStringLiteral("tok"), QString(),
         [&](ApiService &api) { return discard(uploadClientDiagnostics(api, QStringLiteral("  "), {report})); }, ""},
        {"RuntimeReportWithoutAnyToken", QStringLiteral("  "), QStringLiteral(" "),
         [&](ApiService &api) { return discard(reportCodexRuntimeUpdate(api, runtimeReport)); }, ""},
        {"DeleteOtherSession", QStringLiteral("tok"), QString(),
         [](ApiService &api) { return discard(deleteDiagnosticStreamSession(api, QStringLiteral("s_stream_smoke_1"))); },
         "sessionId: must begin with \"session_stream_smoke_\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The fallback token is fixed when the client is built, so each row needs its own client.
        RouteClient client(c.fallbackToken);
        client.userToken = c.userToken;
        // Holds no value when the call completed, which the next line turns into the empty string
        // that such rows expect.
        const std::optional<QString> error = waitForError(c.call(client.api));
        EXPECT_EQ(error.value_or(QString()), QString::fromUtf8(c.error));
        // Needed most for the rows without an error, where a request sent by mistake would
        // otherwise go unnoticed.
        EXPECT_TRUE(requestsBeforeMarker(client.api, client.cloud).isEmpty());
    }
}

// Adds the types and the status code, which the table above does not look at, and shows the one
// call here that may go out without a user.
TEST(ProfileRoutesWithoutRequestTest, ErrorKindsBeforeSending)
{
    RouteClient client(QStringLiteral("fb"));
    // Signs the user out and leaves the fallback token in place, which is the state that separates
    // the two kinds of route.
    client.userToken.reset();
    FakeCloud &cloud = client.cloud;
    ApiService &api = client.api;
    try {
        waitForTask(uploadClientDiagnostics(api, QStringLiteral("d1"), {}));
        FAIL() << "the upload passed";
    } catch (const ApiRequestException &error) {
        // The route raises this 401 itself, as the request count at the end confirms. Callers can
        // treat it like a 401 from the cloud.
        EXPECT_EQ(error.statusCode(), 401);
    }
    // The id is refused as a bad argument even though nobody is signed in.
    EXPECT_THROW(waitForTask(deleteDiagnosticStreamSession(api, QStringLiteral("sess_1"))), ArgumentError);
    // The runtime report goes out on the fallback token alone.
    cloud.on("POST", "/api/runtime/codex/report", FakeResponse::json(200, "{}"));
    waitForTask(reportCodexRuntimeUpdate(api, {.deviceId = QStringLiteral("d1"), .version = QStringLiteral("1"),
                                               .platform = QStringLiteral("linux"), .state = QStringLiteral("ok")}));
    // One request in total: the runtime report. The refused upload and deletion before it have
    // sent nothing.
    ASSERT_EQ(cloud.requestCount(), 1);
    // Shows which token was used, as the count alone would also accept a report without
    // authorization.
    EXPECT_EQ(cloud.lastRequest().header("Authorization"), QByteArray("Bearer fb"));
}

} // namespace
