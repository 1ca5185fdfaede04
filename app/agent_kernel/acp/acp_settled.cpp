/*
 * Turns a request's outcome into a value, so the awaiting caller sees no exception from it.
 */
#include "agent_kernel/acp/acp_settled.h"

QCoro::Task<AcpSettled> settleAcpRequest(QCoro::Task<JsonValue> request)
{
    AcpSettled settled;
    try {
        settled.result = co_await std::move(request);
    } catch (...) {
        settled.failure = std::current_exception();
    }
    co_return settled;
}
