/*
 * Checks how CodexTurnTable maps physical turns to one logical turn when start answers,
 * completions, interrupts and capacity failures come in different orders. TurnTableDriver turns
 * short text steps into table calls, carries out the follow-up that the returned kind asks for,
 * and gives the outcome back as text. The parameterised suite compares those outcomes and the end
 * state, while the later tests read the table and the shared logical turn directly. Both are plain
 * objects here: no server process is started, and time is a fixed value.
 */
#include "agent_kernel/codex/codex_turn_table.h"

#include "core/date_time.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// turn/completed params of `turnId` on `threadId`; "capacity" gives the
// failure of a model at capacity.
JsonObject turnCompletedParams(const QString &threadId, const QString &turnId, const QString &status)
{
    Json turn{{"id", turnId.toStdString()}};
    // "capacity" is a word of these tests, sent as status "failed" with an error message. That
    // message makes the difference: "capacity turn-1" is classed as capacity and retried, while
    // "failed turn-1" carries no error and finishes the turn.
    if (status == QLatin1String("capacity")) {
        turn["status"] = "failed";
        turn["error"] = Json{{"message", "Selected model is at capacity. Please try a different model."}};
    } else {
        turn["status"] = status.toStdString();
    }
    return JsonObject(Json{{"threadId", threadId.toStdString()}, {"turn", std::move(turn)}});
}

// The names are the words the expected outcomes are written in, so changing one breaks the cases.
// The switch has no default, which lets a compiler warn when a new kind is left out; "?" is
// reached only by a value outside the listed ones.
std::string kindName(CodexTurnCompletion::Kind kind)
{
    using Kind = CodexTurnCompletion::Kind;
    switch (kind) {
    case Kind::ignored:
        return "ignored";
    case Kind::mismatched:
        return "mismatched";
    case Kind::early:
        return "early";
    case Kind::duplicate:
        return "duplicate";
    case Kind::finished:
        return "finished";
    case Kind::interrupted:
        return "interrupted";
    case Kind::capacity:
        return "capacity";
    }
    return "?";
}

// One logical turn of "session-1" on "thread-1", driven the way the adapter
// drives the table: each step gives what the table said.
class TurnTableDriver {
public:
    TurnTableDriver()
    {
        // The ids are set first because the two calls below use them: the thread is bound to its
        // session, then the logical turn begins on it.
        logical->sessionId = QStringLiteral("session-1");
        logical->threadId = QStringLiteral("thread-1");
        logical->commandId = QStringLiteral("cmd-1");
        table.bindThread(logical->threadId, logical->sessionId);
        table.beginLogicalTurn(logical);
    }

    // "answer <turn>": turn/start answered; "<status> <turn> [<thread>]": a
    // turn/completed ("completed", "failed" or "capacity"); "interrupt".
    std::string run(const std::string &step)
    {
        // QStringList::value gives an empty string for a word that is not there, so "interrupt"
        // needs no turn id and "completed turn-1" no thread.
        const QStringList words = QString::fromStdString(step).split(QLatin1Char(' '));
        const QString verb = words.value(0);
        const QString turnId = words.value(1);
        if (verb == QLatin1String("answer")) {
            // The attempt is counted before the table is asked, so an unwanted answer counts as
            // well. In the steer test two answers bring it to 2, and the retry id expected after
            // them ends in 3.
            ++logical->attempts;
            // An answer that comes after an interrupt is dropped here, so its turn never joins
            // physicalTurnIds.
            if (!table.wantsPhysicalTurn(logical))
                return "not wanted";
            // A completion that overtook its start answer is handed back here and goes through
            // complete() a second time, now that its turn is known. Thus "failed turn-1" gives
            // "early", and "answer turn-1" then gives "accepted, then finished".
            const std::optional<JsonObject> early = table.acceptPhysicalTurn(logical, turnId, now);
            return early ? "accepted, then " + complete(*early) : "accepted";
        }
        if (verb == QLatin1String("interrupt")) {
            table.interrupt(logical->sessionId);
            // While a retry waits, no physical turn is running whose completion could end the
            // logical turn, so it is ended at once. Otherwise the interrupt is only marked, and a
            // later completion such as "capacity turn-1" comes back as interrupted and ends it.
            if (!logical->retryPending)
                return "marked";
            table.completeLogicalTurn(logical, {QStringLiteral("interrupted"), QString(), KernelFailureKind::none});
            return "ended";
        }
        // The verb itself becomes the status, and a third word replaces the thread: "completed
        // turn-1 thread-9" names a thread the turn does not run on.
        return complete(turnCompletedParams(words.value(2, logical->threadId), turnId, verb));
    }

    // What the logical turn's completion holds; "running" while it has none.
    std::string result() const
    {
        if (!logical->completion.isCompleted())
            return "running";
        // The error follows the status only when there is one. A plain "failed" step has no
        // message, so its result reads "failed" with nothing after it.
        const KernelTurnResult value = logical->completion.result();
        return value.error.isEmpty() ? value.status.toStdString()
                                     : value.status.toStdString() + ": " + value.error.toStdString();
    }

    CodexTurnTable table;
    // Shared with the table, so the completion and the physical turn ids can still be read after
    // the table has let go of the turn.
    CodexLogicalTurn logical = std::make_shared<CodexLogicalTurnState>();
    DateTime now = DateTime::fromMicrosecondsSinceEpoch(0, true);

private:
    // receiveCompletion only tells what a completion means; acting on it is left to the caller.
    // Ignored, mismatched, early and duplicate ones need no further call.
    std::string complete(const JsonObject &params)
    {
        const CodexTurnCompletion completion = table.receiveCompletion(params);
        using Kind = CodexTurnCompletion::Kind;
        if (completion.kind == Kind::finished) {
            // The finished turn is taken out of the table by its id first, and what comes back is
            // then completed with the status and error of this completion.
            const CodexFinishedTurn finished = table.takeFinishedTurn(completion.turnId);
            table.completeFinishedTurn(finished, {completion.status, completion.errorText, KernelFailureKind::none});
        } else if (completion.kind == Kind::interrupted) {
            table.completeLogicalTurn(completion.logical,
                                      {QStringLiteral("interrupted"), QString(), KernelFailureKind::none});
        } else if (completion.kind == Kind::capacity) {
            // The logical turn is not completed here. It stays running with retryPending set until
            // the next accepted answer or an interrupt.
            table.beginCapacityRetry(completion.logical, params, completion.errorText, completion.turnId);
        }
        return kindName(completion.kind);
    }
};

// Steps and outcomes belong together by index, and the last two fields describe the state after
// the final step.
struct TurnOrderCase {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char *name;
    std::vector<std::string> steps;
    // What the table said at each step.
    std::vector<std::string> outcomes;
    // "running" also decides whether the table is expected to hold the logical turn and to be
    // busy.
    std::string result;
    // The id the events of the last physical turn carry afterwards.
    const char *eventTurnId;
};

class CodexTurnTableOrder : public ::testing::TestWithParam<TurnOrderCase> {};

TEST_P(CodexTurnTableOrder, EndsTheLogicalTurnOnceWhateverTheOrder)
{
    const TurnOrderCase &order = GetParam();
    TurnTableDriver driver;
    std::vector<std::string> outcomes;
    for (const std::string &step : order.steps)
        outcomes.push_back(driver.run(step));

    // Comparing whole lists also catches a missing outcome, and a failure shows the full sequence.
    EXPECT_EQ(outcomes, order.outcomes);
    EXPECT_EQ(driver.result(), order.result);
    const bool running = order.result == "running";
    EXPECT_EQ(driver.table.hasLogicalTurn(QStringLiteral("session-1")), running);
    // Idle follows the logical turn alone: in InterruptWhileARetryWaits the table must be idle
    // although the last completion was classed as early.
    EXPECT_EQ(driver.table.isIdle(), !running);
    // With no accepted turn the id is empty and so is the expected event id. After a retry the
    // last turn is turn-2, yet its events must carry turn-1, the first physical turn's id.
    const QString lastTurn = driver.logical->physicalTurnIds.isEmpty() ? QString()
                                                                        : driver.logical->physicalTurnIds.last();
    EXPECT_EQ(driver.table.eventTurnId(QStringLiteral("thread-1"), lastTurn).toStdString(), order.eventTurnId);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CodexTurnTableOrder,
    ::testing::Values(
        TurnOrderCase{"CompletionBeforeTheStartAnswer",
                      {"failed turn-1", "answer turn-1"},
                      {"early", "accepted, then finished"},
                      "failed",
                      "turn-1"},
        TurnOrderCase{"CompletionAfterTheStartAnswerAndARepeatOfIt",
                      {"answer turn-1", "completed turn-1", "completed turn-1"},
                      {"accepted", "finished", "ignored"},
                      "completed",
                      "turn-1"},
        TurnOrderCase{"CapacityRetryOnANewPhysicalTurn",
                      {"answer turn-1", "capacity turn-1", "answer turn-2", "completed turn-2"},
                      {"accepted", "capacity", "accepted", "finished"},
                      "completed",
                      "turn-1"},
        TurnOrderCase{"RetrysCompletionBeforeItsStartAnswer",
                      {"answer turn-1", "capacity turn-1", "completed turn-2", "answer turn-2"},
                      {"accepted", "capacity", "early", "accepted, then finished"},
                      "completed",
                      "turn-1"},
        TurnOrderCase{"InterruptWhileARetryWaits",
                      {"answer turn-1", "capacity turn-1", "interrupt", "answer turn-2", "completed turn-2"},
                      {"accepted", "capacity", "ended", "not wanted", "early"},
                      "interrupted",
                      "turn-1"},
        TurnOrderCase{"CapacityFailureOfAnInterruptedTurn",
                      {"answer turn-1", "interrupt", "capacity turn-1"},
                      {"accepted", "marked", "interrupted"},
                      "interrupted",
                      "turn-1"},
        TurnOrderCase{"InterruptBeforeTheStartAnswer",
                      {"interrupt", "answer turn-1"},
                      {"marked", "not wanted"},
                      "running",
                      ""},
        TurnOrderCase{"CompletionOfTheTurnOnAnotherThread",
                      {"answer turn-1", "completed turn-1 thread-9"},
                      {"accepted", "mismatched"},
                      "running",
                      "turn-1"}),
    [](const ::testing::TestParamInfo<TurnOrderCase> &info) { return std::string(info.param.name); });

TEST(CodexTurnTableTest, ACapacityWaitKeepsTheSessionActiveUnderItsLogicalTurn)
{
    TurnTableDriver driver;
    driver.run("answer turn-1");
    driver.run("capacity turn-1");
    EXPECT_TRUE(driver.logical->retryPending);
    EXPECT_EQ(driver.table.activeTurnId(QStringLiteral("session-1")), QStringLiteral("turn-1"));
    // The capacity failure was used to begin the retry, so it must not also be kept as a
    // completion waiting for its start answer.
    EXPECT_EQ(driver.table.pendingCompletionCount(), 0);
    EXPECT_FALSE(driver.table.isIdle());

    driver.run("answer turn-2");
    EXPECT_FALSE(driver.logical->retryPending);
    // The active id follows the newest physical turn, while the event id and logicalTurnId below
    // stay with the first one.
    EXPECT_EQ(driver.table.activeTurnId(QStringLiteral("session-1")), QStringLiteral("turn-2"));
    EXPECT_EQ(driver.table.eventTurnId(QStringLiteral("thread-1"), QStringLiteral("turn-2")), QStringLiteral("turn-1"));
    EXPECT_EQ(driver.logical->logicalTurnId, QStringLiteral("turn-1"));
}

TEST(CodexTurnTableTest, StopEndsTheWaitsAndEmptiesAllButTheThreadsSessions)
{
    TurnTableDriver driver;
    driver.run("answer turn-1");
    driver.run("capacity turn-1");
    // Held on its own before stopAll, so the check below does not depend on what the logical
    // turn's field holds afterwards.
    const Completer<void> wait = driver.logical->retryWait;

    const CodexStoppedTurns stopped = driver.table.stopAll();
    EXPECT_EQ(stopped.logicalTurns, QList<CodexLogicalTurn>{driver.logical});
    EXPECT_TRUE(wait.isCompleted());
    EXPECT_TRUE(driver.logical->interrupted);
    EXPECT_TRUE(driver.table.isIdle());
    EXPECT_FALSE(driver.table.logicalTurnOfPhysical(QStringLiteral("turn-1")));
    // The binding of thread to session outlives the stop, unlike the link from physical to logical
    // turn.
    EXPECT_EQ(driver.table.sessionOfThread(QStringLiteral("thread-1")), QStringLiteral("session-1"));
}

// The memory of finished turns holds their physical turns, oldest dropped
// first: a retried logical turn takes one place per physical turn.
TEST(CodexTurnTableTest, TheOldestFinishedPhysicalTurnsAreForgottenFirst)
{
    CodexTurnTable table;
    const DateTime now = DateTime::fromMicrosecondsSinceEpoch(0, true);
    const QString thread = QStringLiteral("thread-1");
    table.bindThread(thread, QStringLiteral("session-1"));
    // Runs one logical turn from begin to completion. Several ids stand for a retried turn: they
    // are accepted one after another with no capacity failure between them, and the first becomes
    // the logical id.
    const auto finish = [&](const QStringList &physicalTurns) {
        auto logical = std::make_shared<CodexLogicalTurnState>();
        logical->sessionId = QStringLiteral("session-1");
        logical->threadId = thread;
        table.beginLogicalTurn(logical);
        for (const QString &turnId : physicalTurns)
            table.acceptPhysicalTurn(logical, turnId, now);
        table.completeLogicalTurn(logical, {QStringLiteral("completed"), QString(), KernelFailureKind::none});
    };

    finish({QStringLiteral("a-1"), QStringLiteral("a-2")});
    // Together with a-1 and a-2 this makes one physical turn too many. With a limit of 3, the loop
    // would add t-0 and t-1, four in all, and only a-1 would drop out.
    for (int turn = 0; turn < CodexTurnTable::kMaxCompletedTurns - 1; ++turn)
        finish({QStringLiteral("t-%1").arg(turn)});

    EXPECT_EQ(table.completedTurn(thread, QStringLiteral("a-1")), nullptr);
    // An assertion that stops the test, because the next line dereferences the pointer.
    ASSERT_NE(table.completedTurn(thread, QStringLiteral("a-2")), nullptr);
    EXPECT_EQ(table.completedTurn(thread, QStringLiteral("a-2"))->logicalTurnId, QStringLiteral("a-1"));
    EXPECT_NE(table.completedTurn(thread, QStringLiteral("t-0")), nullptr);
    // A forgotten turn's late events carry its own id again.
    EXPECT_EQ(table.eventTurnId(thread, QStringLiteral("a-1")), QStringLiteral("a-1"));
    // The entry of a-2 keeps the logical id itself, so the mapping still works after a-1 has been
    // forgotten.
    EXPECT_EQ(table.eventTurnId(thread, QStringLiteral("a-2")), QStringLiteral("a-1"));
    // A completion of a remembered turn is over already; a forgotten one is
    // not known any more and waits as an early completion.
    EXPECT_EQ(table.receiveCompletion(turnCompletedParams(thread, QStringLiteral("a-2"), QStringLiteral("completed"))).kind,
              CodexTurnCompletion::Kind::ignored);
    EXPECT_EQ(table.receiveCompletion(turnCompletedParams(thread, QStringLiteral("a-1"), QStringLiteral("completed"))).kind,
              CodexTurnCompletion::Kind::early);
}

TEST(CodexTurnTableTest, SteersWaitForTheRetryAndLeaveTheQueueOnceSent)
{
    TurnTableDriver driver;
    const QString session = QStringLiteral("session-1");
    const QList<JsonObject> first{JsonObject(Json{{"type", "text"}, {"text", "first"}})};
    const QList<JsonObject> second{JsonObject(Json{{"type", "text"}, {"text", "second"}})};
    driver.run("answer turn-1");
    // While a physical turn runs, the table does not queue the steer and returns null; during the
    // retry wait it returns the logical turn that took it.
    EXPECT_FALSE(driver.table.queueSteer(session, first, QStringLiteral("steer-1")));

    driver.run("capacity turn-1");
    EXPECT_EQ(driver.table.queueSteer(session, first, QStringLiteral("steer-1")), driver.logical);
    // The request puts a text asking to continue first and the queued steers after it, hence two
    // inputs for one steer. The steer's own id becomes the message id.
    const CodexRetryRequest retry = driver.table.nextRetryRequest(driver.logical);
    ASSERT_EQ(retry.input.size(), 2);
    EXPECT_TRUE(json::string(retry.input[0].json(), "text")->startsWith(QStringLiteral("Continue the interrupted task")));
    EXPECT_EQ(retry.input[1], first[0]);
    EXPECT_EQ(retry.clientUserMessageId, QStringLiteral("steer-1"));

    // A steer that arrives while the retry is being started goes with the
    // next one.
    driver.table.queueSteer(session, second, QString());
    driver.run("answer turn-2");
    // Passing the sent request lets the table remove just what that request held: "first" leaves
    // the queue and "second" stays.
    driver.table.retryAccepted(driver.logical, retry);
    EXPECT_EQ(driver.logical->queuedSteerInput, second);
    // The steer still queued came without an id, so the message id is built from the command id
    // and the number of the next attempt, 3 after two answers.
    EXPECT_EQ(driver.table.nextRetryRequest(driver.logical).clientUserMessageId, QStringLiteral("cmd-1:capacity-retry-3"));
}

} // namespace
