/*
 * Runs NotificationService with its D-Bus notifier against a fake notification server on a private
 * bus. A notification goes from the service through FreedesktopNotifier and clientConnection to
 * the bus, which hands it to the fake server on serverConnection; the server records the call and
 * answers with an id. SetUp starts the bus and opens both connections, but the server appears only
 * once a test calls registerServer, which leaves room for the case with no server. The .moc
 * include at the end is needed because a Q_OBJECT class is defined in a .cpp file.
 */
#include "core/preference_store.h"
#include "platform/posix/freedesktop_notifier.h"
#include "services/desktop/notification_service.h"
#include "support/event_loop.h"
#include "support/private_session_bus.h"

#include <QtCore/QObject>
#include <QtCore/QVariantMap>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusPendingCall>

#include <gtest/gtest.h>

namespace {

// Holds the arguments of Notify in their order, because the slot fills it from a braced list;
// members in another order would take the wrong values or stop compiling.
struct NotifyCall {
    QString applicationName;
    uint replacesId = 0;
    QString icon;
    QString summary;
    QString body;
    QStringList actions;
    QVariantMap hints;
    int expireTimeout = 0;
};

// The notification service of a desktop session, reduced to Notify: it
// records every call and hands out ids 100, 101, ... as a server would.
// Probe is the test's own: a marker that arrives after everything a client
// sent before it.
class FakeNotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    QList<NotifyCall> calls;
    int probes = 0;

public Q_SLOTS:
    // The parameter types form the D-Bus signature that a call has to match, so with one changed
    // the client's call would no longer reach this slot. A call that names an id to replace gets
    // that id back, and one with 0 gets a fresh id: evt-1 gets 100, evt-2 gets 101, and evt-1
    // again gets 100 without using up 102.
    uint Notify(const QString &applicationName, uint replacesId, const QString &icon, const QString &summary,
                const QString &body, const QStringList &actions, const QVariantMap &hints, int expireTimeout)
    {
        calls.append({applicationName, replacesId, icon, summary, body, actions, hints, expireTimeout});
        return replacesId != 0 ? replacesId : m_nextId++;
    }
    void Probe() { ++probes; }

private:
    uint m_nextId = 100;
};

class FreedesktopNotifierTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const QString failure = bus.start();
        ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();
        // Client and server have a connection each, as two programs would, so the calls really
        // pass through the bus.
        serverConnection = bus.connect(QStringLiteral("fake-notification-server"));
        ASSERT_TRUE(serverConnection.isConnected());
        clientConnection = bus.connect(QStringLiteral("notification-client"));
        ASSERT_TRUE(clientConnection.isConnected());
    }

    void registerServer()
    {
        // The object goes up before the name, so nobody can find the service and then miss its
        // path. ExportAllSlots makes the slots callable without marking them Q_SCRIPTABLE.
        ASSERT_TRUE(serverConnection.registerObject(QString::fromLatin1(FreedesktopNotifier::kPath), &server,
                                                    QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(serverConnection.registerService(QString::fromLatin1(FreedesktopNotifier::kService)));
    }

    PrivateSessionBus bus;
    // QDBusConnection has no default constructor, so an unconnected one holds the place until
    // SetUp assigns the real one.
    QDBusConnection serverConnection{QString()};
    QDBusConnection clientConnection{QString()};
    FakeNotificationServer server;
    MemoryPreferenceStore preferences;
    // The interface's language: the program's own texts as they are.
    NotificationService::Translate chinese = [](const QString &key) { return key; };
};

} // namespace

TEST_F(FreedesktopNotifierTest, WakeNotificationsReachTheSessionService)
{
    registerServer();
    NotificationService service(preferences, std::make_unique<FreedesktopNotifier>(clientConnection), chinese);

    // Each call is awaited, so the id given to evt-1 is known before that event comes again. The
    // blanks around the session id have to be trimmed: the hint is expected as session-9.
    waitForTask(service.showPushWakeNotification(QStringLiteral("evt-1"), QStringLiteral("agent_approval"),
                                                 QStringLiteral("  session-9 ")));
    waitForTask(service.showPushWakeNotification(QStringLiteral("evt-2"), QStringLiteral("agent_file"),
                                                 QStringLiteral("session-9")));
    // The same event again replaces the notification the server gave it.
    waitForTask(service.showPushWakeNotification(QStringLiteral("evt-1"), QStringLiteral("agent_approval"),
                                                 QStringLiteral("session-9")));

    ASSERT_EQ(server.calls.size(), 3);
    const NotifyCall &first = server.calls[0];
    EXPECT_EQ(first.applicationName, QStringLiteral("Kelvra"));
    EXPECT_EQ(first.replacesId, 0u);
    EXPECT_FALSE(first.summary.isEmpty());
    EXPECT_FALSE(first.body.isEmpty());
    EXPECT_TRUE(first.actions.isEmpty());
    EXPECT_EQ(first.hints.value(QString::fromLatin1(FreedesktopNotifier::kPayloadHint)).toString(),
              QStringLiteral("session-9"));
    // In this protocol -1 leaves the time on screen to the server, just as 0 in replacesId asks
    // for a new notification.
    EXPECT_EQ(first.expireTimeout, -1);

    EXPECT_EQ(server.calls[1].replacesId, 0u);
    // Another kind of event needs another title, while the repeated evt-1 keeps its title and
    // names id 100.
    EXPECT_NE(server.calls[1].summary, first.summary);
    EXPECT_EQ(server.calls[2].replacesId, 100u);
    EXPECT_EQ(server.calls[2].summary, first.summary);
}

TEST_F(FreedesktopNotifierTest, SwitchedOffSendsNothing)
{
    registerServer();
    NotificationService service(preferences, std::make_unique<FreedesktopNotifier>(clientConnection), chinese);
    // Awaited, so the switch is off before the event comes in.
    waitForTask(service.setEnabled(false, false));
    waitForTask(service.showPushWakeNotification(QStringLiteral("evt-1"), QStringLiteral("agent_file"), {}));
    // The bus keeps the order of one connection's messages: had a Notify
    // gone out, the server would have seen it before the probe.
    clientConnection.asyncCall(QDBusMessage::createMethodCall(QString::fromLatin1(FreedesktopNotifier::kService),
                                                              QString::fromLatin1(FreedesktopNotifier::kPath),
                                                              QString::fromLatin1(FreedesktopNotifier::kInterface),
                                                              QStringLiteral("Probe")));
    ASSERT_TRUE(waitUntil([&] { return server.probes == 1; }));
    EXPECT_TRUE(server.calls.isEmpty());
}

TEST_F(FreedesktopNotifierTest, MissingNotificationServiceIsAnError)
{
    // No registerServer here, so the fake server does not own the service name. The failed call
    // has to come out of the task as an error and not pass for a shown notification.
    NotificationService service(preferences, std::make_unique<FreedesktopNotifier>(clientConnection), chinese);
    EXPECT_TRUE(waitForError(service.showPushWakeNotification(QStringLiteral("evt-1"), QStringLiteral("agent_file"),
                                                              QStringLiteral("s")))
                    .has_value());
}

#include "freedesktop_notifier_test.moc"
