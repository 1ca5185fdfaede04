/*
 * Converts a binding to and from its JSON object; both directions must use the same three member
 * names, or bindings already stored would read back with empty fields.
 */
#include "agent_kernel/acp/devin_session_binding.h"

#include <nlohmann/json.hpp>

DevinSessionBinding DevinSessionBinding::fromJson(const Json &json)
{
    return DevinSessionBinding{
        .sessionId = json::textForm(json, "session_id").trimmed(),
        .acpSessionId = json::textForm(json, "acp_session_id").trimmed(),
        .cwd = json::textForm(json, "cwd").trimmed(),
    };
}

Json DevinSessionBinding::toJson() const
{
    Json json = Json::object();
    json["session_id"] = json::fromString(sessionId);
    json["acp_session_id"] = json::fromString(acpSessionId);
    json["cwd"] = json::fromString(cwd);
    return json;
}
