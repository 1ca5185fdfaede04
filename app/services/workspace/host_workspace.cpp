#include "services/workspace/host_workspace.h"

#include "services/execution_host/unavailable_host_services.h"
#include "services/workspace/session_workspace_service.h"

HostWorkspace::HostWorkspace(std::shared_ptr<SessionWorkspaceService> sessions,
                             std::shared_ptr<UnavailableHostServices> later)
    : m_sessions(std::move(sessions))
    , m_later(std::move(later))
{
}

void HostWorkspace::attachHost(ExecutionHostState &state, LifetimeToken hostAlive)
{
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
    return m_later->handleCloudRecovery(std::move(action));
}

QCoro::Task<QString> HostWorkspace::stageNativeUpdate(WorkerCommand command)
{
    return m_later->stageNativeUpdate(std::move(command));
}

QCoro::Task<Json> HostWorkspace::workspaceListing(WorkerCommand command)
{
    return m_later->workspaceListing(std::move(command));
}

QCoro::Task<void> HostWorkspace::createWorkspaceFile(WorkerCommand command)
{
    return m_later->createWorkspaceFile(std::move(command));
}

QCoro::Task<void> HostWorkspace::createWorkspaceFolder(WorkerCommand command)
{
    return m_later->createWorkspaceFolder(std::move(command));
}

QCoro::Task<void> HostWorkspace::importWorkspaceFile(WorkerCommand command)
{
    return m_later->importWorkspaceFile(std::move(command));
}

QCoro::Task<Json> HostWorkspace::exportWorkspaceFile(WorkerCommand command)
{
    return m_later->exportWorkspaceFile(std::move(command));
}

QCoro::Task<Json> HostWorkspace::safeDeleteWorkspaceEntries(WorkerCommand command)
{
    return m_later->safeDeleteWorkspaceEntries(std::move(command));
}

QCoro::Task<void> HostWorkspace::reportCloudStorage()
{
    return m_later->reportCloudStorage();
}

QCoro::Task<QList<MaterializedCommandAttachment>>
HostWorkspace::materializeCommandAttachments(QString sessionId, QStringList attachmentIds, QString commandId,
                                             QString leaseToken)
{
    return m_later->materializeCommandAttachments(std::move(sessionId), std::move(attachmentIds),
                                                  std::move(commandId), std::move(leaseToken));
}

QCoro::Task<void> HostWorkspace::flushOpenCodeOutbox(QString sessionId, QString projectFolder,
                                                     std::optional<QStringList> entryIds)
{
    return m_later->flushOpenCodeOutbox(std::move(sessionId), std::move(projectFolder), std::move(entryIds));
}
