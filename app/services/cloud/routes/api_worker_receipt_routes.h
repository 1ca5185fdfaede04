#pragma once

#include "core/json.h"
#include "services/cloud/api_request.h"

#include <QtCore/QString>


// The two routes on which a worker reports how a command ended. They give
// the request only: the caller sends it with its own transport retry and
// reads the status itself. The command id goes out as one percent-encoded
// path segment; the headers are the host's pair, Authorization and a JSON
// Content-Type, and nothing else unless named below.
namespace api_routes {

// Who is asking: a desktop worker ("local-worker" routes, the client's own
// token as "Bearer") or a cloud machine (the worker and admin routes, its
// worker token as "Worker").
struct WorkerRouteIdentity {
    bool cloudMachine = false;
    QString workerToken;
};

// The request with exactly the host's pair of headers: Authorization (the
// client's own token as "Bearer", or the worker token as "Worker" on a cloud
// machine) and a JSON Content-Type.
ApiRequest withWorkerHeaders(ApiRequest request, const WorkerRouteIdentity &identity);

// POST /api/v1/local-worker/commands/<id>/finalize, or /api/v1/worker/... on
// a cloud machine: the finalize request as the body, the worker named in
// X-Kelvra-Worker-ID, 20 s.
ApiRequest workerTurnFinalizationRequest(const WorkerRouteIdentity &identity, const QString &commandId,
                                         const QString &workerId, const Json &request);
// POST /api/workers/commands/<id>/result?worker_id=<id>, or
// /api/workers/admin/commands/... on a cloud machine: {status, result,
// lease_token}, 10 s.
ApiRequest workerCommandResultRequest(const WorkerRouteIdentity &identity, const QString &commandId,
                                      const QString &workerId, const QString &status, const QString &result,
                                      const QString &leaseToken);

} // namespace api_routes
