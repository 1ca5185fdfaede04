/*
 * Tests the worker's WebSocket link to the cloud against a fake endpoint and a clock that moves
 * only when a test advances it. They cover building the URL, the handshake and first worker_ready
 * frame, heartbeats and their watchdog, reconnecting, and handing incoming frames to the handlers.
 * Most tests connect first, then advance the clock or send frames, and read the outcome from the
 * endpoint, the log or the recorded handler calls. Network events still arrive in real time, so
 * the tests wait for those before they go on.
 */
#include "services/execution_host/worker/worker_link.h"

#include "core/errors.h"
#include "services/cloud/web_socket_limits.h"

#include "support/event_loop.h"
#include "support/execution_host_fixture.h"
#include "devcloud/fake_web_socket_endpoint.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

class WorkerLinkTest : public ::testing::Test, public ExecutionHostFixture {
protected:
    // The link runs as part of a started host; the stop test below clears this flag again.
    WorkerLinkTest()
    {
        state->started = true;
        state->workerId = QStringLiteral("w1");
    }

    // Handlers that only note the kind of frame and its id, in order of arrival, so a test can
    // compare what got through and in which sequence.
    WorkerLinkHandlers recordingHandlers()
    {
        WorkerLinkHandlers handlers;
        handlers.command = [this](const WorkerCommand &command) {
            handled.append(Json{{"command", command.commandId.toStdString()}});
        };
        handlers.steer = [this](const WorkerCommand &steer) {
            handled.append(Json{{"steer", steer.commandId.toStdString()}});
        };
        handlers.interrupt = [this](const WorkerInterruptRequest &request) {
            handled.append(Json{{"interrupt", request.requestId.toStdString()}});
        };
        return handlers;
    }

    // Returns once the newest connection has delivered its first frame, the worker_ready, so
    // frames counted later come after it. A failed assertion here ends only this helper, not the
    // test that called it.
    void connect()
    {
        waitForTask(link->connectWorkerSocket());
        ASSERT_TRUE(endpoint.waitForReceived(endpoint.connectionCount() - 1, 1));
    }

    bool logged(const QString &line) const { return logLines().contains(line); }

    FakeWebSocketEndpoint endpoint{cloud, "/ws/worker"};
    QList<Json> handled;
    // Declared last, so it is built after the endpoint and the list its handlers append to, and
    // destroyed before them.
    std::unique_ptr<WorkerLink> link = std::make_unique<WorkerLink>(*state, recordingHandlers());
};

struct UrlCase {
    const char *name;
    const char *baseUrl;
    const char *workerId;
    const char *expected;
};

class WorkerLinkUrl : public ::testing::TestWithParam<UrlCase> {};

} // namespace

TEST_P(WorkerLinkUrl, ChangesTheSchemeAndAppendsTheWorkerPath)
{
    // The worker id is percent-encoded as a query value: "w 1&x" becomes "w%201%26x", so its
    // ampersand cannot start a second parameter. The base URL's own path is kept in front of
    // /ws/worker.
    const QUrl url = WorkerLink::linkUrl(QString::fromUtf8(GetParam().baseUrl), QString::fromUtf8(GetParam().workerId));
    EXPECT_EQ(url.toString(QUrl::FullyEncoded), QString::fromUtf8(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WorkerLinkUrl,
    ::testing::Values(UrlCase{"https_with_path", "https://cloud.example.com/base", "local_desktop_1",
                              "wss://cloud.example.com/base/ws/worker?worker_id=local_desktop_1"},
                      UrlCase{"http_loopback", "http://127.0.0.1:8080", "w 1&x",
                              "ws://127.0.0.1:8080/ws/worker?worker_id=w%201%26x"},
                      // Only the scheme is changed: "http://" in the path stays.
                      UrlCase{"scheme_text_in_path", "https://cloud.example.com/http://x", "w1",
                              "wss://cloud.example.com/http://x/ws/worker?worker_id=w1"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(WorkerLinkUrlTest, PlainWebSocketsOnlyReachALoopbackHost)
{
    EXPECT_THROW(WorkerLink::linkUrl(QStringLiteral("http://cloud.example.com"), QStringLiteral("w1")), ArgumentError);
}

TEST_F(WorkerLinkTest, ConnectsOnceWithTheWorkersHeadersAndListsItsCommands)
{
    // A command result still queued for c0, a finalization queued for the
    // running c1 behind it: the cloud holds every attempt of c0's post. The
    // heartbeat's 20 s below lapse the first attempt's 10 s deadline, and its
    // transport retry must find the cloud silent too, or c0 and then c1
    // would be committed before the dispose.
    scriptResult({FakeResponse::stalled(), FakeResponse::stalled(), FakeResponse::stalled()});
    startReceipts();
    const ExecutionHostCommandOutcome done{ExecutionHostCommandState::completed, QStringLiteral("ok"), {},
                                           KernelFailureKind::none};
    // c0 is known only through this queued result, as no execution exists for it. It must be
    // listed as active all the same, with the lease and session given here.
    auto result = startTask(receipts->queueCommandResult(0, QStringLiteral("c0"), QStringLiteral("lease-r"), done,
                                                         QStringLiteral("s0")));
    // This finalization names c1 under an older lease than the execution registered below, so the
    // frame shows which of the two wins.
    auto finalization = startTask(receipts->queueTurnFinalization(1, QStringLiteral("c1"), QStringLiteral("lease-old"),
                                                                  done, QStringLiteral("kelvra"), QStringLiteral("s1")));
    // Both receipts must be pending before the link connects, because worker_ready is built from
    // the state at that moment.
    ASSERT_TRUE(waitUntil([&] {
        return receipts->pendingCommandResults().contains(QStringLiteral("c0"))
               && receipts->pendingFinalizations().contains(QStringLiteral("c1"));
    }));
    auto running = std::make_shared<WorkerCommandExecution>();
    running->commandId = QStringLiteral("c1");
    running->leaseToken = QStringLiteral("lease-new");
    running->sessionId = QStringLiteral("s1");
    running->running = true;
    state->executions.insert(QStringLiteral("c1"), running);

    // The second call starts while the first may still be connecting; both must finish on one
    // connection.
    auto first = startTask(link->connectWorkerSocket());
    auto second = startTask(link->connectWorkerSocket());
    ASSERT_TRUE(waitUntil([&] { return first->done && second->done; }));
    ASSERT_TRUE(endpoint.waitForReceived(0, 1));
    EXPECT_EQ(endpoint.connectionCount(), 1);

    const FakeRequest &handshake = endpoint.handshake(0);
    EXPECT_EQ(handshake.path, QByteArray("/ws/worker"));
    EXPECT_EQ(handshake.query(QStringLiteral("worker_id")), QStringLiteral("w1"));
    EXPECT_EQ(handshake.header("Authorization"), QByteArray("Bearer token-a"));
    EXPECT_EQ(handshake.header("X-Kelvra-Worker-ID"), QByteArray("w1"));
    // c1 appears once, with "lease-new" from the running execution rather than "lease-old" from
    // its queued finalization. The comparison covers the whole frame, so an additional command or
    // key would fail it.
    EXPECT_EQ(endpoint.receivedJson(0)[0],
              (Json{{"type", "worker_ready"},
                    {"data",
                     {{"state_complete", true},
                      {"active_commands",
                       Json::array({Json{{"command_id", "c0"}, {"lease_token", "lease-r"}, {"session_id", "s0"}},
                                    Json{{"command_id", "c1"}, {"lease_token", "lease-new"}, {"session_id", "s1"}}})}}}}));
    EXPECT_TRUE(logged(QStringLiteral("worker WebSocket connected worker_id=w1")));

    clock.advance(WorkerLink::kHeartbeatInterval);
    ASSERT_TRUE(endpoint.waitForReceived(0, 2));
    EXPECT_EQ(endpoint.receivedJson(0)[1]["type"], "worker_heartbeat");
    // Nothing has changed since the connection, so the heartbeat repeats the full list of
    // worker_ready.
    EXPECT_EQ(endpoint.receivedJson(0)[1]["data"], endpoint.receivedJson(0)[0]["data"]);

    // Both receipts still wait on the stalled post: closing the client ends
    // it (after its transport retries, on the clock) and the receipts'
    // dispose then fails the tickets still open.
    ASSERT_TRUE(receipts->deliveredReceipts().isEmpty());
    auto disposed = startTask(receipts->dispose());
    api->dispose();
    ASSERT_TRUE(advanceUntil([&] { return disposed->done && result->done && finalization->done; }));
    EXPECT_TRUE(result->error && finalization->error);
}

// One moment for the last acknowledgement and whether the watchdog gives up on the link because of
// it.
struct WatchdogCase {
    const char *name;
    // When the cloud acknowledges, after the connection; the watchdog tick
    // at 75 s looks at it.
    std::chrono::microseconds acknowledgedAt;
    bool reconnects;
};

class WorkerLinkWatchdog : public WorkerLinkTest, public ::testing::WithParamInterface<WatchdogCase> {};

TEST_P(WorkerLinkWatchdog, KeepsTheLinkForSeventySecondsAfterTheLastAcknowledgement)
{
    connect();
    clock.advance(GetParam().acknowledgedAt);
    endpoint.sendJson(0, Json{{"type", "worker_heartbeat_ack"}, {"data", Json::object()}});
    // The frame travels in real time while the clock stands still, so the link records exactly
    // acknowledgedAt. Advancing before it has arrived would shift the measured gap.
    ASSERT_TRUE(waitUntil([&] { return link->lastHeartbeatAckAt() == clock.monotonic(); }));

    // Brings the total to 75 s whatever the case, so the tick sees a gap of 75 s less
    // acknowledgedAt.
    clock.advance(std::chrono::seconds(75) - GetParam().acknowledgedAt);
    const QString timedOut = QStringLiteral("worker WebSocket heartbeat acknowledgement timed out");
    EXPECT_EQ(logged(timedOut), GetParam().reconnects);
    // The timeout only schedules a reconnect; the new connection is due after this delay.
    clock.advance(WorkerLink::kReconnectDelay);
    if (GetParam().reconnects) {
        EXPECT_TRUE(endpoint.waitForReceived(1, 1));
    } else {
        // A new connection would reach the endpoint only over the network,
        // later than any bound here; the link shows an attempt at once.
        EXPECT_FALSE(link->isConnecting());
        drainEvents();
        EXPECT_EQ(endpoint.connectionCount(), 1);
    }
}

// An acknowledgement at 5 s is exactly 70 s old at the 75 s tick and still counts. One microsecond
// earlier makes it 70.000001 s old, and the link is replaced: the limit itself is inclusive.
INSTANTIATE_TEST_SUITE_P(Cases, WorkerLinkWatchdog,
                         ::testing::Values(WatchdogCase{"exactly_seventy_seconds", std::chrono::seconds(5), false},
                                           WatchdogCase{"one_microsecond_more",
                                                        std::chrono::seconds(5) - std::chrono::microseconds(1), true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(WorkerLinkTest, ReconnectsTwoSecondsAfterTheCloudClosesTheLink)
{
    connect();
    endpoint.close(0);
    // The delay starts when the link notices the close, so the clock must not move before then.
    ASSERT_TRUE(waitUntil([&] { return logged(QStringLiteral("worker WebSocket closed")); }));

    // One millisecond short of the delay no attempt may have begun; the last millisecond starts
    // it.
    clock.advance(WorkerLink::kReconnectDelay - std::chrono::milliseconds(1));
    EXPECT_FALSE(link->isConnecting());
    drainEvents();
    EXPECT_EQ(endpoint.connectionCount(), 1);
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(link->isConnecting());
    ASSERT_TRUE(endpoint.waitForReceived(1, 1));
    // A new connection introduces the worker again with worker_ready, just as the first one did.
    EXPECT_EQ(endpoint.receivedJson(1)[0]["type"], "worker_ready");
}

TEST_F(WorkerLinkTest, NothingFollowsAStopDuringTheReconnectDelay)
{
    // Closing from the cloud's side first leaves a reconnect pending, which is what the stop then
    // has to cancel.
    connect();
    endpoint.close(0);
    ASSERT_TRUE(waitUntil([&] { return logged(QStringLiteral("worker WebSocket closed")); }));

    // What the host's stop does to the link.
    state->started = false;
    link->cancelReconnect();
    link->closeWorkerSocket();
    // Well past the reconnect delay, so a timer left behind would have fired by now.
    clock.advance(std::chrono::seconds(10));
    EXPECT_FALSE(link->isConnecting());
    drainEvents();
    EXPECT_EQ(endpoint.connectionCount(), 1);
    // Without a socket a frame is not sent, and the caller learns so from the false result.
    EXPECT_FALSE(link->sendWorkerFrame(QStringLiteral("worker_command_ack"), Json::object()));
}

TEST_F(WorkerLinkTest, ARefusedConnectionIsLoggedAndTriedAgain)
{
    // The handshake is answered with 401, so the connection fails before it opens. That must end
    // in a log line and a later attempt.
    endpoint.refuseHandshakes(401);
    waitForTask(link->connectWorkerSocket());
    const QStringList lines = logLines();
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(lines.back().startsWith(QStringLiteral("worker WebSocket connect failed: "))) << lines.back().toStdString();

    // Zero lets handshakes through again. The refused attempt counts as connection 0, so the
    // successful one is number 1.
    endpoint.refuseHandshakes(0);
    clock.advance(WorkerLink::kReconnectDelay);
    EXPECT_TRUE(endpoint.waitForReceived(1, 1));
}

TEST_F(WorkerLinkTest, DispatchesFramesByTypeAndDropsWhatItCannotRead)
{
    connect();
    // Three frames are unusable for different reasons: text that is not JSON, data that is not an
    // object, and a type with no handler. None of them may end the link, since the valid frames
    // after them must still arrive.
    endpoint.sendText(0, "not json");
    endpoint.sendJson(0, Json{{"type", "worker_command"}, {"data", "not an object"}});
    endpoint.sendJson(0, Json{{"type", "something_else"}, {"data", Json::object()}});
    endpoint.sendJson(0, Json{{"type", "worker_steer"}, {"data", {{"id", "c2"}}}});
    endpoint.sendJson(0, Json{{"type", "worker_steer"}, {"data", {{"id", "c3"}, {"session_id", "s1"}, {"lease_token", "l3"}}}});
    // An interrupt with no session is passed on, unlike a steer or command that lacks its
    // identifiers.
    endpoint.sendJson(0, Json{{"type", "worker_interrupt"}, {"data", {{"request_id", "r1"}}}});
    endpoint.sendJson(0, Json{{"type", "worker_command"}, {"data", {{"id", "c1"}, {"session_id", "s1"}}}});
    // The valid command is sent last. Frames arrive in order, so once it has been handled the
    // earlier ones have been dealt with too, and a count of three is final.
    endpoint.sendJson(0, Json{{"type", "worker_command"},
                              {"data", {{"id", "c4"}, {"session_id", "s1"}, {"command", "health_check"}, {"lease_token", "l4"}}}});
    ASSERT_TRUE(waitUntil([&] { return handled.size() == 3; }));

    // Only the three complete frames are here, in the order they were sent.
    EXPECT_EQ(handled, (QList<Json>{Json{{"steer", "c3"}}, Json{{"interrupt", "r1"}}, Json{{"command", "c4"}}}));
    const QStringList lines = logLines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const QString &line) {
        return line.startsWith(QStringLiteral("worker WebSocket message rejected: "));
    }));
    // Frames without their identifiers are logged where they arrive and go
    // no further.
    for (const char *line : {"worker steer frame received command_id=c2",
                             "worker steer rejected because required identifiers are missing",
                             "worker command frame received command_id=c1",
                             "worker command rejected because required identifiers are missing",
                             "worker command frame received command_id=c4"})
        EXPECT_TRUE(lines.contains(QString::fromLatin1(line))) << line;
}

namespace {

// How far a message goes beyond the size cap, how it is cut into frames, and whether it should
// reach a handler.
struct MessageCapCase {
    const char *name;
    // The whole message's size less the cap.
    qint64 beyondCap;
    // 0 keeps the cloud's frames at 512 KiB, so only the message is too big.
    quint64 frameSize;
    bool dispatched;
};

class WorkerLinkMessageCap : public WorkerLinkTest, public ::testing::WithParamInterface<MessageCapCase> {};

// A worker_command frame of exactly `size` bytes.
QByteArray commandOfSize(qint64 size)
{
    Json frame{{"type", "worker_command"},
               {"data",
                {{"id", "big"}, {"session_id", "s1"}, {"command", "reply"}, {"lease_token", "l1"},
                 {"params", {{"text", ""}}}}}};
    const qint64 empty = json::dump(frame).size();
    frame["data"]["params"]["text"] = std::string(std::size_t(size - empty), 'x');
    return json::dump(frame);
}

} // namespace

TEST_P(WorkerLinkMessageCap, AMessageOrFramePastTheCapClosesTheLinkWithoutReachingAHandler)
{
    const MessageCapCase &c = GetParam();
    connect();
    // Applies to connection 0, so it has to follow connect().
    if (c.frameSize != 0)
        endpoint.setOutgoingFrameSize(0, c.frameSize);
    endpoint.sendText(0, commandOfSize(kCloudWebSocketMessageLimit + c.beyondCap));
    if (c.dispatched) {
        // A message of 16 MiB needs real time to travel and be parsed, hence the longer wait.
        ASSERT_TRUE(waitUntil([&] { return handled.size() == 1; }, std::chrono::seconds(60)));
        EXPECT_TRUE(endpoint.isOpen(0));
        return;
    }

    // The close is the link's own doing: the endpoint only sent a message and did not close
    // anything.
    ASSERT_TRUE(waitUntil([&] { return logged(QStringLiteral("worker WebSocket closed")); }, std::chrono::seconds(60)));
    EXPECT_TRUE(handled.isEmpty());
    EXPECT_TRUE(endpoint.waitForClosed(0));
    const QStringList lines = logLines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const QString &line) {
        return line.startsWith(QStringLiteral("worker WebSocket message rejected: a message over 16777216 bytes closed the link"));
    })) << lines.join(u'\n').toStdString();
    // The link comes back as after any other end.
    clock.advance(WorkerLink::kReconnectDelay);
    EXPECT_TRUE(endpoint.waitForReceived(1, 1));
}

// One byte over the cap is 16777217 bytes. In frames of 512 KiB that makes 33 frames, each far
// below the cap, so only the running total can reveal it. The other two cases allow frames of 32
// MiB, so the message travels as a single frame: one byte over is refused, exactly 16777216 bytes
// is delivered.
INSTANTIATE_TEST_SUITE_P(Cases, WorkerLinkMessageCap,
                         ::testing::Values(MessageCapCase{"message_of_small_frames_one_byte_over", 1, 0, false},
                                           MessageCapCase{"one_frame_one_byte_over", 1, quint64(32) << 20, false},
                                           MessageCapCase{"one_frame_at_the_cap", 0, quint64(32) << 20, true}),
                         [](const auto &info) { return std::string(info.param.name); });
