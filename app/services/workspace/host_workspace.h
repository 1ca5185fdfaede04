#pragma once

#include "services/execution_host/attached_host.h"
#include "services/execution_host/execution_host_neighbours.h"
#include "services/execution_host/remote_codex/codex_tool_workspace.h"
#include "services/execution_host/replies/reply_dispatch_neighbours.h"
#include "services/workspace/project_candidate_service.h"

#include <memory>

class CloudMachineRuntime;
class SafeDeleteHistoryService;
class SessionWorkspaceService;

// The workspace as the execution host, its reply turns and the Codex
// platform tools see it: the session workspace's folders and storage gate,
// the workspace file commands, uploaded files, the agents' file and
// binding-proposal outboxes, the recycle area, the project search, and a
// cloud machine's storage report, recovery and update staging.
class HostWorkspace final : public HostWorkspaceCommands, public ReplyWorkspace, public CodexToolWorkspace {
public:
    // The recycle area must outlive this object; without one the agents'
    // deletes are refused.
    HostWorkspace(std::shared_ptr<SessionWorkspaceService> sessions, std::shared_ptr<CloudMachineRuntime> cloudMachine,
                  SafeDeleteHistoryService *recycleArea = nullptr, ProjectCandidateServiceOptions projects = {});

    void attachHost(ExecutionHostState &state, LifetimeToken hostAlive) override;
    QCoro::Task<QString> storageModeAtCommandStart(QString sessionId) override;
    QString workspaceRootForSession(const QString &sessionId) override;
    QString projectPathForSession(const QString &sessionId) override;
    QString projectPathAhead(const QString &sessionId, const JsonObject &binding) override;
    QCoro::Task<QString> downloadUploadedFile(WorkerCommand command) override;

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
    // Under the session's active command only: the agents' files (the
    // named entries when given), then, on a desktop, their binding
    // proposals.
    QCoro::Task<void> flushOpenCodeOutbox(QString sessionId, QString projectFolder,
                                          std::optional<QStringList> entryIds) override;
    // Under the session's active command only: every file of the outbox.
    QCoro::Task<void> flushFileOutbox(QString sessionId, QString projectFolder) override;

    QCoro::Task<void> uploadWorkerFile(QString sessionId, QString filePath, QString caption) override;
    QCoro::Task<CodexToolTrashResult> moveToTrash(QStringList paths, QString reason, bool recursive) override;
    QCoro::Task<QList<CodexToolProjectCandidate>> findProjects(QString query, QString sessionId) override;
    std::optional<CodexToolProjectCandidate> resolveCandidate(const QString &candidateId,
                                                              const QString &sessionId) override;
    void consumeCandidate(const QString &candidateId, const QString &sessionId) override;
    QCoro::Task<void> createProjectBindingProposal(QString candidateId, QString pathFingerprint, QString projectName,
                                                   QString displayPath, QString sessionId) override;

private:
    QCoro::Task<int> sendFileOutbox(QString sessionId, QString projectFolder, std::optional<QStringList> entryIds);

    std::shared_ptr<SessionWorkspaceService> m_sessions;
    std::shared_ptr<CloudMachineRuntime> m_cloudMachine;
    SafeDeleteHistoryService *m_recycleArea = nullptr;
    ProjectCandidateService m_projects;
    AttachedHost m_host;
};
