#include "services/workspace/host_workspace.h"

#include "services/execution_host/execution_host_state.h"
#include "services/execution_host/unavailable_host_services.h"
#include "services/workspace/cloud_machine_runtime.h"
#include "services/workspace/session_workspace_service.h"
#include "services/workspace/workspace_file_rules.h"
#include "services/workspace/worker_file_transfer.h"

HostWorkspace::HostWorkspace(std::shared_ptr<SessionWorkspaceService> sessions,
                             std::shared_ptr<CloudMachineRuntime> cloudMachine,
                             std::shared_ptr<UnavailableHostServices> later)
    : m_sessions(std::move(sessions))
    , m_cloudMachine(std::move(cloudMachine))
    , m_later(std::move(later))
{
}

void HostWorkspace::attachHost(ExecutionHostState &state, LifetimeToken hostAlive)
{
    m_host.attach(state, hostAlive);
    m_cloudMachine->attachHost(state, hostAlive);
    m_sessions->attachHost(state, std::move(hostAlive));
}

QCoro::Task<QString> HostWorkspace::storageModeAtCommandStart(QString sessionId)
{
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

QCoro::Task<ExecutionHostCommandOutcome> HostWorkspace::handleUploadedFile(WorkerCommand command, QString storageMode)
{
    return m_later->handleUploadedFile(std::move(command), std::move(storageMode));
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
    co_return workspaceListingOf(root, workspaceRelativePath(command.files.path));
}

QCoro::Task<void> HostWorkspace::createWorkspaceFile(WorkerCommand command)
{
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
    const QStringList targets = workspaceDeleteTargets(root, command.files.paths);
    SafeDeleteHistoryOptions options;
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
    QString workingFolder = m_sessions->projectPathForSession(sessionId);
    QCoro::Task<QList<MaterializedCommandAttachment>> downloading = downloadCommandAttachments(
        m_host, std::move(workingFolder), std::move(attachmentIds), std::move(commandId), std::move(leaseToken));
    co_return co_await std::move(downloading);
}

QCoro::Task<void> HostWorkspace::flushOpenCodeOutbox(QString sessionId, QString projectFolder,
                                                     std::optional<QStringList> entryIds)
{
    return m_later->flushOpenCodeOutbox(std::move(sessionId), std::move(projectFolder), std::move(entryIds));
}
