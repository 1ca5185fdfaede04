/*
 * Suspends a sync loop until a timer or a wake fires its signal.
 */
#include "services/account_sync/account_sync_loop.h"

#include <utility>

QCoro::Task<void> waitOnSignal(Clock &clock, OneShotSignal signal, std::optional<std::chrono::milliseconds> timeout)
{
    ClockTimer timer;
    if (timeout)
        timer = clock.singleShot(*timeout, [signal] { signal.fire(); });
    co_await signal;
}

AccountSyncLoopWake::AccountSyncLoopWake(Clock &clock)
    : m_clock(clock)
{
}

AccountSyncLoopWake::~AccountSyncLoopWake()
{
    m_lifetime.reset();
    fire();
}

QCoro::Task<void> AccountSyncLoopWake::sleep(std::optional<std::chrono::milliseconds> timeout)
{
    const LifetimeToken alive = m_lifetime->token();
    if (!m_signal)
        m_signal.emplace();
    const OneShotSignal signal = *m_signal;
    co_await waitOnSignal(m_clock, signal, timeout);
    if (!alive)
        co_return;
    // A later sleep may have stored a new signal by now; only this sleep's own may be cleared.
    if (m_signal && *m_signal == signal)
        m_signal.reset();
}

void AccountSyncLoopWake::fire()
{
    // Counted even when nobody sleeps, so a busy loop can notice it.
    ++m_generation;
    if (m_signal)
        std::exchange(m_signal, std::nullopt)->fire();
}
