#pragma once

#include "core/broadcast.h"
#include "core/clock.h"
#include "core/lifetime.h"
#include "providers/app/app_sign_in_state.h"

#include <QtCore/QObject>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>
#include <variant>

class ToviraAppServices;

// One item of the tray menu: its key and its Chinese source label (the view
// looks the label up in the current language). An empty key is a separator.
struct ToviraTrayMenuItem {
    QString key;
    QString label;

    friend bool operator==(const ToviraTrayMenuItem &, const ToviraTrayMenuItem &) = default;
};

// The application root's state, without widgets: which first screen to show
// and under which key, the periodic check that this device has not been
// revoked, and the reactions to the window's close button, the tray, a
// second instance's show request, push wake hints and the return to the
// foreground. The views observe its signals; on a cloud machine nothing is
// drawn and only the background reactions run.
class ToviraAppState : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::seconds kDeviceCheckInterval{45};

    // The state reads the sign-in at once and follows its changes. The show
    // requests are a second instance's (none on a cloud machine).
    // trayIconShown tells whether the desktop shows the tray icon: without
    // one a closed window could not be brought back, so closing it quits.
    ToviraAppState(ToviraAppServices &services, Clock &clock, bool cloudMachine, std::function<bool()> trayIconShown,
                   Broadcast<std::monostate> *showWindowRequests = nullptr, QObject *parent = nullptr);
    ~ToviraAppState() override;

    bool isCloudMachine() const { return m_cloudMachine; }
    const AppSignInState &signIn() const { return m_signIn; }
    QString rootKey() const { return toviraRootKey(m_signIn); }
    ToviraFirstScreen firstScreen() const { return toviraFirstScreen(m_signIn, m_cloudMachine); }
    // The last read of the stored credentials failed; it is being retried.
    bool credentialLoadFailed() const { return m_signIn.credentialLoadFailed; }
    bool isDeviceCheckRunning() const { return m_deviceCheckTimer.isActive(); }
    bool isQuitting() const { return m_quitting; }

    static QList<ToviraTrayMenuItem> trayMenuItems();

    // Left button on the tray icon, and the menu's "show": shows the window
    // and starts the execution host again.
    QCoro::Task<void> onTrayShow();
    // The menu item chosen ("show" or "quit"); others are ignored.
    QCoro::Task<void> onTrayMenuItemClick(QString key);
    // The main window's close button: hides the window with the
    // minimize-to-tray setting on, else quits.
    QCoro::Task<void> onWindowClose();
    // Stops everything, then asks the view to drop the tray and the window,
    // then ends the process with 0. A second call does nothing.
    QCoro::Task<void> quit();
    // The application came back to the foreground.
    void didResume();

    // Runs one device check now (the timer's tick).
    QCoro::Task<void> checkCurrentDeviceActive();

Q_SIGNALS:
    // The root key changed: the view builds its screen tree anew.
    void rootKeyChanged(const QString &key);
    void credentialLoadFailedChanged(bool failed);
    void showWindowRequested();
    void hideWindowRequested();
    // The services have stopped: remove the tray icon and close the window
    // for good; the process ends right after.
    void quitting();

private:
    void handleAuthChanged(const AppSignInState &state);
    void syncDeviceCheckTimer();
    void startDetached(const char *event, QCoro::Task<void> task);

    ToviraAppServices &m_services;
    Clock &m_clock;
    const bool m_cloudMachine;
    const std::function<bool()> m_trayIconShown;
    AppSignInState m_signIn;
    ClockTimer m_deviceCheckTimer;
    BroadcastSubscription m_signInSubscription;
    BroadcastSubscription m_showWindowSubscription;
    BroadcastSubscription m_pushWakeSubscription;
    bool m_quitting = false;
    std::optional<Lifetime> m_lifetime{std::in_place};
};
