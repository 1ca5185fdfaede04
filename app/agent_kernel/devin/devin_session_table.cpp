/*
 * Keeps two maps in step, one from chat session id to state and one from the agent's session id
 * back to the chat session, so that a request naming only the agent's id can find its workspace
 * roots.
 */
#include "agent_kernel/devin/devin_session_table.h"

void DevinSessionTable::bind(const QString &sessionId, const StatePointer &state)
{
    m_states.insert(sessionId, state);
    m_chatSessionByAcpSession.insert(state->acpSessionId, sessionId);
}

std::optional<DevinSessionTable::StatePointer> DevinSessionTable::unbind(const QString &sessionId)
{
    std::optional<StatePointer> state = m_states.take(sessionId);
    // The reverse entry is found by the id the state holds now, so acpSessionId must stay
    // unchanged while the state is bound.
    if (state)
        m_chatSessionByAcpSession.remove((*state)->acpSessionId);
    return state;
}

void DevinSessionTable::clear()
{
    m_states.clear();
    m_chatSessionByAcpSession.clear();
}

QList<DevinSessionTable::StatePointer> DevinSessionTable::states() const
{
    QList<StatePointer> states;
    for (const auto &[sessionId, state] : m_states.entries())
        states.append(state);
    return states;
}

QStringList DevinSessionTable::workspaceRootsOf(const QString &acpSessionId) const
{
    const auto mapped = m_chatSessionByAcpSession.constFind(acpSessionId);
    if (mapped == m_chatSessionByAcpSession.cend())
        return {};
    const StatePointer bound = m_states.value(mapped.value());
    return bound ? bound->workspaceRoots : QStringList();
}
