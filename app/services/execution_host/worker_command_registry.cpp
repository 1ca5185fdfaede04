/*
 * Keeps executions by command id together with two ordered indexes: the place of every id, and the
 * running commands of each session by that same place. Inserting, taking and changing the running
 * flag all pass through one counting step, which keeps the session index in line with the entries.
 * A flag changed directly on a registered execution would bypass that step.
 */
#include "services/execution_host/worker_command_registry.h"

const WorkerCommandRegistry::Entry *WorkerCommandRegistry::find(const QString &commandId) const
{
    const auto it = m_entries.constFind(commandId);
    return it == m_entries.cend() ? nullptr : &it->execution;
}

void WorkerCommandRegistry::insert(const QString &commandId, Entry execution)
{
    auto it = m_entries.find(commandId);
    if (it == m_entries.end()) {
        const quint64 order = m_next++;
        m_order.emplace(order, commandId);
        it = m_entries.insert(commandId, Slot{nullptr, order});
    } else if (const Entry &previous = it->execution) {
        // The replacement may belong to another session or not be running, so the old count is
        // withdrawn under the old session first.
        countAsWork(previous->sessionId, it->order, commandId, false);
    }
    it->execution = std::move(execution);
    if (const Entry &current = it->execution)
        countAsWork(current->sessionId, it->order, commandId, current->running);
}

std::optional<WorkerCommandRegistry::Entry> WorkerCommandRegistry::take(const QString &commandId)
{
    const auto it = m_entries.find(commandId);
    if (it == m_entries.end())
        return std::nullopt;
    // Moved out before the erase, because the place and session are still needed to clear both
    // indexes.
    Slot slot = std::move(it.value());
    m_entries.erase(it);
    m_order.erase(slot.order);
    if (slot.execution)
        countAsWork(slot.execution->sessionId, slot.order, commandId, false);
    return std::move(slot.execution);
}

QList<QString> WorkerCommandRegistry::keys() const
{
    QList<QString> ids;
    ids.reserve(qsizetype(m_order.size()));
    for (const auto &[order, commandId] : m_order)
        ids.append(commandId);
    return ids;
}

void WorkerCommandRegistry::setRunning(const Entry &execution, bool running)
{
    execution->running = running;
    const auto it = m_entries.constFind(execution->commandId);
    // An execution already replaced under its id gets its own flag changed, but must not alter the
    // count of its successor.
    if (it != m_entries.cend() && it->execution == execution)
        countAsWork(execution->sessionId, it->order, execution->commandId, running);
}

WorkerCommandRegistry::Entry WorkerCommandRegistry::lastRunningOfSession(const QString &sessionId,
                                                                         const WorkerCommandExecution *except) const
{
    const auto session = m_running.constFind(sessionId);
    if (session == m_running.cend())
        return nullptr;
    // Walks from the latest place back: with 3, 7 and 9 running and 9 excepted, the result is 7.
    for (auto it = session->rbegin(); it != session->rend(); ++it) {
        const Entry *execution = find(it->second);
        if (execution && execution->get() != except && (*execution)->running)
            return *execution;
    }
    return nullptr;
}

void WorkerCommandRegistry::countAsWork(const QString &sessionId, quint64 order, const QString &commandId,
                                        bool running)
{
    if (running) {
        m_running[sessionId].insert_or_assign(order, commandId);
        return;
    }
    const auto session = m_running.find(sessionId);
    if (session == m_running.end())
        return;
    session->erase(order);
    // Dropping empty maps keeps the index limited to sessions that have running work.
    if (session->empty())
        m_running.erase(session);
}
