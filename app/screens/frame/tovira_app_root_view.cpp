#include "screens/frame/tovira_app_root_view.h"

#include "providers/app/auth_service_sign_in_actions.h"
#include "providers/app/tovira_app_state.h"
#include "providers/shell/tovira_shell_screen_state.h"
#include "screens/sign_in/credential_restore_screen.h"
#include "screens/shell/tovira_shell_screen.h"
#include "screens/sign_in/required_login_screen.h"

#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>


ToviraAppRootView::ToviraAppRootView(ToviraAppState &state, AuthService &auth, ToviraLocalizationsContext &l10n,
                                     QWidget *parent, MainScreenAttach attachMainScreen)
    : QWidget(parent)
    , m_state(state)
    , m_l10n(l10n)
    , m_signInActions(std::make_unique<AuthServiceSignInActions>(auth))
    , m_attachMainScreen(std::move(attachMainScreen))
{
    setObjectName(QStringLiteral("appRoot"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    connect(&m_state, &ToviraAppState::rootKeyChanged, this, &ToviraAppRootView::rebuild);
    rebuild();
}

ToviraAppRootView::~ToviraAppRootView()
{
    delete m_settings.data();
    // The screens hold the sign-in actions; they go first.
    delete m_screen.data();
}

void ToviraAppRootView::rebuild()
{
    const QString key = m_state.rootKey();
    if (m_screen && key == m_builtKey)
        return;
    m_builtKey = key;
    // No settings page of one account outlives its screen. A sign-out may
    // come from one of its own rows, inside that row's tap: it goes later.
    if (m_settings) {
        m_settings->hide();
        m_settings->deleteLater();
        m_settings = nullptr;
    }
    delete m_screen.data();
    QWidget *screen = nullptr;
    switch (m_state.firstScreen()) {
    case ToviraFirstScreen::none:
        break;
    case ToviraFirstScreen::credentialRestore:
        screen = new CredentialRestoreScreen(this);
        break;
    case ToviraFirstScreen::signInGate:
        screen = new RequiredLoginScreen(*m_signInActions, m_l10n, this);
        break;
    case ToviraFirstScreen::mainScreen:
    {
        auto *shell = new ToviraShellScreen(m_l10n, this);
        screen = shell;
        if (m_attachMainScreen)
            m_attachMainScreen(screen);
        if (auto *button = screen->findChild<QPushButton *>(QStringLiteral("openSettingsButton")))
            button->setEnabled(static_cast<bool>(m_settingsFactory));
        connect(shell, &ToviraShellScreen::settingsRequested, this, &ToviraAppRootView::openSettings);
        break;
    }
    }
    m_screen = screen;
    if (screen) {
        layout()->addWidget(screen);
        screen->show();
    }
}

void ToviraAppRootView::setSettingsFactory(AppSettingsScreenFactory factory)
{
    m_settingsFactory = std::move(factory);
    if (m_screen) {
        if (auto *button = m_screen->findChild<QPushButton *>(QStringLiteral("openSettingsButton")))
            button->setEnabled(static_cast<bool>(m_settingsFactory));
    }
}

void ToviraAppRootView::openSettings(const QString &destination)
{
    if (m_settings || !m_settingsFactory || !m_screen)
        return;
    m_settings = m_settingsFactory(this, destination);
    if (!m_settings)
        return;
    connect(m_settings, &AppSettingsScreen::closed, this, &ToviraAppRootView::closeSettings);
    m_screen->hide();
    layout()->addWidget(m_settings);
    m_settings->show();
}

void ToviraAppRootView::closeSettings(std::optional<QString> openSessionId)
{
    if (m_settings)
        m_settings->deleteLater();
    m_settings = nullptr;
    if (!m_screen)
        return;
    m_screen->show();
    // The main screen stayed alive below the settings; it takes up what they
    // changed and opens the session they asked for.
    if (auto *shell = qobject_cast<ToviraShellScreen *>(m_screen.data()); shell && shell->state())
        shell->state()->settingsWindowClosed(std::move(openSessionId));
}
