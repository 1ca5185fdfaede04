#pragma once

#include "agent_kernel/ai_kernel.h"
#include "agent_kernel/session_scoped_kernel.h"
#include "core/environment.h"
#include "services/execution_host/execution_host_neighbours.h"
#include "services/execution_host/worker/worker_approvals.h"

#include <QtCore/QSet>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

class AgentDiagnosticLogService;
class Clock;
class CredentialStore;
class KernelAccountManager;
class PreferenceStore;

// What the per-session ACP adapters of the execution host are made with;
// each must outlive the kernels.
struct AcpSessionKernelServices {
    AgentDiagnosticLogService *diagnostics = nullptr;
    CredentialStore *credentials = nullptr;
    PreferenceStore *preferences = nullptr;
    // The system clock when none.
    Clock *clock = nullptr;
};

// The account and models of one ACP kernel kind, as the host publishes
// them; absent calls give an unavailable account and no models.
struct AcpKernelAccount {
    // Failures come back as the error state.
    std::function<QCoro::Task<KernelAccountStatus>()> refreshAccount{};
    std::function<QCoro::Task<QList<KernelModelOption>>()> listModels{};
};

// One ACP kernel kind (Devin, Claude Code, Antigravity) as the execution
// host and its reply turns use it: the host's session-scoped kernel, which
// gives every chat session its own agent process, the remote-session marks
// of the kind's account manager, and its account and models. The host takes
// Devin's approval requests from it and answers them through it.
class AcpReplyKernel final : public HostAcpKernel, public HostApprovalKernel {
public:
    // The manager, when given, must outlive this object; without one (Claude
    // Code has none yet) the marks are kept here.
    AcpReplyKernel(AiKernel kind, std::shared_ptr<SessionScopedKernel> kernel, KernelAccountManager *manager = nullptr,
                   AcpKernelAccount account = {});

    // The host's kernel of that kind: a new adapter per chat session, with
    // TOVIRA_SESSION_ID in its agent's environment (Devin in the permission
    // mode "dangerous") and its binding under the kind's session-scoped
    // preference key. base is the process-wide adapter; only start reaches
    // it.
    static std::shared_ptr<SessionScopedKernel> makeSessionScopedKernel(AiKernel kind, std::shared_ptr<AgentKernel> base,
                                                                        AcpSessionKernelServices services);
    // Removes the session's binding under the kind's session-scoped key.
    static QCoro::Task<void> removeScopedBinding(PreferenceStore &preferences, AiKernel kind, QString sessionId);
    // The session's agent-session id as the preference store holds it; empty
    // without a binding.
    static QCoro::Task<QString> storedAcpSessionId(PreferenceStore &preferences, AiKernel kind, QString sessionId);
    // {"TOVIRA_SESSION_ID": trimmed id}.
    static EnvironmentMap sessionProcessEnvironment(const QString &sessionId);

    AiKernel kind() const { return m_kind; }
    SessionScopedKernel &kernel() const { return *m_kernel; }
    void beginRemoteSession(const QString &sessionId);
    void endRemoteSession(const QString &sessionId);
    bool isRemoteSession(const QString &sessionId) override;
    // The session-scoped kernel's, re-keyed so that an answer reaches the
    // session's own agent.
    Broadcast<KernelApprovalRequest> &approvalRequests() override;
    QCoro::Task<void> respondToApproval(QString engineRequestKey, JsonObject response) override;

    QCoro::Task<KernelAccountStatus> refreshAccount() override;
    QCoro::Task<QList<KernelModelOption>> listModels() override;
    QCoro::Task<void> interruptTurn(QString threadId, QString turnId) override;
    QCoro::Task<void> stopRuntimes() override;

private:
    AiKernel m_kind;
    std::shared_ptr<SessionScopedKernel> m_kernel;
    KernelAccountManager *m_manager;
    AcpKernelAccount m_account;
    QSet<QString> m_remoteSessions;
};
