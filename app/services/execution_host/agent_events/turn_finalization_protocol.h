#pragma once

#include "core/json.h"
#include "services/execution_host/agent_events/durable_agent_event_job.h"

#include <QtCore/QString>

#include <optional>

// The stateless parts of the worker receipts: the two payload kinds that the
// worker receipt queue stores, the finalize payload hash and the bounds the
// cloud puts on a finalization.
namespace turn_finalization {

inline constexpr char kTurnFinalizeKind[] = "turn_finalize_v1";
inline constexpr char kCommandResultKind[] = "worker_command_result_v1";
// UTF-8 bytes of an error detail the cloud accepts.
inline constexpr qsizetype kMaxErrorDetailBytes = 65536;

// "completed", "failed" or "interrupted": the states a finalization reports.
bool isFinalizationState(const std::optional<QString> &state);
// "executed", "failed" or "interrupted": the statuses a command result reports.
bool isCommandResultStatus(const std::optional<QString> &status);

// "finalize_" and "result_" followed by the command id.
QString finalizationEventId(const QString &commandId);
QString commandResultEventId(const QString &commandId);

// {delivery_kind, worker_id, command_id, request, account_cache_id}.
Json turnFinalizationPayload(const QString &workerId, const QString &commandId, const Json &request,
                             const QString &accountCacheId);
// {delivery_kind, worker_id, command_id, assignment_generation,
//  request: {status, result, lease_token}, account_cache_id}.
Json commandResultPayload(const QString &workerId, const QString &commandId, qint64 assignmentGeneration,
                          const QString &status, const QString &result, const QString &leaseToken,
                          const QString &accountCacheId);

} // namespace turn_finalization

// Lower-case hex SHA-256 of the cloud's canonical JSON of exactly ten members
// read from the request (command id, finalization id, assignment generation,
// state, final text, body id, sorted attachment ids, an empty change set id,
// usage id, error detail). The lease token and the hash itself are outside
// it, so a receipt rebound to a new lease keeps a valid hash; members the
// request lacks count as empty.
QString v1FinalizePayloadSha256(const QString &commandId, const Json &request);

// The text unchanged when its UTF-8 form fits in 65,536 bytes; otherwise its
// longest prefix of whole code points within 65,511 bytes, a line break and
// "[error detail truncated]".
QString boundedV1ErrorDetail(const QString &text);

// "usage_" and the first 40 hex digits of the SHA-256 of the trimmed id.
QString billingUsageIdForCommand(const QString &commandId);
