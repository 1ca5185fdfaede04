/*
 * Decides whether a cloud notice counts as an update signal; a notice that fails one test yields
 * no signal instead of an error. Texts are trimmed, and platforms lower-cased, before the tests,
 * so " Windows-X64 " passes as "windows-x64".
 */
#include "models/client_update_signal.h"

#include <QtCore/QRegularExpression>

#include <nlohmann/json.hpp>

namespace {

// ASCII digits only: the cloud's version texts never use other scripts.
bool isThreePartVersion(const QString &text)
{
    // The anchors make the whole text match, so "1.2" and "1.2.3-beta" are both refused.
    static const QRegularExpression pattern(QStringLiteral("\\A[0-9]+\\.[0-9]+\\.[0-9]+\\z"));
    return pattern.match(text).hasMatch();
}

qint64 revisionOf(const Json &json, std::string_view key)
{
    // A missing or unreadable revision becomes 0, which both callers refuse with their "<= 0"
    // test.
    return json::integerTruncating(json, key).value_or(0);
}

} // namespace

std::optional<ClientUpdateSignal> ClientUpdateSignal::fromJson(const Json &json)
{
    const QString platform = json::textForm(json, "platform").trimmed().toLower();
    const QString versionName = json::textForm(json, "version_name").trimmed();
    if (platform.isEmpty() || !isThreePartVersion(versionName) || revisionOf(json, "version_code") <= 0)
        return std::nullopt;
    return ClientUpdateSignal{platform};
}

std::optional<CodexRuntimeUpdateSignal> CodexRuntimeUpdateSignal::fromJson(const Json &json)
{
    const QString platform = json::textForm(json, "platform").trimmed().toLower();
    const QString version = json::textForm(json, "version").trimmed();
    if (platform != QLatin1String("windows-x64") || !isThreePartVersion(version)
        || revisionOf(json, "manifest_revision") <= 0)
        return std::nullopt;
    return CodexRuntimeUpdateSignal{};
}
