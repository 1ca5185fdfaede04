#include "main/tovira_frame.h"

#include "l10n/qt_own_translations.h"

#include "core/error_type_name.h"
#include "core/errors.h"
#include "core/task_value.h"
#include "core/with_timeout.h"
#include "l10n/tovira_localizations.h"
#include "l10n/tovira_localizations_context.h"
#include "main/account_context.h"
#include "main/app_context_app_services.h"
#include "main/deferred_service.h"
#include "main/shell_screen_state_host.h"
#include "markdown/math_typesetter.h"
#include "main/program_roots.h"
#include "platform/overlay_window_platform.h"
#include "providers/settings/desktop_update_checker.h"
#include "providers/settings/skill_pages_services.h"
#include "services/settings/model_preferences_service.h"
#include "screens/overlay/computer_control_overlay_window.h"
#include "services/computer_control/computer_control_overlay_channel.h"
#include "services/computer_control/computer_control_overlay_service.h"
#include "services/computer_control/region_picker_service.h"
#include "services/execution_host/opencode_execution_host_service.h"
#include "main/self_test_switch.h"
#include "providers/app/tovira_app_state.h"
#include "screens/frame/tovira_app_root_view.h"
#include "screens/frame/tovira_tray.h"
#include "screens/settings/app_ai_settings_services.h"
#include "services/cloud/auth_service.h"
#include "services/cloud/push_notification_service.h"
#include "services/voice/voice_call_service.h"
#include "services/desktop/download_service.h"
#include "services/desktop/file_action_service.h"
#include "services/desktop/notification_service.h"
#include "services/desktop/permission_service.h"
#include "services/desktop/single_instance_service.h"
#include "services/desktop/windows_brand_data_migration_service.h"
#include "services/diagnostics/detached_task.h"
#include "services/execution_host/execution_host_config.h"
#include "services/settings/locale_settings_service.h"
#include "services/voice/voice_audio_engine.h"
#include "services/voice/voice_call_platform_service.h"
#include "services/voice/voice_channels.h"
#include "theme/tovira_icons.h"
#include "widgets/desktop_file_actions.h"

#include <QtCore/QLocale>
#include <QtCore/QTextStream>
#include <QtCore/QTimer>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QMessageBox>

namespace {

void printFrameLine(const QString &line)
{
    QTextStream(stdout) << line << Qt::endl;
}

QCoro::Task<void> requestPermissionsForStart()
{
    co_await PermissionService::requestAll();
}

// Work started by the frame and awaited by nobody: a failure is one console
// line while the frame lives.
QCoro::Task<void> runFrameDetached(QPointer<ToviraFrame> owner, QString event, QCoro::Task<void> task)
{
    std::exception_ptr failure;
    try {
        co_await std::move(task);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && owner)
        printFailure(QStringLiteral("[main] ") + event + QStringLiteral(": "), failure);
}

} // namespace

AppFrameOptions AppFrameOptions::forCurrentUser(QStringList arguments)
{
    AppFrameOptions options;
    options.context = AppContextOptions::forCurrentUser();
    options.arguments = std::move(arguments);
    options.environment = currentEnvironment();
    bool ok = false;
    const uint port = options.environment.value(QStringLiteral("TOVIRA_SINGLE_INSTANCE_PORT")).toUInt(&ok);
    if (ok && port > 0 && port <= 65535)
        options.singleInstancePort = static_cast<quint16>(port);
    return options;
}

ToviraFrame::ToviraFrame(AppFrameOptions options, QObject *parent)
    : QObject(parent)
    , m_options(std::move(options))
{
    // The host configuration is read once; the composition root gets the
    // same one.
    if (!m_options.context.executionHost)
        m_options.context.executionHost = ExecutionHostConfig::fromEnvironment(m_options.environment, hostPathStyle());
    m_cloudMachine = m_options.context.executionHost->isCloudMachine();
    // Only the exact argument starts hidden.
    m_startMinimized = m_options.arguments.contains(QStringLiteral("--minimized"), Qt::CaseSensitive);
    m_voiceCallChannel = std::make_unique<VoiceCallChannel>();
    m_voiceAudioChannel = std::make_unique<VoiceAudioChannel>();
    m_voiceEngine = createVoiceAudioEngine(*m_voiceCallChannel, *m_voiceAudioChannel, m_options.environment);
    m_voicePlatform =
        std::make_unique<VoiceCallPlatformService>(*m_voiceCallChannel, *m_voiceAudioChannel, m_options.environment);
}

VoiceCallFactory ToviraFrame::voiceCalls()
{
    Clock &clock = m_options.context.clock ? *m_options.context.clock : Clock::system();
    return makeVoiceCallFactory(*m_voicePlatform, clock);
}

ToviraAppRootView *ToviraFrame::rootView() const
{
    return m_rootView.data();
}

ToviraFrame::~ToviraFrame()
{
    m_lifetime.reset();
    // The views and the root's state go before the roots they look at.
    if (m_overlayService)
        m_overlayService->dispose();
    m_overlayService.reset();
    m_overlayWindow.reset();
    m_overlayChannel.reset();
    m_tray.reset();
    m_window.reset();
    m_state.reset();
    // After the call pages: the engine answers its pending waits as it goes,
    // while the platform service the calls use is still there.
    m_voiceEngine.reset();
    m_voicePlatform.reset();
    m_updateChecker.reset();
    m_qtTranslations.reset();
    m_l10n.reset();
    m_appServices.reset();
    if (m_singleInstance)
        m_singleInstance->dispose();
    m_singleInstance.reset();
    m_roots.reset();
    // Last: a new start may run as soon as the lock goes.
    m_instanceLock.reset();
}

QCoro::Task<std::optional<int>> ToviraFrame::start()
{
    const LifetimeToken alive = m_lifetime->token();

    const QString brandRoot = m_options.brandDataRoot.value_or(m_options.environment.value(QStringLiteral("APPDATA")));
    try {
        co_await WindowsBrandDataMigrationService::migrateIfNeeded(brandRoot, QString());
    } catch (...) {
        // The marker stays unwritten: the next start tries again.
        printFrameLine(QStringLiteral("[brand-migration] failed: ") + currentErrorTypeName());
    }
    if (!alive)
        co_return std::nullopt;

    // Windows without a parent (file pickers, the overlay) show the
    // application's icon too.
    if (!m_cloudMachine)
        QGuiApplication::setWindowIcon(toviraAppIcon());
    m_window = std::make_unique<ToviraMainWindow>(
        m_cloudMachine ? MainWindowProfile::cloudMachine : MainWindowProfile::desktop,
        isHeadlessRun(m_options.environment));

    // A second start of this user's program shows the first one's window
    // and ends before any service of its own exists. The lock in the user's
    // own runtime folder decides which start runs; the running instance is
    // reached through its endpoint beside the lock, which no other user and
    // no web page can reach.
    Clock &systemClock = Clock::system();
    Clock &clock = m_options.context.clock ? *m_options.context.clock : systemClock;
    const quint16 port = m_options.singleInstancePort;
    QStringList refusedFolders;
    const QStringList lockFolders = m_options.instanceLockFolder
                                        ? QStringList{*m_options.instanceLockFolder}
                                        : SingleInstanceLock::candidateFolders(m_options.environment, &refusedFolders);
    for (const QString &refused : refusedFolders)
        printFrameLine(QStringLiteral("[main] not a runtime folder of this user's own: ") + refused);
    std::unique_ptr<SingleInstanceLock> lock = SingleInstanceLock::acquireFirst(lockFolders, port);
    if (lock->outcome() == SingleInstanceLock::Outcome::unavailable) {
        // Without a lock nothing keeps a second instance from running on the
        // same account: no start at all rather than two.
        printFrameLine(QStringLiteral("[main] cannot keep Tovira to one instance, not starting: ") + lock->error());
        if (!m_cloudMachine && !m_window->isHeadless()) {
            const ToviraLocalizations texts{QLocale::system()};
            QPointer<QMessageBox> box = new QMessageBox(
                QMessageBox::Critical, QStringLiteral("Tovira"),
                texts.text(QStringLiteral("Tovira 无法确保只运行一个：没有只属于你的运行文件夹，因此不会启动。")),
                QMessageBox::Ok);
            box->setObjectName(QStringLiteral("singleInstanceRefusal"));
            box->setAttribute(Qt::WA_DeleteOnClose);
            const Completer<void> answered;
            QObject::connect(box.data(), &QDialog::finished, box.data(), [answered] { answered.complete(); });
            box->show();
            co_await answered;
            if (!alive)
                co_return std::nullopt;
        }
        co_return 1;
    }
    const QString endpoint = SingleInstanceService::endpointPath(lock->folder(), port);
    if (lock->outcome() == SingleInstanceLock::Outcome::heldByAnother) {
        const bool shown = co_await SingleInstanceService::showExistingInstance(systemClock, endpoint);
        if (!alive)
            co_return std::nullopt;
        if (shown) {
            printFrameLine(QStringLiteral("[main] Tovira instance already running, focusing existing window"));
            co_return 0;
        }
        printFrameLine(QStringLiteral("[main] Tovira instance already running, but it did not answer; its window was not shown"));
        co_return 1;
    }
    m_instanceLock = std::move(lock);
    m_singleInstance = std::make_unique<SingleInstanceService>(endpoint, systemClock);
    // Without its endpoint the program runs on; the lock still keeps every
    // later start from running.
    if (!m_singleInstance->start())
        printFrameLine(QStringLiteral("[main] single-instance endpoint ") + endpoint
                       + QStringLiteral(" cannot listen; running without it"));

    m_roots = std::make_unique<ProgramRoots>(m_options.context);
    AppContext &context = m_roots->context();
    QPointer<ToviraFrame> self(this);
    AppContextAppServices::Quit quit;
    quit.stop = [self]() -> QCoro::Task<void> {
        if (!self)
            return finishedTask();
        return self->stopWithinDeadline();
    };
    quit.exit = [self](int code) {
        if (self)
            self->requestExit(code);
    };
    m_appServices = std::make_unique<AppContextAppServices>(context, std::move(quit));
    m_l10n = std::make_unique<ToviraLocalizationsContext>(context.localeSettings(), QLocale::system());
    m_qtTranslations = std::make_unique<QtOwnTranslations>(*m_l10n);
    FileActionServiceOptions fileActionOptions;
    fileActionOptions.documentsFolder = m_options.context.documentsFolder;
    m_fileActions = std::make_unique<FileActionService>(
        std::make_shared<DesktopFileActions>(QPointer<QWidget>(m_window.get()), *m_l10n), std::move(fileActionOptions));
    m_state = std::make_unique<ToviraAppState>(
        *m_appServices, clock, m_cloudMachine, [this] { return m_tray && m_tray->isIconVisible(); },
        &m_singleInstance->showWindowRequests());
    connect(m_state.get(), &ToviraAppState::showWindowRequested, m_window.get(), &ToviraMainWindow::showAndFocus);
    connect(m_state.get(), &ToviraAppState::hideWindowRequested, m_window.get(), &QWidget::hide);
    connect(m_state.get(), &ToviraAppState::quitting, this, [this] {
        m_tray.reset();
        m_window->allowClose();
        m_window->close();
    });
    connect(m_window.get(), &ToviraMainWindow::closeRequested, this,
            [this] { startInBackground(QStringLiteral("close_failed"), m_state->onWindowClose()); });
    connect(m_window.get(), &ToviraMainWindow::filesDropped, this,
            [this](const FileDrop &drop) { m_fileDrops.publish(drop); });
    if (!m_cloudMachine) {
        // The main screen's state lives with the screen.
        ToviraLocalizationsContext *l10n = m_l10n.get();
        FileActionService *fileActions = m_fileActions.get();
        VoiceCallFactory voiceCalls = this->voiceCalls();
        Broadcast<FileDrop> *fileDrops = &m_fileDrops;
        m_typesetter = std::make_unique<MathTypesetter>();
        MathTypesetter *typesetter = m_typesetter.get();
        auto attachMainScreen = [&context, l10n, fileActions, voiceCalls, fileDrops, typesetter](QWidget *screen) {
            new ShellScreenStateHost(
                context, screen, *l10n,
                ShellScreenStateHost::CentreParts{true, fileActions, voiceCalls, fileDrops, typesetter});
        };
        m_rootView = new ToviraAppRootView(*m_state, context.auth(), *m_l10n, nullptr, attachMainScreen);
        ToviraLocalizationsContext &pageL10n = *m_l10n;
        // The AI page reaches the process-wide kernel managers and updater.
        auto aiSettings = std::make_shared<AppAiSettingsServices>(AppAiSettingsServiceParts{
            context.clock(), context.preferences(), context.credentials(),
            context.modelPreferences().codexModelUpdates(), context.api(), context.devices(), context.codex(),
            context.devin(), context.claude(), context.antigravity(), &context.codexRuntimeUpdater()});
        m_updateChecker = std::make_unique<DesktopUpdateServiceChecker>(context.desktopUpdates(), context.api());
        DesktopUpdateServiceChecker *updateChecker = m_updateChecker.get();
        // The rules and skills pages reach the account's session list as it is
        // when they ask, since the account changes under the open window.
        auto skillPages = std::make_shared<SkillPagesServices>(SkillPagesServices{
            context.api(), context.clock(), context.replyRules(), context.skillMarketplaceCache(),
            context.skillComponentInstallers(),
            [&context] { return context.modelPreferences().readSelectedModelRef().source == ModelSource::userApi; },
            [&context]() -> AccountSessionRepository * {
                return context.account() ? &context.account()->sessions() : nullptr;
            }});
        QPointer<ToviraFrame> frame(this);
        m_rootView->setSettingsFactory([&context, &pageL10n, aiSettings, skillPages, updateChecker, frame](
                                           QWidget *parent, const QString &destination) {
            const AppSettingsPageServiceParts parts{context.clock(),        context.preferences(),
                                                    context.auth(),         context.api(),
                                                    context.devices(),      context.recycleArea(),
                                                    context.generalSettings(), context.localeSettings(),
                                                    context.notifications(), pageL10n, aiSettings.get(),
                                                    skillPages.get(),
                                                    [frame] { return frame && frame->m_tray && frame->m_tray->isIconVisible(); }};
            return new AppSettingsScreen(parts, updateChecker, destination, parent);
        });
        m_window->setContent(m_rootView);
        m_tray = std::make_unique<ToviraTray>(*m_l10n);
        connect(m_tray.get(), &ToviraTray::menuItemChosen, this, [this](const QString &key) {
            startInBackground(QStringLiteral("tray_failed"), m_state->onTrayMenuItemClick(key));
        });
        connect(m_tray.get(), &ToviraTray::iconClicked, this,
                [this] { startInBackground(QStringLiteral("tray_failed"), m_state->onTrayShow()); });
        m_tray->show();
        startComputerControlOverlay(context);
    }
    // The return to the foreground.
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive && m_state)
            m_state->didResume();
    });
    connect(m_window.get(), &ToviraMainWindow::firstFramePainted, this, &ToviraFrame::onFirstFrame);
    if (!m_cloudMachine && !m_startMinimized && !m_window->isHeadless())
        m_window->showAndFocus();
    else
        // Nothing is painted; the first frame is the first turn of the loop.
        QTimer::singleShot(0, this, &ToviraFrame::onFirstFrame);

    co_await m_roots->start();
    if (!alive)
        co_return std::nullopt;
    m_rootsStarted.complete();
    printFrameLine(QStringLiteral("[main] services started; waiting for the main window"));
    co_return std::nullopt;
}

namespace {

QCoro::Task<void> applyLocalOverlayAction(OpenCodeExecutionHostService *host, QString action)
{
    co_await host->computerControl().handleLocalComputerControlAction(std::move(action), std::nullopt);
}

} // namespace

void ToviraFrame::startComputerControlOverlay(AppContext &context)
{
    m_regionPicker = std::make_unique<RegionPickerService>();
    m_overlayChannel = std::make_unique<ComputerControlOverlayChannel>();
    // Click-through, placement by the active window and the hot key need
    // the native window system (X11 or Windows); under Wayland or offscreen
    // the bar has its buttons only.
    const QString platform = QGuiApplication::platformName();
    const bool native = platform == u"xcb" || platform == u"windows";
    m_overlayWindow = std::make_unique<ComputerControlOverlayWindow>(*m_overlayChannel, *m_l10n,
                                                                     createOverlayWindowPlatform(native));
    OpenCodeExecutionHostService *host = &context.executionHost();
    m_overlayService = std::make_unique<ComputerControlOverlayService>(
        context.api(), *m_overlayChannel, context.diagnosticLog(),
        [host](QString action) { return applyLocalOverlayAction(host, std::move(action)); });
    m_overlayService->start(host->computerControlStates());
}

void ToviraFrame::onFirstFrame()
{
    if (m_firstFrameSeen)
        return;
    m_firstFrameSeen = true;
    // A cloud machine's host starts with the roots; nothing else runs.
    if (m_cloudMachine) {
        m_window->hide();
        m_deferredDone = true;
        return;
    }
    // The formula engine takes a good part of a second to start: it starts
    // now, on its own thread, so that the first formula shown need not wait.
    if (m_typesetter)
        m_typesetter->warmUp();
    startInBackground(QStringLiteral("deferred_services_failed"), runDeferredServices());
}

QCoro::Task<void> ToviraFrame::runDeferredServices()
{
    const LifetimeToken alive = m_lifetime->token();
    // The batch needs the stored sign-in read.
    co_await m_rootsStarted;
    if (!alive || m_stopping)
        co_return;
    AppContext &context = m_roots->context();
    // The first starts of the account's sender and sync ran with the
    // sign-in (the roots start the account's context); these four run side
    // by side and each reports its own failure.
    QCoro::Task<void> sessionRefresh =
        runDeferredService(QStringLiteral("session refresh"), context.auth().refreshSessionAfterStartup());
    QCoro::Task<void> permissions =
        runDeferredService(QStringLiteral("permissions"), requestPermissionsForStart());
    QCoro::Task<void> downloads = runDeferredService(QStringLiteral("downloads"), context.downloads().init());
    QCoro::Task<void> notifications =
        runDeferredService(QStringLiteral("notifications"), context.notifications().init());
    co_await sessionRefresh;
    co_await permissions;
    co_await downloads;
    co_await notifications;
    if (!alive || m_stopping)
        co_return;
    // The session refresh may have signed the user out.
    if (context.auth().isLoggedIn()) {
        if (AccountContext *account = context.account())
            co_await runDeferredService(QStringLiteral("account context"), account->start());
        if (!alive || m_stopping)
            co_return;
        co_await runDeferredService(QStringLiteral("push registration"),
                                    context.push().syncForAuthenticatedAccount(context.auth().token()));
        if (!alive)
            co_return;
    }
    m_deferredDone = true;
}

void ToviraFrame::requestQuit()
{
    if (m_state) {
        startInBackground(QStringLiteral("quit_failed"), m_state->quit());
        return;
    }
    // Asked to end before the root exists: stop what there is and go.
    QPointer<ToviraFrame> self(this);
    auto stopThenExit = [](QPointer<ToviraFrame> frame) -> QCoro::Task<void> {
        co_await frame->stopWithinDeadline();
        if (frame)
            frame->requestExit(0);
    };
    startInBackground(QStringLiteral("quit_failed"), stopThenExit(self));
}

QCoro::Task<void> ToviraFrame::stopWithinDeadline()
{
    if (m_stopping || !m_roots)
        co_return;
    m_stopping = true;
    // The settings pages reach the services that stop below: they go first,
    // so that no check of theirs comes back to services already gone.
    if (m_rootView)
        m_rootView->dropSettings();
    const LifetimeToken alive = m_lifetime->token();
    Clock &clock = m_roots->context().clock();
    bool stopped = false;
    try {
        stopped = co_await finishesWithin(clock, kStopDeadline, m_roots->stop());
    } catch (...) {
        printFailure(QStringLiteral("[main] stopping the services failed: "), std::current_exception());
        stopped = true;
    }
    if (!alive)
        co_return;
    if (!stopped)
        printFrameLine(QStringLiteral("[main] services did not stop within 5 s; ending them now"));
    if (m_singleInstance)
        co_await m_singleInstance->stop();
}

void ToviraFrame::requestExit(int code)
{
    // After the current event: the caller may still be inside a signal of
    // an object the exit tears down.
    QMetaObject::invokeMethod(this, [this, code] { Q_EMIT exitRequested(code); }, Qt::QueuedConnection);
}

void ToviraFrame::startInBackground(const QString &event, QCoro::Task<void> task)
{
    runFrameDetached(QPointer<ToviraFrame>(this), event, std::move(task));
}
