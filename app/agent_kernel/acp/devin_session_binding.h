#pragma once

#include "core/json.h"

#include <QtCore/QString>

// The agent session that one chat session runs on with an ACP kernel (Devin,
// Claude Code or Antigravity): a later turn of the chat session, also after
// a restart, loads or resumes that agent session instead of opening a new
// one.
struct DevinSessionBinding {
    // The application's chat session id.
    QString sessionId{};
    // The agent's session id, as the agent gave it when it made the session.
    QString acpSessionId{};
    // The folder the agent session was made in; may be empty.
    QString cwd{};

    // Lenient: each member's text form, trimmed; empty when it is missing,
    // null or the value is not an object.
    static DevinSessionBinding fromJson(const Json &json);
    // Exactly "session_id", "acp_session_id", "cwd", in that order, each a
    // string.
    Json toJson() const;

    friend bool operator==(const DevinSessionBinding &, const DevinSessionBinding &) = default;
};
