#include "devcloud/event_wait.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QTimer>

#ifndef TOVIRA_WATCHDOG_SCALE
#define TOVIRA_WATCHDOG_SCALE 1
#endif

namespace {
bool waitsSpin = false;
}

void setEventWaitsSpin(bool spin)
{
    waitsSpin = spin;
}

bool waitUntil(const std::function<bool()> &condition, std::chrono::milliseconds watchdog)
{
    QDeadlineTimer deadline(watchdog * TOVIRA_WATCHDOG_SCALE);
    // Wakes the wait every 10 ms, to re-check a condition that no event of
    // this thread announces and the watchdog.
    QTimer recheck;
    if (!waitsSpin)
        recheck.start(std::chrono::milliseconds(10));
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        // Sleeps until an event arrives, then delivers what it set going
        // (for up to 10 ms), so that the condition is checked when the loop
        // has nothing left to do. The overload with a time limit alone never
        // sleeps: it makes the wait a loop that keeps a core busy, taking it
        // from the processes the caller waits for.
        if (!waitsSpin)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

void drainEvents()
{
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}
