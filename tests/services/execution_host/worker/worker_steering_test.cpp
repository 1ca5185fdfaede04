/*
 * Tests how input sent to a busy session reaches a running turn, or waits and becomes a reply of
 * its own. A real host is started with a real reply dispatcher, while the kernels, the cloud and
 * the web socket are fakes. Steer frames go in through the socket, and their outcome is read back
 * from the result receipts posted to the cloud. Tests occupy session s1 by registering a command
 * in the host state, which makes fallback steers queue until that command is removed. Queued
 * steers look again at a fixed poll interval, so the test clock has to be advanced before they
 * start or notice a cancellation.
 */
#include "services/execution_host/worker/worker_steering.h"

#include "core/errors.h"
#include "core/preference_store.h"
#include "services/chat/reply_archive_service.h"
#include "services/execution_host/opencode_execution_host_service.h"
#include "services/execution_host/replies/reply_dispatch_service.h"

#include "support/agent_event_fixture.h"
#include "support/event_loop.h"
#include "support/execution_host_test_options.h"
#include "support/fake_execution_host_neighbours.h"
#include "support/fake_opencode_server.h"
#include "support/fake_reply_neighbours.h"
#include "devcloud/fake_web_socket_endpoint.h"
#include "support/text_fixture.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// A turn that answers with the request's text and completes.
void echoTurn(ScriptedAgentKernel &kernel, const ScriptedAgentKernel::Turn &turn)
{
    kernel.publish(kernel.event(KernelEventKind::agentMessage, turn.request.sessionId, turn.handle.turnId,
                                {.threadId = turn.handle.threadId, .itemId = q("m"), .text = turn.request.text}));
    kernel.publish(kernel.event(KernelEventKind::turnCompleted, turn.request.sessionId, turn.handle.turnId,
                                {.threadId = turn.handle.threadId, .status = q("completed")}));
    // The completion comes last, so that the reply text and the completed event are already
    // published when whoever waits for the turn resumes.
    turn.handle.completion.complete(KernelTurnResult{q("completed"), {}, KernelFailureKind::none});
}

// Runs the whole path from frame to receipt. Everything is wired in the constructor, so a test
// starts with a connected host and an unoccupied session.
class WorkerSteeringTest : public ::testing::Test, public WorkerReceiptFixture {
public:
    WorkerSteeringTest()
    {
        // Scripted before the host starts, so that a registration or catalog request made during
        // the start finds an answer.
        cloud.on("POST", QStringLiteral("/api/workers/register"), FakeResponse::json(200, R"({"ok":true})"));
        cloud.on("POST", QStringLiteral("/api/workers/kernel-catalogs"), FakeResponse::json(200, R"({"ok":true})"));
        ReplyDispatchServices services;
        services.codex = codex;
        services.workspace = workspace;
        services.preferences = &preferences;
        services.archiveFolders = &archiveFolders;
        services.openCode = openCode;
        // Stands in for the running Claude agent. It records the input first and decides
        // afterwards, so refused input appears in claudeSteers as well.
        services.steerClaudeTurn = [this](QString sessionId, QString prompt, QStringList, QStringList)
            -> QCoro::Task<bool> {
            claudeSteers.append(sessionId + u' ' + prompt);
            // An empty optional raises, which is a different outcome from returning false.
            if (!claudeTakes)
                throw StateError(QStringLiteral("agent busy"));
            co_return *claudeTakes;
        };
        dispatch = std::make_shared<ReplyDispatchService>(services);
        ExecutionHostNeighbours neighbours = fakes.neighbours();
        neighbours.replies = dispatch;
        host = std::make_unique<OpenCodeExecutionHostService>(*api, ExecutionHostConfig{}, log, neighbours,
                                                              executionHostTestOptions(*this, &clock));
        // Replaced before start() so that console output of the start is dropped as well.
        host->state().consoleWriter = [](const QString &) {};
        waitForTask(host->start());
        // A frame from the host on connection 0 shows that the socket is up; steer() sends on that
        // same connection.
        EXPECT_TRUE(endpoint.waitForReceived(0, 1));
    }

    // The members are destroyed after this body, so posting of receipts has to settle while the
    // host and the cloud still exist. A test must therefore not leave a steer waiting in the
    // queue.
    ~WorkerSteeringTest() override { EXPECT_TRUE(waitForReceiptsSettled(host->receipts())); }

    // Sends one steer frame for session s1. The lease has a default because a test varies it just
    // to tell a repeated frame from one with a foreign lease.
    void steer(const char *commandId, const char *kernel, Json params, const char *lease = "lease-s")
    {
        endpoint.sendJson(0, Json{{"type", "worker_steer"},
                                  {"data",
                                   {{"id", commandId},
                                    {"session_id", "s1"},
                                    {"lease_token", lease},
                                    {"kernel_type", kernel},
                                    {"execution_assignment_generation", 1},
                                    {"params", std::move(params)}}}});
    }

    // A command of another kind running in session s1, as the protocol
    // registers it.
    std::shared_ptr<WorkerCommandExecution> runningCommand(const char *commandId, const char *turnId)
    {
        auto execution = std::make_shared<WorkerCommandExecution>();
        execution->commandId = q(commandId);
        execution->leaseToken = QStringLiteral("lease-0");
        execution->sessionId = QStringLiteral("s1");
        execution->turnId = q(turnId);
        execution->running = true;
        // Both tables are needed: executions finds the command by its id, and activeCommands marks
        // the session as taken by that id and lease.
        host->state().executions.insert(execution->commandId, execution);
        host->state().activeCommands.insert(QStringLiteral("s1"), {execution->commandId, execution->leaseToken});
        return execution;
    }

    // Undoes both entries of runningCommand(), which frees the session for the next queued steer.
    // It posts no result for the command.
    void endCommand(const std::shared_ptr<WorkerCommandExecution> &execution)
    {
        host->state().activeCommands.remove(QStringLiteral("s1"));
        host->state().executions.remove(execution->commandId);
    }

    // Cancels a waiting steer as an interrupt would, and lets it notice.
    void withdraw(const char *commandId)
    {
        (*host->state().executions.find(q(commandId)))->cancelRequested = true;
        // The flag alone wakes nobody. The waiting steer sees it at its next poll, so the clock is
        // moved on in steps of that interval until the result is posted.
        EXPECT_TRUE(advanceUntil([&] { return !resultOf(commandId).isEmpty(); }, WorkerSteering::kFallbackPoll));
    }

    // The result the cloud received for the command: "<status> <result>".
    QString resultOf(const char *commandId) const
    {
        for (const PostedReceipt &receipt : posted(QStringLiteral("result"))) {
            if (receipt.commandId == q(commandId))
                return qs(receipt.body["status"]) + u' ' + qs(receipt.body["result"]);
        }
        // Empty means that no result has been posted yet, which is what the tests poll for.
        return {};
    }

    // Lists the command ids of the turns the scripted Codex kernel was given, in starting order. A
    // steer that became a reply appears here under its own id.
    QStringList turnCommands() const
    {
        QStringList ids;
        for (const ScriptedAgentKernel::Turn &turn : codex->scripted.turns)
            ids.append(turn.request.commandId);
        return ids;
    }

    std::shared_ptr<FakeReplyCodexKernel> codex = std::make_shared<FakeReplyCodexKernel>();
    std::shared_ptr<FakeOpenCodeRuntimeServices> openCode = std::make_shared<FakeOpenCodeRuntimeServices>();
    std::shared_ptr<FakeReplyWorkspace> workspace =
        std::make_shared<FakeReplyWorkspace>(dir.filePath(QStringLiteral("projects")));
    // Whether the Claude session's running turn takes steered input; none
    // raises.
    std::optional<bool> claudeTakes = true;
    QStringList claudeSteers;
    MemoryPreferenceStore preferences;
    ReplyArchiveFolders archiveFolders{clock};
    std::shared_ptr<ReplyDispatchService> dispatch;
    FakeWebSocketEndpoint endpoint{cloud, "/ws/worker"};
    FakeExecutionHostNeighbours fakes;
    // Declared last so that it is destroyed first, while the dispatcher, the endpoint and the
    // fakes it was given are still alive.
    std::unique_ptr<OpenCodeExecutionHostService> host;
};

TEST_F(WorkerSteeringTest, ACodexSteerGoesIntoTheWorkingTurnAndOtherwiseRunsAsANewReply)
{
    // Marks the session as having a working turn, which is what lets the steer go in directly.
    codex->workingSessions.insert(QStringLiteral("s1"));
    steer("st1", "codex", {{"text", "  also add tests  "}, {"turn_id", "t1"}});
    ASSERT_TRUE(waitUntil([&] { return !resultOf("st1").isEmpty(); }));
    EXPECT_EQ(resultOf("st1"), q("executed steered active codex turn"));
    // The journal shows the text trimmed: "  also add tests  " arrives without its outer spaces.
    // No new turn may have been started for it.
    EXPECT_TRUE(codex->journal.contains(q("steer s1 st1 also add tests")));
    EXPECT_TRUE(codex->scripted.turns.isEmpty());
    ASSERT_EQ(endpoint.receivedOfType(0, QStringLiteral("worker_command_ack")).size(), 1);

    // The turn has just ended: the input runs as a reply at once.
    codex->workingSessions.clear();
    codex->scripted.script = echoTurn;
    // The same turn id is named again, but the kernel no longer has a working turn. The new turn
    // carries the steer's command id, and its echoed text becomes the result.
    steer("st2", "codex", {{"text", "and the docs"}, {"turn_id", "t1"}});
    ASSERT_TRUE(waitUntil([&] { return !resultOf("st2").isEmpty(); }));
    EXPECT_EQ(resultOf("st2"), q("executed and the docs"));
    EXPECT_EQ(turnCommands(), QStringList({"st2"}));

    // Neither text nor attachments.
    steer("st3", "devin", {{"text", "  "}});
    ASSERT_TRUE(waitUntil([&] { return !resultOf("st3").isEmpty(); }));
    EXPECT_EQ(resultOf("st3"), q("failed FormatException: steer text or attachment is required"));
}

TEST_F(WorkerSteeringTest, AClaudeSteerThatTheAgentRefusesFallsBackToANewReply)
{
    steer("st1", "claude_code", {{"text", "one more thing"}});
    ASSERT_TRUE(waitUntil([&] { return !resultOf("st1").isEmpty(); }));
    EXPECT_EQ(resultOf("st1"), q("executed steered active claude turn"));

    // Holds the session, so the refused steer stays in the queue where it can be observed instead
    // of running at once.
    const std::shared_ptr<WorkerCommandExecution> running = runningCommand("c0", "t1");
    // Makes the agent raise on the next steer.
    claudeTakes.reset();
    steer("st2", "claude_code", {{"text", "and another"}});
    // The steer is queued after the agent has been asked, so once the line is filled both the
    // recorded input and the log entry can be checked.
    ASSERT_TRUE(waitUntil([&] { return !host->steering().fallbackLine(QStringLiteral("s1")).isEmpty(); }));
    EXPECT_EQ(claudeSteers, QStringList({"s1 one more thing", "s1 and another"}));
    bool logged = false;
    // Matches the start of the message up to "error=", which leaves the wording of the error
    // itself open.
    for (const Json &line : diagnostics(QStringLiteral("runtime_log")))
        logged = logged || qs(line["fields"]["message"]).startsWith(u"Claude steer failed command_id=st2 error=");
    EXPECT_TRUE(logged);
    // Takes the steer out of the queue, which would otherwise still be waiting behind c0 when the
    // fixture is torn down.
    withdraw("st2");
    EXPECT_EQ(resultOf("st2"), q("interrupted input cancelled"));
}

TEST_F(WorkerSteeringTest, AnAntigravitySteerInterruptsTheRunningTurnThenRunsOnceTheSessionIsFree)
{
    const std::shared_ptr<WorkerCommandExecution> running = runningCommand("c0", "t1");
    running->kernelType = QStringLiteral("antigravity");
    // The handle names the turn to stop; its two ids are the ones expected in the interrupt entry
    // of the journal.
    running->turnHandle = KernelTurnHandle{QStringLiteral("thread-a"), QStringLiteral("turn-a"), {}};
    steer("st1", "antigravity", {{"text", "stop and do this"}, {"turn_id", "t1"}});
    ASSERT_TRUE(waitUntil([&] { return running->cancelRequested; }));
    EXPECT_TRUE(fakes.journal->contains(q("antigravity.interruptTurn thread-a turn-a")));
    // Interrupting and queueing are separate steps, so the line is awaited on its own after the
    // cancel flag has been seen.
    ASSERT_TRUE(waitUntil([&] { return !host->steering().fallbackLine(QStringLiteral("s1")).isEmpty(); }));
    EXPECT_EQ(diagnostics(QStringLiteral("steer_interrupted_active_turn")).size(), 1);

    // Waiting: nothing starts while the interrupted command still holds the
    // session.
    clock.advance(1s);
    // Lets the events of the elapsed second run first; otherwise the check for a missing result
    // could pass simply because nothing had been processed.
    drainEvents();
    EXPECT_TRUE(resultOf("st1").isEmpty());

    // Cancelling did not free the session. It becomes free here, when the entries are removed.
    endCommand(running);
    ASSERT_TRUE(advanceUntil([&] { return !resultOf("st1").isEmpty(); }, WorkerSteering::kFallbackPoll));
    // The input ran as a reply of the session, whose outcome is the steer's.
    EXPECT_NE(resultOf("st1"), q("interrupted input cancelled"));
    EXPECT_TRUE(host->steering().fallbackLine(QStringLiteral("s1")).isEmpty());

    // A steer that names another turn interrupts nothing.
    const std::shared_ptr<WorkerCommandExecution> other = runningCommand("c5", "t5");
    other->turnHandle = KernelTurnHandle{QStringLiteral("thread-b"), QStringLiteral("turn-b"), {}};
    steer("st2", "antigravity", {{"text", "later"}, {"turn_id", "t9"}});
    // Waiting until the steer is queued shows that it has been handled, so the two negative checks
    // below are not made too early.
    ASSERT_TRUE(waitUntil([&] { return !host->steering().fallbackLine(QStringLiteral("s1")).isEmpty(); }));
    EXPECT_FALSE(other->cancelRequested);
    EXPECT_FALSE(fakes.journal->contains(q("antigravity.interruptTurn thread-b turn-b")));
    withdraw("st2");
}

TEST_F(WorkerSteeringTest, FallbackSteersOfASessionStartOneAtATimeInArrivalOrder)
{
    // Keeps the session taken while the three steers arrive, so all of them line up instead of the
    // first one starting.
    const std::shared_ptr<WorkerCommandExecution> running = runningCommand("c0", "t1");
    steer("st1", "codex", {{"text", "first"}});
    steer("st2", "codex", {{"text", "second"}});
    steer("st3", "codex", {{"text", "third"}});
    ASSERT_TRUE(waitUntil([&] { return host->steering().fallbackLine(QStringLiteral("s1")).size() == 3; }));
    EXPECT_EQ(host->steering().fallbackLine(QStringLiteral("s1")), QStringList({"st1", "st2", "st3"}));

    // The third is withdrawn while it waits; it notices within one poll.
    (*host->state().executions.find(QStringLiteral("st3")))->cancelRequested = true;
    clock.advance(WorkerSteering::kFallbackPoll);
    ASSERT_TRUE(waitUntil([&] { return !resultOf("st3").isEmpty(); }));
    EXPECT_EQ(resultOf("st3"), q("interrupted input cancelled"));
    // Withdrawing one steer leaves the order of the others as it was.
    EXPECT_EQ(host->steering().fallbackLine(QStringLiteral("s1")), QStringList({"st1", "st2"}));

    // The session frees: only the first starts, although both look in the
    // same tick; its turn stays open.
    endCommand(running);
    clock.advance(WorkerSteering::kFallbackPoll);
    ASSERT_TRUE(waitUntil([&] { return codex->scripted.turns.size() == 1; }));
    // Four more polls pass with the first turn still open. The second steer looks again in that
    // time and must keep waiting.
    clock.advance(WorkerSteering::kFallbackPoll * 4);
    drainEvents();
    EXPECT_EQ(turnCommands(), QStringList({"st1"}));

    // No script was set when the first turn started, so it stayed open until it is finished here
    // by hand.
    echoTurn(codex->scripted, codex->scripted.turns[0]);
    ASSERT_TRUE(waitUntil([&] { return !resultOf("st1").isEmpty(); }));
    // Set after the first turn so that the second one completes by itself as soon as it starts.
    codex->scripted.script = echoTurn;
    ASSERT_TRUE(advanceUntil([&] { return !resultOf("st2").isEmpty(); }, WorkerSteering::kFallbackPoll));
    EXPECT_EQ(turnCommands(), QStringList({"st1", "st2"}));
    EXPECT_EQ(resultOf("st1"), q("executed first"));
    EXPECT_EQ(resultOf("st2"), q("executed second"));
    EXPECT_TRUE(host->steering().fallbackLine(QStringLiteral("s1")).isEmpty());
}

// A repeated frame has to be acknowledged again, as the sender may have missed the first answer,
// but its text must not be queued twice. A frame with the same command id and another lease gets
// no acknowledgement.
TEST_F(WorkerSteeringTest, ARepeatedFrameIsAcknowledgedOnceMoreAndDeliveredOnce)
{
    const std::shared_ptr<WorkerCommandExecution> running = runningCommand("c0", "t1");
    steer("st1", "devin", {{"text", "wait for it"}});
    steer("st1", "devin", {{"text", "wait for it"}});
    steer("st1", "devin", {{"text", "wait for it"}}, "other-lease");
    ASSERT_TRUE(waitUntil([&] { return endpoint.receivedOfType(0, QStringLiteral("worker_command_ack")).size() >= 2; }));
    // Two acknowledgements may be there before the third frame is handled, so the remaining events
    // run before the exact count is taken.
    drainEvents();
    const QList<Json> acks = endpoint.receivedOfType(0, QStringLiteral("worker_command_ack"));
    ASSERT_EQ(acks.size(), 2);
    // The second acknowledgement carries the original lease, so it belongs to the repeated frame
    // and not to the one sent with other-lease.
    EXPECT_EQ(acks[1]["data"]["lease_token"], "lease-s");
    EXPECT_EQ(host->steering().fallbackLine(QStringLiteral("s1")), QStringList({"st1"}));

    // Missing identifiers: dropped without an acknowledgement.
    endpoint.sendJson(0, Json{{"type", "worker_steer"}, {"data", {{"id", "st9"}, {"session_id", "s1"}}}});
    drainEvents();
    EXPECT_EQ(endpoint.receivedOfType(0, QStringLiteral("worker_command_ack")).size(), 2);
    withdraw("st1");
}

} // namespace
