#pragma once

#include "core/json.h"
#include "services/cloud/api_request.h"
#include "services/cloud/routes/api_worker_receipt_routes.h"

// The routes on which a desktop worker introduces itself and its Codex
// catalogue. They give the request only: the caller sends it (registration
// through its transport retry) and reads the status itself.
namespace api_routes {

// POST /api/workers/register with the registration body, 10 s.
ApiRequest workerRegistrationRequest(const WorkerRouteIdentity &identity, const Json &body);
// POST /api/workers/kernel-catalogs with one kernel's catalogue, 15 s.
ApiRequest workerKernelCatalogRequest(const WorkerRouteIdentity &identity, const Json &body);

} // namespace api_routes
