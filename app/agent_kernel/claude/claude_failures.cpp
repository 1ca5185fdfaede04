/*
 * Sorts failures of Claude Code by error code, structured reason or wording, and supplies the
 * matching turn result, user text or exception. The functions keep no state and can be called in
 * any order. One reason in the error's data, a refused subscription, is read by a shared helper,
 * so that the sign-in test and its hint agree on it.
 */
#include "agent_kernel/claude/claude_failures.h"

#include "agent_kernel/acp/devin_acp_error.h"
#include "core/json.h"

#include <nlohmann/json.hpp>

namespace {

bool claudeSubscriptionRefused(const DevinAcpError &error)
{
    // Missing data, or data that is not a JSON object, counts as no refusal.
    const std::optional<JsonValue> &data = error.data();
    return data && data->json().is_object()
           && json::textForm(data->json(), "reason") == QLatin1String("claude_subscription_not_supported");
}

} // namespace

bool claude_kernel::speaksOfFullContext(const QString &text)
{
    // The phrases below must stay in lower case, since they are compared with lowered text.
    const QString lower = text.toLower();
    for (const char *phrase : {"context window is full", "prompt is too long", "context_length_exceeded",
                               "input is too long"}) {
        if (lower.contains(QLatin1String(phrase)))
            return true;
    }
    return false;
}

bool claude_kernel::startsWithApiError(const QString &text)
{
    // "\n API Error: 500" matches, "Got API Error:" does not; the comparison is case-sensitive.
    qsizetype at = 0;
    while (at < text.size() && text.at(at).isSpace())
        ++at;
    return QStringView(text).mid(at).startsWith(QLatin1String("API Error:"));
}

KernelTurnResult claude_kernel::contextFullResult()
{
    return {QStringLiteral("failed"), QStringLiteral("context_window_full: Claude 会话上下文已满"),
            KernelFailureKind::contextOverflow};
}

bool claude_kernel::isSignInRefusal(const DevinAcpError &error)
{
    if (error.code() == -32000 || claudeSubscriptionRefused(error))
        return true;
    const QString message = error.rpcMessage().toLower();
    return message.contains(QStringLiteral("sign in")) || message.contains(QStringLiteral("/login"))
           || message.contains(QStringLiteral("authentication required"));
}

QString claude_kernel::signInRefusalHint(const DevinAcpError &error)
{
    // Checked first, because "not signed in" would mislead a user whose subscription was refused.
    if (claudeSubscriptionRefused(error))
        return subscriptionRefusedText() + signInHint();
    return QStringLiteral("Claude 未登录。") + signInHint();
}

QString claude_kernel::signInHint()
{
    return QStringLiteral("请在设置 → Claude 中填写你自己的 Anthropic API key，或用 Anthropic Console 账号登录。");
}

QString claude_kernel::subscriptionRefusedText()
{
    return QStringLiteral("Claude 订阅（claude.ai 的 Pro / Max 套餐）不支持第三方应用接入。");
}

StateError claude_kernel::disposedError()
{
    return StateError(QStringLiteral("Claude kernel has been disposed"));
}
