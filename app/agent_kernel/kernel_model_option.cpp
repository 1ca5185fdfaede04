#include "agent_kernel/kernel_model_option.h"

#include "core/errors.h"

#include <nlohmann/json.hpp>

#include <initializer_list>

namespace {

const Json *firstPresent(const Json &object, std::initializer_list<std::string_view> keys)
{
    for (std::string_view key : keys) {
        const Json *value = json::member(object, key);
        if (value && !value->is_null())
            return value;
    }
    return nullptr;
}

QString readText(const Json &object, std::initializer_list<std::string_view> keys)
{
    const Json *value = firstPresent(object, keys);
    return value ? json::asTextForm(*value).value_or(QString()).trimmed() : QString();
}

QStringList readList(const Json &object, std::initializer_list<std::string_view> keys)
{
    const Json *value = firstPresent(object, keys);
    if (!value)
        return {};
    if (!value->is_array())
        throw FormatError(QStringLiteral("Model option member %1 is not a list").arg(QString::fromUtf8(keys.begin()->data(), qsizetype(keys.begin()->size()))));
    QStringList list;
    for (const Json &item : *value) {
        const QString text = json::asTextForm(item).value_or(QString()).trimmed();
        if (!text.isEmpty())
            list.push_back(text);
    }
    return list;
}

} // namespace

KernelModelOption KernelModelOption::fromJson(const Json &json)
{
    KernelModelOption option;
    option.id = readText(json, {"id", "model"});
    option.displayName = readText(json, {"display_name", "displayName"});
    option.description = readText(json, {"description"});
    option.defaultReasoningEffort = readText(json, {"default_reasoning_effort", "defaultReasoningEffort"});
    option.supportedReasoningEfforts = readList(json, {"supported_reasoning_efforts", "supportedReasoningEfforts"});
    option.inputModalities = readList(json, {"input_modalities", "inputModalities"});
    option.isDefault = json::booleanOr(json, "is_default", false) || json::booleanOr(json, "isDefault", false);
    option.hidden = json::booleanOr(json, "hidden", false);
    return option;
}

Json KernelModelOption::toJson() const
{
    Json object = Json::object();
    object["id"] = json::fromString(id);
    object["display_name"] = json::fromString(displayName);
    object["description"] = json::fromString(description);
    object["default_reasoning_effort"] = json::fromString(defaultReasoningEffort);
    object["supported_reasoning_efforts"] = json::fromStringList(supportedReasoningEfforts);
    object["input_modalities"] = json::fromStringList(inputModalities);
    object["is_default"] = isDefault;
    object["hidden"] = hidden;
    return object;
}
