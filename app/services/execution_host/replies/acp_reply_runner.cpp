/*
 * Carries one command through an agent turn. runReply marks the command active and gives the
 * recovery service a callback; the callback calls runAttempt, which opens an attempt in the
 * session's relay and calls driveTurn to start the turn, wait for it, record its end and send out
 * files. Exceptions travel outward through the same layers: runAttempt discards the attempt,
 * runReply clears the active command, and both then rethrow. The runner or its host can disappear
 * while a coroutine is suspended, so lifetime tokens taken early are tested before members are
 * used again.
 */
#include "services/execution_host/replies/acp_reply_runner.h"

#include "core/errors.h"
#include "memory/session_memory_service.h"
#include "services/diagnostics/detached_task.h"
#include "services/execution_host/replies/acp_reply_kernel.h"
#include "services/execution_host/attached_host.h"
#include "services/execution_host/relay/codex_event_relay_service.h"
#include "services/execution_host/execution_host_state.h"
#include "services/execution_host/replies/kernel_reply_recovery.h"
#include "services/execution_host/owner_gone.h"
#include "services/execution_host/replies/reply_dispatch_neighbours.h"
#include "services/execution_host/replies/tovira_file_delivery_contract.h"

#include <nlohmann/json.hpp>

namespace {

// How one ACP kernel names itself in log lines and trace stages.
struct AcpRunnerNames {
    QString label;
    // Ends in its own underscore because stage names are appended directly: "claude_" and
    // "turn_start" give "claude_turn_start".
    QString stagePrefix;
};

// Throws for the two kinds that are not ACP. The switch has no default, so a kind newly added to
// AiKernel also reaches the throw until it gets a case of its own.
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

// A missing value and one made only of spaces both come back empty, so callers need a single
// isEmpty test.
QString memoryKeyParam(const Json &params, std::string_view key)
{
    return json::presentTextForm(params, key).value_or(QString()).trimmed();
}

} // namespace

// The pool factories look up their kernel when a relay is made, not here, so a runner can be built
// with some kernels left out. The factories capture this, which ties the pools to this very
// object.
AcpReplyRunner::AcpReplyRunner(const AttachedHost &host, AcpReplyRunnerServices services)
    : m_host(host)
    , m_services(std::move(services))
    , m_claudeRelays([this](QString sessionId) {
        return m_services.makeRelay(acpKernel(AiKernel::claudeCode).kernel(), std::move(sessionId));
    })
    , m_antigravityRelays([this](QString sessionId) {
        return m_services.makeRelay(acpKernel(AiKernel::antigravity).kernel(), std::move(sessionId));
    })
    , m_devinRelays([this](QString sessionId) {
        return m_services.makeRelay(acpKernel(AiKernel::devin).kernel(), std::move(sessionId));
    })
{
}

// Gives null for an ACP kind that was not supplied, but throws for a kind that is not ACP. Callers
// have to handle the two cases separately.
std::shared_ptr<AcpReplyKernel> AcpReplyRunner::given(AiKernel kernel) const
{
    switch (kernel) {
    case AiKernel::claudeCode:
        return m_services.claude;
    case AiKernel::antigravity:
        return m_services.antigravity;
    case AiKernel::devin:
        return m_services.devin;
    case AiKernel::kelvra:
    case AiKernel::codex:
        break;
    }
    throw ArgumentError(QStringLiteral("kernel: not an ACP kernel"));
}

// The reference stays valid after the local pointer is released because m_services holds its own
// share. It must not be used once the runner is gone.
AcpReplyKernel &AcpReplyRunner::acpKernel(AiKernel kernel) const
{
    const std::shared_ptr<AcpReplyKernel> held = given(kernel);
    if (!held)
        throw UnsupportedOperationError(AiKernelLabel::wireName(kernel)
                                        + QStringLiteral(" turns are not available on this worker"));
    return *held;
}

// Does not reject other kinds: they would land in Claude's pool. The kind has to be checked
// through acpKernel first, as runReply and runAttempt do.
KernelRelayPool &AcpReplyRunner::relays(AiKernel kernel)
{
    return kernel == AiKernel::antigravity ? m_antigravityRelays
         : kernel == AiKernel::devin       ? m_devinRelays
                                           : m_claudeRelays;
}

// Repeats the choice made in relays(), which is not const and cannot be called from here. A change
// to the mapping has to be made in both places.
int AcpReplyRunner::relayCount(AiKernel kernel) const
{
    const KernelRelayPool &pool = kernel == AiKernel::antigravity ? m_antigravityRelays
                                  : kernel == AiKernel::devin     ? m_devinRelays
                                                                  : m_claudeRelays;
    return pool.count();
}

// Throws through the task for a kernel the runner does not have, whereas startFreshSession quietly
// does nothing.
QCoro::Task<void> AcpReplyRunner::restartSession(AiKernel kernel, QString sessionId)
{
    SessionScopedKernel &scoped = acpKernel(kernel).kernel();
    co_await scoped.restartSession(sessionId);
}

QCoro::Task<void> AcpReplyRunner::startFreshSession(AiKernel kernel, QString sessionId)
{
    // The kinds that are not ACP are filtered out before given(), which would throw for them. One
    // null test then covers both them and an ACP kernel that was not supplied.
    const std::shared_ptr<AcpReplyKernel> acp =
        kernel == AiKernel::kelvra || kernel == AiKernel::codex ? nullptr : given(kernel);
    if (!acp)
        co_return;
    // The local shared pointer lives in the coroutine frame and keeps the kernel alive until the
    // start has finished, even if the runner goes away meanwhile.
    co_await acp->kernel().startSession(sessionId);
}

QCoro::Task<void> AcpReplyRunner::disposeRelays()
{
    const LifetimeToken alive = m_lifetime.token();
    if (!m_host.gone() && m_services.devin) {
        for (const QString &sessionId : m_host.state().activeCommands.keys())
            m_services.devin->endRemoteSession(sessionId);
    }
    // Moved into a local list, so that the disposal works on the frame's own relays and not on a
    // member across the suspension.
    const QList<KernelRelayPool::Relay> devin = m_devinRelays.take();
    co_await KernelRelayPool::disposeAll(devin);
    if (!alive)
        co_return;
    // The host is tested and its active commands are read again, since both may have changed while
    // Devin's relays were being disposed.
    if (!m_host.gone()) {
        for (const QString &sessionId : m_host.state().activeCommands.keys()) {
            if (m_services.claude)
                m_services.claude->endRemoteSession(sessionId);
            if (m_services.antigravity)
                m_services.antigravity->endRemoteSession(sessionId);
        }
    }
    const QList<KernelRelayPool::Relay> others = m_claudeRelays.take() + m_antigravityRelays.take();
    co_await KernelRelayPool::disposeAll(others);
}

// ---- One command ------------------------------------------------------------------

QCoro::Task<ExecutionHostCommandOutcome>
AcpReplyRunner::runReply(AiKernel kernel, QString sessionId, QString prompt, qint64 assignmentGeneration,
                         QString commandId, QStringList filePaths, QString leaseToken, QStringList imagePaths,
                         QString model, QString reasoningEffort, Options options)
{
    // Taken before the first suspension: once the runner is gone, m_lifetime itself can no longer
    // be read.
    const LifetimeToken alive = m_lifetime.token();
    // Called only for its exceptions. A kind that cannot run is refused before the session is
    // marked active, so there is nothing to clear.
    acpKernel(kernel);
    m_host.state().activateSessionCommand(sessionId, ActiveCommandContext{commandId, leaseToken});
    // Keeps an exception until the active command has been cleared, so that success and failure
    // share the cleanup below.
    std::exception_ptr failure;
    ExecutionHostCommandOutcome outcome;
    try {
        QCoro::Task<KernelRelayPool::Relay> preparing = relays(kernel).relayFor(sessionId);
        KernelRelayPool::Relay relay = co_await std::move(preparing);
        if (!alive || m_host.gone())
            throwExecutionHostGone();
        // A recovery attempt runs in a fresh native session, so it takes the
        // recovery context instead of the command's own.
        KernelAttemptRunner attempt = [this, alive, kernel, sessionId, commandId, options, filePaths, imagePaths,
                                       model, reasoningEffort](QString attemptPrompt, QString attemptId) {
            // The recovery may call this long after runReply last checked, so the captured token
            // is tested before anything is reached through this.
            if (!alive || m_host.gone())
                throwExecutionHostGone();
            const KernelTurnRequest::ContextTextBuilder builder =
                attemptId == commandId ? options.contextTextBuilder : options.recoveryTextBuilder;
            // Devin's attempt without an id is the command's own.
            const QString turnId =
                kernel == AiKernel::devin && attemptId.trimmed().isEmpty() ? commandId : attemptId;
            return runAttempt(kernel, sessionId, attemptPrompt, turnId, commandId, builder, filePaths, imagePaths,
                              model, reasoningEffort);
        };
        // The recovery service decides how often the attempt callback runs. It can pass another
        // prompt and attempt id each time, while commandId stays the same for the whole command.
        QCoro::Task<ExecutionHostCommandOutcome> running =
            m_services.runRecoverably(assignmentGeneration, commandId, kernel, leaseToken, std::move(attempt),
                                      sessionId, prompt, std::move(relay));
        outcome = co_await std::move(running);
        // The user text is the prompt as this runner got it, without the
        // file-delivery contract or the hand-off context.
        if (alive && outcome.state == ExecutionHostCommandState::completed)
            recordTurnInMemory(kernel, sessionId, prompt, commandId, outcome.result());
    } catch (...) {
        failure = std::current_exception();
    }
    // Reached after success and failure alike. With the runner or host gone the state may no
    // longer exist, so the mark is left alone.
    if (alive && !m_host.gone())
        m_host.state().clearSessionCommand(sessionId, commandId);
    if (failure)
        std::rethrow_exception(failure);
    co_return outcome;
}

// ---- One attempt ------------------------------------------------------------------

QCoro::Task<ExecutionHostCommandOutcome>
AcpReplyRunner::runAttempt(AiKernel kernel, QString sessionId, QString prompt, QString attemptId,
                           QString commandId, KernelTurnRequest::ContextTextBuilder textBuilder,
                           QStringList filePaths, QStringList imagePaths, QString model, QString reasoningEffort)
{
    const LifetimeToken alive = m_lifetime.token();
    const AcpRunnerNames names = acpRunnerNames(kernel);
    // A plain pointer to a kernel owned through m_services, so after a suspension it may be used
    // only while the token still holds.
    AcpReplyKernel *acp = &acpKernel(kernel);
    // Refused before the relay opens an attempt and before the session is marked remote, so this
    // throw needs no cleanup here.
    if (m_host.state().isCloudMachine())
        throw StateError(names.label + QStringLiteral(" account execution is only available on a local desktop"));
    m_host.state().log(names.label + QStringLiteral(" turn starting command_id=") + commandId);
    // runReply already asked the pool for this session's relay; each attempt asks again, and the
    // wait is traced under a name such as "devin_relay_prepare".
    const auto prepare = [this, kernel, sessionId] { return relays(kernel).relayFor(sessionId); };
    QCoro::Task<KernelRelayPool::Relay> preparing =
        m_host.state().traceStage(prepare, commandId, names.stagePrefix + QStringLiteral("relay_prepare"), sessionId);
    const std::shared_ptr<CodexEventRelayService> relay = co_await std::move(preparing);
    if (!alive || m_host.gone())
        throwExecutionHostGone();
    // Held in the relay until the recovery commits or discards it.
    relay->beginAttempt(attemptId, attemptId != commandId);
    // Looked up once per attempt, so that the turn's working directory and the file outbox flush
    // in driveTurn use the same folder.
    const QString folder = m_services.workspace->projectPathForSession(sessionId);

    // The protected section: whatever fails from here on, the attempt is
    // discarded, the session unmarked and the command's turn handle cleared.
    bool markedRemote = false;
    // C++ does not allow co_await inside a catch handler, so the exception is stored and the
    // discard is awaited after the handler has ended.
    std::exception_ptr failure;
    ExecutionHostCommandOutcome outcome;
    try {
        acp->beginRemoteSession(sessionId);
        // Set only once beginRemoteSession has returned. If that call throws, the cleanup does not
        // end a mark that was never made.
        markedRemote = true;
        outcome = co_await driveTurn(kernel, sessionId, prompt, attemptId, commandId, std::move(textBuilder),
                                     filePaths, imagePaths, model, reasoningEffort, relay, folder);
    } catch (...) {
        failure = std::current_exception();
    }
    // Only an exception discards the attempt here. An outcome that merely reports a failed turn is
    // returned with the attempt still open, for the recovery to settle.
    if (failure && alive) {
        // A discard that fails is logged and swallowed, so that the caller gets the error that
        // ended the attempt and not this later one.
        try {
            QCoro::Task<void> discarding = relay->discardAttempt(attemptId);
            co_await std::move(discarding);
        } catch (...) {
            if (alive && !m_host.gone())
                m_host.state().log(names.label + QStringLiteral(" attempt discard failed command_id=") + commandId
                                   + QStringLiteral(" error=") + errorTextForm(std::current_exception()));
        }
    }
    // Tested again because the discard may have suspended and the runner may have gone in the
    // meantime.
    if (alive) {
        if (markedRemote)
            acp->endRemoteSession(sessionId);
        if (!m_host.gone()) {
            // The record belongs to the command and can outlast this attempt. Without the reset it
            // would still name the ended turn while a recovery attempt is starting. It may also be
            // absent, hence the lookup.
            if (const std::shared_ptr<WorkerCommandExecution> *execution = m_host.state().executions.find(commandId))
                (*execution)->turnHandle.reset();
        }
    }
    if (failure)
        std::rethrow_exception(failure);
    co_return outcome;
}

QCoro::Task<ExecutionHostCommandOutcome>
AcpReplyRunner::driveTurn(AiKernel kind, QString sessionId, QString prompt, QString attemptId, QString commandId,
                          KernelTurnRequest::ContextTextBuilder textBuilder, QStringList filePaths,
                          QStringList imagePaths, QString model, QString reasoningEffort,
                          KernelRelayPool::Relay relay, QString projectFolder)
{
    const LifetimeToken alive = m_lifetime.token();
    // The order of the two tests matters: m_host is reached through this, so it may be read only
    // after the token has shown that the runner still exists.
    const auto ensureAlive = [&] {
        if (!alive || m_host.gone())
            throwExecutionHostGone();
    };
    const AcpRunnerNames names = acpRunnerNames(kind);
    // A cancel that is already known stops the attempt before any turn is started; runAttempt then
    // discards what it opened in the relay.
    m_host.state().throwIfCancelled(commandId);

    KernelTurnRequest request;
    request.sessionId = sessionId;
    // The kernel knows the turn by its attempt id, which differs from the command id in a recovery
    // attempt. The cancel test below still uses the command id, since a cancel is aimed at the
    // command as a whole.
    request.commandId = attemptId;
    request.text = ToviraFileDeliveryContract::compose(prompt);
    request.workingDirectory = projectFolder;
    request.model = model;
    request.reasoningEffort = reasoningEffort;
    request.imagePaths = imagePaths;
    request.filePaths = filePaths;
    request.isCancelled = m_host.cancelTestFor(commandId);
    request.contextTextBuilder = std::move(textBuilder);

    SessionScopedKernel *kernel = &acpKernel(kind).kernel();
    const auto start = [kernel, request] { return kernel->startTurn(request); };
    Json fields = Json::object();
    fields["model"] = json::fromString(model);
    fields["reasoning_effort"] = json::fromString(reasoningEffort);
    // The trace gets the number of files and images, not their paths.
    fields["file_count"] = qint64(filePaths.size());
    fields["image_count"] = qint64(imagePaths.size());
    HostStageOptions startOptions{.fields = JsonObject(std::move(fields))};
    QCoro::Task<KernelTurnHandle> starting = m_host.state().traceStage(
        start, commandId, names.stagePrefix + QStringLiteral("turn_start"), sessionId, startOptions);
    const KernelTurnHandle handle = co_await std::move(starting);
    ensureAlive();

    if (const std::shared_ptr<WorkerCommandExecution> *execution = m_host.state().executions.find(commandId)) {
        // Copied out of the host's container, so the record stays valid if the container changes
        // while the interrupt below is awaited.
        const std::shared_ptr<WorkerCommandExecution> record = *execution;
        record->turnHandle = handle;
        // A cancel that came while the turn was starting found no handle.
        if (record->cancelRequested) {
            // The code does not return after interrupting. It goes on to wait for the turn's
            // completion, so an interrupted turn passes through the same flush and recording as
            // any other.
            co_await kernel->interruptTurn(handle.threadId, handle.turnId);
            ensureAlive();
        }
    }

    const Completer<KernelTurnResult> completion = handle.completion;
    const auto wait = [completion] { return completion.task(); };
    HostStageOptions waitOptions{.threadId = handle.threadId, .turnId = handle.turnId};
    QCoro::Task<KernelTurnResult> waiting = m_host.state().traceStage(
        wait, commandId, names.stagePrefix + QStringLiteral("turn_completion_wait"), sessionId, waitOptions);
    const KernelTurnResult result = co_await std::move(waiting);
    ensureAlive();

    // The turn's result is already known here, so a flush that fails is only logged and does not
    // turn a finished turn into a failed one.
    try {
        const auto drain = [relay] { return relay->flush(); };
        QCoro::Task<void> draining =
            m_host.state().traceStage(drain, commandId, names.stagePrefix + QStringLiteral("relay_flush"), sessionId);
        co_await std::move(draining);
    } catch (...) {
        if (alive && !m_host.gone())
            m_host.state().log(names.label + QStringLiteral(" terminal relay flush failed command_id=") + commandId
                               + QStringLiteral(" error=") + errorTextForm(std::current_exception()));
    }
    // The handler above swallows the exception even when the runner or host is gone; this check is
    // what ends the attempt in that case.
    ensureAlive();

    // The attempt stays open: the recovery commits or discards it.
    const ExecutionHostCommandOutcome outcome = finishKernelAttempt(*relay, handle.turnId, result);
    // An attempt that no recovery follows gives the command's end, as the
    // recovery will report it (a stopped attempt as the stopped command):
    // it is recorded before the agent's files go out, so that a process
    // that dies from here on answers a redelivery of the command with it
    // instead of running the turn again.
    if (outcome.failureKind != KernelFailureKind::contextOverflow) {
        // Looked up afresh, because the record may have been removed and a cancel may have arrived
        // during the waits above.
        const std::shared_ptr<WorkerCommandExecution> *execution = m_host.state().executions.find(commandId);
        // A cancel request outweighs the turn's own state: a turn that ended as completed with
        // cancelRequested set is recorded as stopped. Only the recorded end is replaced; the
        // outcome returned to the recovery stays as it was.
        const bool stopped = outcome.state == ExecutionHostCommandState::interrupted
                             || (execution && (*execution)->cancelRequested);
        const ExecutionHostCommandOutcome end = stopped ? contextRecoveryStoppedOutcome() : outcome;
        // Unlike the flushes before and after it, this has no handler. If recording fails, the
        // attempt fails and the agent's files are not sent.
        QCoro::Task<void> recording = m_host.state().recordTurnEnd(commandId, end);
        co_await std::move(recording);
        ensureAlive();
    }

    // The agent's queued files go out whatever the turn's status.
    try {
        const std::shared_ptr<ReplyWorkspace> workspace = m_services.workspace;
        // The callable owns the workspace pointer and copies of both strings, so it does not
        // depend on the runner while files are going out.
        const auto deliver = [workspace, sessionId, projectFolder] {
            return workspace->flushFileOutbox(sessionId, projectFolder);
        };
        QCoro::Task<void> delivering = m_host.state().traceStage(
            deliver, commandId, names.stagePrefix + QStringLiteral("file_outbox_flush"), sessionId);
        co_await std::move(delivering);
    } catch (...) {
        // Undelivered files leave the outcome unchanged; the failure appears only in the log.
        if (alive && !m_host.gone())
            m_host.state().log(names.label + QStringLiteral(" file outbox flush failed command_id=") + commandId
                               + QStringLiteral(" error=") + errorTextForm(std::current_exception()));
    }
    ensureAlive();

    m_host.state().log(names.label + QStringLiteral(" turn ended command_id=") + commandId + QStringLiteral(" status=")
                       + executionHostCommandStateName(outcome.state));
    co_return outcome;
}

// ---- Session memory ---------------------------------------------------------------

QString AcpReplyRunner::memoryProjectKey(const QString &sessionId) const
{
    const JsonObject params = m_host.state().sessionParams.value(sessionId);
    const QString projectId = memoryKeyParam(params.json(), "conversation_project_id");
    if (!projectId.isEmpty())
        return QStringLiteral("project:") + projectId;
    // Presence decides here, not content. With a blank binding_project_path and a project_path of
    // "/work/app", the second is not tried and the key falls back to the session.
    const Json *bound = params.value("binding_project_path");
    const QString path = bound ? memoryKeyParam(params.json(), "binding_project_path")
                               : memoryKeyParam(params.json(), "project_path");
    if (!path.isEmpty())
        return QStringLiteral("path:") + path;
    return QStringLiteral("session:") + sessionId;
}

QCoro::Task<SessionMemoryService *> AcpReplyRunner::sessionMemory()
{
    // The provider is asked at first need and its pointer is kept without ownership. Later turns
    // reuse it.
    if (!m_sessionMemory) {
        if (!m_services.sessionMemory)
            co_return nullptr;
        m_sessionMemory = m_services.sessionMemory();
    }
    SessionMemoryService *memory = m_sessionMemory;
    const LifetimeToken alive = m_lifetime.token();
    const SessionMemoryService::VocabularyLoader loader = SessionMemoryService::assetVocabularyLoader();
    co_await memory->ensureVocabulary(loader);
    // Throws instead of returning null, because null already means that the runner was given no
    // session memory.
    if (!alive)
        throwReplyDispatchGone();
    co_return memory;
}

void AcpReplyRunner::recordTurnInMemory(AiKernel kernel, const QString &sessionId, const QString &prompt,
                                        const QString &commandId, const QString &assistantText)
{
    if (!m_services.sessionMemory || m_host.gone())
        return;
    // The kernel name and project key are worked out now, before the detached work can suspend, so
    // they reflect the session as it is when the turn ends.
    startDetached(m_host.state().diagnostics, m_lifetime.token(), QString::fromLatin1(ExecutionHostState::kComponent),
                  QStringLiteral("session_memory_record_failed"),
                  recordTurn(AiKernelLabel::wireName(kernel), memoryProjectKey(sessionId), sessionId, prompt,
                             commandId, assistantText));
}

// Takes its strings by value because it runs detached: the references held by recordTurnInMemory
// may be dead by the time it resumes.
QCoro::Task<void> AcpReplyRunner::recordTurn(QString kernelWord, QString projectKey, QString sessionId,
                                             QString prompt, QString commandId, QString assistantText)
{
    const LifetimeToken alive = m_lifetime.token();
    try {
        SessionMemoryService *memory = co_await sessionMemory();
        if (!alive || !memory)
            co_return;
        co_await memory->recordTurn(prompt, assistantText, kernelWord, projectKey, sessionId, commandId);
    } catch (...) {
        // Without a host there is nowhere to log, so the exception is passed on to the detached
        // task that runs this.
        if (!alive || m_host.gone())
            throw;
        m_host.state().log(QStringLiteral("session memory record failed: ") + errorTextForm(std::current_exception()));
    }
}
