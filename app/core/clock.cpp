/*
 * Supplies the real-time clock and the handles that own its timers. A handle owns a backend and
 * the backend owns a QTimer, so dropping the handle stops the timer. sleep() is built on
 * singleShot() alone and so follows the timers of whichever clock it is called on.
 */
#include "core/clock.h"

#include "core/completer.h"

#include <QtCore/QDateTime>
#include <QtCore/QTimer>

ClockTimer::ClockTimer(std::unique_ptr<Backend> backend)
    : m_backend(std::move(backend))
{
}

ClockTimer &ClockTimer::operator=(ClockTimer &&other) noexcept
{
    if (this != &other) {
        // The running timer is stopped before its backend is replaced; without the self-check,
        // assigning a handle to itself would cancel it.
        cancel();
        m_backend = std::move(other.m_backend);
    }
    return *this;
}

ClockTimer::~ClockTimer()
{
    cancel();
}

void ClockTimer::cancel()
{
    // A default-constructed or moved-from handle has no backend, and cancelling it does nothing.
    if (m_backend)
        m_backend->cancel();
}

bool ClockTimer::isActive() const
{
    return m_backend && m_backend->isActive();
}

QCoro::Task<void> Clock::sleep(std::chrono::microseconds delay)
{
    Completer<void> done;
    // The handle lives in the coroutine's frame, so destroying the frame while it waits also
    // cancels the timer. The lambda's copy of the completer shares its state with the one awaited.
    ClockTimer timer = singleShot(delay, [done]() mutable { done.complete(); });
    co_await done;
}

Clock &Clock::system()
{
    static SystemClock clock;
    return clock;
}

DateTime SystemClock::now() const
{
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return DateTime::fromMicrosecondsSinceEpoch(std::chrono::duration_cast<std::chrono::microseconds>(since).count(),
                                                false);
}

std::chrono::microseconds SystemClock::monotonic() const
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

namespace {

class QtTimerBackend final : public ClockTimer::Backend {
public:
    QtTimerBackend(std::chrono::microseconds delay, bool periodic, std::function<void()> callback)
        : m_timer(new QTimer)
    {
        // Qt's default coarse timers may be off by up to 5 %, so they could fire early.
        m_timer->setTimerType(Qt::PreciseTimer);
        m_timer->setSingleShot(!periodic);
        // Round up so that a timer never fires before its delay has passed.
        const auto millis = std::chrono::ceil<std::chrono::milliseconds>(std::max(delay, std::chrono::microseconds(0)));
        // A delay of 1500 µs becomes 2 ms, and a negative one becomes 0.
        m_timer->setInterval(millis);
        QObject::connect(m_timer, &QTimer::timeout, m_timer, std::move(callback));
        m_timer->start();
    }

    ~QtTimerBackend() override
    {
        m_timer->stop();
        // The QTimer outlives this destructor until its deferred deletion, so the callback is
        // detached now.
        QObject::disconnect(m_timer, nullptr, nullptr, nullptr);
        // The owner may drop its timer from inside the timer's own callback:
        // let the event loop delete it once the emission has unwound.
        m_timer->deleteLater();
    }

    void cancel() override { m_timer->stop(); }
    bool isActive() const override { return m_timer->isActive(); }

private:
    QTimer *m_timer;
};

} // namespace

ClockTimer SystemClock::singleShot(std::chrono::microseconds delay, std::function<void()> callback)
{
    return ClockTimer(std::make_unique<QtTimerBackend>(delay, false, std::move(callback)));
}

ClockTimer SystemClock::periodic(std::chrono::microseconds interval, std::function<void()> callback)
{
    return ClockTimer(std::make_unique<QtTimerBackend>(interval, true, std::move(callback)));
}
