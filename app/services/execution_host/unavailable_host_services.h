#pragma once

#include "core/broadcast.h"
#include "services/execution_host/execution_host_neighbours.h"
#include "services/execution_host/replies/reply_dispatch_neighbours.h"

// What the execution host gets in place of the services this worker does
// not have yet: the model preferences, the skill materials, the
// computer-control broker and the session workspace.
// They hold nothing: reads give nothing, clean-ups and shutdowns have
// nothing to do, and every operation that needs the missing service raises
// "<operation> is not available on this worker", so a command that needs
// one fails with that text.
class UnavailableHostServices final : public HostModelPreferences,
                                      public HostSkillMaterials,
                                      public HostComputerControlBroker,
                                      public HostWorkspaceCommands,
                                      public ReplyWorkspace {
public:
    // Model preferences: nothing stored.
    Broadcast<QList<KernelModelOption>> &codexModelUpdates() override { return m_codexModelUpdates; }
    QList<KernelModelOption> readCodexModelOptions() override { return {}; }
    QList<KernelModelOption> combineCodexModelOptions(const QList<KernelModelOption> &listed,
                                                      const QList<KernelModelOption> &stored) override;
    QStringList readUserApiModelIds() override { return {}; }
    HostUserEndpoint readStoredCurrentEndpoint() override { return {}; }
    QCoro::Task<void> saveClaudeModelOptions(QList<KernelModelOption> options) override;
    QCoro::Task<void> saveAntigravityModelOptions(QList<KernelModelOption> options) override;

    // Skill materials and computer control: no folder, no run.
    QCoro::Task<void> cleanupStale() override;
    QCoro::Task<void> cleanupAll() override;
    Broadcast<ComputerControlRunState> &states() override { return m_computerControlStates; }
    std::optional<ComputerControlRunState> activeRun() const override { return std::nullopt; }
    QCoro::Task<void> start(QString commandId, QString entrypointFile, QString leaseToken, QString sessionId,
                            QString workerId) override;
    QCoro::Task<void> finish(QString commandId, bool success) override;
    QCoro::Task<void> handleWorkerAction(Json action) override;
    QCoro::Task<void> shutdown() override;

    // Session workspace.
    QCoro::Task<QString> storageModeAtCommandStart(QString sessionId) override;
    QCoro::Task<ExecutionHostCommandOutcome> handleUploadedFile(QString sessionId, Json params, qint64 generation,
                                                                QString commandId, QString leaseToken,
                                                                QString storageMode) override;
    QCoro::Task<QString> handleCloudRecovery(QString action) override;
    QCoro::Task<QString> stageNativeUpdate(Json params) override;
    QCoro::Task<Json> workspaceListing(QString sessionId, Json params) override;
    QCoro::Task<void> createWorkspaceFile(QString sessionId, Json params) override;
    QCoro::Task<void> createWorkspaceFolder(QString sessionId, Json params) override;
    QCoro::Task<void> importWorkspaceFile(QString sessionId, Json params, QString commandId,
                                          QString leaseToken) override;
    QCoro::Task<Json> exportWorkspaceFile(QString sessionId, Json params, QString commandId,
                                          QString leaseToken) override;
    QCoro::Task<Json> safeDeleteWorkspaceEntries(QString sessionId, Json params) override;
    QString workspaceRootForSession(const QString &sessionId) override;
    QCoro::Task<void> reportCloudStorage() override;
    QCoro::Task<QList<MaterializedCommandAttachment>> materializeCommandAttachments(QString sessionId,
                                                                                   QStringList attachmentIds,
                                                                                   QString commandId,
                                                                                   QString leaseToken) override;
    QString projectPathForSession(const QString &sessionId) override;
    QCoro::Task<void> flushOpenCodeOutbox(QString sessionId, QString projectFolder,
                                          std::optional<QStringList> entryIds) override;

private:
    Broadcast<QList<KernelModelOption>> m_codexModelUpdates{BroadcastDelivery::synchronous};
    Broadcast<ComputerControlRunState> m_computerControlStates{BroadcastDelivery::synchronous};
};
