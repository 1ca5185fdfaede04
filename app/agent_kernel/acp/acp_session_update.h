#pragma once

#include "core/json.h"
#include "core/json_object.h"
#include "core/json_value.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

// One "session/update" notification of an ACP agent (Devin, Claude Code or
// Antigravity), read once where it arrives. The readers are lenient: a
// missing or mistyped value reads as empty, and nothing fails; the adapters
// decide what each kind means for their kernel and never read the raw
// notification again.
struct AcpSessionUpdate {
    enum class Kind {
        // "sessionUpdate" is absent or empty.
        none,
        agentMessageChunk,
        agentThoughtChunk,
        plan,
        toolCall,
        toolCallUpdate,
        configOptionUpdate,
        // What no kernel reports: "available_commands_update",
        // "current_mode_update", "session_info_update", "usage_update",
        // "user_message_chunk".
        quiet,
        // Any other kind; kindName says which.
        other,
    };

    struct PlanEntry {
        QString status;
        QString content;

        friend bool operator==(const PlanEntry &, const PlanEntry &) = default;
    };

    // The params' "sessionId" as text.
    QString acpSessionId;
    Kind kind = Kind::none;
    // "sessionUpdate" as text.
    QString kindName;
    // A chunk's content text: an object's "text"; of a list, the "text" of
    // each object element, run together; any other value's text form.
    // A tool call's "title". A tool-call update's text: the non-empty texts
    // of its {"type": "content", "content": {...}} elements run together,
    // else its "rawOutput" as text (compact JSON for an object or a list).
    QString text;
    // A plan's object entries, in order.
    QList<PlanEntry> planEntries;
    QString toolCallId;
    // A tool call's "kind" (empty when absent); a tool-call update's own
    // "kind", none when it names none.
    std::optional<QString> toolKind;
    QString status;
    // A tool-call update's non-blank location paths, as given, in order.
    QStringList locationPaths;
    // A configuration update's "configOptions", as given (null when absent).
    JsonValue configOptions;
    // The update object itself (the params when they hold no "update"
    // object): the data of the events of plans and tool calls.
    JsonObject update;

    // From the notification's params.
    static AcpSessionUpdate fromParams(const Json &params);

    // The plan as lines "[<status>] <content>", joined with line feeds. An
    // entry without a status is its content alone, unless `bracketEmpty`.
    QString planText(bool bracketEmpty = false) const;
    // A tool call or its update that ended: "completed" or "failed".
    bool hasEnded() const;

    friend bool operator==(const AcpSessionUpdate &, const AcpSessionUpdate &) = default;
};
