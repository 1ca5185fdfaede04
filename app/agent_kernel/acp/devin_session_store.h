#pragma once

#include "agent_kernel/acp/devin_session_binding.h"

#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <optional>

// Where an ACP kernel adapter keeps its chat sessions' agent-session
// bindings. The adapters write a binding once the agent has made a new
// session for a chat session, and remove it when loading or resuming the
// stored agent session fails and when they forget the session.
class DevinSessionStore {
public:
    virtual ~DevinSessionStore() = default;

    // The binding of the chat session (the id is trimmed), or none.
    virtual QCoro::Task<std::optional<DevinSessionBinding>> read(QString sessionId) = 0;
    // Stores the binding under its session id as it stands, replacing the
    // session's earlier one.
    virtual QCoro::Task<void> write(DevinSessionBinding binding) = 0;
    // Deletes the binding of the chat session (the id is trimmed), if any.
    virtual QCoro::Task<void> remove(QString sessionId) = 0;

protected:
    DevinSessionStore() = default;
    DevinSessionStore(const DevinSessionStore &) = delete;
    DevinSessionStore &operator=(const DevinSessionStore &) = delete;
};
