#include "services/execution_host/execution_transport_retry.h"

#include "core/errors.h"
#include "services/cloud/api_request_exception.h"

bool isExecutionTransportFailure(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const TimeoutError &) {
        return true;
    } catch (const ConnectionError &) {
        return true;
    } catch (...) {
        return false;
    }
}
