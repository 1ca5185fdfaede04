#pragma once

// Only the standard library here: the Windows implementation is compiled by
// the cross compiler without Qt.
#include <cstdint>
#include <optional>
#include <string>

// The system's side of readying the process jobs (see process_job_groups.h):
// the group a user's service manager is asked for.
struct ProcessJobGroupRequest {
    // The transient scope unit to make.
    std::string unitName;
    std::uint32_t processId = 0;
};

// What to ask the service manager for; none when jobs have their groups
// already, or the system has no such groups.
std::optional<ProcessJobGroupRequest> processJobGroupRequest();
// Whether jobs made from now on get control groups, looking afresh.
bool processJobGroupsReady();
