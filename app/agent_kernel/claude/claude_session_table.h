#pragma once

#include "agent_kernel/claude/claude_session_state.h"
#include "core/ordered_map.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>

#include <memory>
#include <optional>

// The chat sessions of the Claude kernel bound to agent sessions of its
// running agent, found both ways. Synchronous: the adapter and the session
// opener bind, look up and drop.
class ClaudeSessionTable {
public:
    using StatePointer = std::shared_ptr<ClaudeSessionState>;

    // Null when the chat session has no state.
    StatePointer stateOf(const QString &sessionId) const { return m_sessions.value(sessionId); }
    // The chat session bound to the agent session; empty when none.
    QString sessionIdOf(const QString &acpSessionId) const { return m_sessionIds.value(acpSessionId); }
    // The chat session a message of the agent about the agent session is
    // for: the bound one, else the agent session's own id.
    QString sessionFor(const QString &acpSessionId) const { return m_sessionIds.value(acpSessionId, acpSessionId); }

    // The state's agent session id is set.
    void bind(const QString &sessionId, const StatePointer &state);
    std::optional<StatePointer> unbind(const QString &sessionId);
    // Every state, oldest binding first.
    QList<StatePointer> states() const;
    bool anyTurnRunning() const;
    void clear();

private:
    OrderedMap<StatePointer> m_sessions;
    // Agent session id -> chat session id.
    QHash<QString, QString> m_sessionIds;
};
