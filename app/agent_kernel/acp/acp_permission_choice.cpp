/*
 * Chooses the option that answers an agent's permission request by running the options through an
 * ordered list of tests and returning the id of the first match. The policy supplies the allowing
 * words and may add a last, looser test.
 */
#include "agent_kernel/acp/acp_permission_choice.h"

#include <nlohmann/json.hpp>

#include <functional>

namespace {

QString permissionOptionId(const Json &option)
{
    // A present but blank "optionId" still wins over "id", and the option then counts as having no
    // id.
    const std::optional<QString> id = json::presentTextForm(option, "optionId");
    return (id ? *id : json::textForm(option, "id")).trimmed();
}

bool isRefusalOption(const Json &option)
{
    const QString kind = json::textForm(option, "kind").trimmed().toLower();
    return kind.startsWith(QStringLiteral("reject")) || kind.startsWith(QStringLiteral("cancel"));
}

bool speaksOfAllowing(const Json &option, const AcpPermissionPolicy &policy)
{
    QString words = json::textForm(option, "name") + QLatin1Char(' ') + permissionOptionId(option);
    if (policy.kindIsAWord)
        words += QLatin1Char(' ') + json::textForm(option, "kind");
    words = words.toLower();
    for (const char *word : policy.allowingWords) {
        // Matches substrings, so "allow" is also found in "Allowed once".
        if (words.contains(QLatin1String(word)))
            return true;
    }
    return false;
}

} // namespace

std::optional<QString> pickAcpPermissionOption(const QList<Json> &options, const AcpPermissionPolicy &policy)
{
    // The refusal test guards the word test: an option of kind "reject_once" named "Do not allow"
    // contains "allow" and is still passed over.
    std::vector<std::function<bool(const Json &)>> passes{
        [](const Json &option) { return json::textForm(option, "kind").toLower() == QLatin1String("allow_always"); },
        [](const Json &option) { return json::textForm(option, "kind").toLower() == QLatin1String("allow_once"); },
        [&policy](const Json &option) { return !isRefusalOption(option) && speaksOfAllowing(option, policy); },
    };
    if (policy.anyNonRefusal)
        passes.emplace_back([](const Json &option) { return !isRefusalOption(option); });
    // Passes form the outer loop, so kind beats position: with "allow_once" listed before
    // "allow_always", the latter is picked.
    for (const auto &pass : passes) {
        for (const Json &option : options) {
            const QString id = permissionOptionId(option);
            if (!id.isEmpty() && pass(option))
                return id;
        }
    }
    return std::nullopt;
}
