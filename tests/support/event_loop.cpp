#include "support/event_loop.h"

#include <QtCore/QDir>
#include <QtCore/QFile>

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
