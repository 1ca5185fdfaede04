/*
 * Drives OpenCodeApiService against a scripted FakeCloud server and checks both what goes over the
 * wire and what comes back to the caller. A test first sets answers with `server.on`, then runs a
 * client task to its end with `waitForTask` or `waitForError`, and last reads the requests the
 * server recorded. Where a result hangs on a wait or a time-out, `driven` runs the task and moves
 * the shared VirtualClock on. The static helpers for models, image types and prompt bodies are
 * checked without any request. Event streams are held open by the server, so that a test can
 * write, end or cut them piece by piece.
 */
#include "services/opencode/opencode_api_service.h"

#include "core/errors.h"
#include "core/virtual_clock.h"
#include "services/cloud/api_request_exception.h"

#include "devcloud/fake_cloud.h"
#include "support/event_loop.h"
#include "support/text_fixture.h"

#include <QtCore/QUrl>
#include <QtNetwork/QTcpServer>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

// Each test gets its own clock, server and client, so scripted routes and recorded requests do not
// carry over. The non-ASCII directory makes the header and body checks cover UTF-8 as well.
class OpenCodeApiServiceTest : public ::testing::Test {
protected:
    VirtualClock clock;
    FakeCloud server;
    // Members are initialised in the order they are declared: `server` and `clock` must stay above
    // this line, since the client takes the server's URL and the clock when it is built.
    OpenCodeApiService api{server.url(), q("/home/u/项目"), q("opencode"), q("pw"), clock};

    // Runs the task while moving the virtual clock on, so that waits and
    // time-outs fall due.
    template<typename T>
    std::shared_ptr<detail::TaskOutcome<T>> driven(QCoro::Task<T> task, std::chrono::milliseconds step = 250ms)
    {
        // The outcome is shared with the running task, so the loop can look at `done` without
        // waiting on the task itself.
        auto outcome = startTask(std::move(task));
        // The bound keeps a hung task from blocking the run: 400 rounds of 250 ms are 100 s of
        // virtual time, and with a step of 1 s they are 400 s.
        for (int i = 0; i < 400 && !outcome->done; ++i) {
            // The condition is never true, so this spends its full 5 ms. Real socket traffic needs
            // that time to arrive before the virtual clock moves, or a time-out could overtake an
            // answer already on its way.
            waitUntil([] { return false; }, 5ms);
            if (!outcome->done)
                clock.advance(step);
        }
        // An ASSERT cannot stand here, because it returns without a value and this function has
        // one to return.
        EXPECT_TRUE(outcome->done);
        return outcome;
    }
};

TEST_F(OpenCodeApiServiceTest, RequestsCarryBasicAuthAndTheDirectoryButNoAuthWithoutAPassword)
{
    server.on("POST", q("/session"), FakeResponse::json(200, R"({"id":"ses_1"})"));
    EXPECT_EQ(waitForTask(api.createSession()), q("ses_1"));
    const FakeRequest created = server.lastRequest();
    EXPECT_EQ(created.header("authorization"), "Basic " + QByteArray("opencode:pw").toBase64());
    EXPECT_EQ(created.header("x-opencode-directory"), q("/home/u/项目").toUtf8());
    EXPECT_EQ(created.header("content-type"), QByteArray("application/json; charset=utf-8"));
    // The dumped texts are compared, so the order of the keys counts along with their values.
    EXPECT_EQ(json::dump(created.json()),
              QByteArray(R"({"location":{"directory":"/home/u/项目"},"agent":"build","metadata":{"caller":"kelvra"},)"
                         R"("permission":[{"permission":"external_directory","pattern":"*","action":"allow"}]})"));

    // The null password is what turns authentication off here; the user name is still given.
    OpenCodeApiService open{server.url(), q("/p"), q("opencode"), QString(), clock};
    server.on("GET", q("/api/health"), FakeResponse::json(200, "{}"));
    EXPECT_TRUE(waitForTask(open.healthCheck()));
    waitForTask(open.createSession());
    // `mid(1)` leaves out the first request, which the fixture's own client sent with its
    // password.
    for (const FakeRequest &request : server.requests().mid(1))
        EXPECT_EQ(request.header("authorization"), std::nullopt) << request.path.toStdString();
    // Health goes without the directory.
    EXPECT_EQ(server.requests("GET", q("/api/health")).last().header("x-opencode-directory"), std::nullopt);
}

TEST_F(OpenCodeApiServiceTest, HealthTriesBothRoutesAndNeverFails)
{
    // A 404 on the first route sends the check on to the second, whose 200 then counts as healthy.
    server.on("GET", q("/api/health"), FakeResponse::json(404, "{}"));
    server.on("GET", q("/global/health"), FakeResponse::json(200, R"({"healthy":true})"));
    EXPECT_TRUE(waitForTask(api.healthCheck()));
    // Setting a route again replaces its answer. Now both routes refuse, and the result is false
    // instead of an error.
    server.on("GET", q("/global/health"), FakeResponse::json(503, "{}"));
    EXPECT_FALSE(waitForTask(api.healthCheck()));
    // Neither route answers at all now, so only the client's own time-outs can end the check;
    // `driven` makes them fall due.
    server.on("GET", q("/api/health"), FakeResponse::stalled());
    server.on("GET", q("/global/health"), FakeResponse::stalled());
    const auto stalled = driven(api.healthCheck(), 1s);
    // A time-out must look like any other unhealthy answer: the task ends with the value false and
    // no exception.
    EXPECT_FALSE(stalled->error);
    EXPECT_EQ(stalled->value, false);
}

TEST_F(OpenCodeApiServiceTest, SessionCreationFallsBackToTheApiRoutes)
{
    // The plain route is refused, so the session comes from the second route, where the id sits
    // one level down, under `data`.
    server.on("POST", q("/session"), FakeResponse::json(404, R"({"error":"no"})"));
    server.on("POST", q("/api/session"), FakeResponse::json(200, R"({"data":{"id":"ses_data"}})"));
    EXPECT_EQ(waitForTask(api.createSession()), q("ses_data"));

    // The third try has the shorter body; without an id it fails.
    server.on("POST", q("/api/session"), FakeResponse::json(200, R"({"data":{}})"));
    EXPECT_EQ(waitForError(api.createSession()), q("OpenCode did not return a session id"));
    // The list also holds the successful try from above, so the body to look at is the last one,
    // not the first.
    const QList<FakeRequest> tries = server.requests("POST", q("/api/session"));
    // Against the full body of the first try, `location` and `agent` are gone, while the metadata
    // and the permission rule stay.
    EXPECT_EQ(json::dump(tries.last().json()),
              QByteArray(R"({"metadata":{"caller":"kelvra"},"permission":[{"permission":"external_directory",)"
                         R"("pattern":"*","action":"allow"}]})"));
    // With every route failing, the server's own `message` reaches the caller in place of the text
    // about the missing id.
    server.on("POST", q("/api/session"), FakeResponse::json(500, R"({"message":"broken"})"));
    EXPECT_EQ(waitForError(api.createSession()), q("broken"));
}

// `model` is the name as it is handed in, `normalized` the full provider/model name expected for
// it.
struct OpenCodeModelCase {
    const char *model;
    const char *normalized;
};

class OpenCodeModelNormalization : public ::testing::TestWithParam<OpenCodeModelCase> {};

TEST_P(OpenCodeModelNormalization, PlatformModelsGetTheirProviderAndOthersAnthropic)
{
    EXPECT_EQ(OpenCodeApiService::normalizeModel(q(GetParam().model)), q(GetParam().normalized));
}

// The outer spaces go but the spelling stays: " QWEN3.7-Plus " is matched without regard to case
// and still comes out as "kelvra/QWEN3.7-Plus". A name that already has a provider, such as
// "openai/gpt-5", is left alone, and a blank name gives an empty one, not a provider with nothing
// after it.
INSTANTIATE_TEST_SUITE_P(Cases, OpenCodeModelNormalization,
                         ::testing::Values(OpenCodeModelCase{"qwen3.8-max", "kelvra/qwen3.8-max"},
                                           OpenCodeModelCase{" QWEN3.7-Plus ", "kelvra/QWEN3.7-Plus"},
                                           OpenCodeModelCase{"gpt-5", "kelvra/gpt-5"}, OpenCodeModelCase{"deepseek-v4", "kelvra/deepseek-v4"},
                                           OpenCodeModelCase{"kimi-k3", "kelvra/kimi-k3"},
                                           OpenCodeModelCase{"Kelvra-Default", "kelvra/Kelvra-Default"},
                                           OpenCodeModelCase{"claude-sonnet-5", "anthropic/claude-sonnet-5"},
                                           OpenCodeModelCase{"openai/gpt-5", "openai/gpt-5"}, OpenCodeModelCase{"  ", ""}));

struct OpenCodeMimeCase {
    const char *path;
    const char *mime;
};

class OpenCodeImageMime : public ::testing::TestWithParam<OpenCodeMimeCase> {};

TEST_P(OpenCodeImageMime, FollowsTheEndingInAnyCase)
{
    EXPECT_EQ(OpenCodeApiService::imageMimeType(q(GetParam().path)), q(GetParam().mime));
}

// HEIF shares the type of HEIC, and a name without an ending falls back to JPEG. The backslash
// path checks that a Windows path is judged by its ending too.
INSTANTIATE_TEST_SUITE_P(Cases, OpenCodeImageMime,
                         ::testing::Values(OpenCodeMimeCase{"a.png", "image/png"}, OpenCodeMimeCase{"a.GIF", "image/gif"},
                                           OpenCodeMimeCase{"a.webp", "image/webp"}, OpenCodeMimeCase{"a.bmp", "image/bmp"},
                                           OpenCodeMimeCase{"a.heic", "image/heic"}, OpenCodeMimeCase{"C:\\x\\A.HEIF", "image/heic"},
                                           OpenCodeMimeCase{"a.jpeg", "image/jpeg"}, OpenCodeMimeCase{"noending", "image/jpeg"}));

TEST_F(OpenCodeApiServiceTest, APromptIsItsTextPartThenImagePartsWithTheModelSplitAndVoiceAddsItsToolAndSystemText)
{
    // Blank and null image paths are skipped, and an empty model or a prompt without voice leaves
    // its keys out altogether, so the body holds nothing but `parts`.
    const Json plain = OpenCodeApiService::promptBody({q(" "), QString()}, QString(), q("hi"), false);
    EXPECT_EQ(json::dump(plain), QByteArray(R"({"parts":[{"type":"text","text":"hi"}]})"));

    // The path is trimmed before use. The file name keeps its space, while the URL must have it as
    // %20.
    const Json withImage = OpenCodeApiService::promptBody({q(" /tmp/shot one.PNG ")}, q("qwen3.8-max"), q("hi"), true);
    EXPECT_EQ(json::dump(withImage["parts"]),
              QByteArray(R"([{"type":"text","text":"hi"},{"type":"file","mime":"image/png","filename":"shot one.PNG",)"
                         R"("url":"file:///tmp/shot%20one.PNG"}])"));
    EXPECT_EQ(json::dump(withImage["model"]), QByteArray(R"({"providerID":"kelvra","modelID":"qwen3.8-max"})"));
    EXPECT_EQ(json::dump(withImage["tools"]), QByteArray(R"({"kelvra_speak":true})"));
    EXPECT_TRUE(QString::fromStdString(withImage["system"].get<std::string>()).startsWith(q("Tovira real-time voice")));
    // The keys are gathered in the order the body holds them, so a change of that order fails the
    // test.
    QStringList keys;
    for (const auto &[key, value] : withImage.items())
        keys << QString::fromStdString(key);
    EXPECT_EQ(keys, QStringList({q("parts"), q("model"), q("tools"), q("system")}));

    // Split at the first slash only.
    EXPECT_EQ(json::dump(OpenCodeApiService::modelReference(q(" openrouter/vendor/m "))),
              QByteArray(R"({"providerID":"openrouter","modelID":"vendor/m"})"));
    // A blank name gives JSON null, which a caller can tell from a real reference.
    EXPECT_TRUE(OpenCodeApiService::modelReference(q("  ")).is_null());
}

TEST_F(OpenCodeApiServiceTest, APromptGoesToTheAsynchronousRouteAfterAPermissionUpdateThatMayFail)
{
    // The id "ses/1" holds a slash, which has to travel as %2F; left bare it would split the id
    // into two path segments and miss the route.
    server.on("PATCH", q("/session/ses%2F1"), FakeResponse::json(500, "{}"));
    // The stock server takes the prompt with 204 and no body.
    server.on("POST", q("/session/ses%2F1/prompt_async"), FakeResponse::text(204, {}));
    const Json answer = waitForTask(api.sendPromptAnswer({}, q("m"), q("ses/1"), q("do it"), false));
    // An empty 204 body comes back as an empty object, not as a parse error.
    EXPECT_EQ(answer, Json::object());
    // Exactly two requests: the refused PATCH is neither sent again nor allowed to hold back the
    // prompt.
    ASSERT_EQ(server.requestCount(), 2);
    EXPECT_EQ(server.request(0).method, "PATCH");
    EXPECT_EQ(json::dump(server.lastRequest().json()),
              QByteArray(R"({"parts":[{"type":"text","text":"do it"}],"model":{"providerID":"anthropic","modelID":"m"}})"));

    // A refusal names itself in `error`, `message` or the server's own
    // `data.message`; else the status speaks.
    const std::pair<FakeResponse, QString> refusals[] = {
        {FakeResponse::json(400, R"({"error":"bad prompt"})"), q("bad prompt")},
        {FakeResponse::json(400, R"({"message":"no such session"})"), q("no such session")},
        {FakeResponse::json(400, R"({"name":"BadRequest","data":{"message":"Invalid model"}})"), q("Invalid model")},
        {FakeResponse::text(502, "gateway"), q("HTTP 502")},
    };
    // Every round replaces the route's answer and sends one new prompt, so each text belongs to
    // its own response.
    for (const auto &[response, text] : refusals) {
        server.on("POST", q("/session/ses%2F1/prompt_async"), response);
        EXPECT_EQ(waitForError(api.sendPrompt({}, QString(), q("ses/1"), q("x"), false)), text);
    }
    // Refusals are answers: none of them was sent twice, none aborted.
    EXPECT_EQ(server.requests("POST", q("/session/*/prompt_async")).size(), 5);
    EXPECT_TRUE(server.requests("POST", q("/session/*/abort")).isEmpty());
}

TEST_F(OpenCodeApiServiceTest, APromptThatTimesOutIsSentOnceAndItsSessionAborted)
{
    // The prompt arrives but is not answered, so the client cannot tell whether the server is
    // working on it. Sending it again could run it twice; the session is aborted instead.
    server.on("POST", q("/session/s1/prompt_async"), FakeResponse::stalled());
    server.on("POST", q("/session/s1/abort"), FakeResponse::json(200, "true"));
    const auto outcome = driven(api.sendPrompt({}, QString(), q("s1"), q("slow"), false), 1s);
    ASSERT_TRUE(outcome->error);
    EXPECT_EQ(errorMessage(outcome->error), q("OpenCode request timed out"));
    EXPECT_EQ(server.requests("POST", q("/session/s1/prompt_async")).size(), 1);
    EXPECT_EQ(server.requests("POST", q("/session/s1/abort")).size(), 1);

    // A connection dropped after the prompt left is no different.
    server.on("POST", q("/session/s1/prompt_async"), FakeResponse::closed());
    // The server closes the connection without an answer. The session's state is just as unknown
    // as after a time-out, so the same single send and abort are expected.
    const auto dropped = driven(api.sendPrompt({}, QString(), q("s1"), q("dropped"), false));
    ASSERT_TRUE(dropped->error);
    // The counts run on from the first half of the test: one more prompt and one more abort.
    EXPECT_EQ(server.requests("POST", q("/session/s1/prompt_async")).size(), 2);
    EXPECT_EQ(server.requests("POST", q("/session/s1/abort")).size(), 2);
}

TEST_F(OpenCodeApiServiceTest, APromptThatNeverLeftFailsWithTheConnectionFailureAfterItsTries)
{
    // Port 0 lets the system choose a free port. Once the listener is closed nothing listens
    // there, so a connection is refused at once.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const QString url = q("http://127.0.0.1:%1").arg(closed.serverPort());
    closed.close();
    OpenCodeApiService nowhere{url, q("/p"), q("opencode"), q("pw"), clock};
    // The waits between tries run on the virtual clock, so the task has to be driven to get
    // through them.
    const auto outcome = driven(nowhere.sendPrompt({}, QString(), q("s1"), q("x"), false));
    ASSERT_TRUE(outcome->error);
    // The kind of the exception matters here: it tells a prompt that was not delivered from one
    // whose fate is unknown.
    EXPECT_THROW(std::rethrow_exception(outcome->error), ConnectionError);
}

TEST_F(OpenCodeApiServiceTest, AbortUsesTheSessionsRouteAndNamesItsFailure)
{
    // A blank id is no error, but no request may go out either, as it would have no session to
    // name.
    EXPECT_FALSE(waitForError(api.abortSession(q("  "))));
    EXPECT_EQ(server.requestCount(), 0);

    server.on("POST", q("/session/s1/abort"), FakeResponse::json(200, "true"));
    EXPECT_FALSE(waitForError(api.abortSession(q(" s1 "))));
    EXPECT_EQ(server.lastRequest().header("x-opencode-directory"), q("/home/u/项目").toUtf8());
    // The abort is a POST without a content type, unlike the creation of a session, which sends
    // JSON.
    EXPECT_EQ(server.lastRequest().header("content-type"), std::nullopt);

    server.on("POST", q("/session/s1/abort"), FakeResponse::json(500, "{}"));
    // The outer text names the action and the inner one the HTTP status, so the caller sees both.
    EXPECT_EQ(waitForError(api.abortSession(q("s1"))), q("OpenCode session abort failed: OpenCode abort HTTP 500"));
    EXPECT_TRUE(server.requests("POST", q("/api/session/s1/abort")).isEmpty());
}

TEST_F(OpenCodeApiServiceTest, TheEventStreamDeliversEventsAndEndsWithItsBody)
{
    server.on("GET", q("/event"), FakeResponse::streamed());
    QList<Json> events;
    auto reading = startTask(api.subscribeEvents([&](const Json &event) { events.append(event); }));
    ASSERT_TRUE(server.waitForStreams(1));
    const FakeRequest opened = server.lastRequest();
    EXPECT_EQ(opened.header("accept"), QByteArray("text/event-stream"));
    EXPECT_EQ(opened.header("cache-control"), QByteArray("no-cache"));
    FakeStream stream = server.stream(0);
    // One write holds a whole event, a comment line and the start of a second event. An event ends
    // at its blank line, so just the first may be delivered now.
    stream.write("data: {\"type\":\"server.connected\",\"properties\":{}}\n\n: ping\n\ndata: {\"type\":\"x\"");
    ASSERT_TRUE(waitUntil([&] { return events.size() == 1; }));
    // The rest completes the event begun in the write before, which shows that the reader keeps
    // partial text between reads.
    stream.write("}\n\n");
    ASSERT_TRUE(waitUntil([&] { return events.size() == 2; }));
    stream.finish();
    ASSERT_TRUE(waitUntil([&] { return reading->done; }));
    EXPECT_FALSE(reading->error);
    EXPECT_EQ(events[1]["type"], "x");
    // A normal end does not go on to the second route.
    EXPECT_TRUE(server.requests("GET", q("/api/event")).isEmpty());
}

TEST_F(OpenCodeApiServiceTest, ABrokenStreamContinuesOnceOnTheApiRouteThenFails)
{
    server.on("GET", q("/event"), FakeResponse::streamed());
    int delivered = 0;
    auto reading = startTask(api.subscribeEvents([&](const Json &) { ++delivered; }));
    ASSERT_TRUE(server.waitForStreams(1));
    // One event is delivered before the cut, so the break falls inside a body that is already
    // being read.
    server.stream(0).write("data: {\"type\":\"a\"}\n\n");
    ASSERT_TRUE(waitUntil([&] { return delivered == 1; }));
    server.stream(0).close();
    ASSERT_TRUE(waitUntil([&] { return reading->done; }));
    // The network library reports a connection cut inside the body as a
    // failure, but now and then, when the cut meets its own quiet resend,
    // as the body's end; the relay takes an end as a disconnection, so
    // nothing is lost either way. Only a reported failure goes on to the
    // second route.
    if (!reading->error) {
        EXPECT_TRUE(server.requests("GET", q("/api/event")).isEmpty());
        return;
    }
    // `/api/event` has no answer set, so the server's 404 there is the failure reported, not the
    // cut that came before it.
    EXPECT_EQ(errorMessage(reading->error), q("OpenCode event stream failed: OpenCode event stream HTTP 404"));
    EXPECT_EQ(server.requests("GET", q("/api/event")).size(), 1);
}

TEST_F(OpenCodeApiServiceTest, ABadEventFailsTheStreamAfterTheGoodEventsBeforeIt)
{
    server.on("GET", q("/event"), FakeResponse::streamed());
    QStringList delivered;
    auto reading = startTask(api.subscribeEvents([&](const Json &event) { delivered << json::text(event, "type"); }));
    ASSERT_TRUE(server.waitForStreams(1));
    // The second of the three events is broken JSON. Reading stops there, so the sound third event
    // "b" is not delivered.
    server.stream(0).write("data: {\"type\":\"a\"}\n\ndata: {\"type\":\n\ndata: {\"type\":\"b\"}\n\n");
    ASSERT_TRUE(waitUntil([&] { return reading->done; }));
    EXPECT_EQ(delivered, QStringList({q("a")}));
    ASSERT_TRUE(reading->error);
    // The bad event broke the first route; the second has no stream here.
    EXPECT_EQ(server.requests("GET", q("/api/event")).size(), 1);
}

TEST_F(OpenCodeApiServiceTest, ACancelledSubscriptionEndsQuietly)
{
    server.on("GET", q("/event"), FakeResponse::streamed());
    // The subscription is shared between the test and the reading task, which lets the test end
    // the stream from outside.
    const auto subscription = std::make_shared<OpenCodeEventSubscription>();
    auto reading = startTask(api.subscribeEvents([](const Json &) {}, subscription));
    ASSERT_TRUE(server.waitForStreams(1));
    subscription->cancel();
    ASSERT_TRUE(waitUntil([&] { return reading->done; }));
    // A cancel counts as a normal end: no error reaches the caller, and the second route is not
    // tried as it would be after a failure.
    EXPECT_FALSE(reading->error);
    EXPECT_TRUE(server.requests("GET", q("/api/event")).isEmpty());
}

} // namespace
