/*
 * Builds the two POST requests with which a worker reports how a command ended, without sending
 * them. Both builders let routeRequest assemble the path, body and time limit, then pass the
 * result through withWorkerHeaders, which fixes the header list and picks the credential. Each
 * adds its worker id after that step.
 */
#include "services/cloud/routes/api_worker_receipt_routes.h"

#include "services/cloud/routes/api_route.h"

#include <nlohmann/json.hpp>

namespace api_routes {

using namespace std::chrono_literals;

ApiRequest withWorkerHeaders(ApiRequest request, const WorkerRouteIdentity &identity)
{
    // Replaces whatever exactHeaders held, so a builder must add headers of its own after this
    // call.
    request.exactHeaders = HttpHeaders{authorizationSlot(), {"Content-Type", "application/json; charset=utf-8"}};
    // For a desktop worker the token fields stay as the request came, and workerToken is ignored.
    if (identity.cloudMachine) {
        request.token = identity.workerToken;
        request.tokenScheme = QByteArrayLiteral("Worker");
    }
    return request;
}

ApiRequest workerTurnFinalizationRequest(const WorkerRouteIdentity &identity, const QString &commandId,
                                         const QString &workerId, const Json &request)
{
    const QStringList path{QStringLiteral("api"), QStringLiteral("v1"),
                           identity.cloudMachine ? QStringLiteral("worker") : QStringLiteral("local-worker"),
                           QStringLiteral("commands"), commandId, QStringLiteral("finalize")};
    ApiRequest sent = withWorkerHeaders(routeRequest("POST", path, request, 20s), identity);
    // Relies on withWorkerHeaders having just set exactHeaders.
    sent.exactHeaders->append({"X-Kelvra-Worker-ID", workerId.toUtf8()});
    return sent;
}

ApiRequest workerCommandResultRequest(const WorkerRouteIdentity &identity, const QString &commandId,
                                      const QString &workerId, const QString &status, const QString &result,
                                      const QString &leaseToken)
{
    QStringList path{QStringLiteral("api"), QStringLiteral("workers")};
    if (identity.cloudMachine)
        path.append(QStringLiteral("admin"));
    path << QStringLiteral("commands") << commandId << QStringLiteral("result");
    Json body = Json::object();
    body["status"] = json::fromString(status);
    body["result"] = json::fromString(result);
    body["lease_token"] = json::fromString(leaseToken);
    ApiRequest sent = withWorkerHeaders(routeRequest("POST", path, body, 10s), identity);
    // The id is trimmed here, while the finalize request sends it as given.
    sent.query.append({QStringLiteral("worker_id"), workerId.trimmed()});
    return sent;
}

} // namespace api_routes
