#include "screens/frame/tovira_app_root_view.h"

#include "providers/app/auth_service_sign_in_actions.h"
#include "providers/app/tovira_app_state.h"
#include "screens/sign_in/credential_restore_screen.h"
#include "screens/sign_in/required_login_screen.h"

#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

namespace {

// Stands where the main screen will be: the signed-in account, nothing else.
QWidget *makeMainScreenPlaceholder(const QString &email, QWidget *parent)
{
    auto *screen = new QWidget(parent);
    screen->setObjectName(QStringLiteral("mainScreen"));
    auto *account = new QLabel(email, screen);
    account->setObjectName(QStringLiteral("mainScreenAccount"));
    auto *layout = new QVBoxLayout(screen);
    layout->addWidget(account, 0, Qt::AlignCenter);
    return screen;
}

} // namespace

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
    // The screens hold the sign-in actions; they go first.
    delete m_screen.data();
}

void ToviraAppRootView::rebuild()
{
    const QString key = m_state.rootKey();
    if (m_screen && key == m_builtKey)
        return;
    m_builtKey = key;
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
        screen = makeMainScreenPlaceholder(m_state.signIn().email, this);
        if (m_attachMainScreen)
            m_attachMainScreen(screen);
        break;
    }
    m_screen = screen;
    if (screen) {
        layout()->addWidget(screen);
        screen->show();
    }
}
