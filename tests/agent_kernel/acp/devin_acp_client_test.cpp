/*
 * Tests DevinAcpClient, which speaks JSON-RPC in lines with an ACP agent. The fixture starts a
 * scripted fake agent, wraps its transport in one that records writes and closes, and collects the
 * notifications and agent requests that the client publishes. A test hands over a script, makes
 * requests, and compares both what the client returns and the lines the agent received. Request
 * ids start at 1 for each client and grow by one, and the scripts rely on that when they write
 * answers by hand. The tests outside the fixture build their own transport for an early exit and
 * for a line limit, or need none at all.
 */
#include "agent_kernel/acp/devin_acp_client.h"

#include "agent_kernel/acp/process_devin_acp_transport.h"
#include "agent_kernel/devin/native_windows_job_handle.h"
#include "agent_kernel/devin/windows_process_job.h"
#include "agent_kernel/jsonrpc/process_json_rpc_transport.h"
#include "agent_kernel/jsonrpc/fake_json_rpc_transport.h"
#include "core/virtual_clock.h"

#include "support/event_loop.h"
#include "support/fake_acp_agent.h"
#include "support/json_fixture.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

// The DevinAcpError a task ends with; fails the test when it ends otherwise.
template<typename T>
std::optional<DevinAcpError> acpError(QCoro::Task<T> task)
{
    // Handlers are tried in order, so the specific error comes before the general one. The
    // failures recorded below do not stop the test, which is why callers assert that the optional
    // holds a value before they read it.
    try {
        waitForTask(std::move(task));
    } catch (const DevinAcpError &error) {
        return error;
    } catch (const std::exception &error) {
        ADD_FAILURE() << "the task failed with another error: " << error.what();
        return std::nullopt;
    }
    ADD_FAILURE() << "the task did not fail";
    return std::nullopt;
}

// Takes its arguments by value because the coroutine outlives the call that starts it; a reference
// to the caller's line could dangle by the time the write ends. A write that fails throws at the
// await and leaves no note.
QCoro::Task<void> noteWhenWritten(QCoro::Task<void> write, std::shared_ptr<QStringList> events, QString line)
{
    co_await write;
    events->append(QStringLiteral("wrote ") + line);
}

// Passes everything on to the agent's transport and notes when each line
// has reached the pipe and when a close begins.
class RecordingAcpTransport final : public DevinAcpTransport {
public:
    explicit RecordingAcpTransport(std::shared_ptr<DevinAcpTransport> inner)
        : m_inner(std::move(inner))
    {
    }

    DevinAcpLineStream &outputLines() override { return m_inner->outputLines(); }
    DevinAcpLineStream &errorLines() override { return m_inner->errorLines(); }
    QCoro::Task<int> exitCode() override { return m_inner->exitCode(); }
    QCoro::Task<void> writeLine(QString line) override
    {
        // The inner write is called at once, so the agent's transport sees the lines in call
        // order; only the note waits for the write to end.
        return noteWhenWritten(m_inner->writeLine(line), events, line);
    }
    QCoro::Task<void> close() override
    {
        // Noted before the inner close is called, so a write that ends later would show up behind
        // "close" in the list.
        events->append(QStringLiteral("close"));
        return m_inner->close();
    }

    // Shared with the coroutines of writes still under way, which may append after the call that
    // started them has returned.
    std::shared_ptr<QStringList> events = std::make_shared<QStringList>();

private:
    std::shared_ptr<DevinAcpTransport> m_inner;
};

// A client over the fake ACP agent, with what it publishes recorded. The
// agent's process runs in its job on real time; the client's time-outs run
// on the virtual clock.
class DevinAcpClientTest : public ::testing::Test {
protected:
    // An exception leaving a destructor would end the whole test program, so a failed close is
    // reported as a test failure instead. Tests that have already disposed the client come through
    // here too, which relies on a repeated dispose being harmless.
    ~DevinAcpClientTest() override
    {
        // End the child even when the test failed halfway.
        try {
            // The client closes the transport as part of its dispose. The transport is closed
            // directly only when start() ended before the client was made.
            if (client)
                waitForTask(client->dispose());
            else if (transport)
                waitForTask(transport->close());
        } catch (const std::exception &error) {
            ADD_FAILURE() << "closing the agent failed: " << error.what();
        }
    }

    // Attaches to a new agent and builds a client over it. The listeners are added without a wait
    // after the client is made, so nothing the event loop delivers can come before them. A test
    // that calls this again must dispose the old client first, because the first assignment
    // already destroys the old agent.
    void start(const QString &scenario)
    {
        agent = std::make_unique<FakeAcpAgent>(scenario);
        auto attached = waitForTask(ProcessDevinAcpTransport::attach(agent->start()));
        transport = std::make_shared<RecordingAcpTransport>(std::move(attached));
        client = std::make_unique<DevinAcpClient>(transport, clock);
        subscriptions.push_back(client->notifications().listen(
            [this](const DevinAcpNotification &value) { notifications.push_back(value); }));
        subscriptions.push_back(client->serverRequests().listen(
            [this](const DevinAcpServerRequest &value) { serverRequests.push_back(value); }));
    }

    // Sends empty params. A time-out of zero means no limit, and a negative one is refused.
    QCoro::Task<JsonValue> request(const char *method, std::chrono::microseconds timeout =
                                                             DevinAcpClient::kDefaultRequestTimeout)
    {
        return client->request(QString::fromLatin1(method), JsonObject(), timeout);
    }

    // Declared before the client that uses it, so it is destroyed after the client.
    VirtualClock clock;
    std::unique_ptr<FakeAcpAgent> agent;
    std::shared_ptr<RecordingAcpTransport> transport;
    std::unique_ptr<DevinAcpClient> client;
    std::vector<BroadcastSubscription> subscriptions;
    std::vector<DevinAcpNotification> notifications;
    std::vector<DevinAcpServerRequest> serverRequests;
};

// How a response to a request is read: its result, or the error it fails
// the request with.
struct OutcomeCase {
    const char *name;
    // The response's members besides "jsonrpc" and "id".
    const char *members;
    // The result, as compact JSON; none when the request fails.
    std::optional<const char *> result;
    // Read only when the row has no result. A response whose error gives no numeric code is
    // expected to fail with -32000.
    qint64 code = 0;
    const char *message = "";
};

// Which forms of a response's id answer request 1.
struct IdCase {
    // JSON text pasted into the response as it stands, so 1 is a number and "1" in quotes is a
    // text.
    const char *id;
    bool answers;
};

} // namespace

// Plays all rows against one client, one request after the other. The script answers row n with id
// n, so a request that took no id or two would leave the rows after it without an answer.
TEST_F(DevinAcpClientTest, ResponsesGiveTheirResultOrFailWithTheirError)
{
    // An error wins when a response carries a result as well. A real code is cut towards zero, so
    // 5.7 gives 5 and -32600.9 gives -32600, not -32601. A message that is no text is given as
    // compact JSON, and a missing or null one becomes "unknown error".
    const std::vector<OutcomeCase> cases{
        {"object result", R"("result":{"sessionId":"s1"})", R"({"sessionId":"s1"})"},
        {"null result", R"("result":null)", "null"},
        {"result and error", R"("result":{"ok":true},"error":{"code":-32603,"message":"boom"})", std::nullopt,
         -32603, "boom"},
        {"text error", R"("error":"went wrong")", std::nullopt, -32000, "went wrong"},
        {"null error", R"("error":null)", std::nullopt, -32000, "null"},
        {"real code", R"("error":{"code":5.7,"message":"x"})", std::nullopt, 5, "x"},
        {"negative real code", R"("error":{"code":-32600.9,"message":"x"})", std::nullopt, -32600, "x"},
        {"code as text", R"("error":{"code":"12","message":"x"})", std::nullopt, -32000, "x"},
        {"no message", R"("error":{"code":1})", std::nullopt, 1, "unknown error"},
        {"null message", R"("error":{"code":1,"message":null})", std::nullopt, 1, "unknown error"},
        {"message not text", R"("error":{"code":1,"message":{"a":1}})", std::nullopt, 1, R"({"a":1})"},
    };
    QString scenario;
    for (std::size_t at = 0; at < cases.size(); ++at) {
        scenario += QStringLiteral(R"({"expect":"m"})") + QLatin1Char('\n');
        // The members are put in last, so a percent sign in them is not taken for a place marker.
        scenario += QStringLiteral(R"({"send":{"jsonrpc":"2.0","id":%1,%2}})").arg(at + 1).arg(
                        QString::fromUtf8(cases[at].members))
                    + QLatin1Char('\n');
    }
    start(scenario);

    for (const OutcomeCase &row : cases) {
        SCOPED_TRACE(row.name);
        if (row.result) {
            EXPECT_EQ(waitForTask(request("m")).json(), jsonFixture(*row.result));
            continue;
        }
        const std::optional<DevinAcpError> error = acpError(request("m"));
        // Ends the whole test, not just this row, since the lines below read the optional.
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), row.code);
        EXPECT_EQ(error->rpcMessage(), QString::fromUtf8(row.message));
        EXPECT_EQ(error->message(), QStringLiteral("DevinAcpError(%1): %2").arg(row.code).arg(row.message));
    }
}

// The text a request ends with tells which line was accepted. 1.0 does not count although it
// equals 1, because it is written as a real.
TEST_F(DevinAcpClientTest, OnlyAnIntegerOrItsDecimalTextAnswersARequest)
{
    // Each row's response comes first; when its id does not answer request
    // 1, the plain one after it does.
    const std::vector<IdCase> cases{
        {"1", true}, {R"("1")", true}, {R"("one")", false}, {"1.5", false}, {"1.0", false},
        {"true", false}, {"null", false},
    };
    for (const IdCase &row : cases) {
        SCOPED_TRACE(row.id);
        start(QStringLiteral(R"({"expect":"m"}
{"send":{"jsonrpc":"2.0","id":%1,"result":"tested form"}}
{"send":{"jsonrpc":"2.0","id":1,"result":"plain id"}}
)")
                  .arg(QString::fromUtf8(row.id)));
        EXPECT_EQ(waitForTask(request("m")).json(), row.answers ? Json("tested form") : Json("plain id"));
        // Needed before the next start(), which replaces the agent under this client. The new
        // client counts from 1 again, so the same script fits each row.
        waitForTask(client->dispose());
    }
}

// Had the line without result and error been taken as the answer, the request would have ended
// before "answer" came.
TEST_F(DevinAcpClientTest, AResponseWithoutOutcomeIsDroppedAndTheRequestWaitsOn)
{
    start(QStringLiteral(R"({"expect":"m"}
{"send":{"jsonrpc":"2.0","id":1}}
{"send":{"jsonrpc":"2.0","id":1,"result":"answer"}}
)"));
    EXPECT_EQ(waitForTask(request("m")).json(), Json("answer"));
}

TEST_F(DevinAcpClientTest, TimeOutsRunOnTheClockAndTheLateAnswerIsIgnored)
{
    // The agent reads two requests and then holds its answers until the test releases them, so the
    // clock can be moved while both are still open. The answer to the second request is sent
    // first, after that request has timed out.
    start(QStringLiteral(R"({"expect":"session/prompt"}
{"expect":"session/new"}
{"waitFor":"answer"}
{"send":{"jsonrpc":"2.0","id":2,"result":"late"}}
{"send":{"jsonrpc":"2.0","id":1,"result":{"stopReason":"end_turn"}}}
{"expect":"session/load"}
{"reply":{"result":"loaded"}}
)"));
    auto prompt = startTask(request("session/prompt", 0s));
    auto created = startTask(request("session/new"));
    // Refused before anything is written and before an id is taken: the agent has two lines below,
    // and the next request gets id 3.
    EXPECT_EQ(waitForError(request("m", -1s)), "timeout must not be negative");
    ASSERT_TRUE(waitUntil([&] { return agent->received().size() == 2; }));

    // The zero time-out never runs out; the default one of 600 s does.
    clock.advance(599s);
    EXPECT_FALSE(created->done);
    // The clock now stands at 4199 s, well past the default limit, yet the prompt without a limit
    // must still be waiting.
    clock.advance(3600s);
    ASSERT_TRUE(created->done);
    // The task keeps its failure as an exception pointer, so it is thrown again to check its type
    // and its fields.
    try {
        std::rethrow_exception(created->error);
    } catch (const TimeoutError &error) {
        EXPECT_EQ(error.message(), R"(ACP request "session/new" timed out)");
        // The limit that was set, not the 4199 s that have gone by on the clock.
        EXPECT_EQ(error.duration(), std::chrono::microseconds(600s));
    } catch (...) {
        ADD_FAILURE() << "not a time-out: " << errorMessage(std::current_exception()).toStdString();
    }
    EXPECT_FALSE(prompt->done);

    agent->release(QStringLiteral("answer"));
    ASSERT_TRUE(waitUntil([&] { return prompt->done; }));
    EXPECT_EQ(prompt->value->json(), jsonFixture(R"({"stopReason":"end_turn"})"));
    // Ids go on after the time-out; the late answer to 2 went nowhere.
    EXPECT_EQ(waitForTask(request("session/load")).json(), Json("loaded"));
    // The prompt had id 1 and the timed-out request id 2. An id is not handed out again after a
    // time-out, or the late answer to 2 could end a newer request.
    EXPECT_EQ(agent->received().constLast(), R"({"jsonrpc":"2.0","id":3,"method":"session/load","params":{}})");
}

// Checks the bytes that leave the client: compact JSON with a fixed order of members, accented
// letters written as themselves, and the agent's ids returned in the type they came in, text for
// "r-1" and number for 7.
TEST_F(DevinAcpClientTest, WritesAreExactCompactLinesInCallOrder)
{
    start(QStringLiteral(R"({"request":{"id":"r-1","method":"session/request_permission","params":{}}}
{"request":{"id":7,"method":"fs/read_text_file","params":{}}}
)"));
    ASSERT_TRUE(waitUntil([&] { return serverRequests.size() == 2; }));

    // Issued together, with a long line among them: every line arrives
    // whole and in call order.
    Json cwd = Json::object();
    cwd["cwd"] = "/home/\u00e9l\u00e8ve";
    cwd["mcpServers"] = Json::array();
    Json big = Json::object();
    big["content"] = std::string(1024 * 1024, 'x');
    // The script never answers this one, and it has no limit, so it must still be open at the end
    // of the test.
    auto created = client->request(QStringLiteral("session/new"), JsonObject(cwd), 0s);
    auto answered = client->respond(serverRequests[0].id, JsonObject(jsonFixture(R"({"outcome":{"outcome":"cancelled"}})")));
    // Id 7 is answered here with an error and below with a result; both lines are expected to
    // reach the agent.
    auto refused = client->respondError(serverRequests[1].id, -32601, QStringLiteral("Method not found"));
    // No method is passed, yet the line written is a "session/cancel" notification without an id.
    auto cancelled = client->notify(JsonObject(jsonFixture(R"({"sessionId":"s1"})")));
    auto written = client->respond(serverRequests[1].id, JsonObject(big));
    waitForTask(std::move(answered));
    waitForTask(std::move(refused));
    waitForTask(std::move(cancelled));
    waitForTask(std::move(written));

    ASSERT_TRUE(waitUntil([&] { return agent->received().size() == 5; }));
    const QStringList received = agent->received();
    // Four lines are compared in full. The fifth is compared by length, the line with empty
    // content plus 1048576 characters, which keeps a megabyte of text out of a failure message.
    EXPECT_EQ(received.mid(0, 4),
              QStringList({QStringLiteral(
                               "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"session/new\",\"params\":{\"cwd\":\"/home/"
                               "\u00e9l\u00e8ve\",\"mcpServers\":[]}}"),
                           QStringLiteral(R"({"jsonrpc":"2.0","id":"r-1","result":{"outcome":{"outcome":"cancelled"}}})"),
                           QStringLiteral(R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method not found"}})"),
                           QStringLiteral(R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s1"}})")}));
    EXPECT_EQ(received[4].size(), QStringLiteral(R"({"jsonrpc":"2.0","id":7,"result":{"content":""}})").size() + 1024 * 1024);
    EXPECT_FALSE(created.isReady());
}

// Skipped are the empty and blank lines, the text that is no JSON, the array, and the message with
// a method whose id is null. That last one counts neither as a notification nor as a request.
TEST_F(DevinAcpClientTest, NotificationsAndAgentRequestsArePublishedInOrderAndNoiseIsSkipped)
{
    start(QStringLiteral(R"({"write":"\n   \nnot json\n[1,2]\n"}
{"notify":{"method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk"}}}}
{"send":{"jsonrpc":"2.0","method":"session/update","id":null,"params":{"dropped":true}}}
{"send":{"jsonrpc":"2.0","method":"_notice","result":{"x":1}}}
{"request":{"id":"abc","method":"session/request_permission","params":[1]}}
{"request":{"id":4,"method":"fs/write_text_file","params":{"path":"a.txt"}}}
{"expectAnswer":{"result":{}}}
{"exit":0}
)"));
    // The second agent request is the last thing the script sends before it waits, so once it has
    // arrived the earlier lines have been dealt with and the count of notifications is final.
    ASSERT_TRUE(waitUntil([&] { return serverRequests.size() == 2; }));
    ASSERT_EQ(notifications.size(), 2U);
    EXPECT_EQ(notifications[0].method, "session/update");
    EXPECT_EQ(notifications[0].params.json(),
              jsonFixture(R"({"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk"}})"));
    EXPECT_EQ(notifications[1].method, "_notice");
    // This message had a method and a "result" but no params; it is still a notification, with
    // empty params.
    EXPECT_TRUE(notifications[1].params.isEmpty());
    EXPECT_EQ(serverRequests[0].id.json(), Json("abc"));
    // Params that are a list are given as empty, and the request is published all the same, so
    // that it can be answered.
    EXPECT_TRUE(serverRequests[0].params.isEmpty());
    EXPECT_EQ(serverRequests[1].id.json(), Json(4));
    EXPECT_EQ(serverRequests[1].params.json(), jsonFixture(R"({"path":"a.txt"})"));

    // The answer carries the id back unchanged; the agent checks it.
    waitForTask(client->respond(serverRequests[1].id, JsonObject()));
    // The exit step stands behind the expected answer in the script, so the code 0 comes from an
    // agent that got past that check.
    EXPECT_EQ(waitForTask(transport->exitCode()), 0);
}

TEST_F(DevinAcpClientTest, TheAgentsEndFailsWhatWaitsAndClosesTheClient)
{
    start(QStringLiteral(R"({"expect":"session/prompt"}
{"notify":{"method":"session/update","params":{"last":true}}}
{"exit":3}
)"));
    // Has no limit, so only the agent's end can finish it.
    auto prompt = request("session/prompt", 0s);
    const std::optional<DevinAcpError> ended = acpError(std::move(prompt));
    ASSERT_TRUE(ended);
    // Standard output ends before the exit is known.
    EXPECT_EQ(ended->message(), "DevinAcpError(-32002): ACP transport closed");
    // Closed by the end of the output alone; nobody has called dispose() yet.
    EXPECT_TRUE(client->isClosed());
    EXPECT_EQ(waitForTask(transport->exitCode()), 3);
    // What the agent wrote before it ended still arrives.
    ASSERT_TRUE(waitUntil([&] { return notifications.size() == 1; }));

    const std::optional<DevinAcpError> refused = acpError(request("session/new"));
    ASSERT_TRUE(refused);
    // A request made after the close fails with -32001, while one that was already waiting fails
    // with -32002, so the two can be told apart.
    EXPECT_EQ(refused->code(), -32001);
    EXPECT_EQ(refused->rpcMessage(), "ACP client is closed");
    // Answers on a closed client write nothing and do not fail.
    waitForTask(client->respond(JsonValue(Json(1)), JsonObject()));
    waitForTask(client->notify(JsonObject()));
    // Only the prompt from before the end is there; the refused request, the answer and the
    // notification left no line.
    EXPECT_EQ(agent->received().size(), 1);
}

// The prompt, the answer and the notification are started but not awaited, so their writes may
// still be queued when dispose() is called. Waiting requests fail, but lines already handed over
// must still go out before the transport closes.
TEST_F(DevinAcpClientTest, DisposeFailsWhatWaitsLetsQueuedWritesThroughAndClosesTheTransportOnce)
{
    start(QStringLiteral(R"({"request":{"id":9,"method":"fs/read_text_file","params":{}}}
)"));
    ASSERT_TRUE(waitUntil([&] { return serverRequests.size() == 1; }));
    auto prompt = request("session/prompt", 0s);
    auto answered = client->respond(serverRequests[0].id, JsonObject(jsonFixture(R"({"content":"text"})")));
    auto cancelled = client->notify(JsonObject());

    auto first = client->dispose();
    auto second = client->dispose();
    // A repeated dispose returns at once and does not wait for the first one, so only the first
    // task tells when the transport has closed.
    EXPECT_TRUE(second.isReady());
    EXPECT_TRUE(client->isClosed());
    const std::optional<DevinAcpError> disposed = acpError(std::move(prompt));
    ASSERT_TRUE(disposed);
    EXPECT_EQ(disposed->message(), "DevinAcpError(-32002): ACP client disposed");
    waitForTask(std::move(first));
    waitForTask(std::move(answered));
    waitForTask(std::move(cancelled));
    // Every line queued before the dispose reached the agent before the close.
    EXPECT_EQ(*transport->events,
              QStringList({QStringLiteral(R"(wrote {"jsonrpc":"2.0","id":1,"method":"session/prompt","params":{}})"),
                           QStringLiteral(R"(wrote {"jsonrpc":"2.0","id":9,"result":{"content":"text"}})"),
                           QStringLiteral(R"(wrote {"jsonrpc":"2.0","method":"session/cancel","params":{}})"),
                           QStringLiteral("close")}));
    EXPECT_TRUE(client->notifications().isClosed());
    EXPECT_TRUE(client->serverRequests().isClosed());
    // Disposing again after the first dispose has finished must not close the transport a second
    // time.
    waitForTask(client->dispose());
    EXPECT_EQ(transport->events->count(QStringLiteral("close")), 1);
}

TEST(DevinAcpClientExitTest, AnExitBeforeTheEndOfOutputFailsWithTheExitCodeAndLaterLinesStillArrive)
{
    // A real agent's output always ends before its exit is known; only a
    // transport that reports the exit first shows the exit's own error.
    auto transport = std::make_shared<FakeJsonRpcTransport>();
    DevinAcpClient client(transport);
    std::vector<DevinAcpNotification> notifications;
    const BroadcastSubscription subscription =
        client.notifications().listen([&](const DevinAcpNotification &value) { notifications.push_back(value); });
    auto prompt = client.request(QStringLiteral("session/prompt"), JsonObject(), 0s);

    // Reports the exit while the output is still open, so the prompt fails with -32003 and the
    // exit code instead of "ACP transport closed".
    transport->exit(137);
    const std::optional<DevinAcpError> exited = acpError(std::move(prompt));
    ASSERT_TRUE(exited);
    EXPECT_EQ(exited->code(), -32003);
    EXPECT_EQ(exited->message(), "DevinAcpError(-32003): devin acp exited (code 137)");

    // Sent after the exit: the client has failed its request but must go on reading until the
    // output ends or it is disposed.
    transport->outputLines().addLine(QStringLiteral(R"({"jsonrpc":"2.0","method":"session/update","params":{}})"));
    EXPECT_TRUE(waitUntil([&] { return notifications.size() == 1; }));
    waitForTask(client.dispose());
    EXPECT_EQ(transport->closes, 1);
}

TEST(DevinAcpClientLineLimitTest, AnAnswerLongerThanTheLineLimitFailsItsRequestWithATextThatSaysSo)
{
    // The shared limit made small: the agent's answer to the first request
    // is far longer, the second is answered as usual after it.
    constexpr qsizetype limit = 4096;
    // Two MiB against a limit of 4096 bytes, so the answer cannot pass as a line that is only
    // slightly too long.
    const QByteArray huge(qsizetype(2) * 1024 * 1024, 'x');
    // Both requests are expected before the first reply, so the second is already waiting when the
    // long line arrives and shows whether that line harms anything but its own request.
    FakeAcpAgent agent(QStringLiteral(R"({"expect":"first"}
{"expect":"second"}
{"replyRaw":"{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\")") + QString::fromLatin1(huge)
                       + QStringLiteral(R"(\"}"}
{"reply":{"result":"fine"}}
)"));
    ProcessJsonRpcTransport::Attached attached = waitForTask(ProcessJsonRpcTransport::attachJob(agent.start(), nullptr));
    // Runs on the system clock, unlike the fixture's client, and takes over the process and job
    // that attachJob() returned.
    auto transport = std::make_shared<ProcessJsonRpcTransport>(
        std::move(attached.process), std::move(attached.job),
        ProcessJsonRpcTransport::Texts{QStringLiteral("closed"), QStringLiteral("did not exit")}, Clock::system(),
        ProcessJsonRpcTransportOptions{.killTreeBeforeJob = true, .lineLimit = limit});
    DevinAcpClient client(transport);
    QStringList unreadable;
    const BroadcastSubscription heard =
        client.unreadableLines().listen([&](const QString &reason) { unreadable.append(reason); });

    auto first = client.request(QStringLiteral("first"), JsonObject());
    auto second = client.request(QStringLiteral("second"), JsonObject());
    const std::optional<DevinAcpError> error = acpError(std::move(first));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), DevinAcpError::kUnreadableAnswerCode);
    EXPECT_EQ(error->message(), "DevinAcpError(-32700): ACP answer could not be read: line longer than 4096 bytes");
    EXPECT_EQ(waitForTask(std::move(second)).json(), Json("fine"));
    // An overlong line costs one answer, not the connection; the second request has just been
    // answered over it.
    EXPECT_FALSE(client.isClosed());
    EXPECT_TRUE(waitUntil([&] { return !unreadable.isEmpty(); }));
    // The reason is also published to listeners, once for the one long line, in the same words
    // that end the request's error message.
    EXPECT_EQ(unreadable, QStringList{QStringLiteral("line longer than 4096 bytes")});
    waitForTask(client.dispose());
}

// Builds errors directly, without an agent, to check how sign-in trouble is found in the message
// and the error kind in the data.
TEST(DevinAcpErrorTest, ReadsTheAgentsSignInAndLockedKinds)
{
    struct Case {
        const char *message;
        const char *data;
        bool authRequired;
        const char *kind;
    };
    // The sign-in words are found whatever their case. The kind is read from "errorKind", alone or
    // behind a prefix and a slash, so "kind" gives nothing and neither does a list. A kind that is
    // a number becomes text, as 3 gives "3".
    const std::vector<Case> cases{
        {"Please LOG IN first", nullptr, true, ""},
        {"login required", R"({"x":1})", true, ""},
        {"Authenticate with Devin", nullptr, true, ""},
        {"Session is busy", R"({"devin.ai/errorKind":"session_locked"})", false, "session_locked"},
        {"Session is busy", R"({"errorKind":"rate_limited","other":1})", false, "rate_limited"},
        {"Session is busy", R"({"kind":"session_locked"})", false, ""},
        {"Session is busy", R"(["session_locked"])", false, ""},
        {"Session is busy", R"({"vendor/errorKind":3})", false, "3"},
    };
    for (const Case &row : cases) {
        // A null data pointer stands for an error without data, so it is replaced by a text here;
        // building a string from it would be undefined.
        SCOPED_TRACE(row.message + std::string(" ") + (row.data ? row.data : "no data"));
        const DevinAcpError error(-32000, QString::fromUtf8(row.message),
                                  row.data ? std::optional<JsonValue>(JsonValue(jsonFixture(row.data))) : std::nullopt);
        EXPECT_EQ(error.isAuthRequired(), row.authRequired);
        EXPECT_EQ(error.errorKind(), QString::fromUtf8(row.kind));
        // Derived from the expected kind, so only "session_locked" counts as locked;
        // "rate_limited" does not.
        EXPECT_EQ(error.isSessionLocked(), std::string(row.kind) == "session_locked");
    }
}
