#pragma once

#include "core/date_time.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>

class Clock;

// A timer started on a clock. Destroying the handle, or calling cancel(),
// stops it; a timer that fires after its owner is gone is impossible.
class ClockTimer {
public:
    ClockTimer() = default;
    ClockTimer(ClockTimer &&) noexcept = default;
    ClockTimer &operator=(ClockTimer &&other) noexcept;
    ClockTimer(const ClockTimer &) = delete;
    ClockTimer &operator=(const ClockTimer &) = delete;
    ~ClockTimer();

    void cancel();
    // True until a one-shot timer has fired or any timer was cancelled.
    bool isActive() const;

    struct Backend {
        virtual ~Backend() = default;
        virtual void cancel() = 0;
        virtual bool isActive() const = 0;
    };
    explicit ClockTimer(std::unique_ptr<Backend> backend);

private:
    std::unique_ptr<Backend> m_backend;
};

// The one source of "now", of elapsed time and of timers. Production code
// takes a Clock& so that tests can run it on a VirtualClock.
class Clock {
public:
    virtual ~Clock() = default;

    // The current wall time as a local value.
    virtual DateTime now() const = 0;
    DateTime nowUtc() const { return now().toUtc(); }
    // Time on a monotonic scale with an arbitrary origin; for stopwatches,
    // leases and deadlines, never for display.
    virtual std::chrono::microseconds monotonic() const = 0;

    // Runs the callback once after the delay, on the event loop.
    [[nodiscard]] virtual ClockTimer singleShot(std::chrono::microseconds delay, std::function<void()> callback) = 0;
    // Runs the callback every interval until the timer is cancelled.
    [[nodiscard]] virtual ClockTimer periodic(std::chrono::microseconds interval, std::function<void()> callback) = 0;

    // Completes after the delay. A coroutine waiting here must guard its
    // object's lifetime as across any other suspension.
    QCoro::Task<void> sleep(std::chrono::microseconds delay);

    // The process-wide real clock.
    static Clock &system();
};

// Real time: wall clock from the system, monotonic time from a steady clock,
// timers on the Qt event loop.
class SystemClock final : public Clock {
public:
    DateTime now() const override;
    std::chrono::microseconds monotonic() const override;
    ClockTimer singleShot(std::chrono::microseconds delay, std::function<void()> callback) override;
    ClockTimer periodic(std::chrono::microseconds interval, std::function<void()> callback) override;
};

// A stopwatch on a clock's monotonic scale.
class Stopwatch {
public:
    explicit Stopwatch(const Clock &clock)
        : m_clock(&clock)
        , m_start(clock.monotonic())
    {
    }
    std::chrono::microseconds elapsed() const { return m_clock->monotonic() - m_start; }
    void restart() { m_start = m_clock->monotonic(); }

private:
    const Clock *m_clock;
    std::chrono::microseconds m_start;
};
