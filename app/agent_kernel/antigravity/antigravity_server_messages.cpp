/*
 * Translates between the server's wire forms and the kernel's values: session updates become
 * events, permission options become one choice and its answer, and an error output line becomes a
 * sign-in URL.
 */
#include "agent_kernel/antigravity/antigravity_server_messages.h"

#include "agent_kernel/acp/acp_permission_choice.h"
#include "agent_kernel/kernel_context_overflow.h"
#include "core/json_object.h"

#include <QtCore/QRegularExpression>

#include <nlohmann/json.hpp>

AntigravityUpdateReading readAntigravityUpdate(const AcpSessionUpdate &update, QHash<QString, QString> &toolKinds)
{
    AntigravityUpdateReading reading;
    // Tested before the conversion, so the overflow text never shows up as an agent message and
    // toolKinds stays as it was.
    if (update.kind == AcpSessionUpdate::Kind::agentMessageChunk && isKernelContextOverflowText(update.text)) {
        reading.contextFull = true;
        return reading;
    }
    reading.events = acpUpdateEvents(update, {.bracketEmptyPlanStatus = true, .toolKinds = &toolKinds});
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
    // The match ends before white space, a quote of either kind or a comma, so a URL printed
    // inside quotes comes out without them.
    static const QRegularExpression pattern(QStringLiteral(R"(https://accounts\.google\.com/o/oauth2/[^\s'",]+)"));
    const QRegularExpressionMatch match = pattern.match(line);
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(0);
}
