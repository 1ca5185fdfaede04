/*
 * Runs a CodexRpcClient against a scripted child process and checks what passes between them as
 * JSON lines. A test gives the child a scenario, one JSON step per line, and start() launches it,
 * attaches the transport and records the client's four streams. The test then makes requests and
 * compares task results, recorded stream values and the lines the child received. Deadlines run on
 * a virtual clock that a test moves by hand, so a request has to be written and its timer running
 * before the clock is advanced. Tables of cases drive the parameterised tests for responses,
 * unreadable lines, stderr and exits.
 */
#include "agent_kernel/codex/codex_rpc_client.h"

#include "agent_kernel/codex/process_codex_rpc_transport.h"
#include "core/text.h"
#include "core/virtual_clock.h"

#include "support/deferred_value.h"
#include "support/event_loop.h"
#include "support/fake_codex_app_server.h"
#include "support/json_fixture.h"

#include <QtCore/QProcess>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

// Serves two purposes: quoting a value into a scenario step, and comparing messages as text, where
// the order of the members counts as well.
QString line(const Json &value)
{
    return json::dumpText(value);
}

// The CodexRpcException a task ends with; fails the test when it succeeds.
template<typename T>
CodexRpcException rpcError(QCoro::Task<T> task)
{
    // An exception of another type is not caught here and ends the calling test as a failure.
    try {
        waitForTask(std::move(task));
    } catch (const CodexRpcException &error) {
        return error;
    }
    // ADD_FAILURE records the failure and carries on, so the function still has to return
    // something; the exception below is just a placeholder.
    ADD_FAILURE() << "the task did not fail with a CodexRpcException";
    return CodexRpcException(QString());
}

// A client over the fake app server, with everything it publishes recorded.
class CodexRpcClientTest : public ::testing::Test {
protected:
    // An exception that leaves a destructor ends the whole test program, so a failed close is
    // turned into a test failure instead.
    ~CodexRpcClientTest() override
    {
        // End the child even when the test failed halfway.
        try {
            // The transport is closed directly when there is no client: either start() stopped
            // before creating one or the test destroyed it.
            if (client)
                waitForTask(client->close());
            else if (transport)
                waitForTask(transport->close());
        } catch (const std::exception &error) {
            ADD_FAILURE() << "closing the child failed: " << error.what();
        }
    }

    // Call this once, before anything that uses client or transport. Nothing waits between the
    // client's creation and the last listen call, so output that the event loop delivers later
    // finds the four recorders in place.
    void start(const QString &scenario)
    {
        server = std::make_unique<FakeCodexAppServer>(scenario);
        transport = waitForTask(ProcessCodexRpcTransport::attach(server->start()));
        client = std::make_unique<CodexRpcClient>(transport, clock);
        subscriptions.push_back(client->notifications().listen(
            [this](const CodexRpcNotification &value) { notifications.push_back(value); }));
        subscriptions.push_back(client->serverRequests().listen(
            [this](const CodexRpcServerRequest &value) { serverRequests.push_back(value); }));
        subscriptions.push_back(
            client->diagnostics().listen([this](const QString &value) { diagnostics.push_back(value); }));
        subscriptions.push_back(
            client->failures().listen([this](const CodexRpcException &value) { failures.push_back(value); }));
    }

    // Waits until the child has recorded at least count lines. The result is false when the wait
    // gives up, so callers wrap it in ASSERT_TRUE and stop there.
    bool receivedCount(qsizetype count) const
    {
        return waitUntil([&] { return server->received().size() >= count; });
    }

    // Declared first and therefore destroyed last, because the client is built with this clock and
    // must not outlive it.
    VirtualClock clock;
    std::unique_ptr<FakeCodexAppServer> server;
    // Shared with the client, so a test can write to the child past the client, or keep the pipe
    // open after destroying the client.
    std::shared_ptr<ProcessCodexRpcTransport> transport;
    std::unique_ptr<CodexRpcClient> client;
    std::vector<BroadcastSubscription> subscriptions;
    // Each of these vectors keeps the order within its own stream. They say nothing about the
    // order between streams; a test that needs that adds listeners writing to one common log.
    std::vector<CodexRpcNotification> notifications;
    std::vector<CodexRpcServerRequest> serverRequests;
    std::vector<QString> diagnostics;
    std::vector<CodexRpcException> failures;
};

} // namespace

TEST_F(CodexRpcClientTest, InitializeSendsTheHandshakeOnceAndRepeatsItAfterAFailure)
{
    // The first initialize is refused and the second accepted. The child then expects the
    // initialized notification before ping, which fixes the order of the handshake.
    start(QStringLiteral(R"({"expect":"initialize"}
{"reply":{"error":{"code":-32603,"message":"not ready"}}}
{"expect":"initialize"}
{"reply":{"result":{"userAgent":"fake"}}}
{"expect":"initialized"}
{"expect":"ping"}
{"reply":{"result":1}}
)"));

    const CodexRpcException failed = rpcError(client->initialize(QStringLiteral("1.2.3")));
    EXPECT_EQ(failed.message(), "not ready");
    // A refused handshake must leave the client uninitialized, or the second call would be skipped
    // like the third.
    EXPECT_FALSE(client->isInitialized());

    waitForTask(client->initialize(QStringLiteral("1.2.3")));
    EXPECT_TRUE(client->isInitialized());
    waitForTask(client->initialize(QStringLiteral("1.2.3")));
    // The next request shows that the third call sent nothing.
    waitForTask(client->request(QStringLiteral("ping")));

    // The common end of both initialize lines, from params up to the brace that closes the
    // message.
    const QString handshake = QStringLiteral(
        R"("params":{"clientInfo":{"name":"kelvra","title":"Tovira","version":"1.2.3"},"capabilities":{"experimentalApi":true}}})");
    // Four lines for three initialize calls and a ping. The failed attempt used up id 1, the retry
    // takes 2, the initialized notification carries no id, and ping therefore gets 3.
    EXPECT_EQ(server->received(), QStringList({QStringLiteral(R"({"method":"initialize","id":1,)") + handshake,
                                               QStringLiteral(R"({"method":"initialize","id":2,)") + handshake,
                                               QStringLiteral(R"({"method":"initialized"})"),
                                               QStringLiteral(R"({"method":"ping","id":3})")}));
}

TEST_F(CodexRpcClientTest, IdsCountOnPastATimeOutAndTheLateAnswerIsDropped)
{
    // The child answers nothing until it has both requests, then sends the answer to the first,
    // already timed out, ahead of the answer to the second.
    start(QStringLiteral(R"({"expect":"thread/read"}
{"expect":"model/list"}
{"send":{"id":1,"result":{"late":true}}}
{"send":{"id":2,"result":{"data":[]}}}
)"));

    // A time-out that is not positive fails before anything is written and
    // takes no id.
    EXPECT_EQ(waitForError(client->requestWithTimeout(QStringLiteral("thread/read"), std::nullopt, 0s)),
              "timeout must be positive");

    auto first = client->requestWithTimeout(QStringLiteral("thread/read"),
                                            JsonObject(jsonFixture(R"({"threadId":"t1"})")), 10s);
    // The line has to reach the child before the clock moves, because the scenario counts on id 1
    // having been sent.
    ASSERT_TRUE(receivedCount(1));
    // The timer starts after the write. Advancing the clock before it exists would leave the
    // request waiting for a deadline that still lies ahead.
    ASSERT_TRUE(waitUntil([&] { return clock.activeTimerCount() == 1; }));
    clock.advance(10s);
    const CodexRpcException timedOut = rpcError(std::move(first));
    EXPECT_EQ(timedOut.message(), "Codex RPC deadline exceeded: thread/read");
    // A time-out is marked by its own flag and is not a transport failure: the connection still
    // works, as the next request shows. It has no code because the child sent no error.
    EXPECT_TRUE(timedOut.hasFlag("request_timeout"));
    EXPECT_FALSE(timedOut.isTransportFailure());
    EXPECT_FALSE(timedOut.code().has_value());

    // Gets id 2, so the late result for id 1 must not settle it. By the time this task ends, that
    // earlier line has been handled too.
    const JsonValue second =
        waitForTask(client->requestWithTimeout(QStringLiteral("model/list"), std::nullopt, 30s));
    EXPECT_EQ(second.json(), jsonFixture(R"({"data":[]})"));
    // The answered request has to cancel its 30 second timer.
    EXPECT_EQ(clock.activeTimerCount(), 0);

    EXPECT_EQ(server->received(),
              QStringList({QStringLiteral(R"({"method":"thread/read","id":1,"params":{"threadId":"t1"}})"),
                           QStringLiteral(R"({"method":"model/list","id":2})")}));
    // Gives anything still queued a chance to be published before checking that the late answer
    // was dropped without a word.
    drainEvents();
    EXPECT_TRUE(diagnostics.empty());
    EXPECT_TRUE(failures.empty());
}

TEST_F(CodexRpcClientTest, TheTimeOutStartsOnlyOnceTheRequestIsWritten)
{
    // The child never reads, so a request larger than the pipe never
    // finishes its write.
    start(QStringLiteral(R"({"hang":true})"));
    // One mebibyte of text, far more than the pipe takes while nobody reads the other end.
    Json params = Json::object();
    params["input"] = std::string(1024 * 1024, 'x');
    auto stuck = client->requestWithTimeout(QStringLiteral("turn/start"), JsonObject(params), 1s);
    drainEvents();
    // An hour passes against a limit of one second. The request is still pending and no timer
    // exists, since its write has not finished.
    clock.advance(1h);
    drainEvents();
    EXPECT_FALSE(stuck.isReady());
    EXPECT_EQ(clock.activeTimerCount(), 0);

    // Closing is what settles the stuck request; without it the task would have nothing left to
    // end it.
    waitForTask(client->close());
    EXPECT_EQ(rpcError(std::move(stuck)).message(), "Codex RPC client closed");
}

namespace {

// One answer from the child and how the request must end. A row with a result is a success and its
// error fields are not read; a row without one must fail with the given message, code and data.
struct ResponseCase {
    const char *name;
    const char *answer; // the response line, id filled in by the test
    const char *result; // JSON text of the expected result, or null for an error
    const char *errorMessage;
    // Empty when the error has no code or one that is not an integer: both the text "-32600" and
    // the real -32001.0 count as no code.
    std::optional<qint64> errorCode;
    // The text null stands for an error without data. Error rows need a value here, because the
    // test parses it.
    const char *errorData; // JSON text
};

// The position of a row decides its request id: row 0 belongs to id 1, row 1 to id 2 and so on. An
// error that is not an object is ignored, so such a row succeeds with its result, or with null if
// it has none.
const ResponseCase kResponseCases[] = {
    {"Result", R"({"id":ID,"result":{"ok":true}})", R"({"ok":true})", nullptr, std::nullopt, nullptr},
    {"NoResultIsNull", R"({"id":ID})", "null", nullptr, std::nullopt, nullptr},
    {"IdAsTextOfTheDigits", R"({"id":"ID","result":"by text"})", R"("by text")", nullptr, std::nullopt, nullptr},
    {"ErrorObject", R"({"id":ID,"error":{"code":-32600,"message":"not resumable","data":{"reason":"gone"}}})",
     nullptr, "not resumable", -32600, R"({"reason":"gone"})"},
    {"ErrorCodeAsTextIsNoCode", R"({"id":ID,"error":{"code":"-32600","message":"text code"}})", nullptr,
     "text code", std::nullopt, "null"},
    {"ErrorCodeAsRealIsNoCode", R"({"id":ID,"error":{"code":-32001.0,"message":"real code"}})", nullptr,
     "real code", std::nullopt, "null"},
    {"EmptyErrorObject", R"({"id":ID,"error":{}})", nullptr, "Codex request failed", std::nullopt, "null"},
    {"ErrorThatIsNotAnObjectGivesTheResult", R"({"id":ID,"error":"broken","result":7})", "7", nullptr,
     std::nullopt, nullptr},
    {"ErrorThatIsNotAnObjectWithoutResult", R"({"id":ID,"error":"broken"})", "null", nullptr, std::nullopt,
     nullptr},
};

} // namespace

TEST_F(CodexRpcClientTest, ResponsesSettleTheirRequests)
{
    QString scenario;
    const int count = int(std::size(kResponseCases));
    // The expect steps all come before the answers, so the child replies once the requests are all
    // outstanding.
    for (int row = 0; row < count; ++row)
        scenario += QStringLiteral("{\"expect\":\"probe\"}\n");
    for (int row = 0; row < count; ++row) {
        // Puts the real id in place of the ID mark. Row 2, for example, turns {"id":"ID",...} into
        // {"id":"3",...}, which must settle the request with the number 3.
        const QString answer =
            QString::fromUtf8(kResponseCases[row].answer).replace(QStringLiteral("ID"), QString::number(row + 1));
        // The answer goes out through a write step as literal text, so the line feed that ends it
        // has to be added here and the whole quoted as a JSON string.
        scenario += QStringLiteral("{\"write\":") + line(json::fromString(answer + QLatin1Char('\n')))
                    + QStringLiteral("}\n");
    }
    start(scenario);

    // All outstanding at once: nothing waits for an earlier response.
    std::vector<QCoro::Task<JsonValue>> requests;
    // A fresh client numbers its requests from 1, which makes these ids match the ones put into
    // the answers above.
    for (int row = 0; row < count; ++row)
        requests.push_back(client->request(QStringLiteral("probe")));
    for (int row = 0; row < count; ++row) {
        const ResponseCase &expected = kResponseCases[row];
        SCOPED_TRACE(expected.name);
        if (expected.result) {
            EXPECT_EQ(waitForTask(std::move(requests[row])).json(), jsonFixture(expected.result));
            continue;
        }
        const CodexRpcException error = rpcError(std::move(requests[row]));
        EXPECT_EQ(error.message(), expected.errorMessage);
        EXPECT_EQ(error.code(), expected.errorCode);
        EXPECT_EQ(error.data().json(), jsonFixture(expected.errorData));
        EXPECT_FALSE(error.isTransportFailure());
    }
    // Odd but readable answers, such as a missing result or an error given as text, are not
    // protocol errors and must not show up as diagnostics.
    drainEvents();
    EXPECT_TRUE(diagnostics.empty());
}

TEST_F(CodexRpcClientTest, MalformedLinesOnlyReachDiagnostics)
{
    // Six bad lines come before the real answer, but two of them give no diagnostic: the blank
    // line is skipped and the answer to the unknown id 99 is dropped. That leaves four.
    start(QStringLiteral(R"({"expect":"probe"}
{"write":"   \t  \n"}
{"write":"[1,2]\n"}
{"write":"{\"method\":\"\",\"params\":{}}\n"}
{"write":"{\"id\":null,\"result\":1}\n"}
{"write":"not json\n"}
{"write":"{\"id\":99,\"result\":1}\n"}
{"send":{"id":1,"result":"still answered"}}
)"));

    // The good answer is the last line, so once it arrives the lines before it have been handled.
    // It also shows that they did not stop the reader.
    EXPECT_EQ(waitForTask(client->request(QStringLiteral("probe"))).json(), Json("still answered"));
    drainEvents();
    ASSERT_EQ(diagnostics.size(), 4u);
    EXPECT_EQ(diagnostics[0], "Invalid Codex protocol message: message is not an object");
    EXPECT_EQ(diagnostics[1], "Invalid Codex protocol message: message has no method or id");
    EXPECT_EQ(diagnostics[2], "Invalid Codex protocol message: message has no method or id");
    // The rest of this message comes from the JSON parser, so the test checks the prefix and that
    // something follows it, not the exact words.
    EXPECT_TRUE(diagnostics[3].startsWith("Invalid Codex protocol message: ")) << diagnostics[3].toStdString();
    EXPECT_GT(diagnostics[3].size(), QStringLiteral("Invalid Codex protocol message: ").size());
    EXPECT_TRUE(failures.empty());
    EXPECT_TRUE(notifications.empty());
}

namespace {

// Takes the task by value so that the request lives in this coroutine while it waits. The log is a
// plain pointer and has to outlive the answer.
QCoro::Task<void> logAnswer(QCoro::Task<JsonValue> request, QStringList *log)
{
    const JsonValue answer = co_await request;
    log->append(QStringLiteral("answered ") + line(answer.json()));
}

} // namespace

TEST_F(CodexRpcClientTest, AnswersResumeAtOnceAndTheStreamsKeepTheOrderOfTheLines)
{
    // The child sends its lines one after another and then exits, so the client may find several
    // of them waiting in one read. The order must hold even then.
    start(QStringLiteral(R"({"expect":"probe"}
{"reply":{"result":"answer"}}
{"send":{"method":"first"}}
{"write":"[1]\n"}
{"send":{"method":"item/tool/call","id":"call-1"}}
{"send":{"method":"second"}}
{"exit":1}
)"));
    // One log for the four streams and the answer, so that the order between them can be checked.
    QStringList log;
    std::vector<BroadcastSubscription> heard;
    heard.push_back(client->notifications().listen(
        [&](const CodexRpcNotification &value) { log.append(QStringLiteral("notification ") + value.method); }));
    heard.push_back(client->serverRequests().listen([&](const CodexRpcServerRequest &value) {
        log.append(QStringLiteral("request ") + line(value.id.json()) + QLatin1Char(' ') + value.method);
    }));
    heard.push_back(
        client->diagnostics().listen([&](const QString &value) { log.append(QStringLiteral("diagnostic ") + value); }));
    heard.push_back(client->failures().listen(
        [&](const CodexRpcException &value) { log.append(QStringLiteral("failure ") + value.message()); }));

    // The returned task is dropped on purpose. A QCoro coroutine runs as soon as it is called, up
    // to its first wait, and goes on when the answer arrives.
    logAnswer(client->request(QStringLiteral("probe")), &log);
    ASSERT_TRUE(waitUntil([&] { return !failures.empty(); }));
    drainEvents();
    // The answer comes first because the waiting coroutine resumes before the next line is
    // published. The failure comes last: the exit may not overtake output the child had already
    // written.
    EXPECT_EQ(log, QStringList({QStringLiteral(R"(answered "answer")"), QStringLiteral("notification first"),
                                QStringLiteral("diagnostic Invalid Codex protocol message: message is not an object"),
                                QStringLiteral(R"(request "call-1" item/tool/call)"),
                                QStringLiteral("notification second"),
                                QStringLiteral("failure Codex App Server exited with code 1")}));
}

namespace {

// One line that is unreadable, oversized or has an unusable id, with the traces it may leave. The
// three pointers are independent: an unreadable answer gives both a diagnostic and a failure, an
// unknown id gives neither.
struct HostileCase {
    const char *name;
    // Written by the child as they stand, with a line feed.
    Deferred<QByteArray> line;
    // The start of the one diagnostic, or null for none.
    const char *diagnostic;
    // The start of the error the waiting request (id 1) fails with, when the
    // line is its unreadable answer; null when the child's own answer after
    // it settles the request. Nothing fails the client as a whole.
    const char *failure;
    // The method of a notification the line is, or null.
    const char *notification;
};

// GoogleTest finds this overload when it prints a parameter, so a failure shows the name of the
// row instead of its contents, which can be megabytes long.
void PrintTo(const HostileCase &row, std::ostream *out)
{
    *out << row.name;
}

// Repeats open and close equally often around inner, so the brackets balance and depth is the one
// thing wrong with the line. With "[" and "]" it gives 100,000 opening brackets followed by as
// many closing ones.
QByteArray nestedLine(const QByteArray &head, const char *open, const char *inner, const char *close,
                      const QByteArray &tail)
{
    // Far beyond the 512 levels named in the expected message, so the line must be refused before
    // anything recurses once per level.
    constexpr int kDepth = 100'000;
    return head + QByteArray(open).repeated(kDepth) + inner + QByteArray(close).repeated(kDepth) + tail;
}

// Many times what a pipe holds at once.
constexpr qsizetype kHugeText = 2 * 1024 * 1024;

class CodexRpcClientHostile : public CodexRpcClientTest, public ::testing::WithParamInterface<HostileCase> {};

} // namespace

TEST_P(CodexRpcClientHostile, AHostileLineNeitherCrashesNorAnswersTheWrongRequest)
{
    const HostileCase &row = GetParam();
    const QByteArray bytes = row.line() + '\n';
    // A write step is JSON text and can carry the line only if it is valid UTF-8. Bytes that do
    // not decode are sent as hex digits instead.
    const std::optional<QString> text = decodeUtf8Strict(bytes);
    // The two forms end differently. The write form already holds a complete quoted string, while
    // the hex form leaves its quote open for the next statement to close.
    const QString write = text ? QStringLiteral("{\"write\":") + line(json::fromString(*text))
                               : QStringLiteral("{\"writeHex\":\"") + QString::fromLatin1(bytes.toHex());
    // Two good lines follow the tested one: a notification that marks the point where it has been
    // handled, and the child's proper answer to id 1.
    start(QStringLiteral("{\"expect\":\"probe\"}\n") + write + (text ? QStringLiteral("}\n") : QStringLiteral("\"}\n"))
          + QStringLiteral(R"({"send":{"method":"after"}}
{"reply":{"result":"answer"}}
)"));

    auto probe = client->request(QStringLiteral("probe"));
    // Lines are published in order, so seeing "after" means the tested line is done with. Looking
    // at the last notification also works for the row whose line is a notification itself.
    ASSERT_TRUE(waitUntil([&] { return !notifications.empty() && notifications.back().method == "after"; }));
    // Where the line was recognised as the answer to id 1, the request has already failed. The
    // proper answer behind it then finds nobody waiting and must be dropped without a second
    // diagnostic.
    if (row.failure) {
        const CodexRpcException error = rpcError(std::move(probe));
        EXPECT_TRUE(error.message().startsWith(QString::fromUtf8(row.failure))) << error.message().toStdString();
        // The parser's echo of the line stays out of the request's error.
        EXPECT_FALSE(error.message().contains(QStringLiteral("last read")));
        EXPECT_FALSE(error.isTransportFailure());
    } else {
        // Getting "answer" instead of "wrong" proves that the tested line did not settle the
        // request.
        EXPECT_EQ(waitForTask(std::move(probe)).json(), Json("answer"));
    }
    drainEvents();

    if (row.diagnostic) {
        ASSERT_EQ(diagnostics.size(), 1u);
        EXPECT_TRUE(diagnostics[0].startsWith(QString::fromUtf8(row.diagnostic))) << diagnostics[0].toStdString();
    } else {
        EXPECT_TRUE(diagnostics.empty());
    }
    // One bad line costs at most one request; the client stays open and reports no failure.
    EXPECT_TRUE(failures.empty());
    EXPECT_FALSE(client->isClosed());
    if (row.notification) {
        // The tested notification and "after".
        ASSERT_EQ(notifications.size(), 2u);
        EXPECT_EQ(notifications[0].method, row.notification);
        // The text must arrive at full length, although the pipe delivers it in many pieces.
        EXPECT_EQ(json::text(notifications[0].params.json(), "text").size(), kHugeText);
    } else {
        EXPECT_EQ(notifications.size(), 1u);
    }
}

// The long lines are built by functions, when a test asks for them. An unreadable line fails
// request 1 if an id of 1 can still be found in the message itself, as number or text, even behind
// the bad byte. An id inside params belongs to the notification's data and must not fail anything.
// The ids 1.0, true, an object and "01" are readable but do not equal 1, so those answers are
// dropped like the one for the unknown id 99.
INSTANTIATE_TEST_SUITE_P(
    Cases, CodexRpcClientHostile,
    ::testing::Values(
        HostileCase{"DeepObjectsInAResponse", []() -> QByteArray { return nestedLine(R"({"id":1,"result":)", R"({"a":)", "1", "}", "}"); },
                    "Invalid Codex protocol message: nesting deeper than 512 levels",
                    "Invalid Codex protocol message: nesting deeper than 512 levels", nullptr},
        HostileCase{"DeepArraysInANotification",
                    []() -> QByteArray { return nestedLine(R"({"method":"deep","params":{"a":)", "[", "", "]", "}}"); },
                    "Invalid Codex protocol message: nesting deeper than 512 levels", nullptr, nullptr},
        HostileCase{"HugeLine",
                    []() -> QByteArray { return R"({"method":"huge","params":{"text":")" + QByteArray(kHugeText, 'x') + R"("}})"; }, nullptr,
                    nullptr, "huge"},
        HostileCase{"InvalidUtf8", "{\"id\":1,\"result\":\"\xC3\x28\"}", "Invalid Codex protocol message: malformed UTF-8 input",
                    "Invalid Codex protocol message: malformed UTF-8 input", nullptr},
        HostileCase{"InvalidUtf8BeforeTheIdGivenAsText", "{\"result\":\"\xFF\",\"id\":\"1\"}",
                    "Invalid Codex protocol message: malformed UTF-8 input",
                    "Invalid Codex protocol message: malformed UTF-8 input", nullptr},
        HostileCase{"InvalidUtf8InANotificationWithAnId", "{\"method\":\"n\",\"params\":{\"id\":1,\"t\":\"\xFF\"}}",
                    "Invalid Codex protocol message: malformed UTF-8 input", nullptr, nullptr},
        HostileCase{"EscapedLoneSurrogate", R"({"id":1,"result":"\ud800"})", "Invalid Codex protocol message: ",
                    "Invalid Codex protocol message: [json.exception.parse_error", nullptr},
        HostileCase{"NumberOutOfRange", R"({"id":1,"result":1e999})", "Invalid Codex protocol message: ",
                    "Invalid Codex protocol message: [json.exception.out_of_range", nullptr},
        HostileCase{"NotAnObject", R"([{"id":1,"result":"wrong"}])",
                    "Invalid Codex protocol message: message is not an object", nullptr, nullptr},
        HostileCase{"IdAsAReal", R"({"id":1.0,"result":"wrong"})", nullptr, nullptr, nullptr},
        HostileCase{"IdAsABoolean", R"({"id":true,"result":"wrong"})", nullptr, nullptr, nullptr},
        HostileCase{"IdAsAnObject", R"({"id":{"id":1},"result":"wrong"})", nullptr, nullptr, nullptr},
        HostileCase{"IdWithALeadingZero", R"({"id":"01","result":"wrong"})", nullptr, nullptr, nullptr},
        HostileCase{"UnknownId", R"({"id":99,"result":"wrong"})", nullptr, nullptr, nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(CodexRpcClientTest, ServerRequestsKeepTheirIdAndAreAnswered)
{
    // A message with a method is a server request if it has an id, and 0 is a valid one. With an
    // id of null it counts as a notification.
    start(QStringLiteral(R"({"send":{"method":"item/commandExecution/requestApproval","id":0,"params":{"command":"ls"}}}
{"send":{"method":"item/tool/call","id":"call-7","params":[1]}}
{"send":{"method":"turn/started","params":{"turnId":"u1"}}}
{"send":{"method":"thread/closed","id":null}}
{"read":true}
{"read":true}
)"));

    ASSERT_TRUE(waitUntil([&] { return serverRequests.size() == 2 && notifications.size() == 2; }));
    EXPECT_EQ(serverRequests[0],
              (CodexRpcServerRequest{JsonValue(Json(0)), QStringLiteral("item/commandExecution/requestApproval"),
                                     JsonObject(jsonFixture(R"({"command":"ls"})"))}));
    // The params were the array [1]. Params that are not an object are delivered as an empty
    // object, and the request still has to be answered.
    EXPECT_EQ(serverRequests[1], (CodexRpcServerRequest{JsonValue(Json("call-7")), QStringLiteral("item/tool/call"),
                                                        JsonObject()}));
    EXPECT_EQ(notifications[0], (CodexRpcNotification{QStringLiteral("turn/started"),
                                                      JsonObject(jsonFixture(R"({"turnId":"u1"})"))}));
    EXPECT_EQ(notifications[1], (CodexRpcNotification{QStringLiteral("thread/closed"), JsonObject()}));

    // The id goes back with the type it came with: 0 stays a number and "call-7" stays text.
    waitForTask(client->respond(serverRequests[0].id, JsonValue(jsonFixture(R"({"decision":"accept"})"))));
    // A null result is still written out as a member, so the child can tell that its request was
    // answered.
    waitForTask(client->respond(serverRequests[1].id, JsonValue()));
    // The child records lines in its own time, so a finished respond call does not mean they are
    // in the list yet.
    ASSERT_TRUE(receivedCount(2));
    EXPECT_EQ(server->received(), QStringList({QStringLiteral(R"({"id":0,"result":{"decision":"accept"}})"),
                                               QStringLiteral(R"({"id":"call-7","result":null})")}));
}

namespace {

// Lines the child writes to stderr and the two places they end up: diagnostics gets them whole,
// while the tail is limited in lines, line length and total length.
struct StderrCase {
    const char *name;
    QStringList lines;
    QString tail;
    // The lines published on diagnostics: trimmed, not cut.
    QStringList published;
};

void PrintTo(const StderrCase &row, std::ostream *out)
{
    *out << row.name;
}

QStringList numberedLines(int count, int length)
{
    QStringList lines;
    for (int number = 1; number <= count; ++number) {
        const QString label = QStringLiteral("line %1 ").arg(number);
        lines.append(length > 0 ? label + QString(length - label.size(), QLatin1Char('.')) : label.trimmed());
    }
    return lines;
}

StderrCase fortyLines()
{
    const QStringList lines = numberedLines(40, 0);
    return {"FortyLinesKeepTheLast32", lines, lines.mid(8).join(QStringLiteral(" | ")), lines};
}

// A line of 2000 characters is cut to 1024 in the tail and marked with three dots, 1027 in total,
// but is published uncut.
StderrCase longLine()
{
    const QString text(2000, QLatin1Char('a'));
    return {"LongLineIsCut", {text}, QString(1024, QLatin1Char('a')) + QStringLiteral("..."), {text}};
}

StderrCase nineLongLines()
{
    const QStringList lines = numberedLines(9, 1000);
    return {"NineLongLinesKeepTheNewestFour", lines, lines.mid(5).join(QStringLiteral(" | ")), lines};
}

// The second line is blank after trimming and appears neither on diagnostics nor in the tail.
StderrCase paddedLines()
{
    return {"LinesAreTrimmedAndBlankOnesIgnored",
            {QStringLiteral("  padded\t"), QStringLiteral("   ")},
            QStringLiteral("padded"),
            {QStringLiteral("padded")}};
}

class CodexRpcClientStderr : public CodexRpcClientTest, public ::testing::WithParamInterface<StderrCase> {};

} // namespace

TEST_P(CodexRpcClientStderr, TheTailKeepsTheNewestLinesWithinItsLimits)
{
    const StderrCase &row = GetParam();
    QString scenario;
    for (const QString &text : row.lines)
        scenario += QStringLiteral("{\"stderr\":") + line(json::fromString(text)) + QStringLiteral("}\n");
    start(scenario);

    // Waits for the expected number of lines; the comparison that follows also catches surplus
    // ones that have arrived by then.
    ASSERT_TRUE(waitUntil([&] { return diagnostics.size() >= std::size_t(row.published.size()); }));
    EXPECT_EQ(QStringList(diagnostics.begin(), diagnostics.end()), row.published);
    EXPECT_EQ(client->stderrTail(), row.tail);
    EXPECT_LE(client->stderrTail().size(), 4096);
}

INSTANTIATE_TEST_SUITE_P(Cases, CodexRpcClientStderr,
                         ::testing::Values(fortyLines(), longLine(), nineLongLines(), paddedLines()),
                         [](const auto &info) { return std::string(info.param.name); });

namespace {

// How the child ends and the error that must follow. The same message and data are expected from
// the pending requests and from the failures stream.
struct ExitCase {
    const char *name;
    QStringList methods; // requests pending when the child exits, in order
    const char *stderrLine; // or null
    int exitCode;
    const char *message;
    const char *data;
};

void PrintTo(const ExitCase &row, std::ostream *out)
{
    *out << row.name;
}

class CodexRpcClientExit : public CodexRpcClientTest, public ::testing::WithParamInterface<ExitCase> {};

} // namespace

TEST_P(CodexRpcClientExit, OneFailureFailsEveryPendingRequest)
{
    const ExitCase &row = GetParam();
    QString scenario;
    for (const QString &method : row.methods)
        scenario += QStringLiteral("{\"expect\":") + line(json::fromString(method)) + QStringLiteral("}\n");
    // Written just before the exit, so the test also covers that the client takes in the last
    // stderr output before it builds the error.
    if (row.stderrLine)
        scenario += QStringLiteral("{\"stderr\":") + line(Json(row.stderrLine)) + QStringLiteral("}\n");
    scenario += QStringLiteral("{\"exit\":%1}\n").arg(row.exitCode);
    start(scenario);

    std::vector<QCoro::Task<JsonValue>> requests;
    for (const QString &method : row.methods)
        requests.push_back(client->request(method));
    // The requests share one cause, so they all carry the same message and data, whatever their
    // own method was.
    for (QCoro::Task<JsonValue> &request : requests) {
        const CodexRpcException error = rpcError(std::move(request));
        EXPECT_EQ(error.message(), row.message);
        EXPECT_EQ(error.data().json(), jsonFixture(row.data));
    }
    ASSERT_TRUE(waitUntil([&] { return !failures.empty(); }));
    drainEvents();
    // One exit is published once, not once per pending request.
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].message(), row.message);
    // The members in their documented order.
    EXPECT_EQ(line(failures[0].data().json()), line(jsonFixture(row.data)));
    EXPECT_TRUE(failures[0].isTransportFailure());

    // The client stays open; what it sends now fails on the missing child.
    EXPECT_FALSE(client->isClosed());
    // The child is gone but close() was not called, so the error names the missing connection and
    // not a closed client.
    const CodexRpcException late = rpcError(client->request(QStringLiteral("thread/read")));
    EXPECT_EQ(late.message(), "Codex protocol write failed: stdio is not connected");
    EXPECT_TRUE(late.isTransportFailure());
}

// The stderr tail is added to the message and the data when there is one, and members with nothing
// to tell are left out. Methods are listed once each in order of first use, so three thread/read
// requests give one entry. The last row has 11 requests with 10 different methods, and the list
// stops after eight, at m7. An exit with code 0 is a failure like the others.
INSTANTIATE_TEST_SUITE_P(
    Cases, CodexRpcClientExit,
    ::testing::Values(
        ExitCase{"PendingRequestsAndStderr",
                 {QStringLiteral("thread/read"), QStringLiteral("thread/read"), QStringLiteral("thread/read"),
                  QStringLiteral("turn/start")},
                 "fatal: boom",
                 1,
                 "Codex App Server exited with code 1: fatal: boom",
                 R"({"transport_failure":true,"exit_code":1,"stderr_tail":"fatal: boom","pending_methods":["thread/read","turn/start"]})"},
        ExitCase{"NothingPendingAndNoStderr", {}, nullptr, 3, "Codex App Server exited with code 3",
                 R"({"transport_failure":true,"exit_code":3})"},
        ExitCase{"AtMostEightMethods",
                 {QStringLiteral("m0"), QStringLiteral("m1"), QStringLiteral("m1"), QStringLiteral("m2"),
                  QStringLiteral("m3"), QStringLiteral("m4"), QStringLiteral("m5"), QStringLiteral("m6"),
                  QStringLiteral("m7"), QStringLiteral("m8"), QStringLiteral("m9")},
                 nullptr,
                 0,
                 "Codex App Server exited with code 0",
                 R"({"transport_failure":true,"exit_code":0,"pending_methods":["m0","m1","m2","m3","m4","m5","m6","m7"]})"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(CodexRpcClientTest, ClosingFailsPendingRequestsAndTheExitThatFollowsPublishesNothing)
{
    start(QStringLiteral(R"({"expect":"thread/read"}
{"expect":"turn/start"}
)"));
    auto first = client->request(QStringLiteral("thread/read"));
    auto second = client->request(QStringLiteral("turn/start"));
    // Both requests have to be pending at the child, so that closing meets requests that were
    // really sent.
    ASSERT_TRUE(receivedCount(2));

    waitForTask(client->close());
    // Tasks can be moved but not copied, so the loop goes over pointers to them.
    for (auto *request : {&first, &second}) {
        const CodexRpcException error = rpcError(std::move(*request));
        EXPECT_EQ(error.message(), "Codex RPC client closed");
        // The additional client_closed member tells a deliberate close apart from a child that
        // exited by itself.
        EXPECT_EQ(line(error.data().json()), R"({"transport_failure":true,"client_closed":true})");
    }
    // The child has ended and its exit was not reported.
    waitForTask(transport->exitCode());
    drainEvents();
    EXPECT_TRUE(failures.empty());
    EXPECT_TRUE(client->isClosed());

    // After closing, each kind of call fails with the same message, whether or not it would have
    // expected an answer.
    EXPECT_EQ(rpcError(client->request(QStringLiteral("thread/read"))).message(), "Codex RPC client closed");
    EXPECT_EQ(rpcError(client->requestWithTimeout(QStringLiteral("thread/read"), std::nullopt, 1s)).message(),
              "Codex RPC client closed");
    EXPECT_EQ(rpcError(client->respond(JsonValue(Json(0)), JsonValue())).message(), "Codex RPC client closed");
    EXPECT_EQ(rpcError(client->sendNotification()).message(), "Codex RPC client closed");
    EXPECT_EQ(rpcError(client->initialize(QStringLiteral("1"))).message(), "Codex RPC client closed");
    // Closing again is allowed and is finished at once, without a turn of the event loop.
    EXPECT_TRUE(client->close().isReady());
}

TEST_F(CodexRpcClientTest, SplitLinesAndCharactersArriveWhole)
{
    // The second half of the line, with the rest of the character, comes only
    // after the client has seen the first line and answered.
    start(QStringLiteral(R"({"write":"{\"method\":\"ready\"}\n{\"method\":\"split\",\"params\":{\"text\":\"caf"}
{"writeHex":"c3"}
{"read":true}
{"writeHex":"a9"}
{"write":"\"}}\r{\"method\":\"after\"}\r\n"}
)"));
    ASSERT_TRUE(waitUntil([&] { return !notifications.empty(); }));
    // This line was complete in the first write and must be published without waiting for the
    // unfinished one behind it.
    EXPECT_EQ(notifications[0].method, "ready");
    // Releases the child's read step, which holds back the second byte of the character. The line
    // goes out through the transport, since it is no RPC message.
    waitForTask(transport->writeLine(QStringLiteral("go")));

    // A lone carriage return ends the "split" line, and carriage return with line feed ends
    // "after" without producing a further message or diagnostic.
    ASSERT_TRUE(waitUntil([&] { return notifications.size() == 3; }));
    // The bytes C3 and A9 came in separate reads and must be joined before decoding; decoding them
    // one by one would spoil the character.
    EXPECT_EQ(notifications[1], (CodexRpcNotification{QStringLiteral("split"),
                                                      JsonObject(jsonFixture("{\"text\":\"caf\xC3\xA9\"}"))}));
    EXPECT_EQ(notifications[2].method, "after");
    EXPECT_TRUE(diagnostics.empty());
    EXPECT_TRUE(failures.empty());
}

TEST_F(CodexRpcClientTest, AnUnreadableAnswerFailsItsRequestAloneAndAPlainRequestHasADeadline)
{
    // The first request's answer holds a byte that is not UTF-8; the second
    // is answered as usual; the third is never answered.
    start(QStringLiteral(R"({"expect":"first"}
{"expect":"second"}
{"writeHex":"7b226964223a312c22726573756c74223a2263ff227d0a"}
{"reply":{"result":"fine"}}
{"expect":"third"}
)"));

    auto first = client->request(QStringLiteral("first"));
    auto second = client->request(QStringLiteral("second"));
    // The bad byte lies within the result, so the id can still be found and the first request
    // fails at once instead of waiting for its deadline.
    const CodexRpcException error = rpcError(std::move(first));
    EXPECT_EQ(error.message(), "Invalid Codex protocol message: malformed UTF-8 input");
    EXPECT_FALSE(error.isTransportFailure());
    EXPECT_EQ(waitForTask(std::move(second)).json(), Json("fine"));

    // Started in the background, so the test can look at its state between two steps of the clock.
    auto third = startTask(client->request(QStringLiteral("third")));
    ASSERT_TRUE(receivedCount(3));
    // One second short of the default limit the request must still be waiting. The second added
    // below reaches the limit exactly, which pins down its length.
    clock.advance(CodexRpcClient::kDefaultRequestTimeout - std::chrono::seconds(1));
    drainEvents();
    EXPECT_FALSE(third->done);
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(waitUntil([&] { return third->done; }));
    ASSERT_TRUE(third->error);
    EXPECT_EQ(errorMessage(third->error), "Codex RPC deadline exceeded: third");
    // A missed deadline ends that request alone; the client remains usable and reports no failure.
    EXPECT_FALSE(client->isClosed());
    drainEvents();
    EXPECT_TRUE(failures.empty());
}

TEST_F(CodexRpcClientTest, ConcurrentRequestsReachTheChildWholeAndGetTheirOwnAnswers)
{
    constexpr int count = 10;
    QString scenario;
    for (int id = 1; id <= count; ++id)
        scenario += QStringLiteral("{\"expect\":\"item\"}\n");
    // The answers come in reverse, from 10 down to 1, and each result repeats its id. Matching
    // answers to requests by arrival would therefore give wrong values.
    for (int id = count; id >= 1; --id)
        scenario += QStringLiteral("{\"send\":{\"id\":%1,\"result\":%1}}\n").arg(id);
    start(scenario);

    // Large enough that each write takes several turns of the pipe.
    std::vector<QCoro::Task<JsonValue>> requests;
    for (int id = 1; id <= count; ++id) {
        Json params = Json::object();
        params["n"] = id;
        // The letter changes with the id, from b for 1 to k for 10, so pieces of two messages
        // mixed together would show up in the comparison below.
        params["padding"] = std::string(100'000, char('a' + id % 26));
        requests.push_back(client->request(QStringLiteral("item"), JsonObject(std::move(params))));
    }
    // Waits from the first request on, although its answer is the last to arrive; the others keep
    // their results until asked.
    for (int id = 1; id <= count; ++id)
        EXPECT_EQ(waitForTask(std::move(requests[id - 1])).json(), Json(id));

    const QStringList received = server->received();
    ASSERT_EQ(received.size(), count);
    for (int id = 1; id <= count; ++id) {
        // The lines must arrive in the order of the calls, so the message at position id - 1 has
        // to carry that id and its own letter.
        const Json message = jsonFixture(received[id - 1].toUtf8().constData());
        EXPECT_EQ(message["id"], Json(id));
        EXPECT_EQ(message["params"]["padding"], Json(std::string(100'000, char('a' + id % 26))));
    }
}

TEST_F(CodexRpcClientTest, DestroyingTheClientFailsItsWaitingRequests)
{
    // The read step holds the child until the test has destroyed the client. The late answer, the
    // notification, the stderr line and the exit come after that.
    start(QStringLiteral(R"({"expect":"probe"}
{"read":true}
{"send":{"id":1,"result":"too late"}}
{"send":{"method":"turn/started"}}
{"stderr":"bye"}
{"exit":0}
)"));
    auto request = client->request(QStringLiteral("probe"));
    // The request must have been sent before the client goes, so that it is one waiting for an
    // answer.
    ASSERT_TRUE(receivedCount(1));
    // The fixture still holds the transport, so the child and its pipes live on.
    client.reset();
    // The task outlives its client and must still end with an error rather than wait for good.
    EXPECT_EQ(rpcError(std::move(request)).message(), "Codex RPC client closed");

    // Output and the exit still arrive, with no client to take them.
    waitForTask(transport->writeLine(QStringLiteral("go")));
    EXPECT_EQ(waitForTask(transport->exitCode()), 0);
    drainEvents();
    // The recorders are still there, but with the client gone nothing may reach them.
    EXPECT_TRUE(notifications.empty());
    EXPECT_TRUE(failures.empty());
}
