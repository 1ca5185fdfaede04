/*
 * Follows turns to the endings that are not a plain completion: capacity failures with retries, an
 * interrupt between attempts, a turn that falls silent, and an app server that exits. Each test
 * scripts the app server from small step builders, starts a turn and compares its completion with
 * the published events, the records and the requests received. The id returned by startTurn() is
 * the logical one and stays on the events even while a retry runs under another id at the app
 * server. The tests advance the clock themselves, and each settle() uses up one roundTrip() step,
 * so the two must match in number and place.
 */
#include "agent_kernel/codex/codex_kernel_adapter.h"

#include "codex_kernel_adapter_fixture.h"
#include "codex_scenario.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

using codex_scenario::firstTurn;
using codex_scenario::roundTrip;
using codex_scenario::steps;

namespace {

// Compared word for word with the input of each retried turn/start, so a change of the adapter's
// wording has to be made here as well.
const char kResumePrompt[] =
    "Continue the interrupted task from its current state. Do not repeat completed tool calls or completed file "
    "changes. First verify the existing work, then continue only the unfinished part.";

// Builds the step in which the app server ends turnId as failed. An empty message selects the
// usual capacity text; passing another one lets a test tell this failure from the others.
QString capacityCompletion(const QString &turnId, const QString &message = QString())
{
    const QString text = message.isEmpty() ? QStringLiteral("Selected model is at capacity. Please try a different model.")
                                           : message;
    Json line{{"send",
               {{"method", "turn/completed"},
                {"params",
                 {{"threadId", "thread-1"},
                  {"turn", {{"id", turnId.toStdString()}, {"status", "failed"}, {"error", {{"message", text.toStdString()}}}}}}}}}};
    // A scenario is split by lines, so each step has to end with its own newline before the next
    // is appended.
    return json::dumpText(line) + QLatin1Char('\n');
}

// Builds the expected turn/start of a retry and its reply, which names the new physical turn. The
// resume prompt comes first in the input and steers queued during the wait follow it.
// clientUserMessageId is the steer's id when there is one, otherwise the command id with the
// attempt number, such as "cmd-1:capacity-retry-3" for turn-3.
QString retryStart(const QString &turnId, const Json &extraInput, const QString &clientUserMessageId)
{
    Json input = Json::array({{{"type", "text"}, {"text", kResumePrompt}}});
    for (const Json &item : extraInput)
        input.push_back(item);
    Json expect{{"expect", "turn/start"},
                {"params",
                 {{"threadId", "thread-1"},
                  {"input", input},
                  {"cwd", "@CWD@"},
                  {"clientUserMessageId", clientUserMessageId.toStdString()}}}};
    Json reply{{"reply", {{"result", {{"turn", {{"id", turnId.toStdString()}}}}}}}};
    return json::dumpText(expect) + QLatin1Char('\n') + json::dumpText(reply) + QLatin1Char('\n');
}

} // namespace

// Five attempts run as turn-1 to turn-5, and each ends in a capacity failure. Only the last one
// reaches the caller; the four before it show up just as records and as further turnStarted
// events. The "(5)" in the last message makes it distinguishable, so a result or event that
// reported an earlier failure would not pass.
TEST_F(CodexKernelAdapterTest, CapacityFailuresRetryUnderTheLogicalTurnUpToFiveAttempts)
{
    const Json steer = Json::array({{{"type", "text"}, {"text", "also this"}}});
    create(firstTurn() + capacityCompletion(QStringLiteral("turn-1"))
           + retryStart(QStringLiteral("turn-2"), steer, QStringLiteral("steer-1"))
           + capacityCompletion(QStringLiteral("turn-2"))
           + retryStart(QStringLiteral("turn-3"), Json::array(), QStringLiteral("cmd-1:capacity-retry-3"))
           + capacityCompletion(QStringLiteral("turn-3"))
           + retryStart(QStringLiteral("turn-4"), Json::array(), QStringLiteral("cmd-1:capacity-retry-4"))
           + capacityCompletion(QStringLiteral("turn-4"))
           + retryStart(QStringLiteral("turn-5"), Json::array(), QStringLiteral("cmd-1:capacity-retry-5"))
           + capacityCompletion(QStringLiteral("turn-5"),
                                QStringLiteral("Selected model is AT CAPACITY. Please try a different model. (5)")));

    const KernelTurnHandle handle = waitForTask(adapter->startTurn(request()));
    EXPECT_EQ(handle.turnId, "turn-1");
    ASSERT_TRUE(waitUntil([&] { return recordsOf("turn_capacity_retry_required").size() == 1; }));
    // A steer during the wait goes with the next attempt, under its own id.
    EXPECT_TRUE(waitForTask(adapter->steerSession(QStringLiteral("session-1"), QStringLiteral("steer-1"), {},
                                                  QStringLiteral(" also this "))));
    // No turn is running at the app server during the wait, so there is nothing to steer. The
    // text, trimmed to "also this", travels in turn-2's input instead, and turn-3's expected input
    // shows that it is not sent twice.
    EXPECT_TRUE(received("turn/steer").empty());

    // Four retries, each after the delay its record names.
    for (std::size_t retry = 1; retry <= 4; ++retry)
        ASSERT_TRUE(passCapacityRetryDelay(retry)) << "retry " << retry;
    ASSERT_TRUE(waitUntil([&] { return handle.completion.isCompleted(); }));
    const QString last = QStringLiteral("Selected model is AT CAPACITY. Please try a different model. (5)");
    EXPECT_EQ(handle.completion.result(),
              (KernelTurnResult{QStringLiteral("failed"), last, KernelFailureKind::none}));
    // One original start and four retries.
    EXPECT_EQ(received("turn/start").size(), 5u);

    // Each attempt announces itself again, but under turn-1: turn-2 to turn-5 stay inside the
    // adapter, and listeners can keep matching events by the id they were given.
    const auto started = eventsOf(KernelEventKind::turnStarted);
    ASSERT_EQ(started.size(), 5u);
    for (const KernelEvent &event : started)
        EXPECT_EQ(event.turnId, "turn-1");
    const auto errors = eventsOf(KernelEventKind::error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].turnId, "turn-1");
    EXPECT_EQ(errors[0].text, last);
    const auto completed = eventsOf(KernelEventKind::turnCompleted);
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0].turnId, "turn-1");
    EXPECT_EQ(completed[0].status, "failed");
    // The event's data comes from the completion of the last attempt, so its message agrees with
    // the result and the error event.
    EXPECT_EQ(completed[0].data.json()["turn"]["error"]["message"], last.toStdString());
    EXPECT_EQ(recordsOf("turn_capacity_retry_accepted").size(), 4u);
    EXPECT_EQ(recordsOf("turn_steer_queued_during_capacity_retry").size(), 1u);
    EXPECT_FALSE(adapter->isSessionWorking(QStringLiteral("session-1")));
}

TEST_F(CodexKernelAdapterTest, InterruptDuringACapacityWaitCompletesInterruptedWithoutARequest)
{
    // The script contains no second turn/start and no turn/interrupt, only the round trip for
    // settle(), so any request beyond that breaks it.
    create(firstTurn() + capacityCompletion(QStringLiteral("turn-1")) + roundTrip());

    const KernelTurnHandle handle = waitForTask(adapter->startTurn(request()));
    ASSERT_TRUE(waitUntil([&] { return recordsOf("turn_capacity_retry_required").size() == 1; }));
    EXPECT_TRUE(waitForTask(adapter->interruptSession(QStringLiteral("session-1"))));
    // There is no wait here on purpose: the turn has to be finished by the time the interrupt's
    // task returns, since no reply from the app server is involved.
    ASSERT_TRUE(handle.completion.isCompleted());
    EXPECT_EQ(handle.completion.result(),
              (KernelTurnResult{QStringLiteral("interrupted"), QString(), KernelFailureKind::none}));
    const auto completed = eventsOf(KernelEventKind::turnCompleted);
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0].status, "interrupted");
    EXPECT_EQ(completed[0].turnId, "turn-1");

    // Gives a retry that was left scheduled 20 seconds of clock time to show itself; the single
    // turn/start below means the interrupt cancelled it.
    clock.advance(20s);
    settle();
    EXPECT_EQ(received("turn/start").size(), 1u);
    EXPECT_TRUE(received("turn/interrupt").empty());
    EXPECT_FALSE(adapter->isSessionWorking(QStringLiteral("session-1")));
}

TEST_F(CodexKernelAdapterTest, TurnSilentForAMinuteIsReconciledWithItsFinalAgentMessage)
{
    // Reconciliation goes in three steps. The thread is idle, so the turn cannot be running; the
    // newest turn is then fetched without items to learn its status; only after it proves
    // completed is it fetched in full for the agent's message. The first roundTrip() stands before
    // these steps because the settle() at 30 seconds must find nothing else asked, and the second
    // one stands after the late completion.
    create(firstTurn() + roundTrip()
           + steps({R"({"expect": "thread/read", "params": {"threadId": "thread-1", "includeTurns": false}})",
                    R"({"reply": {"result": {"thread": {"id": "thread-1", "status": {"type": "idle"}}}}})",
                    R"({"expect": "thread/turns/list", "params": {"threadId": "thread-1", "limit": 1, "sortDirection": "desc", "itemsView": "notLoaded"}})",
                    R"({"reply": {"result": {"data": [{"id": "turn-1", "status": "completed", "items": []}]}}})",
                    R"({"expect": "thread/turns/list", "params": {"threadId": "thread-1", "limit": 1, "sortDirection": "desc", "itemsView": "full"}})",
                    R"({"reply": {"result": {"data": [{"id": "turn-1", "status": "completed", "items": [
                        {"type": "userMessage", "id": "user-1", "content": []},
                        {"type": "agentMessage", "id": "msg-1", "text": "Done."}]}]}}})",
                    // The app server's own completion arriving late changes nothing.
                    R"({"send": {"method": "turn/completed", "params": {"threadId": "thread-1", "turn": {"id": "turn-1", "status": "completed"}}}})"})
           + roundTrip());

    const KernelTurnHandle handle = waitForTask(adapter->startTurn(request()));
    clock.advance(30s);
    // A thread/read now would fail the scenario, which expects model/list.
    settle();
    EXPECT_TRUE(received("thread/read").empty());
    EXPECT_EQ(recordsOf("turn_heartbeat").size(), 1u);

    // 30 and 30 seconds make the full minute without any notification from the turn.
    clock.advance(30s);
    ASSERT_TRUE(waitUntil([&] { return handle.completion.isCompleted(); }));
    EXPECT_EQ(handle.completion.result().status, "completed");
    const auto messages = eventsOf(KernelEventKind::agentMessage);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "Done.");
    EXPECT_EQ(messages[0].turnId, "turn-1");
    EXPECT_EQ(recordsOf("turn_terminal_reconciled").size(), 1u);

    // The round trip follows the late turn/completed on the same connection, so once it is done
    // that completion has been handled and the count is final.
    settle();
    EXPECT_EQ(eventsOf(KernelEventKind::turnCompleted).size(), 1u);
}

TEST_F(CodexKernelAdapterTest, AppServerExitFailsTheTurnUnderItsLogicalIdAndTheNextStartRelaunches)
{
    // The waitFor step holds the app server alive until release("exit"), which lets the test
    // choose the moment of the exit. No steer lends its id here, so the second attempt carries
    // "cmd-1:capacity-retry-2".
    create(firstTurn() + capacityCompletion(QStringLiteral("turn-1"))
           + retryStart(QStringLiteral("turn-2"), Json::array(), QStringLiteral("cmd-1:capacity-retry-2"))
           + steps({R"({"waitFor": "exit"})", R"({"exit": 3})"}));
    // A new app server has to be told to resume thread-1 before it can start a turn on it, so this
    // script expects thread/resume first.
    server->setScenarioOfLaunch(
        1, fill(kHandshake
                + steps({R"({"expect": "thread/resume"})", R"({"reply": {"result": {"thread": {"id": "thread-1"}}}})",
                         R"({"expect": "turn/start"})", R"({"reply": {"result": {"turn": {"id": "turn-9"}}}})"})));

    const KernelTurnHandle handle = waitForTask(adapter->startTurn(request()));
    // After the first delay the retry runs as turn-2, so the logical and the physical id differ
    // when the app server exits.
    ASSERT_TRUE(passCapacityRetryDelay(1));
    // The app server goes away while the retry runs.
    ASSERT_TRUE(waitUntil([&] { return !recordsOf("turn_capacity_retry_accepted").empty(); }));
    server->release(QStringLiteral("exit"));
    ASSERT_TRUE(waitUntil([&] { return handle.completion.isCompleted(); }));
    const KernelTurnResult result = handle.completion.result();
    EXPECT_EQ(result.status, "failed");
    EXPECT_FALSE(result.error.isEmpty());
    const auto errors = eventsOf(KernelEventKind::error);
    ASSERT_EQ(errors.size(), 1u);
    // The physical turn was turn-2; the turn's events all carry turn-1.
    EXPECT_EQ(errors[0].turnId, "turn-1");
    EXPECT_EQ(errors[0].status, "failed");
    EXPECT_EQ(errors[0].text, result.error);
    // A lost app server is reported through the error event alone; a turnCompleted besides it
    // would end the same turn twice.
    EXPECT_TRUE(eventsOf(KernelEventKind::turnCompleted).empty());
    EXPECT_EQ(recordsOf("transport_failed").size(), 1u);
    EXPECT_FALSE(adapter->isSessionWorking(QStringLiteral("session-1")));

    // The failure must leave the session usable: the next start launches the second app server,
    // keeps the thread and takes turn-9 as a fresh logical id.
    const KernelTurnHandle next = waitForTask(adapter->startTurn(request()));
    EXPECT_EQ(server->launches(), 2);
    EXPECT_EQ(next.threadId, "thread-1");
    EXPECT_EQ(next.turnId, "turn-9");
}

TEST_F(CodexKernelAdapterTest, ApprovalsOfARetiredAppServerCannotBeAnsweredAnyMore)
{
    // The request stays unanswered when the app server exits, so it is still pending at that
    // moment.
    create(firstTurn()
           + steps({R"({"send": {"id": 7, "method": "item/tool/requestUserInput", "params": {"threadId": "thread-1", "turnId": "turn-1", "questions": [{"question": "Which one?"}]}}})",
                    R"({"waitFor": "exit"})", R"({"exit": 3})"}));

    const KernelTurnHandle handle = waitForTask(adapter->startTurn(request()));
    ASSERT_TRUE(waitUntil([&] { return approvals.size() == 1; }));
    server->release(QStringLiteral("exit"));
    ASSERT_TRUE(waitUntil([&] { return handle.completion.isCompleted(); }));
    // The published request still carries its key, but the key has lost its meaning with the app
    // server that issued it. Sent on, the answer could meet an unrelated request that reuses the
    // id 7.
    EXPECT_EQ(waitForError(adapter->respondToApproval(approvals[0].engineRequestKey, JsonObject())),
              "Unknown Codex approval request");
}
