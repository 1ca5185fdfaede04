#include "providers/app/tovira_app_state.h"

#include "providers/app/tovira_app_services.h"
#include "services/cloud/device_registry_service.h"
#include "services/cloud/push_wake_bus.h"

#include <QtCore/QPointer>

namespace {

// Awaits work nobody else awaits; a failure escaping it goes to the
// diagnostic log while its owner lives.
QCoro::Task<void> runAppStateDetached(QPointer<ToviraAppState> owner, ToviraAppServices *services, QString event,
                                      QCoro::Task<void> task)
{
    try {
        co_await std::move(task);
    } catch (...) {
        if (owner)
            services->recordIgnoredFailure(event, std::current_exception());
    }
}

} // namespace

ToviraAppState::ToviraAppState(ToviraAppServices &services, Clock &clock, bool cloudMachine,
                               std::function<bool()> trayIconShown, Broadcast<std::monostate> *showWindowRequests,
                               QObject *parent)
    : QObject(parent)
    , m_services(services)
    , m_clock(clock)
    , m_cloudMachine(cloudMachine)
    , m_trayIconShown(std::move(trayIconShown))
    , m_signIn(services.signInState())
{
    m_signInSubscription =
        m_services.signInChanged().listen([this](const AppSignInState &state) { handleAuthChanged(state); });
    // Push hints also reach a cloud machine: its sync runs all the same.
    m_pushWakeSubscription = PushWakeBus::hints().listen([this](const PushWakeHint &) { m_services.wakeAccountSync(); });
    syncDeviceCheckTimer();
    if (m_cloudMachine)
        return;
    // A second instance asks for the window; the host is left as it is.
    if (showWindowRequests)
        m_showWindowSubscription =
            showWindowRequests->listen([this](const std::monostate &) { Q_EMIT showWindowRequested(); });
}

ToviraAppState::~ToviraAppState()
{
    m_lifetime.reset();
}

QList<ToviraTrayMenuItem> ToviraAppState::trayMenuItems()
{
    return {
        {QStringLiteral("show"), QStringLiteral("显示窗口")},
        {QString(), QString()},
        {QStringLiteral("quit"), QStringLiteral("退出")},
    };
}

void ToviraAppState::handleAuthChanged(const AppSignInState &state)
{
    const QString previousKey = rootKey();
    const bool previousLoadFailed = credentialLoadFailed();
    m_signIn = state;
    // The composition roots start and stop the account's services and the
    // execution host on the same change; the root adds the device check.
    if (m_signIn.signedIn && !m_cloudMachine)
        startDetached("device_check_failed", checkCurrentDeviceActive());
    syncDeviceCheckTimer();
    if (credentialLoadFailed() != previousLoadFailed)
        Q_EMIT credentialLoadFailedChanged(credentialLoadFailed());
    const QString key = rootKey();
    if (key != previousKey)
        Q_EMIT rootKeyChanged(key);
}

void ToviraAppState::syncDeviceCheckTimer()
{
    m_deviceCheckTimer.cancel();
    m_deviceCheckTimer = ClockTimer();
    if (m_cloudMachine || !m_signIn.signedIn || m_quitting)
        return;
    m_deviceCheckTimer = m_clock.periodic(kDeviceCheckInterval, [this] {
        startDetached("device_check_failed", checkCurrentDeviceActive());
    });
}

QCoro::Task<void> ToviraAppState::checkCurrentDeviceActive()
{
    if (!m_signIn.signedIn) {
        syncDeviceCheckTimer();
        co_return;
    }
    QPointer<ToviraAppState> self(this);
    bool revoked = false;
    try {
        co_await m_services.registerCurrentDevice();
    } catch (const DeviceRevokedException &) {
        revoked = true;
    } catch (...) {
        // Anything else (offline, a cloud error) waits for the next tick.
        if (self)
            m_services.recordIgnoredFailure(QStringLiteral("device_check_failed"), std::current_exception());
        co_return;
    }
    if (!self || !revoked)
        co_return;
    co_await m_services.logout();
}

QCoro::Task<void> ToviraAppState::onTrayShow()
{
    QPointer<ToviraAppState> self(this);
    Q_EMIT showWindowRequested();
    if (!self || m_quitting)
        co_return;
    co_await m_services.startExecutionHost();
}

QCoro::Task<void> ToviraAppState::onTrayMenuItemClick(QString key)
{
    if (key == QLatin1String("show"))
        co_await onTrayShow();
    else if (key == QLatin1String("quit"))
        co_await quit();
}

QCoro::Task<void> ToviraAppState::onWindowClose()
{
    if (m_cloudMachine)
        co_return;
    // Without a tray icon a hidden window could only come back through a
    // second start, which the user has no reason to try: closing quits.
    if (m_services.minimizeToTrayEnabled() && m_trayIconShown && m_trayIconShown()) {
        // Everything keeps running; the tray or a second start shows it again.
        Q_EMIT hideWindowRequested();
        co_return;
    }
    co_await quit();
}

QCoro::Task<void> ToviraAppState::quit()
{
    if (m_quitting)
        co_return;
    m_quitting = true;
    m_deviceCheckTimer.cancel();
    QPointer<ToviraAppState> self(this);
    // The worker link closes and every agent and server ends before the
    // window goes, so nothing outlives the program.
    co_await m_services.stopForQuit();
    if (!self)
        co_return;
    Q_EMIT quitting();
    if (!self)
        co_return;
    m_services.exitProcess(0);
}

void ToviraAppState::didResume()
{
    if (m_quitting)
        return;
    startDetached("resume_failed", m_services.resumeReactions());
}

void ToviraAppState::startDetached(const char *event, QCoro::Task<void> task)
{
    runAppStateDetached(QPointer<ToviraAppState>(this), &m_services, QString::fromLatin1(event), std::move(task));
}
