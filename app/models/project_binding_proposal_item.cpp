/*
 * Reads a proposal from JSON by position, so these values must keep the order of the struct's
 * members; the lower-cased status lets isPending compare exactly.
 */
#include "models/project_binding_proposal_item.h"

#include <nlohmann/json.hpp>

ProjectBindingProposalItem ProjectBindingProposalItem::fromJson(const Json &json)
{
    return {
        json::textForm(json, "id").trimmed(),
        json::textForm(json, "session_id").trimmed(),
        json::textForm(json, "status").trimmed().toLower(),
        json::textForm(json, "project_name").trimmed(),
        json::textForm(json, "project_path").trimmed(),
    };
}
