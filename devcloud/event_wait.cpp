#include "devcloud/event_wait.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QEventLoop>

#ifndef TOVIRA_WATCHDOG_SCALE
#define TOVIRA_WATCHDOG_SCALE 1
#endif

bool waitUntil(const std::function<bool()> &condition, std::chrono::milliseconds watchdog)
{
    QDeadlineTimer deadline(watchdog * TOVIRA_WATCHDOG_SCALE);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        // Blocks until an event arrives (or 10 ms pass, to re-check the
        // condition and the watchdog); never a fixed sleep.
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

void drainEvents()
{
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}
