/*
 * Maps an already parsed session update to kernel events by its kind. It keeps no state of its
 * own: the optional map in the rules links a tool call to its later updates, and file changes
 * arise only when that map is given.
 */
#include "agent_kernel/acp/acp_update_events.h"

#include <nlohmann/json.hpp>

namespace {

QList<AcpUpdateEvent> toolCallUpdateEvents(const AcpSessionUpdate &update, QHash<QString, QString> *toolKinds)
{
    const bool ended = update.hasEnded();
    QString toolKind;
    if (toolKinds) {
        // The kind has to be read before the entry is removed, as the edit test below still needs
        // it. Without a map it stays empty.
        toolKind = update.toolKind ? *update.toolKind : toolKinds->value(update.toolCallId);
        if (ended)
            toolKinds->remove(update.toolCallId);
    }
    QList<AcpUpdateEvent> events{{ended ? KernelEventKind::toolCompleted : KernelEventKind::commandOutput,
                                  {.itemId = update.toolCallId,
                                   .text = update.text,
                                   .status = update.status,
                                   .data = update.update}}};
    if (!toolKinds || update.status != QLatin1String("completed") || toolKind != QLatin1String("edit"))
        return events;
    // The paths were already filtered for blanks when the update was read; the completion event
    // stays ahead of their file changes.
    for (const QString &path : update.locationPaths)
        events.append({KernelEventKind::fileChange,
                       {.itemId = path, .data = JsonObject(Json{{"path", json::fromString(path)}})}});
    return events;
}

} // namespace

QList<AcpUpdateEvent> acpUpdateEvents(const AcpSessionUpdate &update, const AcpUpdateEventRules &rules)
{
    using Kind = AcpSessionUpdate::Kind;
    switch (update.kind) {
    case Kind::agentMessageChunk:
        return {{KernelEventKind::agentDelta, {.text = update.text}}};
    case Kind::agentThoughtChunk:
        return {{KernelEventKind::reasoningDelta, {.text = update.text}}};
    case Kind::plan:
        // An entry with no status and the content "Test" reads "[] Test" when the rule is set,
        // else "Test".
        return {{KernelEventKind::planDelta,
                 {.text = update.planText(rules.bracketEmptyPlanStatus), .data = update.update}}};
    case Kind::toolCall: {
        const QString toolKind = update.toolKind.value_or(QString());
        // Stored even when empty; a repeated id replaces the kind held before.
        if (rules.toolKinds)
            rules.toolKinds->insert(update.toolCallId, toolKind);
        return {{toolKind == QLatin1String("execute") ? KernelEventKind::commandStarted : KernelEventKind::toolStarted,
                 {.itemId = update.toolCallId, .text = update.text, .status = update.status, .data = update.update}}};
    }
    case Kind::toolCallUpdate:
        return toolCallUpdateEvents(update, rules.toolKinds);
    // Named one by one instead of under a default label, so a compiler that warns about unhandled
    // enumerators points here when a kind is added.
    case Kind::none:
    case Kind::configOptionUpdate:
    case Kind::quiet:
    case Kind::other:
        break;
    }
    return {};
}
