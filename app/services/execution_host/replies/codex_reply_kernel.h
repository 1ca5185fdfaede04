#pragma once

#include "services/execution_host/execution_host_neighbours.h"
#include "services/execution_host/replies/reply_dispatch_neighbours.h"
#include "services/execution_host/worker/worker_approvals.h"

#include <memory>

class CodexKernelManager;
class CodexThreadStore;

// The execution host's and the reply turns' view of the process-wide Codex
// kernel: the manager's account and adapter, its remote-session marks, and
// the thread store the adapter keeps its session bindings in. The approval
// requests the adapter publishes reach the host through it, and the host's
// answers go back to the adapter.
class CodexReplyKernel final : public ReplyCodexKernel, public HostCodexKernel, public HostApprovalKernel {
public:
    // The manager must outlive this object; the store is the adapter's own.
    CodexReplyKernel(CodexKernelManager &manager, std::shared_ptr<CodexThreadStore> threadStore);

    AgentKernel &kernel() override;
    // The Codex executable of the default launcher.
    QCoro::Task<QString> resolveExecutable() override;
    QCoro::Task<KernelAccountStatus> refreshAccount() override;
    QCoro::Task<QList<KernelModelOption>> listModels() override;
    QCoro::Task<bool> interruptSession(QString sessionId) override;
    QCoro::Task<void> forgetSession(QString sessionId) override;
    void registerDynamicToolHandler(const QString &sessionId, CodexDynamicToolHandler handler) override;
    void unregisterDynamicToolHandler(const QString &sessionId) override;
    void beginRemoteSession(const QString &sessionId) override;
    void endRemoteSession(const QString &sessionId) override;
    QCoro::Task<QString> threadIdFor(QString sessionId) override;
    bool isSessionWorking(const QString &sessionId) override;
    QCoro::Task<bool> steerSession(QString sessionId, QString commandId, QStringList imagePaths,
                                   QString text) override;
    Broadcast<KernelApprovalRequest> &approvalRequests() override;
    // Marked by beginRemoteSession for the turn the worker runs.
    bool isRemoteSession(const QString &sessionId) override;
    QCoro::Task<void> respondToApproval(QString engineRequestKey, JsonObject response) override;

private:
    CodexKernelManager &m_manager;
    std::shared_ptr<CodexThreadStore> m_threadStore;
};
