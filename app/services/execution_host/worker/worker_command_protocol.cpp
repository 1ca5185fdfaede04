/*
 * Takes a worker command from its arrival to a queued or replayed receipt. Admission compares the
 * command id and lease token with the execution table and the stored receipts, acknowledges what
 * it takes on and chooses how the command ends. A command that has to run waits for the commands
 * it replaces, gets its storage mode and is dispatched by name; its outcome is then queued as a
 * turn finalization or a command result. The execution table and the receipts, both in the shared
 * state, link the dispatches of one id. After a suspension a lifetime token is tested before the
 * protocol's members are used again.
 */
#include "services/execution_host/worker/worker_command_protocol.h"

#include "core/errors.h"
#include "core/ordered_map.h"
#include "core/with_timeout.h"
#include "services/diagnostics/detached_task.h"
#include "services/execution_host/execution_host_state.h"
#include "services/execution_host/worker/worker_frame_sink.h"
#include "services/execution_host/worker/worker_interrupts.h"
#include "services/execution_host/agent_events/worker_receipt_service.h"
#include "models/turn_failure_reason.h"
#include "services/workspace/cloud_storage_turn_policy.h"

#include <QtCore/QDir>
#include <QtCore/QSet>

#include <nlohmann/json.hpp>

namespace {

// How the frame ends after admission.
enum class AdmissionKind { replayResult, replayFinalization, accepted, refused };

// The outcome of a command that was itself cancelled while it waited for the commands it replaces.
// It counts as interrupted rather than failed, because no kernel was started for it.
ExecutionHostCommandOutcome replacedBeforeStartup()
{
    return {ExecutionHostCommandState::interrupted, {}, QStringLiteral("replaced before kernel startup"),
            KernelFailureKind::cancelled};
}

ExecutionHostCommandOutcome completedWith(const QString &text)
{
    return {ExecutionHostCommandState::completed, text, {}, KernelFailureKind::none};
}

// The protocol was destroyed while the command waited; nothing of it may be
// touched any more.
StateError protocolGone()
{
    return StateError(QStringLiteral("the execution host was disposed"));
}

} // namespace

// What admit hands to the coroutine that finishes the frame. It is passed by value, so each
// coroutine frame holds its own command and a share of the execution, whatever happens to the
// table during a suspension.
struct WorkerCommandProtocol::Admission {
    AdmissionKind kind = AdmissionKind::accepted;
    // The same object that admit put into the execution table, so cancelRequested, outcome and
    // turnHandle written through the table are seen here too.
    std::shared_ptr<WorkerCommandExecution> execution;
    // The outcome of an earlier dispatch of the same id, when it has one.
    std::optional<ExecutionHostCommandOutcome> previousOutcome;
    // Moved in by admit, which reads the command only through the admission after that.
    WorkerCommand command;
};

WorkerCommandProtocol::WorkerCommandProtocol(ExecutionHostState &state, WorkerFrameSink &link,
                                             WorkerInterrupts &interrupts, ExecutionHostNeighbours neighbours)
    : m_state(state)
    , m_link(link)
    , m_interrupts(interrupts)
    , m_neighbours(std::move(neighbours))
{
}

WorkerCommandProtocol::~WorkerCommandProtocol() = default;

// Rethrows the stored exception to sort it by type. The cancellation handler has to stay ahead of
// the one for std::exception, which would otherwise take a cancellation derived from it and report
// a failed command instead of an interrupted one.
ExecutionHostCommandOutcome WorkerCommandProtocol::failedOutcome(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const KernelTurnCancelledException &) {
        return {ExecutionHostCommandState::interrupted, {}, QStringLiteral("Agent task cancelled before model execution"),
                KernelFailureKind::cancelled};
    } catch (const std::exception &failed) {
        // A reason the screens explain goes with the technical detail.
        if (const TurnFailureReason *reason = TurnFailureReason::of(failed))
            return {ExecutionHostCommandState::failed, {}, errorTextForm(std::current_exception()),
                    KernelFailureKind::other, reason->reasonCode(), reason->reasonParameters()};
        return {ExecutionHostCommandState::failed, {}, errorTextForm(std::current_exception()), KernelFailureKind::other};
    } catch (...) {
        return {ExecutionHostCommandState::failed, {}, errorTextForm(std::current_exception()), KernelFailureKind::other};
    }
}

// Sends the lease token of the execution passed in, so after a redispatch under a new lease the
// acknowledgement names the new lease and not the one of the earlier dispatch.
void WorkerCommandProtocol::acknowledge(const WorkerCommandExecution &execution)
{
    Json ack = Json::object();
    ack["command_id"] = json::fromString(execution.commandId);
    ack["lease_token"] = json::fromString(execution.leaseToken);
    m_link.sendWorkerFrame(QStringLiteral("worker_command_ack"), ack);
}

// Removes the table entry only if it is still this very execution. A later dispatch of the same id
// may have put its own execution there during a suspension, and that one must stay.
void WorkerCommandProtocol::forget(const std::shared_ptr<WorkerCommandExecution> &execution)
{
    const std::shared_ptr<WorkerCommandExecution> *entry = m_state.executions.find(execution->commandId);
    if (entry && *entry == execution)
        m_state.executions.remove(execution->commandId);
}

// True once the receipt service holds the command's receipt, pending or delivered. From then on a
// redispatch is answered from the receipt, and the execution with its outcome can be dropped from
// the table.
bool WorkerCommandProtocol::hasReceipt(const QString &commandId) const
{
    const WorkerReceiptService &receipts = m_state.receipts;
    return receipts.pendingFinalizations().contains(commandId) || receipts.pendingCommandResults().contains(commandId)
           || receipts.deliveredReceipts().contains(commandId);
}

// Decides what a dispatch of an id means, in an order that matters: duplicates and conflicts
// first, then stored receipts, then a refusal, and a real start last. It does not suspend, so no
// other coroutine on this thread can run between the lookup and the registration of the new
// execution. An empty result means that nothing more is to be done for the frame.
std::optional<WorkerCommandProtocol::Admission> WorkerCommandProtocol::admit(WorkerCommand command)
{
    // Copied because the command is moved into the admission further down, while the ids are still
    // needed after that.
    const QString commandId = command.commandId;
    const QString sessionId = command.sessionId;
    const QString leaseToken = command.leaseToken;

    WorkerReceiptService &receipts = m_state.receipts;
    const std::shared_ptr<WorkerCommandExecution> *found = m_state.executions.find(commandId);
    // The pointer found leads into the table, whose entry is replaced below; the copied shared
    // pointer keeps the earlier execution readable after that.
    const std::shared_ptr<WorkerCommandExecution> previous = found ? *found : nullptr;
    // Same id, same lease and no outcome yet: the first dispatch is still being worked on. It is
    // acknowledged again, but no second run starts.
    if (previous && previous->leaseToken == leaseToken && !previous->outcome) {
        m_state.log(QStringLiteral("duplicate in-flight worker command acknowledged command_id=") + commandId);
        acknowledge(*previous);
        return std::nullopt;
    }
    // Drops the frame without an acknowledgement while the earlier dispatch is running or has left
    // neither an outcome nor a pending receipt. For example, c1 runs under lease L1 and arrives
    // again with L2: the frame is dropped. Once c1 has stopped running and its outcome is kept,
    // the same frame passes and that outcome is used under L2.
    if (previous
        && (previous->running
            || (!receipts.pendingFinalizations().contains(commandId)
                && !receipts.pendingCommandResults().contains(commandId) && !previous->outcome))) {
        m_state.log(QStringLiteral("worker command rejected because its lease token changed command_id=") + commandId);
        return std::nullopt;
    }

    auto execution = std::make_shared<WorkerCommandExecution>(WorkerCommandExecution::of(command));
    // An earlier outcome may be used again only for the same session, turn and assignment
    // generation. Without this check a reused id could deliver the result of one turn as that of
    // another.
    if (previous
        && (previous->sessionId != execution->sessionId || previous->turnId != execution->turnId
            || previous->assignmentGeneration != execution->assignmentGeneration)) {
        m_state.log(QStringLiteral("worker command receipt identity changed command_id=") + commandId);
        return std::nullopt;
    }

    // Replaces the earlier execution of the id. Its outcome therefore has to travel in the
    // admission, or it would be lost here.
    m_state.executions.insert(commandId, execution);
    Admission admission{AdmissionKind::accepted, execution, previous ? previous->outcome : std::nullopt,
                        std::move(command)};
    // The receipt has already been delivered, so the acknowledgement is all that is left to send.
    // The entry inserted just above is taken out again, since nothing would finish it.
    if (receipts.deliveredReceipts().contains(commandId)) {
        acknowledge(*execution);
        m_state.executions.remove(commandId);
        return std::nullopt;
    }
    // An outcome without a turn id can be replayed as a command result even if its receipt was
    // never queued. An outcome with a turn id and no pending receipt does not stop here: it
    // normally goes on as accepted, and runAccepted queues its finalization without running the
    // command again.
    if (receipts.pendingCommandResults().contains(commandId) || (admission.previousOutcome && execution->turnId.isEmpty())) {
        acknowledge(*execution);
        admission.kind = AdmissionKind::replayResult;
        return admission;
    }
    const WorkerCommand &accepted = admission.command;
    if (accepted.command == QLatin1String("reply") && receipts.pendingFinalizations().contains(commandId)) {
        acknowledge(*execution);
        m_state.executions.setRunning(execution, true);
        finishLocalCommandWork(sessionId, commandId);
        admission.kind = AdmissionKind::replayFinalization;
        return admission;
    }
    // Placed after the receipt checks, so a refusal whose result is already stored is replayed and
    // not decided anew. A refused command also returns before the session params and the running
    // mark are set.
    if (accepted.isTurnReply() && accepted.assignmentGeneration < 1) {
        // Its finalization could never be built: the cloud learns at once
        // through a command result, and a redelivery replays that result.
        m_state.log(QStringLiteral("worker command refused because its assignment generation is invalid command_id=")
                    + commandId);
        acknowledge(*execution);
        admission.kind = AdmissionKind::refused;
        return admission;
    }

    Json acceptedFields = Json::object();
    acceptedFields["command_name"] = json::fromString(accepted.command);
    m_state.diag(QStringLiteral("worker_command_accepted"), commandId, sessionId,
                 {.fields = JsonObject(acceptedFields)});
    m_state.log(QStringLiteral("worker command accepted command_id=") + commandId + QStringLiteral(" command=")
                + accepted.command);
    // The acknowledgement goes out before the command body starts, so it says that the command was
    // taken on and nothing about its success.
    acknowledge(*execution);
    // The session's params and the quota are stored before the body starts, so that what it calls
    // can read them from the shared state. A command without a valid quota leaves the earlier
    // quota in place.
    m_state.sessionParams.insert(sessionId, accepted.params);
    if (accepted.cloudStorageQuotaBytes)
        m_state.cloudStorageQuotaBytes = *accepted.cloudStorageQuotaBytes;
    m_state.executions.setRunning(execution, true);
    m_state.publishLocalWorkState(sessionId, true, execution->turnId);
    Json working = Json::object();
    working["is_working"] = true;
    m_state.diag(QStringLiteral("worker_work_state_set"), commandId, sessionId, {.fields = JsonObject(working)});
    return admission;
}

// The outermost coroutine of a command. The command comes by value because a coroutine parameter
// lives in the coroutine's frame, whereas a reference could dangle after the first suspension.
// Exceptions end here: they are logged if the protocol still exists and otherwise dropped.
QCoro::Task<void> WorkerCommandProtocol::handleWorkerCommand(WorkerCommand command)
{
    const LifetimeToken alive = m_lifetime.token();
    std::optional<Admission> admission = admit(std::move(command));
    if (!admission)
        co_return;
    std::exception_ptr failure;
    try {
        switch (admission->kind) {
        case AdmissionKind::replayResult: {
            QCoro::Task<void> replay = replayResult(std::move(*admission));
            co_await std::move(replay);
            break;
        }
        case AdmissionKind::replayFinalization: {
            QCoro::Task<void> replay = replayFinalization(std::move(*admission));
            co_await std::move(replay);
            break;
        }
        case AdmissionKind::accepted:
        case AdmissionKind::refused: {
            QCoro::Task<void> run = runAccepted(std::move(*admission));
            co_await std::move(run);
            break;
        }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && alive)
        m_state.log(QStringLiteral("worker command handling failed: ") + errorTextForm(failure));
}

// Gets an outcome by refusal, from an earlier dispatch or by running the body, then settles the
// command locally and queues its receipt. A failure of the body becomes an outcome and is still
// delivered; a failure of the delivery is only logged, and the execution is then kept for the next
// dispatch unless a receipt exists.
QCoro::Task<void> WorkerCommandProtocol::runAccepted(Admission admission)
{
    const LifetimeToken alive = m_lifetime.token();
    const std::shared_ptr<WorkerCommandExecution> execution = admission.execution;
    const QString commandId = execution->commandId;
    const QString sessionId = execution->sessionId;
    const bool refused = admission.kind == AdmissionKind::refused;
    // A refused reply counts as no turn reply, although it has a turn id. With generation 0, for
    // instance, it is sent through queueCommandResult, because a finalization needs a generation
    // of at least 1.
    const bool turnReply = !refused && admission.command.isTurnReply();

    ExecutionHostCommandOutcome outcome;
    if (refused) {
        outcome = failedOutcome(std::make_exception_ptr(missingAssignmentGeneration()));
    } else if (admission.previousOutcome) {
        // The command ran under an earlier dispatch whose receipt never
        // reached the queue; it does not run again.
        outcome = *admission.previousOutcome;
    } else {
        std::exception_ptr failure;
        try {
            // The body is a callable so that traceStage can start it inside the traced stage.
            // runBody takes the admission by value, so its coroutine frame does not depend on the
            // captures of this lambda.
            const auto body = [this, admission]() { return runBody(admission); };
            Json fields = Json::object();
            fields["command_name"] = json::fromString(admission.command.command);
            QCoro::Task<ExecutionHostCommandOutcome> traced = m_state.traceStage(
                body, commandId, QStringLiteral("worker_command_execution"), sessionId, {.fields = JsonObject(fields)});
            outcome = co_await std::move(traced);
        } catch (...) {
            failure = std::current_exception();
        }
        // Tested before the failure is looked at: when the protocol is gone, runBody raises an
        // error only to unwind, and no outcome may be recorded for it.
        if (!alive)
            co_return;
        if (failure) {
            m_state.log(QStringLiteral("OpenCode execution host command error: ") + errorTextForm(failure));
            outcome = failedOutcome(failure);
        }
    }
    // Local work ends before the receipt is queued, so the session does not go on showing work
    // while the delivery is awaited.
    finishLocalCommandWork(sessionId, commandId);
    // Stored before the announcement and before the delivery is awaited. A listener finds the
    // outcome in place, and a redispatch during the delivery sees a settled command instead of one
    // in flight.
    execution->outcome = outcome;
    m_state.commandSettled().publish(commandId);

    std::exception_ptr deliveryFailure;
    try {
        Json fields = Json::object();
        fields["status"] = json::fromString(outcome.commandStatus());
        WorkerReceiptService *receipts = &m_state.receipts;
        if (turnReply) {
            // Captures the receipt service and copies of the values rather than this, so the
            // callable does not reach into the protocol while the delivery is suspended.
            const auto queue = [receipts, execution, outcome, modelSource = admission.command.modelSource]() {
                return receipts->queueTurnFinalization(execution->assignmentGeneration, execution->commandId,
                                                       execution->leaseToken, outcome, modelSource,
                                                       execution->sessionId);
            };
            QCoro::Task<void> delivered =
                m_state.traceStage(queue, commandId, QStringLiteral("worker_turn_finalization_delivery"), sessionId,
                                   {.fields = JsonObject(fields)});
            co_await std::move(delivered);
        } else {
            const auto queue = [receipts, execution, outcome]() {
                return receipts->queueCommandResult(execution->assignmentGeneration, execution->commandId,
                                                    execution->leaseToken, outcome, execution->sessionId);
            };
            QCoro::Task<void> delivered =
                m_state.traceStage(queue, commandId, QStringLiteral("worker_command_result_delivery"), sessionId,
                                   {.fields = JsonObject(fields)});
            co_await std::move(delivered);
        }
    } catch (...) {
        deliveryFailure = std::current_exception();
    }
    if (!alive)
        co_return;
    if (deliveryFailure)
        m_state.log(QStringLiteral("worker command result delivery failed: ") + errorTextForm(deliveryFailure));

    // An execution whose receipt never reached the queue keeps its outcome,
    // so that the next dispatch of the id re-uses it instead of running the
    // command again.
    if (hasReceipt(commandId))
        forget(execution);
    // The turn is cleared only if it is still this command's. A newer reply in the same session
    // may have entered its own turn meanwhile, and removing that would hide the running turn.
    if (const QString *turn = m_state.activeReplyTurns.find(sessionId); turn && *turn == execution->turnId)
        m_state.activeReplyTurns.remove(sessionId);
    // On a cloud machine the storage use is reported after the command whatever its outcome was.
    // The report runs detached, so the command's end does not wait for it.
    if (m_state.isCloudMachine()) {
        std::shared_ptr<HostWorkspaceCommands> workspace = m_neighbours.workspace;
        startDetached(m_state.diagnostics, alive, QString::fromLatin1(ExecutionHostState::kComponent),
                      QStringLiteral("cloud_storage_report_failed"), workspace->reportCloudStorage());
    }
}

// The steps before the kernel, in a fixed order: replaced commands have to stop first, then the
// storage mode is read, so that it reflects the workspace after they have ended. Each wait is
// followed by a lifetime test; the error it raises ends up in runAccepted, which then returns
// silently.
QCoro::Task<ExecutionHostCommandOutcome> WorkerCommandProtocol::runBody(Admission admission)
{
    const LifetimeToken alive = m_lifetime.token();
    const std::shared_ptr<WorkerCommandExecution> execution = admission.execution;
    const QString commandId = execution->commandId;
    const QString sessionId = execution->sessionId;

    QCoro::Task<void> replaced = awaitReplacedCommands(admission.command);
    co_await std::move(replaced);
    if (!alive)
        throw protocolGone();
    // awaitReplacedCommands returns quietly when this command is cancelled, so the cancellation
    // has to be turned into an outcome here.
    if (execution->cancelRequested)
        co_return replacedBeforeStartup();
    QCoro::Task<QString> storage = m_neighbours.workspace->storageModeAtCommandStart(sessionId);
    const QString storageMode = co_await std::move(storage);
    if (!alive)
        throw protocolGone();
    // Checked again because a cancel can arrive while the storage mode is looked up. It comes
    // before the active turn is entered, so a cancelled command does not claim the session.
    m_state.throwIfCancelled(commandId);
    if (admission.command.isTurnReply())
        m_state.activeReplyTurns.insert(sessionId, execution->turnId);
    // Set only when nothing but the dispatch itself is left, so a command that ends during the
    // waits above is never marked as started.
    execution->kernelStarted = true;
    QCoro::Task<ExecutionHostCommandOutcome> command = handleCommand(admission.command, storageMode);
    co_return co_await std::move(command);
}

// Sends the stored result again under the lease of the new dispatch, without running the command.
// If no receipt exists afterwards, the execution stays in the table with its outcome for a further
// dispatch.
QCoro::Task<void> WorkerCommandProtocol::replayResult(Admission admission)
{
    const LifetimeToken alive = m_lifetime.token();
    const std::shared_ptr<WorkerCommandExecution> execution = admission.execution;
    // The new execution has replaced the earlier one in the table, so it takes over the outcome
    // before the await. It stays empty if only the receipt had survived.
    execution->outcome = admission.previousOutcome;
    QCoro::Task<void> replay =
        m_state.receipts.replayCommandResult(execution->assignmentGeneration, execution->commandId,
                                             execution->leaseToken, admission.previousOutcome, execution->sessionId);
    co_await std::move(replay);
    if (!alive)
        co_return;
    if (hasReceipt(execution->commandId))
        forget(execution);
}

QCoro::Task<void> WorkerCommandProtocol::replayFinalization(Admission admission)
{
    const LifetimeToken alive = m_lifetime.token();
    const std::shared_ptr<WorkerCommandExecution> execution = admission.execution;
    std::exception_ptr failure;
    try {
        QCoro::Task<void> replay = m_state.receipts.replayTurnFinalization(
            execution->assignmentGeneration, execution->commandId, execution->leaseToken, execution->sessionId);
        co_await std::move(replay);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive)
        co_return;
    if (failure) {
        // The receipt stays pending; the user learns that the turn ended but
        // its result has not reached the cloud.
        PushMessage line;
        // Built from the command id alone, so repeated failures for one command carry the same
        // message id.
        line.id = QStringLiteral("terminal_replay_error_") + execution->commandId;
        line.sessionId = execution->sessionId;
        line.conversationId = execution->turnId;
        line.content = QStringLiteral("任务已结束，但结果回传失败，请检查连接或执行端状态：") + errorTextForm(failure);
        line.msgType = QStringLiteral("status");
        line.eventType = QStringLiteral("chat");
        line.renderTarget = QStringLiteral("activity");
        line.sender = QStringLiteral("pc");
        line.chunkIndex = -1;
        line.isFinal = true;
        line.status = QStringLiteral("pending");
        line.stage = QStringLiteral("error");
        line.createdAt = m_state.clock.now();
        m_state.publishLocalAgentMessage(line);
    }
    // Dropped after a failure too: the pending finalization alone is enough for the next dispatch,
    // which admit recognises without a table entry and sends to this replay again.
    forget(execution);
}

void WorkerCommandProtocol::finishLocalCommandWork(const QString &sessionId, const QString &commandId)
{
    m_state.finishCommandWork(sessionId, commandId);
}

// Polls until none of the replaced commands is at work any more, interrupting each running one. It
// returns early if the new command is itself cancelled, and raises an error if the targets are
// invalid or do not stop in time, so the new command never starts next to a running target.
QCoro::Task<void> WorkerCommandProtocol::awaitReplacedCommands(WorkerCommand command)
{
    if (!command.replacementFailure.isEmpty())
        throw FormatError(command.replacementFailure);
    if (command.replacedCommands.isEmpty())
        co_return;
    const LifetimeToken alive = m_lifetime.token();
    const QString commandId = command.commandId;
    const QString sessionId = command.sessionId;
    // Only this worker's targets; a later entry of an id replaces an earlier
    // one.
    OrderedMap<WorkerInterruptRequest> targets;
    for (const WorkerReplacementTarget &target : command.replacedCommands) {
        if (target.workerId == m_state.workerId)
            targets.insert(target.commandId, target.interrupt);
    }

    Clock &clock = m_state.clock;
    // Taken from the monotonic clock, so a change of the system time neither shortens nor extends
    // the wait. The time spent on interrupts counts too.
    const std::chrono::microseconds deadline = clock.monotonic() + kReplacementDeadline;
    QSet<QString> interrupted;
    for (;;) {
        // Looked up anew in each pass, because the table can change while this coroutine sleeps or
        // awaits an interrupt.
        const std::shared_ptr<WorkerCommandExecution> *own = m_state.executions.find(commandId);
        if (own && (*own)->cancelRequested)
            co_return;
        bool pending = false;
        for (const QString &targetId : targets.keys()) {
            const std::shared_ptr<WorkerCommandExecution> *found = m_state.executions.find(targetId);
            if (!found)
                continue;
            const std::shared_ptr<WorkerCommandExecution> target = *found;
            const ActiveCommandContext *active = m_state.activeCommands.find(sessionId);
            // A target that is no longer running still blocks as long as it is the session's
            // active command. It is then only waited for; the interrupt below goes to running
            // targets.
            if (!target->running && (!active || active->commandId != targetId))
                continue;
            // A target that starts a new kernel turn is interrupted again.
            const QString key =
                targetId + QLatin1Char(':') + (target->turnHandle ? target->turnHandle->turnId : QStringLiteral("pending"));
            // One interrupt per target and kernel turn, not one per poll. A target c1 without a
            // turn is interrupted under "c1:pending"; if turn t7 then starts, "c1:t7" is new and a
            // second interrupt goes out, while further passes with t7 only wait.
            if (target->running && !interrupted.contains(key)) {
                interrupted.insert(key);
                const WorkerInterruptRequest request = *targets.find(targetId);
                QCoro::Task<void> interrupt =
                    withTimeout(clock, kReplacementInterruptLimit, m_interrupts.handleWorkerInterrupt(request),
                                QStringLiteral("replaced command did not answer its interrupt in time"));
                co_await std::move(interrupt);
                if (!alive)
                    throw protocolGone();
            }
            pending = true;
        }
        if (!pending)
            co_return;
        // Checked after a full pass, so targets that have already stopped let the command go on
        // even if the deadline has passed by then.
        if (clock.monotonic() > deadline)
            throw ExplainedStateError(QStringLiteral("上一模型任务未能停止，新消息未执行，请检查执行端状态。"),
                                      turn_error_reason::kPreviousTurnStillRunning);
        co_await clock.sleep(kReplacementPoll);
        if (!alive)
            throw protocolGone();
    }
}

// Maps the command name to its handler. An unknown name and an unmet condition are raised as
// errors, which runAccepted turns into a failed outcome; handlers that give text or JSON have it
// wrapped as a completed one.
QCoro::Task<ExecutionHostCommandOutcome> WorkerCommandProtocol::handleCommand(WorkerCommand command,
                                                                              QString storageMode)
{
    HostWorkspaceCommands &workspace = *m_neighbours.workspace;
    // Shares ownership of the workspace for the whole coroutine, so the reference above stays
    // valid across suspensions even if the protocol is destroyed.
    const std::shared_ptr<HostWorkspaceCommands> keep = m_neighbours.workspace;
    const QString &name = command.command;
    if (name == QLatin1String("health_check"))
        co_return completedWith(QStringLiteral("ok"));
    if (name == QLatin1String("reply")) {
        const std::shared_ptr<HostReplyDispatch> replies = m_neighbours.replies;
        // The name refers into the command and must not be read after this move; the branch
        // therefore returns without coming back to the comparisons below. The upload branch does
        // the same.
        HostReplyCommand reply{std::move(command), storageMode};
        QCoro::Task<ExecutionHostCommandOutcome> run = replies->runReply(std::move(reply));
        co_return co_await std::move(run);
    }
    if (name == QLatin1String("file_uploaded")) {
        const std::shared_ptr<HostReplyDispatch> replies = m_neighbours.replies;
        HostReplyCommand upload{std::move(command), storageMode};
        QCoro::Task<ExecutionHostCommandOutcome> run = replies->runUploadedFile(std::move(upload));
        co_return co_await std::move(run);
    }
    if (name == QLatin1String("cloud_recovery")) {
        if (!m_state.isCloudMachine())
            throw StateError(QStringLiteral("cloud recovery is only available in a cloud runtime"));
        QCoro::Task<QString> run = workspace.handleCloudRecovery(command.action);
        co_return completedWith(co_await std::move(run));
    }
    if (name == QLatin1String("stage_native_update")) {
        if (!m_state.isCloudMachine())
            throw StateError(QStringLiteral("native update staging is only available in a cloud runtime"));
        QCoro::Task<QString> run = workspace.stageNativeUpdate(command);
        co_return completedWith(co_await std::move(run));
    }
    const bool growsStorage = name == QLatin1String("workspace_create_file")
                              || name == QLatin1String("workspace_create_folder")
                              || name == QLatin1String("workspace_import_file");
    if (growsStorage) {
        // The storage mode is checked before anything is written. Listing, export and deletion do
        // not pass through this check, so they stay usable when growth is not permitted.
        CloudStorageTurnPolicy::requireStorageGrowth(storageMode);
        if (name == QLatin1String("workspace_create_file")) {
            QCoro::Task<void> create = workspace.createWorkspaceFile(command);
            co_await std::move(create);
        } else if (name == QLatin1String("workspace_create_folder")) {
            QCoro::Task<void> create = workspace.createWorkspaceFolder(command);
            co_await std::move(create);
        } else {
            QCoro::Task<void> import = workspace.importWorkspaceFile(command);
            co_await std::move(import);
        }
    }
    // A command that created or imported something goes on to the listing, so its result is the
    // state after the change. workspace_create_file, for example, first creates the file and then
    // answers like workspace_list.
    if (growsStorage || name == QLatin1String("workspace_list")) {
        QCoro::Task<Json> listing = workspace.workspaceListing(command);
        co_return completedWith(json::dumpText(co_await std::move(listing)));
    }
    if (name == QLatin1String("workspace_export_file")) {
        QCoro::Task<Json> exported = workspace.exportWorkspaceFile(command);
        co_return completedWith(json::dumpText(co_await std::move(exported)));
    }
    if (name == QLatin1String("workspace_safe_delete")) {
        QCoro::Task<Json> deleted = workspace.safeDeleteWorkspaceEntries(command);
        co_return completedWith(json::dumpText(co_await std::move(deleted)));
    }
    if (name == QLatin1String("workspace_prepare")) {
        const QString root = workspace.workspaceRootForSession(command.sessionId);
        // mkpath also succeeds when the folder already exists, so preparing the same session twice
        // gives the same answer.
        if (!QDir().mkpath(root))
            throw FileSystemError(QStringLiteral("workspace folder could not be created"), root);
        Json prepared = Json::object();
        prepared["ok"] = true;
        prepared["workspace"] = json::fromString(root);
        co_return completedWith(json::dumpText(prepared));
    }
    throw UnsupportedOperationError(QStringLiteral("Unsupported execution command: ") + name);
}
