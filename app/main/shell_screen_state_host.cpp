#include "main/shell_screen_state_host.h"

#include "l10n/tovira_localizations_context.h"
#include "main/account_context.h"
#include "main/app_context.h"
#include "main/app_context_shell_services.h"
#include "providers/shell/tovira_shell_screen_state.h"
#include "screens/shell/shell_message_dialogs.h"
#include "screens/shell/tovira_shell_screen.h"

#include <QtWidgets/QWidget>

ShellScreenStateHost::ShellScreenStateHost(AppContext &context, QWidget *screen, ToviraLocalizationsContext &l10n)
    : QObject(screen)
    , m_context(context)
    , m_screen(screen)
    , m_l10n(l10n)
{
    setObjectName(QStringLiteral("mainScreenState"));
    m_accountSubscription =
        context.accountChanged().listen([this](AccountContext *const &account) { attach(account); });
    attach(context.account());
}

ShellScreenStateHost::~ShellScreenStateHost()
{
    detach();
}

void ShellScreenStateHost::attach(AccountContext *account)
{
    detach();
    if (!account || account->isDisposed())
        return;
    ToviraLocalizationsContext *l10n = &m_l10n;
    auto dialogs = std::make_unique<ShellMessageDialogs>(m_screen.data(),
                                                         [l10n](const QString &source) { return l10n->tr(source); });
    QPointer<QWidget> screen = m_screen;
    auto showUpdate = [l10n, screen](DesktopUpdateService &service, AppUpdateInfo update) {
        return runShellDesktopUpdateDialog(service, std::move(update), *l10n, screen);
    };
    m_services = std::make_unique<AppContextShellServices>(m_context, *account, std::move(dialogs), showUpdate);
    m_state = std::make_unique<ToviraShellScreenState>(*m_services);
    m_state->initState();
    if (auto *shell = qobject_cast<ToviraShellScreen *>(m_screen.data()))
        shell->setState(m_state.get());
}

void ShellScreenStateHost::detach()
{
    if (auto *shell = qobject_cast<ToviraShellScreen *>(m_screen.data()))
        shell->setState(nullptr);
    // The state goes before the services it reaches.
    if (m_state)
        m_state->dispose();
    m_state.reset();
    m_services.reset();
}
