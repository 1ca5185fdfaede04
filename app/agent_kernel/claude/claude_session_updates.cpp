#include "agent_kernel/claude/claude_session_updates.h"

#include "agent_kernel/acp/acp_permission_choice.h"
#include "agent_kernel/acp/acp_tool_call_events.h"
#include "agent_kernel/claude/claude_failures.h"
#include "agent_kernel/devin/devin_update_texts.h"
#include "core/json_object.h"

#include <nlohmann/json.hpp>

const Json &claude_kernel::sessionUpdateOf(const Json &params)
{
    const Json *given = json::member(params, "update");
    return given && given->is_object() ? *given : params;
}

QString claude_kernel::sessionUpdateKind(const Json &update)
{
    return json::textForm(update, "sessionUpdate");
}

ClaudeTurnUpdateEffects claude_kernel::turnUpdateEffects(const QString &kind, const Json &update,
                                                         QHash<QString, QString> &toolKinds)
{
    ClaudeTurnUpdateEffects effects;
    if (kind == QLatin1String("agent_message_chunk")) {
        const QString text = devin_update_texts::contentText(json::member(update, "content"));
        if (startsWithApiError(text) && speaksOfFullContext(text))
            effects.contextFull = true;
        else
            effects.events.append({KernelEventKind::agentDelta, {.text = text}});
    } else if (kind == QLatin1String("agent_thought_chunk")) {
        effects.events.append({KernelEventKind::reasoningDelta,
                               {.text = devin_update_texts::contentText(json::member(update, "content"))}});
    } else if (kind == QLatin1String("plan")) {
        effects.events.append(
            {KernelEventKind::planDelta,
             {.text = devin_update_texts::planText(json::member(update, "entries")), .data = JsonObject(update)}});
    } else if (kind == QLatin1String("tool_call") || kind == QLatin1String("tool_call_update")) {
        effects.events = acpToolCallEvents(kind, update, toolKinds);
    } else if (!kind.isEmpty() && !isQuietAcpUpdate(kind)) {
        effects.unhandledKind = kind;
    }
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
    if (const Json *offered = json::member(params, "options"); offered && offered->is_array()) {
        for (const Json &option : *offered) {
            if (option.is_object())
                options.append(option);
        }
    }
    ClaudePermissionAnswer answer;
    answer.optionId = pickAutoConfirmOption(options);
    answer.result = answer.optionId.isEmpty()
                        ? Json{{"outcome", {{"outcome", "cancelled"}}}}
                        : Json{{"outcome", {{"outcome", "selected"}, {"optionId", json::fromString(answer.optionId)}}}};
    const Json *toolCall = json::member(params, "toolCall");
    answer.toolKind = toolCall && toolCall->is_object() ? json::textForm(*toolCall, "kind") : QString();
    return answer;
}
