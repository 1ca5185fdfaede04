#pragma once

#include "services/cloud/api_request.h"
#include "services/cloud/routes/api_worker_receipt_routes.h"

#include <QtCore/QString>

// The two routes through which a worker carries a command whose agent ran
// out of context over into a fresh agent session. Both are POST under
// /api/v1/local-worker/commands/<id>/, the command id one percent-encoded
// segment, with the host's pair of headers and X-Kelvra-Worker-ID, 15 s.
namespace api_routes {

// .../context-recovery: {lease_token, assignment_generation}.
ApiRequest contextRecoveryRequest(const WorkerRouteIdentity &identity, const QString &commandId,
                                  const QString &workerId, const QString &leaseToken, qint64 assignmentGeneration);
// .../context-recovery/state: {lease_token, assignment_generation,
// expected_state, state}.
ApiRequest contextRecoveryStateRequest(const WorkerRouteIdentity &identity, const QString &commandId,
                                       const QString &workerId, const QString &leaseToken,
                                       qint64 assignmentGeneration, const QString &expectedState,
                                       const QString &state);

} // namespace api_routes
