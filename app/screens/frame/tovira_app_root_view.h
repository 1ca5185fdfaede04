#pragma once

#include <optional>

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include "screens/settings/app_settings_screen.h"

#include <functional>
#include <memory>

class AuthService;
class AuthServiceSignInActions;
class ToviraAppState;
class ToviraLocalizationsContext;

// The application root's screen tree: the first screen its state chooses
// (credential restore, sign-in gate, or the main screen), built anew on
// every change of the root key so that no state of another account's
// screens survives.
class ToviraAppRootView : public QWidget {
    Q_OBJECT

public:
    // Called with each main screen once it is built, so that its state can
    // be made and kept with it (a child of the screen goes with it).
    using MainScreenAttach = std::function<void(QWidget *screen)>;

    ToviraAppRootView(ToviraAppState &state, AuthService &auth, ToviraLocalizationsContext &l10n,
                      QWidget *parent = nullptr, MainScreenAttach attachMainScreen = {});
    ~ToviraAppRootView() override;

    // The screen shown now; its object name tells which.
    QWidget *currentScreen() const { return m_screen; }
    // The key the current screen was built for.
    const QString &builtKey() const { return m_builtKey; }
    // How the main screen's settings button makes the settings window; the
    // button is disabled without one.
    void setSettingsFactory(AppSettingsScreenFactory factory);
    // Shows the settings window over the main screen at a destination.
    void openSettings(const QString &destination);
    AppSettingsScreen *settingsScreen() const { return m_settings; }
    // Ends the settings window at once, its pages' work with it, without
    // the main screen taking up what it changed: the program is quitting
    // and the services those pages reach are about to go.
    void dropSettings();

private:
    void rebuild();
    QWidget *buildScreen();
    void relocalize();
    void closeSettings(std::optional<QString> openSessionId);

    ToviraAppState &m_state;
    ToviraLocalizationsContext &m_l10n;
    std::unique_ptr<AuthServiceSignInActions> m_signInActions;
    MainScreenAttach m_attachMainScreen;
    QPointer<QWidget> m_screen;
    AppSettingsScreenFactory m_settingsFactory;
    QPointer<AppSettingsScreen> m_settings;
    QString m_builtKey;
};
