/*
 * Wraps a scripted kernel as a session kernel: calls go in to it, and its events and approval
 * requests are published again from here. Only disposal and forgetting are handled in this class,
 * as journal entries.
 */
#include "support/scripted_session_kernel.h"

ScriptedSessionKernel::ScriptedSessionKernel(AiKernel kind, ScriptedAgentKernel::TurnScript script)
    : scripted(kind)
{
    scripted.script = std::move(script);
    // The ACP kernels take the command id as the turn's id.
    scripted.turnIdPrefix.clear();
    // Both subscriptions are members declared after scripted, so they are destroyed before the
    // kernel they listen to.
    m_events = scripted.events().listen([this](const KernelEvent &event) { events().publish(event); });
    m_approvals = scripted.approvalRequests().listen(
        [this](const KernelApprovalRequest &request) { approvalRequests().publish(request); });
}

QCoro::Task<void> ScriptedSessionKernel::dispose()
{
    journal.append(QStringLiteral("dispose"));
    co_return;
}

QCoro::Task<void> ScriptedSessionKernel::forgetSession(QString sessionId)
{
    journal.append(QStringLiteral("forget ") + sessionId);
    co_return;
}
