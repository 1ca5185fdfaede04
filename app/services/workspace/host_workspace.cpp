/*
 * Gives the execution host one place to send workspace commands, and passes them on to the session
 * workspaces, the cloud machine, the recycle area, the project search or the file transfer
 * functions. attachHost comes first, as it hands the shared host state to the parts that need it.
 * File commands first look up the session's folder and then work inside it. The outbox methods
 * supply callbacks that upload files or propose project bindings, and these hold their own copy of
 * the host handle.
 */
#include "services/workspace/host_workspace.h"

#include "core/errors.h"
#include "services/execution_host/execution_host_state.h"
#include "services/workspace/cloud_machine_runtime.h"
#include "services/workspace/opencode_file_outbox_service.h"
#include "services/workspace/opencode_project_binding_outbox_service.h"
#include "services/workspace/project_binding_proposal.h"
#include "services/workspace/safe_delete_history_service.h"
#include "services/workspace/session_workspace_service.h"
#include "services/workspace/workspace_file_rules.h"
#include "services/workspace/worker_file_transfer.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

HostWorkspace::HostWorkspace(std::shared_ptr<SessionWorkspaceService> sessions,
                             std::shared_ptr<CloudMachineRuntime> cloudMachine, SafeDeleteHistoryService *recycleArea,
                             ProjectCandidateServiceOptions projects)
    : m_sessions(std::move(sessions))
    , m_cloudMachine(std::move(cloudMachine))
    , m_recycleArea(recycleArea)
    , m_projects(std::move(projects))
{
}

void HostWorkspace::attachHost(ExecutionHostState &state, LifetimeToken hostAlive)
{
    // All three get the same state and the same token, so they see the host disappear together.
    // The token is moved only into the last call.
    m_host.attach(state, hostAlive);
    m_cloudMachine->attachHost(state, hostAlive);
    m_sessions->attachHost(state, std::move(hostAlive));
}

QCoro::Task<QString> HostWorkspace::storageModeAtCommandStart(QString sessionId)
{
    // Not a coroutine itself: it returns the inner task, and the id is moved into that call so
    // that no reference to this parameter remains.
    return m_sessions->storageModeAtCommandStart(std::move(sessionId));
}

QString HostWorkspace::workspaceRootForSession(const QString &sessionId)
{
    return m_sessions->workspaceRootForSession(sessionId);
}

QString HostWorkspace::projectPathForSession(const QString &sessionId)
{
    return m_sessions->projectPathForSession(sessionId);
}

QString HostWorkspace::projectPathAhead(const QString &sessionId, const JsonObject &binding)
{
    return m_sessions->projectPathAhead(sessionId, binding);
}

QCoro::Task<QString> HostWorkspace::downloadUploadedFile(WorkerCommand command)
{
    // Looked up before the command is moved away on the next line. Downloads go to the session's
    // project path, while the workspace commands below use the workspace root.
    QString workingFolder = m_sessions->projectPathForSession(command.sessionId);
    // The leading "::" selects the free function; without it the name would refer to this method.
    QCoro::Task<QString> downloading = ::downloadUploadedFile(m_host, std::move(workingFolder), std::move(command));
    co_return co_await std::move(downloading);
}

QCoro::Task<QString> HostWorkspace::handleCloudRecovery(QString action)
{
    return m_cloudMachine->handleCloudRecovery(std::move(action));
}

QCoro::Task<QString> HostWorkspace::stageNativeUpdate(WorkerCommand command)
{
    return m_cloudMachine->stageNativeUpdate(std::move(command));
}

QCoro::Task<Json> HostWorkspace::workspaceListing(WorkerCommand command)
{
    const QString root = m_sessions->workspaceRootForSession(command.sessionId);
    // The requested path is first turned into one relative to the workspace root.
    co_return workspaceListingOf(root, workspaceRelativePath(command.files.path));
}

QCoro::Task<void> HostWorkspace::createWorkspaceFile(WorkerCommand command)
{
    // The last argument chooses a file (false) or a folder (true). The work is done without
    // waiting, but the co_return below makes this a coroutine, so an exception reaches the caller
    // through the task.
    createWorkspaceEntry(m_sessions->workspaceRootForSession(command.sessionId), command.files.path,
                         command.files.name, false);
    co_return;
}

QCoro::Task<void> HostWorkspace::createWorkspaceFolder(WorkerCommand command)
{
    createWorkspaceEntry(m_sessions->workspaceRootForSession(command.sessionId), command.files.path,
                         command.files.name, true);
    co_return;
}

QCoro::Task<void> HostWorkspace::importWorkspaceFile(WorkerCommand command)
{
    // The root is fetched while the command still holds its session id, since the command is moved
    // into the import.
    QString root = m_sessions->workspaceRootForSession(command.sessionId);
    QCoro::Task<void> importing = importWorkerFileIntoWorkspace(m_host, std::move(root), std::move(command));
    co_await std::move(importing);
}

QCoro::Task<Json> HostWorkspace::exportWorkspaceFile(WorkerCommand command)
{
    QString root = m_sessions->workspaceRootForSession(command.sessionId);
    QCoro::Task<Json> exporting = exportWorkspaceFileToCloud(m_host, std::move(root), std::move(command));
    co_return co_await std::move(exporting);
}

QCoro::Task<Json> HostWorkspace::safeDeleteWorkspaceEntries(WorkerCommand command)
{
    const QString root = m_sessions->workspaceRootForSession(command.sessionId);
    // The targets are worked out against the root before the move starts, so an exception here
    // comes before that move.
    const QStringList targets = workspaceDeleteTargets(root, command.files.paths);
    SafeDeleteHistoryOptions options;
    // Passed by address, so the host state has to outlast the move.
    options.clock = &m_host.state().clock;
    QCoro::Task<Json> moving = moveWorkspaceEntriesToTrash(root, targets, command.files.reason,
                                                           command.files.recursive, std::move(options));
    co_return co_await std::move(moving);
}

QCoro::Task<void> HostWorkspace::reportCloudStorage()
{
    return m_cloudMachine->reportCloudStorage();
}

QCoro::Task<QList<MaterializedCommandAttachment>>
HostWorkspace::materializeCommandAttachments(QString sessionId, QStringList attachmentIds, QString commandId,
                                             QString leaseToken)
{
    // Uses the project path, as downloadUploadedFile does, so attachments and uploaded files start
    // from the same folder.
    QString workingFolder = m_sessions->projectPathForSession(sessionId);
    QCoro::Task<QList<MaterializedCommandAttachment>> downloading = downloadCommandAttachments(
        m_host, std::move(workingFolder), std::move(attachmentIds), std::move(commandId), std::move(leaseToken));
    co_return co_await std::move(downloading);
}

QCoro::Task<int> HostWorkspace::sendFileOutbox(QString sessionId, QString projectFolder,
                                               std::optional<QStringList> entryIds)
{
    // A copy, so that the callbacks can test and reach the host without going through this object.
    const AttachedHost host = m_host;
    // A lambda coroutine reads its captures from the closure and not from its own frame, so the
    // closure must stay alive until each upload ends.
    OpenCodeFileOutboxService::SendFile send = [host, sessionId](OpenCodeOutboxFile file) -> QCoro::Task<void> {
        // The Json answer is dropped, so an exception is the only way the outbox learns that an
        // upload failed.
        QCoro::Task<Json> uploading = ::uploadWorkerFile(host, sessionId, file.path, file.caption);
        co_await std::move(uploading);
    };
    OpenCodeOutboxFlushOptions options;
    options.entryIds = std::move(entryIds);
    options.skipped = [host](const OpenCodeOutboxSkip &skip) {
        // The log belongs to the host state, which may be used only while the host lives.
        if (!host.gone())
            host.state().log(QStringLiteral("file outbox entry left in place entry=") + skip.entryFolder
                             + QStringLiteral(" reason=") + skip.reason);
    };
    const OpenCodeFileOutboxService outbox;
    QCoro::Task<int> flushing = outbox.flush(std::move(projectFolder), std::move(send), std::move(options));
    co_return co_await std::move(flushing);
}

QCoro::Task<void> HostWorkspace::flushFileOutbox(QString sessionId, QString projectFolder)
{
    // Without an active command for the session this returns quietly and sends nothing. The host
    // must be attached and alive when this is called.
    if (!m_host.state().activeCommands.contains(sessionId))
        co_return;
    QCoro::Task<int> sending = sendFileOutbox(std::move(sessionId), std::move(projectFolder), std::nullopt);
    co_await std::move(sending);
}

QCoro::Task<void> HostWorkspace::flushOpenCodeOutbox(QString sessionId, QString projectFolder,
                                                     std::optional<QStringList> entryIds)
{
    const AttachedHost host = m_host;
    if (!host.state().activeCommands.contains(sessionId))
        co_return;
    // The session id and folder are copied because the proposals below need them again. The entry
    // ids can be moved: they limit the files only, and the proposal flush gets no such filter.
    QCoro::Task<int> sending = sendFileOutbox(sessionId, projectFolder, std::move(entryIds));
    co_await std::move(sending);
    // A cloud machine sends files only; binding proposals are made from other workers.
    if (host.state().isCloudMachine())
        co_return;
    OpenCodeProjectBindingOutboxService::Propose propose =
        [host, sessionId](OpenCodeProjectBindingProposal proposal) -> QCoro::Task<void> {
        const QFileInfo folder(proposal.projectPath);
        // The folder may have been removed after the proposal was written. This test also matters
        // for the next step, since canonicalFilePath gives an empty string for a path that does
        // not exist.
        if (!folder.isDir())
            throw StateError(QStringLiteral("Proposed project directory no longer exists"));
        // Links and ".." are resolved once, and both the fingerprint and the path sent come from
        // this result, so the two describe the same folder.
        const QString real = folder.canonicalFilePath();
        // The proposal's own id takes the place of the candidate id that a project search would
        // supply.
        QCoro::Task<void> sending = ::createProjectBindingProposal(
            host, proposal.id, projectPathFingerprint(real), proposal.projectName, real, sessionId);
        co_await std::move(sending);
    };
    const auto skipped = [host](const OpenCodeOutboxSkip &skip) {
        if (!host.gone())
            host.state().log(QStringLiteral("binding proposal left in place entry=") + skip.entryFolder
                             + QStringLiteral(" reason=") + skip.reason);
    };
    const OpenCodeProjectBindingOutboxService proposals;
    QCoro::Task<int> proposing = proposals.flush(std::move(projectFolder), std::move(propose), skipped);
    co_await std::move(proposing);
}

QCoro::Task<void> HostWorkspace::uploadWorkerFile(QString sessionId, QString filePath, QString caption)
{
    // The "::" keeps this from calling itself. The answer is dropped, so callers learn of a
    // failure only by exception.
    QCoro::Task<Json> uploading = ::uploadWorkerFile(m_host, std::move(sessionId), std::move(filePath),
                                                     std::move(caption));
    co_await std::move(uploading);
}

QCoro::Task<CodexToolTrashResult> HostWorkspace::moveToTrash(QStringList paths, QString reason, bool recursive)
{
    // The recycle area is an optional, unowned pointer; a worker built without one refuses here,
    // before anything is moved.
    if (!m_recycleArea)
        throw UnsupportedOperationError(QStringLiteral("Tovira Trash is not available on this worker"));
    QCoro::Task<SafeDeleteMoveResult> moving = m_recycleArea->moveToTrash(std::move(paths), std::move(reason),
                                                                          recursive);
    const SafeDeleteMoveResult moved = co_await std::move(moving);
    // The count comes from the targets in the move's record. Failures are handed back beside it
    // and not raised, so a caller has to look at them even when this returns normally.
    co_return CodexToolTrashResult{moved.record.operationId, int(moved.record.targets.size()), moved.failures};
}

namespace {

CodexToolProjectCandidate codexToolCandidate(const ProjectCandidate &candidate)
{
    // Both findProjects and resolveCandidate convert through here, so a candidate has the same
    // form whether it was just found or looked up later.
    return CodexToolProjectCandidate{candidate.candidateId, candidate.projectName, candidate.displayPath,
                                     candidate.pathFingerprint, candidate.toToolJson()};
}

} // namespace

QCoro::Task<QList<CodexToolProjectCandidate>> HostWorkspace::findProjects(QString query, QString sessionId)
{
    // The session id goes into the search as well as into resolving and consuming, so callers
    // should use the same one throughout.
    QCoro::Task<QList<ProjectCandidate>> searching = m_projects.findProjects(std::move(query), std::move(sessionId));
    const QList<ProjectCandidate> found = co_await std::move(searching);
    QList<CodexToolProjectCandidate> candidates;
    for (const ProjectCandidate &candidate : found)
        candidates.append(codexToolCandidate(candidate));
    co_return candidates;
}

std::optional<CodexToolProjectCandidate> HostWorkspace::resolveCandidate(const QString &candidateId,
                                                                         const QString &sessionId)
{
    // Resolving does not consume the candidate; that is a separate call. An unknown candidate
    // gives an empty result instead of an exception, so callers must test for it.
    const std::optional<ProjectCandidate> candidate = m_projects.resolveCandidate(candidateId, sessionId);
    if (!candidate)
        return std::nullopt;
    return codexToolCandidate(*candidate);
}

void HostWorkspace::consumeCandidate(const QString &candidateId, const QString &sessionId)
{
    m_projects.consumeCandidate(candidateId, sessionId);
}

QCoro::Task<void> HostWorkspace::createProjectBindingProposal(QString candidateId, QString pathFingerprint,
                                                              QString projectName, QString displayPath,
                                                              QString sessionId)
{
    // Hands back the free function's task directly. The arguments are moved into it, so nothing
    // refers to this method's parameters after it returns.
    return ::createProjectBindingProposal(m_host, std::move(candidateId), std::move(pathFingerprint),
                                          std::move(projectName), std::move(displayPath), std::move(sessionId));
}
