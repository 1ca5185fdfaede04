#pragma once

#include "agent_kernel/kernel_approval_request.h"
#include "agent_kernel/kernel_event.h"
#include "agent_kernel/kernel_turn.h"
#include "core/broadcast.h"
#include "core/json_object.h"

#include <QtCore/QString>

#include <qcoro/qcorotask.h>

// The interface of every coding-agent kernel. Stopping, disposing, account
// status, login, logout, model lists and per-session interrupt and forget
// belong to the concrete kernels, not to this interface.
//
// Events and approval requests carry the chat sessionId of the session the
// kernel's thread belongs to.
class AgentKernel {
public:
    virtual ~AgentKernel();
    AgentKernel(const AgentKernel &) = delete;
    AgentKernel &operator=(const AgentKernel &) = delete;

    // Listeners run inside publish() and see only what is published after
    // they subscribed.
    Broadcast<KernelEvent> &events() { return m_events; }
    Broadcast<KernelApprovalRequest> &approvalRequests() { return m_approvalRequests; }

    // Launches the agent or attaches to it. A call while started, or while a
    // start is running, launches nothing a second time.
    virtual QCoro::Task<void> start() = 0;
    // Completes once the agent has accepted the turn; a failure means no turn
    // runs.
    virtual QCoro::Task<KernelTurnHandle> startTurn(KernelTurnRequest request) = 0;
    // Takes the threadId and turnId of a handle that startTurn gave.
    virtual QCoro::Task<void> interruptTurn(QString threadId, QString turnId) = 0;
    // response is a map such as {"approved": true}; the kernel turns it into
    // its protocol's answer.
    virtual QCoro::Task<void> respondToApproval(QString engineRequestKey, JsonObject response) = 0;

protected:
    AgentKernel() = default;

private:
    Broadcast<KernelEvent> m_events{BroadcastDelivery::synchronous};
    Broadcast<KernelApprovalRequest> m_approvalRequests{BroadcastDelivery::synchronous};
};
