#include "support/scripted_session_kernel.h"

ScriptedSessionKernel::ScriptedSessionKernel(AiKernel kind, ScriptedAgentKernel::TurnScript script)
    : scripted(kind)
{
    scripted.script = std::move(script);
    m_events = scripted.events().listen([this](const KernelEvent &event) { events().publish(event); });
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
