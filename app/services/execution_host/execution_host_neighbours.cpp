#include "services/execution_host/execution_host_neighbours.h"

QCoro::Task<void> HostReplyDispatch::disposeRelays()
{
    co_return;
}

QCoro::Task<std::optional<ExecutionHostCommandOutcome>> HostReplyDispatch::deliverSteerInput(HostSteerInput input)
{
    (void)input;
    co_return std::nullopt;
}
