#pragma once

#include "core/json.h"
#include "services/cloud/api_request.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <string_view>

class ApiService;

// What every request to the cloud repeats, shared by the route files and the
// services that talk to the cloud themselves.
namespace api_routes {

// The request of one route with the client's JSON headers. Each element of
// the path goes out as one percent-encoded segment, so an id from outside
// can never reach another route; `timeout` bounds the whole exchange. Query,
// connection and header set are set on the value where a route needs them.
ApiRequest routeRequest(QByteArray method, QStringList path, std::chrono::milliseconds timeout);
// The same with `body` sent as its JSON text, keys in the order given.
ApiRequest routeRequest(QByteArray method, QStringList path, const Json &body, std::chrono::milliseconds timeout);

// The request on a connection opened for it alone (ApiConnection::own).
ApiRequest onOwnConnection(ApiRequest request);

// Sends the request for its outcome alone: a refusal raises as
// ApiService::send raises it, the answer object is dropped.
QCoro::Task<void> sendForSuccess(ApiService &api, ApiRequest request);

// Calls `visit` with each object of the answer's list member, in order;
// other elements, and a member that is missing or not a list, are skipped.
template<typename Visit>
void forEachObject(const Json &answer, std::string_view key, Visit visit)
{
    const Json *list = json::member(answer, key);
    if (!list || !list->is_array())
        return;
    for (const Json &item : *list) {
        if (item.is_object())
            visit(item);
    }
}

// The answer's member when it is an object; FormatError(missingText)
// otherwise.
const Json &requiredObject(const Json &answer, std::string_view key, const QString &missingText);

} // namespace api_routes
