/*
 * Builds the composer's state for one account and keeps it in step with the main screen. Parts
 * answers the state's model and account questions out of the two contexts; the constructor hands
 * it over with a set of hooks, makes the state and connects the screen's signals. A workspace
 * change reaches followSelection, which stores the draft of the session left and picks text and
 * model for the new one. Work nobody awaits goes through startComposerDetached with a token of
 * m_lifetime. The screen and the account must still exist when dispose() runs, since it reads from
 * one and hands unsent work to the other.
 */
#include "main/shell_composer_host.h"

#include "providers/composer/composer_platform_server.h"
#include "services/execution_host/replies/opencode_reply_runner.h"


#include "agent_kernel/antigravity/antigravity_kernel_adapter.h"
#include "agent_kernel/antigravity/antigravity_kernel_manager.h"
#include "agent_kernel/claude/claude_kernel_adapter.h"
#include "agent_kernel/claude/claude_kernel_manager.h"
#include "agent_kernel/codex/codex_kernel_adapter.h"
#include "agent_kernel/codex/codex_kernel_manager.h"
#include "agent_kernel/devin/devin_kernel_adapter.h"
#include "agent_kernel/devin/devin_kernel_manager.h"
#include "core/errors.h"
#include "main/account_context.h"
#include "main/app_context.h"
#include "main/shell_voice_call_page.h"
#include "providers/chat/message_provider.h"
#include "providers/composer/api_composer_suggestion_sources.h"
#include "providers/composer/composer_drafts.h"
#include "providers/composer/composer_paste.h"
#include "providers/composer/tovira_composer_state.h"
#include "providers/shell/tovira_shell_screen_state.h"
#include "screens/composer/qt_composer_clipboard.h"
#include "screens/frame/tovira_main_window.h"
#include "screens/composer/qt_composer_file_picker.h"
#include "screens/composer/qt_composer_image_codec.h"
#include "screens/settings/app_ai_settings_services.h"
#include "services/account_sync/account_session_repository.h"
#include "services/account_sync/account_sync_coordinator.h"
#include "services/account_sync/chat_draft_store.h"
#include "services/account_sync/session_agent_profile_sync_service.h"
#include "services/cloud/api_service.h"
#include "services/cloud/auth_service.h"
#include "services/cloud/routes/api_command_routes.h"
#include "services/cloud/routes/api_profile_routes.h"
#include "services/cloud/routes/api_reply_rule_routes.h"
#include "services/settings/model_preferences_service.h"

#include <QtCore/QDebug>

namespace {

// Asks the kernels one after another and stops at the first that answers true, so at most one of
// them ends a turn. The session id is taken by value because the coroutine needs it after each
// wait; the context is a plain pointer and must outlive the task.
QCoro::Task<void> composerHostInterrupt(AppContext *context, QString sessionId)
{
    // The turn ends where it runs: a kernel of this desktop first, else the
    // cloud, which passes it on to the device that runs it. Each kernel's
    // answer is awaited as a named task into a named flag: a task awaited as
    // a temporary in an if's condition resumed a freed frame with g++ 12.
    QCoro::Task<bool> codex = context->codex().adapter().interruptSession(sessionId);
    const bool onCodex = co_await std::move(codex);
    if (onCodex)
        co_return;
    QCoro::Task<bool> devin = context->devin().adapter().interruptSession(sessionId);
    const bool onDevin = co_await std::move(devin);
    if (onDevin)
        co_return;
    QCoro::Task<bool> claude = context->claude().adapter().interruptSession(sessionId);
    const bool onClaude = co_await std::move(claude);
    if (onClaude)
        co_return;
    QCoro::Task<bool> antigravity = context->antigravity().adapter().interruptSession(sessionId);
    const bool onAntigravity = co_await std::move(antigravity);
    // Without a sign-in there is no cloud to ask, so an interrupt that no kernel took ends quietly
    // here.
    if (onAntigravity || !context->auth().isLoggedIn())
        co_return;
    QCoro::Task<Json> cloud = api_routes::interruptSession(context->api(), sessionId);
    co_await std::move(cloud);
}

// Drops the answer, as composerHostSync below drops its flag, so that the task fits the Task<void>
// that detached work is started with. A failure still passes through the co_await.
QCoro::Task<void> composerHostDrop(QCoro::Task<ToviraComposerPaste::ChannelAnswer> answer)
{
    co_await std::move(answer);
}

// The host is held by a QPointer because it may be deleted while the models initialise; the
// profile is then not reloaded. The reload has to wait for the initialisation, or the remembered
// choice could replace the session's own profile.
QCoro::Task<void> composerHostInitializeModels(QPointer<ShellComposerHost> host, QCoro::Task<void> initializing)
{
    co_await std::move(initializing);
    if (host)
        co_await host->reloadSelectedProfile();
}

QCoro::Task<void> composerHostSync(QCoro::Task<bool> sync)
{
    co_await std::move(sync);
}

} // namespace

// The services the composer's state reaches, over the two contexts.
class ShellComposerHost::Parts final : public ComposerModelServices {
public:
    // Both contexts are kept by reference, so they must outlive this object. The account is needed
    // up to the end, as dispose() reaches it through m_account.
    Parts(AppContext &context, AccountContext &account, QWidget *window, const ToviraLocalizationsContext &l10n)
        : m_context(context)
        , m_account(account)
        , suggestions(context.api(), context.replyRules())
        , uploader(account.sync())
        , picker(window, l10n)
        , kernels(AppAiSettingsServiceParts{context.clock(), context.preferences(), context.credentials(),
                                            context.modelPreferences().codexModelUpdates(), context.api(),
                                            context.devices(), context.codex(), context.devin(), context.claude(),
                                            context.antigravity(), nullptr})
    {
    }

    bool isLoggedIn() const override { return m_context.auth().isLoggedIn(); }
    bool hasRestorableSession() const override { return m_context.auth().hasRestorableSession(); }
    QString accountEmail() const override { return m_context.auth().email(); }
    QString apiBaseUrl() const override { return m_context.api().baseUrl(); }
    PreferenceStore &preferences() override { return m_context.preferences(); }
    ModelPreferencesService &modelPreferences() override { return m_context.modelPreferences(); }
    // Reads the profile from the account's session repository, while getSessionAgentProfile asks
    // the cloud API for it. The two can differ, and it is for the caller to weigh them.
    QCoro::Task<std::optional<SessionAgentProfileState>> loadDatabaseProfile(QString sessionId) override
    {
        return m_account.sessions().loadAgentProfile(std::move(sessionId));
    }
    QCoro::Task<SessionAgentProfileState> getSessionAgentProfile(QString sessionId) override
    {
        return api_routes::getSessionAgentProfile(m_context.api(), std::move(sessionId));
    }
    QCoro::Task<SessionAgentProfileState> updateSessionAgentProfile(QString sessionId, AiKernel kernel,
                                                                    QString modelSource, QString modelId,
                                                                    QString effort, qint64 expectedRevision) override
    {
        api_routes::AgentProfileSaveOptions options;
        options.reasoningEffort = std::move(effort);
        options.revision = expectedRevision;
        return api_routes::updateSessionAgentProfile(m_context.api(), std::move(sessionId), kernel,
                                                     std::move(modelSource), std::move(modelId), options);
    }
    QCoro::Task<void> updateAccountAgentDefault(AiKernel kernel, QString modelSource, QString modelId,
                                                QString effort) override
    {
        co_await api_routes::updateAccountAgentDefault(m_context.api(), kernel, std::move(modelSource),
                                                       std::move(modelId), std::move(effort));
    }
    // The settings page's kernels: one way to a kernel's model list.
    QCoro::Task<QList<KernelModelOption>> listModels(AiKernel kernel) override
    {
        return kernels.kernel(kernel).listModels();
    }
    void reportAccountError(AiKernel kernel, std::exception_ptr failure) override
    {
        kernels.kernel(kernel).reportAccountError(failure);
    }
    QCoro::Task<KernelAccountStatus> initializeAccount(AiKernel kernel) override
    {
        return kernels.kernel(kernel).initializeAccount();
    }
    KernelAccountStatus accountStatus(AiKernel kernel) override { return kernels.kernel(kernel).accountStatus(); }
    QCoro::Task<void> startLogin(AiKernel kernel) override
    {
        // The challenge is dropped: the caller learns only that the login was started or that it
        // threw. A sign-in that follows is noticed by followKernel through the kernel's status.
        QCoro::Task<KernelLoginChallenge> login = kernels.kernel(kernel).startLogin();
        co_await std::move(login);
    }
    QCoro::Task<void> refreshKelvraModels() override
    {
        return m_context.modelPreferences().refreshKelvraModels(m_context.api());
    }
    // The main screen starts no local model runtimes of its own yet.
    QCoro::Task<void> stopLocalRuntimes() override { co_return; }

    AppContext &m_context;
    AccountContext &m_account;
    ApiComposerSuggestionSources suggestions;
    AccountSyncAttachmentUploader uploader;
    QtComposerImageCodec codec;
    QtComposerClipboard clipboard;
    QtComposerFilePicker picker;
    AppAiSettingsServices kernels;
};

ShellComposerHost::ShellComposerHost(AppContext &context, AccountContext &account, ToviraShellScreenState &shell,
                                     QWidget *window, const ToviraLocalizationsContext &l10n,
                                     VoiceCallFactory voiceCalls, Broadcast<FileDrop> &fileDrops)
    : m_context(context)
    , m_shell(shell)
    , m_parts(std::make_unique<Parts>(context, account, window, l10n))
{
    ToviraShellScreenState *shellState = &shell;
    AccountContext *accountContext = &account;
    ToviraComposerState::Services services{context.clock(), m_parts->suggestions, m_parts->uploader, m_parts->codec,
                                           m_parts->clipboard};
    // The picker here and modelServices below are plain pointers into m_parts, so m_parts must
    // outlive the state made from these services.
    services.picker = &m_parts->picker;
    services.draftStore = [accountContext](const QString &sessionId) -> ChatDraftStore & {
        return accountContext->draftStore(sessionId);
    };
    services.draftChanges = &account.draftStorage().changes();
    // Read once, as the screen is built; Parts::accountEmail() asks the auth service again on each
    // call.
    services.accountEmail = context.auth().email();
    // The hooks are copied into work that may end after the screen's state
    // (an attachment's cancel at quit): each one checks that it still is.
    QPointer<ToviraShellScreenState> liveShell(shellState);
    // With the screen gone the id is empty, which reads the same as the start canvas with no
    // session selected.
    services.hooks.selectedSessionId = [liveShell] {
        return liveShell ? liveShell->workspace().selectedSessionId() : QString();
    };
    services.hooks.ensureSession = [this] { return ensureComposerSession(); };
    services.hooks.showInlineError = [liveShell](const QString &error) {
        if (liveShell)
            liveShell->showInlineError(error);
    };
    services.hooks.printLine = [liveShell](const QString &line) {
        if (liveShell)
            liveShell->services().printLine(line);
        else
            qWarning().noquote() << line;
    };
    services.hooks.recordIgnoredFailure = [liveShell](const QString &event, std::exception_ptr failure) {
        if (liveShell)
            liveShell->services().recordIgnoredFailure(event, failure);
        else
            printFailure(QStringLiteral("[composer] ") + event + QStringLiteral(": "), failure);
    };
    services.chatFor = [shellState](const QString &sessionId) -> std::shared_ptr<ComposerChat> {
        if (shellState->isDisposed())
            return nullptr;
        return std::make_shared<MessageProviderComposerChat>(shellState->providerFor(sessionId));
    };
    services.followLatest = [this](const QString &sessionId) { m_followLatest(sessionId); };
    AppContext *appContext = &context;
    services.interruptSession = [appContext](QString sessionId) {
        return composerHostInterrupt(appContext, std::move(sessionId));
    };
    services.modelServices = m_parts.get();
    services.voice.selectedSession = [shellState] { return shellState->workspace().selectedSession(); };
    // The token is read at each call and not captured, so a call made later uses the one the API
    // service holds then.
    services.voice.authToken = [appContext] { return appContext->api().authToken(); };
    services.voice.providerFor = [shellState](const QString &sessionId) -> MessageProvider * {
        return shellState->isDisposed() ? nullptr : &shellState->providerFor(sessionId);
    };
    QPointer<ToviraShellScreenState> openShell(shellState);
    // Null stands for a screen that is disposed or already deleted, so the voice code has to
    // accept a missing provider.
    services.voice.openProvider = [openShell](const QString &sessionId) -> MessageProvider * {
        return openShell && !openShell->isDisposed() ? openShell->provider(sessionId) : nullptr;
    };
    // The page is opened long after this constructor, when the window may be gone, hence the
    // QPointer. The texts are held by a plain pointer and must live as long as the state can open
    // a page.
    QPointer<QWidget> pageParent(window);
    const ToviraLocalizationsContext *texts = &l10n;
    services.voice.openPage = [appContext, pageParent, texts, voiceCalls](VoiceCallPageRequest request) {
        return showVoiceCallPage(pageParent, appContext->api(), appContext->clock(), *texts, voiceCalls,
                                 std::move(request));
    };
    m_state = std::make_unique<ToviraComposerState>(std::move(services));
    // What the screen this one replaces left unsent (a language switch).
    m_state->attachments().adopt(account.takeComposerAttachments());

    ToviraComposerModels *models = m_state->models();
    // The states are set directly and not through followKernel, so no model list is loaded here;
    // initializeModels at the end of the constructor sees to the models. They also give
    // followKernel a true earlier state to compare the next change with.
    for (AiKernel kernel : {AiKernel::codex, AiKernel::devin, AiKernel::claudeCode, AiKernel::antigravity})
        models->setKernelStatus(kernel, shell.kernels().status(kernel).state);
    // The accounts and model lists are read as the workspace starts, and
    // again after the settings window, where they may have changed.
    connect(&shell, &ToviraShellScreenState::workspaceInitializing, this, &ShellComposerHost::initializeModels);
    // The same signal drives both slots and tells neither what changed, so each compares with what
    // it saw last and returns when nothing of its own differs.
    connect(&shell.workspace(), &ToviraShellWorkspace::changed, this, &ShellComposerHost::followSelection);
    connect(&shell.workspace(), &ToviraShellWorkspace::changed, this, &ShellComposerHost::loadListedDrafts);
    // The session settings offer cloud development only for a model that
    // does not come from the user's own endpoint.
    connect(models, &ToviraComposerModels::changed, this, [this, models] {
        // Runs on each change of the model choice, since the choice decides both what the session
        // settings offer and whether a platform server is worth starting ahead.
        m_shell.setUserApiSelected(models->selection().userApiSelected);
        startPlatformServerAhead();
    });
    // The sidebar marks the sessions with a draft.
    ToviraComposerDrafts *drafts = &m_state->drafts();
    connect(drafts, &ToviraComposerDrafts::draftMarkersChanged, this,
            [this, drafts] { m_shell.setDraftSessionIds(drafts->draftSessionIds()); });
    connect(&shell.kernels(), &ToviraShellKernels::statusesChanged, this, [this] {
        // The signal does not say which kernel changed, so all four are gone through; followKernel
        // ignores those whose state is the same as before.
        for (AiKernel kernel : {AiKernel::codex, AiKernel::devin, AiKernel::claudeCode, AiKernel::antigravity})
            followKernel(int(kernel));
    });
    connect(&shell, &ToviraShellScreenState::profileSyncDue, this, [this] {
        if (m_state->models()->profilePending())
            startComposerDetached(m_lifetime.token(), {}, QStringLiteral("agent_profile_sync_failed"),
                                  composerHostSync(m_state->models()->syncPendingSelectedProfile()));
    });
    connect(&shell, &ToviraShellScreenState::backgrounded, this,
            [this] { m_state->drafts().flushCurrentComposerDraft(); });
    // updates() belongs to the class and not to this account's objects, so it can go on sending
    // after this screen. The subscription kept here is what dispose() clears to end that.
    m_subscriptions.push_back(SessionAgentProfileSyncService::updates().listen(
        [this](const SessionAgentProfileState &profile) { m_state->models()->handleSynchronizedAgentProfile(profile); }));
    // A reply rule saved in the settings is offered by "@" at once, in the
    // session that stays selected, even when the save ends after the user
    // left the settings.
    m_subscriptions.push_back(
        context.replyRules().saved().listen([this](const QString &) { loadSelectedReplyRules(); }));
    m_subscriptions.push_back(context.modelPreferences().codexModelUpdates().listen(
        [this](const QList<KernelModelOption> &options) { m_state->models()->handleCodexModelCatalogUpdate(options); }));
    // The window's drops reach the composer as the runner's drop channel
    // delivers them: the composer keeps those that land on its box.
    m_subscriptions.push_back(fileDrops.listen([this](const FileDrop &drop) {
        if (m_disposed)
            return;
        // The paste handler takes its arguments as a channel call would bring them, in a variant
        // map. Two files dropped at x 120, y 40 become "paths" with two strings, "x" 120 and "y"
        // 40.
        QVariantList paths;
        for (const QString &path : drop.paths)
            paths << path;
        const QVariantMap arguments{{QStringLiteral("paths"), paths},
                                    {QStringLiteral("x"), drop.x},
                                    {QStringLiteral("y"), drop.y}};
        startComposerDetached(m_lifetime.token(), {}, QStringLiteral("drop_failed"),
                              composerHostDrop(m_state->paste().handleNativeClipboardShortcut(
                                  QStringLiteral("dropFiles"), arguments)));
    }));
    // The signals connected above report only later changes, so a session already selected and a
    // list already loaded are picked up by hand. This comes last because all three calls use
    // m_state.
    followSelection();
    loadListedDrafts();
    initializeModels();
}

ShellComposerHost::~ShellComposerHost()
{
    // Covers an owner that never called dispose(); after an earlier call this one returns at once.
    dispose();
}

void ShellComposerHost::dispose()
{
    if (m_disposed)
        return;
    // Set before anything is taken apart, so that a signal raised by the steps below finds the
    // slots that test the flag already closed. The subscriptions go next, before the state their
    // listeners use is disposed.
    m_disposed = true;
    m_subscriptions.clear();
    // A screen built after this one for the same account takes them over.
    m_parts->m_account.keepComposerAttachments(m_state->attachments().handOver());
    m_parts->m_account.keepScreenSessions(m_shell.carried());
    // A server started for a session nobody may send in any more.
    m_context.openCodeRunner().cancelAhead();
    // Comes last because the attachments are handed over out of this state above.
    m_state->dispose();
}

QCoro::Task<QString> ShellComposerHost::ensureComposerSession()
{
    // The host may be deleted while the session is being made; after the wait no member is touched
    // until this pointer has been tested.
    QPointer self(this);
    // Tells followSelection, which can run during the wait below, that a session appearing now was
    // made for the start canvas. With "hello" typed and no session selected, the new session keeps
    // "hello" and the model shown at this moment. When a session is already selected nothing is
    // carried.
    m_carryStartCanvasText = m_selected.isEmpty();
    if (m_carryStartCanvasText)
        m_carriedSelection = m_state->models()->selection();
    QCoro::Task<std::optional<PushSession>> ensuring = m_shell.ensureSession();
    const std::optional<PushSession> session = co_await std::move(ensuring);
    if (!self)
        co_return QString();
    // The mark ends with the request. Left set, it would make a session the user opens later from
    // the start canvas look like one made for the typed text.
    m_carryStartCanvasText = false;
    m_carriedSelection.reset();
    // An empty id tells the sender that no session could be had.
    co_return session ? session->id : QString();
}

// Copies one kernel's account state into the composer's models and, when it has just signed in,
// fetches its model list. Codex takes the list stored in the preferences, while the other three
// start a detached load.
void ShellComposerHost::followKernel(int kernelIndex)
{
    const AiKernel kernel = AiKernel(kernelIndex);
    ToviraComposerModels *models = m_state->models();
    // Read before setKernelStatus overwrites it. Only the step from another state to signedIn goes
    // on to the models: a repeated signedIn returns, and a kernel that signs out just has its new
    // state recorded.
    const KernelAccountState before = models->status(kernel);
    const KernelAccountState now = m_shell.kernels().status(kernel).state;
    models->setKernelStatus(kernel, now);
    if (before == now || now != KernelAccountState::signedIn || m_disposed)
        return;
    // A kernel that signs in brings its models.
    if (kernel == AiKernel::claudeCode)
        startComposerDetached(m_lifetime.token(), {}, QStringLiteral("claude_models_failed"), models->loadClaudeModels());
    else if (kernel == AiKernel::devin)
        startComposerDetached(m_lifetime.token(), {}, QStringLiteral("devin_models_failed"), models->loadDevinModels());
    else if (kernel == AiKernel::antigravity)
        startComposerDetached(m_lifetime.token(), {}, QStringLiteral("antigravity_models_failed"),
                              models->loadAntigravityModels());
    else if (kernel == AiKernel::codex)
        models->handleCodexModelCatalogUpdate(m_context.modelPreferences().readCodexModelOptions());
}

void ShellComposerHost::followSelection()
{
    const QString selected = m_shell.workspace().selectedSessionId();
    // The workspace also reports changes that leave the selection alone. Going on for the same id
    // would put the stored draft over the text being typed.
    if (selected == m_selected || m_disposed)
        return;
    // The selection has already moved: the text still shown is the draft of
    // the session left, stored under that session's id, unless it is the
    // text of an edit, which ends with the switch.
    if (m_state->sender().editingMessage())
        m_state->sender().forgetEdit();
    else if (!m_selected.isEmpty())
        m_state->drafts().saveDraftFor(m_selected, m_state->text().text());
    // A session made for what was typed on the start canvas keeps that text
    // (the send that made it reads it next); any other takes its own draft.
    const bool madeHere = m_carryStartCanvasText && m_selected.isEmpty() && !selected.isEmpty();
    // From no session to "s1" with "hello" typed, the text stays and is stored as the draft of
    // "s1". With nothing typed, or on a switch from "s1" to "s2", the draft of the new session is
    // restored instead.
    const bool carry = madeHere && !m_state->text().text().isEmpty();
    // Moved only now: the draft above had to be saved under the old id, and madeHere tests that
    // the old id was empty.
    m_selected = selected;
    if (carry)
        m_state->drafts().saveDraftFor(selected, m_state->text().text());
    else
        m_state->drafts().restoreComposerDraft(selected);
    // The model shown when the session was asked for is the one its turns
    // run on; the send that made it reads the selection next.
    const std::optional<ComposerModelSelection> shown = madeHere ? m_carriedSelection : std::nullopt;
    // Used for one switch only, so a later session cannot inherit this model.
    m_carriedSelection.reset();
    // False when there was nothing to carry or the models refused it. On true the stored profile
    // is not loaded, as it would replace the model the user saw when sending.
    const bool carried = shown && m_state->models()->carrySelectionInto(selected, *shown);
    if (!carried) {
        // The remembered profile is shown at once, and the session's own follows from the detached
        // load below. With no session selected there is neither a profile nor a reply rule to
        // load.
        m_state->models()->restoreRememberedSessionProfile(selected);
        if (selected.isEmpty())
            return;
        startComposerDetached(m_lifetime.token(), {}, QStringLiteral("agent_profile_load_failed"),
                              m_state->models()->loadSessionAgentProfile(selected));
    }
    loadSelectedReplyRules();
    startPlatformServerAhead();
}

void ShellComposerHost::startPlatformServerAhead()
{
    if (m_disposed)
        return;
    OpenCodeReplyRunner &runner = m_context.openCodeRunner();
    // Empty when the selected session and model call for no platform server. One started for an
    // earlier choice is then cancelled, so it does not stay behind after a switch. Model changes
    // lead here as well as session switches, so startAhead can be asked more than once for the
    // same session.
    const std::optional<PlatformServerAhead> ahead =
        platformServerAheadFor(m_shell.workspace().selectedSession(), m_state->models()->selection());
    if (!ahead) {
        runner.cancelAhead();
        return;
    }
    startComposerDetached(m_lifetime.token(), {}, QStringLiteral("platform_server_ahead_failed"),
                          runner.startAhead(ahead->sessionId, ahead->binding, ahead->model, ahead->route));
}

void ShellComposerHost::loadSelectedReplyRules()
{
    if (m_disposed)
        return;
    // The whole session is needed and not just its id, and without one nothing is loaded. The
    // sign-in state is read at the call, so a reload after a saved rule uses the current one.
    if (const std::optional<PushSession> session = m_shell.workspace().selectedSession()) {
        startComposerDetached(m_lifetime.token(), {}, QStringLiteral("reply_rules_load_failed"),
                              m_state->suggestions().loadReplyRules(*session, m_context.auth().isLoggedIn()));
    }
}

void ShellComposerHost::loadListedDrafts()
{
    if (m_disposed)
        return;
    // The comparison below covers the order too: "a", "b" followed by "b", "a" counts as a new
    // list and is asked for again.
    QStringList listed;
    for (const PushSession &session : m_shell.workspace().sessions())
        listed << session.id;
    // A list already asked for is not asked again; the drafts that failed to
    // load are tried again with the next list that differs.
    if (listed == m_draftsListed)
        return;
    // Noted before the load starts, so that workspace changes arriving during it do not start a
    // second one for the same list.
    m_draftsListed = listed;
    startComposerDetached(m_lifetime.token(), {}, QStringLiteral("drafts_load_failed"),
                          m_state->drafts().loadComposerDrafts(listed));
}

void ShellComposerHost::initializeModels()
{
    if (m_disposed)
        return;
    // The host passes itself as a QPointer, which lets the task go on to reloadSelectedProfile
    // only if the host still exists when the models are ready.
    startComposerDetached(m_lifetime.token(), {}, QStringLiteral("models_init_failed"),
                          composerHostInitializeModels(this, m_state->models()->initializeModels()));
}

QCoro::Task<void> ShellComposerHost::reloadSelectedProfile()
{
    // The remembered choice gave way to the selected session's own profile.
    const QString selected = m_shell.workspace().selectedSessionId();
    // The host can be disposed but not yet deleted when the models are ready, which the caller's
    // QPointer does not show. The selection is read anew for the same reason: the user may have
    // switched during the wait.
    if (m_disposed || selected.isEmpty())
        co_return;
    co_await m_state->models()->loadSessionAgentProfile(selected);
}

void ShellComposerHost::startDevinLogin()
{
    if (m_disposed)
        return;
    // The login page's outcome is not awaited here; once the kernel reports signedIn, followKernel
    // loads the Devin models.
    startComposerDetached(m_lifetime.token(), {}, QStringLiteral("devin_login_failed"),
                          m_parts->startLogin(AiKernel::devin));
}
