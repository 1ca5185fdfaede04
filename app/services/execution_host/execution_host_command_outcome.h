#pragma once

#include "agent_kernel/kernel_turn.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/json_object.h"

#include <QtCore/QString>

enum class ExecutionHostCommandState { completed, failed, interrupted };

// FormatError "worker turn finalization is missing assignment generation":
// the finalization of a turn names its assignment, a generation of at least
// 1, or the cloud cannot take it.
FormatError missingAssignmentGeneration();

// "completed", "failed" or "interrupted".
QString executionHostCommandStateName(ExecutionHostCommandState state);

// How one worker command ended; what its receipt reports to the cloud.
struct ExecutionHostCommandOutcome {
    ExecutionHostCommandState state = ExecutionHostCommandState::completed;
    QString finalText{};
    // Empty when there is none.
    QString error{};
    KernelFailureKind failureKind = KernelFailureKind::none;
    // A reason the user's screens explain (turn_error_reason), with the
    // texts the explanation names; empty when the failure has none.
    QString errorCode{};
    JsonObject errorParameters{};

    // "completed" maps to completed, "failed" to failed, "interrupted" and
    // "cancelled" to interrupted; any other status raises StateError
    // "Unknown kernel terminal status: <status>". Error and failure kind are
    // the result's.
    static ExecutionHostCommandOutcome fromKernelResult(const KernelTurnResult &result, const QString &finalText);

    // The status of a command result: "executed" for completed, else the
    // state's name.
    QString commandStatus() const;
    // The final text when completed; otherwise the error, or the state's name
    // when there is no error.
    QString result() const;

    // The finalize request, members in the order the cloud documents:
    // finalization_id, lease_token, assignment_generation, state, final_text,
    // attachment_ids (empty), usage_id (only when completed with the
    // account's own models, model source "kelvra"), error_detail (only with
    // an error, bounded), error_code and error_params (only with a reason;
    // outside the payload hash), payload_sha256. FormatError "worker turn
    // finalization is missing assignment generation" below generation 1.
    Json finalizationRequest(qint64 assignmentGeneration, const QString &commandId, const QString &leaseToken,
                             const QString &modelSource) const;

    friend bool operator==(const ExecutionHostCommandOutcome &, const ExecutionHostCommandOutcome &) = default;
};
