#include "services/execution_host/execution_host_neighbours.h"

QCoro::Task<void> HostReplyDispatch::disposeRelays()
{
    co_return;
}
