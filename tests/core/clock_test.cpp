/*
 * Checks timers, sleeping coroutines and elapsed time on a virtual and on the system clock.
 * Virtual time moves when a test calls advance, which runs the due callbacks before it returns, so
 * checks can follow directly. The system clock needs real time and a running event loop.
 */
#include "core/clock.h"
#include "core/virtual_clock.h"

#include "support/event_loop.h"

#include <gtest/gtest.h>

TEST(VirtualClockTest, FiresALongTimerWithoutWaiting)
{
    VirtualClock clock;
    const DateTime start = clock.now();
    int fired = 0;
    ClockTimer timer = clock.singleShot(3300s, [&] { ++fired; });

    clock.advance(3299s);
    EXPECT_EQ(fired, 0);
    EXPECT_TRUE(timer.isActive());
    clock.advance(1s);
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(timer.isActive());
    EXPECT_EQ(clock.now().since(start), 3300s);
    EXPECT_EQ(clock.monotonic(), 3300s);
}

TEST(VirtualClockTest, FiresInDueOrderWithTimeStandingAtEachDueTime)
{
    VirtualClock clock;
    std::vector<std::pair<int, std::chrono::microseconds>> fired;
    ClockTimer late = clock.singleShot(30s, [&] { fired.emplace_back(3, clock.monotonic()); });
    ClockTimer early = clock.singleShot(10s, [&] { fired.emplace_back(1, clock.monotonic()); });
    // Lives outside the callback because a ClockTimer cancels its timer when destroyed.
    ClockTimer chained;
    ClockTimer tie = clock.singleShot(10s, [&] {
        fired.emplace_back(2, clock.monotonic());
        // Started by a callback and due inside the same advance: fires in it.
        chained = clock.singleShot(5s, [&] { fired.emplace_back(4, clock.monotonic()); });
    });

    clock.advance(60s);
    // Timers due together fire in the order they were started. The chained one starts at 10 s and
    // is due at 15 s, ahead of the 30 s timer, and callbacks read their own due time, not 60 s.
    const std::vector<std::pair<int, std::chrono::microseconds>> expected{{1, 10s}, {2, 10s}, {4, 15s}, {3, 30s}};
    EXPECT_EQ(fired, expected);
}

TEST(VirtualClockTest, PeriodicTimersRepeatAndCancelledTimersStayQuiet)
{
    VirtualClock clock;
    int ticks = 0;
    int cancelledFired = 0;
    ClockTimer periodic = clock.periodic(20s, [&] { ++ticks; });
    {
        ClockTimer dropped = clock.singleShot(1s, [&] { ++cancelledFired; });
    }
    ClockTimer cancelled = clock.singleShot(2s, [&] { ++cancelledFired; });
    cancelled.cancel();

    clock.advance(65s);
    // 65 s covers the due times 20, 40 and 60 s.
    EXPECT_EQ(ticks, 3);
    EXPECT_EQ(cancelledFired, 0);
    periodic.cancel();
    clock.advance(100s);
    EXPECT_EQ(ticks, 3);
    EXPECT_EQ(clock.activeTimerCount(), 0);
}

TEST(VirtualClockTest, SleepResumesTheCoroutineWhenTimeHasPassed)
{
    VirtualClock clock;
    bool resumed = false;
    // The clock and the flag are parameters, not captures: the closure is a temporary that dies
    // with this statement, while the coroutine is still suspended and keeps its own copies of the
    // reference parameters.
    auto task = [](Clock &clock, bool &resumed) -> QCoro::Task<void> {
        co_await clock.sleep(90s);
        resumed = true;
    }(clock, resumed);

    clock.advance(89s);
    EXPECT_FALSE(resumed);
    clock.advance(1s);
    EXPECT_TRUE(resumed);
}

TEST(SystemClockTest, TimersFireOnTheEventLoopAndStopwatchesMeasure)
{
    Clock &clock = Clock::system();
    Stopwatch stopwatch(clock);
    bool fired = false;
    ClockTimer timer = clock.singleShot(20ms, [&] { fired = true; });
    ASSERT_TRUE(waitUntil([&] { return fired; }));
    // The stopwatch starts before the timer, so it must cover at least the timer's full 20 ms.
    EXPECT_GE(stopwatch.elapsed(), 20ms);
    EXPECT_FALSE(clock.now().isUtc());
    EXPECT_TRUE(clock.nowUtc().isUtc());
}
