/*
 * Turns the end of a worker command into what its receipt reports. A kernel result becomes an
 * outcome, which then yields either a status with a result text or a finalize request carrying its
 * own hash. Both forms take their state words from the same name function, so a changed name
 * alters both.
 */
#include "services/execution_host/execution_host_command_outcome.h"

#include "core/errors.h"
#include "services/execution_host/agent_events/turn_finalization_protocol.h"

#include <nlohmann/json.hpp>

QString executionHostCommandStateName(ExecutionHostCommandState state)
{
    switch (state) {
    case ExecutionHostCommandState::completed:
        return QStringLiteral("completed");
    case ExecutionHostCommandState::failed:
        return QStringLiteral("failed");
    case ExecutionHostCommandState::interrupted:
        return QStringLiteral("interrupted");
    }
    // Reached only by a value outside the enumerators, which is then reported as a failure.
    return QStringLiteral("failed");
}

ExecutionHostCommandOutcome ExecutionHostCommandOutcome::fromKernelResult(const KernelTurnResult &result,
                                                                          const QString &finalText)
{
    ExecutionHostCommandState state;
    // Two kernel statuses fold into one state: "cancelled" is reported as "interrupted" from here
    // on. An unknown status throws, so it can't pass as one of the three states.
    if (result.status == QStringLiteral("completed"))
        state = ExecutionHostCommandState::completed;
    else if (result.status == QStringLiteral("failed"))
        state = ExecutionHostCommandState::failed;
    else if (result.status == QStringLiteral("interrupted") || result.status == QStringLiteral("cancelled"))
        state = ExecutionHostCommandState::interrupted;
    else
        throw StateError(QStringLiteral("Unknown kernel terminal status: ") + result.status);
    // The error code and its parameters stay empty here, so a request made from this outcome has
    // no error_code unless one is set afterwards.
    return {state, finalText, result.error, result.failureKind};
}

QString ExecutionHostCommandOutcome::commandStatus() const
{
    return state == ExecutionHostCommandState::completed ? QStringLiteral("executed")
                                                         : executionHostCommandStateName(state);
}

FormatError missingAssignmentGeneration()
{
    return FormatError(QStringLiteral("worker turn finalization is missing assignment generation"));
}

QString ExecutionHostCommandOutcome::result() const
{
    // An error on a completed outcome is ignored here, and so is the final text of any other:
    // failed with error "disk full" gives "disk full", failed without an error gives "failed".
    if (state == ExecutionHostCommandState::completed)
        return finalText;
    return error.isEmpty() ? executionHostCommandStateName(state) : error;
}

Json ExecutionHostCommandOutcome::finalizationRequest(qint64 assignmentGeneration, const QString &commandId,
                                                      const QString &leaseToken, const QString &modelSource) const
{
    if (assignmentGeneration < 1)
        throw missingAssignmentGeneration();
    Json request = Json::object();
    request["finalization_id"] = json::fromString(turn_finalization::finalizationEventId(commandId));
    request["lease_token"] = json::fromString(leaseToken);
    request["assignment_generation"] = assignmentGeneration;
    request["state"] = json::fromString(executionHostCommandStateName(state));
    request["final_text"] = json::fromString(finalText);
    request["attachment_ids"] = Json::array();
    // Completed turns from another model source, and turns that did not complete, leave the member
    // out altogether.
    if (state == ExecutionHostCommandState::completed && modelSource == QStringLiteral("kelvra"))
        request["usage_id"] = json::fromString(billingUsageIdForCommand(commandId));
    if (!error.isEmpty())
        request["error_detail"] = json::fromString(boundedV1ErrorDetail(error));
    if (!errorCode.isEmpty()) {
        request["error_code"] = json::fromString(errorCode);
        request["error_params"] = errorParameters.json();
    }
    // Must come last: the hash is computed from the request as filled so far, and a hashed member
    // changed later would no longer match it.
    request["payload_sha256"] = json::fromString(v1FinalizePayloadSha256(commandId, request));
    return request;
}
