#pragma once

#include "core/clock.h"
#include "core/lifetime.h"
#include "core/one_shot_signal.h"
#include "core/single_flight.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>
#include <type_traits>

// Waits until the signal fires or, with a timeout, until it runs out; the
// timer ends with the wait.
QCoro::Task<void> waitOnSignal(Clock &clock, OneShotSignal signal, std::optional<std::chrono::milliseconds> timeout);

// The sleep of an account-sync loop between its passes: a wake ends it
// early. Destroying it wakes a loop that still sleeps, so that no coroutine
// stays suspended on a signal nobody can fire any more; its owner ends its
// own lifetime first, so that the loop finds it gone.
class AccountSyncLoopWake {
public:
    explicit AccountSyncLoopWake(Clock &clock);
    ~AccountSyncLoopWake();
    AccountSyncLoopWake(const AccountSyncLoopWake &) = delete;
    AccountSyncLoopWake &operator=(const AccountSyncLoopWake &) = delete;

    // Sleeps until fire() or the timeout (none: no limit).
    QCoro::Task<void> sleep(std::optional<std::chrono::milliseconds> timeout);
    // Ends the current sleep, if any; a later sleep waits anew.
    void fire();
    // Counts the wakes: a loop that saw it change during a pass runs
    // another pass instead of sleeping.
    quint64 generation() const { return m_generation; }

private:
    Clock &m_clock;
    std::optional<OneShotSignal> m_signal;
    quint64 m_generation = 0;
    std::optional<Lifetime> m_lifetime{std::in_place};
};

// Stands in for the pass that joining a running operation asks for; never
// run, because the operation is running.
template<typename T>
QCoro::Task<T> noAccountSyncPass()
{
    if constexpr (std::is_void_v<T>)
        co_return;
    else
        co_return T{};
}

// Waits for the loop's pass when one runs, and never starts one. Its
// failure was the loop's to report; stopping ends it.
template<typename T>
QCoro::Task<void> joinRunningPass(SingleFlight<T> &operation)
{
    // Joining a running operation never starts one: run() only starts when
    // none runs, and isRunning() was just asked.
    const auto nothing = [] { return noAccountSyncPass<T>(); };
    try {
        if (operation.isRunning())
            co_await operation.run(nothing);
    } catch (...) {
        // The pass's failure was the loop's to report; stopping ends it.
    }
}
