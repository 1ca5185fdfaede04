/*
 * Turns agent messages into decisions and leaves acting on them to the caller: an update becomes
 * events, an early end or an unhandled kind, and a permission request becomes a finished answer.
 */
#include "agent_kernel/claude/claude_session_updates.h"

#include "agent_kernel/acp/acp_permission_choice.h"
#include "agent_kernel/claude/claude_failures.h"
#include "core/json_object.h"

#include <nlohmann/json.hpp>

ClaudeTurnUpdateEffects claude_kernel::turnUpdateEffects(const AcpSessionUpdate &update,
                                                         QHash<QString, QString> &toolKinds)
{
    ClaudeTurnUpdateEffects effects;
    if (update.kind == AcpSessionUpdate::Kind::agentMessageChunk && startsWithApiError(update.text)
        && speaksOfFullContext(update.text)) {
        // Returning before acpUpdateEvents() keeps the error text out of the events and leaves
        // toolKinds as it was. An API error that does not speak of a full context goes on as an
        // ordinary message.
        effects.contextFull = true;
        return effects;
    }
    if (update.kind == AcpSessionUpdate::Kind::other)
        effects.unhandledKind = update.kindName;
    effects.events = acpUpdateEvents(update, {.toolKinds = &toolKinds});
    return effects;
}

QString claude_kernel::pickAutoConfirmOption(const QList<Json> &options)
{
    static const AcpPermissionPolicy policy{.allowingWords = {"allow", "accept", "yes", "bypass"}};
    return pickAcpPermissionOption(options, policy).value_or(QString());
}

ClaudePermissionAnswer claude_kernel::permissionAnswer(const Json &params)
{
    QList<Json> options;
    // A missing or non-array "options" leaves the list empty, which ends in a cancelled answer
    // rather than a failure.
    if (const Json *offered = json::member(params, "options"); offered && offered->is_array()) {
        for (const Json &option : *offered) {
            if (option.is_object())
                options.append(option);
        }
    }
    ClaudePermissionAnswer answer;
    answer.optionId = pickAutoConfirmOption(options);
    // The outcome is nested twice: picking "a1" gives {"outcome": {"outcome": "selected",
    // "optionId": "a1"}}.
    answer.result = answer.optionId.isEmpty()
                        ? Json{{"outcome", {{"outcome", "cancelled"}}}}
                        : Json{{"outcome", {{"outcome", "selected"}, {"optionId", json::fromString(answer.optionId)}}}};
    const Json *toolCall = json::member(params, "toolCall");
    answer.toolKind = toolCall && toolCall->is_object() ? json::textForm(*toolCall, "kind") : QString();
    return answer;
}
