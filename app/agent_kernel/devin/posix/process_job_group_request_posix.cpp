/*
 * Yields a request with the delegated group's name and this process's id only while control groups
 * are unavailable; the readiness check relocates before asking again.
 */
#include "agent_kernel/devin/process_job_group_request.h"

#include "agent_kernel/devin/posix/job_control_group_posix.h"

#include <unistd.h>

std::optional<ProcessJobGroupRequest> processJobGroupRequest()
{
    if (job_control_group::available())
        return std::nullopt;
    return ProcessJobGroupRequest{job_control_group::delegatedGroupName(), std::uint32_t(::getpid())};
}

bool processJobGroupsReady()
{
    job_control_group::relocate();
    return job_control_group::available();
}
