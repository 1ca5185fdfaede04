#pragma once

#include "agent_kernel/devin/devin_session_state.h"
#include "core/ordered_map.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>
#include <optional>

// The Devin adapter's bound chat sessions: each one's state, found by the
// chat session's id or by the id of the agent session it is bound to. The
// states are shared with the work that runs for their sessions.
class DevinSessionTable {
public:
    using StatePointer = std::shared_ptr<DevinSessionState>;

    // Binds the chat session to the state's agent session.
    void bind(const QString &sessionId, const StatePointer &state);
    // Unbinds the chat session; its state, when it was bound.
    std::optional<StatePointer> unbind(const QString &sessionId);
    void clear();

    bool isBound(const QString &sessionId) const { return m_states.contains(sessionId); }
    // The chat session's state; none when it is not bound.
    StatePointer state(const QString &sessionId) const { return m_states.value(sessionId); }
    // Every bound state, in the order the sessions were first bound.
    QList<StatePointer> states() const;

    // The chat session an agent session is bound to; empty when none.
    QString chatSessionOf(const QString &acpSessionId) const { return m_chatSessionByAcpSession.value(acpSessionId); }
    // The same, else the agent session's own id: what the agent's messages
    // about an unbound session are filed under.
    QString chatSessionOrSelf(const QString &acpSessionId) const
    {
        return m_chatSessionByAcpSession.value(acpSessionId, acpSessionId);
    }
    // The folders of the chat session an agent session is bound to; none
    // when it is not bound.
    QStringList workspaceRootsOf(const QString &acpSessionId) const;

private:
    OrderedMap<StatePointer> m_states;
    QHash<QString, QString> m_chatSessionByAcpSession;
};
