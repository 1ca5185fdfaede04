/*
 * Maps the raw JSON of one tool-call update to kernel events. The caller's map carries each call's
 * kind from its "tool_call" to the updates that follow, and loses the entry when the call ends, so
 * updates must be passed in the order they arrived.
 */
#include "agent_kernel/acp/acp_tool_call_events.h"

#include "agent_kernel/devin/devin_update_texts.h"

#include <nlohmann/json.hpp>

QList<AcpToolCallEvent> acpToolCallEvents(const QString &updateKind, const Json &update,
                                          QHash<QString, QString> &toolKinds)
{
    const QString toolCallId = json::textForm(update, "toolCallId");
    const QString status = json::textForm(update, "status");
    if (updateKind == QLatin1String("tool_call")) {
        const QString toolKind = json::textForm(update, "kind");
        toolKinds.insert(toolCallId, toolKind);
        return {{toolKind == QLatin1String("execute") ? KernelEventKind::commandStarted : KernelEventKind::toolStarted,
                 {.itemId = toolCallId,
                  .text = json::textForm(update, "title"),
                  .status = status,
                  .data = JsonObject(update)}}};
    }
    if (updateKind != QLatin1String("tool_call_update"))
        return {};
    // A kind named by the update wins for this update alone; it is not written back to the map. An
    // id the map does not know gives an empty kind.
    const std::optional<QString> ownKind = json::presentTextForm(update, "kind");
    const QString toolKind = ownKind ? *ownKind : toolKinds.value(toolCallId);
    const bool ended = status == QLatin1String("completed") || status == QLatin1String("failed");
    // Safe for the edit test below, because toolKind is already a copy.
    if (ended)
        toolKinds.remove(toolCallId);
    QList<AcpToolCallEvent> events{{ended ? KernelEventKind::toolCompleted : KernelEventKind::commandOutput,
                                    {.itemId = toolCallId,
                                     .text = devin_update_texts::toolCallUpdateText(update),
                                     .status = status,
                                     .data = JsonObject(update)}}};
    // A failed edit gives its completion event but no file changes.
    if (status != QLatin1String("completed") || toolKind != QLatin1String("edit"))
        return events;
    const Json *locations = json::member(update, "locations");
    if (!locations || !locations->is_array())
        return events;
    for (const Json &location : *locations) {
        // Blankness is tested on a trimmed copy, while the event carries the path as given.
        // Locations of {"path": "a.txt"}, 7 and {"path": " "} give one file change, for "a.txt".
        const QString path = location.is_object() ? json::textForm(location, "path") : QString();
        if (!path.trimmed().isEmpty())
            events.append({KernelEventKind::fileChange,
                           {.itemId = path, .data = JsonObject(Json{{"path", json::fromString(path)}})}});
    }
    return events;
}

bool isQuietAcpUpdate(const QString &updateKind)
{
    // The match is exact and case-sensitive; an unlisted kind is not quiet.
    for (const char *quiet : {"available_commands_update", "current_mode_update", "session_info_update",
                              "usage_update", "user_message_chunk"}) {
        if (updateKind == QLatin1String(quiet))
            return true;
    }
    return false;
}
