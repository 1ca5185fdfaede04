/*
 * Builds the POST requests for a worker's registration and its kernel catalogue; both pass through
 * withWorkerHeaders, so the identity decides the credential, while the paths stay the same for a
 * desktop worker and a cloud machine.
 */
#include "services/cloud/routes/api_worker_registration_routes.h"

#include "services/cloud/routes/api_route.h"

namespace api_routes {

ApiRequest workerRegistrationRequest(const WorkerRouteIdentity &identity, const Json &body)
{
    const QStringList path{QStringLiteral("api"), QStringLiteral("workers"), QStringLiteral("register")};
    return withWorkerHeaders(routeRequest("POST", path, body, std::chrono::seconds(10)), identity);
}

ApiRequest workerKernelCatalogRequest(const WorkerRouteIdentity &identity, const Json &body)
{
    const QStringList path{QStringLiteral("api"), QStringLiteral("workers"), QStringLiteral("kernel-catalogs")};
    return withWorkerHeaders(routeRequest("POST", path, body, std::chrono::seconds(15)), identity);
}

} // namespace api_routes
