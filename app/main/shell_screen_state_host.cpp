/*
 * Builds the main screen's account-bound objects when an account arrives and takes them down when
 * it goes. Attaching always detaches first, then makes the shell services, the state over them,
 * the file panel and, if asked for, the composer with its centre column. Each later object holds
 * references to earlier ones, so teardown runs roughly backwards: views are swapped out before the
 * states they show, and states go before their services. The screen itself stays through account
 * changes, which is why its slots get empty widgets in between.
 */
#include "main/shell_screen_state_host.h"

#include "l10n/tovira_localizations_context.h"
#include "main/account_context.h"
#include "main/app_context.h"
#include "main/app_context_file_panel_services.h"
#include "main/app_context_shell_services.h"
#include "providers/file_panel/tovira_file_panel_state.h"
#include "main/shell_composer_host.h"
#include "markdown/math_typesetter.h"
#include "platform/private_temp_folder.h"
#include "providers/centre/desktop_attachment_image_cache.h"
#include "providers/composer/composer_text_model.h"
#include "providers/composer/tovira_composer_state.h"
#include "providers/shell/tovira_shell_screen_state.h"
#include "screens/file_panel/file_panel_dialogs.h"
#include "screens/file_panel/right_panel.h"
#include "screens/shell/shell_message_dialogs.h"
#include "screens/shell/shell_centre_column.h"
#include "screens/shell/tovira_shell_screen.h"
#include "services/desktop/file_action_service.h"
#include "widgets/desktop_file_actions.h"
#include "screens/shell/shell_centre_threads.h"

#include "services/cloud/api_service.h"

#include <QtCore/QDir>
#include <QtCore/QMetaObject>
#include <QtCore/QUrl>
#include <QtWidgets/QWidget>

ShellScreenStateHost::ShellScreenStateHost(AppContext &context, QWidget *screen, ToviraLocalizationsContext &l10n,
                                           CentreParts centre)
    : QObject(screen)
    , m_context(context)
    , m_screen(screen)
    , m_l10n(l10n)
    , m_centre(centre)
{
    setObjectName(QStringLiteral("mainScreenState"));
    // The listener handles later changes; the direct call below takes the account that is already
    // there, if there is one.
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
    // Runs before the check, so a null or disposed account still clears what the previous one
    // left. That is how a sign-out empties the screen.
    detach();
    if (!account || account->isDisposed())
        return;
    // The callbacks below capture this pointer and not the host, so they do not depend on the
    // host's lifetime.
    ToviraLocalizationsContext *l10n = &m_l10n;
    auto dialogs = std::make_unique<ShellMessageDialogs>(m_screen.data(),
                                                         [l10n](const QString &source) { return l10n->tr(source); });
    QPointer<QWidget> screen = m_screen;
    // A plain lambda that returns the coroutine's task: its captures are passed on as arguments,
    // so a dialog still open does not need this lambda to exist.
    auto showUpdate = [l10n, screen](DesktopUpdateService &service, AppUpdateInfo update) {
        return runShellDesktopUpdateDialog(service, std::move(update), *l10n, screen);
    };
    m_services = std::make_unique<AppContextShellServices>(m_context, *account, std::move(dialogs), showUpdate);
    // The state keeps using the services it is given here, so they are made first and reset last.
    m_state = std::make_unique<ToviraShellScreenState>(*m_services);
    // A screen built anew (a language switch) opens on the session the one
    // before showed, once its list has it.
    m_state->adopt(account->takeScreenSessions());
    m_state->initState();
    if (auto *shell = qobject_cast<ToviraShellScreen *>(m_screen.data())) {
        shell->setState(m_state.get());
        // Must come before placeCentre, which dereferences m_filePanel. Both are limited to a
        // ToviraShellScreen, so for another kind of widget neither the panel nor the column is
        // made.
        attachFilePanel(*shell, *account);
    }
    // Without a placed centre there is no composer and composer() returns null. With one,
    // fileDrops is dereferenced here and must be set.
    if (m_centre.place) {
        m_composer = std::make_unique<ShellComposerHost>(m_context, *account, *m_state, m_screen.data(), m_l10n,
                                                         m_centre.voiceCalls, *m_centre.fileDrops);
        placeCentre();
    }
}

void ShellScreenStateHost::placeCentre()
{
    auto *shell = qobject_cast<ToviraShellScreen *>(m_screen.data());
    if (!shell)
        return;
    // Detaching resets the cache, so each attached account starts with an empty one.
    if (!m_imageCache)
        m_imageCache = std::make_unique<DesktopAttachmentImageCache>();
    ShellThreadParts parts{m_context.clock(), *m_centre.typesetter, m_l10n, *m_centre.fileActions, m_context.api(),
                           *m_filePanel};
    // Image bytes pass through files whose names others could guess: a
    // folder of the user's own. Without one the images stay plain tiles.
    const PrivateTempFolder folder =
        preparePrivateTempFolder(std::filesystem::path(QDir::tempPath().toStdU16String()), "tovira-images");
    if (!folder.error) {
        // Cache and folder are set together or not at all; the thread parts never get one without
        // the other.
        parts.imageCache = m_imageCache.get();
        // The path goes through UTF-16 in both directions, so a temp folder with non-ASCII
        // characters in its name does not depend on the narrow encoding.
        parts.imageTempFolder = QString::fromStdU16String(folder.path.u16string());
    }
    ToviraComposerState &composer = m_composer->state();
    // The model menu's settings entries open the settings at the AI page;
    // its Devin entry starts the Devin sign-in.
    QPointer<ToviraShellScreen> screen(shell);
    ToviraComposerView::Joins joins;
    joins.openModelSettings = [screen] {
        if (screen)
            screen->requestSettings(QStringLiteral("ai"));
    };
    // A bare pointer: it relies on detach replacing the column, which holds this callback, before
    // the composer host is reset.
    ShellComposerHost *host = m_composer.get();
    joins.startDevinLogin = [host] { host->startDevinLogin(); };
    auto *column = new ShellCentreColumn(shell, *m_state, composer, m_l10n, m_context.clock(),
                                         shellThreadFactory(parts, composer), std::move(joins));
    // Here the lifetimes run the other way. The composer host outlives the column during detach,
    // so its callback must check that the column is still there.
    QPointer<ShellCentreColumn> placed(column);
    m_composer->setFollowLatest([placed](const QString &sessionId) {
        if (placed)
            placed->followLatest(sessionId);
    });
    shell->setCentreWidget(column);
    // A user who has just signed in, or whose program started signed in,
    // types into the composer without clicking it first. Asked once the
    // screen is shown, which happens after this returns.
    QMetaObject::invokeMethod(
        column, [&composer] { composer.text().requestFocus(); }, Qt::QueuedConnection);
    // The screen's Ctrl+Enter and Meta+Enter send in every state.
    connect(shell, &ToviraShellScreen::sendRequested, column, [&composer] {
        // The column is the connection's context, so the connection ends with it. Tied to the
        // screen alone, it would survive an account change, keep a reference to a composer already
        // gone and add one more send per shortcut.
        startComposerDetached(LifetimeToken(), ComposerHooks{}, QStringLiteral("send_failed"), composer.sender().send());
    });
}

// Also runs when nothing is attached, as on the first attach, so each step checks for what it
// takes down.
void ShellScreenStateHost::detach()
{
    if (auto *shell = qobject_cast<ToviraShellScreen *>(m_screen.data())) {
        // The column reaches the composer and the state: it goes first.
        if (m_composer)
            shell->setCentreWidget(new QWidget(shell));
        shell->setState(nullptr);
    }
    // The composer host works on the screen state and the account, so it is disposed and destroyed
    // while m_state still exists.
    if (m_composer)
        m_composer->dispose();
    m_composer.reset();
    m_imageCache.reset();
    // The panel's view goes first, then the states before the services they
    // reach.
    if (auto *shell = qobject_cast<ToviraShellScreen *>(m_screen.data()); shell && m_filePanel)
    {
        auto *placeholder = new QWidget(shell);
        // The empty widget takes the slot's object name, so a lookup by that name still finds a
        // widget there.
        placeholder->setObjectName(QString::fromLatin1(ToviraShellScreen::kFilePanelSlotName));
        shell->setFilePanelWidget(placeholder);
    }
    // The panel state refers to both its own services and m_state, so it goes before either.
    m_filePanel.reset();
    m_filePanelServices.reset();
    if (m_state)
        m_state->dispose();
    m_state.reset();
    m_services.reset();
}

// Needs m_state to be set. The dialogs and file actions made here are handed over to the panel
// services, which detach releases.
void ShellScreenStateHost::attachFilePanel(ToviraShellScreen &shell, AccountContext &account)
{
    ToviraLocalizationsContext *l10n = &m_l10n;
    auto dialogs =
        std::make_unique<FilePanelDialogs>(&shell, [l10n](const QString &source) { return l10n->tr(source); });
    auto fileActions = std::make_unique<FileActionService>(
        std::make_shared<DesktopFileActions>(QPointer<QWidget>(&shell), shell.localizations()));
    m_filePanelServices = std::make_unique<AppContextFilePanelServices>(m_context, account, std::move(dialogs),
                                                                        std::move(fileActions));
    m_filePanel = std::make_unique<ToviraFilePanelState>(*m_state, *m_filePanelServices);
    // The panel is a child of the screen but refers to states owned by this host, so detach has to
    // replace it before those states are reset.
    shell.setFilePanelWidget(new RightPanel(shell.localizations(), *m_state, *m_filePanel, &shell));
}
