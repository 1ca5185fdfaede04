#include "main/shell_screen_state_host.h"

#include "main/account_context.h"
#include "main/app_context.h"
#include "main/app_context_shell_services.h"
#include "main/shell_composer_host.h"
#include "markdown/math_typesetter.h"
#include "providers/composer/tovira_composer_state.h"
#include "providers/shell/tovira_shell_screen_state.h"
#include "screens/shell/shell_message_dialogs.h"
#include "screens/shell/shell_centre_column.h"
#include "screens/shell/tovira_shell_screen.h"
#include "screens/shell/shell_centre_threads.h"

#include "services/cloud/api_service.h"

#include <QtCore/QUrl>
#include <QtWidgets/QWidget>

ShellScreenStateHost::ShellScreenStateHost(AppContext &context, QWidget *screen, Translate translate,
                                           CentreParts centre)
    : QObject(screen)
    , m_context(context)
    , m_screen(screen)
    , m_translate(std::move(translate))
    , m_centre(centre)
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
    auto dialogs = std::make_unique<ShellMessageDialogs>(m_screen.data(), m_translate);
    m_services = std::make_unique<AppContextShellServices>(m_context, *account, std::move(dialogs));
    m_state = std::make_unique<ToviraShellScreenState>(*m_services);
    m_state->initState();
    if (auto *shell = qobject_cast<ToviraShellScreen *>(m_screen.data()))
        shell->setState(m_state.get());
    if (m_centre.l10n) {
        m_composer = std::make_unique<ShellComposerHost>(m_context, *account, *m_state, m_screen.data());
        placeCentre();
    }
}

void ShellScreenStateHost::placeCentre()
{
    auto *shell = qobject_cast<ToviraShellScreen *>(m_screen.data());
    if (!shell)
        return;
    if (!m_typesetter)
        m_typesetter = std::make_unique<MathTypesetter>();
    const ShellThreadParts parts{m_context.clock(), *m_typesetter, *m_centre.l10n, m_centre.fileActions,
                                 QUrl(m_context.api().baseUrl())};
    ToviraComposerState &composer = m_composer->state();
    auto *column = new ShellCentreColumn(shell, *m_state, composer, *m_centre.l10n, shellThreadFactory(parts, composer));
    QPointer<ShellCentreColumn> placed(column);
    m_composer->setFollowLatest([placed](const QString &sessionId) {
        if (placed)
            placed->followLatest(sessionId);
    });
    shell->setCentreWidget(column);
    // The screen's Ctrl+Enter and Meta+Enter send in every state.
    connect(shell, &ToviraShellScreen::sendRequested, column, [&composer] {
        startComposerDetached(LifetimeToken(), ComposerHooks{}, QStringLiteral("send_failed"), composer.sender().send());
    });
}

void ShellScreenStateHost::detach()
{
    if (auto *shell = qobject_cast<ToviraShellScreen *>(m_screen.data())) {
        // The column reaches the composer and the state: it goes first.
        if (m_composer)
            shell->setCentreWidget(new QWidget(shell));
        shell->setState(nullptr);
    }
    if (m_composer)
        m_composer->dispose();
    m_composer.reset();
    // The state goes before the services it reaches.
    if (m_state)
        m_state->dispose();
    m_state.reset();
    m_services.reset();
}
