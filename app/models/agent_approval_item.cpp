/*
 * Reads an approval request as five trimmed texts; the initializer is positional, so its order
 * must follow the fields' declaration order.
 */
#include "models/agent_approval_item.h"

#include <nlohmann/json.hpp>

AgentApprovalItem AgentApprovalItem::fromJson(const Json &json)
{
    return {
        json::textForm(json, "id").trimmed(),
        json::textForm(json, "session_id").trimmed(),
        json::textForm(json, "title").trimmed(),
        json::textForm(json, "detail").trimmed(),
        json::textForm(json, "status").trimmed(),
    };
}
