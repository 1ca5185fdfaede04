// The ACP and Devin turn runners of the reply dispatch.

#include "services/execution_host/reply_dispatch_service.h"

#include "core/errors.h"
#include "memory/session_memory_service.h"
#include "services/diagnostics/detached_task.h"
#include "services/execution_host/acp_reply_kernel.h"
#include "services/execution_host/execution_host_state.h"
#include "services/execution_host/kernel_reply_recovery.h"
#include "services/execution_host/tovira_file_delivery_contract.h"

#include <nlohmann/json.hpp>

namespace {

// How one ACP kernel names itself in log lines and trace stages.
struct AcpRunnerNames {
    QString label;
    // Put straight before a stage name, so it carries its own underscore: "claude_" and
    // "relay_prepare" give "claude_relay_prepare".
    QString stagePrefix;
};

AcpRunnerNames acpRunnerNames(AiKernel kernel)
{
    switch (kernel) {
    case AiKernel::claudeCode:
        return {QStringLiteral("Claude"), QStringLiteral("claude_")};
    case AiKernel::antigravity:
        return {QStringLiteral("Antigravity"), QStringLiteral("antigravity_")};
    case AiKernel::devin:
        return {QStringLiteral("Devin"), QStringLiteral("devin_")};
    case AiKernel::kelvra:
    case AiKernel::codex:
        break;
    }
    throw ArgumentError(QStringLiteral("kernel: not an ACP kernel"));
}

} // namespace

// Two errors keep two cases apart: ArgumentError for a kernel that is no ACP kernel,
// UnsupportedOperationError for an ACP kernel this worker was given no instance of. The reference
// is borrowed from m_services, so code that keeps it over an await must check the lifetime before
// using it again.
AcpReplyKernel &ReplyDispatchService::acpKernel(AiKernel kernel) const
{
    const std::shared_ptr<AcpReplyKernel> *held = nullptr;
    switch (kernel) {
    case AiKernel::claudeCode:
        held = &m_services.claude;
        break;
    case AiKernel::antigravity:
        held = &m_services.antigravity;
        break;
    case AiKernel::devin:
        held = &m_services.devin;
        break;
    case AiKernel::kelvra:
    case AiKernel::codex:
        throw ArgumentError(QStringLiteral("kernel: not an ACP kernel"));
    }
    if (!held || !*held)
        throw UnsupportedOperationError(AiKernelLabel::wireName(kernel)
                                        + QStringLiteral(" turns are not available on this worker"));
    return **held;
}

// Kernels other than Antigravity and Devin map to the Claude relays. The rejection of non-ACP
// kernels rests with acpKernel, which acpRelayFor calls alongside this.
ReplyDispatchService::KernelRelays &ReplyDispatchService::acpRelays(AiKernel kernel)
{
    return kernel == AiKernel::antigravity ? m_antigravityRelays
         : kernel == AiKernel::devin       ? m_devinRelays
                                           : m_claudeRelays;
}

// Repeats the choice made in acpRelays, which is not const and so cannot be called from here; a
// change to one mapping has to be made in both.
int ReplyDispatchService::acpRelayCount(AiKernel kernel) const
{
    const KernelRelays &relays = kernel == AiKernel::antigravity ? m_antigravityRelays
                               : kernel == AiKernel::devin       ? m_devinRelays
                                                                 : m_claudeRelays;
    return int(relays.relays.size());
}

// A plain function that returns the task of relayFor, not a coroutine, so an error from acpKernel
// is thrown at the call itself and not when the task is awaited.
QCoro::Task<std::shared_ptr<CodexEventRelayService>> ReplyDispatchService::acpRelayFor(AiKernel kernel,
                                                                                        QString sessionId)
{
    return relayFor(&acpRelays(kernel), &acpKernel(kernel).kernel(), std::move(sessionId));
}

QCoro::Task<std::shared_ptr<CodexEventRelayService>> ReplyDispatchService::devinRelayFor(QString sessionId)
{
    return acpRelayFor(AiKernel::devin, std::move(sessionId));
}

// Covers Claude and Antigravity together; Devin has its own method. Ending the sessions needs the
// host's state and is left out once the host is gone, but the relays are taken and disposed in
// either case.
QCoro::Task<void> ReplyDispatchService::disposeClaudeRelays()
{
    if (!hostGone()) {
        // The list is not filtered by kernel, so endRemoteSession is also called for sessions
        // whose active command belongs to another kernel.
        for (const QString &sessionId : state().activeCommands.keys()) {
            if (m_services.claude)
                m_services.claude->endRemoteSession(sessionId);
            if (m_services.antigravity)
                m_services.antigravity->endRemoteSession(sessionId);
        }
    }
    // Gathered into one local list before the await, so these references hold the relays until
    // their disposal has ended.
    const QList<std::shared_ptr<CodexEventRelayService>> relays =
        takeRelays(m_claudeRelays) + takeRelays(m_antigravityRelays);
    co_await disposeAll(relays);
}

QCoro::Task<void> ReplyDispatchService::disposeDevinRelays()
{
    if (!hostGone() && m_services.devin) {
        for (const QString &sessionId : state().activeCommands.keys())
            m_services.devin->endRemoteSession(sessionId);
    }
    const QList<std::shared_ptr<CodexEventRelayService>> relays = takeRelays(m_devinRelays);
    co_await disposeAll(relays);
}

// ---- One command ------------------------------------------------------------------

QCoro::Task<ExecutionHostCommandOutcome>
ReplyDispatchService::runAcpReply(AiKernel kernel, QString sessionId, QString prompt, qint64 assignmentGeneration,
                                  QString commandId, QStringList filePaths, QString leaseToken,
                                  QStringList imagePaths, QString model, QString reasoningEffort,
                                  AcpReplyOptions options)
{
    // Devin is turned away here although runAcpCommand accepts it, because it enters through
    // runDevinReply.
    if (kernel != AiKernel::claudeCode && kernel != AiKernel::antigravity)
        throw ArgumentError(QStringLiteral("kernel: must be Claude Code or Antigravity"));
    QCoro::Task<ExecutionHostCommandOutcome> run =
        runAcpCommand(kernel, sessionId, prompt, assignmentGeneration, commandId, filePaths, leaseToken, imagePaths,
                      model, reasoningEffort, options);
    co_return co_await std::move(run);
}

QCoro::Task<ExecutionHostCommandOutcome>
ReplyDispatchService::runDevinReply(QString sessionId, QString prompt, qint64 assignmentGeneration,
                                    QString commandId, QStringList filePaths, QString leaseToken,
                                    QStringList imagePaths, QString model, QString reasoningEffort,
                                    AcpReplyOptions options)
{
    QCoro::Task<ExecutionHostCommandOutcome> run =
        runAcpCommand(AiKernel::devin, sessionId, prompt, assignmentGeneration, commandId, filePaths, leaseToken,
                      imagePaths, model, reasoningEffort, options);
    co_return co_await std::move(run);
}

// Takes one command from registration to clean-up: it marks the session's command active, gets the
// relay, and gives runRecoverableKernelReply a function that runs a single attempt and can be
// called again for a recovery. A completed reply is then recorded in memory. An exception is
// carried past the catch, so that the active command is cleared before the caller sees it.
QCoro::Task<ExecutionHostCommandOutcome>
ReplyDispatchService::runAcpCommand(AiKernel kernel, QString sessionId, QString prompt, qint64 assignmentGeneration,
                                    QString commandId, QStringList filePaths, QString leaseToken,
                                    QStringList imagePaths, QString model, QString reasoningEffort,
                                    AcpReplyOptions options)
{
    const LifetimeToken alive = m_lifetime.token();
    // Called for its exceptions alone: a wrong or absent kernel is refused before the command is
    // marked active, so there is nothing to clear.
    acpKernel(kernel);
    // Paired with clearSessionCommand below, which is why everything that can fail after this sits
    // inside the try.
    state().activateSessionCommand(sessionId, ActiveCommandContext{commandId, leaseToken});
    std::exception_ptr failure;
    ExecutionHostCommandOutcome outcome;
    try {
        QCoro::Task<std::shared_ptr<CodexEventRelayService>> preparing = acpRelayFor(kernel, sessionId);
        std::shared_ptr<CodexEventRelayService> relay = co_await std::move(preparing);
        // The order of the two tests matters: hostGone() is a member call, so it may run only
        // after alive has shown that this object still exists.
        if (!alive || hostGone())
            throw StateError(QStringLiteral("execution host is gone"));
        // A recovery attempt runs in a fresh native session, so it takes the
        // recovery context instead of the command's own.
        KernelAttemptRunner runAttempt = [this, alive, kernel, sessionId, commandId, options, filePaths, imagePaths,
                                          model, reasoningEffort](QString attemptPrompt, QString attemptId) {
            // The recovery may call this long after the lambda was made, so the captured token is
            // checked before any member is touched.
            if (!alive || hostGone())
                throw StateError(QStringLiteral("execution host is gone"));
            // The first attempt carries the command's own id. For command "c1", attempt "c1" gets
            // contextTextBuilder and an attempt with any other id gets recoveryTextBuilder;
            // runAcpTurn makes the same comparison when it opens the attempt in the relay.
            const KernelTurnRequest::ContextTextBuilder builder =
                attemptId == commandId ? options.contextTextBuilder : options.recoveryTextBuilder;
            // Devin takes one step more, where a blank attempt id is replaced, and then joins the
            // others in runAcpTurn.
            if (kernel == AiKernel::devin)
                return runDevinReplyAttempt(sessionId, attemptPrompt, attemptId, commandId, builder, filePaths,
                                            imagePaths, model, reasoningEffort);
            return runAcpTurn(kernel, sessionId, attemptPrompt, attemptId, commandId, builder, filePaths, imagePaths,
                              model, reasoningEffort);
        };
        QCoro::Task<ExecutionHostCommandOutcome> running =
            runRecoverableKernelReply(assignmentGeneration, commandId, kernel, leaseToken, std::move(runAttempt),
                                      sessionId, prompt, std::move(relay));
        outcome = co_await std::move(running);
        // The user text is the prompt as this runner got it, without the
        // file-delivery contract or the hand-off context.
        if (alive && outcome.state == ExecutionHostCommandState::completed)
            recordTurnInMemory(kernel, sessionId, prompt, commandId, outcome.result());
    } catch (...) {
        failure = std::current_exception();
    }
    // Reached on success and on failure. Without it the session would still list a command that
    // has ended.
    if (alive && !hostGone())
        state().clearSessionCommand(sessionId, commandId);
    if (failure)
        std::rethrow_exception(failure);
    co_return outcome;
}

// ---- One attempt ------------------------------------------------------------------

QCoro::Task<ExecutionHostCommandOutcome>
ReplyDispatchService::runDevinReplyAttempt(QString sessionId, QString prompt, QString attemptId, QString commandId,
                                           KernelTurnRequest::ContextTextBuilder textBuilder, QStringList filePaths,
                                           QStringList imagePaths, QString model, QString reasoningEffort)
{
    // With command "c7" and a blank attempt id the attempt becomes "c7", so runAcpTurn opens it as
    // the first attempt and not as a recovery.
    if (attemptId.trimmed().isEmpty())
        attemptId = commandId;
    QCoro::Task<ExecutionHostCommandOutcome> run =
        runAcpTurn(AiKernel::devin, sessionId, prompt, attemptId, commandId, std::move(textBuilder), filePaths,
                   imagePaths, model, reasoningEffort);
    co_return co_await std::move(run);
}

// Runs one attempt and undoes its marks. It opens the attempt in the relay, marks the session, and
// leaves the turn itself to driveAcpTurn. On an exception the attempt is discarded first, then the
// session is unmarked and the turn handle reset, and last the exception is rethrown. An attempt
// that returns an outcome, even a failed one, is left open for the recovery to settle.
QCoro::Task<ExecutionHostCommandOutcome>
ReplyDispatchService::runAcpTurn(AiKernel kernel, QString sessionId, QString prompt, QString attemptId,
                                 QString commandId, KernelTurnRequest::ContextTextBuilder textBuilder,
                                 QStringList filePaths, QStringList imagePaths, QString model,
                                 QString reasoningEffort)
{
    const LifetimeToken alive = m_lifetime.token();
    const AcpRunnerNames names = acpRunnerNames(kernel);
    // A borrowed pointer: m_services owns the kernel, so each use after an await stands behind a
    // check of alive.
    AcpReplyKernel *acp = &acpKernel(kernel);
    // Refused before a relay attempt is opened or the session is marked, so this throw leaves
    // nothing to undo.
    if (state().isCloudMachine())
        throw StateError(names.label + QStringLiteral(" account execution is only available on a local desktop"));
    state().log(names.label + QStringLiteral(" turn starting command_id=") + commandId);
    // Handed over as a callable and not as a running task, so traceStage decides when the work
    // starts.
    const auto prepare = [this, kernel, sessionId] { return acpRelayFor(kernel, sessionId); };
    QCoro::Task<std::shared_ptr<CodexEventRelayService>> preparing =
        state().traceStage(prepare, commandId, names.stagePrefix + QStringLiteral("relay_prepare"), sessionId);
    const std::shared_ptr<CodexEventRelayService> relay = co_await std::move(preparing);
    if (!alive || hostGone())
        throw StateError(QStringLiteral("execution host is gone"));
    // Held in the relay until the recovery commits or discards it.
    relay->beginAttempt(attemptId, attemptId != commandId);
    // The same folder serves as the agent's working directory and as the place whose outbox is
    // flushed after the turn.
    const QString folder = m_services.workspace->projectPathForSession(sessionId);

    // The protected section: whatever fails from here on, the attempt is
    // discarded, the session unmarked and the command's turn handle cleared.
    bool markedRemote = false;
    // C++ does not allow co_await inside a catch handler. The exception is therefore stored, and
    // the discard is awaited after the handler has closed.
    std::exception_ptr failure;
    ExecutionHostCommandOutcome outcome;
    try {
        acp->beginRemoteSession(sessionId);
        // Set after the call has returned: if beginRemoteSession throws, the clean-up does not end
        // a session that was never marked.
        markedRemote = true;
        outcome = co_await driveAcpTurn(kernel, sessionId, prompt, attemptId, commandId, std::move(textBuilder),
                                        filePaths, imagePaths, model, reasoningEffort, relay, folder);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && alive) {
        // A failing discard is logged and dropped, so that the caller gets the failure that ended
        // the attempt and not this later one.
        try {
            QCoro::Task<void> discarding = relay->discardAttempt(attemptId);
            co_await std::move(discarding);
        } catch (...) {
            if (alive && !hostGone())
                state().log(names.label + QStringLiteral(" attempt discard failed command_id=") + commandId
                            + QStringLiteral(" error=") + errorTextForm(std::current_exception()));
        }
    }
    // Asked again because the discard may have suspended. Unmarking the session needs the kernel
    // but not the host, so it stands outside the hostGone() test, while the turn handle lives in
    // the host's state.
    if (alive) {
        if (markedRemote)
            acp->endRemoteSession(sessionId);
        if (!hostGone()) {
            if (const std::shared_ptr<WorkerCommandExecution> *execution = state().executions.find(commandId))
                (*execution)->turnHandle.reset();
        }
    }
    if (failure)
        std::rethrow_exception(failure);
    co_return outcome;
}

// Carries one turn through in a fixed order: start it, store its handle, wait for its end, flush
// the relay, deliver the outbox files, and then derive the outcome. A failed flush or delivery is
// logged and does not change the outcome. Other exceptions go up to runAcpTurn, which discards the
// attempt, so no clean-up is done here.
QCoro::Task<ExecutionHostCommandOutcome>
ReplyDispatchService::driveAcpTurn(AiKernel kind, QString sessionId, QString prompt, QString attemptId,
                                   QString commandId, KernelTurnRequest::ContextTextBuilder textBuilder,
                                   QStringList filePaths, QStringList imagePaths, QString model,
                                   QString reasoningEffort, std::shared_ptr<CodexEventRelayService> relay,
                                   QString projectFolder)
{
    const LifetimeToken alive = m_lifetime.token();
    // Called after each await outside the two logged steps and once behind each of those, since
    // the code that follows uses members or the host's state.
    const auto ensureAlive = [&] {
        if (!alive || hostGone())
            throw StateError(QStringLiteral("execution host is gone"));
    };
    const AcpRunnerNames names = acpRunnerNames(kind);
    // The last look before an agent turn is started; a cancel that comes later is caught by the
    // cancelRequested test below or through the stored handle.
    state().throwIfCancelled(commandId);

    KernelTurnRequest request;
    request.sessionId = sessionId;
    // The kernel knows the turn by the attempt's id, so a recovery counts as a separate command
    // there. Cancellation, tracing and logs keep using commandId, the id the host's records are
    // stored under.
    request.commandId = attemptId;
    // The contract is added here, for each attempt, so callers up to runAcpCommand keep the plain
    // prompt.
    request.text = ToviraFileDeliveryContract::compose(prompt);
    request.workingDirectory = projectFolder;
    request.model = model;
    request.reasoningEffort = reasoningEffort;
    request.imagePaths = imagePaths;
    request.filePaths = filePaths;
    request.isCancelled = cancelTestFor(commandId);
    request.contextTextBuilder = std::move(textBuilder);

    SessionScopedKernel *kernel = &acpKernel(kind).kernel();
    // Copies request, so every field has to be set above this line; a later change would not reach
    // the kernel.
    const auto start = [kernel, request] { return kernel->startTurn(request); };
    // The trace gets the number of files and images, not their paths and not the prompt.
    Json fields = Json::object();
    fields["model"] = json::fromString(model);
    fields["reasoning_effort"] = json::fromString(reasoningEffort);
    fields["file_count"] = qint64(filePaths.size());
    fields["image_count"] = qint64(imagePaths.size());
    HostStageOptions startOptions{.fields = JsonObject(std::move(fields))};
    QCoro::Task<KernelTurnHandle> starting = state().traceStage(
        start, commandId, names.stagePrefix + QStringLiteral("turn_start"), sessionId, startOptions);
    const KernelTurnHandle handle = co_await std::move(starting);
    ensureAlive();

    if (const std::shared_ptr<WorkerCommandExecution> *execution = state().executions.find(commandId)) {
        // A reference of its own, because find returns a pointer into the container, and that may
        // change while the interrupt is awaited.
        const std::shared_ptr<WorkerCommandExecution> record = *execution;
        // The handle is stored before cancelRequested is read, with no await between the two. A
        // cancel therefore either is seen by the test below or comes later and finds the handle;
        // in the opposite order, with a suspension between, it could miss both.
        record->turnHandle = handle;
        // A cancel that came while the turn was starting found no handle.
        if (record->cancelRequested) {
            // Asks the turn to stop but does not return: the wait below still runs, so an
            // interrupted turn ends by the same path as any other.
            co_await kernel->interruptTurn(handle.threadId, handle.turnId);
            ensureAlive();
        }
    }

    const Completer<KernelTurnResult> completion = handle.completion;
    const auto wait = [completion] { return completion.task(); };
    HostStageOptions waitOptions{.threadId = handle.threadId, .turnId = handle.turnId};
    QCoro::Task<KernelTurnResult> waiting = state().traceStage(
        wait, commandId, names.stagePrefix + QStringLiteral("turn_completion_wait"), sessionId, waitOptions);
    // The status in result is not looked at until finishKernelAttempt, so a turn that failed or
    // was interrupted still has its relay flushed.
    const KernelTurnResult result = co_await std::move(waiting);
    ensureAlive();

    // Runs before the outcome is derived, because finishKernelAttempt works on this same relay. An
    // error here is logged, and the turn keeps its own result.
    try {
        const auto drain = [relay] { return relay->flush(); };
        QCoro::Task<void> draining =
            state().traceStage(drain, commandId, names.stagePrefix + QStringLiteral("relay_flush"), sessionId);
        co_await std::move(draining);
    } catch (...) {
        if (alive && !hostGone())
            state().log(names.label + QStringLiteral(" terminal relay flush failed command_id=") + commandId
                        + QStringLiteral(" error=") + errorTextForm(std::current_exception()));
    }
    // Stands outside the try on purpose of order: inside it, the catch would swallow the
    // StateError and the steps below would go on without a host.
    ensureAlive();

    // The agent's queued files go out whatever the turn's status.
    try {
        const std::shared_ptr<ReplyWorkspace> workspace = m_services.workspace;
        // Captures copies, so the delivery holds its own reference to the workspace and does not
        // depend on this object.
        const auto deliver = [workspace, sessionId, projectFolder] {
            return workspace->flushOpenCodeOutbox(sessionId, projectFolder, std::nullopt);
        };
        QCoro::Task<void> delivering = state().traceStage(
            deliver, commandId, names.stagePrefix + QStringLiteral("file_outbox_flush"), sessionId);
        co_await std::move(delivering);
    } catch (...) {
        if (alive && !hostGone())
            state().log(names.label + QStringLiteral(" file outbox flush failed command_id=") + commandId
                        + QStringLiteral(" error=") + errorTextForm(std::current_exception()));
    }
    ensureAlive();

    // The attempt stays open: the recovery commits or discards it.
    const ExecutionHostCommandOutcome outcome = finishKernelAttempt(*relay, handle.turnId, result);
    // Reads state() without a new check, which holds because nothing has been awaited since
    // ensureAlive().
    state().log(names.label + QStringLiteral(" turn ended command_id=") + commandId + QStringLiteral(" status=")
                + executionHostCommandStateName(outcome.state));
    co_return outcome;
}

// ---- Session memory ---------------------------------------------------------------

QCoro::Task<SessionMemoryService *> ReplyDispatchService::sessionMemory()
{
    // Made on first use and remembered. There is no await between the test and the assignment, so
    // two calls on one thread cannot both create it. Without a factory the result is null, and
    // recordTurn then leaves without recording.
    if (!m_sessionMemory) {
        if (!m_services.sessionMemory)
            co_return nullptr;
        m_sessionMemory = m_services.sessionMemory();
    }
    SessionMemoryService *memory = m_sessionMemory;
    const LifetimeToken alive = m_lifetime.token();
    const SessionMemoryService::VocabularyLoader loader = SessionMemoryService::assetVocabularyLoader();
    // Awaited on each call and not just after creation, so a caller gets the service once its
    // vocabulary step has ended, even if an earlier call is still waiting for it.
    co_await memory->ensureVocabulary(loader);
    if (!alive)
        throw StateError(QStringLiteral("reply dispatch is gone"));
    co_return memory;
}

// Starts the recording detached, so the reply's outcome does not wait for it. The kernel name and
// project key are worked out now, while this object is known to exist.
void ReplyDispatchService::recordTurnInMemory(AiKernel kernel, const QString &sessionId, const QString &prompt,
                                              const QString &commandId, const QString &assistantText)
{
    if (!m_services.sessionMemory || hostGone())
        return;
    startDetached(state().diagnostics, m_lifetime.token(), QString::fromLatin1(ExecutionHostState::kComponent),
                  QStringLiteral("session_memory_record_failed"),
                  recordTurn(AiKernelLabel::wireName(kernel), memoryProjectKey(sessionId), sessionId, prompt,
                             commandId, assistantText));
}

// Takes its strings by value: it runs on after recordTurnInMemory has returned, when the
// references given there may no longer be valid.
QCoro::Task<void> ReplyDispatchService::recordTurn(QString kernelWord, QString projectKey, QString sessionId,
                                                   QString prompt, QString commandId, QString assistantText)
{
    const LifetimeToken alive = m_lifetime.token();
    try {
        SessionMemoryService *memory = co_await sessionMemory();
        if (!alive || !memory)
            co_return;
        co_await memory->recordTurn(prompt, assistantText, kernelWord, projectKey, sessionId, commandId);
    } catch (...) {
        // Logging needs the host's state. When that or this object is gone, the exception is
        // passed on to the detached task; otherwise it is logged and ends here, so a memory error
        // does not touch the finished reply.
        if (!alive || hostGone())
            throw;
        state().log(QStringLiteral("session memory record failed: ") + errorTextForm(std::current_exception()));
    }
}

// The test captures the host pointer and its token, not this, so the kernel may go on calling it
// after the service is gone.
std::function<bool()> ReplyDispatchService::cancelTestFor(const QString &commandId) const
{
    ExecutionHostState *host = m_state;
    const LifetimeToken hostAlive = m_hostAlive;
    return [host, hostAlive, commandId] {
        // A host that is gone counts as cancelled, which lets a running turn stop. With the host
        // present, a command without a record gives false, and one with a record gives its
        // cancelRequested flag.
        if (!host || !hostAlive)
            return true;
        const std::shared_ptr<WorkerCommandExecution> *execution = host->executions.find(commandId);
        return execution && (*execution)->cancelRequested;
    };
}
