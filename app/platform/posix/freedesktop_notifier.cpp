/*
 * Sends a notification as an asynchronous Notify call on D-Bus and reports the outcome through the
 * done callback, where an empty value means success. Without a connection done runs at once,
 * inside show(); otherwise it runs when the reply arrives. The id in a good reply is remembered,
 * so that a later show() with the same caller id replaces that notification.
 */
#include "platform/posix/freedesktop_notifier.h"

#include <QtCore/QObject>
#include <QtCore/QVariantMap>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusPendingCallWatcher>
#include <QtDBus/QDBusPendingReply>

namespace {

// The server decides how long a notification stays.
constexpr int kServerDefaultTimeout = -1;

} // namespace

FreedesktopNotifier::FreedesktopNotifier(QDBusConnection connection)
    : m_connection(std::move(connection))
    , m_serverIds(std::make_shared<QHash<std::uint32_t, std::uint32_t>>())
{
}

FreedesktopNotifier::~FreedesktopNotifier() = default;

void FreedesktopNotifier::show(const LocalNotification &notification, Done done)
{
    if (!m_connection.isConnected()) {
        done("no D-Bus session bus");
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kPath),
                                                       QString::fromLatin1(kInterface),
                                                       QStringLiteral("Notify"));
    // 0 asks the server for a new notification.
    const std::uint32_t replaces = m_serverIds->value(notification.id, 0);
    QVariantMap hints;
    if (!notification.payload.empty())
        hints.insert(QString::fromLatin1(kPayloadHint), QString::fromStdString(notification.payload));
    call << QString::fromLatin1(kApplicationName) << uint(replaces) << QString()
         << QString::fromStdString(notification.title) << QString::fromStdString(notification.body)
         << QStringList() << hints << kServerDefaultTimeout;

    auto *watcher = new QDBusPendingCallWatcher(m_connection.asyncCall(call));
    // The map is shared so that an answer arriving after this notifier is
    // gone still has somewhere harmless to go.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [serverIds = m_serverIds, id = notification.id, done = std::move(done)](
                         QDBusPendingCallWatcher *finished) {
                         const QDBusPendingReply<uint> reply = *finished;
                         // Deleted later, since this runs inside the watcher's own signal.
                         finished->deleteLater();
                         if (reply.isError()) {
                             done(reply.error().message().toStdString());
                             return;
                         }
                         // If caller id 7 is answered with 42, the next show() for 7 sends 42 as
                         // the one to replace. An error returns above and leaves the earlier
                         // mapping as it was.
                         serverIds->insert(id, reply.value());
                         done({});
                     });
}
