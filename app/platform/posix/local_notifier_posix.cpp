/*
 * Creates the D-Bus notifier on the session bus; show() reports a missing connection.
 */
#include "platform/local_notifier.h"
#include "platform/posix/freedesktop_notifier.h"

std::unique_ptr<LocalNotifier> createLocalNotifier()
{
    return std::make_unique<FreedesktopNotifier>(QDBusConnection::sessionBus());
}
