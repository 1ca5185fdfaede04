/*
 * Plays whole kernel replies through a real event relay, with a scripted kernel on one side and a
 * fake cloud on the other. A reply's runAttempt opens an attempt in the relay and starts a turn;
 * the script publishes events and completes the turn, and finishKernelAttempt makes the outcome
 * from what the relay has gathered. Messages let out to the chat land in `shown`, runtime restarts
 * in `runtime`, and the states of the cloud's record in `recoveries`; the tests hold these against
 * the outcome. The last test leaves the reply out and calls the cloud routes and the relay's held
 * attempt directly.
 */
#include "services/execution_host/replies/kernel_reply_recovery.h"

#include "core/errors.h"
#include "services/execution_host/relay/codex_event_relay_service.h"
#include "services/execution_host/execution_host_state.h"

#include "support/event_loop.h"
#include "support/execution_host_fixture.h"
#include "support/fake_context_recovery_cloud.h"
#include "support/scripted_agent_kernel.h"
#include "support/text_fixture.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

using RecoveryEvent = KernelEventKind;

// A runner of one attempt as the ACP runners run it: the relay holds the
// attempt, the kernel's turn id is the attempt id.
QCoro::Task<ExecutionHostCommandOutcome> runHeldAttempt(ScriptedAgentKernel *kernel,
                                                        std::shared_ptr<CodexEventRelayService> relay,
                                                        QString sessionId, QString commandId, QString prompt,
                                                        QString attemptId)
{
    // The attempt is opened before the turn starts, so that events published as soon as the kernel
    // has the turn already find it. The second argument tells a recovery from a first attempt: for
    // command c1, attempt c1 gives false and c1-recovery-r1 gives true.
    relay->beginAttempt(attemptId, attemptId != commandId);
    KernelTurnRequest request;
    request.sessionId = sessionId;
    // The attempt id goes in as the command id. The script tells a first attempt from a recovery
    // by it, and publishes its events under the same id the relay has just opened.
    request.commandId = attemptId;
    request.text = prompt;
    const KernelTurnHandle handle = co_await kernel->startTurn(request);
    const Completer<KernelTurnResult> completion = handle.completion;
    const KernelTurnResult result = co_await completion;
    // The result carries a status, an error and a failure kind, but no answer. The answer's text
    // comes from the events, so the relay has to work through them before the attempt is finished.
    co_await relay->flush();
    co_return finishKernelAttempt(*relay, attemptId, result);
}

// The first attempt streams part of an answer and runs out of context; a
// recovery attempt answers.
void overflowThenAnswer(ScriptedAgentKernel &kernel, const ScriptedAgentKernel::Turn &turn)
{
    const QString session = turn.request.sessionId;
    const QString attempt = turn.request.commandId;
    const KernelEvent::Details item{.threadId = QStringLiteral("th"), .itemId = QStringLiteral("m1")};
    // A recovery attempt has the marker in its id, as c1-recovery-r1 does, so one script can serve
    // both turns without counting them. A command id that held the marker itself would be answered
    // on the first turn.
    if (!attempt.contains(u"-recovery-")) {
        KernelEvent::Details partial = item;
        partial.text = QStringLiteral("Half an answer");
        kernel.publish(kernel.event(RecoveryEvent::agentDelta, session, attempt, partial));
        kernel.publish(kernel.event(RecoveryEvent::error, session, attempt,
                                    {.threadId = QStringLiteral("th"),
                                     .text = QStringLiteral("prompt is too long"),
                                     .status = QStringLiteral("failed")}));
        kernel.publish(kernel.event(RecoveryEvent::turnCompleted, session, attempt,
                                    {.threadId = QStringLiteral("th"), .status = QStringLiteral("failed")}));
        // Completed after the last publish, so that the runner's flush finds all the events of the
        // attempt. The failure kind travels apart from the message text and comes back in the
        // outcome.
        turn.handle.completion.complete(
            KernelTurnResult{QStringLiteral("failed"), QStringLiteral("prompt is too long"),
                             KernelFailureKind::contextOverflow});
        return;
    }
    // The recovery sends one closing message and no deltas, so its text can reach `shown` as a
    // single entry.
    KernelEvent::Details whole = item;
    whole.text = QStringLiteral("The whole answer.");
    kernel.publish(kernel.event(RecoveryEvent::agentMessage, session, attempt, whole));
    kernel.publish(kernel.event(RecoveryEvent::turnCompleted, session, attempt,
                                {.threadId = QStringLiteral("th"), .status = QStringLiteral("completed")}));
    turn.handle.completion.complete(KernelTurnResult{QStringLiteral("completed"), {}, KernelFailureKind::none});
}

// One scripted kernel and one relay for session s1 serve all replies of a test. State, log and
// fake cloud come from the fixture base, which is built first and so can be used by the members
// and the constructor here.
class KernelReplyRecoveryTest : public ::testing::Test, public ExecutionHostFixture {
public:
    KernelReplyRecoveryTest()
    {
        state->consoleWriter = [](const QString &) {};
        startReceipts();
        CodexEventRelayService::Options options;
        options.diagnostics = &log;
        relay = std::make_shared<CodexEventRelayService>(
            QStringLiteral("s1"), kernel,
            [this](PushMessage message) -> QCoro::Task<void> {
                // Only the content is kept, so a streamed piece and a closing message look alike
                // in `shown`; the order is the order of sending.
                shown.append(message.content);
                co_return;
            },
            std::move(options));
        // Waited for here, so that the relay is running before a test's first turn publishes
        // anything.
        waitForTask(relay->start());
    }

    // Makes a reply of session s1 with lease-1. The tests vary the command id, and pass generation
    // 0 for a command that has no assignment to recover under.
    RecoverableKernelReply reply(const QString &commandId, qint64 generation = 3)
    {
        RecoverableKernelReply made;
        made.assignmentGeneration = generation;
        made.commandId = commandId;
        made.leaseToken = QStringLiteral("lease-1");
        made.sessionId = QStringLiteral("s1");
        made.prompt = QStringLiteral("Write the summary");
        made.kernel = AiKernel::claudeCode;
        made.relay = relay;
        // The attempt holds the kernel by plain pointer and the relay by shared ownership. The
        // pointer stays good because the fixture owns the kernel and run() waits for the reply to
        // end.
        ScriptedAgentKernel *scripted = &kernel;
        std::shared_ptr<CodexEventRelayService> held = relay;
        made.runAttempt = [scripted, held, commandId](QString prompt, QString attemptId) {
            return runHeldAttempt(scripted, held, QStringLiteral("s1"), commandId, prompt, attemptId);
        };
        // The two runtime hooks only note their names, so `runtime` shows that the old runtime was
        // reset before a new one was started.
        made.resetRuntime = [this]() -> QCoro::Task<void> {
            runtime.append(QStringLiteral("reset"));
            co_return;
        };
        made.startRuntime = [this]() -> QCoro::Task<void> {
            runtime.append(QStringLiteral("start"));
            co_return;
        };
        return made;
    }

    ExecutionHostCommandOutcome run(RecoverableKernelReply made)
    {
        // The token comes from a member of the fixture, so the host counts as alive for the whole
        // run.
        return waitForTask(runRecoverableKernelReply(*state, hostAlive.token(), std::move(made)));
    }

    ScriptedAgentKernel kernel{AiKernel::claudeCode};
    std::shared_ptr<CodexEventRelayService> relay;
    FakeContextRecoveryCloud recoveries{cloud};
    QStringList shown;
    QStringList runtime;
    Lifetime hostAlive;
};

TEST_F(KernelReplyRecoveryTest, AnOverflowedReplyIsRecoveredOnceInAFreshSessionThroughTheCloudRecord)
{
    kernel.script = overflowThenAnswer;
    // The history the cloud hands back with its snapshot; the recovery prompt has to quote it.
    recoveries.turns = Json::array({Json{{"user", "Earlier question"}, {"assistant", "Earlier answer"}}});
    // An id from outside travels as one path segment.
    const QString commandId = QStringLiteral("c 1/x");
    const ExecutionHostCommandOutcome outcome = run(reply(commandId));

    EXPECT_EQ(outcome, (ExecutionHostCommandOutcome{ExecutionHostCommandState::completed,
                                                    QStringLiteral("The whole answer."), {}, KernelFailureKind::none}));
    // The first attempt's half answer and error were never shown.
    EXPECT_EQ(shown, QStringList({"The whole answer."}));
    EXPECT_EQ(runtime, QStringList({"reset", "start"}));
    EXPECT_EQ(recoveries.states(commandId), QStringList({"snapshot_created", "runtime_killed", "runtime_started",
                                                         "replaying", "completed"}));

    const QList<FakeRequest> begun =
        cloud.requests("POST", QStringLiteral("/api/v1/local-worker/commands/*/context-recovery"));
    ASSERT_EQ(begun.size(), 1);
    // The space becomes %20 and the slash %2F. Left as it is, the slash would split the id into
    // two path segments.
    EXPECT_EQ(begun[0].path, QByteArray("/api/v1/local-worker/commands/c%201%2Fx/context-recovery"));
    EXPECT_EQ(begun[0].json(), (Json{{"lease_token", "lease-1"}, {"assignment_generation", 3}}));
    EXPECT_EQ(begun[0].header("X-Kelvra-Worker-ID").value_or(QByteArray()), QByteArray("w1"));
    const QList<FakeRequest> moves =
        cloud.requests("POST", QStringLiteral("/api/v1/local-worker/commands/*/context-recovery/state"));
    // Beginning the recovery leaves the record in snapshot_created, so the five states above take
    // four moves.
    ASSERT_EQ(moves.size(), 4);
    // A move names the state it leaves as well as the one it enters, under the same lease and
    // generation as the beginning.
    EXPECT_EQ(moves[0].json(), (Json{{"lease_token", "lease-1"},
                                     {"assignment_generation", 3},
                                     {"expected_state", "snapshot_created"},
                                     {"state", "runtime_killed"}}));

    ASSERT_EQ(kernel.turns.size(), 2);
    // The suffix is put on the raw command id, not on the form escaped for the path.
    EXPECT_EQ(kernel.turns[1].request.commandId, commandId + QStringLiteral("-recovery-r1"));
    EXPECT_TRUE(kernel.turns[1].request.text.contains(u"Earlier answer"));
    // The history stands in front and the user's own input comes last, so the prompt ends with the
    // request to carry out.
    EXPECT_TRUE(kernel.turns[1].request.text.endsWith(u"Current user input (execute this request once):\n\n"
                                                      u"Write the summary"));
    const QList<Json> handoffs = records(QStringLiteral("context_full_handoff"));
    ASSERT_EQ(handoffs.size(), 1);
    EXPECT_EQ(handoffs[0]["fields"]["kernel"], "claude_code");
}

// Three recoveries fail in turn, each on its own command id. `shown` is never cleared in between,
// so the emptiness check after c2 covers c1 too, and c3, whose half answer is shown, has to come
// last.
TEST_F(KernelReplyRecoveryTest, RecoveryFailuresEndTheCommandWithTheirReason)
{
    kernel.script = overflowThenAnswer;
    // No registered command and no generation: nothing is asked.
    EXPECT_EQ(run(reply(QStringLiteral("c1"), 0)),
              (ExecutionHostCommandOutcome{ExecutionHostCommandState::failed, {},
                                           QStringLiteral("context_recovery_failed"),
                                           KernelFailureKind::contextOverflow}));
    EXPECT_TRUE(cloud.requests("POST", QStringLiteral("/api/v1/local-worker/commands/*/context-recovery")).isEmpty());
    EXPECT_TRUE(shown.isEmpty());

    // The cloud refuses the snapshot: nothing of the attempt is shown.
    cloud.on("POST", QStringLiteral("/api/v1/local-worker/commands/c2/context-recovery"),
             FakeResponse::json(500, R"({"error":"down"})"));
    // The cloud's status 500 does not reach the outcome: the error is the same as for the missing
    // generation above.
    EXPECT_EQ(run(reply(QStringLiteral("c2"))).error, q("context_recovery_failed"));
    EXPECT_TRUE(shown.isEmpty());

    // A record that already exists is not reused; the first attempt is shown.
    waitForTask(beginContextRecovery(*state, 3, QStringLiteral("c3"), QStringLiteral("lease-1"),
                                     QStringLiteral("s1")));
    // The record begun by hand stands for an earlier recovery of c3. It gives an error of its own,
    // apart from the general failure.
    EXPECT_EQ(run(reply(QStringLiteral("c3"))).error, q("context_recovery_already_attempted"));
    EXPECT_TRUE(shown.contains(u"Half an answer"));
}

TEST_F(KernelReplyRecoveryTest, TheRoutesReportTheirStatusAndAHeldAttemptThatOutgrewItsBufferIsTooLarge)
{
    cloud.on("POST", QStringLiteral("/api/v1/local-worker/commands/c9/context-recovery"),
             FakeResponse::json(503, R"({})"));
    // Called directly, the route reports its HTTP status, which a whole reply turns into
    // context_recovery_failed.
    EXPECT_EQ(waitForError(beginContextRecovery(*state, 1, QStringLiteral("c9"), {}, QStringLiteral("s1"))),
              q("context recovery snapshot failed: HTTP 503"));
    cloud.on("POST", QStringLiteral("/api/v1/local-worker/commands/c9/context-recovery/state"),
             FakeResponse::json(409, R"({})"));
    EXPECT_EQ(waitForError(advanceContextRecovery(*state, 1, QStringLiteral("c9"), QStringLiteral("replaying"), {},
                                                  QStringLiteral("completed"))),
              q("context recovery state failed: HTTP 409"));
    cloud.on("POST", QStringLiteral("/api/v1/local-worker/commands/c8/context-recovery"),
             FakeResponse::json(200, R"([1])"));
    // Status 200 is not enough: the body [1] is valid JSON but an array, and is refused.
    EXPECT_EQ(waitForError(beginContextRecovery(*state, 1, QStringLiteral("c8"), {}, QStringLiteral("s1"))),
              q("context recovery response is invalid"));

    relay->beginAttempt(QStringLiteral("c7-recovery-r1"), true);
    // The text has exactly as many bytes as the limit, and that already counts as outgrown.
    const std::string big(std::size_t(QuarantinedKernelAttempt::kBufferLimitBytes), 'x');
    kernel.publish(kernel.event(RecoveryEvent::agentDelta, QStringLiteral("s1"), QStringLiteral("c7-recovery-r1"),
                                {.text = q(big.c_str())}));
    waitForTask(relay->flush());
    // The kernel reports a completed turn, yet the outcome is failed and has no text, so a cut
    // answer cannot pass for a whole one.
    EXPECT_EQ(finishKernelAttempt(*relay, QStringLiteral("c7-recovery-r1"),
                                  KernelTurnResult{QStringLiteral("completed"), {}, KernelFailureKind::none}),
              (ExecutionHostCommandOutcome{ExecutionHostCommandState::failed, {},
                                           QStringLiteral("context_recovery_response_too_large"),
                                           KernelFailureKind::other}));
}

} // namespace
