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

bool speaksOfAllowing(const Json &option, const AutoConfirmRule &rule)
{
    QString words = json::textForm(option, "name") + QLatin1Char(' ') + optionIdOf(option);
    if (rule.kindSpeaks)
        words += QLatin1Char(' ') + json::textForm(option, "kind");
    words = words.toLower();
    for (const QString &word : rule.allowingWords) {
        if (words.contains(word))
            return true;
    }
    return false;
}

} // namespace

std::optional<QString> pickAutoConfirmOption(const QList<Json> &options, const AutoConfirmRule &rule)
{
    std::vector<std::function<bool(const Json &)>> passes{
        [](const Json &option) { return json::textForm(option, "kind").toLower() == QLatin1String("allow_always"); },
        [](const Json &option) { return json::textForm(option, "kind").toLower() == QLatin1String("allow_once"); },
        [&rule](const Json &option) { return !isRefusal(option) && speaksOfAllowing(option, rule); },
    };
    if (rule.anyNonRefusalLast)
        passes.emplace_back([](const Json &option) { return !isRefusal(option); });
    for (const auto &pass : passes) {
        for (const Json &option : options) {
            const QString id = optionIdOf(option);
            if (!id.isEmpty() && pass(option))
                return id;
        }
    }
    return std::nullopt;
}

std::optional<QString> pickAutoConfirmOption(const QList<Json> &options)
{
    static const AutoConfirmRule devin{
        .allowingWords = {QStringLiteral("allow"), QStringLiteral("approve"), QStringLiteral("accept"),
                          QStringLiteral("yes"), QStringLiteral("bypass")},
        .kindSpeaks = true,
        .anyNonRefusalLast = true,
    };
    return pickAutoConfirmOption(options, devin);
}
