#include "agent_kernel/antigravity/antigravity_server_messages.h"

#include "agent_kernel/acp/acp_permission_choice.h"
#include "agent_kernel/acp/acp_tool_call_events.h"
#include "agent_kernel/devin/devin_update_texts.h"
#include "agent_kernel/kernel_context_overflow.h"
#include "core/json_object.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QStringList>

#include <nlohmann/json.hpp>

namespace {

// Every entry as "[<status>] <content>", one a line.
QString agyPlanText(const Json *entries)
{
    if (!entries || !entries->is_array())
        return QString();
    QStringList lines;
    for (const Json &entry : *entries) {
        if (entry.is_object())
            lines.append(QLatin1Char('[') + json::textForm(entry, "status") + QStringLiteral("] ")
                         + json::textForm(entry, "content"));
    }
    return lines.join(QLatin1Char('\n'));
}

} // namespace

AntigravityUpdateReading readAntigravityUpdate(const Json &update, QHash<QString, QString> &toolKinds)
{
    AntigravityUpdateReading reading;
    const QString kind = json::textForm(update, "sessionUpdate");
    if (kind == QLatin1String("agent_message_chunk")) {
        const QString text = devin_update_texts::contentText(json::member(update, "content"));
        if (isKernelContextOverflowText(text))
            reading.contextFull = true;
        else
            reading.events.append({KernelEventKind::agentDelta, {.text = text}});
    } else if (kind == QLatin1String("agent_thought_chunk")) {
        reading.events.append({KernelEventKind::reasoningDelta,
                               {.text = devin_update_texts::contentText(json::member(update, "content"))}});
    } else if (kind == QLatin1String("plan")) {
        reading.events.append({KernelEventKind::planDelta,
                               {.text = agyPlanText(json::member(update, "entries")), .data = JsonObject(update)}});
    } else if (kind == QLatin1String("tool_call") || kind == QLatin1String("tool_call_update")) {
        for (AcpToolCallEvent &event : acpToolCallEvents(kind, update, toolKinds))
            reading.events.append({event.kind, std::move(event.details)});
    }
    return reading;
}

QString antigravityConfirmOption(const QList<Json> &options)
{
    static const AcpPermissionPolicy antigravity{.allowingWords = {"allow", "accept", "yes"}};
    return pickAcpPermissionOption(options, antigravity).value_or(QString());
}

Json antigravityPermissionOutcome(const QString &optionId)
{
    if (optionId.isEmpty())
        return Json{{"outcome", {{"outcome", "cancelled"}}}};
    return Json{{"outcome", {{"outcome", "selected"}, {"optionId", json::fromString(optionId)}}}};
}

std::optional<QString> antigravitySignInUrlIn(const QString &line)
{
    static const QRegularExpression pattern(QStringLiteral(R"(https://accounts\.google\.com/o/oauth2/[^\s'",]+)"));
    const QRegularExpressionMatch match = pattern.match(line);
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(0);
}
