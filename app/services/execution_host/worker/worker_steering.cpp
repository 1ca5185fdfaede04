/*
 * Carries a steer from arrival to delivered result: the command is registered and acknowledged,
 * settled into an outcome, and that outcome is queued as a receipt. Settling hands the input to
 * the running turn or, where that route is closed or yields no outcome, puts the command in its
 * session's line and runs it as a reply. The executions registry, keyed by command id, is the
 * shared record that repeated frames and cancel requests work on. The coroutines may outlive this
 * object, so each takes a lifetime token before its first co_await and tests it before using
 * members again.
 */
#include "services/execution_host/worker/worker_steering.h"

#include "agent_kernel/ai_kernel.h"
#include "core/errors.h"
#include "services/execution_host/execution_host_state.h"
#include "services/execution_host/worker/worker_command_protocol.h"
#include "services/execution_host/worker/worker_frame_sink.h"
#include "services/execution_host/agent_events/worker_receipt_service.h"

#include <nlohmann/json.hpp>

namespace {

ExecutionHostCommandOutcome steerCancelledOutcome(const char *error)
{
    return {ExecutionHostCommandState::interrupted, {}, QString::fromLatin1(error), KernelFailureKind::cancelled};
}

// The steer's params over the session's stored ones; keys the steer does
// not carry stay.
Json mergedSessionParams(const JsonObject &stored, const Json &steer)
{
    // Only top-level keys are merged: stored {"a":1,"b":{"c":2}} with a steer of {"b":{"d":3}}
    // gives {"a":1,"b":{"d":3}}. A null in the steer overwrites too; it does not remove the key.
    Json merged = stored.json();
    for (auto it = steer.begin(); it != steer.end(); ++it)
        merged[it.key()] = it.value();
    return merged;
}

} // namespace

WorkerSteering::WorkerSteering(ExecutionHostState &state, WorkerFrameSink &link, WorkerCommandProtocol &commands,
                               ExecutionHostNeighbours neighbours)
    : m_state(state)
    , m_link(link)
    , m_commands(commands)
    , m_neighbours(std::move(neighbours))
{
}

WorkerSteering::~WorkerSteering() = default;

bool WorkerSteering::isCancelled(const QString &commandId) const
{
    // Looked up anew on each call, since the flag may be set while a steer is suspended. An id
    // that is no longer registered counts as not cancelled.
    const std::shared_ptr<WorkerCommandExecution> *execution = m_state.executions.find(commandId);
    return execution && (*execution)->cancelRequested;
}

QCoro::Task<void> WorkerSteering::handleWorkerSteer(WorkerCommand steer)
{
    const LifetimeToken alive = m_lifetime.token();
    const QString commandId = steer.commandId;
    const QString sessionId = steer.sessionId;
    const QString leaseToken = steer.leaseToken;
    const std::shared_ptr<WorkerCommandExecution> *found = m_state.executions.find(commandId);
    // Copies the shared pointer: the one from find() is valid only until the registry changes, and
    // the insert below changes it.
    const std::shared_ptr<WorkerCommandExecution> previous = found ? *found : nullptr;
    if (previous && !previous->outcome) {
        // The same steer is still being handled: only its own lease is
        // acknowledged again.
        if (previous->leaseToken == leaseToken)
            m_commands.acknowledge(*previous);
        co_return;
    }

    auto execution = std::make_shared<WorkerCommandExecution>(WorkerCommandExecution::of(steer));
    // A settled id may come back under a new lease, but not for another session, turn or
    // assignment generation. Such a frame is dropped without an acknowledgement, and the earlier
    // entry stays as it was.
    if (previous
        && (previous->sessionId != sessionId || previous->turnId != execution->turnId
            || previous->assignmentGeneration != execution->assignmentGeneration)) {
        m_state.log(QStringLiteral("worker steer receipt identity changed command_id=") + commandId);
        co_return;
    }

    m_state.executions.insert(commandId, execution);
    m_commands.acknowledge(*execution);
    WorkerReceiptService &receipts = m_state.receipts;
    // The result has already been delivered, so the repeated frame needs just the acknowledgement;
    // the entry inserted for it goes away again.
    if (receipts.deliveredReceipts().contains(commandId)) {
        m_commands.forget(execution);
        co_return;
    }
    // The input was handled before, so its result is replayed rather than the input run twice.
    // When just the pending receipt is known, with no earlier execution, the replay is called
    // without an outcome.
    if (receipts.pendingCommandResults().contains(commandId) || (previous && previous->outcome)) {
        const std::optional<ExecutionHostCommandOutcome> outcome = previous ? previous->outcome : std::nullopt;
        // The new entry has replaced the old one and must take over its outcome, or a further
        // repeat after a failed replay would find the command apparently still in progress.
        execution->outcome = outcome;
        std::exception_ptr failure;
        try {
            QCoro::Task<void> replay = receipts.replayCommandResult(execution->assignmentGeneration, commandId,
                                                                    leaseToken, outcome, sessionId);
            co_await std::move(replay);
        } catch (...) {
            failure = std::current_exception();
        }
        if (alive)
            afterDelivery(execution, failure);
        co_return;
    }

    const ExecutionHostCommandOutcome outcome = co_await settle(execution, std::move(steer));
    if (!alive)
        co_return;
    m_commands.finishLocalCommandWork(sessionId, commandId);
    // Until this point the outcome is empty, which is how a repeated frame recognises a steer in
    // progress; from here on a repeat replays the result instead.
    execution->outcome = outcome;
    co_await deliverResult(execution);
}

QCoro::Task<ExecutionHostCommandOutcome> WorkerSteering::settle(std::shared_ptr<WorkerCommandExecution> execution,
                                                                WorkerCommand steer)
{
    const LifetimeToken alive = m_lifetime.token();
    const QString sessionId = execution->sessionId;
    const Json merged = mergedSessionParams(m_state.sessionParams.value(sessionId), steer.params.json());
    // Stored before anything is awaited, so the session keeps the merged params even if this steer
    // is cancelled or fails later.
    m_state.sessionParams.insert(sessionId, JsonObject(merged));
    m_state.executions.setRunning(execution, true);
    std::exception_ptr failure;
    ExecutionHostCommandOutcome outcome;
    try {
        QCoro::Task<QString> storage = m_neighbours.workspace->storageModeAtCommandStart(sessionId);
        const QString storageMode = co_await std::move(storage);
        if (!alive)
            throw StateError(QStringLiteral("execution host stopped before input delivery"));
        // A cancel request may have arrived during the storage lookup. Checked here, it ends the
        // steer before any input has reached a kernel.
        if (execution->cancelRequested) {
            outcome = steerCancelledOutcome("replaced before input delivery");
        } else {
            QCoro::Task<ExecutionHostCommandOutcome> steering = steerActiveTurn(std::move(steer), storageMode);
            outcome = co_await std::move(steering);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Every exception becomes an outcome, so the caller has a result to deliver for failed
        // steers as well. The conversion is static and needs no live object; logging does.
        outcome = WorkerCommandProtocol::failedOutcome(failure);
        if (alive)
            m_state.log(QStringLiteral("worker steer failed: ") + errorTextForm(failure));
    }
    co_return outcome;
}

QCoro::Task<void> WorkerSteering::deliverResult(std::shared_ptr<WorkerCommandExecution> execution)
{
    const LifetimeToken alive = m_lifetime.token();
    std::exception_ptr failure;
    try {
        // Dereferences the outcome, so the caller must have set it first.
        QCoro::Task<void> queued =
            m_state.receipts.queueCommandResult(execution->assignmentGeneration, execution->commandId, execution->leaseToken,
                                        *execution->outcome, execution->sessionId);
        co_await std::move(queued);
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive)
        afterDelivery(execution, failure);
}

void WorkerSteering::afterDelivery(const std::shared_ptr<WorkerCommandExecution> &execution,
                                   const std::exception_ptr &failure)
{
    if (failure)
        m_state.log(QStringLiteral("worker steer result delivery failed: ") + errorTextForm(failure));
    // Without a queued receipt the execution keeps its outcome for a
    // repeated frame to replay.
    if (m_commands.hasReceipt(execution->commandId))
        m_commands.forget(execution);
}

QCoro::Task<ExecutionHostCommandOutcome> WorkerSteering::steerActiveTurn(WorkerCommand steer, QString storageMode)
{
    const LifetimeToken alive = m_lifetime.token();
    if (steer.text.isEmpty() && steer.attachmentIds.isEmpty())
        throw FormatError(QStringLiteral("steer text or attachment is required"));
    // Three routes: Antigravity is interrupted and then takes the fallback, Devin goes straight to
    // the fallback, and the other kernels are offered the input first.
    if (steer.kernel == AiKernel::antigravity) {
        co_await interruptActiveTurnForSteer(steer.sessionId, steer.turnId);
        if (!alive)
            throw StateError(QStringLiteral("execution host stopped before input delivery"));
    } else if (steer.kernel != AiKernel::devin) {
        HostSteerInput input{steer, storageMode};
        // A local owner keeps the dispatcher alive while its coroutine is suspended, even if this
        // object and its neighbours are destroyed meanwhile.
        const std::shared_ptr<HostReplyDispatch> replies = m_neighbours.replies;
        QCoro::Task<std::optional<ExecutionHostCommandOutcome>> delivering = replies->deliverSteerInput(input);
        const std::optional<ExecutionHostCommandOutcome> delivered = co_await std::move(delivering);
        if (!alive)
            throw StateError(QStringLiteral("execution host stopped before input delivery"));
        // An empty optional means the running turn did not settle the input, and the steer, still
        // intact because it was copied into the request, moves on to the fallback.
        if (delivered)
            co_return *delivered;
    }
    QCoro::Task<ExecutionHostCommandOutcome> fallback = runSteerFallback(std::move(steer), storageMode);
    co_return co_await std::move(fallback);
}

QCoro::Task<void> WorkerSteering::interruptActiveTurnForSteer(QString sessionId, QString turnId)
{
    const LifetimeToken alive = m_lifetime.token();
    const ActiveCommandContext *active = m_state.activeCommands.find(sessionId);
    if (!active)
        co_return;
    const std::shared_ptr<WorkerCommandExecution> *found = m_state.executions.find(active->commandId);
    if (!found)
        co_return;
    const std::shared_ptr<WorkerCommandExecution> running = *found;
    // Turns conflict only when both are named: a steer for "t2" leaves a command on "t1" alone,
    // while an empty id on either side matches.
    if (!turnId.isEmpty() && !running->turnId.isEmpty() && running->turnId != turnId)
        co_return;
    // Set before the handle is checked, so a command whose kernel turn has not been recorded yet
    // still carries the request.
    running->cancelRequested = true;
    if (!running->turnHandle)
        co_return;
    // A copy, because the running command may change its handle while the interrupt is awaited.
    const KernelTurnHandle handle = *running->turnHandle;
    std::exception_ptr failure;
    try {
        const std::shared_ptr<HostAcpKernel> antigravity = m_neighbours.antigravity;
        QCoro::Task<void> interrupt = antigravity->interruptTurn(handle.threadId, handle.turnId);
        co_await std::move(interrupt);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive)
        co_return;
    // A failed interrupt is logged and not thrown: the steer still joins the line and waits for
    // the session to become free.
    if (failure) {
        m_state.log(QStringLiteral("steer interrupt failed session_id=") + sessionId + QStringLiteral(" command_id=")
                    + running->commandId + QStringLiteral(" error=") + errorTextForm(failure));
        co_return;
    }
    m_state.diag(QStringLiteral("steer_interrupted_active_turn"), running->commandId, sessionId);
}

QCoro::Task<ExecutionHostCommandOutcome> WorkerSteering::runSteerFallback(WorkerCommand steer, QString storageMode)
{
    const QString commandId = steer.commandId;
    const QString sessionId = steer.sessionId;
    if (isCancelled(commandId))
        co_return steerCancelledOutcome("input cancelled");
    const LifetimeToken alive = m_lifetime.token();
    // Joined before the first suspension here, so the line follows the order in which steers reach
    // this point. With A waiting, B makes it [A, B], and B cannot start until A has left.
    m_fallbackLines[sessionId].append(commandId);
    std::exception_ptr failure;
    ExecutionHostCommandOutcome outcome;
    try {
        QCoro::Task<ExecutionHostCommandOutcome> running = waitAndRunReply(std::move(steer), storageMode);
        outcome = co_await std::move(running);
    } catch (...) {
        // Held back until the id has left the line; an id left at its head would block every later
        // steer of the session.
        failure = std::current_exception();
    }
    if (alive)
        leaveLine(sessionId, commandId);
    if (failure)
        std::rethrow_exception(failure);
    co_return outcome;
}

QCoro::Task<ExecutionHostCommandOutcome> WorkerSteering::waitAndRunReply(WorkerCommand steer, QString storageMode)
{
    const LifetimeToken alive = m_lifetime.token();
    const QString commandId = steer.commandId;
    const QString sessionId = steer.sessionId;
    Clock &clock = m_state.clock;
    for (;;) {
        // The token is tested first, since the state may be read only while this object lives.
        if (!alive || m_state.disposed)
            throw StateError(QStringLiteral("execution host stopped before input delivery"));
        if (isCancelled(commandId))
            co_return steerCancelledOutcome("input cancelled");
        const ActiveCommandContext *active = m_state.activeCommands.find(sessionId);
        // A session whose active command is this very steer counts as free, so the steer does not
        // wait for itself.
        const bool sessionFree = !active || active->commandId == commandId;
        if (sessionFree && m_fallbackLines.value(sessionId).value(0) == commandId)
            break;
        co_await clock.sleep(kFallbackPoll);
    }

    const std::shared_ptr<WorkerCommandExecution> *found = m_state.executions.find(commandId);
    // The entry may be gone by now; the reply then runs all the same, and the work state is
    // published without a turn id.
    const std::shared_ptr<WorkerCommandExecution> execution = found ? *found : nullptr;
    if (execution) {
        execution->kernelStarted = true;
        m_state.executions.setRunning(execution, true);
    }
    m_state.publishLocalWorkState(sessionId, true, execution ? execution->turnId : QString());
    std::exception_ptr failure;
    ExecutionHostCommandOutcome outcome;
    try {
        // The input runs as a reply of the session with all its params.
        WorkerCommand reply = std::move(steer);
        // Only the command name changes; the command id stays, so cancellation and the result
        // still refer to the steer. The moved-from steer is not read again, which is why both ids
        // were copied at the start.
        reply.command = QStringLiteral("reply");
        QCoro::Task<ExecutionHostCommandOutcome> running = m_commands.handleCommand(std::move(reply), storageMode);
        outcome = co_await std::move(running);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive)
        throw StateError(QStringLiteral("execution host stopped before input delivery"));
    // Ends the local work after success and failure alike, hence before the rethrow.
    m_commands.finishLocalCommandWork(sessionId, commandId);
    if (failure)
        std::rethrow_exception(failure);
    co_return outcome;
}

void WorkerSteering::leaveLine(const QString &sessionId, const QString &commandId)
{
    // The subscript creates a missing line, and the empty check removes it again, so sessions
    // without waiting steers leave no entry. When A leaves [A, B], B finds itself first at its
    // next poll.
    QStringList &line = m_fallbackLines[sessionId];
    line.removeOne(commandId);
    if (line.isEmpty())
        m_fallbackLines.remove(sessionId);
}
