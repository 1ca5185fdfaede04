#pragma once

#include "core/ordered_map.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>

#include <memory>
#include <optional>

// The chat sessions of an ACP kernel bound to agent sessions of its running
// agent, found both ways: by the chat session's id and by the id of the agent
// session it is bound to. Synchronous; the states are shared with the work
// that runs for their sessions.
template<typename State>
class AcpSessionTable {
public:
    using StatePointer = std::shared_ptr<State>;

    // Binds the chat session to the state's agent session.
    void bind(const QString &sessionId, const StatePointer &state)
    {
        m_states.insert(sessionId, state);
        m_chatSessionByAcpSession.insert(state->acpSessionId, sessionId);
    }

    // Unbinds the chat session; its state, when it was bound.
    std::optional<StatePointer> unbind(const QString &sessionId)
    {
        std::optional<StatePointer> state = m_states.take(sessionId);
        if (state)
            m_chatSessionByAcpSession.remove((*state)->acpSessionId);
        return state;
    }

    void clear()
    {
        m_states.clear();
        m_chatSessionByAcpSession.clear();
    }

    bool isBound(const QString &sessionId) const { return m_states.contains(sessionId); }
    // The chat session's state; null when it is not bound.
    StatePointer stateOf(const QString &sessionId) const { return m_states.value(sessionId); }

    // Every bound state, in the order the sessions were first bound.
    QList<StatePointer> states() const
    {
        QList<StatePointer> states;
        for (const auto &[sessionId, state] : m_states.entries())
            states.append(state);
        return states;
    }

    // Whether a bound session has a turn running.
    bool anyTurnRunning() const
    {
        for (const auto &[sessionId, state] : m_states.entries()) {
            if (state->hasActiveTurn())
                return true;
        }
        return false;
    }

    // The chat session an agent session is bound to; empty when none.
    QString chatSessionOf(const QString &acpSessionId) const { return m_chatSessionByAcpSession.value(acpSessionId); }
    // The same, else the agent session's own id: what the agent's messages
    // about an unbound session are filed under.
    QString chatSessionOrSelf(const QString &acpSessionId) const
    {
        return m_chatSessionByAcpSession.value(acpSessionId, acpSessionId);
    }

private:
    OrderedMap<StatePointer> m_states;
    QHash<QString, QString> m_chatSessionByAcpSession;
};
