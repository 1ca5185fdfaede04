#pragma once

#include "agent_kernel/acp/acp_update_events.h"
#include "core/json.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

// How the Antigravity adapter reads what the server sends on its own:
// session updates, permission requests and its error output.

// What a "session/update" means for the session's running turn.
struct AntigravityUpdateReading {
    // The agent said that the context window is full: the turn ends and
    // nothing is published.
    bool contextFull = false;
    QList<AcpUpdateEvent> events;
};

// `toolKinds` is the session's memory of its open tool calls' kinds. An
// update of a kind the kernel does not report gives no event.
AntigravityUpdateReading readAntigravityUpdate(const AcpSessionUpdate &update, QHash<QString, QString> &toolKinds);

// Of the options of a permission request: the first "allow_always", else
// "allow_once", else one that is not a refusal and whose name or id says
// allow, accept or yes; "" when none fits.
QString antigravityConfirmOption(const QList<Json> &options);
// The answer to a permission request: the option selected, "cancelled"
// for "".
Json antigravityPermissionOutcome(const QString &optionId);

// The Google accounts OAuth URL in a line of the server's error output.
std::optional<QString> antigravitySignInUrlIn(const QString &line);
