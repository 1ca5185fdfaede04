/*
 * Checks and normalises the user's base URL before it reaches the preferences, so the address is
 * stored without trailing slashes or a final "/v1" and a refused one changes nothing.
 */
#include "agent_kernel/claude/claude_endpoint_service.h"

#include "core/errors.h"
#include "core/json.h"
#include "core/preference_store.h"
#include "services/cloud/api_service.h"

#include <QtCore/QUrl>

#include <nlohmann/json.hpp>

ClaudeEndpointService::ClaudeEndpointService(PreferenceStore &preferences)
    : m_preferences(preferences)
{
}

QCoro::Task<JsonObject> ClaudeEndpointService::readCurrent() const
{
    const QString stored = m_preferences.string(QString::fromLatin1(kBaseUrlKey)).value_or(QString());
    co_return JsonObject(Json{{"baseUrl", json::fromString(stored)}});
}

std::optional<QString> ClaudeEndpointService::normalizedBaseUrl(const QString &value)
{
    QString url = value.trimmed();
    while (url.endsWith(QLatin1Char('/')))
        url.chop(1);
    if (url.endsWith(QStringLiteral("/v1")))
        url.chop(3);
    // Empty is a valid result, distinct from none: blank text, "/" and "/v1" all end here, and
    // saveBaseUrl then removes the key.
    if (url.isEmpty())
        return url;
    const QUrl parsed(url, QUrl::StrictMode);
    const QString scheme = parsed.scheme().toLower();
    if (!parsed.isValid() || parsed.host().isEmpty())
        return std::nullopt;
    if (scheme == QLatin1String("https"))
        return url;
    if (scheme == QLatin1String("http") && ApiService::isLoopbackHost(parsed.host()))
        return url;
    return std::nullopt;
}

QCoro::Task<void> ClaudeEndpointService::saveBaseUrl(QString value)
{
    const std::optional<QString> url = normalizedBaseUrl(value);
    if (!url)
        throw FormatError(QStringLiteral("请输入有效的 Claude API 地址"));
    const QString key = QString::fromLatin1(kBaseUrlKey);
    // Either call can report failure, which is raised below so that the caller does not take the
    // change as stored.
    const bool stored = url->isEmpty() ? m_preferences.remove(key) : m_preferences.setString(key, *url);
    if (!stored)
        throw StateError(QStringLiteral("Cannot store the Claude API address"));
    co_return;
}
