#include "agent_kernel/devin/devin_permission_choice.h"

#include <nlohmann/json.hpp>

#include <functional>

namespace {

QString optionIdOf(const Json &option)
{
    const std::optional<QString> id = json::presentTextForm(option, "optionId");
    return (id ? *id : json::textForm(option, "id")).trimmed();
}

bool isRefusal(const Json &option)
{
    const QString kind = json::textForm(option, "kind").trimmed().toLower();
    return kind.startsWith(QStringLiteral("reject")) || kind.startsWith(QStringLiteral("cancel"));
}

bool speaksOfAllowing(const Json &option)
{
    const QString words = (json::textForm(option, "name") + QLatin1Char(' ') + optionIdOf(option) + QLatin1Char(' ')
                           + json::textForm(option, "kind"))
                              .toLower();
    for (const char *word : {"allow", "approve", "accept", "yes", "bypass"}) {
        if (words.contains(QLatin1String(word)))
            return true;
    }
    return false;
}

} // namespace

std::optional<QString> pickAutoConfirmOption(const QList<Json> &options)
{
    const std::function<bool(const Json &)> passes[] = {
        [](const Json &option) { return json::textForm(option, "kind").toLower() == QLatin1String("allow_always"); },
        [](const Json &option) { return json::textForm(option, "kind").toLower() == QLatin1String("allow_once"); },
        [](const Json &option) { return !isRefusal(option) && speaksOfAllowing(option); },
        [](const Json &option) { return !isRefusal(option); },
    };
    for (const auto &pass : passes) {
        for (const Json &option : options) {
            const QString id = optionIdOf(option);
            if (!id.isEmpty() && pass(option))
                return id;
        }
    }
    return std::nullopt;
}
