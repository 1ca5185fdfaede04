/*
 * Converts a model catalogue entry between JSON and KernelModelOption. Reading goes through small
 * helpers that try several spellings of a key and normalise the value found; writing uses one
 * spelling, which the reader accepts again.
 */
#include "agent_kernel/kernel_model_option.h"

#include "core/errors.h"

#include <nlohmann/json.hpp>

#include <initializer_list>

namespace {

// Keeps the key that matched, so that an error can name the spelling actually used; value stays
// null when none did.
struct Found {
    std::string_view key;
    const Json *value = nullptr;
};

// The first key whose value is present and not null.
Found firstPresent(const Json &object, std::initializer_list<std::string_view> keys)
{
    // The order of the keys is their priority. A null under the first spelling lets the second
    // count, but an empty string is present and ends the search.
    for (const std::string_view key : keys) {
        const Json *value = json::member(object, key);
        if (value && !value->is_null())
            return {key, value};
    }
    return {};
}

// Any value as trimmed text: a string as it stands, anything else in its
// JSON form (7, 1.5, true).
QString valueText(const Json &value)
{
    return json::asTextForm(value).value_or(QString()).trimmed();
}

QString readText(const Json &object, std::initializer_list<std::string_view> keys)
{
    const Found found = firstPresent(object, keys);
    return found.value ? valueText(*found.value) : QString();
}

QStringList readList(const Json &object, std::initializer_list<std::string_view> keys)
{
    const Found found = firstPresent(object, keys);
    if (!found.value)
        return {};
    // Absent or null has given an empty list above; a lone string such as "high" throws rather
    // than becoming a list of one.
    if (!found.value->is_array()) {
        throw FormatError(QStringLiteral("Model option member ")
                          + QString::fromUtf8(found.key.data(), qsizetype(found.key.size()))
                          + QStringLiteral(" is not a list"));
    }
    QStringList list;
    // [" low ", "", 7] becomes ["low", "7"].
    for (const Json &element : *found.value) {
        const QString text = valueText(element);
        if (!text.isEmpty())
            list.push_back(text);
    }
    return list;
}

bool isTrue(const Json &object, std::string_view key)
{
    return json::boolean(object, key) == true;
}

} // namespace

KernelModelOption KernelModelOption::fromJson(const Json &json)
{
    KernelModelOption option;
    // {"id": "", "model": "x"} leaves the id empty, because the empty "id" is present and wins.
    option.id = readText(json, {"id", "model"});
    option.displayName = readText(json, {"display_name", "displayName"});
    option.description = readText(json, {"description"});
    option.defaultReasoningEffort = readText(json, {"default_reasoning_effort", "defaultReasoningEffort"});
    option.supportedReasoningEfforts = readList(json, {"supported_reasoning_efforts", "supportedReasoningEfforts"});
    option.inputModalities = readList(json, {"input_modalities", "inputModalities"});
    // Either spelling being true is enough, unlike the texts.
    option.isDefault = isTrue(json, "is_default") || isTrue(json, "isDefault");
    option.hidden = isTrue(json, "hidden");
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
