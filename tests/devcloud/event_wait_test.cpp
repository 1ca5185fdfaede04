#include "devcloud/event_wait.h"

#include <QtCore/QTimer>

#include <gtest/gtest.h>

#include <chrono>

using namespace std::chrono_literals;

// A wait sleeps between events: a test that waits for a child process must
// leave the processor to the child. The condition is checked when an event
// arrives and every 10 ms besides, so a 200 ms wait checks it some twenty
// times; a wait that keeps polling checks it thousands of times.
TEST(EventWait, SleepsUntilAnEventOrTheNextRecheck)
{
    bool fired = false;
    QTimer::singleShot(200ms, [&] { fired = true; });
    int checks = 0;
    EXPECT_TRUE(waitUntil([&] {
        ++checks;
        return fired;
    }));
    EXPECT_LT(checks, 100);
}

TEST(EventWait, RechecksAConditionThatNoEventAnnouncesAndGivesUpAtTheWatchdog)
{
    // Nothing is posted: only the periodic re-check sees the deadline pass.
    int checks = 0;
    EXPECT_FALSE(waitUntil([&] { return ++checks < 0; }, 50ms));
    EXPECT_GT(checks, 1);

    // The condition turns true with no event in this thread.
    int countdown = 3;
    EXPECT_TRUE(waitUntil([&] { return --countdown == 0; }, 5s));
}
