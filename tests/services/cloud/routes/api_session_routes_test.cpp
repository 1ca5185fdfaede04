/*
 * Checks the session, message, push and storage routes against a fake cloud in two ways. A table
 * states the exact request, deadline and connection of each route function, and separate tests
 * script answers and look at what the functions return or throw. Both use RouteClient, which joins
 * an ApiService to the fake cloud; the separate tests create their own, so no answer or request
 * carries over from one to another. The answer tests cover lenient reading of odd values, the
 * mapping of refusals to exception types, and the paging loop that collects all files of a
 * session.
 */
#include "services/cloud/routes/api_session_routes.h"

#include "core/errors.h"
#include "core/virtual_clock.h"
#include "services/cloud/api_request_exception.h"
#include "services/cloud/api_service.h"
#include "services/cloud/routes/route_case.h"

#include "support/event_loop.h"
#include "devcloud/fake_cloud.h"
#include "support/json_fixture.h"
#include "support/text_fixture.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace api_routes;

namespace {

// Wraps JSON text as the JsonObject that the metadata fields take, so that a row can show its
// metadata as it appears in the body.
JsonObject metadataOf(const char *text)
{
    return JsonObject(jsonFixture(text));
}

// Each row gives a call, then method, path, query and body, where nullptr means no body, then the
// deadline and, for some, the route's own connection. Ids in a path are percent-encoded, so "../x"
// becomes ..%2Fx and stays one segment. The message limit is kept within 1 to 200: 0 gives 1 and
// 500 gives 200. An after_seq of -1 is left out, while 0 is sent. A blank file cursor drops
// before_id too, even when m9 was given.
INSTANTIATE_TEST_SUITE_P(
    SessionRoutes, RouteRequest,
    ::testing::Values(
        RouteCase{"getSessions", [](ApiService &api) { return discard(getSessions(api)); },
                  {"GET", "/api/sessions", "", nullptr}, 10s},
        RouteCase{"createSession",
                  [](ApiService &api) {
                      // The strings are trimmed before sending: " s1 " becomes s1 and " Docs "
                      // becomes Docs.
                      return discard(createSession(api, q(" Chat "),
                                                   {.sessionId = q(" s1 "),
                                                    .conversationProjectId = q("p1"),
                                                    .conversationProjectName = q(" Docs ")}));
                  },
                  {"POST", "/api/sessions", "",
                   R"({"session_id":"s1","display_name":"Chat","conversation_project_id":"p1",)"
                   R"("conversation_project_name":"Docs"})"},
                  15s},
        RouteCase{"createSessionOfBlanks",
                  [](ApiService &api) {
                      // A value that is blank after trimming is left out with its key, so nothing
                      // but blanks gives the body {} and not four empty strings.
                      return discard(createSession(api, q("  "),
                                                   {.sessionId = q(" "),
                                                    .conversationProjectId = q("\t"),
                                                    .conversationProjectName = q("")}));
                  },
                  {"POST", "/api/sessions", "", "{}"}, 15s},
        RouteCase{"updateSessionMeta",
                  [](ApiService &api) {
                      // Unlike createSession, this route sends its values untouched, blanks
                      // included. The row after it shows that empty values are sent as empty
                      // strings, so all fourteen keys are in the body whatever is given. The first
                      // argument becomes binding_type.
                      return updateSessionMeta(api, q("device"), q(" Chat "), q(" s1 "),
                                               {.machineName = q("m"),
                                                .projectName = q("pn"),
                                                .projectId = q("pi"),
                                                .projectPath = q("pp"),
                                                .ideType = q("it"),
                                                .description = q("d"),
                                                .bindingDeviceId = q("bdi"),
                                                .bindingDeviceName = q("bdn"),
                                                .bindingProjectId = q("bpi"),
                                                .bindingProjectName = q("bpn"),
                                                .bindingProjectPath = q("bpp")});
                  },
                  {"POST", "/api/sessions/meta", "",
                   R"({"session_id":" s1 ","machine_name":"m","project_name":"pn","project_id":"pi",)"
                   R"("project_path":"pp","ide_type":"it","display_name":" Chat ","description":"d",)"
                   R"("binding_type":"device","binding_device_id":"bdi","binding_device_name":"bdn",)"
                   R"("binding_project_id":"bpi","binding_project_name":"bpn","binding_project_path":"bpp"})"},
                  10s, ApiConnection::own},
        RouteCase{"updateSessionMetaAllEmpty",
                  [](ApiService &api) { return updateSessionMeta(api, {}, {}, {}); },
                  {"POST", "/api/sessions/meta", "",
                   R"({"session_id":"","machine_name":"","project_name":"","project_id":"","project_path":"",)"
                   R"("ide_type":"","display_name":"","description":"","binding_type":"","binding_device_id":"",)"
                   R"("binding_device_name":"","binding_project_id":"","binding_project_name":"",)"
                   R"("binding_project_path":""})"},
                  10s, ApiConnection::own},
        RouteCase{"setSessionArchived",
                  [](ApiService &api) { return setSessionArchived(api, true, q(" a/b c ")); },
                  {"POST", "/api/sessions/a%2Fb%20c/archive", "", R"({"archived":true})"}, 15s},
        RouteCase{"setSessionConversationProject",
                  [](ApiService &api) {
                      // The blank project id is sent as an empty string and not dropped, so the
                      // cloud can tell it from a missing key. The question mark in the session id
                      // is encoded as %3F, or it would start the query.
                      return setSessionConversationProject(api, q(" "), q(" Docs "), q(" s?1 "));
                  },
                  {"POST", "/api/sessions/s%3F1/conversation-project", "",
                   R"({"conversation_project_id":"","conversation_project_name":"Docs"})"},
                  15s},
        RouteCase{"deleteSession", [](ApiService &api) { return deleteSession(api, q(" ../x ")); },
                  {"DELETE", "/api/sessions/..%2Fx", "", nullptr}, 15s},
        RouteCase{"markSessionRead", [](ApiService &api) { return discard(markSessionRead(api, q("s1"), 0)); },
                  {"POST", "/api/sessions/mark_read", "", R"({"session_id":"s1","read_through_seq":0})"}, 15s},
        RouteCase{"getSessionFilesPageFirst",
                  [](ApiService &api) { return discard(getSessionFilesPage(api, q(" s1"), q("  "), q("m9"))); },
                  {"GET", "/api/sessions/%20s1/files", "limit=200", nullptr}, 15s},
        RouteCase{"getSessionFilesPageOlder",
                  [](ApiService &api) { return discard(getSessionFilesPage(api, q("s1"), q(" c5 "), q(" m9 "))); },
                  {"GET", "/api/sessions/s1/files", "limit=200&before=c5&before_id=m9", nullptr}, 15s},
        RouteCase{"getAllSessionFiles", [](ApiService &api) { return discard(getAllSessionFiles(api, q("s1"))); },
                  {"GET", "/api/sessions/s1/files", "limit=200", nullptr}, 15s},
        RouteCase{"getMessagesRaw",
                  [](ApiService &api) { return discard(getMessagesRaw(api, q("s 1"), 50, 7)); },
                  {"GET", "/api/messages", "session_id=s%201&limit=50&after_seq=7", nullptr}, 15s, ApiConnection::own},
        RouteCase{"getMessagesRawLimitZero",
                  [](ApiService &api) { return discard(getMessagesRaw(api, q("s1"), 0, -1)); },
                  {"GET", "/api/messages", "session_id=s1&limit=1", nullptr}, 15s, ApiConnection::own},
        RouteCase{"getMessagesRawLimitHigh",
                  [](ApiService &api) { return discard(getMessagesRaw(api, q("s1"), 500, 0)); },
                  {"GET", "/api/messages", "session_id=s1&limit=200&after_seq=0", nullptr}, 15s, ApiConnection::own},
        RouteCase{"getMessages", [](ApiService &api) { return discard(getMessages(api, q("s1"))); },
                  {"GET", "/api/messages", "session_id=s1&limit=100", nullptr}, 15s, ApiConnection::own},
        RouteCase{"getMessageEventsAfter",
                  [](ApiService &api) { return discard(getMessageEventsAfter(api, q("s1"), 12)); },
                  {"GET", "/api/messages", "session_id=s1&limit=200&after_seq=12", nullptr}, 15s, ApiConnection::own},
        RouteCase{"pushStreamEvent",
                  [](ApiService &api) {
                      // The content goes out twice, as content and as delta, with its blanks
                      // intact: trimming a chunk would glue words together when the chunks are
                      // joined. The session id is not trimmed here either.
                      return discard(pushStreamEvent(api, {.chunkIndex = 3,
                                                           .commandName = q("run"),
                                                           .content = q(" hi "),
                                                           .conversationId = q("c"),
                                                           .eventId = q("e"),
                                                           .eventType = q("chat"),
                                                           .isFinal = false,
                                                           .metadata = metadataOf(R"({"k":1})"),
                                                           .opencodeMessageId = q("om"),
                                                           .opencodeSessionId = q("os"),
                                                           .partId = q("pt"),
                                                           .renderTarget = q("chat"),
                                                           .sessionId = q(" s1 "),
                                                           .stage = q("st"),
                                                           .streamId = q("sid")}));
                  },
                  {"POST", "/api/push", "",
                   R"({"event_id":"e","session_id":" s1 ","conversation_id":"c","content":" hi ","delta":" hi ",)"
                   R"("msg_type":"stream","event_type":"chat","render_target":"chat","command_name":"run",)"
                   R"("chunk_index":3,"is_final":false,"stream_id":"sid","opencode_session_id":"os",)"
                   R"("opencode_message_id":"om","part_id":"pt","stage":"st","metadata":{"k":1}})"},
                  10s},
        RouteCase{"pushFinalAgentMessage",
                  [](ApiService &api) {
                      // The caller gives no event type, target or final flag: the function itself
                      // sets msg_type text, both chat values and is_final true. The body has no
                      // delta, and the empty command name is still sent.
                      return discard(pushFinalAgentMessage(api, {.chunkIndex = 0,
                                                                 .commandName = q(""),
                                                                 .content = q("done"),
                                                                 .conversationId = q("c"),
                                                                 .eventId = q("e"),
                                                                 .opencodeMessageId = q("om"),
                                                                 .opencodeSessionId = q("os"),
                                                                 .partId = q("pt"),
                                                                 .sessionId = q("s1"),
                                                                 .stage = q("st"),
                                                                 .streamId = q("sid")}));
                  },
                  {"POST", "/api/push", "",
                   R"({"event_id":"e","session_id":"s1","conversation_id":"c","content":"done","msg_type":"text",)"
                   R"("event_type":"chat","render_target":"chat","command_name":"","chunk_index":0,)"
                   R"("is_final":true,"stream_id":"sid","opencode_session_id":"os","opencode_message_id":"om",)"
                   R"("part_id":"pt","stage":"st"})"},
                  15s},
        RouteCase{"pushStreamError",
                  [](ApiService &api) {
                      // An error goes to the activity target with event type status and is not
                      // marked as final. Chunk index, command name, part id and stage are absent
                      // from this body, and the metadata keeps its key order, b before a.
                      return discard(pushStreamError(api, {.content = q("boom"),
                                                           .conversationId = q("c"),
                                                           .eventId = q("e"),
                                                           .metadata = metadataOf(R"({"b":"x","a":[1]})"),
                                                           .opencodeMessageId = q("om"),
                                                           .opencodeSessionId = q("os"),
                                                           .sessionId = q("s1"),
                                                           .streamId = q("sid")}));
                  },
                  {"POST", "/api/push", "",
                   R"({"event_id":"e","session_id":"s1","conversation_id":"c","content":"boom",)"
                   R"("msg_type":"stream_error","event_type":"status","render_target":"activity","is_final":false,)"
                   R"("stream_id":"sid","opencode_session_id":"os","opencode_message_id":"om","metadata":{"b":"x",)"
                   R"("a":[1]}})"},
                  10s},
        RouteCase{"getCloudStorageDetails",
                  [](ApiService &api) { return discard(getCloudStorageDetails(api, q(" s1 "))); },
                  {"GET", "/api/cloud/storage", "session_id=s1", nullptr}, 10s},
        RouteCase{"getCloudStorageDetailsAccount",
                  [](ApiService &api) { return discard(getCloudStorageDetails(api, q("  "))); },
                  {"GET", "/api/cloud/storage", "", nullptr}, 10s}),
    routeCaseName);

} // namespace

namespace {

// Keeps the order of the messages, so comparing the ids checks order and count together.
QStringList idsOf(const QList<PushMessage> &messages)
{
    QStringList ids;
    for (const PushMessage &message : messages)
        ids.append(message.id);
    return ids;
}

// ---------------------------------------------------------------------------
// The session meta update's own answer rule.

struct MetaAnswerCase {
    const char *name;
    // The tests use codes at both ends of the success range, 200 and 299, because the rule looks
    // at the range and not at single codes.
    int status;
    // Sent as it stands and labelled as JSON even when it is not, as with <html>, so the content
    // type gives no hint of a broken body.
    const char *body;
    const char *error; // none: success
};

// Lets GoogleTest print the case name for a failed parameter instead of its bytes.
void PrintTo(const MetaAnswerCase &c, std::ostream *os)
{
    *os << c.name;
}

class MetaAnswer : public ::testing::TestWithParam<MetaAnswerCase> {};

// For this route the status code alone decides about success, and the body is used only to find an
// error text. Hence {"ok":false} with 200 succeeds.
TEST_P(MetaAnswer, IsSuccessForAny2xxElseAPlainErrorWithTheCloudText)
{
    const MetaAnswerCase &c = GetParam();
    RouteClient f;
    f.cloud.on("POST", QStringLiteral("/api/sessions/meta"), FakeResponse::text(c.status, c.body, "application/json"));
    try {
        waitForTask(updateSessionMeta(f.api, q("device"), q("Chat"), q("s1")));
        // Reached only when the call did not throw, so a case that names an error fails here.
        EXPECT_EQ(c.error, nullptr) << "succeeded";
    } catch (const AppError &error) {
        // Must stop the test when no error was expected, since c.error would be null in the
        // comparison below.
        ASSERT_NE(c.error, nullptr) << error.what();
        // The catch clause also takes classes derived from AppError. Comparing the type ids makes
        // sure that it is a plain AppError and not a more specific one.
        EXPECT_EQ(typeid(error), typeid(AppError));
        EXPECT_EQ(error.message(), q(c.error));
    }
}

// The text comes from the error key alone. A number is turned into text, so 42 gives "42". When
// the key is missing or null, or the body is no object or no JSON, a fixed message is used; the
// message key is not a substitute.
INSTANTIATE_TEST_SUITE_P(
    Answers, MetaAnswer,
    ::testing::Values(MetaAnswerCase{"okFalseStillSucceeds", 200, R"({"ok":false,"error":"x"})", nullptr},
                      MetaAnswerCase{"noContent", 204, "", nullptr},
                      MetaAnswerCase{"bodyNotJsonOn2xx", 299, "<html>", nullptr},
                      MetaAnswerCase{"cloudText", 400, R"({"error":"名称太长"})", "名称太长"},
                      MetaAnswerCase{"numberAsText", 500, R"({"error":42})", "42"},
                      MetaAnswerCase{"nullError", 409, R"({"error":null,"message":"m"})", "更新会话失败"},
                      MetaAnswerCase{"noErrorKey", 403, R"({"message":"m"})", "更新会话失败"},
                      MetaAnswerCase{"notAnObject", 400, R"(["error"])", "更新会话失败"},
                      MetaAnswerCase{"notJson", 502, "Bad Gateway", "更新会话失败"}));

// ---------------------------------------------------------------------------
// Argument checks and refusals of the cloud.

TEST(SessionRoutesTest, BadArgumentsSendNothing)
{
    RouteClient f;
    // A tab between spaces shows that all of this whitespace is trimmed, not just the space
    // character.
    const QString blank = q(" \t ");
    // These three put the id into the path, where a blank id would address a different route, so
    // they refuse it before anything is sent.
    EXPECT_THROW(waitForTask(deleteSession(f.api, blank)), ArgumentError);
    EXPECT_THROW(waitForTask(setSessionArchived(f.api, false, blank)), ArgumentError);
    EXPECT_THROW(waitForTask(setSessionConversationProject(f.api, q("p"), q("n"), blank)), ArgumentError);
    // Zero is a valid position, as the request table shows; the first refused value is -1.
    EXPECT_THROW(waitForTask(markSessionRead(f.api, q("s1"), -1)), ArgumentError);
    // The file page keeps the id as given, but an empty path segment is still refused.
    EXPECT_THROW(waitForTask(getSessionFilesPage(f.api, QString(), QString(), QString())), ArgumentError);
    // Checked once after all five calls: the exceptions alone would not show that nothing had been
    // sent before they were thrown.
    EXPECT_TRUE(requestsBeforeMarker(f.api, f.cloud).isEmpty());
}

TEST(SessionRoutesTest, ConflictsAndOtherRefusalsAreApiRequestExceptions)
{
    RouteClient f;
    // Refusals of these routes carry the status code along with the cloud's text, unlike those of
    // the meta update, which end in a plain AppError.
    f.cloud.on("DELETE", QStringLiteral("/api/sessions/s1"),
               FakeResponse::json(409, R"({"error":"turn still running"})"));
    f.cloud.on("POST", QStringLiteral("/api/sessions/s1/conversation-project"),
               FakeResponse::json(409, R"({"error":"already in a project"})"));
    f.cloud.on("POST", QStringLiteral("/api/push"), FakeResponse::json(503, R"({"error":"busy"})"));

    // Written as try and catch because the status and the message of the exception are needed, and
    // EXPECT_THROW gives access to neither.
    try {
        waitForTask(deleteSession(f.api, q("s1")));
        // Without this line a call that wrongly succeeds would skip the catch block and pass
        // unnoticed.
        ADD_FAILURE() << "delete succeeded";
    } catch (const ApiRequestException &error) {
        EXPECT_EQ(error.statusCode(), 409);
        EXPECT_EQ(error.message(), q("turn still running"));
    }
    try {
        waitForTask(setSessionConversationProject(f.api, q("p"), q("n"), q("s1")));
        ADD_FAILURE() << "project change succeeded";
    } catch (const ApiRequestException &error) {
        EXPECT_EQ(error.statusCode(), 409);
        EXPECT_EQ(error.message(), q("already in a project"));
    }
    try {
        // Only the content is set, and the other fields keep their defaults; the push is still
        // sent, as the 503 answer shows.
        waitForTask(pushStreamError(f.api, {.content = q("x")}));
        ADD_FAILURE() << "push succeeded";
    } catch (const ApiRequestException &error) {
        // A caller uses this flag to decide whether to push the event again, and 503 must count as
        // worth another try.
        EXPECT_TRUE(error.retryable());
    }
}

// ---------------------------------------------------------------------------
// Reading the answers.

TEST(SessionRoutesTest, SessionsAndReadStateAndStorageAreReadFromTheAnswer)
{
    RouteClient f;
    // Entries that are not objects are skipped without failing the whole list: of the four entries
    // here the number and the string go, and a and b remain.
    f.cloud.on("GET", QStringLiteral("/api/sessions"),
               FakeResponse::json(200, R"({"sessions":[{"session_id":"a"},3,"x",{"session_id":"b"}]})"));
    const QList<JsonObject> sessions = waitForTask(getSessions(f.api));
    // Has to be an ASSERT, since the next line reads the second element.
    ASSERT_EQ(sessions.size(), 2);
    EXPECT_EQ(sessions[1].json(), jsonFixture(R"({"session_id":"b"})"));

    // An answer without a sessions list is an empty list and not an error.
    f.cloud.on("GET", QStringLiteral("/api/sessions"), FakeResponse::json(200, R"({"ok":true})"));
    EXPECT_TRUE(waitForTask(getSessions(f.api)).isEmpty());

    // The latest sequence comes as the text "12" and is still read as the number 12.
    f.cloud.on("POST", QStringLiteral("/api/sessions/mark_read"),
               FakeResponse::json(200, R"({"session_id":"s1","read_through_seq":9,"latest_incoming_seq":"12","unread_count":3})"));
    // The four values are the session id, the position read up to, the latest incoming position
    // and the unread count, in the order the struct holds them.
    EXPECT_EQ(waitForTask(markSessionRead(f.api, q("s1"), 9)), (SessionReadState{q("s1"), 9, 12, 3}));

    f.cloud.on("GET", QStringLiteral("/api/cloud/storage"),
               FakeResponse::json(200, R"({"storage":{"used_bytes":5,"quota_bytes":10}})"));
    EXPECT_EQ(waitForTask(getCloudStorageDetails(f.api)).storage.json(),
              jsonFixture(R"({"used_bytes":5,"quota_bytes":10})"));
    // Missing storage is an error, in contrast to a missing session list. An array or null in its
    // place counts as missing too, so a caller never gets figures that were not sent.
    for (const char *body : {R"({"ok":true})", R"({"storage":[1]})", R"({"storage":null})"}) {
        f.cloud.on("GET", QStringLiteral("/api/cloud/storage"), FakeResponse::json(200, body));
        EXPECT_EQ(waitForError(getCloudStorageDetails(f.api)), q("cloud storage details missing")) << body;
    }
}

TEST(SessionRoutesTest, FilePageKeepsOnlyFileMessagesAndTrimsTheCursor)
{
    // A file message without a file id takes its message id as the file id,
    // so only one with neither is left out.
    RouteClient f;
    // Of the five entries only f1 and f4 are kept. The second has neither kind of id, t1 is a text
    // message in spite of its file id, and 7 is no object.
    f.cloud.on("GET", QStringLiteral("/api/sessions/s1/files"), FakeResponse::json(200, R"({
        "files": [
            {"id": "f1", "msg_type": "file", "file_id": "file-1"},
            {"msg_type": "file", "file_id": "", "content": "no id at all"},
            {"id": "t1", "msg_type": "text", "content": "hi", "file_id": "file-3"},
            7,
            {"id": "f4", "msg_type": "file", "file_id": "file-4"}
        ],
        "has_more": true, "next_before": " 2024-05-06 ", "next_before_id": " f4 "})"));
    const SessionFilePage page = waitForTask(getSessionFilesPage(f.api, q("s1"), QString(), QString()));
    EXPECT_EQ(idsOf(page.files), (QStringList{q("f1"), q("f4")}));
    EXPECT_TRUE(page.hasMore);
    // The cursor is sent back as before and before_id for the next page, so the blanks around both
    // parts are removed when the answer is read.
    EXPECT_EQ(page.nextBefore, q("2024-05-06"));
    EXPECT_EQ(page.nextBeforeId, q("f4"));

    // Only the boolean true means more; a missing list is empty.
    f.cloud.on("GET", QStringLiteral("/api/sessions/s1/files"),
               FakeResponse::json(200, R"({"has_more":"true","next_before":1,"next_before_id":"x"})"));
    // The string "true" gives false here. Taking it as true would make a caller ask for another
    // page on the strength of a malformed answer.
    const SessionFilePage bare = waitForTask(getSessionFilesPage(f.api, q("s1"), QString(), QString()));
    EXPECT_TRUE(bare.files.isEmpty());
    EXPECT_FALSE(bare.hasMore);
}

// Builds a page with a single file whose id is also the base of its file id, for example a and
// file-a, so each collected id shows which page it came from.
QByteArray filePage(const char *id, bool hasMore, const char *before, const char *beforeId)
{
    Json page = Json::object();
    Json file = Json::object();
    file["id"] = id;
    // Both the type and the file id are needed: a message of another type would be filtered out
    // and the page would look empty.
    file["msg_type"] = "file";
    file["file_id"] = std::string("file-") + id;
    page["files"] = Json::array({file});
    page["has_more"] = hasMore;
    page["next_before"] = before;
    page["next_before_id"] = beforeId;
    return json::dump(page);
}

TEST(SessionRoutesTest, AllFilesFollowTheCursorUntilAPageEndsTheListing)
{
    RouteClient f;
    const QString route = QStringLiteral("/api/sessions/s1/files");
    // The answers are given out in order, one per request, and the cursor of each page differs
    // from the one before.
    f.cloud.onSequence("GET", route,
                       {FakeResponse::json(200, filePage("a", true, "c1", "a")),
                        FakeResponse::json(200, filePage("b", true, "c2", "b")),
                        // More is reported, but without a before id the listing ends.
                        FakeResponse::json(200, filePage("c", true, "c3", ""))});
    // File c is included: the page that ends the listing still adds its files before the loop
    // stops.
    EXPECT_EQ(idsOf(waitForTask(getAllSessionFiles(f.api, q("s1")))), (QStringList{q("a"), q("b"), q("c")}));
    const QList<FakeRequest> sent = f.cloud.requests();
    ASSERT_EQ(sent.size(), 3);
    // The first request has no cursor at all. Each later one repeats the pair from the page before
    // it, so page one with c1 and a leads to before=c1&before_id=a.
    EXPECT_EQ(sent[0].rawQuery, QByteArray("limit=200"));
    EXPECT_EQ(sent[1].rawQuery, QByteArray("limit=200&before=c1&before_id=a"));
    EXPECT_EQ(sent[2].rawQuery, QByteArray("limit=200&before=c2&before_id=b"));
}

// The loop compares the new cursor with the one just used, as a cloud that repeats a cursor would
// otherwise keep it asking for the same page.
TEST(SessionRoutesTest, AllFilesFailWhenTheCursorDoesNotAdvance)
{
    RouteClient f;
    // The second page was requested with c1 and a and names the same pair again. The files a and b
    // already read are given up, and the caller gets the error alone.
    f.cloud.onSequence("GET", QStringLiteral("/api/sessions/s1/files"),
                       {FakeResponse::json(200, filePage("a", true, "c1", "a")),
                        FakeResponse::json(200, filePage("b", true, "c1", "a"))});
    EXPECT_EQ(waitForError(getAllSessionFiles(f.api, q("s1"))), q("session file cursor did not advance"));
    // Two requests are enough to notice the repetition; a third would mean that the stale cursor
    // had been used once more.
    EXPECT_EQ(f.cloud.requestCount(), 2);
}

TEST(SessionRoutesTest, AllFilesStopAfterTheHundredthPage)
{
    RouteClient f;
    int served = 0;
    // Each page gets a new cursor, c1 with 1, then c2 with 2 and so on, so the check for a
    // repeated cursor does not end the loop before the page limit does.
    f.cloud.onRequest("GET", QStringLiteral("/api/sessions/s1/files"), [&](const FakeRequest &) {
        ++served;
        const std::string n = std::to_string(served);
        // The temporary "c" + n lives until the end of this statement, and filePage copies the
        // text into its JSON before that.
        return FakeResponse::json(200, filePage(n.c_str(), true, ("c" + n).c_str(), n.c_str()));
    });
    // A hundred requests run one after another, so the wait is given 60 seconds explicitly.
    const QList<PushMessage> files = waitForTask(getAllSessionFiles(f.api, q("s1")), 60s);
    // The last page still reports more, yet reaching the limit is not an error: the files of the
    // hundred pages are returned.
    EXPECT_EQ(served, 100);
    ASSERT_EQ(files.size(), 100);
    EXPECT_EQ(files.front().id, q("1"));
    EXPECT_EQ(files.back().id, q("100"));
}

struct NextSeqCase {
    // Raw JSON text that is pasted into the body, so a string value has to bring its own quotes,
    // as "42" does.
    const char *nextSeq;
    qint64 expected;
};

// Unlike the file page, a message page does not filter by type, because the caller follows the
// sequence and has to see each message, heartbeats too.
TEST(SessionRoutesTest, MessagePageKeepsEveryMessageInOrderAndReadsNextSeq)
{
    RouteClient f;
    // The ids are out of numeric order on purpose: the result must follow the order of the answer
    // and not be sorted. The bare string is no object and is dropped.
    f.cloud.on("GET", QStringLiteral("/api/messages"), FakeResponse::json(200, R"({
        "messages": [
            {"id": "m2", "msg_type": "stream", "content": "x"},
            "skip",
            {"id": "m1", "msg_type": "text", "content": "y"},
            {"id": "m3", "msg_type": "heartbeat"}
        ],
        "has_more": true, "next_seq": 17, "agent_turn": {"state": "running"}})"));
    const MessageHistoryPage page = waitForTask(getMessageEventsAfter(f.api, q("s1"), 3));
    EXPECT_EQ(idsOf(page.messages), (QStringList{q("m2"), q("m1"), q("m3")}));
    EXPECT_TRUE(page.hasMore);
    EXPECT_EQ(page.nextSeq, 17);
    // Takes the same answer but gives only the messages, without the paging values.
    EXPECT_EQ(idsOf(waitForTask(getMessages(f.api, q("s1")))), (QStringList{q("m2"), q("m1"), q("m3")}));

    for (const NextSeqCase &c : {NextSeqCase{R"("42")", 42}, NextSeqCase{R"("forty")", 0}, NextSeqCase{"null", 0},
                                 NextSeqCase{"-5", -5}}) {
        // Text that is a number is converted, so "42" gives 42. Text that is not, and null, give
        // 0, while -5 is passed on as it is and not raised to 0.
        f.cloud.on("GET", QStringLiteral("/api/messages"),
                   FakeResponse::json(200, QByteArray(R"({"has_more":1,"next_seq":)") + c.nextSeq + "}"));
        const MessageHistoryPage read = waitForTask(getMessageEventsAfter(f.api, q("s1"), 0));
        EXPECT_EQ(read.nextSeq, c.expected) << c.nextSeq;
        // The has_more value is the number 1 here, and only the boolean true counts.
        EXPECT_FALSE(read.hasMore);
        // These bodies have no messages key, which reads as an empty page.
        EXPECT_TRUE(read.messages.isEmpty());
    }
}

} // namespace
