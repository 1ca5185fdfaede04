#include "services/execution_host/worker/worker_command_protocol.h"

#include "core/errors.h"
#include "core/ordered_map.h"
#include "core/with_timeout.h"
#include "services/diagnostics/detached_task.h"
#include "services/execution_host/worker/command_params.h"
#include "services/execution_host/execution_host_state.h"
#include "services/execution_host/worker/worker_frame_sink.h"
#include "services/execution_host/worker/worker_interrupts.h"
#include "services/execution_host/agent_events/worker_receipt_service.h"

#include <QtCore/QDir>
#include <QtCore/QSet>

#include <nlohmann/json.hpp>

namespace {

const QString kReply = QStringLiteral("reply");

// How the frame ends after admission.
enum class AdmissionKind { replayResult, replayFinalization, accepted };

ExecutionHostCommandOutcome replacedBeforeStartup()
{
    return {ExecutionHostCommandState::interrupted, {}, QStringLiteral("replaced before kernel startup"),
            KernelFailureKind::cancelled};
}

ExecutionHostCommandOutcome completedWith(const QString &text)
{
    return {ExecutionHostCommandState::completed, text, {}, KernelFailureKind::none};
}

void requireStorageGrowth(const QString &storageMode)
{
    if (storageMode.trimmed().toLower() == QLatin1String("cleanup_only"))
        throw StateError(QStringLiteral("Cloud storage is over the active capacity. Delete files before adding new data."));
}

// The protocol was destroyed while the command waited; nothing of it may be
// touched any more.
StateError protocolGone()
{
    return StateError(QStringLiteral("the execution host was disposed"));
}

} // namespace

struct WorkerCommandProtocol::Admission {
    AdmissionKind kind = AdmissionKind::accepted;
    std::shared_ptr<WorkerCommandExecution> execution;
    // The outcome of an earlier dispatch of the same id, when it has one.
    std::optional<ExecutionHostCommandOutcome> previousOutcome;
    QString command;
    Json data;
    Json params;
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

ExecutionHostCommandOutcome WorkerCommandProtocol::failedOutcome(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const KernelTurnCancelledException &) {
        return {ExecutionHostCommandState::interrupted, {}, QStringLiteral("Agent task cancelled before model execution"),
                KernelFailureKind::cancelled};
    } catch (...) {
        return {ExecutionHostCommandState::failed, {}, errorTextForm(std::current_exception()), KernelFailureKind::other};
    }
}

Json WorkerCommandProtocol::frameParams(const Json &data)
{
    Json params = parseParams(json::member(data, "params")).json();
    params["kernel_type"] = json::fromString(json::presentTextForm(data, "kernel_type").value_or(QStringLiteral("kelvra")));
    params["model_id"] = json::fromString(json::textForm(data, "model_id"));
    params["reasoning_effort"] = json::fromString(json::textForm(data, "reasoning_effort"));
    return params;
}

JsonObject WorkerCommandProtocol::parseParams(const Json *value)
{
    if (!value)
        return JsonObject();
    if (value->is_object())
        return JsonObject(*value);
    if (!value->is_string())
        return JsonObject();
    const QString text = json::asString(*value).value_or(QString());
    if (text.trimmed().isEmpty())
        return JsonObject();
    const std::optional<Json> decoded = json::parse(text);
    if (decoded && decoded->is_object())
        return JsonObject(*decoded);
    Json raw = Json::object();
    raw["raw"] = json::fromString(text);
    return JsonObject(std::move(raw));
}

qint64 WorkerCommandProtocol::commandAssignmentGeneration(const Json &data, const Json &params)
{
    const auto read = [&](const char *key) {
        const Json *value = json::member(data, key);
        return command_params::positiveInt(value ? value : json::member(params, key));
    };
    const qint64 execution = read("execution_assignment_generation");
    return execution >= 1 ? execution : read("assignment_generation");
}

void WorkerCommandProtocol::acknowledge(const WorkerCommandExecution &execution)
{
    Json ack = Json::object();
    ack["command_id"] = json::fromString(execution.commandId);
    ack["lease_token"] = json::fromString(execution.leaseToken);
    m_link.sendWorkerFrame(QStringLiteral("worker_command_ack"), ack);
}

void WorkerCommandProtocol::forget(const std::shared_ptr<WorkerCommandExecution> &execution)
{
    const std::shared_ptr<WorkerCommandExecution> *entry = m_state.executions.find(execution->commandId);
    if (entry && *entry == execution)
        m_state.executions.remove(execution->commandId);
}

bool WorkerCommandProtocol::hasReceipt(const QString &commandId) const
{
    const WorkerReceiptService &receipts = m_state.receipts;
    return receipts.pendingFinalizations().contains(commandId) || receipts.pendingCommandResults().contains(commandId)
           || receipts.deliveredReceipts().contains(commandId);
}

std::optional<WorkerCommandProtocol::Admission> WorkerCommandProtocol::admit(const Json &data)
{
    QString identifiers[4];
    const char *keys[4] = {"id", "session_id", "command", "lease_token"};
    for (int i = 0; i < 4; ++i) {
        const Json *value = json::member(data, keys[i]);
        if (value && !value->is_null() && !value->is_string()) {
            m_state.log(QStringLiteral("worker command rejected because an identifier is not a text"));
            return std::nullopt;
        }
        identifiers[i] = value ? json::asString(*value).value_or(QString()) : QString();
    }
    const QString &commandId = identifiers[0];
    const QString &sessionId = identifiers[1];
    const QString &command = identifiers[2];
    const QString &leaseToken = identifiers[3];

    const Json params = frameParams(data);

    if (commandId.isEmpty() || sessionId.isEmpty() || command.isEmpty() || leaseToken.isEmpty()) {
        m_state.log(QStringLiteral("worker command rejected because required identifiers are missing"));
        return std::nullopt;
    }

    WorkerReceiptService &receipts = m_state.receipts;
    const std::shared_ptr<WorkerCommandExecution> *found = m_state.executions.find(commandId);
    const std::shared_ptr<WorkerCommandExecution> previous = found ? *found : nullptr;
    if (previous && previous->leaseToken == leaseToken && !previous->outcome) {
        m_state.log(QStringLiteral("duplicate in-flight worker command acknowledged command_id=") + commandId);
        acknowledge(*previous);
        return std::nullopt;
    }
    if (previous
        && (previous->running
            || (!receipts.pendingFinalizations().contains(commandId)
                && !receipts.pendingCommandResults().contains(commandId) && !previous->outcome))) {
        m_state.log(QStringLiteral("worker command rejected because its lease token changed command_id=") + commandId);
        return std::nullopt;
    }

    auto execution = std::make_shared<WorkerCommandExecution>();
    execution->commandId = commandId;
    execution->leaseToken = leaseToken;
    execution->sessionId = sessionId;
    execution->turnId = json::textForm(params, "turn_id").trimmed();
    execution->assignmentGeneration = commandAssignmentGeneration(data, params);
    execution->kernelType = json::textForm(params, "kernel_type");
    if (previous
        && (previous->sessionId != execution->sessionId || previous->turnId != execution->turnId
            || previous->assignmentGeneration != execution->assignmentGeneration)) {
        m_state.log(QStringLiteral("worker command receipt identity changed command_id=") + commandId);
        return std::nullopt;
    }

    m_state.executions.insert(commandId, execution);
    Admission admission{AdmissionKind::accepted, execution,
                        previous ? previous->outcome : std::nullopt, command, data, params};
    if (receipts.deliveredReceipts().contains(commandId)) {
        acknowledge(*execution);
        m_state.executions.remove(commandId);
        return std::nullopt;
    }
    if (receipts.pendingCommandResults().contains(commandId) || (admission.previousOutcome && execution->turnId.isEmpty())) {
        acknowledge(*execution);
        admission.kind = AdmissionKind::replayResult;
        return admission;
    }
    if (command == kReply && receipts.pendingFinalizations().contains(commandId)) {
        acknowledge(*execution);
        execution->running = true;
        finishLocalCommandWork(sessionId, commandId);
        admission.kind = AdmissionKind::replayFinalization;
        return admission;
    }

    Json accepted = Json::object();
    accepted["command_name"] = json::fromString(command);
    m_state.diag(QStringLiteral("worker_command_accepted"), commandId, sessionId, {.fields = JsonObject(accepted)});
    m_state.log(QStringLiteral("worker command accepted command_id=") + commandId + QStringLiteral(" command=") + command);
    acknowledge(*execution);
    m_state.sessionParams.insert(sessionId, JsonObject(params));
    const QString quotaText = json::textForm(params, "cloud_storage_quota_bytes").trimmed();
    bool parsed = false;
    const qint64 quota = quotaText.toLongLong(&parsed, 10);
    if (parsed && quota > 0)
        m_state.cloudStorageQuotaBytes = quota;
    execution->running = true;
    m_state.publishLocalWorkState(sessionId, true, execution->turnId);
    Json working = Json::object();
    working["is_working"] = true;
    m_state.diag(QStringLiteral("worker_work_state_set"), commandId, sessionId, {.fields = JsonObject(working)});
    return admission;
}

QCoro::Task<void> WorkerCommandProtocol::handleWorkerCommand(Json data)
{
    const LifetimeToken alive = m_lifetime.token();
    std::optional<Admission> admission = admit(data);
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
        case AdmissionKind::accepted: {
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

QCoro::Task<void> WorkerCommandProtocol::runAccepted(Admission admission)
{
    const LifetimeToken alive = m_lifetime.token();
    const std::shared_ptr<WorkerCommandExecution> execution = admission.execution;
    const QString commandId = execution->commandId;
    const QString sessionId = execution->sessionId;
    const bool turnReply = admission.command == kReply && !execution->turnId.isEmpty();

    ExecutionHostCommandOutcome outcome;
    if (admission.previousOutcome) {
        // The command ran under an earlier dispatch whose receipt never
        // reached the queue; it does not run again.
        outcome = *admission.previousOutcome;
    } else {
        std::exception_ptr failure;
        try {
            const auto body = [this, admission]() { return runBody(admission); };
            Json fields = Json::object();
            fields["command_name"] = json::fromString(admission.command);
            QCoro::Task<ExecutionHostCommandOutcome> traced = m_state.traceStage(
                body, commandId, QStringLiteral("worker_command_execution"), sessionId, {.fields = JsonObject(fields)});
            outcome = co_await std::move(traced);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!alive)
            co_return;
        if (failure) {
            m_state.log(QStringLiteral("OpenCode execution host command error: ") + errorTextForm(failure));
            outcome = failedOutcome(failure);
        }
    }
    finishLocalCommandWork(sessionId, commandId);
    execution->outcome = outcome;
    m_state.commandSettled().publish(commandId);

    std::exception_ptr deliveryFailure;
    try {
        Json fields = Json::object();
        fields["status"] = json::fromString(outcome.commandStatus());
        WorkerReceiptService *receipts = &m_state.receipts;
        if (turnReply) {
            const qint64 generation = commandAssignmentGeneration(admission.data, admission.params);
            const auto queue = [receipts, generation, execution, outcome, params = admission.params]() {
                return receipts->queueTurnFinalization(generation, execution->commandId, execution->leaseToken,
                                                       outcome, params, execution->sessionId);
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
    if (const QString *turn = m_state.activeReplyTurns.find(sessionId); turn && *turn == execution->turnId)
        m_state.activeReplyTurns.remove(sessionId);
    if (m_state.isCloudMachine()) {
        std::shared_ptr<HostWorkspaceCommands> workspace = m_neighbours.workspace;
        startDetached(m_state.diagnostics, alive, QString::fromLatin1(ExecutionHostState::kComponent),
                      QStringLiteral("cloud_storage_report_failed"), workspace->reportCloudStorage());
    }
}

QCoro::Task<ExecutionHostCommandOutcome> WorkerCommandProtocol::runBody(Admission admission)
{
    const LifetimeToken alive = m_lifetime.token();
    const std::shared_ptr<WorkerCommandExecution> execution = admission.execution;
    const QString commandId = execution->commandId;
    const QString sessionId = execution->sessionId;

    QCoro::Task<void> replaced = awaitReplacedCommands(sessionId, commandId, admission.params);
    co_await std::move(replaced);
    if (!alive)
        throw protocolGone();
    if (execution->cancelRequested)
        co_return replacedBeforeStartup();
    QCoro::Task<QString> storage = m_neighbours.workspace->storageModeAtCommandStart(sessionId);
    const QString storageMode = co_await std::move(storage);
    if (!alive)
        throw protocolGone();
    m_state.throwIfCancelled(commandId);
    if (admission.command == kReply && !execution->turnId.isEmpty())
        m_state.activeReplyTurns.insert(sessionId, execution->turnId);
    execution->kernelStarted = true;
    QCoro::Task<ExecutionHostCommandOutcome> command = handleCommand(sessionId, admission.command, admission.params,
                                                                     commandId, execution->leaseToken, storageMode);
    co_return co_await std::move(command);
}

QCoro::Task<void> WorkerCommandProtocol::replayResult(Admission admission)
{
    const LifetimeToken alive = m_lifetime.token();
    const std::shared_ptr<WorkerCommandExecution> execution = admission.execution;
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
    forget(execution);
}

void WorkerCommandProtocol::finishLocalCommandWork(const QString &sessionId, const QString &commandId)
{
    m_state.finishCommandWork(sessionId, commandId);
}

QCoro::Task<void> WorkerCommandProtocol::awaitReplacedCommands(QString sessionId, QString commandId, Json params)
{
    const Json *entries = json::member(params, "replaced_commands");
    if (!entries || !entries->is_array() || entries->empty())
        co_return;
    const LifetimeToken alive = m_lifetime.token();
    const QString replacesTurnId = json::textForm(params, "replaces_turn_id").trimmed();
    OrderedMap<JsonObject> targets;
    for (const Json &entry : *entries) {
        if (!entry.is_object())
            throw FormatError(QStringLiteral("invalid replacement target"));
        const QString targetId = json::textForm(entry, "command_id").trimmed();
        const bool valid = !replacesTurnId.isEmpty() && !json::textForm(entry, "turn_id").trimmed().isEmpty()
                           && !targetId.isEmpty() && targetId != commandId
                           && json::textForm(entry, "session_id") == sessionId;
        if (!valid)
            throw FormatError(QStringLiteral("replacement target identity mismatch"));
        if (json::textForm(entry, "worker_id") == m_state.workerId)
            targets.insert(targetId, JsonObject(entry));
    }

    Clock &clock = m_state.clock;
    const std::chrono::microseconds deadline = clock.monotonic() + kReplacementDeadline;
    QSet<QString> interrupted;
    for (;;) {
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
            if (!target->running && (!active || active->commandId != targetId))
                continue;
            // A target that starts a new kernel turn is interrupted again.
            const QString key =
                targetId + QLatin1Char(':') + (target->turnHandle ? target->turnHandle->turnId : QStringLiteral("pending"));
            if (target->running && !interrupted.contains(key)) {
                interrupted.insert(key);
                Json request = targets.find(targetId)->json();
                request["request_id"] = json::fromString(QStringLiteral("replace_") + commandId);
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
        if (clock.monotonic() > deadline)
            throw StateError(QStringLiteral("上一模型任务未能停止，新消息未执行，请检查执行端状态。"));
        co_await clock.sleep(kReplacementPoll);
        if (!alive)
            throw protocolGone();
    }
}

QCoro::Task<ExecutionHostCommandOutcome> WorkerCommandProtocol::handleCommand(QString sessionId, QString command,
                                                                              Json params, QString commandId,
                                                                              QString leaseToken, QString storageMode)
{
    HostWorkspaceCommands &workspace = *m_neighbours.workspace;
    const std::shared_ptr<HostWorkspaceCommands> keep = m_neighbours.workspace;
    if (command == QLatin1String("health_check"))
        co_return completedWith(QStringLiteral("ok"));
    if (command == kReply) {
        const std::shared_ptr<HostReplyDispatch> replies = m_neighbours.replies;
        HostReplyCommand reply{sessionId, commandId, leaseToken, storageMode, JsonObject(params)};
        QCoro::Task<ExecutionHostCommandOutcome> run = replies->runReply(std::move(reply));
        co_return co_await std::move(run);
    }
    if (command == QLatin1String("file_uploaded")) {
        const Json *execution = json::member(params, "execution_assignment_generation");
        const qint64 generation =
            command_params::positiveInt(execution ? execution : json::member(params, "assignment_generation"));
        QCoro::Task<ExecutionHostCommandOutcome> run =
            workspace.handleUploadedFile(sessionId, params, generation, commandId, leaseToken, storageMode);
        co_return co_await std::move(run);
    }
    if (command == QLatin1String("cloud_recovery")) {
        if (!m_state.isCloudMachine())
            throw StateError(QStringLiteral("cloud recovery is only available in a cloud runtime"));
        QCoro::Task<QString> run = workspace.handleCloudRecovery(json::textForm(params, "action"));
        co_return completedWith(co_await std::move(run));
    }
    if (command == QLatin1String("stage_native_update")) {
        if (!m_state.isCloudMachine())
            throw StateError(QStringLiteral("native update staging is only available in a cloud runtime"));
        QCoro::Task<QString> run = workspace.stageNativeUpdate(params);
        co_return completedWith(co_await std::move(run));
    }
    const bool growsStorage = command == QLatin1String("workspace_create_file")
                              || command == QLatin1String("workspace_create_folder")
                              || command == QLatin1String("workspace_import_file");
    if (growsStorage) {
        requireStorageGrowth(storageMode);
        if (command == QLatin1String("workspace_create_file")) {
            QCoro::Task<void> create = workspace.createWorkspaceFile(sessionId, params);
            co_await std::move(create);
        } else if (command == QLatin1String("workspace_create_folder")) {
            QCoro::Task<void> create = workspace.createWorkspaceFolder(sessionId, params);
            co_await std::move(create);
        } else {
            QCoro::Task<void> import = workspace.importWorkspaceFile(sessionId, params, commandId, leaseToken);
            co_await std::move(import);
        }
    }
    if (growsStorage || command == QLatin1String("workspace_list")) {
        QCoro::Task<Json> listing = workspace.workspaceListing(sessionId, params);
        co_return completedWith(json::dumpText(co_await std::move(listing)));
    }
    if (command == QLatin1String("workspace_export_file")) {
        QCoro::Task<Json> exported = workspace.exportWorkspaceFile(sessionId, params, commandId, leaseToken);
        co_return completedWith(json::dumpText(co_await std::move(exported)));
    }
    if (command == QLatin1String("workspace_safe_delete")) {
        QCoro::Task<Json> deleted = workspace.safeDeleteWorkspaceEntries(sessionId, params);
        co_return completedWith(json::dumpText(co_await std::move(deleted)));
    }
    if (command == QLatin1String("workspace_prepare")) {
        const QString root = workspace.workspaceRootForSession(sessionId);
        if (!QDir().mkpath(root))
            throw FileSystemError(QStringLiteral("workspace folder could not be created"), root);
        Json prepared = Json::object();
        prepared["ok"] = true;
        prepared["workspace"] = json::fromString(root);
        co_return completedWith(json::dumpText(prepared));
    }
    throw UnsupportedOperationError(QStringLiteral("Unsupported execution command: ") + command);
}
