#pragma once

#include "services/execution_host/attached_host.h"
#include "services/execution_host/execution_host_neighbours.h"
#include "services/execution_host/replies/reply_dispatch_neighbours.h"

#include <memory>

class CloudMachineRuntime;
class SessionWorkspaceService;
class UnavailableHostServices;

// The workspace as the execution host and its reply turns see it: the
// session workspace's folders and storage gate, the workspace file
// commands, a cloud machine's storage report, recovery and update staging,
// and for what this worker does not have yet (the outbox) the stand-in that
// refuses them.
class HostWorkspace final : public HostWorkspaceCommands, public ReplyWorkspace {
public:
    HostWorkspace(std::shared_ptr<SessionWorkspaceService> sessions, std::shared_ptr<CloudMachineRuntime> cloudMachine,
                  std::shared_ptr<UnavailableHostServices> later);

    void attachHost(ExecutionHostState &state, LifetimeToken hostAlive) override;
    QCoro::Task<QString> storageModeAtCommandStart(QString sessionId) override;
    QString workspaceRootForSession(const QString &sessionId) override;
    QString projectPathForSession(const QString &sessionId) override;

    QCoro::Task<ExecutionHostCommandOutcome> handleUploadedFile(WorkerCommand command, QString storageMode) override;
    QCoro::Task<QString> handleCloudRecovery(QString action) override;
    QCoro::Task<QString> stageNativeUpdate(WorkerCommand command) override;
    QCoro::Task<Json> workspaceListing(WorkerCommand command) override;
    QCoro::Task<void> createWorkspaceFile(WorkerCommand command) override;
    QCoro::Task<void> createWorkspaceFolder(WorkerCommand command) override;
    QCoro::Task<void> importWorkspaceFile(WorkerCommand command) override;
    QCoro::Task<Json> exportWorkspaceFile(WorkerCommand command) override;
    QCoro::Task<Json> safeDeleteWorkspaceEntries(WorkerCommand command) override;
    QCoro::Task<void> reportCloudStorage() override;
    QCoro::Task<QList<MaterializedCommandAttachment>> materializeCommandAttachments(QString sessionId,
                                                                                   QStringList attachmentIds,
                                                                                   QString commandId,
                                                                                   QString leaseToken) override;
    QCoro::Task<void> flushOpenCodeOutbox(QString sessionId, QString projectFolder,
                                          std::optional<QStringList> entryIds) override;

private:
    std::shared_ptr<SessionWorkspaceService> m_sessions;
    std::shared_ptr<CloudMachineRuntime> m_cloudMachine;
    std::shared_ptr<UnavailableHostServices> m_later;
    AttachedHost m_host;
};
