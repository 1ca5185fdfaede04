/*
 * Reads the state of one run from JSON and tells from its status text whether the run is still
 * going.
 */
#include "models/computer_control_run_state.h"

#include <nlohmann/json.hpp>

ComputerControlRunState ComputerControlRunState::fromJson(const Json &json)
{
    return {
        json::textForm(json, "id").trimmed(),
        json::textForm(json, "session_id").trimmed(),
        json::textForm(json, "command_id").trimmed(),
        json::textForm(json, "worker_id").trimmed(),
        json::textForm(json, "status").trimmed().toLower(),
        json::textForm(json, "detail").trimmed(),
        json::integerTruncating(json, "state_seq").value_or(0),
    };
}

bool ComputerControlRunState::active() const
{
    // The comparison is exact and relies on fromJson having trimmed and lower-cased the status: "
    // Starting " is stored as "starting" and matches.
    for (const char *activeStatus : {"starting", "controlling", "awaiting_confirmation", "user_takeover", "stopping"}) {
        if (status == QLatin1String(activeStatus))
            return true;
    }
    return false;
}
