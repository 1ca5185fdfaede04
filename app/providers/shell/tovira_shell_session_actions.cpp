// The main screen's session and project actions: session settings, archive
// and delete, the project menu, project creation and session creation.
#include "providers/shell/tovira_shell_screen_state.h"

#include "core/errors.h"
#include "models/conversation_project_id.h"
#include "providers/chat/message_provider.h"
#include "services/workspace/conversation_project_grouping.h"

namespace {

// Shared by the two ways deleteSession can be refused: the check before the confirmation, and a
// 409 answer to the deletion itself.
const QString kShellBusyDeleteText = QStringLiteral("AI 正在工作，请等待本轮结束后再删除。");

// Compares ids exactly, without trimming, and gives the first match. Callers read a negative
// result as "not listed", so test it before indexing.
qsizetype shellActionIndexOf(const QList<PushSession> &sessions, const QString &id)
{
    for (qsizetype i = 0; i < sessions.size(); ++i) {
        if (sessions.at(i).id == id)
            return i;
    }
    return -1;
}

// Rethrows the held exception to learn its type, since an exception_ptr cannot be inspected
// directly. Just an HttpError with status 409 gives true; another status or another kind of
// exception gives false. The pointer must not be null, so storeSessionMeta tests it first.
bool shellIsConflict(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const HttpError &error) {
        return error.statusCode() == 409;
    } catch (...) {
        return false;
    }
}

// The key of m_creatingSessions: the trimmed project id, so " p1 " and "p1" count as one project.
// No session and a session without a project both give the empty key, so creations outside
// projects share one slot.
QString shellProjectKey(const std::optional<PushSession> &session)
{
    return session ? session->conversationProjectId.trimmed() : QString();
}

} // namespace

void ToviraShellScreenState::showInlineError(const QString &message)
{
    // Because disposal is checked here, the catch blocks that call this need to test only their
    // lifetime token.
    if (!m_disposed)
        m_kernels.setInlineError(message.trimmed());
}

void ToviraShellScreenState::replaceSessions(QList<PushSession> sessions, const QString &selection)
{
    // A selection that is not in the new list is dropped: with sessions a and b and selection c,
    // the selected id becomes empty and the title the placeholder. List, selection and title go
    // into one apply, so observers see no title of a session that has left.
    const qsizetype selected = shellActionIndexOf(sessions, selection);
    m_workspace.apply({.sessions = sessions,
                       .selectedSessionId = selected >= 0 ? selection : QString(),
                       .title = selected >= 0 ? sessions.at(selected).displayTitle()
                                              : ToviraShellWorkspace::placeholderTitle()});
}

// --- session settings ---

QCoro::Task<void> ToviraShellScreenState::showSessionSettings(PushSession session)
{
    if (m_disposed)
        co_return;
    // The token is taken before the first co_await, because this object may be destroyed while the
    // coroutine is suspended. The session parameter is held by value for a similar reason: a
    // reference into the list might not survive the dialog.
    const LifetimeToken alive = m_lifetime->token();
    const ShellSessionSettingsForm form = ShellSessionSettingsForm::forSession(session, m_userApiSelected);
    const std::optional<ShellSessionSettingsAnswer> answer = co_await m_services.dialogs().askSessionSettings(form);
    // The token comes first in the condition: m_disposed is a member and may be read only while
    // the object still exists. The same order is kept after the other waits below. A dialog closed
    // without an answer changes nothing.
    if (!alive || m_disposed || !answer)
        co_return;
    switch (answer->action) {
    case ShellSessionSettingsAnswer::Action::remove:
        // Choosing removal here is not yet a confirmation: deleteSession makes its own busy check
        // and opens its own question.
        co_await deleteSession(session);
        co_return;
    case ShellSessionSettingsAnswer::Action::archive:
    case ShellSessionSettingsAnswer::Action::unarchive:
        // Both archive answers come through here, and the comparison turns them into the flag.
        // Other values edited in the form are used by the save action alone.
        co_await setSessionArchived(session, answer->action == ShellSessionSettingsAnswer::Action::archive);
        co_return;
    case ShellSessionSettingsAnswer::Action::save:
        break;
    }
    const QString now = m_services.clock().nowUtc().toIso8601();
    const PushSession updated =
        sessionAfterSettingsSave(session, *answer, m_services.deviceId(), m_services.deviceName(), now);
    co_await saveSessionMeta(updated);
}

QCoro::Task<void> ToviraShellScreenState::saveSessionMeta(PushSession updated)
{
    if (m_disposed)
        co_return;
    const LifetimeToken alive = m_lifetime->token();
    try {
        // storeSessionMeta throws on failure, and this wrapper turns that into the error line.
        // answerBindingProposal calls storeSessionMeta directly, because its own caller must see
        // the failure.
        co_await storeSessionMeta(std::move(updated));
    } catch (...) {
        if (alive)
            showInlineError(QStringLiteral("保存会话失败：") + errorMessage(std::current_exception()));
    }
}

QCoro::Task<void> ToviraShellScreenState::answerBindingProposal(QString sessionId, ProjectBindingProposalItem proposal,
                                                                 bool accepted)
{
    if (m_disposed)
        co_return;
    const LifetimeToken alive = m_lifetime->token();
    // The binding is stored before the decision is sent: if storing throws, no acceptance goes out
    // for a folder the session was not bound to. A refusal skips this block and only sends the
    // decision.
    if (accepted) {
        // This copy of the list must stay in the coroutine's frame, since the session reference
        // below points into it.
        const QList<PushSession> sessions = m_workspace.sessions();
        const qsizetype index = shellActionIndexOf(sessions, sessionId);
        if (index < 0)
            throw StateError(QStringLiteral("session not found"));
        const PushSession &session = sessions[index];
        ShellSessionSettingsAnswer answer;
        // The answer is filled in as the settings dialog would fill it. Title and project name are
        // the session's present ones, so the folder binding is what the acceptance brings in.
        answer.displayName = session.displayTitle();
        answer.bindingType = QStringLiteral("local_project");
        answer.bindingChosen = true;
        answer.folderPath = proposal.projectPath;
        answer.projectName = session.conversationProjectName;
        const QString now = m_services.clock().nowUtc().toIso8601();
        co_await storeSessionMeta(
            sessionAfterSettingsSave(session, answer, m_services.deviceId(), m_services.deviceName(), now));
        if (!alive || m_disposed)
            co_return;
    }
    co_await providerFor(sessionId).decideBindingProposal(std::move(proposal), accepted);
}

QCoro::Task<void> ToviraShellScreenState::storeSessionMeta(PushSession updated)
{
    if (m_disposed)
        co_return;
    const LifetimeToken alive = m_lifetime->token();
    // The cloud is written before the list: when this call throws, nothing has changed on screen
    // and the caller reports the failure.
    co_await m_services.updateSessionMeta(updated);
    // The cloud answers 409 when the session already belongs to a
    // project; the dialog keeps such a session's project as it is, so
    // that answer is no failure of the save.
    std::exception_ptr projectFailure;
    try {
        co_await m_services.setSessionConversationProject(updated.id, updated.conversationProjectId,
                                                          updated.conversationProjectName);
    } catch (...) {
        projectFailure = std::current_exception();
    }
    // A 409 falls through and the save goes on; a 500, for example, is thrown on before the list
    // is touched.
    if (projectFailure && !shellIsConflict(projectFailure))
        std::rethrow_exception(projectFailure);
    if (!alive || m_disposed)
        co_return;
    QList<PushSession> sessions = m_workspace.sessions();
    const qsizetype index = shellActionIndexOf(sessions, updated.id);
    // A session that has left the list in the meantime is not put back; the synchronisation and
    // the reload below still run.
    if (index >= 0)
        sessions[index] = updated;
    sessions = sortPushSessions(std::move(sessions));
    ToviraShellWorkspace::Change change{.sessions = sessions};
    // The title belongs to the selected session, so saving another one from the sidebar must leave
    // it alone.
    if (updated.id == m_workspace.selectedSessionId())
        change.title = updated.displayTitle();
    m_workspace.apply(change);
    co_await m_services.synchronizeSessions();
    if (!alive || m_disposed)
        co_return;
    co_await loadWorkspace(true);
}

QCoro::Task<void> ToviraShellScreenState::setSessionArchived(PushSession session, bool archived)
{
    if (m_disposed)
        co_return;
    const LifetimeToken alive = m_lifetime->token();
    try {
        // Unlike a settings save, this does not edit the list locally: the change shows through
        // the load that follows the synchronisation, and that load is not silent.
        co_await m_services.setSessionArchived(session.id, archived);
        co_await m_services.synchronizeSessions();
        if (!alive || m_disposed)
            co_return;
        co_await loadWorkspace(false);
    } catch (...) {
        // The direction chooses the first word: archiving gives "归档会话失败：" and restoring "恢复会话失败：",
        // each followed by the failure's text.
        if (alive)
            showInlineError((archived ? QStringLiteral("归档") : QStringLiteral("恢复")) + QStringLiteral("会话失败：") +
                            errorMessage(std::current_exception()));
    }
}

QCoro::Task<void> ToviraShellScreenState::deleteSession(PushSession session)
{
    if (m_disposed)
        co_return;
    // Checked once, before the confirmation opens.
    const MessageProvider *open = provider(session.id);
    // Two signs of work are asked: the execution host's working set, and the typing flag of the
    // session's chat state. The second exists only for an opened session, hence the null test.
    if (m_workingSets.hostWorking().contains(session.id) || (open && open->pcTyping())) {
        showInlineError(kShellBusyDeleteText);
        co_return;
    }
    const LifetimeToken alive = m_lifetime->token();
    const bool confirmed = co_await m_services.dialogs().confirmDeleteSession(session.id);
    if (!alive || m_disposed || !confirmed)
        co_return;
    try {
        // The cloud deletes first. If it refuses, the exception skips the lines below, and the
        // session keeps its chat state, its drafts and its place in the list.
        co_await m_services.deleteSession(session.id);
        co_await disposeSessionRuntime(session.id);
        if (!alive || m_disposed)
            co_return;
        // Without this, a session made here and deleted before a load had shown it would be kept
        // listed by the next load.
        m_madeNotYetLoaded.removeIf([&](const PushSession &made) { return made.id == session.id; });
        QList<PushSession> remaining = m_workspace.sessions();
        const qsizetype index = shellActionIndexOf(remaining, session.id);
        if (index >= 0)
            remaining.removeAt(index);
        // Only deleting the selected session moves the selection. With a, b and c listed and b
        // selected, deleting b selects a, while deleting c leaves b selected. When the last
        // session goes, the id is empty and replaceSessions shows the placeholder title.
        QString next = m_workspace.selectedSessionId();
        if (next == session.id)
            next = remaining.isEmpty() ? QString() : remaining.first().id;
        replaceSessions(remaining, next);
        co_await m_services.synchronizeSessions();
        if (!alive || m_disposed)
            co_return;
        co_await loadWorkspace(true);
        if (!alive || m_disposed)
            co_return;
        // Read again after the load, which may have changed the selection. The history is fetched
        // detached, so the deletion does not wait for it.
        const QString selected = m_workspace.selectedSessionId();
        if (!selected.isEmpty())
            startDetached("history_load_failed", providerFor(selected).loadHistory(true));
    } catch (...) {
        if (!alive)
            co_return;
        const std::exception_ptr failure = std::current_exception();
        // Work may begin while the confirmation is open, after the local check has passed. A 409
        // is therefore reported as busy and not as a general failure.
        showInlineError(shellIsConflict(failure) ? kShellBusyDeleteText
                                                 : QStringLiteral("删除会话失败：") + errorMessage(failure));
    }
}

// --- conversation projects ---

QCoro::Task<void> ToviraShellScreenState::showProjectSettings(PushSession projectSession)
{
    if (m_disposed)
        co_return;
    // The menu is a snapshot taken before the dialog opens. The action that follows uses its
    // project id, folder and flags, even if the list changes in the meantime.
    const ShellProjectMenu menu = ShellProjectMenu::forGroup(m_workspace.projects(), projectSession);
    if (menu.projectId.isEmpty()) {
        showInlineError(QStringLiteral("未分类会话不能设置项目"));
        co_return;
    }
    const LifetimeToken alive = m_lifetime->token();
    const std::optional<QString> word = co_await m_services.dialogs().askProjectAction(menu);
    if (!alive || m_disposed || !word)
        co_return;
    try {
        // runProjectAction has no handlers of its own: whatever it throws, including the error for
        // a folder that cannot be opened, ends up on the error line here.
        co_await runProjectAction(*word, menu, projectSession);
    } catch (...) {
        if (alive)
            showInlineError(QStringLiteral("项目操作失败：") + errorMessage(std::current_exception()));
    }
}

QCoro::Task<void> ToviraShellScreenState::runProjectAction(QString word, ShellProjectMenu menu,
                                                           PushSession projectSession)
{
    Q_UNUSED(projectSession);
    const LifetimeToken alive = m_lifetime->token();
    // Exactly one branch runs for a known word. A word that matches none of them falls through to
    // the end and does nothing.
    if (word == QLatin1String("open_folder")) {
        const QString folder = openableLocalFolder(menu.folder);
        if (folder.isEmpty())
            throw AppError(QStringLiteral("不是本机文件夹：") + menu.folder.trimmed());
        m_services.openFolder(folder);
        co_return;
    }
    if (word == QLatin1String("rename")) {
        const std::optional<QString> answer = co_await m_services.dialogs().askProjectName(menu.heading);
        // Cancelling and entering only spaces both become an empty name, which leaves the project
        // as it is.
        const QString name = answer ? answer->trimmed() : QString();
        if (!alive || m_disposed || name.isEmpty())
            co_return;
        // The three optional arguments are name, pinned and archived, in that order. The ones an
        // action does not mean to change are passed as nullopt, here and in the pin and archive
        // branches.
        co_await m_services.updateConversationProject(menu.projectId, name, std::nullopt, std::nullopt);
        if (!alive || m_disposed)
            co_return;
        QList<ConversationProject> projects = m_workspace.projects();
        for (ConversationProject &project : projects) {
            if (project.id == menu.projectId)
                project.name = name;
        }
        // Each session carries its own copy of the project's name, so the project and its sessions
        // are changed together. Otherwise the sidebar could show both names until the reload.
        QList<PushSession> sessions = m_workspace.sessions();
        for (PushSession &session : sessions) {
            if (session.conversationProjectId.trimmed() == menu.projectId)
                session.conversationProjectName = name;
        }
        m_workspace.apply({.sessions = sortPushSessions(std::move(sessions)), .projects = projects});
        co_await loadWorkspace(true);
        co_return;
    }
    if (word == QLatin1String("pin")) {
        // Sends the opposite of what the menu showed: a project that was pinned when the menu
        // opened is unpinned.
        co_await m_services.updateConversationProject(menu.projectId, std::nullopt, !menu.pinned, std::nullopt);
        if (alive && !m_disposed)
            co_await loadWorkspace(true);
        co_return;
    }
    if (word == QLatin1String("mark_read")) {
        co_await m_services.markConversationProjectRead(menu.projectId);
        if (!alive || m_disposed)
            co_return;
        QList<PushSession> sessions = m_workspace.sessions();
        for (PushSession &session : sessions) {
            if (session.conversationProjectId.trimmed() == menu.projectId) {
                session.unreadCount = 0;
                // The maximum keeps the read mark from moving back: with a mark of 12 and a latest
                // incoming 9 it stays 12, and with 9 and 12 it becomes 12.
                session.readThroughSeq = std::max(session.readThroughSeq, session.latestIncomingSeq);
            }
        }
        m_workspace.apply({.sessions = sessions});
        co_await loadWorkspace(true);
        co_return;
    }
    if (word == QLatin1String("archive")) {
        co_await m_services.updateConversationProject(menu.projectId, std::nullopt, std::nullopt, !menu.archived);
        if (alive && !m_disposed)
            co_await loadWorkspace(false);
    }
}

QCoro::Task<void> ToviraShellScreenState::createConversationProject()
{
    if (m_disposed)
        co_return;
    const LifetimeToken alive = m_lifetime->token();
    const std::optional<ShellNewProjectAnswer> answer = co_await m_services.dialogs().askNewProject();
    if (!alive || m_disposed || !answer)
        co_return;
    const QString name = answer->name.trimmed();
    if (name.isEmpty())
        co_return;
    // A blank type counts as "none", so the project is created without a binding to a folder.
    const QString type = answer->executionType.trimmed().isEmpty() ? QStringLiteral("none")
                                                                    : answer->executionType.trimmed();
    const QString folder = answer->folderPath.trimmed();
    const bool local = type == QLatin1String("local_project");
    // Checked before anything is sent, so a local project without a folder leaves nothing behind
    // in the cloud.
    if (local && folder.isEmpty()) {
        showInlineError(QStringLiteral("本机项目需要选择文件夹"));
        co_return;
    }
    ConversationProject draft;
    draft.name = name;
    draft.executionType = type;
    // The folder belongs to a project on this computer only.
    if (local) {
        draft.bindingDeviceId = m_services.deviceId();
        draft.bindingDeviceName = m_services.deviceName();
        // For a local project the folder path serves as both the project's id and its path; the
        // display name is derived from the path.
        draft.bindingProjectId = folder;
        draft.bindingProjectPath = folder;
        draft.bindingProjectName = folderNameFromPath(folder);
    }
    ConversationProject created;
    try {
        created = co_await m_services.createConversationProject(draft);
    } catch (...) {
        if (alive)
            showInlineError(QStringLiteral("创建项目失败：") + errorMessage(std::current_exception()));
        co_return;
    }
    if (!alive || m_disposed)
        co_return;
    // This is a template that carries the new project's values to createSessionInProject, not a
    // session of the list. Its id is not set; the cloud makes the real session later.
    PushSession projectSession;
    projectSession.name = QStringLiteral("新会话");
    projectSession.conversationProjectId = created.id;
    projectSession.conversationProjectName = created.name;
    projectSession.bindingType = created.executionType;
    projectSession.bindingProjectId = created.bindingProjectId;
    projectSession.bindingProjectName = created.bindingProjectName;
    projectSession.bindingProjectPath = created.bindingProjectPath;
    co_await createSessionInProject(projectSession);
}

QCoro::Task<void> ToviraShellScreenState::createLooseSession()
{
    if (m_disposed)
        co_return;
    // A source without a project: the new session belongs to none, whatever
    // is selected.
    co_await ensureSession(true, PushSession{});
}

QCoro::Task<void> ToviraShellScreenState::createSessionInProject(PushSession projectSession)
{
    if (m_disposed)
        co_return;
    // Keyed by the group the "+" belongs to, so that a second click while an
    // old-style project becomes a real one waits for it; the creation itself
    // is deduplicated by ensureSession until the new session shows.
    const QString key = projectSession.conversationProjectId.trimmed() + QLatin1Char('\n') + projectSession.id;
    if (const auto running = m_creatingInProject.constFind(key); running != m_creatingInProject.constEnd()) {
        // Copied out of the hash because the first caller removes the entry before completing it.
        // A waiting call creates nothing itself and returns when the first call's project step
        // ends.
        Completer<void> same = *running;
        co_await same;
        co_return;
    }
    const LifetimeToken alive = m_lifetime->token();
    Completer<void> done;
    m_creatingInProject.insert(key, done);
    std::optional<PushSession> source;
    try {
        source = projectSession;
        if (isSyntheticConversationProject(projectSession.conversationProjectId.trimmed()))
            source = co_await materializeLegacyProject(projectSession);
    } catch (...) {
        // An empty source marks the failure, so the check further down ends the call before a
        // session is created.
        source.reset();
        if (alive)
            showInlineError(QStringLiteral("创建项目会话失败：") + errorMessage(std::current_exception()));
    }
    if (alive)
        m_creatingInProject.remove(key);
    // Completed after a failure too, as callers waiting on the same key would otherwise never
    // resume. The entry is already gone, so a later click starts afresh.
    done.complete();
    if (!alive || m_disposed || !source)
        co_return;
    co_await ensureSession(true, *source);
}

QCoro::Task<PushSession> ToviraShellScreenState::materializeLegacyProject(PushSession session)
{
    // Archived projects are left out of the match, so a session that fits only an archived one
    // gets a new project.
    QList<ConversationProject> active;
    for (const ConversationProject &project : m_workspace.projects()) {
        if (!project.isArchived())
            active.push_back(project);
    }
    auto withProject = [&session](const ConversationProject &project) {
        PushSession copy = session;
        copy.conversationProjectId = project.id;
        copy.conversationProjectName = project.name;
        return copy;
    };
    // An existing project that fits is reused, and nothing is written to the cloud.
    if (const std::optional<ConversationProject> match = matchingConversationProjectForSession(active, session))
        co_return withProject(*match);

    ConversationProject draft;
    draft.name = conversationProjectDisplayNameForSession(session);
    const QString type = session.normalizedBindingType();
    // Sessions and projects name the device binding differently: "local_device" on a session
    // becomes "device" on the project. Other types are passed on unchanged.
    draft.executionType = type == QLatin1String("local_device") ? QStringLiteral("device") : type;
    draft.bindingDeviceId = session.bindingDeviceId;
    draft.bindingDeviceName = session.bindingDeviceName;
    draft.bindingProjectId = session.bindingProjectId;
    draft.bindingProjectName =
        session.bindingProjectName.trimmed().isEmpty() ? session.boundFolderName() : session.bindingProjectName;
    draft.bindingProjectPath = session.bindingProjectPath;
    const ConversationProject created = co_await m_services.createConversationProject(draft);
    // Without an id there is no stored session to attach, and the project alone is enough for the
    // caller.
    if (!session.id.trimmed().isEmpty()) {
        try {
            co_await m_services.setSessionConversationProject(session.id, created.id, created.name);
        } catch (...) {
            const std::exception_ptr failure = std::current_exception();
            // With a 409 the session stays in the project it has, and the new project is still
            // returned for the session about to be made. Other failures go on to
            // createSessionInProject, which shows them.
            if (!shellIsConflict(failure))
                throw;
            m_services.printLine(QStringLiteral("[conversation-projects] session already has a project"));
        }
    }
    co_return withProject(created);
}

QCoro::Task<std::optional<PushSession>> ToviraShellScreenState::ensureSession(bool forceCreate,
                                                                              std::optional<PushSession> projectSession)
{
    if (m_disposed)
        co_return std::nullopt;
    // An already selected session is enough here and is returned before the sign-in check, which
    // guards only the creation.
    if (!forceCreate) {
        if (std::optional<PushSession> selected = m_workspace.selectedSession())
            co_return selected;
    }
    if (!m_services.isLoggedIn() || m_services.authToken().trimmed().isEmpty()) {
        showInlineError(QStringLiteral("请先登录"));
        co_return std::nullopt;
    }
    // Only a missing argument falls back to the selected session. createLooseSession passes an
    // empty session instead, which counts as given and leads to no project.
    const std::optional<PushSession> source = projectSession ? projectSession : m_workspace.selectedSession();
    const QString key = shellProjectKey(source);
    if (const auto running = m_creatingSessions.constFind(key); running != m_creatingSessions.constEnd()) {
        // A call with the same key gets the first one's result, either the same new session or
        // none, and sends no request of its own.
        Completer<std::optional<PushSession>> same = *running;
        co_return co_await same;
    }
    const LifetimeToken alive = m_lifetime->token();
    Completer<std::optional<PushSession>> done;
    m_creatingSessions.insert(key, done);
    // createSessionRun catches its own failures and answers none, so the lines that remove the key
    // and complete the waiters are reached either way.
    const std::optional<PushSession> created = co_await createSessionRun(source);
    // Shown and selected from here on: a click after this one is a new
    // session of its own.
    if (alive)
        m_creatingSessions.remove(key);
    // Waiters are answered as soon as the session is made. Only the call that started the creation
    // goes on to synchronise and reload.
    done.complete(created);
    if (!created || !alive || m_disposed)
        co_return created;
    const bool ready = co_await prepareCreatedSession(*created);
    co_return ready ? created : std::nullopt;
}

QCoro::Task<std::optional<PushSession>> ToviraShellScreenState::createSessionRun(std::optional<PushSession> source)
{
    const LifetimeToken alive = m_lifetime->token();
    try {
        const QString projectId = shellProjectKey(source);
        PushSession created;
        // Inside a project the id decides where the session goes. Without an id, only the source's
        // project name, if there is one, is passed along.
        if (!projectId.isEmpty()) {
            created = co_await m_services.createSessionInConversationProject(projectId);
        } else {
            const QString name = source ? source->conversationProjectName : QString();
            created = co_await m_services.createSession(QStringLiteral("新会话"), QString(), name);
        }
        if (!alive || m_disposed)
            co_return std::nullopt;
        // The list is read after the request returns, so changes made to it during the wait are
        // kept.
        QList<PushSession> sessions = m_workspace.sessions();
        sessions.push_back(created);
        // Recorded before prepareCreatedSession starts its load, which relies on this entry if the
        // account's list does not show the session yet.
        m_madeNotYetLoaded.push_back(created);
        replaceSessions(sortPushSessions(std::move(sessions)), created.id);
        co_return created;
    } catch (...) {
        if (alive)
            showInlineError(QStringLiteral("创建会话失败：") + errorMessage(std::current_exception()));
    }
    co_return std::nullopt;
}

QCoro::Task<bool> ToviraShellScreenState::prepareCreatedSession(PushSession created)
{
    const LifetimeToken alive = m_lifetime->token();
    try {
        // The order matters: the synchronisation comes first so that the load can find the new
        // session, and the history is requested once the list has settled.
        co_await m_services.synchronizeSessions();
        if (!alive || m_disposed)
            co_return false;
        co_await loadWorkspace(true);
        if (!alive || m_disposed)
            co_return false;
        // Detached, so the caller gets its session without waiting for the history; a failure
        // there does not turn the creation into a failed one.
        startDetached("history_load_failed", providerFor(created.id).loadHistory(true));
        co_return true;
    } catch (...) {
        if (alive)
            showInlineError(QStringLiteral("创建会话失败：") + errorMessage(std::current_exception()));
    }
    co_return false;
}
