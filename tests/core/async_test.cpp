/*
 * Exercises the coroutine helpers that share, queue and time-limit async work. An operation is
 * held open by awaiting an incomplete Completer. The test checks the state while it is suspended,
 * then completes the gate and collects the outcome through waitForTask or waitForError. A
 * Completer completed in advance serves as a gate that holds nothing back. Tasks run up to their
 * first suspension as soon as they are called, so start counters and logs can be checked before a
 * task is awaited. The time-out tests move a VirtualClock by hand, so limits are reached without
 * real waiting.
 */
#include "core/completer.h"
#include "core/keyed_serial_chain.h"
#include "core/keyed_single_flight.h"
#include "core/lifetime.h"
#include "core/serial_chain.h"
#include "core/single_flight.h"
#include "core/virtual_clock.h"
#include "core/with_timeout.h"

#include "support/event_loop.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Takes the completer by value so that the coroutine frame owns a copy. Copies share one state, so
// completing the test's own object resumes this task.
QCoro::Task<int> awaitValue(Completer<int> completer)
{
    co_return co_await completer;
}

// Counts the start before the gate, so *starts shows how many operations were launched even while
// they are all suspended. The int behind the pointer must outlive the task.
QCoro::Task<int> gatedValue(Completer<void> gate, int value, int *starts)
{
    ++*starts;
    co_await gate;
    co_return value;
}

QCoro::Task<int> gatedFailure(Completer<void> gate, int *starts)
{
    ++*starts;
    co_await gate;
    throw StateError(QStringLiteral("boom"));
}

// Joins the key's running operation and, when it fails, calls again at once:
// that call must start its own operation rather than get the failure again.
QCoro::Task<int> callAgainAfterFailure(KeyedSingleFlight<QString, int> *flight, Completer<void> gate, int value,
                                       int *starts)
{
    // A plain lambda, not a coroutine: it copies gate and starts into gatedFailure's frame, so the
    // suspended task doesn't depend on this closure.
    const auto fail = [gate, starts] { return gatedFailure(gate, starts); };
    QCoro::Task<int> joined = flight->run(QStringLiteral("s1"), fail);
    // co_await is not allowed inside a catch handler, so the handler only records the failure and
    // the second call is made after it.
    bool failed = false;
    try {
        co_await std::move(joined);
    } catch (const StateError &) {
        failed = true;
    }
    // -1 can't be mistaken for the value passed in, so a first run that unexpectedly succeeds
    // shows up in the caller's check.
    if (!failed)
        co_return -1;
    const auto succeed = [gate, value, starts] { return gatedValue(gate, value, starts); };
    QCoro::Task<int> again = flight->run(QStringLiteral("s1"), succeed);
    co_return co_await std::move(again);
}

} // namespace

TEST(CompleterTest, EveryAwaiterGetsTheOneValue)
{
    Completer<int> completer;
    auto first = awaitValue(completer);
    auto second = awaitValue(completer);
    // The task has already run as far as its co_await and is suspended there, so this covers
    // waiters that arrive before completion.
    EXPECT_FALSE(first.isReady());

    EXPECT_TRUE(completer.complete(7));
    EXPECT_FALSE(completer.complete(8)); // completes once
    EXPECT_EQ(waitForTask(std::move(first)), 7);
    EXPECT_EQ(waitForTask(std::move(second)), 7);
    EXPECT_EQ(waitForTask(awaitValue(completer)), 7); // awaited after completion
}

TEST(CompleterTest, ErrorsReachEveryAwaiter)
{
    Completer<int> completer;
    auto first = awaitValue(completer);
    completer.completeError(StateError(QStringLiteral("gone")));
    // An error settles the completer just as a value does, so a later value is refused and later
    // waiters still get the error.
    EXPECT_FALSE(completer.complete(1));
    EXPECT_EQ(waitForError(std::move(first)), QStringLiteral("gone"));
    EXPECT_EQ(waitForError(awaitValue(completer)), QStringLiteral("gone"));
}

TEST(SingleFlightTest, SecondCallerGetsTheFirstCallsResult)
{
    SingleFlight<int> flight;
    Completer<void> gate;
    int starts = 0;
    auto first = flight.run([&] { return gatedValue(gate, 1, &starts); });
    // This lambda is not invoked while the first run is active. That is why the second caller gets
    // 1 rather than 2 and starts stays at 1.
    auto second = flight.run([&] { return gatedValue(gate, 2, &starts); });
    EXPECT_TRUE(flight.isRunning());
    gate.complete();
    EXPECT_EQ(waitForTask(std::move(first)), 1);
    EXPECT_EQ(waitForTask(std::move(second)), 1);
    EXPECT_EQ(starts, 1);

    // Finished: the next call starts a new operation.
    EXPECT_FALSE(flight.isRunning());
    // The gate stays completed, so this run passes straight through it. Getting 3 shows that the
    // old result 1 was not kept.
    EXPECT_EQ(waitForTask(flight.run([&] { return gatedValue(gate, 3, &starts); })), 3);
    EXPECT_EQ(starts, 2);
}

TEST(SingleFlightTest, SharesAFailureAndThenStartsAgain)
{
    SingleFlight<int> flight;
    Completer<void> gate;
    auto failing = [&]() -> QCoro::Task<int> {
        co_await gate;
        throw StateError(QStringLiteral("boom"));
    };
    auto first = flight.run(failing);
    auto second = flight.run(failing);
    gate.complete();
    EXPECT_EQ(waitForError(std::move(first)), QStringLiteral("boom"));
    EXPECT_EQ(waitForError(std::move(second)), QStringLiteral("boom"));
    EXPECT_FALSE(flight.isRunning());
}

// A start that fails before it hands over a task (a client that is not
// there) fails its caller and leaves the flight free for the next one.
TEST(SingleFlightTest, AStartThatThrowsAtOnceLeavesTheFlightFree)
{
    // With no co_await or co_return in its body this is an ordinary function, so the exception
    // leaves the call itself. run() has to turn it into a failed task, or it would escape here
    // before waitForError got anything to wait on.
    const auto throwing = []() -> QCoro::Task<int> { throw StateError(QStringLiteral("not started")); };
    int starts = 0;
    Completer<void> open;
    open.complete();

    SingleFlight<int> flight;
    EXPECT_EQ(waitForError(flight.run(throwing)), QStringLiteral("not started"));
    EXPECT_FALSE(flight.isRunning());
    EXPECT_EQ(waitForTask(flight.run([&] { return gatedValue(open, 1, &starts); })), 1);

    KeyedSingleFlight<QString, int> keyed;
    EXPECT_EQ(waitForError(keyed.run(QStringLiteral("s1"), throwing)), QStringLiteral("not started"));
    EXPECT_FALSE(keyed.isRunning(QStringLiteral("s1")));
    EXPECT_EQ(waitForTask(keyed.run(QStringLiteral("s1"), [&] { return gatedValue(open, 2, &starts); })), 2);
}

TEST(KeyedSingleFlightTest, CallersOfAKeyShareOneRunAndKeysRunApart)
{
    KeyedSingleFlight<QString, int> flight;
    Completer<void> gate;
    Completer<void> open;
    open.complete();
    int starts = 0;
    auto first = flight.run(QStringLiteral("s1"), [&] { return gatedValue(gate, 1, &starts); });
    auto second = flight.run(QStringLiteral("s1"), [&] { return gatedValue(gate, 2, &starts); });
    // Another key is not held up by the one running.
    EXPECT_EQ(waitForTask(flight.run(QStringLiteral("s2"), [&] { return gatedValue(open, 3, &starts); })), 3);
    EXPECT_TRUE(flight.isRunning(QStringLiteral("s1")));
    EXPECT_FALSE(flight.isRunning(QStringLiteral("s2")));
    // One start for s1 and one for s2; the second s1 call joined the first and added none.
    EXPECT_EQ(starts, 2);

    gate.complete();
    EXPECT_EQ(waitForTask(std::move(first)), 1);
    EXPECT_EQ(waitForTask(std::move(second)), 1);
    EXPECT_EQ(starts, 2);

    // Finished: the next call for the key starts a new operation.
    EXPECT_FALSE(flight.isRunning(QStringLiteral("s1")));
    EXPECT_EQ(waitForTask(flight.run(QStringLiteral("s1"), [&] { return gatedValue(open, 4, &starts); })), 4);
    EXPECT_EQ(starts, 3);
}

TEST(KeyedSingleFlightTest, SharesAFailureAndAWaiterCallingAgainStartsAnew)
{
    KeyedSingleFlight<QString, int> flight;
    Completer<void> gate;
    int starts = 0;
    auto first = flight.run(QStringLiteral("s1"), [&] { return gatedFailure(gate, &starts); });
    // Joins the failing run started above, so starts is still 1 after this call. The retry happens
    // later, as soon as this waiter is resumed with the error.
    auto retried = callAgainAfterFailure(&flight, gate, 7, &starts);
    EXPECT_EQ(starts, 1);

    gate.complete();
    EXPECT_EQ(waitForError(std::move(first)), QStringLiteral("boom"));
    // Requires the key to be free by the time waiters are resumed. If the finished run were still
    // registered, the retry would join it and get "boom" again instead of 7.
    EXPECT_EQ(waitForTask(std::move(retried)), 7);
    EXPECT_EQ(starts, 2);
    EXPECT_FALSE(flight.isRunning(QStringLiteral("s1")));
}

TEST(KeyedSingleFlightTest, WaitersAreToldAfterTheOwnerIsGone)
{
    auto flight = std::make_unique<KeyedSingleFlight<QString, int>>();
    Completer<void> gate;
    int starts = 0;
    auto first = flight->run(QStringLiteral("s1"), [&] { return gatedValue(gate, 1, &starts); });
    auto second = flight->run(QStringLiteral("s1"), [&] { return gatedValue(gate, 2, &starts); });
    // The operation is still suspended on the gate here. Whatever runs after the gate opens must
    // therefore not touch the destroyed flight object.
    flight.reset();

    gate.complete();
    EXPECT_EQ(waitForTask(std::move(first)), 1);
    EXPECT_EQ(waitForTask(std::move(second)), 1);
}

TEST(SerialChainTest, RunsOneAfterAnotherAndSurvivesFailures)
{
    SerialChain chain;
    std::vector<QString> log;
    Completer<void> firstGate;
    // A coroutine lambda reads its captures through the closure object, even after a suspension.
    // step is therefore a named local that outlives the tasks, while name and gate are parameters
    // copied into the frame.
    auto step = [&](QString name, Completer<void> gate, bool fail) -> QCoro::Task<int> {
        log.push_back(name + QStringLiteral(" start"));
        co_await gate;
        log.push_back(name + QStringLiteral(" end"));
        if (fail)
            throw StateError(name);
        co_return int(log.size());
    };
    Completer<void> open;
    open.complete();
    auto a = chain.run([&] { return step(QStringLiteral("a"), firstGate, true); });
    auto b = chain.run([&] { return step(QStringLiteral("b"), open, false); });
    // The pending count includes the running step as well as the queued one.
    EXPECT_EQ(chain.pending(), 2);
    // b's gate is already open, so only the chain keeps "b start" out of the log.
    EXPECT_EQ(log, (std::vector<QString>{QStringLiteral("a start")}));

    firstGate.complete();
    EXPECT_EQ(waitForError(std::move(a)), QStringLiteral("a"));
    // b returns the log size after its own end entry: a start, a end, b start, b end makes 4.
    EXPECT_EQ(waitForTask(std::move(b)), 4);
    EXPECT_EQ(log, (std::vector<QString>{QStringLiteral("a start"), QStringLiteral("a end"), QStringLiteral("b start"),
                                         QStringLiteral("b end")}));
    EXPECT_EQ(chain.pending(), 0);
}

TEST(KeyedSerialChainTest, KeysRunIndependentlyAndAreForgottenWhenIdle)
{
    KeyedSerialChain<QString> chains;
    Completer<void> gate;
    std::vector<QString> log;
    auto step = [&](QString name, Completer<void> waitOn) -> QCoro::Task<void> {
        co_await waitOn;
        log.push_back(name);
    };
    Completer<void> open;
    open.complete();

    auto s1a = chains.run(QStringLiteral("s1"), [&] { return step(QStringLiteral("s1a"), gate); });
    // Its gate is open, yet it has to wait for s1a, which holds the same key. s2 below overtakes
    // both because it has another key.
    auto s1b = chains.run(QStringLiteral("s1"), [&] { return step(QStringLiteral("s1b"), open); });
    auto s2 = chains.run(QStringLiteral("s2"), [&] { return step(QStringLiteral("s2"), open); });
    waitForTask(std::move(s2));
    EXPECT_EQ(log, (std::vector<QString>{QStringLiteral("s2")}));
    EXPECT_EQ(chains.pending(QStringLiteral("s1")), 2);

    gate.complete();
    waitForTask(std::move(s1a));
    waitForTask(std::move(s1b));
    EXPECT_EQ(log, (std::vector<QString>{QStringLiteral("s2"), QStringLiteral("s1a"), QStringLiteral("s1b")}));
    EXPECT_EQ(chains.activeKeys(), 0);
}

TEST(WithTimeoutTest, GivesTheResultOrATimeoutOnTheClock)
{
    VirtualClock clock;
    Completer<int> slow;
    auto timed = withTimeout(clock, 15s, awaitValue(slow), QStringLiteral("credential store timed out"));
    // 14s of the 15s limit leaves the task pending, and one more second lands exactly on the
    // limit, which already counts as timed out.
    clock.advance(14s);
    EXPECT_FALSE(timed.isReady());
    clock.advance(1s);
    try {
        waitForTask(std::move(timed));
        // FAIL() returns from the test, so the later checks run only when the time-out was thrown.
        FAIL() << "expected a time-out";
    } catch (const TimeoutError &error) {
        EXPECT_EQ(error.message(), QStringLiteral("credential store timed out"));
        EXPECT_EQ(error.duration(), 15s);
    }
    slow.complete(1); // a late result goes nowhere

    Completer<int> fast;
    auto quick = withTimeout(clock, 15s, awaitValue(fast), QStringLiteral("late"));
    fast.complete(5);
    EXPECT_EQ(waitForTask(std::move(quick)), 5);
    // The clock stopped at 15s and the second limit would fall at 30s, so its timer never fired. A
    // count of zero means the early result removed it.
    EXPECT_EQ(clock.activeTimerCount(), 0);
}

TEST(WithTimeoutTest, FinishesWithinTellsAnOverrunFromAnEnd)
{
    VirtualClock clock;
    Completer<int> slow;
    auto overrun = finishesWithin(clock, 250ms, awaitValue(slow));
    clock.advance(249ms);
    EXPECT_FALSE(overrun.isReady());
    clock.advance(1ms);
    // An overrun is reported as false rather than thrown, unlike withTimeout. It comes at exactly
    // 250ms, after 249ms was still pending.
    EXPECT_FALSE(waitForTask(std::move(overrun)));
    slow.complete(1);

    Completer<int> fast;
    auto ended = finishesWithin(clock, 250ms, awaitValue(fast));
    fast.complete(2);
    // True says only that the task ended in time; its value 2 is dropped.
    EXPECT_TRUE(waitForTask(std::move(ended)));

    Completer<int> failing;
    auto failed = finishesWithin(clock, 250ms, awaitValue(failing));
    failing.completeError(StateError(QStringLiteral("broken")));
    // A task that fails within the limit passes its own error on, so a failure is not confused
    // with either bool result.
    EXPECT_EQ(waitForError(std::move(failed)), QStringLiteral("broken"));
    EXPECT_EQ(clock.activeTimerCount(), 0);
}

TEST(LifetimeTest, TokensExpireWithTheirOwner)
{
    LifetimeToken token;
    // A default-constructed token has no owner and tests false, the same as one whose owner is
    // gone.
    EXPECT_FALSE(token);
    {
        Lifetime lifetime;
        // The token is declared outside this scope so that it outlives the Lifetime. Holding it
        // does not keep the owner alive, and it turns false when the scope ends.
        token = lifetime.token();
        EXPECT_TRUE(token);
    }
    EXPECT_FALSE(token);
}
