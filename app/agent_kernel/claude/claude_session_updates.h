#pragma once

#include "agent_kernel/acp/acp_update_events.h"
#include "core/json.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>
#include <nlohmann/json.hpp>

// What a session update of the running turn means: the events to publish,
// or the turn's end for a full context window, or an update kind nobody
// handles, to be recorded.
struct ClaudeTurnUpdateEffects {
    // An "API Error" message telling of a full context window: the turn ends
    // at once and the agent's prompt is cancelled.
    bool contextFull = false;
    // Without the thread id, which the adapter adds.
    QList<AcpUpdateEvent> events;
    QString unhandledKind;
};

// The adapter's own answer to a permission request.
struct ClaudePermissionAnswer {
    // Empty: no option may be picked and the request is answered as
    // cancelled.
    QString optionId;
    // The "outcome" answer.
    Json result;
    // The kind of the tool call it asks about, for the record.
    QString toolKind;
};

// What Claude Code's agent sends on its own, turned into what the adapter
// does: functions of the message alone.
namespace claude_kernel {

// A session update during a running turn. `toolKinds` is the session's open
// tool calls by their ids, which tool-call updates change.
ClaudeTurnUpdateEffects turnUpdateEffects(const AcpSessionUpdate &update, QHash<QString, QString> &toolKinds);

// Which option of a permission request the Claude adapter confirms: the
// first "allow_always", else "allow_once", else the first non-refusal whose
// name and id speak of "allow", "accept", "yes" or "bypass"; empty when none
// may be picked (the request is then answered as cancelled).
QString pickAutoConfirmOption(const QList<Json> &options);
// The answer to a "session/request_permission" request's params.
ClaudePermissionAnswer permissionAnswer(const Json &params);

} // namespace claude_kernel
