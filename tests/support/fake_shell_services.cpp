/*
 * Stands in for the shell's update service, dialogs and session services with in-memory rows,
 * scripted answers and journals. Dialogs either answer at once from a field or stay pending on a
 * completer until the test answers or closes them. Session and project calls are mostly journalled
 * first, then held or refused if the test asked for that, and only then change the stored rows, so
 * a refused call leaves its trace but no effect. Opened sessions are real message providers wired
 * to fakes and kept until closeSession.
 */
#include "support/fake_shell_services.h"

#include "core/errors.h"
#include "services/account_sync/local_message_store.h"
#include "services/chat/reliable_send_coordinator.h"
#include "services/chat/reply_archive_service.h"

#include "support/fake_session_link.h"

namespace {

// Gives a fixed token and account, so requests count as signed in. Only the clock's address is
// stored, so the clock must outlive whatever uses these options.
ApiServiceOptions fakeShellApiOptions(Clock &clock)
{
    ApiServiceOptions options;
    options.userTokenProvider = [] { return std::optional<QString>(QStringLiteral("token")); };
    options.accountIdProvider = [] { return std::optional<QString>(QStringLiteral("user@example.com")); };
    options.clock = &clock;
    return options;
}

QString fakeShellKernelName(AiKernel kernel)
{
    return enumName(kernel);
}

} // namespace

// The failure flag wins over checkFinds. On a find, the new state is published before the caller
// gets its answer.
QCoro::Task<bool> FakeShellUpdateService::checkForUpdate()
{
    ++checks;
    if (checkFails)
        throw AppError(QStringLiteral("update check failed"));
    if (checkFinds) {
        info = true;
        become(ShellUpdateState::available);
    }
    co_return checkFinds;
}

// Stays pending until closeDialog. It awaits a copy because closeDialog empties m_dialog before
// completing it. One dialog is tracked at a time: a second call replaces the completer that
// closeDialog will reach.
QCoro::Task<void> FakeShellUpdateService::showDialog()
{
    ++dialogsShown;
    m_dialog.emplace();
    Completer<void> open = *m_dialog;
    co_await open;
}

// The field is set before publishing, so a subscriber that reads current sees the new state.
void FakeShellUpdateService::become(ShellUpdateState state)
{
    current = state;
    stateChanges.publish(state);
}

// Empties the member before completing, so code resumed by the completion can show another dialog
// without having it cleared here. With nothing open this does nothing.
void FakeShellUpdateService::closeDialog()
{
    if (auto open = std::exchange(m_dialog, std::nullopt))
        open->complete();
}

// Pending until answerApproval or closeAll. The answer has three outcomes: approved, declined, or
// an empty optional when the prompt is closed unanswered.
QCoro::Task<std::optional<bool>> FakeShellDialogs::askApproval(QString title, QString detail)
{
    asked.push_back({title, detail, {}});
    m_approval.emplace();
    Completer<std::optional<bool>> open = *m_approval;
    co_return co_await open;
}

// Recorded in the same list as approvals, with questions in place of a detail, but held by its own
// completer, so an approval and an input prompt can be open together.
QCoro::Task<std::optional<QStringList>> FakeShellDialogs::askUserInput(QString title,
                                                                       QList<ShellUserInputQuestion> questions)
{
    asked.push_back({title, {}, questions});
    m_input.emplace();
    Completer<std::optional<QStringList>> open = *m_input;
    co_return co_await open;
}

QCoro::Task<std::optional<ShellSessionSettingsAnswer>>
FakeShellDialogs::askSessionSettings(ShellSessionSettingsForm form)
{
    settingsForms.push_back(form);
    // A copy: the promise takes its value by moving.
    const auto answer = settingsAnswer;
    co_return answer;
}

// Records the id and answers at once from deleteConfirmed; nothing is deleted here.
QCoro::Task<bool> FakeShellDialogs::confirmDeleteSession(QString sessionId)
{
    deleteConfirmations.push_back(sessionId);
    co_return deleteConfirmed;
}

QCoro::Task<std::optional<QString>> FakeShellDialogs::askProjectAction(ShellProjectMenu menu)
{
    projectMenus.push_back(menu);
    // A copy: the promise takes its value by moving.
    const auto answer = projectWord;
    co_return answer;
}

// Answers from projectName; the current name is neither checked nor recorded.
QCoro::Task<std::optional<QString>> FakeShellDialogs::askProjectName(QString current)
{
    Q_UNUSED(current);
    const std::optional<QString> answer = projectName;
    co_return answer;
}

QCoro::Task<std::optional<ShellNewProjectAnswer>> FakeShellDialogs::askNewProject()
{
    // A copy: the promise takes its value by moving.
    const auto answer = newProject;
    co_return answer;
}

// Counted even when nothing is open. Pending prompts resume with an empty optional, so their
// callers do not stay suspended.
void FakeShellDialogs::closeAll()
{
    ++closeAllCount;
    if (m_approval)
        answerApproval(std::nullopt);
    if (m_input)
        answerUserInput(std::nullopt);
}

// An answer given while no approval is open is dropped, not kept for the next one.
void FakeShellDialogs::answerApproval(std::optional<bool> approved)
{
    if (auto open = std::exchange(m_approval, std::nullopt))
        open->complete(approved);
}

void FakeShellDialogs::answerUserInput(std::optional<QStringList> texts)
{
    if (auto open = std::exchange(m_input, std::nullopt))
        open->complete(texts);
}

FakeShellServices::FakeShellServices(bool withHost)
    : api(QStringLiteral("http://127.0.0.1:9"), QString(), fakeShellApiOptions(virtualClock))
{
    // Without a host m_host stays null, which lets a test run the shell with no host feeds.
    if (withHost)
        m_host = std::make_unique<HostFeeds>();
    sync.holdPages = true;
}

FakeShellServices::~FakeShellServices() = default;

// The load is counted and journalled before the gate, while the failure flag and the rows are read
// after it. A test can therefore hold a load, change stored, and have the held load return the
// changed rows.
QCoro::Task<QList<PushSession>> FakeShellServices::loadSessions()
{
    ++sessionLoads;
    calls.push_back(QStringLiteral("loadSessions"));
    if (loadGate) {
        Completer<void> gate = *loadGate;
        co_await gate;
    }
    if (failSessionLoad)
        throw StateError(QStringLiteral("database is locked"));
    const QList<PushSession> answer = stored;
    co_return answer;
}

// The hook runs before the task finishes, so rows it puts into stored are there for a load that
// follows the synchronization.
QCoro::Task<void> FakeShellServices::synchronizeSessions()
{
    ++synchronizations;
    calls.push_back(QStringLiteral("synchronizeSessions"));
    if (onSynchronize)
        onSynchronize();
    co_return;
}

// Counted only; it leaves no entry in calls, so it does not disturb checks on the journal's order.
QCoro::Task<void> FakeShellServices::startSessionSync()
{
    ++syncStarts;
    co_return;
}

// The flag is journalled as 1 or 0, as in "loadConversationProjects 1", but does not filter:
// archived projects are returned either way.
QCoro::Task<QList<ConversationProject>> FakeShellServices::loadConversationProjects(bool includeArchived)
{
    ++projectLoads;
    calls.push_back(QStringLiteral("loadConversationProjects %1").arg(includeArchived));
    if (failProjectLoad)
        throw HttpError(500, QStringLiteral("server error"));
    const QList<ConversationProject> answer = projects;
    co_return answer;
}

QCoro::Task<void> FakeShellServices::markRead(QString sessionId, qint64 readThroughSeq)
{
    calls.push_back(QStringLiteral("markRead %1 %2").arg(sessionId).arg(readThroughSeq));
    co_return;
}

QCoro::Task<void> FakeShellServices::flushPendingReads()
{
    co_return;
}

// Opens each session once: a second call for the same id returns the same provider and adds no
// journal entry. Providers hold pointers to this object's api, sync, clock and diagnostics, so
// they must not outlive it.
MessageProvider &FakeShellServices::openSession(const QString &sessionId)
{
    // Looking up a new id creates an empty slot, which the end of this method fills.
    auto &slot = providers[sessionId];
    if (slot)
        return *slot;
    calls.push_back(QStringLiteral("openSession ") + sessionId);
    MessageProviderServices services;
    services.api = &api;
    services.accountSync = &sync;
    // Starting the sender and sending a file finish at once without doing anything.
    services.startReliableSender = []() -> QCoro::Task<void> { co_return; };
    services.sendFile = [](FileSendTask) -> QCoro::Task<void> { co_return; };
    services.localStore =
        std::make_shared<LocalMessageStore>(preferenceStore, cipher.encryptor(), cipher.decryptor(), sessionId);
    services.clock = &virtualClock;
    services.diagnostics = &diagnostics;
    services.cloud = cloud;
    // Archives nothing and answers with a default record, so the provider sees archiving succeed.
    auto sink = [](ReplyArchiveEntry) -> QCoro::Task<std::optional<ReplyArchiveRecord>> {
        co_return ReplyArchiveRecord{};
    };
    slot = std::make_unique<MessageProvider>(services, sink, sessionId, std::make_unique<FakeSessionLink>());
    return *slot;
}

// The provider leaves the map before it is disposed, so opening the id again from then on builds a
// new one. The save task must be obtained while the provider still exists; it is awaited after the
// provider is destroyed, and the caller resumes once the cache is saved. An unknown id returns
// without a journal entry.
QCoro::Task<void> FakeShellServices::closeSession(QString sessionId)
{
    const auto found = providers.find(sessionId);
    if (found == providers.end())
        co_return;
    calls.push_back(QStringLiteral("closeSession ") + sessionId);
    std::unique_ptr<MessageProvider> provider = std::move(found->second);
    providers.erase(found);
    provider->dispose();
    QCoro::Task<void> saved = provider->whenCacheSaved();
    provider.reset();
    co_await std::move(saved);
}

// This and the two clearing calls after it only journal; an open provider and its stored messages
// are not touched.
QCoro::Task<void> FakeShellServices::clearDraft(QString sessionId)
{
    calls.push_back(QStringLiteral("clearDraft ") + sessionId);
    co_return;
}

QCoro::Task<void> FakeShellServices::clearLocalMessages(QString sessionId)
{
    calls.push_back(QStringLiteral("clearLocalMessages ") + sessionId);
    co_return;
}

QCoro::Task<void> FakeShellServices::clearFileCatalog(QString sessionId)
{
    calls.push_back(QStringLiteral("clearFileCatalog ") + sessionId);
    co_return;
}

// Created on first use, so the test and the shell get the same stream whichever asks first. The
// unique_ptr keeps the stream's address fixed when the map grows, which matters because callers
// hold the reference.
Broadcast<KernelAccountStatus> &FakeShellServices::kernelStatuses(AiKernel kernel)
{
    auto &slot = m_statusStreams[kernel];
    if (!slot)
        slot = std::make_unique<Broadcast<KernelAccountStatus>>(BroadcastDelivery::synchronous);
    return *slot;
}

// Journalled even when the kernel is listed in forgetFails and the call throws.
QCoro::Task<void> FakeShellServices::forgetKernelSession(AiKernel kernel, QString sessionId)
{
    calls.push_back(QStringLiteral("forget %1 %2").arg(fakeShellKernelName(kernel), sessionId));
    if (forgetFails.contains(kernel))
        throw StateError(QStringLiteral("session is working"));
    co_return;
}

Broadcast<KernelApprovalRequest> &FakeShellServices::kernelApprovals(AiKernel kernel)
{
    auto &slot = m_approvalStreams[kernel];
    if (!slot)
        slot = std::make_unique<Broadcast<KernelApprovalRequest>>(BroadcastDelivery::synchronous);
    return *slot;
}

// The kernel is ignored: an id in remoteSessions counts as remote for all of them.
bool FakeShellServices::isRemoteKernelSession(AiKernel, const QString &sessionId) const
{
    return remoteSessions.contains(sessionId);
}

// Each attempt is recorded, including a failing one. A failure is used up by take: with one set
// for "r1", the first answer throws, the second succeeds, and answers holds both.
QCoro::Task<void> FakeShellServices::respondToKernelApproval(AiKernel kernel, QString engineRequestKey,
                                                             JsonObject answer)
{
    answers.push_back({kernel, engineRequestKey, answer});
    if (answerFailures.contains(engineRequestKey))
        throw StateError(answerFailures.take(engineRequestKey));
    co_return;
}

// Kept as "event: message", so tests compare text and not exception types.
void FakeShellServices::recordIgnoredFailure(const QString &event, std::exception_ptr failure)
{
    failures.push_back(event + QStringLiteral(": ") + errorMessage(failure));
}

// Builds a row from the values given and leaves the other fields at their defaults. The id "s1"
// gets the name "Session s1".
PushSession shellTestSession(const QString &id, const QString &lastActive, qint64 unread, qint64 readThrough,
                             qint64 latest)
{
    PushSession session;
    session.id = id;
    session.name = QStringLiteral("Session ") + id;
    session.lastActive = lastActive;
    session.unreadCount = unread;
    session.readThroughSeq = readThrough;
    session.latestIncomingSeq = latest;
    return session;
}

namespace {

// Maps an operation to the HTTP status it should fail with. With "deleteSession" set to 404, the
// call throws a 404 saying "deleteSession refused". The entry is not used up, so the operation
// keeps failing until the test removes it.
void failFakeShellCloud(const QHash<QString, int> &failures, const QString &operation)
{
    if (const auto status = failures.constFind(operation); status != failures.constEnd())
        throw HttpError(*status, QStringLiteral("%1 refused").arg(operation));
}

} // namespace

// The refusal comes before any change, so a failed save reaches neither savedMeta nor stored. A
// session missing from stored is recorded in savedMeta but not added as a row.
QCoro::Task<void> FakeShellServices::updateSessionMeta(PushSession session)
{
    calls.push_back(QStringLiteral("updateSessionMeta %1").arg(session.id));
    failFakeShellCloud(cloudFailures, QStringLiteral("updateSessionMeta"));
    savedMeta.push_back(session);
    for (PushSession &row : stored) {
        if (row.id == session.id)
            row = session;
    }
    co_return;
}

// Only journals; the stored row keeps its project, so a later load still shows the old one.
QCoro::Task<void> FakeShellServices::setSessionConversationProject(QString sessionId, QString projectId,
                                                                   QString projectName)
{
    calls.push_back(QStringLiteral("setSessionConversationProject %1 %2 %3").arg(sessionId, projectId, projectName));
    failFakeShellCloud(cloudFailures, QStringLiteral("setSessionConversationProject"));
    co_return;
}

// Archiving stamps a fixed time so results are repeatable, and unarchiving clears it. The journal
// ends in 1 or 0.
QCoro::Task<void> FakeShellServices::setSessionArchived(QString sessionId, bool archived)
{
    calls.push_back(QStringLiteral("setSessionArchived %1 %2").arg(sessionId).arg(archived));
    failFakeShellCloud(cloudFailures, QStringLiteral("setSessionArchived"));
    for (PushSession &session : stored) {
        if (session.id == sessionId)
            session.archivedAt = archived ? QStringLiteral("2026-01-05T00:00:00Z") : QString();
    }
    co_return;
}

// Removes the row only; an open provider stays until closeSession. Deleting an unknown id
// succeeds.
QCoro::Task<void> FakeShellServices::deleteSession(QString sessionId)
{
    calls.push_back(QStringLiteral("deleteSession ") + sessionId);
    failFakeShellCloud(cloudFailures, QStringLiteral("deleteSession"));
    stored.removeIf([&](const PushSession &session) { return session.id == sessionId; });
    co_return;
}

// The refusal is checked after the gate, so it can be set while the creation is held. The project
// id is journalled, but the new row carries only the project's name.
QCoro::Task<PushSession> FakeShellServices::createSession(QString displayName, QString projectId, QString projectName)
{
    calls.push_back(QStringLiteral("createSession %1 %2 %3").arg(displayName, projectId, projectName));
    if (createGate) {
        Completer<void> gate = *createGate;
        co_await gate;
    }
    failFakeShellCloud(cloudFailures, QStringLiteral("createSession"));
    // Numbered after the refusal check, so a refused creation uses no number and the first success
    // is "new1".
    PushSession made = shellTestSession(QStringLiteral("new%1").arg(++createdSessions), QStringLiteral("2026-02-01T00:00:00Z"));
    made.conversationProjectName = projectName;
    stored.push_back(made);
    co_return made;
}

// Shares the gate, the "createSession" refusal and the id counter with createSession: after that
// made "new1", this makes "new2". Here the row gets the project's id and no name.
QCoro::Task<PushSession> FakeShellServices::createSessionInConversationProject(QString projectId)
{
    calls.push_back(QStringLiteral("createSessionInConversationProject ") + projectId);
    if (createGate) {
        Completer<void> gate = *createGate;
        co_await gate;
    }
    failFakeShellCloud(cloudFailures, QStringLiteral("createSession"));
    PushSession made = shellTestSession(QStringLiteral("new%1").arg(++createdSessions), QStringLiteral("2026-02-01T00:00:00Z"));
    made.conversationProjectId = projectId;
    stored.push_back(made);
    co_return made;
}

// Replaces the id the draft came with by "p-new1", "p-new2" and so on, counted from the projects
// created so far. The new project joins projects, so the next load includes it.
QCoro::Task<ConversationProject> FakeShellServices::createConversationProject(ConversationProject draft)
{
    calls.push_back(QStringLiteral("createConversationProject ") + draft.name);
    failFakeShellCloud(cloudFailures, QStringLiteral("createConversationProject"));
    draft.id = QStringLiteral("p-new%1").arg(createdProjects.size() + 1);
    createdProjects.push_back(draft);
    projects.push_back(draft);
    co_return draft;
}

// An empty optional means leave that field alone. The journal text holds one change, the last one
// present in the order name, pinned, archived, while the row receives all of them. Pinning p1 is
// journalled as "updateConversationProject p1 pinned=1".
QCoro::Task<void> FakeShellServices::updateConversationProject(QString projectId, std::optional<QString> name,
                                                               std::optional<bool> pinned,
                                                               std::optional<bool> archived)
{
    QString change;
    if (name)
        change = QStringLiteral("name=") + *name;
    if (pinned)
        change = QStringLiteral("pinned=%1").arg(*pinned);
    if (archived)
        change = QStringLiteral("archived=%1").arg(*archived);
    calls.push_back(QStringLiteral("updateConversationProject %1 %2").arg(projectId, change));
    failFakeShellCloud(cloudFailures, QStringLiteral("updateConversationProject"));
    for (ConversationProject &project : projects) {
        if (project.id != projectId)
            continue;
        project.name = name.value_or(project.name);
        project.pinned = pinned.value_or(project.pinned);
        // Three cases: absent keeps the stamp, true sets the fixed time, false clears it.
        if (archived)
            project.archivedAt = *archived ? QStringLiteral("2026-01-05T00:00:00Z") : QString();
    }
    co_return;
}

// Does not consult cloudFailures, so it cannot be refused.
QCoro::Task<void> FakeShellServices::markConversationProjectRead(QString projectId)
{
    calls.push_back(QStringLiteral("markConversationProjectRead ") + projectId);
    for (PushSession &session : stored) {
        if (session.conversationProjectId == projectId)
            session = session.markReadLocally();
    }
    co_return;
}
