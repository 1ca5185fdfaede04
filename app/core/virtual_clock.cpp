/*
 * A clock whose time moves only when advance is called, so timer code runs without waiting. The
 * clock owns the State that holds time and timers, while each ClockTimer has only a weak pointer
 * and an id, so a handle that outlives the clock does nothing. advance goes from one due timer to
 * the next, sets the time to it and runs its callback.
 */
#include "core/virtual_clock.h"

#include <QtCore/QCoreApplication>

struct VirtualClock::State {
    struct Timer {
        std::chrono::microseconds due;
        std::chrono::microseconds interval;
        bool periodic;
        std::shared_ptr<std::function<void()>> callback;
    };

    DateTime wallStart;
    std::chrono::microseconds elapsed{0};
    // Added in now() only; due times and monotonic() go by elapsed, so shifting the wall clock
    // fires no timer.
    std::chrono::microseconds wallShift{0};
    quint64 nextId = 1;
    // Keyed by id, so equal due times fire in the order they were started.
    std::map<quint64, Timer> timers;

    std::optional<quint64> nextDue(std::chrono::microseconds limit) const
    {
        std::optional<quint64> best;
        for (const auto &[id, timer] : timers) {
            if (timer.due > limit)
                continue;
            // Strictly less, so on a tie the lower id found first stays.
            if (!best || timer.due < timers.at(*best).due)
                best = id;
        }
        return best;
    }
};

namespace {

class VirtualTimerBackend final : public ClockTimer::Backend {
public:
    VirtualTimerBackend(std::weak_ptr<VirtualClock::State> state, quint64 id)
        : m_state(std::move(state))
        , m_id(id)
    {
    }
    void cancel() override
    {
        // Erasing an id that is already gone, as after a single shot has fired, has no effect.
        if (const auto state = m_state.lock())
            state->timers.erase(m_id);
    }
    bool isActive() const override
    {
        const auto state = m_state.lock();
        return state && state->timers.count(m_id) > 0;
    }

private:
    std::weak_ptr<VirtualClock::State> m_state;
    quint64 m_id;
};

ClockTimer addTimer(const std::shared_ptr<VirtualClock::State> &state, std::chrono::microseconds delay,
                    bool periodic, std::function<void()> callback)
{
    // A negative delay counts as zero, which makes the timer due now; it still waits for the next
    // advance, and advance(0) is enough.
    delay = std::max(delay, std::chrono::microseconds(0));
    // A zero interval would make a periodic timer fire forever within one advance.
    const auto interval = periodic ? std::max(delay, std::chrono::microseconds(1)) : delay;
    const quint64 id = state->nextId++;
    state->timers.emplace(id, VirtualClock::State::Timer{state->elapsed + delay, interval, periodic,
                                                         std::make_shared<std::function<void()>>(std::move(callback))});
    return ClockTimer(std::make_unique<VirtualTimerBackend>(state, id));
}

} // namespace

VirtualClock::VirtualClock(DateTime start)
    : m_state(std::make_shared<State>())
{
    m_state->wallStart = start;
}

VirtualClock::~VirtualClock() = default;

DateTime VirtualClock::now() const
{
    return m_state->wallStart.plus(m_state->elapsed + m_state->wallShift).toLocal();
}

std::chrono::microseconds VirtualClock::monotonic() const
{
    return m_state->elapsed;
}

ClockTimer VirtualClock::singleShot(std::chrono::microseconds delay, std::function<void()> callback)
{
    return addTimer(m_state, delay, false, std::move(callback));
}

ClockTimer VirtualClock::periodic(std::chrono::microseconds interval, std::function<void()> callback)
{
    return addTimer(m_state, interval, true, std::move(callback));
}

void VirtualClock::advance(std::chrono::microseconds duration)
{
    // Keeps the state alive if a callback destroys the clock.
    const auto state = m_state;
    const auto target = state->elapsed + std::max(duration, std::chrono::microseconds(0));
    // Searched afresh each round, since callbacks may start or cancel timers. With a periodic
    // timer of 4 started at 0, an advance of 10 fires at 4 and 8, leaves it due at 12 and ends at
    // 10.
    while (const auto id = state->nextDue(target)) {
        auto it = state->timers.find(*id);
        state->elapsed = std::max(state->elapsed, it->second.due);
        // Shares ownership, so the function survives its own run even when it cancels its timer.
        const auto callback = it->second.callback;
        // Rescheduled or erased before the call, because the callback may change the map and leave
        // the iterator invalid. The next due time counts from the last one, so periods do not
        // drift.
        if (it->second.periodic)
            it->second.due += it->second.interval;
        else
            state->timers.erase(it);
        (*callback)();
        // Lets work queued by the callback run at this virtual time, before the next timer fires.
        if (QCoreApplication::instance())
            QCoreApplication::sendPostedEvents();
    }
    state->elapsed = target;
}

void VirtualClock::shiftWallClock(std::chrono::microseconds offset)
{
    m_state->wallShift += offset;
}

int VirtualClock::activeTimerCount() const
{
    return int(m_state->timers.size());
}

std::optional<std::chrono::microseconds> VirtualClock::nextTimerIn() const
{
    // The largest limit lets every timer qualify, however far ahead it is due.
    const auto id = m_state->nextDue(std::chrono::microseconds::max());
    if (!id)
        return std::nullopt;
    return m_state->timers.at(*id).due - m_state->elapsed;
}
