#pragma once

#include "core/clock.h"

#include <map>
#include <memory>

// A clock whose time moves only when advance() is called. Timers that fall
// due fire in order of their due time, and time stands at each timer's due
// time while its callback runs, so timers started by a callback fire in the
// same advance when they fall due within it.
class VirtualClock final : public Clock {
public:
    explicit VirtualClock(DateTime start = DateTime::fromMicrosecondsSinceEpoch(1'767'225'600'000'000, true));
    ~VirtualClock() override;

    DateTime now() const override;
    std::chrono::microseconds monotonic() const override;
    ClockTimer singleShot(std::chrono::microseconds delay, std::function<void()> callback) override;
    ClockTimer periodic(std::chrono::microseconds interval, std::function<void()> callback) override;

    // Moves time forward, firing every timer that falls due on the way.
    // Posted Qt events are delivered after each timer, as a real loop would.
    void advance(std::chrono::microseconds duration);
    // Fires the timers that are due now (a zero-length advance).
    void flush() { advance(std::chrono::microseconds(0)); }
    // Moves the wall clock only, as when the user changes the system time.
    void shiftWallClock(std::chrono::microseconds offset);

    int activeTimerCount() const;
    // Time until the next active timer falls due, if any.
    std::optional<std::chrono::microseconds> nextTimerIn() const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};
