/*
 * Carries the two version texts between JSON and the struct; reading trims them, while writing
 * emits them as they stand under a fixed schema number.
 */
#include "models/codex_runtime_pointers.h"

#include <nlohmann/json.hpp>

CodexRuntimePointers CodexRuntimePointers::fromJson(const Json &json)
{
    return CodexRuntimePointers{json::textForm(json, "current").trimmed(), json::textForm(json, "previous").trimmed()};
}

Json CodexRuntimePointers::toJson() const
{
    Json json = Json::object();
    json["schema"] = 1;
    json["current"] = current.toStdString();
    json["previous"] = previous.toStdString();
    return json;
}
