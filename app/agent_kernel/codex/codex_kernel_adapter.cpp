/*
 * Runs the Codex turns of chat sessions and turns what the app server reports into kernel events
 * and results. The caller sees a logical turn, which may take several physical ones, as a capacity
 * failure leads to another attempt after a delay. startTurn() passes admission and thread setup
 * and ends in startPhysicalTurn(); reports return through handleNotification(), and
 * resolveTurnCompleted() decides between ending the turn and retrying it. m_table holds the turn
 * state these paths share, and a reconcile asks the app server about turns that went quiet. Waits
 * and published events may outlive the adapter, hence the lifetime tokens.
 */
#include "agent_kernel/codex/codex_kernel_adapter.h"

#include "agent_kernel/codex/codex_notification_translation.h"
#include "agent_kernel/codex/codex_protocol.h"
#include "agent_kernel/codex/codex_rpc_client.h"
#include "agent_kernel/codex/codex_thread_store.h"
#include "agent_kernel/codex/codex_values.h"
#include "agent_kernel/codex/shared_preferences_codex_thread_store.h"
#include "core/errors.h"
#include "core/preference_store.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <random>

namespace {

namespace protocol = codex_protocol;

qint64 millisecondsBetween(const DateTime &later, const DateTime &earlier)
{
    // The difference counts microseconds, so 2345678 of them become 2345 ms; the rest is cut off,
    // not rounded.
    return qint64(later.since(earlier).count() / 1000);
}

// The latest turn of the thread; the client is held for the whole request.
QCoro::Task<JsonObject> latestTurnOf(std::shared_ptr<CodexRpcClient> client, QString threadId, QString itemsView)
{
    const JsonObject params(Json{{protocol::param::threadId, json::fromString(threadId)},
                                 {protocol::param::limit, protocol::value::threadTurnsListLimit},
                                 {protocol::param::sortDirection, protocol::value::sortDirectionDescending},
                                 {protocol::param::itemsView, json::fromString(itemsView)}});
    const JsonValue answer = co_await client->requestWithTimeout(
        QString::fromLatin1(protocol::method::threadTurnsList), params, protocol::timeout::threadTurnsList);
    co_return JsonObject(codex_values::map(&answer.json()));
}

bool isTurnStartCancelled(const std::exception_ptr &failure)
{
    // An exception_ptr does not reveal its type, so the failure is thrown again and told apart by
    // the handlers.
    try {
        std::rethrow_exception(failure);
    } catch (const CodexTurnStartCancelled &) {
        return true;
    } catch (...) {
        // Any other failure: the caller still holds it.
        return false;
    }
}

} // namespace

// connectionHandlers() and requestSinks() capture `this` before all the parts exist. The parts may
// only store these callbacks while they are being constructed, not call them. Without a clock or
// launcher in the options, the system clock and a default launcher are used.
CodexKernelAdapter::CodexKernelAdapter(CodexKernelAdapterOptions options)
    : m_clock(options.clock ? *options.clock : Clock::system())
    , m_diagnostics(options.diagnosticLog)
    , m_connection(options.launcher.value_or(CodexProcessLauncher{}), m_clock, m_diagnostics, connectionHandlers())
    , m_threads(m_connection, m_table, threadStoreOf(options, m_clock, m_ownLegacyPreferences), m_clock, m_diagnostics)
    , m_requests(m_connection, m_table, m_clock, m_diagnostics, requestSinks())
    , m_account(m_connection)
{
}

CodexKernelAdapter::~CodexKernelAdapter() = default;

CodexAppServerHandlers CodexKernelAdapter::connectionHandlers()
{
    return CodexAppServerHandlers{
        .notification = [this](const CodexRpcNotification &notification) { handleNotification(notification); },
        .serverRequest = [this](const CodexRpcServerRequest &request) { m_requests.handle(request); },
        .transportFailure = [this](const ClientPointer &client,
                                   const CodexRpcException &error) { handleTransportFailure(client, error); },
        .clientRetired =
            [this] {
                // The threads were loaded in the retired app server, and a new one starts without
                // them. The pending approvals were asked by the retired one too, so an answer
                // could no longer reach it.
                m_threads.forgetLoaded();
                m_requests.forgetPendingApprovals();
            },
        .heartbeat = [this] { recordTurnHeartbeats(); },
    };
}

CodexServerRequestSinks CodexKernelAdapter::requestSinks()
{
    return CodexServerRequestSinks{
        .event = [this](const KernelEvent &event) { emitEvent(event); },
        .approval =
            [this](const KernelApprovalRequest &approval) {
                // After dispose() has finished nothing is published any more; emitEvent() obeys
                // the same flag.
                if (!m_streamsClosed)
                    approvalRequests().publish(approval);
            },
    };
}

std::shared_ptr<CodexThreadStore> CodexKernelAdapter::threadStoreOf(CodexKernelAdapterOptions &options, Clock &clock,
                                                                    std::unique_ptr<PreferenceStore> &ownPreferences)
{
    // A store given in the options wins, and the preferences are then not looked at.
    if (options.threadStore)
        return std::move(options.threadStore);
    PreferenceStore *legacy = options.legacyPreferences;
    if (!legacy) {
        // Owned by the adapter through `ownPreferences`, because the thread store gets only a
        // reference and goes on using it after this function returns.
        ownPreferences = std::make_unique<MemoryPreferenceStore>();
        legacy = ownPreferences.get();
    }
    return std::make_shared<SharedPreferencesCodexThreadStore>(
        SharedPreferencesCodexThreadStore::defaultApplicationSupportRoot(), *legacy, clock,
        CodexThreadStoreBusyTimeouts{}, options.diagnosticLog);
}

// ---- Value readers and forwards -------------------------------------------------

QString CodexKernelAdapter::text(const Json *value)
{
    return codex_values::text(value);
}

Json CodexKernelAdapter::list(const Json *value)
{
    return codex_values::list(value);
}

Json CodexKernelAdapter::map(const Json *value)
{
    return codex_values::map(value);
}

JsonObject CodexKernelAdapter::dynamicToolSuccess(const QString &text)
{
    return CodexServerRequestHandler::dynamicToolSuccess(text);
}

JsonObject CodexKernelAdapter::dynamicToolFailure(const QString &text)
{
    return CodexServerRequestHandler::dynamicToolFailure(text);
}

QCoro::Task<void> CodexKernelAdapter::start()
{
    // Not a coroutine itself: the connection's task is handed on as it is, with the lifetime
    // checks made there. The forwards below that return a task work the same way.
    return m_connection.start();
}

void CodexKernelAdapter::endRuntimeMaintenance()
{
    m_connection.endRuntimeMaintenance();
}

QCoro::Task<JsonObject> CodexKernelAdapter::readSessionStatus(QString sessionId)
{
    return m_threads.readStatus(std::move(sessionId));
}

QCoro::Task<void> CodexKernelAdapter::respondToApproval(QString engineRequestKey, JsonObject response)
{
    return m_requests.respondToApproval(std::move(engineRequestKey), std::move(response));
}

void CodexKernelAdapter::registerDynamicToolHandler(const QString &sessionId, CodexDynamicToolHandler handler)
{
    m_requests.registerDynamicToolHandler(sessionId, std::move(handler));
}

void CodexKernelAdapter::unregisterDynamicToolHandler(const QString &sessionId)
{
    m_requests.unregisterDynamicToolHandler(sessionId);
}

QCoro::Task<KernelAccountStatus> CodexKernelAdapter::accountStatus()
{
    return m_account.accountStatus();
}

QCoro::Task<KernelLoginChallenge> CodexKernelAdapter::startLogin()
{
    return m_account.startLogin();
}

QCoro::Task<void> CodexKernelAdapter::logout()
{
    return m_account.logout();
}

QCoro::Task<QList<KernelModelOption>> CodexKernelAdapter::listModels()
{
    return m_account.listModels();
}

QCoro::Task<bool> CodexKernelAdapter::healthCheck()
{
    return m_account.healthCheck();
}

// ---- Lifecycle ----------------------------------------------------------------------

QCoro::Task<void> CodexKernelAdapter::stop()
{
    const LifetimeToken alive = m_lifetime.token();
    m_diagnostics.record(QStringLiteral("kernel_stop_requested"),
                         Json{{"active_turns", m_table.activeTurnCount()},
                              {"pending_completers", m_table.pendingCompletionCount()}},
                         {});
    // The close also cancels the subscriptions, so no late notification reaches the table while
    // the turns are ended below.
    co_await m_connection.close();
    if (!alive)
        co_return;

    // The turns to complete are held in this local. The two loops below read nothing of the
    // adapter, which a waiter resumed by one of the completions may destroy.
    const CodexStoppedTurns stopped = m_table.stopAll();
    m_threads.clear();
    // The ids were issued by the app server that is gone; the next one would
    // not know them.
    m_requests.forgetPendingApprovals();
    const KernelTurnResult result{QStringLiteral("failed"), QStringLiteral("Codex App Server stopped"),
                                  KernelFailureKind::none};
    for (const CodexLogicalTurn &logical : stopped.logicalTurns)
        logical->completion.complete(result);
    for (const Completer<KernelTurnResult> &completion : stopped.completions)
        completion.complete(result);
    // Needed after the completions above, since the code they resume may have torn the adapter
    // down.
    if (!alive)
        co_return;

    m_diagnostics.record(QStringLiteral("kernel_stopped"), {});
    if (AgentDiagnosticLogService *log = m_diagnostics.log())
        co_await log->whenWritten();
}

QCoro::Task<void> CodexKernelAdapter::dispose()
{
    // A second call returns at once and does not wait for the first disposal to finish.
    if (m_connection.isDisposed())
        co_return;
    const LifetimeToken alive = m_lifetime.token();
    // Marked before the gate is opened: turn starts held by maintenance then fail in the
    // connection's start() instead of launching a new app server.
    m_connection.markDisposed();
    m_connection.endRuntimeMaintenance();
    co_await stop();
    if (!alive)
        co_return;
    // Turn starts let in before the disposal end with the stopped app
    // server; once they have, nothing of the adapter runs for them any more.
    co_await m_connection.admissionsEnded();
    if (!alive)
        co_return;
    // Set last, so that events emitted while the admitted starts wind down still reach their
    // listeners.
    m_streamsClosed = true;
}

QCoro::Task<bool> CodexKernelAdapter::beginRuntimeMaintenanceIfIdle()
{
    // A start still launching or shaking hands would put a client in place
    // after the stop below, running from the runtime being switched.
    if (m_connection.isDisposed() || m_connection.isHeldForMaintenance() || !m_table.isIdle()
        || m_connection.hasAdmissions() || m_connection.isStarting())
        co_return false;
    const LifetimeToken alive = m_lifetime.token();
    // No wait lies between the idle check and this hold, so no turn start can slip in between the
    // two.
    m_connection.holdForMaintenance();
    std::exception_ptr failure;
    try {
        co_await stop();
    } catch (...) {
        failure = std::current_exception();
    }
    // After a failed stop the gate has to open again, or the held starts would wait with nobody to
    // release them. After a successful one the hold stays, and the caller ends it with
    // endRuntimeMaintenance().
    if (failure) {
        if (alive)
            m_connection.endRuntimeMaintenance();
        std::rethrow_exception(failure);
    }
    co_return true;
}

// ---- Turn admission and start ----------------------------------------------------

bool CodexKernelAdapter::isSessionWorking(const QString &sessionId) const
{
    // Trimmed as in startTurn(), so that " a " and "a" mean the same session.
    const QString id = sessionId.trimmed();
    // A start that is still setting up its thread has no logical turn yet; the admission covers
    // that stretch.
    return m_table.hasLogicalTurn(id) || m_connection.isAdmitting(id);
}

QCoro::Task<KernelTurnHandle> CodexKernelAdapter::startTurn(KernelTurnRequest request)
{
    const LifetimeToken alive = m_lifetime.token();
    co_await m_connection.waitForRuntimeMaintenance();
    CodexAppServerConnection::requireAlive(alive);
    const QString sessionId = request.sessionId.trimmed();
    // There is no wait between this check and admit(), so two starts for one session cannot both
    // pass.
    if (isSessionWorking(sessionId))
        throw StateError(QStringLiteral("This session already has an active Codex turn"));
    // Held in this frame, not in the adapter: it ends whatever becomes of the
    // adapter meanwhile.
    CodexTurnAdmission admission = m_connection.admit(sessionId);
    std::exception_ptr failure;
    KernelTurnHandle handle;
    try {
        handle = co_await startTurnAdmitted(std::move(request));
    } catch (...) {
        failure = std::current_exception();
    }
    // Released on success and on failure alike. After a success the logical turn has already been
    // registered in the table, so the session does not depend on the admission to count as
    // working.
    admission.release();
    if (failure)
        std::rethrow_exception(failure);
    co_return handle;
}

QCoro::Task<KernelTurnHandle> CodexKernelAdapter::startTurnAdmitted(KernelTurnRequest request)
{
    const LifetimeToken alive = m_lifetime.token();
    co_await m_connection.start();
    CodexAppServerConnection::requireAlive(alive);
    const ClientPointer client = m_connection.requireClient();
    const QString sessionId = request.sessionId.trimmed();
    if (sessionId.isEmpty())
        throw ArgumentError(QStringLiteral("sessionId is required"));
    // Asked again because start() may have waited while other work changed the table.
    if (m_table.hasLogicalTurn(sessionId))
        throw StateError(QStringLiteral("This session already has an active Codex turn"));
    const QString commandId = request.commandId.trimmed();
    const QString model = request.model.trimmed();
    const QString effort = request.reasoningEffort.trimmed();
    const std::optional<KernelExecutionEnvironment> environment = request.executionEnvironment;
    m_diagnostics.record(QStringLiteral("turn_start_requested"),
                         Json{{"model", json::fromString(model)},
                              {"reasoning_effort", json::fromString(effort)},
                              {"file_count", request.filePaths.size()},
                              {"image_count", request.imagePaths.size()},
                              {"remote_environment", environment.has_value()}},
                         {.commandId = commandId, .sessionId = sessionId});

    if (environment) {
        co_await m_threads.ensureExecutionEnvironment(*environment);
        CodexAppServerConnection::requireAlive(alive);
    }
    const QString cwd = CodexSessionThreads::workingDirectory(request.workingDirectory, sessionId, environment);
    const QString threadId = co_await m_threads.ensureThread(client, cwd, environment, model, sessionId);
    CodexAppServerConnection::requireAlive(alive);
    // Thread setup may have waited long enough for the client to be replaced. The thread was
    // prepared on the old app server, so the start fails here rather than send a turn to another
    // one.
    m_connection.requireCurrentClient(client);
    m_table.bindThread(threadId, sessionId);

    // The text may depend on the thread id, so it can only be asked for once the thread exists.
    const QString text = co_await request.textForNativeSession(threadId);
    CodexAppServerConnection::requireAlive(alive);
    QList<JsonObject> input;
    // The text item is sent even when its text is empty, whereas blank image paths are left out.
    input.push_back(JsonObject(Json{{"type", "text"}, {"text", json::fromString(turnText(request, text))}}));
    for (const QString &path : request.imagePaths) {
        const QString trimmed = path.trimmed();
        if (!trimmed.isEmpty())
            input.push_back(JsonObject(Json{{"type", "localImage"}, {"path", json::fromString(trimmed)}}));
    }

    const auto logical = std::make_shared<CodexLogicalTurnState>();
    logical->sessionId = sessionId;
    logical->threadId = threadId;
    logical->commandId = commandId;
    logical->cwd = cwd;
    logical->model = model;
    logical->effort = effort;
    logical->executionEnvironment = environment;
    // Registered before the first request goes out, so that an interrupt or a completion arriving
    // during the request finds the turn.
    m_table.beginLogicalTurn(logical);

    std::exception_ptr failure;
    try {
        // Each round sends one turn/start. An accepted one leaves `retryDelay` empty and ends the
        // loop; a capacity rejection sets it, waits and goes round again; other errors leave
        // through the outer catch.
        for (;;) {
            // Asked before each attempt, so a cancellation during the retry wait also stops the
            // next request.
            request.throwIfCancelled();
            std::optional<std::chrono::milliseconds> retryDelay;
            try {
                co_await startPhysicalTurn(logical, commandId, input);
            } catch (const CodexRpcException &error) {
                // The answer may come after the adapter is gone.
                if (!alive || !isCapacityFailure(error) || logical->attempts >= kMaxPhysicalAttempts)
                    throw;
                // startPhysicalTurn() has already counted the rejected attempt, so after the first
                // one `attempts` is 1 and the wait lies between 600 and 900 ms.
                retryDelay = defaultCapacityRetryBackoff(logical->attempts);
                m_diagnostics.record(QStringLiteral("turn_start_capacity_retry_scheduled"),
                                     Json{{"attempt", logical->attempts},
                                          {"delay_ms", qint64(retryDelay->count())},
                                          {"error", json::fromString(error.message())}},
                                     {.commandId = commandId,
                                      .level = QStringLiteral("warning"),
                                      .sessionId = sessionId,
                                      .threadId = threadId});
            }
            if (!retryDelay)
                break;
            // The turn may have been interrupted while its request was under way; it then ends
            // here without a wait.
            if (!m_table.wantsPhysicalTurn(logical))
                throw CodexTurnStartCancelled();
            // The wait ends early when the turn is interrupted or the adapter
            // stops: then no turn/start is sent any more.
            const bool elapsed = co_await waitBeforeRetry(logical, *retryDelay);
            CodexAppServerConnection::requireAlive(alive);
            if (!elapsed || !m_table.wantsPhysicalTurn(logical))
                throw CodexTurnStartCancelled();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A turn that never started leaves the table, which frees the session for another start.
        // Its completion stays untouched, as the caller gets the exception and no handle.
        if (alive)
            m_table.removeLogicalTurn(logical);
        std::rethrow_exception(failure);
    }
    // The handle names the turn by its logical id, as its events do, because a later capacity
    // retry runs under another physical id. The completion may already be done if the turn ended
    // before its start was answered.
    co_return KernelTurnHandle{threadId, logical->logicalTurnId, logical->completion};
}

QString CodexKernelAdapter::turnText(const KernelTurnRequest &request, const QString &text)
{
    // Blank paths are dropped. For the text "Fix it" and the paths " a.txt " and "", the result is
    // "Fix it", an empty line, the heading and "- a.txt".
    QStringList files;
    for (const QString &path : request.filePaths) {
        const QString trimmed = path.trimmed();
        if (!trimmed.isEmpty())
            files.push_back(trimmed);
    }
    const QString trimmedText = text.trimmed();
    if (files.isEmpty())
        return trimmedText;
    // With empty text this entry stays as one empty line before the heading; otherwise a blank
    // line is added after the text.
    QStringList lines{trimmedText};
    if (!trimmedText.isEmpty())
        lines.push_back(QString());
    lines.push_back(QStringLiteral("The user attached these local files:"));
    for (const QString &file : files)
        lines.push_back(QStringLiteral("- ") + file);
    return lines.join(QLatin1Char('\n'));
}

// Sends one turn/start for the logical turn, for the first start as well as for capacity retries.
// It either registers the accepted physical turn or, if the turn is no longer wanted by then,
// interrupts it and throws CodexTurnStartCancelled. A rejection by the app server goes to the
// caller, which decides about another attempt.
QCoro::Task<void> CodexKernelAdapter::startPhysicalTurn(CodexLogicalTurn logical, QString clientUserMessageId,
                                                        QList<JsonObject> input)
{
    const LifetimeToken alive = m_lifetime.token();
    // Counted before anything can fail, so a rejected request uses up an attempt too. The callers
    // compare this number with kMaxPhysicalAttempts and derive the next delay from it.
    ++logical->attempts;
    const ClientPointer client = m_connection.requireClient();
    Json items = Json::array();
    for (const JsonObject &item : input)
        items.push_back(item.json());
    Json params{{protocol::param::threadId, json::fromString(logical->threadId)},
                {protocol::param::input, std::move(items)},
                {protocol::param::cwd, json::fromString(logical->cwd)}};
    // Empty optional values are left out of the request instead of being sent as empty strings.
    if (!logical->model.isEmpty())
        params[protocol::param::model] = json::fromString(logical->model);
    if (!logical->effort.isEmpty())
        params[protocol::param::effort] = json::fromString(logical->effort);
    if (!clientUserMessageId.trimmed().isEmpty())
        params[protocol::param::clientUserMessageId] = json::fromString(clientUserMessageId.trimmed());
    if (logical->executionEnvironment)
        params[protocol::param::environments] = Json::array({logical->executionEnvironment->toRpcJson()});
    const JsonObject turnParams(std::move(params));
    const JsonValue answer = co_await client->request(QString::fromLatin1(protocol::method::turnStart), turnParams);
    CodexAppServerConnection::requireAlive(alive);

    const Json turn = map(json::member(answer.json(), protocol::result::turn));
    const QString id = text(json::member(turn, protocol::result::id));
    // Without an id the turn could be neither matched with its completion nor interrupted.
    if (id.isEmpty())
        throw FormatError(QStringLiteral("Codex turn/start returned no turn id"));

    AgentDiagnosticRecordOptions ids{.commandId = logical->commandId,
                                     .sessionId = logical->sessionId,
                                     .threadId = logical->threadId,
                                     .turnId = id};
    // The turn may have been interrupted or stopped during the request, although the app server
    // accepted it.
    if (m_table.wantsPhysicalTurn(logical)) {
        // The completion can arrive before this coroutine resumes with the answer. The table keeps
        // it until the id is known, and it comes back here as `early`.
        const std::optional<JsonObject> early = m_table.acceptPhysicalTurn(logical, id, m_clock.nowUtc());
        const QString status = text(json::member(turn, protocol::result::status));
        emitEvent(KernelEvent(AiKernel::codex, KernelEventKind::turnStarted, logical->sessionId,
                              logical->logicalTurnId,
                              {.threadId = logical->threadId, .status = status, .data = JsonObject(turn)}));
        m_diagnostics.record(logical->attempts == 1 ? QStringLiteral("turn_start_accepted")
                                                    : QStringLiteral("turn_capacity_retry_accepted"),
                             Json{{"logical_turn_id", json::fromString(logical->logicalTurnId)},
                                  {"attempt", logical->attempts},
                                  {"status", json::fromString(status)},
                                  {"early_completion_received", early.has_value()}},
                             ids);
        // Resolved only after turnStarted has gone out, so that listeners see the start before the
        // end.
        if (early)
            resolveTurnCompleted(*early);
        co_return;
    }

    // The app server now runs a turn that nobody waits for, so it is told to stop it.
    AgentDiagnosticRecordOptions warning = ids;
    warning.level = QStringLiteral("warning");
    m_diagnostics.record(QStringLiteral("late_turn_start_interrupted"), warning);
    std::exception_ptr interruptFailure;
    try {
        // Inside the try block because the client may be gone by now; that failure is treated like
        // a failed interrupt.
        const ClientPointer current = m_connection.requireClient();
        const JsonObject interruptParams(Json{{protocol::param::threadId, json::fromString(logical->threadId)},
                                              {protocol::param::turnId, json::fromString(id)}});
        co_await current->request(QString::fromLatin1(protocol::method::turnInterrupt), interruptParams);
    } catch (...) {
        interruptFailure = std::current_exception();
    }
    // The adapter may have gone away during the interrupt request, and then there is nothing to
    // record with.
    if (interruptFailure && alive) {
        AgentDiagnosticRecordOptions failed = ids;
        failed.level = QStringLiteral("error");
        m_diagnostics.record(QStringLiteral("late_turn_start_interrupt_failed"),
                             Json{{"error", json::fromString(errorMessage(interruptFailure))}}, failed);
    }
    // Thrown whether the interrupt worked or not. resumeLogicalTurnAfterCapacity() recognizes this
    // type and ends without reporting an error.
    throw CodexTurnStartCancelled();
}

bool CodexKernelAdapter::isCapacityFailure(const CodexRpcException &error)
{
    if (CodexTurnTable::isModelCapacityError(error.message()))
        return true;
    // The code alone does not decide: the message must contain the overload text as well. Only the
    // message is lowercased, so the constant has to be in lower case.
    return error.code() == protocol::error::serverOverloadedCode
           && error.message().toLower().contains(QLatin1String(protocol::error::serverOverloadedText));
}

// ---- Events and completion ----------------------------------------------------------

void CodexKernelAdapter::emitEvent(const KernelEvent &event)
{
    if (!m_streamsClosed)
        events().publish(event);
}

void CodexKernelAdapter::emitEvent(const std::optional<KernelEvent> &event)
{
    if (event)
        emitEvent(*event);
}

void CodexKernelAdapter::apply(const CodexNotificationEffects &effects)
{
    for (const CodexDiagnosticRecord &record : effects.records)
        m_diagnostics.record(record.event, record.fields.json(),
                             {.level = record.level,
                              .sessionId = record.sessionId,
                              .threadId = record.threadId,
                              .turnId = record.turnId});
    // Done before the events go out, so a listener that calls back into the adapter finds the
    // table up to date.
    m_table.apply(effects.changes, m_clock.nowUtc());
    // A listener may tear the adapter down.
    const LifetimeToken alive = m_lifetime.token();
    for (const KernelEvent &event : effects.events) {
        if (!alive)
            return;
        emitEvent(event);
    }
}

// The single route to the end of a physical turn. A completion comes from a notification, from
// startPhysicalTurn() when it arrived early, or from a reconcile that found the turn ended. The
// table classifies it, and the switch below acts on that verdict.
void CodexKernelAdapter::resolveTurnCompleted(const JsonObject &params)
{
    using Kind = CodexTurnCompletion::Kind;
    const CodexTurnCompletion completion = m_table.receiveCompletion(params);
    if (completion.kind == Kind::ignored)
        return;
    const AgentDiagnosticRecordOptions ids{.commandId = completion.logical ? completion.logical->commandId : QString(),
                                           .level = QStringLiteral("warning"),
                                           .sessionId = completion.sessionId,
                                           .threadId = completion.threadId,
                                           .turnId = completion.turnId};
    if (completion.kind == Kind::mismatched) {
        m_diagnostics.record(QStringLiteral("mismatched_turn_completion_ignored"), ids);
        return;
    }
    AgentDiagnosticRecordOptions received = ids;
    // A completion that no completer was waiting for is worth a warning; an ordinary one is not.
    received.level = completion.matched ? QStringLiteral("info") : QStringLiteral("warning");
    m_diagnostics.record(QStringLiteral("turn_completed_received"),
                         Json{{"expected_turn_id", json::fromString(completion.expectedTurnId)},
                              {"matched_completer", completion.matched},
                              {"status", json::fromString(completion.status)},
                              {"has_error", !completion.errorText.isEmpty()},
                              {"pending_completers", completion.pendingCompletions}},
                         received);
    switch (completion.kind) {
    // These two have returned above and stand here only to make the switch complete.
    case Kind::ignored:
    case Kind::mismatched:
    // Nothing to do yet: startPhysicalTurn() gets this completion back once the turn's id is known
    // and resolves it then.
    case Kind::early:
        return;
    case Kind::duplicate:
        m_diagnostics.record(QStringLiteral("duplicate_turn_completion_ignored"), ids);
        return;
    case Kind::finished:
        // Emitted before finishTurn(), because building the event still reads the table, from
        // which finishTurn() takes the turn. Listeners also hear of the end before the waiter on
        // the result resumes.
        emitEvent(codex_translation::sessionEvent(m_table, completion.sessionId, KernelEventKind::turnCompleted, params,
                                                  completion.errorText, completion.threadId, completion.turnId, {},
                                                  completion.status));
        finishTurn(completion.turnId,
                   KernelTurnResult{completion.status, completion.errorText, KernelFailureKind::none});
        return;
    case Kind::interrupted:
        endInterrupted(completion.logical);
        return;
    // No turnCompleted event here: for the caller the logical turn goes on, and only its physical
    // turn has ended.
    case Kind::capacity:
        beginCapacityRetry(completion.logical, params, completion.errorText, completion.turnId);
        return;
    }
}

// Ends one physical turn in three steps: its state is taken out of the table, the summary is
// recorded, and the waiter gets the result. An id without a completer is still recorded, as a
// warning.
void CodexKernelAdapter::finishTurn(const QString &physicalTurnId, const KernelTurnResult &result)
{
    const CodexFinishedTurn finished = m_table.takeFinishedTurn(physicalTurnId);
    Json fields{{"status", json::fromString(result.status)},
                {"has_error", !result.error.trimmed().isEmpty()},
                {"completer_found", finished.completion.has_value()}};
    AgentDiagnosticRecordOptions ids{.level = finished.completion ? QStringLiteral("info") : QStringLiteral("warning"),
                                     .turnId = physicalTurnId};
    // The counters may be missing; the record then names only the turn id and the result.
    if (const std::optional<CodexTurnDiagnosticState> &diagnostics = finished.diagnostics) {
        ids.sessionId = diagnostics->sessionId;
        ids.threadId = diagnostics->threadId;
        ids.commandId = diagnostics->commandId;
        fields["elapsed_ms"] = millisecondsBetween(m_clock.nowUtc(), diagnostics->startedAt);
        fields["agent_delta_count"] = diagnostics->agentDeltaCount;
        fields["reasoning_delta_count"] = diagnostics->reasoningDeltaCount;
        fields["command_delta_count"] = diagnostics->commandDeltaCount;
        fields["item_started_count"] = diagnostics->itemStartedCount;
        fields["item_completed_count"] = diagnostics->itemCompletedCount;
        fields["server_request_count"] = diagnostics->serverRequestCount;
    }
    m_diagnostics.record(QStringLiteral("turn_completion_resolved"), fields, ids);
    // Comes last, because completing resumes the waiter, which may tear the adapter down.
    m_table.completeFinishedTurn(finished, result);
}

// Two ways lead here: the app server reported the end of an interrupted turn, or
// interruptSession() caught the turn between two physical ones, when no such report is to come.
void CodexKernelAdapter::endInterrupted(const CodexLogicalTurn &logical)
{
    emitEvent(codex_translation::logicalCompletion(*logical, QString(), QStringLiteral("interrupted")));
    m_table.completeLogicalTurn(logical, KernelTurnResult{QStringLiteral("interrupted"), QString(), KernelFailureKind::none});
}

void CodexKernelAdapter::failLogicalTurn(const CodexLogicalTurn &logical, const QString &message)
{
    // The turn may have ended some other way meanwhile; it must not get a second error or a second
    // result.
    if (!m_table.isActive(logical))
        return;
    const QString text = message.trimmed().isEmpty() ? CodexTurnTable::capacitySentence() : message;
    // The error event goes first, then the completion event, and the waiter is resumed after both.
    emitEvent(KernelEvent(AiKernel::codex, KernelEventKind::error, logical->sessionId, logical->logicalTurnId,
                          {.threadId = logical->threadId,
                           .text = text,
                           .status = QStringLiteral("failed"),
                           .data = logical->lastCompletion}));
    emitEvent(codex_translation::logicalCompletion(*logical, text, QStringLiteral("failed")));
    m_table.completeLogicalTurn(logical, KernelTurnResult{QStringLiteral("failed"), text, KernelFailureKind::none});
}

// ---- Capacity retry --------------------------------------------------------------------

std::chrono::milliseconds CodexKernelAdapter::defaultCapacityRetryBackoff(int attempts)
{
    // One engine for all turns, seeded on first use. It has no lock, so the calls must stay on one
    // thread.
    static std::mt19937 engine{std::random_device{}()};
    std::uniform_real_distribution<double> factor(0.0, 1.0);
    // The base doubles with each attempt: 750, 1500, 3000 and 6000 ms for attempts 1 to 4. The
    // fifth would give 12000 and is capped at 8000, and later ones stay there because the exponent
    // stops at 4.
    const int exponent = std::clamp(attempts - 1, 0, 4);
    const double base = std::min(750.0 * double(1 << exponent), 8000.0);
    // Spreads the delay by up to 20 percent either way, so turns rejected together do not all
    // return together: 750 becomes 600 to 900 ms. The cap above limits the base only, so the
    // longest wait is about 9600 ms.
    const double delay = base * (0.8 + 0.4 * factor(engine));
    return std::chrono::milliseconds(std::max<long long>(1, std::llround(delay)));
}

// Returns true when the whole delay has passed and false when something else ended the wait. The
// caller must then not send the turn.
QCoro::Task<bool> CodexKernelAdapter::waitBeforeRetry(CodexLogicalTurn logical, std::chrono::milliseconds delay)
{
    // A wait of its own: interrupting, stopping or removing the turn
    // completes it, and so does the timer, which ends with this frame.
    const Completer<void> wake;
    logical->retryWait = wake;
    // Tells the timer apart from the other ways to complete the wait. It is shared because both
    // the timer callback and this frame use it.
    const auto elapsed = std::make_shared<bool>(false);
    const ClockTimer timer = m_clock.singleShot(delay, [wake, elapsed] {
        *elapsed = true;
        // The flag has to be set before this call, since complete() may resume the waiting frame
        // right inside it.
        wake.complete();
    });
    co_await wake;
    // Only locals are used after the wait, so this is still valid when the adapter has gone; the
    // callers check that themselves.
    co_return *elapsed;
}

void CodexKernelAdapter::beginCapacityRetry(const CodexLogicalTurn &logical, const JsonObject &params,
                                            const QString &errorText, const QString &physicalTurnId)
{
    // The table puts the turn into its retry state and hands back the counters of the physical
    // turn that ended, if it had any.
    const std::optional<CodexTurnDiagnosticState> diagnostics =
        m_table.beginCapacityRetry(logical, params, errorText, physicalTurnId);
    Json fields{{"logical_turn_id", json::fromString(logical->logicalTurnId)},
                {"attempt", logical->attempts},
                {"max_attempts", kMaxPhysicalAttempts},
                {"error", json::fromString(logical->lastError)}};
    if (diagnostics)
        fields["elapsed_ms"] = millisecondsBetween(m_clock.nowUtc(), diagnostics->startedAt);
    m_diagnostics.record(QStringLiteral("turn_capacity_retry_required"), fields,
                         {.commandId = logical->commandId,
                          .level = QStringLiteral("warning"),
                          .sessionId = logical->sessionId,
                          .threadId = logical->threadId,
                          .turnId = physicalTurnId});
    // The retry has to wait, but the caller is handling a completion and is not a coroutine, so
    // the rest runs detached. A failure that escapes it is recorded under the given event.
    m_diagnostics.startDetached(m_lifetime.token(), QStringLiteral("turn_capacity_retry_failed"),
                                resumeLogicalTurnAfterCapacity(logical));
}

QCoro::Task<void> CodexKernelAdapter::resumeLogicalTurnAfterCapacity(CodexLogicalTurn logical)
{
    const LifetimeToken alive = m_lifetime.token();
    // Each round waits, sends one physical turn and comes back only if the app server rejected
    // that one for capacity too. The other outcomes end the loop.
    for (;;) {
        if (!m_table.wantsPhysicalTurn(logical))
            co_return;
        // Attempts spent in startTurnAdmitted() count as well: if its first request was rejected
        // and its second accepted, the number is already 2 when a capacity completion arrives
        // here. When none are left, the turn fails with the last error seen.
        if (logical->attempts >= kMaxPhysicalAttempts) {
            failLogicalTurn(logical, logical->lastError.isEmpty() ? CodexTurnTable::capacitySentence()
                                                                  : logical->lastError);
            co_return;
        }
        const AgentDiagnosticRecordOptions ids{.commandId = logical->commandId,
                                               .level = QStringLiteral("warning"),
                                               .sessionId = logical->sessionId,
                                               .threadId = logical->threadId,
                                               .turnId = logical->logicalTurnId};
        const std::chrono::milliseconds delay = defaultCapacityRetryBackoff(logical->attempts);
        m_diagnostics.record(QStringLiteral("turn_capacity_retry_scheduled"),
                             Json{{"failed_attempt", logical->attempts},
                                  {"next_attempt", logical->attempts + 1},
                                  {"delay_ms", qint64(delay.count())}},
                             ids);

        // All three conditions are checked after the wait, the lifetime first, because the table
        // belongs to the adapter.
        const bool elapsed = co_await waitBeforeRetry(logical, delay);
        if (!alive || !elapsed || !m_table.wantsPhysicalTurn(logical))
            co_return;

        // Asked for after the wait, so that the request can include messages queued by
        // steerSession() during the delay.
        const CodexRetryRequest retry = m_table.nextRetryRequest(logical);
        std::exception_ptr failure;
        try {
            co_await startPhysicalTurn(logical, retry.clientUserMessageId, retry.input);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!alive)
            co_return;
        if (!failure) {
            // The table learns of the retry only once the app server has accepted it. After a
            // rejection the next round asks for a request again.
            m_table.retryAccepted(logical, retry);
            co_return;
        }
        // The turn was no longer wanted, which is not a failure: no error event goes out.
        if (isTurnStartCancelled(failure))
            co_return;
        const std::optional<CodexRpcException> rpc = CodexAdapterDiagnostics::rpcFailure(failure);
        // Only a capacity rejection is worth another round. A different RPC error, or a failure
        // that is no RPC error at all, fails the logical turn at once.
        if (!rpc || !isCapacityFailure(*rpc)) {
            failLogicalTurn(logical, errorMessage(failure));
            co_return;
        }
        // The turn is between two physical ones again. interruptSession() relies on this flag to
        // end such a turn directly, without asking the app server.
        logical->retryPending = true;
        logical->lastError = rpc->message();
        m_diagnostics.record(QStringLiteral("turn_capacity_retry_request_rejected"),
                             Json{{"attempt", logical->attempts}, {"error", json::fromString(rpc->message())}}, ids);
    }
}

// ---- Heartbeat and reconcile -----------------------------------------------------------

void CodexKernelAdapter::recordTurnHeartbeats()
{
    const DateTime now = m_clock.nowUtc();
    // Collected here and checked after the loop: a reconcile starts running at once and may change
    // the activity this loop is walking through.
    QStringList idleSessions;
    for (const auto &[turnId, state] : m_table.activity()) {
        const qint64 idleMs = millisecondsBetween(now, state.lastEventAt);
        const std::optional<JsonObject> status = m_threads.status(state.threadId);
        // The pending approvals are the total of the adapter, while the counters belong to this
        // turn.
        m_diagnostics.record(QStringLiteral("turn_heartbeat"),
                             Json{{"elapsed_ms", millisecondsBetween(now, state.startedAt)},
                                  {"idle_ms", idleMs},
                                  {"last_event", json::fromString(state.lastEvent)},
                                  {"thread_status", status ? status->json() : Json()},
                                  {"pending_approvals", m_requests.pendingApprovalCount()},
                                  {"agent_delta_count", state.agentDeltaCount},
                                  {"reasoning_delta_count", state.reasoningDeltaCount},
                                  {"command_delta_count", state.commandDeltaCount},
                                  {"item_started_count", state.itemStartedCount},
                                  {"item_completed_count", state.itemCompletedCount},
                                  {"server_request_count", state.serverRequestCount}},
                             {.commandId = state.commandId,
                              .sessionId = state.sessionId,
                              .threadId = state.threadId,
                              .turnId = turnId});
        // Measured from the last event and not from the start, so a long turn that keeps reporting
        // is left alone.
        if (now.since(state.lastEventAt) >= std::chrono::microseconds(kReconcileIdleAfter))
            idleSessions.push_back(state.sessionId);
    }
    for (const QString &sessionId : idleSessions)
        startReconcile(sessionId);
}

void CodexKernelAdapter::startReconcile(const QString &sessionId)
{
    m_diagnostics.startDetached(m_lifetime.token(), QStringLiteral("turn_reconcile_failed"),
                                reconcileSession(sessionId));
}

QCoro::Task<void> CodexKernelAdapter::reconcileSession(QString sessionId)
{
    const QString id = sessionId.trimmed();
    // One check per session at a time. A second caller waits for the running one and returns
    // normally even if that one failed; the failure goes only to the caller that started it.
    if (const auto running = m_runningReconciles.constFind(id); running != m_runningReconciles.cend()) {
        // A copy, because the entry is removed from the map before the waiters are resumed.
        const Completer<void> shared = running.value();
        co_await shared;
        co_return;
    }
    const LifetimeToken alive = m_lifetime.token();
    const Completer<void> done;
    m_runningReconciles.insert(id, done);
    std::exception_ptr failure;
    try {
        co_await reconcileOnce(id);
    } catch (...) {
        failure = std::current_exception();
    }
    // Only this check's own entry is removed, and before complete(), so that a resumed waiter can
    // begin a new check.
    if (alive && m_runningReconciles.value(id) == done)
        m_runningReconciles.remove(id);
    // Completed after a failure and after the end of the adapter too, or the waiters would hang.
    done.complete();
    if (failure)
        std::rethrow_exception(failure);
}

bool CodexKernelAdapter::isNativeTerminal(const QString &status)
{
    // An exact comparison: a status that is missing or unknown does not count as ended.
    return status == QLatin1String("completed") || status == QLatin1String("failed")
           || status == QLatin1String("interrupted");
}

// Finds out whether a turn the table takes as active has in fact ended, and if so ends it here as
// well. It asks in steps: the thread's status, then its latest turn without items, then the same
// turn in full. A step that does not confirm the end stops the check and leaves the turn alone.
QCoro::Task<void> CodexKernelAdapter::reconcileOnce(QString sessionId)
{
    const LifetimeToken alive = m_lifetime.token();
    const QString physicalId = m_table.activeTurnId(sessionId);
    const CodexLogicalTurn logical = m_table.logicalTurnOfPhysical(physicalId);
    if (physicalId.isEmpty() || !logical)
        co_return;
    // Remembered so that answers can be tied to the app server that was current when the check
    // began.
    const ClientPointer client = m_connection.client();
    // Checks the lifetime first: the rest reads the adapter.
    const auto stillCurrent = [this, &alive, &client, &sessionId, &physicalId, &logical] {
        // Asked after each request. If the client or the physical turn changed meanwhile, the
        // answer speaks of something else and must not end the present turn.
        return alive && m_connection.client() == client && m_table.activeTurnId(sessionId) == physicalId
               && m_table.isActive(logical);
    };
    // The listed turn when the answer holds exactly this turn, ended.
    const auto terminalTurn = [&physicalId](const JsonObject &answer) -> std::optional<Json> {
        const Json data = list(answer.value(protocol::result::data));
        // An empty list proves nothing about this turn, nor does one with several entries.
        if (data.size() != 1)
            return std::nullopt;
        const Json turn = map(&data.front());
        // If a newer turn is the latest on the thread, the ids differ and the check draws no
        // conclusion.
        if (text(json::member(turn, "id")) != physicalId || !isNativeTerminal(text(json::member(turn, "status"))))
            return std::nullopt;
        return turn;
    };
    const QString threadId = logical->threadId;
    const AgentDiagnosticRecordOptions ids{.commandId = logical->commandId,
                                           .sessionId = sessionId,
                                           .threadId = threadId,
                                           .turnId = physicalId};
    std::exception_ptr failure;
    try {
        const JsonObject thread = co_await m_threads.readStatus(sessionId);
        if (!stillCurrent())
            co_return;
        const QString type = text(json::member(map(thread.value("status")), "type"));
        m_diagnostics.record(QStringLiteral("thread_state_checked"), Json{{"status", json::fromString(type)}}, ids);
        // These are the types under which the turn may be over. With another one, or none, it is
        // taken as still running.
        if (type != QLatin1String("idle") && type != QLatin1String("systemError") && type != QLatin1String("notLoaded"))
            co_return;

        const ClientPointer lightClient = m_connection.requireClient();
        const JsonObject light = co_await latestTurnOf(lightClient, threadId, QStringLiteral("notLoaded"));
        if (!stillCurrent() || !terminalTurn(light))
            co_return;
        const ClientPointer fullClient = m_connection.requireClient();
        // The items are fetched only after the first listing has shown the turn ended, so a
        // running turn does not cost a full listing.
        const JsonObject full = co_await latestTurnOf(fullClient, threadId, QStringLiteral("full"));
        if (!stillCurrent())
            co_return;
        // Checked again, since this is a new answer.
        const std::optional<Json> turn = terminalTurn(full);
        if (!turn)
            co_return;
        for (const Json &item : list(json::member(*turn, "items"))) {
            // Only agent messages are replayed; the other items of the turn are skipped.
            if (!item.is_object() || text(json::member(item, "type")) != QLatin1String("agentMessage"))
                continue;
            // Each message takes the same path as an item/completed notification, so listeners get
            // the agent's text before the turn's completion.
            apply(codex_translation::itemEffects(QString::fromLatin1(protocol::notification::itemCompleted),
                                                 JsonObject(Json{{"item", item}}), sessionId, threadId, physicalId,
                                                 m_table));
            // A listener reached by apply() may have destroyed the adapter.
            if (!alive)
                co_return;
        }
        m_diagnostics.record(QStringLiteral("turn_terminal_reconciled"),
                             Json{{"status", json::fromString(text(json::member(*turn, "status")))}}, ids);
        // Built like the parameters of a completion notification, so the turn ends by the usual
        // route, including the choice between finishing and a capacity retry.
        resolveTurnCompleted(JsonObject(Json{{"threadId", json::fromString(threadId)}, {"turn", *turn}}));
    } catch (...) {
        failure = std::current_exception();
    }
    // Once the adapter is gone the check ends with it, unrecorded.
    if (failure && alive) {
        AgentDiagnosticRecordOptions warning = ids;
        warning.level = QStringLiteral("warning");
        m_diagnostics.record(QStringLiteral("thread_state_check_failed"), CodexAdapterDiagnostics::errorFields(failure),
                             warning);
    }
}

// ---- Interrupt and steer -----------------------------------------------------------------

QCoro::Task<void> CodexKernelAdapter::interruptTurn(QString threadId, QString turnId)
{
    const LifetimeToken alive = m_lifetime.token();
    co_await m_connection.start();
    CodexAppServerConnection::requireAlive(alive);
    const ClientPointer client = m_connection.requireClient();
    const JsonObject params(Json{{protocol::param::threadId, json::fromString(threadId)},
                                 {protocol::param::turnId, json::fromString(turnId)}});
    // Nothing is completed here. The turn ends when its completion is received and
    // resolveTurnCompleted() handles it.
    co_await client->request(QString::fromLatin1(protocol::method::turnInterrupt), params);
}

// Returns the physical turn id first and the thread id second, or nothing when the session has no
// active physical turn.
QCoro::Task<std::optional<std::pair<QString, QString>>> CodexKernelAdapter::activeTurnAndThread(QString sessionId)
{
    const LifetimeToken alive = m_lifetime.token();
    const QString turnId = m_table.activeTurnId(sessionId);
    if (turnId.isEmpty())
        co_return std::nullopt;
    const QString threadId = co_await m_threads.activeThreadId(sessionId);
    CodexAppServerConnection::requireAlive(alive);
    // The thread lookup may wait. If another turn has become active by then, none is returned, so
    // the caller does not interrupt or steer a turn it did not mean.
    if (m_table.activeTurnId(sessionId) != turnId)
        co_return std::nullopt;
    co_return std::pair(turnId, threadId);
}

QCoro::Task<bool> CodexKernelAdapter::interruptSession(QString sessionId)
{
    const LifetimeToken alive = m_lifetime.token();
    const QString id = sessionId.trimmed();
    if (id.isEmpty())
        co_return false;
    // The table is told before the first wait, so a pending retry wait ends at once and a start
    // still under way finds its turn unwanted.
    const CodexLogicalTurn logical = m_table.interrupt(id);
    if (!logical)
        co_return false;
    // Between two physical turns there is nothing the app server could interrupt, so the logical
    // turn is ended here.
    if (logical->retryPending) {
        endInterrupted(logical);
        co_return true;
    }
    const std::optional<std::pair<QString, QString>> active = co_await activeTurnAndThread(id);
    CodexAppServerConnection::requireAlive(alive);
    // False means that no interrupt was sent from here. A turn whose start is still unanswered
    // stays marked in the table, and startPhysicalTurn() interrupts it once its id arrives.
    if (!active)
        co_return false;
    const auto &[turnId, threadId] = *active;
    co_await interruptTurn(threadId, turnId);
    co_return true;
}

QCoro::Task<bool> CodexKernelAdapter::steerSession(QString sessionId, QString commandId, QStringList imagePaths,
                                                   QString text)
{
    const LifetimeToken alive = m_lifetime.token();
    const QString id = sessionId.trimmed();
    const QString message = text.trimmed();
    const QString command = commandId.trimmed();
    QStringList images;
    for (const QString &path : imagePaths) {
        if (!path.trimmed().isEmpty())
            images.push_back(path.trimmed());
    }
    if (id.isEmpty())
        throw ArgumentError(QStringLiteral("sessionId is required"));
    // Nothing to send is reported as false, while a missing session id above is an error.
    if (message.isEmpty() && images.isEmpty())
        co_return false;
    QList<JsonObject> items;
    if (!message.isEmpty())
        items.push_back(JsonObject(Json{{"type", "text"}, {"text", json::fromString(message)}}));
    for (const QString &path : images)
        items.push_back(JsonObject(Json{{"type", "localImage"}, {"path", json::fromString(path)}}));

    // During a capacity retry no physical turn can take the message, so the table keeps it for the
    // next request and this counts as success. A null result leads on to the running turn, if
    // there is one.
    if (const CodexLogicalTurn logical = m_table.queueSteer(id, items, command)) {
        m_diagnostics.record(QStringLiteral("turn_steer_queued_during_capacity_retry"),
                             Json{{"image_count", images.size()}},
                             {.commandId = command,
                              .sessionId = id,
                              .threadId = logical->threadId,
                              .turnId = logical->logicalTurnId});
        co_return true;
    }
    const std::optional<std::pair<QString, QString>> active = co_await activeTurnAndThread(id);
    CodexAppServerConnection::requireAlive(alive);
    if (!active)
        co_return false;
    const auto &[turnId, threadId] = *active;
    const AgentDiagnosticRecordOptions ids{.commandId = command, .sessionId = id, .threadId = threadId, .turnId = turnId};
    m_diagnostics.record(QStringLiteral("turn_steer_requested"), Json{{"image_count", images.size()}}, ids);
    const ClientPointer client = m_connection.requireClient();
    Json input = Json::array();
    for (const JsonObject &item : items)
        input.push_back(item.json());
    // The expected turn id names the turn found above, because another one may have become active
    // by the time the request arrives.
    Json params{{protocol::param::threadId, json::fromString(threadId)},
                {protocol::param::expectedTurnId, json::fromString(turnId)},
                {protocol::param::input, std::move(input)}};
    if (!command.isEmpty())
        params[protocol::param::clientUserMessageId] = json::fromString(command);
    const JsonObject steerParams(std::move(params));
    const JsonValue answer = co_await client->request(QString::fromLatin1(protocol::method::turnSteer), steerParams);
    CodexAppServerConnection::requireAlive(alive);
    const QString answered = CodexKernelAdapter::text(json::member(answer.json(), protocol::result::turnId));
    // An answer without a turn id is accepted. A different id is an error, as the message then
    // went into a turn the caller did not mean.
    if (!answered.isEmpty() && answered != turnId)
        throw StateError(QStringLiteral("Codex steered a different active turn"));
    m_diagnostics.record(QStringLiteral("turn_steer_accepted"), ids);
    co_return true;
}

// ---- Sessions ----------------------------------------------------------------------------

QCoro::Task<void> CodexKernelAdapter::forgetSession(QString sessionId)
{
    const QString id = sessionId.trimmed();
    if (id.isEmpty())
        co_return;
    // Forgetting would take the thread and the tool handler away from a turn that still uses them.
    if (m_table.hasLogicalTurn(id))
        throw StateError(QStringLiteral("Cannot forget a Codex session while it is working"));
    // Done before the wait, so the handler is no longer registered while the thread is being
    // forgotten.
    m_requests.unregisterDynamicToolHandler(id);
    co_await m_threads.forget(id);
}

// ---- Connection events ----------------------------------------------------------------------

void CodexKernelAdapter::handleNotification(const CodexRpcNotification &notification)
{
    // The notification is first translated into plain effects. They are then carried out in a
    // fixed order: records, table changes and events in apply(), then thread status, unloading and
    // finally the completion.
    const CodexNotificationEffects effects =
        codex_translation::notificationEffects(notification.method, notification.params, m_table);
    // Account events belong to no turn or session, so they go to a stream of their own and the
    // rest is skipped.
    if (effects.accountEvent) {
        if (!m_streamsClosed)
            m_accountEvents.publish(*effects.accountEvent);
        return;
    }
    const LifetimeToken alive = m_lifetime.token();
    apply(effects);
    if (!alive)
        return;
    // An idle thread should have no running turn. If the table still has one for the session, its
    // completion may have been missed, and the reconcile finds out.
    if (effects.threadStatus) {
        m_threads.recordStatus(effects.threadId, *effects.threadStatus);
        if (text(effects.threadStatus->value("type")) == QLatin1String("idle") && !effects.sessionId.isEmpty())
            startReconcile(effects.sessionId);
    }
    if (effects.threadClosed)
        m_threads.unload(effects.sessionId);
    // Comes last, because resolving may resume waiters that destroy the adapter, and nothing of it
    // is used afterwards.
    if (effects.turnCompleted)
        resolveTurnCompleted(notification.params);
}

void CodexKernelAdapter::handleTransportFailure(const ClientPointer &client, const CodexRpcException &error)
{
    Json fields = CodexAdapterDiagnostics::errorFields(std::make_exception_ptr(error));
    // Counted before the turns are failed below, which takes them out of the table.
    fields["active_turns"] = m_table.activeTurnCount();
    m_diagnostics.record(QStringLiteral("transport_failed"), fields, {.level = QStringLiteral("error")});
    // Retired before the turns fail: a waiter that starts a new turn at once then finds no dead
    // client and waits for the retirement. When withTransportRetry() reported the failure, its own
    // retire() call afterwards only picks up this retirement.
    m_connection.retire(client);
    failActiveTurns(error.message());
}

void CodexKernelAdapter::failActiveTurns(const QString &message)
{
    const KernelTurnResult failed{QStringLiteral("failed"), message, KernelFailureKind::none};
    // A waiter resumed by a completion may tear the adapter down.
    const LifetimeToken alive = m_lifetime.token();
    for (const auto &[sessionId, turnId] : m_table.activeTurns()) {
        if (!alive)
            return;
        // The stored id is a physical one; the events of a turn carry its
        // logical id.
        QString eventTurnId = turnId;
        if (const CodexLogicalTurn logical = m_table.logicalTurnOfPhysical(turnId);
            logical && !logical->logicalTurnId.isEmpty())
            eventTurnId = logical->logicalTurnId;
        emitEvent(KernelEvent(AiKernel::codex, KernelEventKind::error, sessionId, eventTurnId,
                              {.text = message, .status = QStringLiteral("failed"), .createdAt = m_clock.nowUtc()}));
        // Uses the physical id, which is the table's key, unlike the event above. The event goes
        // first, so listeners hear of the error before the waiter resumes.
        finishTurn(turnId, failed);
    }
}
