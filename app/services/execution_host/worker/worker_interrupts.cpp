/*
 * Turns one interrupt request into a kernel stop and a result frame. The target is matched against
 * the executions in the host state, the execution's cancel flag is set, and then either the flag
 * alone suffices or the kernel is told to stop. Refusals are thrown as FormatError inside the
 * handler and meet kernel failures in one catch block, so success and failure share the same last
 * step. The flag is the part shared with the running command, which ends itself on seeing it.
 */
#include "services/execution_host/worker/worker_interrupts.h"

#include "agent_kernel/ai_kernel.h"
#include "core/errors.h"
#include "services/execution_host/execution_host_state.h"
#include "services/execution_host/worker/worker_frame_sink.h"

#include <nlohmann/json.hpp>

WorkerInterrupts::WorkerInterrupts(ExecutionHostState &state, WorkerFrameSink &link, ExecutionHostNeighbours neighbours)
    : m_state(state)
    , m_link(link)
    , m_neighbours(std::move(neighbours))
{
}

QCoro::Task<void> WorkerInterrupts::handleWorkerInterrupt(WorkerInterruptRequest request)
{
    const LifetimeToken alive = m_lifetime.token();
    const QString &requestId = request.requestId;
    const QString &sessionId = request.sessionId;
    // The identity to report improves step by step: the request's own keys first, then those of
    // the merged target, then those of the matched execution. A failure reports the best one
    // reached so far.
    Json identity = request.sentIdentity.json();
    bool accepted = false;
    std::exception_ptr failure;
    try {
        if (!request.target)
            throw FormatError(request.targetFailure);
        const Json &target = request.target->json();
        identity = executionHostInterruptIdentity(target);
        if (sessionId.isEmpty() || requestId.isEmpty())
            throw FormatError(QStringLiteral("interrupt session and request id required"));
        const QString commandId = json::textForm(target, "command_id").trimmed();
        const std::shared_ptr<WorkerCommandExecution> *entry = m_state.executions.find(commandId);
        // A shared pointer of its own keeps the execution valid during the kernel call, even if
        // the registry drops it.
        const std::shared_ptr<WorkerCommandExecution> execution = entry ? *entry : nullptr;
        // The command's kernel as it was sent, not normalised, must be the
        // one the request names.
        if (!execution || !execution->running || execution->kernelType != AiKernelLabel::wireName(request.kernel)
            || !executionHostInterruptMatches(target, execution->interruptIdentity()))
            throw FormatError(QStringLiteral("interrupt target is not an active command"));
        // Set before any wait and not taken back when a later step fails or the kernel declines.
        execution->cancelRequested = true;
        identity = executionHostInterruptIdentity(target, execution->interruptIdentity());
        const ActiveCommandContext *active = m_state.activeCommands.find(execution->sessionId);
        // True only when the session's active command is this very command, not merely one of the
        // same session.
        const bool native = active && active->commandId == commandId;
        if (!execution->kernelStarted || (!native && !execution->turnHandle)) {
            // The command sees the flag before it starts its kernel, or,
            // while it still prepares its kernel's turn, before that turn
            // starts.
            accepted = true;
        } else {
            // What remains is a started command with a turn handle that is not the session's
            // active command. Codex and OpenCode are stopped by session id alone, so going on
            // could end another command's turn.
            if (!native)
                throw FormatError(QStringLiteral("interrupt target is not the native command"));
            const std::optional<KernelTurnHandle> handle = execution->turnHandle;
            QCoro::Task<bool> stop = stopOnKernel(request.kernel, execution->sessionId, handle);
            accepted = co_await std::move(stop);
        }
    } catch (...) {
        // Only stored here, since logging and sending use members that may be touched only after
        // the lifetime check below.
        failure = std::current_exception();
    }
    if (!alive)
        co_return;
    QString error;
    if (failure) {
        error = errorTextForm(failure);
        accepted = false;
        m_state.log(QStringLiteral("worker interrupt failed session_id=") + sessionId + QStringLiteral(" error=")
                    + error);
    }
    m_link.sendWorkerFrame(QStringLiteral("worker_interrupt_result"),
                           resultFrame(requestId, sessionId, identity, accepted, error));
}

QCoro::Task<bool> WorkerInterrupts::stopOnKernel(AiKernel kernel, QString sessionId,
                                                 std::optional<KernelTurnHandle> turnHandle)
{
    // The ACP kernels are stopped by thread and turn id, the other two by session id. Leaving the
    // switch by break leads to the OpenCode abort at the end.
    switch (kernel) {
    case AiKernel::claudeCode:
    case AiKernel::devin:
    case AiKernel::antigravity: {
        // An ACP turn that the agent has not accepted yet notices the cancel
        // flag before the model runs.
        if (!turnHandle)
            co_return true;
        HostAcpKernel &acp = kernel == AiKernel::claudeCode ? *m_neighbours.claude
                             : kernel == AiKernel::devin    ? *m_neighbours.devin
                                                            : *m_neighbours.antigravity;
        QCoro::Task<void> interrupt = acp.interruptTurn(turnHandle->threadId, turnHandle->turnId);
        co_await std::move(interrupt);
        co_return true;
    }
    case AiKernel::codex: {
        // Unlike the ACP kernels, a missing handle here means the interrupt is not accepted.
        if (!turnHandle)
            co_return false;
        QCoro::Task<bool> interrupt = m_neighbours.codex->interruptSession(sessionId);
        co_return co_await std::move(interrupt);
    }
    case AiKernel::kelvra:
        break;
    }
    QCoro::Task<bool> abort = m_neighbours.openCode->abortSession(sessionId);
    co_return co_await std::move(abort);
}

Json WorkerInterrupts::resultFrame(const QString &requestId, const QString &sessionId, const Json &identity,
                                   bool accepted, const QString &error)
{
    Json data = Json::object();
    data["request_id"] = json::fromString(requestId);
    data["session_id"] = json::fromString(sessionId);
    // The identity is written twice, flat and under "target". Its keys come after the request's
    // own, so a session_id in the identity takes the place of the one set above.
    for (auto it = identity.begin(); it != identity.end(); ++it)
        data[it.key()] = it.value();
    data["target"] = identity;
    data["accepted"] = accepted;
    // A kernel that merely declined leaves accepted false and no "error" key; the key appears only
    // after an exception.
    if (!error.isEmpty())
        data["error"] = json::fromString(error);
    return data;
}
