/*
 * Pins down when a published value reaches a stream's listeners: inside publish in synchronous
 * mode, from the event loop in queued mode. The listeners record into locals captured by
 * reference, so queued cases must run the loop with waitUntil or drainEvents before their final
 * checks. Cancelling a subscription, closing the stream or destroying it discards values still
 * queued.
 */
#include "core/broadcast.h"

#include "support/event_loop.h"

#include <gtest/gtest.h>

TEST(BroadcastTest, SynchronousDeliveryRunsBeforePublishReturns)
{
    Broadcast<int> stream(BroadcastDelivery::synchronous);
    std::vector<int> seen;
    BroadcastSubscription subscription = stream.listen([&](const int &value) { seen.push_back(value); });
    stream.publish(1);
    EXPECT_EQ(seen, std::vector<int>{1});
    subscription.cancel();
    stream.publish(2);
    EXPECT_EQ(seen, std::vector<int>{1});
}

TEST(BroadcastTest, QueuedDeliveryRunsAfterPublishReturnsInOrder)
{
    Broadcast<int> stream(BroadcastDelivery::queued);
    std::vector<int> first;
    std::vector<int> second;
    BroadcastSubscription a = stream.listen([&](const int &value) { first.push_back(value); });
    BroadcastSubscription b = stream.listen([&](const int &value) { second.push_back(value); });
    stream.publish(1);
    stream.publish(2);
    // The loop has not run since the two publishes, so both values are still pending here.
    EXPECT_TRUE(first.empty());
    // Only the later subscriber is awaited, so the check of the first also relies on it being
    // served no later.
    ASSERT_TRUE(waitUntil([&] { return second.size() == 2; }));
    EXPECT_EQ(first, (std::vector<int>{1, 2}));
    EXPECT_EQ(second, (std::vector<int>{1, 2}));
}

TEST(BroadcastTest, ListenersJoiningOrLeavingMidwaySeeOnlyWhatFollows)
{
    Broadcast<int> stream(BroadcastDelivery::queued);
    std::vector<int> seen;
    BroadcastSubscription early = stream.listen([&](const int &value) { seen.push_back(value); });
    stream.publish(1);
    early.cancel(); // cancelled before the queued value arrives
    std::vector<int> late;
    BroadcastSubscription joined = stream.listen([&](const int &value) { late.push_back(value); });
    stream.publish(2);
    drainEvents();
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(late, std::vector<int>{2});

    // A listener added during synchronous delivery waits for the next value.
    Broadcast<int> sync;
    // Keeps the nested subscriptions beyond the callback that creates them.
    std::vector<BroadcastSubscription> added;
    int nestedCalls = 0;
    BroadcastSubscription adder = sync.listen([&](const int &) {
        added.push_back(sync.listen([&](const int &) { ++nestedCalls; }));
    });
    sync.publish(1);
    EXPECT_EQ(nestedCalls, 0);
    sync.publish(2);
    // The listener added during the first publish counts the 2; the one added during this second
    // publish does not, or the count would be 2.
    EXPECT_EQ(nestedCalls, 1);
}

TEST(BroadcastTest, QueuedValuesDieWithTheStream)
{
    int calls = 0;
    // Declared outside the block so that it outlives the stream.
    BroadcastSubscription subscription;
    {
        Broadcast<int> stream(BroadcastDelivery::queued);
        subscription = stream.listen([&](const int &) { ++calls; });
        stream.publish(1);
    }
    drainEvents();
    EXPECT_EQ(calls, 0);
    subscription.cancel(); // cancelling after the stream is gone is harmless
}

TEST(BroadcastTest, ClosingDropsQueuedValuesAndIgnoresLaterUse)
{
    Broadcast<int> stream(BroadcastDelivery::queued);
    int calls = 0;
    auto subscription = stream.listen([&](const int &) { ++calls; });
    stream.publish(1);
    stream.close();
    stream.publish(2);
    auto late = stream.listen([&](const int &) { ++calls; });
    drainEvents();
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(stream.isClosed());
    // The late listen was not registered, and the earlier listener is gone although its
    // subscription object is still in scope.
    EXPECT_FALSE(stream.hasListeners());
}
