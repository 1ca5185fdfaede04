/*
 * Guards the host's shared state with its lifetime token: once the token has died, or before
 * attach, state() throws and cancel tests answer true, so neither follows the stored pointer.
 */
#include "services/execution_host/attached_host.h"

#include "services/execution_host/execution_host_state.h"
#include "services/execution_host/owner_gone.h"

void AttachedHost::attach(ExecutionHostState &state, LifetimeToken alive)
{
    m_state = &state;
    m_alive = std::move(alive);
}

ExecutionHostState &AttachedHost::state() const
{
    if (gone())
        throwExecutionHostGone();
    return *m_state;
}

bool AttachedHost::isCancelled(const QString &commandId) const
{
    if (gone())
        return true;
    // A command with no registered execution counts as not cancelled.
    const std::shared_ptr<WorkerCommandExecution> *execution = m_state->executions.find(commandId);
    return execution && (*execution)->cancelRequested;
}

std::function<bool()> AttachedHost::cancelTestFor(const QString &commandId) const
{
    return [host = *this, commandId] { return host.isCancelled(commandId); };
}
