#include "agent_kernel/devin/process_job_group_request.h"

std::optional<ProcessJobGroupRequest> processJobGroupRequest()
{
    // Job objects hold every process of a tree already.
    return std::nullopt;
}

bool processJobGroupsReady()
{
    return false;
}
