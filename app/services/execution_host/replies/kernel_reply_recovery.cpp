/*
 * Runs one reply command through a first attempt and, after a context overflow, a recovery
 * attempt. runRecoverableKernelReply gathers the command's identity, wraps the relay, the host and
 * the two cloud requests into callbacks, and leaves the order of the steps to
 * ContextRecoveryCoordinator. The cloud requests carry the worker id, lease token and assignment
 * generation. The callbacks share the command's execution record, whose cancel flag they read and
 * whose turn handle is reset at the end, and a host token they test before touching the host.
 */
#include "services/execution_host/replies/kernel_reply_recovery.h"

#include "core/errors.h"
#include "services/cloud/api_service.h"
#include "services/cloud/routes/api_context_recovery_routes.h"
#include "services/execution_host/relay/codex_event_relay_service.h"
#include "services/execution_host/replies/context_recovery_coordinator.h"
#include "services/execution_host/execution_host_state.h"
#include "services/execution_host/owner_gone.h"

#include <nlohmann/json.hpp>

ExecutionHostCommandOutcome contextRecoveryStoppedOutcome()
{
    // The second field is the reply text and the third the error, so a stopped reply carries no
    // text.
    return {ExecutionHostCommandState::interrupted, {}, QStringLiteral("user stopped"), KernelFailureKind::cancelled};
}

ExecutionHostCommandOutcome contextRecoveryFailureOutcome(const QString &reason)
{
    return {ExecutionHostCommandState::failed, {}, reason, KernelFailureKind::contextOverflow};
}

QCoro::Task<ContextRecoveryRecord> beginContextRecovery(ExecutionHostState &host, qint64 generation,
                                                        QString commandId, QString leaseToken, QString sessionId)
{
    // Generation 0 arrives here when neither the reply nor a registered execution had one; it is
    // refused before a request is built.
    if (generation < 1)
        throw FormatError(QStringLiteral("context recovery assignment is missing"));
    ApiService &api = host.api;
    ApiRequest request = api_routes::contextRecoveryRequest(host.routeIdentity(), commandId, host.workerId,
                                                            leaseToken, generation);
    const ApiAnswer answer = co_await api.fetch(std::move(request));
    if (!answer.isSuccess())
        throw HttpError(answer.statusCode,
                        QStringLiteral("context recovery snapshot failed: ") + HttpError::statusText(answer.statusCode));
    // A missing value and a value that is not an object, such as an array, end in the same error,
    // so fromResponse is handed an object.
    const std::optional<Json> body = json::parse(answer.body);
    if (!body || !body->is_object())
        throw FormatError(QStringLiteral("context recovery response is invalid"));
    co_return ContextRecoveryRecord::fromResponse(*body, generation, commandId, sessionId);
}

QCoro::Task<void> advanceContextRecovery(ExecutionHostState &host, qint64 generation, QString commandId,
                                         QString expectedState, QString leaseToken, QString newState)
{
    ApiService &api = host.api;
    // The request names both the state the caller expects and the one it wants. Only the status of
    // the answer counts; its body is not read.
    ApiRequest request = api_routes::contextRecoveryStateRequest(host.routeIdentity(), commandId, host.workerId,
                                                                 leaseToken, generation, expectedState, newState);
    const ApiAnswer answer = co_await api.fetch(std::move(request));
    if (!answer.isSuccess())
        throw HttpError(answer.statusCode,
                        QStringLiteral("context recovery state failed: ") + HttpError::statusText(answer.statusCode));
}

ExecutionHostCommandOutcome finishKernelAttempt(const CodexEventRelayService &relay, const QString &turnId,
                                                const KernelTurnResult &result)
{
    const KernelAttemptRecoveryCheckpoint checkpoint = relay.recoveryCheckpoint(turnId);
    // Both flags are needed: an attempt that overflowed but was streamed goes on to the normal
    // result. The kind is other, not contextOverflow, so the isContextOverflow callback does not
    // take a buffer that grew too large for an agent that ran out of context.
    if (checkpoint.overflowed && checkpoint.notStreamed)
        return {ExecutionHostCommandState::failed, {}, QStringLiteral("context_recovery_response_too_large"),
                KernelFailureKind::other};
    return ExecutionHostCommandOutcome::fromKernelResult(result, checkpoint.partialText);
}

QCoro::Task<ExecutionHostCommandOutcome> runRecoverableKernelReply(ExecutionHostState &host, LifetimeToken hostAlive,
                                                                   RecoverableKernelReply reply)
{
    // find gives a pointer into the host's table. The shared pointer behind it is copied, so the
    // record outlives its table entry during the waits below.
    const std::shared_ptr<WorkerCommandExecution> *found = host.executions.find(reply.commandId);
    const std::shared_ptr<WorkerCommandExecution> record = found ? *found : nullptr;
    // The reply's own generation wins: 0 in the reply and 3 in the record give 3, while 4 in the
    // reply gives 4 whatever the record says. A result of 0 does not stop the reply here, only a
    // later beginContextRecovery.
    const qint64 generation = reply.assignmentGeneration >= 1 ? reply.assignmentGeneration
                              : record                       ? record->assignmentGeneration
                                                             : 0;
    ExecutionHostState *state = &host;
    const std::shared_ptr<CodexEventRelayService> relay = reply.relay;
    const QString commandId = reply.commandId;
    const QString sessionId = reply.sessionId;
    const QString leaseToken = reply.leaseToken;
    const QString kernelName = AiKernelLabel::wireName(reply.kernel);
    // The token must be tested first: once the host is gone, state points at nothing and disposed
    // may not be read.
    const auto hostGone = [state, hostAlive] { return !hostAlive || state->disposed; };

    using Outcome = ExecutionHostCommandOutcome;
    ContextRecoveryCallbacks<Outcome> callbacks;
    callbacks.runAttempt = reply.runAttempt;
    // Evaluated anew on each call, so a cancel that arrives during an attempt is seen. Without a
    // record only the host's end can stop the reply.
    callbacks.shouldStop = [hostGone, record] { return hostGone() || (record && record->cancelRequested); };
    callbacks.stoppedResult = contextRecoveryStoppedOutcome;
    callbacks.failureResult = [](QString reason) { return contextRecoveryFailureOutcome(reason); };
    callbacks.isContextOverflow = [](const Outcome &o) { return o.failureKind == KernelFailureKind::contextOverflow; };
    callbacks.isCompleted = [](const Outcome &o) { return o.state == ExecutionHostCommandState::completed; };
    callbacks.isInterrupted = [](const Outcome &o) { return o.state == ExecutionHostCommandState::interrupted; };
    callbacks.canRecover = [relay](QString attemptId) { return relay->canRecoverAttempt(attemptId); };
    callbacks.finishAttempt = [relay](QString attemptId, bool discard) -> QCoro::Task<void> {
        if (discard) {
            co_await relay->discardAttempt(attemptId);
            co_return;
        }
        co_await relay->commitAttempt(attemptId);
        // Only clears the relay's record of that final; the outcome already
        // carries the text.
        relay->takeCompletedFinalText(attemptId);
    };
    // A plain function that returns a task, not a coroutine: a gone host raises at the call
    // itself, before the host pointer is used.
    callbacks.beginRecovery = [state, hostGone, generation, commandId, leaseToken, sessionId,
                               kernelName]() -> QCoro::Task<ContextRecoveryRecord> {
        if (hostGone())
            throwExecutionHostGone();
        Json fields = Json::object();
        fields["kernel"] = json::fromString(kernelName);
        state->diag(QStringLiteral("context_full_handoff"), commandId, sessionId, {.fields = JsonObject(fields)});
        return beginContextRecovery(*state, generation, commandId, leaseToken, sessionId);
    };
    callbacks.advanceRecovery = [state, hostGone, generation, commandId, leaseToken](QString from, QString to) {
        if (hostGone())
            throwExecutionHostGone();
        // The lease token stands between the two states in this call. All three are strings, so a
        // swapped order would still compile.
        return advanceContextRecovery(*state, generation, commandId, from, leaseToken, to);
    };
    callbacks.resetRuntime = reply.resetRuntime;
    callbacks.startRuntime = reply.startRuntime;
    // The diagnostics belong to the host, so a failure noted after its end is dropped.
    callbacks.noteIgnoredFailure = [state, hostGone, commandId, sessionId](QString step, std::exception_ptr failure) {
        if (!hostGone())
            state->diagnostics.recordFailure(QString::fromLatin1(ExecutionHostState::kComponent), step, failure,
                                             {.commandId = commandId, .level = QStringLiteral("warning"),
                                              .sessionId = sessionId});
    };

    // The coordinator lives in this coroutine's frame, which keeps the callbacks and what they
    // captured alive until the run below has ended.
    const ContextRecoveryCoordinator<Outcome> coordinator(std::move(callbacks));
    std::exception_ptr failure;
    Outcome outcome;
    try {
        QCoro::Task<Outcome> running = coordinator.run(commandId, reply.prompt);
        outcome = co_await std::move(running);
    } catch (...) {
        // Kept instead of passed on at once, so the turn handle is reset after a failure as well
        // as after a result.
        failure = std::current_exception();
    }
    // Uses only the record held above and not the host, which may have gone during the run.
    if (record)
        record->turnHandle.reset();
    if (failure)
        std::rethrow_exception(failure);
    co_return outcome;
}
