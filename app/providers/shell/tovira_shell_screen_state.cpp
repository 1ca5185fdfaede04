/*
 * Runs the main screen's state: it loads the session list, opens chat states, keeps read marks and
 * working sets in step, and leads approvals and update prompts to their dialogs. initState
 * subscribes to the feeds and starts the timers; dispose ends both, refuses unanswered approvals
 * and closes the open chats. Handlers hand asynchronous work to startDetached, which logs what
 * fails. initializeWorkspace starts over and lets the newest run win, while loadWorkspace merges
 * overlapping calls. The loaders and the approval loop check a lifetime token after a wait,
 * because the state may be destroyed while they are suspended.
 */
#include "providers/shell/tovira_shell_screen_state.h"

#include "core/errors.h"
#include "core/preference_store.h"
#include "platform/client_platform.h"
#include "providers/chat/message_provider.h"
#include "providers/shell/kernel_approval_answers.h"

#include <QtCore/QPointer>

using namespace std::chrono_literals;

namespace {

constexpr std::chrono::seconds kFirstUpdateCheckDelay = 10s;
constexpr std::chrono::seconds kUpdateCheckInterval = 21600s;
// Spacing between unforced checks, so that a resume shortly after a timer's check does not ask
// again. Forced checks ignore it.
constexpr std::chrono::seconds kUpdateCheckSpacing = 300s;
constexpr std::chrono::seconds kFilePanelRefreshInterval = 20s;
constexpr std::chrono::seconds kProfileSyncInterval = 30s;

bool shellUpdateBusy(ShellUpdateState state)
{
    return state == ShellUpdateState::checking || state == ShellUpdateState::downloading ||
           state == ShellUpdateState::verifying || state == ShellUpdateState::installing;
}

bool shellUpdateOffered(ShellUpdateState state)
{
    return state == ShellUpdateState::available || state == ShellUpdateState::readyToInstall;
}

constexpr AiKernel kShellKernels[] = {AiKernel::codex, AiKernel::devin, AiKernel::claudeCode, AiKernel::antigravity};

// Awaits work nobody else awaits; a failure escaping it goes to the
// diagnostic log while its owner lives.
QCoro::Task<void> runShellStateDetached(QPointer<ToviraShellScreenState> owner, ShellServices *services,
                                        QString event, QCoro::Task<void> task)
{
    // The guarded pointer is read only after the wait, when the state may be gone. With a null
    // owner, as dispose passes, a failure is caught and dropped without a log entry.
    try {
        co_await std::move(task);
    } catch (...) {
        if (owner)
            services->recordIgnoredFailure(event, std::current_exception());
    }
}

// An answer that must reach the kernel even though the screen is gone; the
// kernels are the process's and outlive it.
QCoro::Task<void> sendShellRefusal(ShellServices *services, KernelApprovalRequest request)
{
    const AiKernel target = request.kernel == AiKernel::devin ? AiKernel::devin : AiKernel::codex;
    const JsonObject answer = kernel_approval_answers::refusal(request);
    try {
        co_await services->respondToKernelApproval(target, request.engineRequestKey, answer);
    } catch (...) {
        printFailure(QStringLiteral("[approval] refusal on close failed: "), std::current_exception());
    }
}

AiKernel shellApprovalTarget(const KernelApprovalRequest &request)
{
    // Answers go to one of two kernels: devin for its own requests, codex for a request of any
    // other kernel.
    return request.kernel == AiKernel::devin ? AiKernel::devin : AiKernel::codex;
}

qsizetype shellIndexOf(const QList<PushSession> &sessions, const QString &id)
{
    for (qsizetype i = 0; i < sessions.size(); ++i) {
        if (sessions.at(i).id == id)
            return i;
    }
    return -1;
}

} // namespace

ToviraShellScreenState::ToviraShellScreenState(ShellServices &services, QObject *parent)
    : QObject(parent)
    , m_services(services)
{
    // Gives the composer a status for each kernel before initState runs. initState reads them
    // again, because a change between the two would not have been heard.
    for (AiKernel kernel : kShellKernels)
        m_kernels.setStatus(kernel, services.kernelStatus(kernel));
}

ToviraShellScreenState::~ToviraShellScreenState()
{
    // dispose does its work while the members still exist, and returns at once if it already ran.
    // Resetting the lifetime then makes the tokens held by suspended coroutines read as dead, so
    // they stop before touching this object.
    dispose();
    m_lifetime.reset();
}

bool ToviraShellScreenState::signedInOrRestorable() const
{
    return m_services.isLoggedIn() || m_services.hasRestorableSession();
}

void ToviraShellScreenState::startDetached(const char *event, QCoro::Task<void> task)
{
    // QCoro tasks start when they are created, so the work has already run up to its first wait by
    // the time it arrives here. Whatever it throws is kept in the task and comes out at the
    // co_await in runShellStateDetached.
    runShellStateDetached(QPointer<ToviraShellScreenState>(this), &m_services, QString::fromLatin1(event),
                          std::move(task));
}

void ToviraShellScreenState::initState()
{
    // A second call would subscribe twice and handle each event twice, and a disposed state must
    // not come back to life.
    if (m_initialized || m_disposed)
        return;
    m_initialized = true;
    m_subscriptions.push_back(m_services.sessionChanges().listen(
        [this](const AccountSyncNotice &) { startDetached("workspace_load_failed", loadWorkspace(true)); }));
    m_subscriptions.push_back(
        m_services.readStates().listen([this](const SessionReadState &state) { handleSessionReadState(state); }));
    m_accountEmail = m_services.accountEmail().trimmed();
    startDetached("read_flush_failed", m_services.flushPendingReads());
    for (AiKernel kernel : {AiKernel::codex, AiKernel::devin}) {
        m_subscriptions.push_back(m_services.kernelApprovals(kernel).listen(
            [this](const KernelApprovalRequest &request) { handleKernelApproval(request); }));
    }
    for (AiKernel kernel : kShellKernels) {
        // The status is read just before subscribing, with no wait between, so the stored value is
        // current when the first change arrives.
        m_kernels.setStatus(kernel, m_services.kernelStatus(kernel));
        m_subscriptions.push_back(m_services.kernelStatuses(kernel).listen(
            [this, kernel](const KernelAccountStatus &status) { handleKernelAccountStatus(kernel, status); }));
    }
    if (ShellHostFeeds *host = m_services.hostFeeds()) {
        m_subscriptions.push_back(host->localAgentMessages().listen(
            [this](const PushMessage &message) { handleExecutionHostMessage(message); }));
        m_subscriptions.push_back(host->localAgentWorkStates().listen(
            [this](const LocalAgentWorkState &state) { handleExecutionHostWorkState(state); }));
    }
    // Runs before the first load, so a selection exists here only if something such as adopt set
    // one earlier. In that case a visible file panel asks for its refresh at once.
    restoreDesktopLayoutPreferences();
    startDetached("workspace_init_failed", initializeWorkspace());
    if (ShellUpdateService *updates = m_services.updates()) {
        m_subscriptions.push_back(
            updates->changes().listen([this](const ShellUpdateState &state) { handleDesktopUpdateState(state); }));
    }
    m_subscriptions.push_back(m_services.clientUpdateSignals().listen(
        [this](const ClientUpdateSignal &signal) { handleClientUpdateSignal(signal); }));
    startTimers();
}

void ToviraShellScreenState::startTimers()
{
    Clock &clock = m_services.clock();
    auto check = [this] { startDetached("update_check_failed", checkDesktopUpdateSilently(false)); };
    // The first check comes 10 seconds after the start and the periodic one every 21600 seconds,
    // which is six hours. Both are unforced, so both respect the 300 second spacing.
    m_firstUpdateCheckTimer = clock.singleShot(kFirstUpdateCheckDelay, check);
    m_updateCheckTimer = clock.periodic(kUpdateCheckInterval, check);
    m_filePanelRefreshTimer = clock.periodic(kFilePanelRefreshInterval, [this] {
        if (!m_disposed && m_layout.filePanelVisible() && !m_workspace.selectedSessionId().isEmpty())
            Q_EMIT filePanelRefreshDue();
    });
    m_profileSyncTimer = clock.periodic(kProfileSyncInterval, [this] {
        if (!m_disposed)
            Q_EMIT profileSyncDue();
    });
}

void ToviraShellScreenState::dispose()
{
    if (m_disposed)
        return;
    // Set before anything is torn down: the steps below can wake coroutines and handlers, and
    // these test the flag and return instead of starting new work.
    m_disposed = true;
    m_firstUpdateCheckTimer.cancel();
    m_updateCheckTimer.cancel();
    m_filePanelRefreshTimer.cancel();
    m_profileSyncTimer.cancel();
    // Dropped before the queue is emptied, so that no feed can add a request after takeAll.
    m_subscriptions.clear();
    // A turn waiting for an answer must not wait forever: everything queued,
    // and the request whose dialog is open, is refused.
    QList<KernelApprovalRequest> unanswered = m_kernels.takeAll();
    // The open request left the queue when its dialog opened, so takeAll does not return it. It is
    // older than the queued ones and is therefore refused first. Once its answer is being sent,
    // m_openApproval is empty and no refusal is added.
    if (m_openApproval)
        unanswered.push_front(*std::exchange(m_openApproval, std::nullopt));
    for (const KernelApprovalRequest &request : unanswered)
        sendShellRefusal(&m_services, request);
    // Closed only after the open request was taken above. The approval loop waiting on a dialog
    // then finds the state disposed and returns without sending a second answer.
    m_services.dialogs().closeAll();
    // A copy of the ids, because forgetProvider erases from the map that openProviderIds walks.
    const QStringList open = openProviderIds();
    for (const QString &id : open) {
        forgetProvider(id);
        // Not through startDetached: the state is going away.
        runShellStateDetached(nullptr, &m_services, QStringLiteral("session_close_failed"),
                              m_services.closeSession(id));
    }
}

// --- workspace ---

QCoro::Task<void> ToviraShellScreenState::initializeWorkspace()
{
    // Overlapping runs are ordered: only the newest applies what it finds.
    if (!m_disposed)
        Q_EMIT workspaceInitializing();
    // The number is raised in the call itself, not inside the coroutine, so call order decides. If
    // run 1 is waiting when run 2 starts, run 1 finds 1 != 2 at its next check and stops without
    // applying its result.
    return initializeWorkspaceRun(++m_initGeneration);
}

QCoro::Task<void> ToviraShellScreenState::initializeWorkspaceRun(quint64 generation)
{
    const LifetimeToken alive = m_lifetime->token();
    // The token is tested first, because the other two conditions read members that no longer
    // exist once the state is destroyed.
    auto current = [this, &alive, generation] { return alive && !m_disposed && generation == m_initGeneration; };
    if (!current())
        co_return;
    m_workspace.apply({.loadingSessions = true});
    bool found = co_await loadSnapshotFor(generation);
    if (!current())
        co_return;
    // False covers a failed load, a signed-out user and an empty list alike. In each case the
    // account is synchronized once and the stored sessions are read again; a list that was found
    // is shown without waiting for the sync.
    if (!found) {
        // A load that succeeded with an empty list has already turned the loading flag off. It
        // goes on again for the sync, so that the screen does not look finished and empty.
        m_workspace.apply({.loadingSessions = true});
        try {
            co_await m_services.synchronizeSessions();
            if (!current())
                co_return;
            found = co_await loadSnapshotFor(generation);
        } catch (...) {
            if (!alive)
                co_return;
            m_services.printLine(QStringLiteral("[desktop-account-db] initial sync failed: ") +
                                 errorMessage(std::current_exception()));
        }
        if (!current())
            co_return;
        // When the sync or the second load failed, nothing else has ended the loading state of the
        // empty list.
        if (!found && m_workspace.sessions().isEmpty())
            m_workspace.apply({.loadingSessions = false});
    }
    co_await m_services.startSessionSync();
}

QCoro::Task<bool> ToviraShellScreenState::loadCachedWorkspaceSnapshot()
{
    // Uses the current generation without raising it, so this load does not cancel a run in
    // progress, but a later initializeWorkspace still makes its result stale.
    return loadSnapshotFor(m_initGeneration);
}

void ToviraShellScreenState::adopt(ShellCarriedSessions carried)
{
    if (m_disposed)
        return;
    // The carried sessions join the list at the next load through includeMadeSessions, and the
    // carried selection is what that load passes on as the previous choice. An empty selection
    // leaves the current one alone.
    m_madeNotYetLoaded = std::move(carried.madeNotYetLoaded);
    if (!carried.selectedSessionId.isEmpty())
        m_workspace.apply({.selectedSessionId = carried.selectedSessionId});
}

// Adds made sessions that storage does not return yet, and stops tracking those it does. With A
// and B loaded and B and C tracked, the list becomes A, B, C and only C stays tracked. Callers run
// this before the archive filter, so made sessions are filtered like the others.
void ToviraShellScreenState::includeMadeSessions(QList<PushSession> &all)
{
    // A session this screen made is listed until a load finds it.
    for (auto made = m_madeNotYetLoaded.begin(); made != m_madeNotYetLoaded.end();) {
        const bool loaded = std::any_of(all.cbegin(), all.cend(),
                                        [&](const PushSession &session) { return session.id == made->id; });
        if (!loaded)
            all.push_back(*made);
        made = loaded ? m_madeNotYetLoaded.erase(made) : made + 1;
    }
}

QCoro::Task<bool> ToviraShellScreenState::loadSnapshotFor(quint64 generation)
{
    // Signed out, the shown list is left as it is; clearing it is the job of runWorkspaceLoad.
    if (!signedInOrRestorable())
        co_return false;
    const LifetimeToken alive = m_lifetime->token();
    QList<PushSession> all;
    try {
        all = co_await m_services.loadSessions();
    } catch (...) {
        if (alive)
            m_services.printLine(QStringLiteral("[desktop-account-db] load failed: ") +
                                 errorMessage(std::current_exception()));
        co_return false;
    }
    // The load may have outlived the state or been overtaken by a newer run, and its list would
    // then overwrite fresher data.
    if (!alive || m_disposed || generation != m_initGeneration)
        co_return false;
    // A session made while the first sync ran stays listed and selected.
    includeMadeSessions(all);
    QList<PushSession> list = visibleWorkspaceSessions(all, m_showArchived);
    const QString selection = chooseWorkspaceSelection(list, m_workspace.selectedSessionId());
    const qsizetype selected = shellIndexOf(list, selection);
    bool needsReadMark = false;
    if (selected >= 0) {
        const PushSession loaded = list.at(selected);
        // Taken from the row before it is marked read. Either sign is enough: a count above 0, or
        // a read position behind the newest message, such as 7 of 9.
        needsReadMark = loaded.unreadCount > 0 || loaded.readThroughSeq < loaded.latestIncomingSeq;
        list[selected] = loaded.markReadLocally();
    }
    m_workspace.apply({.sessions = list,
                       .selectedSessionId = selection,
                       .title = selected >= 0 ? list.at(selected).displayTitle() : ToviraShellWorkspace::placeholderTitle(),
                       .loadingSessions = false});
    m_workingSets.setWorking(resolvedWorkingSessionIds(list));
    // Has to follow the apply above: providerFor looks the session up in the workspace to give a
    // new chat its work snapshot.
    if (!selection.isEmpty()) {
        startDetached("history_load_failed", providerFor(selection).loadHistory(true));
        // The row is already shown read, so the mark is sent as loaded: a
        // check against the row would find nothing left to send.
        if (needsReadMark && m_appActive && m_services.isLoggedIn())
            startDetached("mark_read_failed", m_services.markRead(selection, list.at(selected).latestIncomingSeq));
    }
    co_return !list.isEmpty();
}

QCoro::Task<void> ToviraShellScreenState::loadWorkspace(bool silent)
{
    // A call during a running load only leaves a note and returns, before the list is fresh. Three
    // notices during one load thus cost one further load, not three.
    if (m_loadRunning) {
        m_loadAgain = true;
        co_return;
    }
    const LifetimeToken alive = m_lifetime->token();
    m_loadRunning = true;
    try {
        co_await runWorkspaceLoad(silent);
        // The exchange clears the note before the next pass starts, so a call arriving during that
        // pass sets it again and earns another one. These extra passes are silent.
        while (alive && !m_disposed && std::exchange(m_loadAgain, false))
            co_await runWorkspaceLoad(true);
    } catch (...) {
        // Without this reset a failed load would leave m_loadRunning set, and later calls would
        // only leave a note that nobody reads.
        if (alive) {
            m_loadRunning = false;
            m_loadAgain = false;
        }
        throw;
    }
    if (alive) {
        m_loadRunning = false;
        m_loadAgain = false;
    }
}

QCoro::Task<void> ToviraShellScreenState::runWorkspaceLoad(bool silent)
{
    const LifetimeToken alive = m_lifetime->token();
    if (m_disposed)
        co_return;
    // After a sign-out the sessions, projects, selection and title are cleared in one change, so
    // nothing of the former account stays on screen.
    if (!signedInOrRestorable()) {
        m_workspace.apply({.sessions = QList<PushSession>{},
                           .projects = QList<ConversationProject>{},
                           .selectedSessionId = QString(),
                           .title = ToviraShellWorkspace::placeholderTitle(),
                           .loadingSessions = false});
        co_return;
    }
    if (!silent)
        m_workspace.apply({.loadingSessions = true});

    // Stays empty when the projects fail to load. The sessions are still loaded, and
    // projectsChanged below is then false, which keeps the projects already shown.
    std::optional<QList<ConversationProject>> projects;
    try {
        projects = co_await m_services.loadConversationProjects(m_showArchived);
    } catch (...) {
        if (!alive)
            co_return;
        m_services.printLine(QStringLiteral("[conversation-projects] load failed: ") +
                             errorMessage(std::current_exception()));
    }
    if (!alive || m_disposed)
        co_return;

    QList<PushSession> all;
    try {
        all = co_await m_services.loadSessions();
    } catch (...) {
        if (!alive || m_disposed)
            co_return;
        m_services.printLine(QStringLiteral("[desktop-account-db] load failed: ") +
                             errorMessage(std::current_exception()));
        if (!silent)
            m_workspace.apply({.loadingSessions = false});
        co_return;
    }
    if (!alive || m_disposed)
        co_return;

    includeMadeSessions(all);
    // Read after the waits, so it includes rows changed while loading. It serves twice: to see
    // whether the list differs, and to find the sessions that have gone.
    const QList<PushSession> old = m_workspace.sessions();
    QList<PushSession> list = visibleWorkspaceSessions(all, m_showArchived);
    const QString previousSelection = m_workspace.selectedSessionId();
    const QString selection = chooseWorkspaceSelection(list, previousSelection);
    const qsizetype selected = shellIndexOf(list, selection);
    // With the app in the background nobody sees the new messages, so the selected row keeps its
    // unread count until setAppActive marks it.
    if (m_appActive && selected >= 0) {
        const PushSession loaded = list.at(selected);
        list[selected] = loaded.markReadLocally();
        if (loaded.unreadCount > 0 || loaded.readThroughSeq < loaded.latestIncomingSeq)
            startDetached("mark_read_failed", m_services.markRead(loaded.id, loaded.latestIncomingSeq));
    }

    const bool listChanged = !sameWorkspaceSessions(old, list);
    const bool projectsChanged = projects && !sameConversationProjectSnapshot(m_workspace.projects(), *projects);
    // Open chats get the new snapshot first, because resolvedWorkingSessionIds below asks an open
    // chat, not the stored row, whether it is working.
    for (const PushSession &session : std::as_const(list)) {
        if (MessageProvider *open = provider(session.id))
            open->applySessionWorkSnapshot(session);
    }
    const QSet<QString> working = resolvedWorkingSessionIds(list);
    const bool workingChanged = working != m_workingSets.working();
    const bool selectionChanged = selection != previousSelection;

    // A silent load that found nothing new changes nothing, so a sync notice without effect does
    // not disturb the screen. A load that is not silent goes on regardless, to turn the loading
    // flag off again.
    if (listChanged || projectsChanged || workingChanged || selectionChanged || !silent ||
        m_workspace.loadingSessions()) {
        ToviraShellWorkspace::Change change;
        // The lists are set only when they differ; a field left unset in the change keeps its
        // present value.
        if (listChanged)
            change.sessions = list;
        if (projectsChanged)
            change.projects = projects;
        change.selectedSessionId = selection;
        change.title = selected >= 0 ? list.at(selected).displayTitle() : ToviraShellWorkspace::placeholderTitle();
        change.loadingSessions = false;
        m_workspace.apply(change);
        m_workingSets.setWorking(working);
    }

    // Gone from the visible list: a session the archive filter now hides
    // keeps its draft, caches and kernel threads; only one gone from the
    // account is released in full.
    // Ids by hash: a search of the list per old session made every notice
    // quadratic in the workspace's size.
    QSet<QString> stored;
    stored.reserve(all.size());
    for (const PushSession &session : std::as_const(all))
        stored.insert(session.id);
    QSet<QString> listed;
    listed.reserve(list.size());
    for (const PushSession &session : std::as_const(list))
        listed.insert(session.id);
    // With A, B and C shown before, A and B stored and only A listed now, A is skipped, B is
    // released as hidden and C is disposed of in full.
    for (const PushSession &session : old) {
        if (listed.contains(session.id))
            continue;
        if (stored.contains(session.id))
            co_await releaseHiddenSession(session.id);
        else
            co_await disposeSessionRuntime(session.id);
        if (!alive || m_disposed)
            co_return;
    }

    // A silent load that keeps the selection leaves the history alone, as the open chat receives
    // its own messages. A new selection, or a load the user can see, fetches it.
    if (!selection.isEmpty() && (!silent || selectionChanged))
        startDetached("history_load_failed", providerFor(selection).loadHistory(silent));
}

void ToviraShellScreenState::selectSession(const PushSession &session)
{
    if (m_disposed)
        return;
    // Selecting the current session again only marks it read. Its history is not reloaded and its
    // error line stays.
    if (session.id == m_workspace.selectedSessionId()) {
        startDetached("mark_read_failed", markSessionRead(session.id, session.latestIncomingSeq));
        return;
    }
    // Opens the chat before the selection moves, so that whoever reacts to the new selection finds
    // a chat state for it.
    MessageProvider &chat = providerFor(session.id);
    // The error line spoke of the session left.
    showInlineError(QString());
    m_workspace.apply({.selectedSessionId = session.id, .title = session.displayTitle()});
    startDetached("mark_read_failed", markSessionRead(session.id, session.latestIncomingSeq));
    startDetached("history_load_failed", chat.loadHistory(true));
}

QCoro::Task<void> ToviraShellScreenState::settingsClosed(std::optional<QString> openSessionId)
{
    const LifetimeToken alive = m_lifetime->token();
    co_await initializeWorkspace();
    if (!alive || m_disposed || !openSessionId || openSessionId->isEmpty())
        co_return;
    // Searches the visible list only, so a session hidden by the archive filter is not found and
    // the selection stays as it was.
    const auto selectOpened = [this, &openSessionId] {
        for (const PushSession &session : m_workspace.sessions()) {
            if (session.id == *openSessionId) {
                selectSession(session);
                return true;
            }
        }
        return false;
    };
    if (selectOpened())
        co_return;
    // A session the cloud made a moment ago (the creator studio's) may not
    // have reached this device yet: fetch the list, then open it.
    co_await m_services.synchronizeSessions();
    if (!alive || m_disposed)
        co_return;
    co_await loadWorkspace(true);
    // The last attempt: if the session is still missing after the sync, the selection is left
    // where the load put it.
    if (alive && !m_disposed)
        selectOpened();
}

QCoro::Task<void> ToviraShellScreenState::reloadAfterRebuild(std::optional<QString> openSessionId)
{
    const LifetimeToken alive = m_lifetime->token();
    co_await settingsClosed(std::move(openSessionId));
    if (!alive || m_disposed)
        co_return;
    // settingsClosed may end after initializeWorkspace, which fills in the sessions but not the
    // projects. This load brings the projects as well.
    co_await loadWorkspace(true);
}

void ToviraShellScreenState::setAppActive(bool active)
{
    if (m_disposed || active == m_appActive)
        return;
    // Going to the background only clears the flag, which holds back read marks. The steps below
    // catch up on what was held back once the app returns.
    m_appActive = active;
    if (!active)
        return;
    startDetached("read_flush_failed", m_services.flushPendingReads());
    startDetached("session_sync_failed", m_services.startSessionSync());
    const QString selection = m_workspace.selectedSessionId();
    if (selection.isEmpty())
        return;
    // No chat state is made here.
    const MessageProvider *open = provider(selection);
    // Without an open chat, or with no visible incoming message in it, no position is passed and
    // markSessionRead uses the newest one in the session's row.
    const qint64 seq = open ? open->latestIncomingVisibleSeq() : 0;
    startDetached("mark_read_failed",
                  markSessionRead(selection, seq >= 1 ? std::optional<qint64>(seq) : std::nullopt));
}

void ToviraShellScreenState::setShowArchived(bool show)
{
    if (m_disposed || show == m_showArchived)
        return;
    m_showArchived = show;
    // Not silent, since the user asked for another list and should see it loading. The old list
    // stays until the new one is applied.
    startDetached("workspace_load_failed", loadWorkspace(false));
}

QSet<QString> ToviraShellScreenState::resolvedWorkingSessionIds(const QList<PushSession> &sessions) const
{
    // Ids the execution host reports as working count even when they are not listed. For the rest
    // an open chat overrides the stored row: a row still marked working whose chat is idle is left
    // out.
    const QSet<QString> &host = m_workingSets.hostWorking();
    QSet<QString> working = host;
    for (const PushSession &session : sessions) {
        const MessageProvider *open = provider(session.id);
        if (host.contains(session.id) || (open ? open->pcTyping() : session.working))
            working.insert(session.id);
    }
    return working;
}

// --- chat states ---

MessageProvider *ToviraShellScreenState::provider(const QString &sessionId) const
{
    const auto found = m_providers.find(sessionId);
    return found == m_providers.end() ? nullptr : found->second.provider;
}

QStringList ToviraShellScreenState::openProviderIds() const
{
    QStringList ids;
    for (const auto &entry : m_providers)
        ids << entry.first;
    return ids;
}

MessageProvider &ToviraShellScreenState::providerFor(const QString &sessionId)
{
    if (MessageProvider *open = provider(sessionId))
        return *open;
    MessageProvider &made = m_services.openSession(sessionId);
    // Applied before the listener is added, so the chat's starting values do not come back as a
    // change.
    if (const std::optional<PushSession> listed = m_workspace.session(sessionId))
        made.applySessionWorkSnapshot(*listed);
    OpenProvider entry;
    entry.provider = &made;
    entry.listener = made.addListener([this, sessionId] { handleThreadProviderChanged(sessionId); });
    // The chat is not in the map yet, so a change it reports from within this call finds no
    // provider in handleThreadProviderChanged and is ignored.
    made.connectWs();
    m_providers.emplace(sessionId, std::move(entry));
    const ShellHostFeeds *host = m_services.hostFeeds();
    // The host may have started a turn before this chat was opened. The work state events for it
    // have passed, so the typing mark is set here, once the map entry exists and the listener can
    // act on it.
    if (m_workingSets.hostWorking().contains(sessionId) || (host && host->isSessionWorking(sessionId)))
        made.setLocalTyping(true);
    return made;
}

void ToviraShellScreenState::forgetProvider(const QString &sessionId)
{
    // Removes only this object's entry with its listener. The chat itself is closed through
    // closeSession, which each caller does next.
    m_providers.erase(sessionId);
}

void ToviraShellScreenState::handleThreadProviderChanged(const QString &sessionId)
{
    if (m_disposed)
        return;
    MessageProvider *open = provider(sessionId);
    if (!open)
        return;
    // Comes first, so that whoever handles selectedProviderChanged already sees the right working
    // set.
    setSessionWorkingState(sessionId, open->pcTyping());
    if (sessionId == m_workspace.selectedSessionId())
        Q_EMIT selectedProviderChanged();
    if (!m_appActive || sessionId != m_workspace.selectedSessionId())
        return;
    // Messages arriving in the session on screen are read as they come. The chat may report
    // changes often, but markSessionRead stops early once the position is reached.
    const qint64 seq = open->latestIncomingVisibleSeq();
    if (seq > 0)
        startDetached("mark_read_failed", markSessionRead(sessionId, seq));
}

QCoro::Task<void> ToviraShellScreenState::markSessionRead(QString sessionId, std::optional<qint64> readThroughSeq)
{
    // The parameters are taken by value, because the coroutine can outlive the strings of its
    // caller.
    const QString id = sessionId.trimmed();
    if (m_disposed || !m_appActive || !m_services.isLoggedIn() || id.isEmpty())
        co_return;
    const std::optional<PushSession> session = m_workspace.session(id);
    if (!session)
        co_return;
    const qint64 through = readThroughSeq.value_or(session->latestIncomingSeq);
    // Already read far enough: with nothing unread, read up to 9 and asked for 9, nothing is sent.
    // Read up to 7 and asked for 9 goes on.
    if (session->unreadCount == 0 && through > 0 && session->readThroughSeq >= through)
        co_return;
    const PushSession marked = session->markReadLocally(through);
    if (marked.unreadCount != session->unreadCount || marked.readThroughSeq != session->readThroughSeq) {
        QList<PushSession> copy = m_workspace.sessions();
        // The row was found above and no wait lies between, so the index is taken without a test.
        copy[shellIndexOf(copy, id)] = marked;
        m_workspace.apply({.sessions = copy});
    }
    // The row turns read before this is sent, so the badge goes at once. If sending fails, the
    // failure reaches the caller's task and the row stays as marked.
    co_await m_services.markRead(id, through);
}

void ToviraShellScreenState::setSessionWorkingState(const QString &sessionId, bool working)
{
    const QString id = sessionId.trimmed();
    if (m_disposed || id.isEmpty())
        return;
    // A prompt held back while agents worked is tried again when one stops.
    if (m_workingSets.setSessionWorking(id, working) && !working && updateOffered())
        startDetached("update_prompt_failed", maybeShowDesktopUpdateDialog());
}

void ToviraShellScreenState::handleSessionReadState(const SessionReadState &state)
{
    if (m_disposed || state.sessionId.isEmpty())
        return;
    QList<PushSession> sessions = m_workspace.sessions();
    const qsizetype index = shellIndexOf(sessions, state.sessionId);
    if (index < 0)
        return;
    const PushSession before = sessions.at(index);
    PushSession after = before.applyReadState(state);
    // The session on screen counts as read up to its newest message, whatever another device
    // reports. If that device read to 5 and the newest is 8, the row moves to 8 and 8 is sent. A
    // report of 8 then sends nothing, which ends the exchange.
    if (m_appActive && state.sessionId == m_workspace.selectedSessionId()) {
        after = after.markReadLocally(after.latestIncomingSeq);
        if (state.readThroughSeq < after.latestIncomingSeq)
            startDetached("mark_read_failed", m_services.markRead(state.sessionId, after.latestIncomingSeq));
    }
    // Compares the three values the row shows, so a repeated report does not cause another change
    // of the list.
    if (after.unreadCount == before.unreadCount && after.readThroughSeq == before.readThroughSeq &&
        after.latestIncomingSeq == before.latestIncomingSeq)
        return;
    sessions[index] = after;
    m_workspace.apply({.sessions = sessions});
}

void ToviraShellScreenState::handleExecutionHostWorkState(const LocalAgentWorkState &state)
{
    const QString id = state.sessionId.trimmed();
    if (m_disposed || id.isEmpty())
        return;
    // The host set comes first. setSessionWorkingState may try the held-back update prompt
    // straight away, and that prompt refuses to open while the host set still holds an id.
    m_workingSets.setHostWorking(id, state.working);
    setSessionWorkingState(id, state.working);
    if (MessageProvider *open = provider(id))
        open->setLocalTyping(state.working, state.turnId, state.finishedTurnId);
}

void ToviraShellScreenState::handleExecutionHostMessage(const PushMessage &message)
{
    const QString id = message.sessionId.trimmed();
    if (m_disposed || id.isEmpty())
        return;
    MessageProvider *open = provider(id);
    // A session nobody looks at gets the turn's final messages through
    // account sync when it is opened.
    if (!open && id == m_workspace.selectedSessionId())
        open = &providerFor(id);
    if (open)
        open->addLocalMessage(message);
}

QCoro::Task<void> ToviraShellScreenState::releaseHiddenSession(QString sessionId)
{
    // Without an open chat there is nothing to close. The working mark is left alone too, since
    // the session still exists and may be running.
    if (!provider(sessionId))
        co_return;
    forgetProvider(sessionId);
    co_await m_services.closeSession(sessionId);
}

QCoro::Task<void> ToviraShellScreenState::disposeSessionRuntime(QString sessionId)
{
    const LifetimeToken alive = m_lifetime->token();
    if (!m_disposed)
        m_workingSets.forget(sessionId);
    co_await m_services.clearDraft(sessionId);
    if (alive)
        forgetProvider(sessionId);
    co_await m_services.closeSession(sessionId);
    struct Forget {
        AiKernel kernel;
        const char *line;
    };
    static constexpr Forget forgets[] = {
        {AiKernel::codex, "[session-delete] forget Codex thread failed: "},
        {AiKernel::devin, "[session-delete] forget Devin session failed: "},
        {AiKernel::claudeCode, "[session-delete] forget Claude session failed: "},
        {AiKernel::antigravity, "[session-delete] forget Antigravity session failed: "},
    };
    // Each kernel gets its own try, so one that fails neither keeps the others from forgetting the
    // session nor stops the clearing of local data below.
    for (const Forget &forget : forgets) {
        try {
            co_await m_services.forgetKernelSession(forget.kernel, sessionId);
        } catch (...) {
            m_services.printLine(QString::fromLatin1(forget.line) + errorMessage(std::current_exception()));
        }
    }
    co_await m_services.clearLocalMessages(sessionId);
    co_await m_services.clearFileCatalog(sessionId);
}

// --- kernel accounts and approvals ---

void ToviraShellScreenState::handleKernelAccountStatus(AiKernel kernel, const KernelAccountStatus &status)
{
    if (m_disposed)
        return;
    m_kernels.setStatus(kernel, status);
}

void ToviraShellScreenState::handleKernelApproval(const KernelApprovalRequest &request)
{
    if (m_disposed)
        return;
    const AiKernel target = shellApprovalTarget(request);
    // Turns run for the cloud have their approvals decided there.
    if (m_services.isRemoteKernelSession(target, request.sessionId))
        return;
    // Refused at once without a dialog, so the turn is not left waiting behind approvals the user
    // has yet to answer.
    if (request.kind == KernelApprovalKind::dynamicTool) {
        startDetached("approval_answer_failed",
                      m_services.respondToKernelApproval(target, request.engineRequestKey,
                                                         kernel_approval_answers::dynamicToolRefusal()));
        return;
    }
    // Queued before the drain starts. If a drain is already running, the new call returns at once
    // and the running loop takes this request in a later round.
    m_kernels.enqueue(request);
    startDetached("approval_drain_failed", drainKernelApprovals());
}

QCoro::Task<JsonObject> ToviraShellScreenState::answerFor(KernelApprovalRequest request)
{
    // Only requests for input from kernels other than devin get the question dialog. One from
    // devin falls through to the plain yes or no dialog below.
    if (request.kind == KernelApprovalKind::userInput && request.kernel != AiKernel::devin) {
        const QList<ShellUserInputQuestion> questions = kernel_approval_answers::userInputQuestions(request);
        const std::optional<QStringList> texts = co_await m_services.dialogs().askUserInput(request.title, questions);
        co_return kernel_approval_answers::userInputAnswer(questions, texts);
    }
    const QString detail = request.detail.trimmed();
    const QString body = detail.isEmpty() ? QStringLiteral("Codex 请求继续执行") : detail;
    const std::optional<bool> approved = co_await m_services.dialogs().askApproval(request.title, body);
    // A dialog closed without an answer counts as a refusal, so nothing is approved by dismissing
    // it.
    co_return kernel_approval_answers::approvalResult(request, approved.value_or(false));
}

QCoro::Task<void> ToviraShellScreenState::drainKernelApprovals()
{
    // One loop at a time, and so one approval dialog at a time; requests are shown in the order
    // they arrived.
    if (m_kernels.draining() || m_disposed)
        co_return;
    const LifetimeToken alive = m_lifetime->token();
    m_kernels.setDraining(true);
    try {
        while (alive && !m_disposed) {
            std::optional<KernelApprovalRequest> request = m_kernels.takeFirst();
            if (!request)
                break;
            // While the dialog is open the request is in neither the queue nor the kernel's hands.
            // This copy is what lets dispose refuse it.
            m_openApproval = request;
            const JsonObject answer = co_await answerFor(*request);
            // Gone or disposed meanwhile: dispose has refused the open request.
            if (!alive || m_disposed)
                co_return;
            // Cleared before the answer is sent: from here on the request counts as answered, and
            // a dispose during the sending must not add a refusal.
            m_openApproval.reset();
            try {
                co_await m_services.respondToKernelApproval(shellApprovalTarget(*request), request->engineRequestKey,
                                                            answer);
            } catch (...) {
                if (!alive || m_disposed)
                    co_return;
                // A failed answer is shown above the composer and the loop goes on, so one failure
                // does not hold up the requests behind it.
                m_kernels.setInlineError(errorMessage(std::current_exception()).trimmed());
            }
        }
    } catch (...) {
        if (alive) {
            m_openApproval.reset();
            // The flag must not survive a failure, or drainKernelApprovals would return at its
            // first test and later requests would never be shown.
            m_kernels.setDraining(false);
        }
        throw;
    }
    if (alive)
        m_kernels.setDraining(false);
}

// --- life-cycle, layout and the update prompt ---

void ToviraShellScreenState::didChangeAppLifecycleState(ShellLifecycle lifecycle)
{
    if (m_disposed)
        return;
    // Every state other than resumed counts as background. Repeats do nothing in setAppActive, but
    // backgrounded is signalled each time.
    if (lifecycle == ShellLifecycle::resumed) {
        setAppActive(true);
        startDetached("update_check_failed", checkDesktopUpdateSilently(false));
        return;
    }
    setAppActive(false);
    Q_EMIT backgrounded();
}

void ToviraShellScreenState::restoreDesktopLayoutPreferences()
{
    if (m_disposed)
        return;
    const PreferenceStore &preferences = m_services.preferences();
    // A preference never stored falls back to the same defaults ToviraShellLayout starts with:
    // sidebar shown, file panel hidden.
    const bool filePanel =
        preferences.boolean(QString::fromLatin1(ToviraShellLayout::kFilePanelVisibleKey)).value_or(false);
    const bool sidebar =
        preferences.boolean(QString::fromLatin1(ToviraShellLayout::kSidebarVisibleKey)).value_or(true);
    m_layout.apply(sidebar, filePanel);
    if (filePanel && !m_workspace.selectedSessionId().isEmpty())
        Q_EMIT filePanelRefreshDue();
}

bool ToviraShellScreenState::toggleSidebar(int availableWidth)
{
    if (m_disposed)
        return false;
    // True tells the caller that the sidebar lives in the drawer at this width and that no stored
    // choice was touched. 639 returns true; 640 flips the stored choice and returns false.
    if (availableWidth < ToviraShellGeometry::kNarrowBelow)
        return true;
    const bool visible = !m_layout.sidebarVisible();
    m_layout.apply(visible, m_layout.filePanelVisible());
    // The layout has changed already, so a failed save costs only the memory of it: the choice
    // holds until the restart.
    if (!m_services.preferences().setBoolean(QString::fromLatin1(ToviraShellLayout::kSidebarVisibleKey), visible))
        m_services.printLine(QStringLiteral("[main] saving the sidebar preference failed"));
    return false;
}

void ToviraShellScreenState::toggleFilePanel()
{
    // The panel shows the selected session's files: without one there is
    // nothing to show or hide.
    if (m_disposed || m_workspace.selectedSessionId().isEmpty())
        return;
    const bool visible = !m_layout.filePanelVisible();
    m_layout.apply(m_layout.sidebarVisible(), visible);
    if (!m_services.preferences().setBoolean(QString::fromLatin1(ToviraShellLayout::kFilePanelVisibleKey), visible))
        m_services.printLine(QStringLiteral("[main] saving the file panel preference failed"));
    // Refreshes on opening, as the timer could take up to 20 seconds. Hiding the panel needs no
    // refresh.
    if (visible && !m_workspace.selectedSessionId().isEmpty())
        Q_EMIT filePanelRefreshDue();
}

void ToviraShellScreenState::toggleArchivedSessions()
{
    setShowArchived(!m_showArchived);
}

bool ToviraShellScreenState::updateOffered() const
{
    const ShellUpdateService *updates = m_services.updates();
    return updates && shellUpdateOffered(updates->state());
}

QCoro::Task<void> ToviraShellScreenState::checkDesktopUpdateSilently(bool force)
{
    ShellUpdateService *updates = m_services.updates();
    // A check, download or install under way is not disturbed, not even by a forced call.
    if (m_disposed || !updates || shellUpdateBusy(updates->state()))
        co_return;
    const DateTime now = m_services.clock().now();
    // A resume 200 seconds after the last check stops here, while one after 300 seconds goes on.
    // An update offered meanwhile is not prompted again by this path either until the spacing has
    // passed.
    if (!force && m_lastUpdateCheckAt && now.since(*m_lastUpdateCheckAt) < kUpdateCheckSpacing)
        co_return;
    // An update already found needs no second search, only the prompt, which may have been held
    // back earlier.
    if (shellUpdateOffered(updates->state())) {
        co_await maybeShowDesktopUpdateDialog();
        co_return;
    }
    const LifetimeToken alive = m_lifetime->token();
    // Set before the wait, so a check that fails or is still running counts towards the spacing
    // too.
    m_lastUpdateCheckAt = now;
    bool found = false;
    try {
        found = co_await updates->checkForUpdate();
    } catch (...) {
        // A failed check is not shown here; the next timer, resume or signal
        // tries again.
        if (alive)
            m_services.recordIgnoredFailure(QStringLiteral("update_check_failed"), std::current_exception());
        co_return;
    }
    if (!alive || m_disposed || !found)
        co_return;
    co_await maybeShowDesktopUpdateDialog();
}

QCoro::Task<void> ToviraShellScreenState::maybeShowDesktopUpdateDialog()
{
    ShellUpdateService *updates = m_services.updates();
    // The prompt waits until no session is working, whether known from chats or from the host.
    // Nothing is queued here: setSessionWorkingState, a state change or a later check calls again
    // and these conditions are tested anew.
    if (m_disposed || !updates || !shellUpdateOffered(updates->state()) || updates->dialogVisible() ||
        m_updateDialogShowing || !m_workingSets.working().isEmpty() || !m_workingSets.hostWorking().isEmpty() ||
        !updates->hasUpdateInfo())
        co_return;
    const LifetimeToken alive = m_lifetime->token();
    // Both marks are set before the wait. A second call during showDialog then returns above
    // instead of opening another dialog, whether it looks at this object or at the update service.
    m_updateDialogShowing = true;
    updates->setDialogVisible(true);
    try {
        co_await updates->showDialog();
    } catch (...) {
        // A dialog that failed to show must not leave its marks behind, or no later prompt would
        // open.
        if (alive) {
            m_updateDialogShowing = false;
            updates->setDialogVisible(false);
        }
        throw;
    }
    if (!alive)
        co_return;
    m_updateDialogShowing = false;
    updates->setDialogVisible(false);
}

void ToviraShellScreenState::handleDesktopUpdateState(ShellUpdateState state)
{
    if (!m_disposed && shellUpdateOffered(state))
        startDetached("update_prompt_failed", maybeShowDesktopUpdateDialog());
}

void ToviraShellScreenState::handleClientUpdateSignal(const ClientUpdateSignal &signal)
{
    // Signals for other systems' builds are not ours to check.
    if (!m_disposed && signal.platform == QString::fromLatin1(clientPlatformName()))
        startDetached("update_check_failed", checkDesktopUpdateSilently(true));
}

void ToviraShellScreenState::setDraftSessionIds(const QSet<QString> &ids)
{
    if (m_disposed || ids == m_draftSessionIds)
        return;
    // Compared as sets above, so the order of the ids does not matter and an equal set gives no
    // signal.
    m_draftSessionIds = ids;
    Q_EMIT draftMarkersChanged();
}

QCoro::Task<void> ToviraShellScreenState::handleDesktopComputerControlAction(QString action)
{
    static const QStringList active{QStringLiteral("starting"), QStringLiteral("controlling"),
                                    QStringLiteral("awaiting_confirmation"), QStringLiteral("user_takeover"),
                                    QStringLiteral("stopping")};
    const QString selected = m_workspace.selectedSessionId();
    MessageProvider *open = m_disposed || selected.isEmpty() ? nullptr : provider(selected);
    // Only a run in one of the five listed states can take an action. A finished run, a session
    // without one or a chat that is not open ends here quietly.
    if (!open || !open->computerControlRun() || !active.contains(open->computerControlRun()->status))
        co_return;
    const LifetimeToken alive = m_lifetime->token();
    // Copied before the waits, because the chat may move on to another run or be closed meanwhile.
    const QString runId = open->computerControlRun()->id;
    // A run of this desktop is handled here first; the cloud hears of the
    // action either way.
    bool handledHere = false;
    if (ShellHostFeeds *host = m_services.hostFeeds()) {
        try {
            QCoro::Task<bool> local = host->handleLocalComputerControlAction(action, runId);
            handledHere = co_await std::move(local);
        } catch (...) {
            // A failure here counts as not handled on this desktop, so the action still goes to
            // the cloud and an error there is shown.
            handledHere = false;
        }
        if (!alive || m_disposed)
            co_return;
        // Looked up again, because the chat may have been closed during the wait and the old
        // pointer would then point at nothing. The id taken at the start is used, even if the user
        // has since selected another session.
        open = provider(selected);
        if (!open)
            co_return;
    }
    try {
        co_await open->sendComputerControlAction(action);
    } catch (...) {
        // When the desktop has carried out the action, the user has what was asked for, so a
        // failed report to the cloud is not shown.
        if (alive && !m_disposed && !handledHere)
            showInlineError(errorMessage(std::current_exception()));
    }
}
