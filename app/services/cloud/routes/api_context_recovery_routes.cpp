/*
 * Builds, without sending, the two POST requests that belong to a command's context recovery. Both
 * public functions put the lease token and the assignment generation into a JSON body and pass it
 * to one helper, which lays out the path, the time limit and the headers. The state variant also
 * carries the expected and the new state in its body and sets a flag for a longer path.
 */
#include "services/cloud/routes/api_context_recovery_routes.h"

#include "services/cloud/routes/api_route.h"

#include <nlohmann/json.hpp>

namespace api_routes {

namespace {

ApiRequest contextRecoveryRoute(const WorkerRouteIdentity &identity, const QString &commandId,
                                const QString &workerId, bool state, const Json &body)
{
    using namespace std::chrono_literals;
    QStringList path{QStringLiteral("api"), QStringLiteral("v1"), QStringLiteral("local-worker"),
                     QStringLiteral("commands"), commandId, QStringLiteral("context-recovery")};
    // For command id c1 the path is api/v1/local-worker/commands/c1/context-recovery, and a state
    // change gets /state after that.
    if (state)
        path.append(QStringLiteral("state"));
    ApiRequest sent = withWorkerHeaders(routeRequest("POST", path, body, 15s), identity);
    // exactHeaders is dereferenced without a check, so this step has to follow withWorkerHeaders
    // and relies on the header list being there.
    sent.exactHeaders->append({"X-Kelvra-Worker-ID", workerId.toUtf8()});
    return sent;
}

} // namespace

ApiRequest contextRecoveryRequest(const WorkerRouteIdentity &identity, const QString &commandId,
                                  const QString &workerId, const QString &leaseToken, qint64 assignmentGeneration)
{
    Json body = Json::object();
    body["lease_token"] = json::fromString(leaseToken);
    body["assignment_generation"] = assignmentGeneration;
    return contextRecoveryRoute(identity, commandId, workerId, false, body);
}

ApiRequest contextRecoveryStateRequest(const WorkerRouteIdentity &identity, const QString &commandId,
                                       const QString &workerId, const QString &leaseToken,
                                       qint64 assignmentGeneration, const QString &expectedState,
                                       const QString &state)
{
    Json body = Json::object();
    body["lease_token"] = json::fromString(leaseToken);
    body["assignment_generation"] = assignmentGeneration;
    body["expected_state"] = json::fromString(expectedState);
    body["state"] = json::fromString(state);
    return contextRecoveryRoute(identity, commandId, workerId, true, body);
}

} // namespace api_routes
