#include "agent_kernel/devin/process_job_groups.h"

#include "agent_kernel/devin/posix/job_control_group_posix.h"

#include "support/event_loop.h"
#include "support/private_session_bus.h"

#include <QtDBus/QDBusArgument>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusObjectPath>
#include <QtDBus/QDBusVariant>
#include <QtDBus/QDBusVirtualObject>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

// What a StartTransientUnit call asked for.
struct TransientUnitCall {
    QString name;
    QString mode;
    QList<uint> processes;
    std::optional<bool> delegate;
};

// The user's service manager on the test's bus: records each
// StartTransientUnit call and refuses it, or grants it and runs `onGrant`
// (which stands for the move of the application).
class FakeServiceManager final : public QDBusVirtualObject {
public:
    QList<TransientUnitCall> calls;
    bool refuse = false;
    std::function<void()> onGrant;

    QString introspect(const QString &) const override { return {}; }

    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        if (message.member() != QStringLiteral("StartTransientUnit"))
            return false;
        const QList<QVariant> arguments = message.arguments();
        TransientUnitCall call;
        call.name = arguments.value(0).toString();
        call.mode = arguments.value(1).toString();
        const QDBusArgument properties = arguments.value(2).value<QDBusArgument>();
        properties.beginArray();
        while (!properties.atEnd()) {
            QString name;
            QDBusVariant value;
            properties.beginStructure();
            properties >> name >> value;
            properties.endStructure();
            if (name == QStringLiteral("PIDs"))
                call.processes = qdbus_cast<QList<uint>>(value.variant());
            if (name == QStringLiteral("Delegate"))
                call.delegate = value.variant().toBool();
        }
        properties.endArray();
        calls.append(call);
        if (refuse) {
            connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.systemd1.UnitExists"),
                                                     QStringLiteral("refused")));
            return true;
        }
        if (onGrant)
            onGrant();
        connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(QStringLiteral("/job/1")))));
        return true;
    }
};

// Control groups switched off stand for a session whose group the
// application cannot divide.
class GroupsOff {
public:
    GroupsOff() { job_control_group::setEnabled(false); }
    ~GroupsOff() { job_control_group::setEnabled(true); }
};

TEST(ProcessJobGroupsTest, AsksTheUsersManagerForADelegatedScopeHoldingTheApplication)
{
    PrivateSessionBus bus;
    const QString failure = bus.start();
    if (!failure.isEmpty())
        GTEST_SKIP() << failure.toStdString();
    QDBusConnection managerConnection = bus.connect(QStringLiteral("fake-systemd"));
    FakeServiceManager manager;
    ASSERT_TRUE(managerConnection.registerVirtualObject(QStringLiteral("/org/freedesktop/systemd1"), &manager));
    ASSERT_TRUE(managerConnection.registerService(QStringLiteral("org.freedesktop.systemd1")));
    const QDBusConnection application = bus.connect(QStringLiteral("application"));

    const GroupsOff off;
    // Refused: the jobs go on holding their trees without groups.
    manager.refuse = true;
    EXPECT_FALSE(waitForTask(prepareProcessJobGroups(application)));
    ASSERT_EQ(manager.calls.size(), 1);
    const TransientUnitCall &call = manager.calls[0];
    EXPECT_EQ(call.name.toStdString(), job_control_group::delegatedGroupName());
    EXPECT_TRUE(call.name.startsWith(QStringLiteral("tovira-job-%1-").arg(::getpid()))) << call.name.toStdString();
    EXPECT_TRUE(call.name.endsWith(QStringLiteral(".scope")));
    EXPECT_EQ(call.mode, QStringLiteral("fail"));
    EXPECT_EQ(call.processes, QList<uint>{uint(::getpid())});
    EXPECT_EQ(call.delegate, std::optional<bool>(true));

    // Granted: once the application is in a group it can divide, jobs have
    // groups. (Only where the system offers groups at all.)
    job_control_group::setEnabled(true);
    const bool offered = job_control_group::available();
    job_control_group::setEnabled(false);
    if (!offered)
        GTEST_SKIP() << "the system offers this user no control group to divide";
    manager.refuse = false;
    manager.onGrant = [] { job_control_group::setEnabled(true); };
    EXPECT_TRUE(waitForTask(prepareProcessJobGroups(application)));
    EXPECT_EQ(manager.calls.size(), 2);

    // With groups at hand nothing is asked.
    EXPECT_TRUE(waitForTask(prepareProcessJobGroups(application)));
    EXPECT_EQ(manager.calls.size(), 2);
}

} // namespace
