#include "screens/frame/tovira_app_root_view.h"

#include "l10n/tovira_localizations_context.h"
#include "providers/app/auth_service_sign_in_actions.h"
#include "providers/app/tovira_app_state.h"
#include "providers/shell/tovira_shell_screen_state.h"
#include "providers/shell/tovira_shell_workspace.h"
#include "screens/sign_in/account_sign_in_form.h"
#include "screens/sign_in/credential_restore_screen.h"
#include "screens/shell/tovira_shell_screen.h"
#include "screens/sign_in/required_login_screen.h"

#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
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
    // The language setting changes from inside a settings prompt: the main
    // screen below it is built anew once that prompt's event is over.
    connect(&m_l10n, &ToviraLocalizationsContext::localeChanged, this, &ToviraAppRootView::relocalize,
            Qt::QueuedConnection);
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
    m_screen = buildScreen();
    if (m_screen) {
        layout()->addWidget(m_screen);
        m_screen->show();
    }
    // The gate takes the keyboard once what it replaced (the settings page
    // whose row signed out, going later) is gone: typing goes to the
    // account field, Tab goes on from there.
    if (auto *gate = qobject_cast<RequiredLoginScreen *>(m_screen.data())) {
        QMetaObject::invokeMethod(
            gate,
            [gate] {
                QWidget *focused = gate->window()->focusWidget();
                if (!focused || !gate->isAncestorOf(focused))
                    gate->form()->accountInput()->setFocus(Qt::OtherFocusReason);
            },
            Qt::QueuedConnection);
    }
}

QWidget *ToviraAppRootView::buildScreen()
{
    switch (m_state.firstScreen()) {
    case ToviraFirstScreen::none:
        return nullptr;
    case ToviraFirstScreen::credentialRestore:
        return new CredentialRestoreScreen(m_state, m_l10n, this);
    case ToviraFirstScreen::signInGate:
        return new RequiredLoginScreen(*m_signInActions, m_l10n, this);
    case ToviraFirstScreen::mainScreen:
        break;
    }
    auto *shell = new ToviraShellScreen(m_l10n, this);
    if (m_attachMainScreen)
        m_attachMainScreen(shell);
    if (auto *button = shell->findChild<QPushButton *>(QStringLiteral("openSettingsButton")))
        button->setEnabled(static_cast<bool>(m_settingsFactory));
    connect(shell, &ToviraShellScreen::settingsRequested, this, &ToviraAppRootView::openSettings);
    return shell;
}

void ToviraAppRootView::relocalize()
{
    // The gate and the restore screen follow the language in place; the main
    // screen has texts in every corner, so it is built again, keeping the
    // session the user had open.
    auto *old = qobject_cast<ToviraShellScreen *>(m_screen.data());
    if (!old)
        return;
    std::optional<QString> selected;
    if (ToviraShellScreenState *state = old->state()) {
        if (const std::optional<PushSession> session = state->workspace().selectedSession())
            selected = session->id;
    }
    delete old;
    QWidget *screen = buildScreen();
    m_screen = screen;
    if (!screen)
        return;
    qobject_cast<QVBoxLayout *>(layout())->insertWidget(0, screen);
    // Under an open settings window the new screen waits hidden, as the old one did.
    screen->setVisible(!m_settings);
    if (auto *shell = qobject_cast<ToviraShellScreen *>(screen); shell && shell->state())
        shell->state()->screenRebuilt(std::move(selected));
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

void ToviraAppRootView::dropSettings()
{
    delete m_settings.data();
    if (m_screen)
        m_screen->show();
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
