/*
 * Asks the systemd user manager over D-Bus to put the application into a transient scope, then
 * polls until process jobs can get control groups. What to ask for comes from
 * processJobGroupRequest(); when that gives nothing, the present answer of processJobGroupsReady()
 * is returned without touching the bus. The two structs and their stream operators let Qt marshal
 * the nested arguments of StartTransientUnit, and must be registered before the call is built. A
 * refused or unanswered call and a group that does not appear in time both end in false.
 */
#include "agent_kernel/devin/process_job_groups.h"

#include "core/clock.h"
#include "core/completer.h"

#include <QtDBus/QDBusArgument>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusMetaType>
#include <QtDBus/QDBusPendingCallWatcher>
#include <QtDBus/QDBusVariant>

#include <chrono>

namespace {

// One property of a unit, as StartTransientUnit takes it: (sv).
struct TransientUnitProperty {
    QString name;
    QDBusVariant value;
};

// An auxiliary unit: (sa(sv)); none is sent, but the call's signature
// names the type.
struct TransientAuxiliaryUnit {
    QString name;
    QList<TransientUnitProperty> properties;
};

} // namespace

// Q_DECLARE_METATYPE specialises a template at global scope, so the unnamed namespace is closed
// before it and reopened after.
Q_DECLARE_METATYPE(TransientUnitProperty)
Q_DECLARE_METATYPE(TransientAuxiliaryUnit)

namespace {

// The field order and the begin/end pair produce the signature (sv); swapping the fields would
// change it.
QDBusArgument &operator<<(QDBusArgument &argument, const TransientUnitProperty &property)
{
    argument.beginStructure();
    argument << property.name << property.value;
    argument.endStructure();
    return argument;
}

// Nothing here reads such a value back, but qDBusRegisterMetaType needs this operator beside the
// writing one.
const QDBusArgument &operator>>(const QDBusArgument &argument, TransientUnitProperty &property)
{
    argument.beginStructure();
    argument >> property.name >> property.value;
    argument.endStructure();
    return argument;
}

QDBusArgument &operator<<(QDBusArgument &argument, const TransientAuxiliaryUnit &unit)
{
    argument.beginStructure();
    argument << unit.name << unit.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, TransientAuxiliaryUnit &unit)
{
    argument.beginStructure();
    argument >> unit.name >> unit.properties;
    argument.endStructure();
    return argument;
}

// The manager answers once the unit's start is queued; the move follows
// within moments.
constexpr std::chrono::milliseconds kMoveLimit{2000};
// With a check every 20 ms, the limit of 2000 ms allows about 100 looks.
constexpr std::chrono::milliseconds kMoveCheck{20};

} // namespace

QCoro::Task<bool> prepareProcessJobGroups(QDBusConnection bus)
{
    const std::optional<ProcessJobGroupRequest> request = processJobGroupRequest();
    if (!request)
        co_return processJobGroupsReady();
    if (!bus.isConnected())
        co_return false;
    // Each element type is registered before the list of it, because the list's signature is built
    // from the element's.
    qDBusRegisterMetaType<TransientUnitProperty>();
    qDBusRegisterMetaType<QList<TransientUnitProperty>>();
    qDBusRegisterMetaType<TransientAuxiliaryUnit>();
    qDBusRegisterMetaType<QList<TransientAuxiliaryUnit>>();

    // The user's manager makes the scope with the application in it and
    // hands the scope's group to the application (Delegate), which then
    // divides it into one group per job.
    const QList<uint> processes{request->processId};
    // PIDs has the D-Bus type "au", so even a single id travels in a QList<uint>.
    const QList<TransientUnitProperty> properties{
        {QStringLiteral("Description"), QDBusVariant(QStringLiteral("Tovira and the agents it runs"))},
        {QStringLiteral("PIDs"), QDBusVariant(QVariant::fromValue(processes))},
        {QStringLiteral("Delegate"), QDBusVariant(true)},
    };
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.systemd1"), QStringLiteral("/org/freedesktop/systemd1"),
        QStringLiteral("org.freedesktop.systemd1.Manager"), QStringLiteral("StartTransientUnit"));
    // The mode "fail" makes the manager refuse the start when it conflicts with a job already
    // queued, instead of replacing that job. The empty list is still sent, since the method takes
    // four arguments: ssa(sv)a(sa(sv)).
    call << QString::fromStdString(request->unitName) << QStringLiteral("fail") << QVariant::fromValue(properties)
         << QVariant::fromValue(QList<TransientAuxiliaryUnit>{});
    const Completer<bool> answered;
    // The reply has kMoveLimit for itself and the polling below starts counting anew, so the
    // caller may wait about four seconds in all.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, int(kMoveLimit.count())));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [answered](QDBusPendingCallWatcher *finished) {
                         answered.complete(!finished->isError());
                         finished->deleteLater();
                     });
    if (!co_await answered)
        co_return false;

    Clock &clock = Clock::system();
    const Stopwatch waited(clock);
    while (!processJobGroupsReady()) {
        if (waited.elapsed() >= kMoveLimit)
            co_return false;
        co_await clock.sleep(kMoveCheck);
    }
    co_return true;
}
