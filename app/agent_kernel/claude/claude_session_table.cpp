/*
 * Keeps two maps in step: chat session id to shared state, and the state's agent session id back
 * to the chat session id.
 */
#include "agent_kernel/claude/claude_session_table.h"

void ClaudeSessionTable::bind(const QString &sessionId, const StatePointer &state)
{
    m_sessions.insert(sessionId, state);
    m_sessionIds.insert(state->acpSessionId, sessionId);
}

std::optional<ClaudeSessionTable::StatePointer> ClaudeSessionTable::unbind(const QString &sessionId)
{
    std::optional<StatePointer> state = m_sessions.take(sessionId);
    // The reverse key is read from the state just taken out, so its acpSessionId must still be the
    // one bind() used; otherwise the old reverse entry stays behind.
    if (state)
        m_sessionIds.remove((*state)->acpSessionId);
    return state;
}

QList<ClaudeSessionTable::StatePointer> ClaudeSessionTable::states() const
{
    QList<StatePointer> states;
    for (const auto &[key, state] : m_sessions.entries())
        states.append(state);
    return states;
}

bool ClaudeSessionTable::anyTurnRunning() const
{
    for (const auto &[key, state] : m_sessions.entries()) {
        if (state->hasActiveTurn())
            return true;
    }
    return false;
}

void ClaudeSessionTable::clear()
{
    m_sessions.clear();
    m_sessionIds.clear();
}
