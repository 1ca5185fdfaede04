#include "support/event_loop.h"

#include <QtCore/QDir>
#include <QtCore/QFile>

bool waitUntil(const std::function<bool()> &condition, std::chrono::milliseconds watchdog)
{
    QDeadlineTimer deadline(watchdog);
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

namespace {

// Children not yet reaped, zombies included, as the kernel lists them for
// every thread of this process.
bool hasUnreapedChildren()
{
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile children(tasks.filePath(task + QStringLiteral("/children")));
        if (children.open(QIODevice::ReadOnly) && !children.readAll().trimmed().isEmpty())
            return true;
    }
    return false;
}

} // namespace

bool waitUntilChildrenReaped(std::chrono::milliseconds watchdog)
{
    // waitUntil delivers deferred deletions after each pass, so objects
    // released on the end of a reaped child are gone when it returns.
    return waitUntil([] { return !hasUnreapedChildren(); }, watchdog);
}
