#pragma once

#include "agent_kernel/session_kernel.h"
#include "core/broadcast.h"

#include "support/scripted_agent_kernel.h"

#include <QtCore/QStringList>

// A per-session kernel for a SessionScopedKernel's factory, driven by the
// test through its scripted kernel: the events and approval requests that
// kernel publishes come out of this one. Disposal and forgetting are journalled ("dispose",
// "forget <session>").
class ScriptedSessionKernel final : public SessionKernel {
public:
    ScriptedSessionKernel(AiKernel kind, ScriptedAgentKernel::TurnScript script);

    ScriptedAgentKernel scripted;
    QStringList journal;

    QCoro::Task<void> start() override { return scripted.start(); }
    QCoro::Task<KernelTurnHandle> startTurn(KernelTurnRequest request) override
    {
        return scripted.startTurn(std::move(request));
    }
    QCoro::Task<void> interruptTurn(QString threadId, QString turnId) override
    {
        return scripted.interruptTurn(std::move(threadId), std::move(turnId));
    }
    QCoro::Task<void> respondToApproval(QString engineRequestKey, JsonObject response) override
    {
        return scripted.respondToApproval(std::move(engineRequestKey), std::move(response));
    }
    QCoro::Task<void> dispose() override;
    QCoro::Task<void> forgetSession(QString sessionId) override;

private:
    BroadcastSubscription m_events;
    BroadcastSubscription m_approvals;
};
