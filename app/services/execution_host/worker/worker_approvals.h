#pragma once

#include "agent_kernel/kernel_approval_request.h"
#include "core/broadcast.h"
#include "core/json.h"
#include "core/json_object.h"
#include "core/lifetime.h"
#include "core/ordered_map.h"

#include <QtCore/QHash>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>

class ExecutionHostState;

// A kernel whose approval requests in sessions the worker runs go to the
// cloud for the user's decision (Codex and Devin).
class HostApprovalKernel {
public:
    virtual ~HostApprovalKernel() = default;
    // Synchronous.
    virtual Broadcast<KernelApprovalRequest> &approvalRequests() = 0;
    // Whether the session's turn runs for the worker.
    virtual bool isRemoteSession(const QString &sessionId) = 0;
    virtual QCoro::Task<void> respondToApproval(QString engineRequestKey, JsonObject response) = 0;
};

// Forwards the approval requests of worker-run Codex and Devin turns to the
// cloud, keeps them pending by the cloud's approval id, and answers the
// kernel when the decision comes back on the worker link. A request the
// cloud does not take is refused at once, and so is every pending request
// of a command that settles, so that no kernel waits for a decision that
// cannot come.
class WorkerApprovals {
public:
    // How long a decision that arrived before the cloud's answer to its
    // forwarding request is kept for that answer.
    static constexpr std::chrono::seconds kEarlyDecisionLifetime{60};
    static constexpr std::chrono::seconds kForwardTimeout{20};

    // The state must outlive the object; a kernel may be null (its requests
    // are then never seen).
    WorkerApprovals(ExecutionHostState &state, std::shared_ptr<HostApprovalKernel> codex,
                    std::shared_ptr<HostApprovalKernel> devin);
    ~WorkerApprovals();
    WorkerApprovals(const WorkerApprovals &) = delete;
    WorkerApprovals &operator=(const WorkerApprovals &) = delete;

    // Listens to both kernels' requests.
    void subscribe();
    void unsubscribe();

    QCoro::Task<void> handleCodexApprovalRequest(KernelApprovalRequest request);
    QCoro::Task<void> handleDevinApprovalRequest(KernelApprovalRequest request);
    // A worker_approval_decision frame, Codex or Devin alike. Raises when
    // the kernel's answer fails.
    QCoro::Task<void> handleCodexApprovalDecision(Json data);
    // Refuses and forgets every pending approval.
    void refuseAllPending();

    // The decision's result when not empty; else the kind's answer shape.
    static JsonObject codexApprovalResponse(const KernelApprovalRequest &request, bool approved,
                                            const JsonObject &result);

    int pendingCodexCount() const { return int(m_pendingCodex.size()); }
    int pendingDevinCount() const { return int(m_pendingDevin.size()); }

private:
    enum class Kernel { codex, devin };
    struct Pending {
        KernelApprovalRequest request;
        // The command whose turn asked.
        QString commandId;
    };
    struct EarlyDecision {
        Json data;
        std::chrono::microseconds arrivedAt;
    };

    QCoro::Task<void> forward(Kernel kernel, KernelApprovalRequest request);
    // Posts the request; the cloud's approval id.
    QCoro::Task<QString> post(KernelApprovalRequest request, QString commandId, QString leaseToken);
    QCoro::Task<void> answer(Kernel kernel, Pending pending, bool approved, JsonObject result);
    // Answers in the background; a failing answer is recorded.
    void answerDetached(Kernel kernel, Pending pending, bool approved, JsonObject result);
    void refuseCommand(const QString &commandId);
    void dropStaleEarlyDecisions();
    bool commandStillRuns(const QString &commandId) const;
    HostApprovalKernel *kernelOf(Kernel kernel) const;
    OrderedMap<Pending> &pendingOf(Kernel kernel);

    ExecutionHostState &m_state;
    std::shared_ptr<HostApprovalKernel> m_codex;
    std::shared_ptr<HostApprovalKernel> m_devin;
    OrderedMap<Pending> m_pendingCodex;
    OrderedMap<Pending> m_pendingDevin;
    QHash<QString, EarlyDecision> m_earlyDecisions;
    BroadcastSubscription m_codexRequests;
    BroadcastSubscription m_devinRequests;
    BroadcastSubscription m_settled;
    // Last, so that waiting coroutines see the object gone first.
    Lifetime m_lifetime;
};
