/*
 * Builds the request values that the routes send and checks what comes back. The body overload of
 * routeRequest goes through the plain one and then adds the JSON text, so both set method, path
 * and timeout alike.
 */
#include "services/cloud/routes/api_route.h"

#include "core/errors.h"
#include "services/cloud/api_service.h"

#include <nlohmann/json.hpp>

namespace api_routes {

ApiRequest routeRequest(QByteArray method, QStringList path, std::chrono::milliseconds timeout)
{
    ApiRequest request;
    request.method = std::move(method);
    request.path = std::move(path);
    request.timeout = timeout;
    return request;
}

ApiRequest routeRequest(QByteArray method, QStringList path, const Json &body, std::chrono::milliseconds timeout)
{
    ApiRequest request = routeRequest(std::move(method), std::move(path), timeout);
    request.body = json::dump(body);
    return request;
}

ApiRequest onOwnConnection(ApiRequest request)
{
    request.connection = ApiConnection::own;
    return request;
}

QCoro::Task<void> sendForSuccess(ApiService &api, ApiRequest request)
{
    co_await api.send(std::move(request));
}

// The reference points into `answer`, so keep that alive while using it; a JSON null member raises
// like a missing one.
const Json &requiredObject(const Json &answer, std::string_view key, const QString &missingText)
{
    const Json *member = json::member(answer, key);
    if (!member || !member->is_object())
        throw FormatError(missingText);
    return *member;
}

} // namespace api_routes
