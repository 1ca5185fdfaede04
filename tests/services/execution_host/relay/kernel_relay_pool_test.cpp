/*
 * Checks that callers asking for the same session's relay at once share a single making, and that
 * a failed making reaches every waiter without staying in the pool. The fixture gives the pool a
 * factory that counts its calls and then waits on a gate, so a test can line up callers before a
 * relay exists. Once completed, the gate stays open and later makings run through.
 */
#include "services/execution_host/relay/kernel_relay_pool.h"

#include "core/errors.h"
#include "services/execution_host/relay/codex_event_relay_service.h"

#include "support/event_loop.h"
#include "support/scripted_agent_kernel.h"

#include <gtest/gtest.h>

namespace {

// Makes unstarted relays, each only once the test opens the gate; a closed
// gate keeps every caller of the session waiting on the one being made.
class KernelRelayPoolTest : public ::testing::Test {
public:
    QCoro::Task<KernelRelayPool::Relay> make(QString sessionId)
    {
        ++made;
        const Completer<void> opened = gate;
        co_await opened.task();
        if (failNext) {
            // Cleared before the throw, so one making fails and the next succeeds.
            failNext = false;
            throw StateError(QStringLiteral("relay start failed"));
        }
        CodexEventRelayService::MessageSink shown = [](PushMessage) -> QCoro::Task<void> { co_return; };
        co_return std::make_shared<CodexEventRelayService>(sessionId, kernel, std::move(shown),
                                                           CodexEventRelayService::Options{});
    }

    ScriptedAgentKernel kernel;
    Completer<void> gate;
    bool failNext = false;
    int made = 0;
    // Declared last, so it is destroyed before the members its factory reaches through the
    // captured pointer.
    KernelRelayPool pool{[this](QString sessionId) { return make(std::move(sessionId)); }};
};

TEST_F(KernelRelayPoolTest, CallersArrivingTogetherShareTheOneRelayMade)
{
    const auto first = startTask(pool.relayFor(QStringLiteral("s1")));
    const auto second = startTask(pool.relayFor(QStringLiteral("s1")));
    // Lets both calls run as far as the closed gate, so a second making would already show in the
    // count.
    drainEvents();
    EXPECT_EQ(made, 1);

    gate.complete();
    ASSERT_TRUE(waitUntil([&] { return first->done && second->done; }));
    ASSERT_FALSE(first->error);
    ASSERT_FALSE(second->error);
    EXPECT_NE(*first->value, nullptr);
    EXPECT_EQ(*first->value, *second->value);
    EXPECT_EQ(waitForTask(pool.relayFor(QStringLiteral("s1"))), *first->value);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(pool.count(), 1);

    // Another session gets its own relay; taking empties the pool.
    EXPECT_NE(waitForTask(pool.relayFor(QStringLiteral("s2"))), *first->value);
    EXPECT_EQ(pool.take().size(), 2);
    EXPECT_EQ(pool.count(), 0);
}

TEST_F(KernelRelayPoolTest, AFailedMakingFailsEveryWaiterAndTheNextCallMakesAgain)
{
    failNext = true;
    const auto first = startTask(pool.relayFor(QStringLiteral("s1")));
    const auto second = startTask(pool.relayFor(QStringLiteral("s1")));
    gate.complete();
    ASSERT_TRUE(waitUntil([&] { return first->done && second->done; }));
    EXPECT_EQ(errorMessage(first->error), QStringLiteral("relay start failed"));
    EXPECT_EQ(errorMessage(second->error), QStringLiteral("relay start failed"));
    EXPECT_EQ(pool.count(), 0);

    EXPECT_NE(waitForTask(pool.relayFor(QStringLiteral("s1"))), nullptr);
    // Two makings: the failed one shared by both waiters, then the retry.
    EXPECT_EQ(made, 2);
    EXPECT_EQ(pool.count(), 1);
}

} // namespace
