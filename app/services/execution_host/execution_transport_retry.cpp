#include "services/execution_host/execution_transport_retry.h"

#include "core/errors.h"
#include "services/cloud/api_request_exception.h"
#include "services/cloud/api_service.h"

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

QCoro::Task<ApiAnswer> fetchWithExecutionTransportRetry(ApiService &api, Clock &clock, ApiRequest request)
{
    ApiService *client = &api;
    // A pause between tries may outlast the client (the program stopping):
    // the next try then fails instead of reaching a freed client.
    const auto attempt = [client, request, alive = api.lifetimeToken()] {
        if (!alive)
            throw StateError(QStringLiteral("the cloud client has stopped"));
        return client->fetch(request);
    };
    QCoro::Task<ApiAnswer> retried = withExecutionTransportRetry(clock, attempt);
    co_return co_await std::move(retried);
}
