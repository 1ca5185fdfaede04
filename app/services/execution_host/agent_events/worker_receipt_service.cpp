/*
 * Brings a worker's command results and turn finalizations to the cloud through a durable queue,
 * so that they outlast the process. start() has to run first: it creates the queue for the current
 * address, account and worker, fills the in-memory maps of pending receipts from the store and
 * then sets the queue going. New receipts are enqueued and awaited through a ticket, while the
 * queue calls back into deliverTurnFinalizationPayload() to post them; a replay puts a new lease
 * into a stored receipt and awaits it the same way. Ended turns are also recorded in a second
 * scope until their finalization is queued. The service may be destroyed during a wait, so
 * coroutines take a lifetime token and test it before they touch members again.
 */
#include "services/execution_host/agent_events/worker_receipt_service.h"

#include "core/errors.h"
#include "services/cloud/api_service.h"
#include "services/cloud/routes/api_worker_receipt_routes.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"
#include "services/execution_host/agent_events/durable_agent_event_delivery_exception.h"
#include "services/execution_host/execution_transport_retry.h"
#include "services/execution_host/agent_events/turn_finalization_protocol.h"

#include <nlohmann/json.hpp>

namespace {

const QString kHostComponent = QStringLiteral("execution_host");

// The id of a turn's end among the recorded ends.
QString turnEndEventId(const QString &commandId)
{
    return QStringLiteral("turn_end_") + commandId;
}

// Raised where the service went away before delivery was known; a plain return would look like a
// delivered receipt to the caller.
StateError receiptsGone()
{
    return StateError(QStringLiteral("worker receipts were disposed"));
}

// The cloud refused the receipt: its body tells why, else "request rejected".
void throwUnlessAccepted(const ApiAnswer &answer)
{
    if (answer.isSuccess())
        return;
    // Trimming only decides whether the body is blank; the exception carries the body untrimmed. A
    // 409 with the body " " is reported as "request rejected".
    const QString body = QString::fromUtf8(answer.body);
    throw DurableAgentEventDeliveryException(answer.statusCode,
                                             body.trimmed().isEmpty() ? QStringLiteral("request rejected") : body);
}

} // namespace

WorkerReceiptService::WorkerReceiptService(ApiService &api, Clock &clock, AgentDiagnosticLogService &diagnostics,
                                           WorkerReceiptServiceOptions options)
    : m_api(api)
    , m_clock(clock)
    , m_diagnostics(diagnostics)
    , m_options(std::move(options))
{
}

WorkerReceiptService::~WorkerReceiptService() = default;

// Address, account and worker are all in the key, so changing any of them selects another queue in
// the store. start() compares this key to decide whether the present queue still fits.
QString WorkerReceiptService::scopeKey(const QString &baseUrl, const QString &accountCacheId,
                                       const QString &workerId)
{
    return QStringLiteral("worker-finalize-v1:") + baseUrl + QStringLiteral("|account:") + accountCacheId
           + QStringLiteral("|id:") + workerId;
}

// The same identity under another prefix keeps the recorded turn ends apart from the receipts. The
// coordinator is created with scopeKey(), so these rows reach it after reloadEndedTurns() has
// moved them there.
QString WorkerReceiptService::turnEndScopeKey(const QString &baseUrl, const QString &accountCacheId,
                                              const QString &workerId)
{
    return QStringLiteral("worker-turn-end-v1:") + baseUrl + QStringLiteral("|account:") + accountCacheId
           + QStringLiteral("|id:") + workerId;
}

// A configured log callback replaces the diagnostic record; a line never goes to both.
void WorkerReceiptService::log(const QString &line) const
{
    if (m_options.log) {
        m_options.log(line);
        return;
    }
    Json fields = Json::object();
    fields["message"] = json::fromString(line);
    m_diagnostics.record(kHostComponent, QStringLiteral("runtime_log"), fields);
}

// May be called again: with an unchanged scope the queue is kept and the maps are read anew, with
// another scope the old queue is disposed of first.
QCoro::Task<void> WorkerReceiptService::start(QString workerId)
{
    const LifetimeToken alive = m_lifetime.token();
    const QString account = m_api.accountCacheId();
    const QString scope = scopeKey(m_api.baseUrl(), account, workerId);
    if (m_queue && m_queue->scopeKey() != scope) {
        // Another account (or worker): the old queue's receipts must not go
        // out under this one's token; they wait in the store for their own.
        const std::unique_ptr<DurableAgentEventCoordinator> previous = std::move(m_queue);
        // m_queue is already empty during this wait, so a call that tests it raises StateError
        // instead of using the old queue. The coordinator itself is held by this coroutine and
        // outlasts its own dispose() even if the service goes.
        co_await previous->dispose();
        if (!alive)
            co_return;
    }
    // The identity changes only after the old queue is disposed of, because the delivery callback
    // reads m_workerId and would otherwise handle an old receipt under the new worker.
    m_workerId = workerId;
    m_accountCacheId = account;
    m_turnEndScope = turnEndScopeKey(m_api.baseUrl(), account, workerId);
    if (!m_queue) {
        if (!m_options.createStore)
            throw StateError(QStringLiteral("worker receipt store is not configured"));
        ApiService *api = &m_api;
        DurableAgentEventCoordinatorOptions options;
        options.pollInterval = m_options.pollInterval;
        options.random = m_options.random;
        // Pairs the account the queue was made for with a callback that reads the one in use at
        // the time of the call, so that a change of account can be noticed.
        options.account = DurableAgentEventAccount{account, [api] { return api->accountCacheId(); }};
        DurableAgentEventCoordinator::Delivery deliver = [this](Json payload) {
            return deliverTurnFinalizationPayload(std::move(payload));
        };
        m_queue = std::make_unique<DurableAgentEventCoordinator>(std::move(deliver), scope, m_options.createStore(),
                                                                 m_clock, m_diagnostics, std::move(options));
    }
    // For a new queue the maps are filled and left-over turn ends are queued before the
    // coordinator starts, so a delivery finds its entry in the maps.
    co_await reload();
    if (!alive)
        co_return;
    co_await m_queue->start();
}

// Rebuilds both maps from the rows of the queue's scope. Rows in any state come back, permanent
// failures included, so a refused receipt can still be found and replayed under a new lease.
QCoro::Task<void> WorkerReceiptService::reload()
{
    const LifetimeToken alive = m_lifetime.token();
    m_pendingFinalizations.clear();
    m_pendingCommandResults.clear();
    DurableAgentEventStore &store = m_queue->store();
    const QString scope = m_queue->scopeKey();
    const QList<DurableAgentEventJob> jobs = co_await store.persistedJobs(scope);
    if (!alive)
        co_return;
    for (const DurableAgentEventJob &job : jobs) {
        const Json &payload = job.payload.json();
        if (json::textForm(payload, "worker_id") != m_workerId)
            continue;
        const QString kind = json::textForm(payload, "delivery_kind");
        const QString commandId = json::textForm(payload, "command_id");
        if (kind == QLatin1String(turn_finalization::kCommandResultKind)) {
            // Command results are done here: the re-arming below concerns the size of an error
            // detail, which is a matter of finalizations.
            m_pendingCommandResults.insert(commandId, job);
            continue;
        }
        if (kind != QLatin1String(turn_finalization::kTurnFinalizeKind))
            continue;
        m_pendingFinalizations.insert(commandId, job);
        std::exception_ptr failure;
        try {
            // The returned flag is ignored, since false merely says that the job does not qualify
            // and is left alone.
            co_await store.retryLegacyErrorLimitReceipt(job, scope);
        } catch (...) {
            // The error is kept for later so that one test of the token covers both ways out of
            // the wait before log() uses the service.
            failure = std::current_exception();
        }
        if (!alive)
            co_return;
        // One receipt that cannot be re-armed must not keep the worker from
        // starting; it stays as it was.
        if (failure)
            log(QStringLiteral("legacy receipt retry failed command_id=") + commandId + QStringLiteral(": ")
                + errorTextForm(failure));
    }
    // Has to come after the loop: it consults m_pendingFinalizations to see which turns are
    // already queued. With the map still empty it would enqueue those again, and a receipt rebound
    // to a new lease would then be refused as reused with a different payload.
    co_await reloadEndedTurns();
}

// Moves each recorded turn end of this worker into the receipt queue and then deletes the record.
// In this order a stop between the two steps leaves both rows, and the next start finds the
// finalization and just drops the record; the reverse order could lose the turn's end.
QCoro::Task<void> WorkerReceiptService::reloadEndedTurns()
{
    const LifetimeToken alive = m_lifetime.token();
    DurableAgentEventStore &store = m_queue->store();
    const QString scope = m_queue->scopeKey();
    const QString turnEnds = m_turnEndScope;
    const QList<DurableAgentEventJob> ended = co_await store.persistedJobs(turnEnds);
    if (!alive)
        co_return;
    for (const DurableAgentEventJob &job : ended) {
        const Json &payload = job.payload.json();
        if (json::textForm(payload, "worker_id") != m_workerId)
            continue;
        const QString commandId = json::textForm(payload, "command_id");
        std::exception_ptr failure;
        try {
            // The turn ended under an earlier run that died before its
            // finalization was queued: it is queued now, in the order the
            // turns ended.
            if (!m_pendingFinalizations.contains(commandId)) {
                const QString eventId = turn_finalization::finalizationEventId(commandId);
                // recordTurnEnd() stored a complete finalization payload, so it is queued
                // unchanged and only the id differs: "turn_end_c1" becomes "finalize_c1".
                co_await store.enqueue(eventId, payload, scope, job.sessionId);
                if (!alive)
                    co_return;
                m_pendingFinalizations.insert(commandId, DurableAgentEventJob{eventId, job.sessionId, job.payload, 0,
                                                                              QStringLiteral("pending"), QString()});
            }
            // Also reached when the finalization was queued before, which clears a record whose
            // earlier removal failed.
            co_await store.removeCommitted(job.eventId, turnEnds);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!alive)
            co_return;
        // One record that cannot be moved must not keep the worker from
        // starting; it stays for the next start.
        if (failure)
            log(QStringLiteral("ended turn requeue failed command_id=") + commandId + QStringLiteral(": ")
                + errorTextForm(failure));
    }
}

// Returns once the record is stored, without waiting for the cloud. It belongs before
// queueTurnFinalization(), which removes the record after queueing its own row; a record written
// later would stay until the next start.
QCoro::Task<void> WorkerReceiptService::recordTurnEnd(qint64 assignmentGeneration, QString commandId,
                                                      QString leaseToken, ExecutionHostCommandOutcome outcome,
                                                      QString modelSource, QString sessionId)
{
    const Json request = outcome.finalizationRequest(assignmentGeneration, commandId, leaseToken, modelSource);
    if (!m_queue)
        throw StateError(QStringLiteral("turn finalization queue is not initialized"));
    const Json payload = turn_finalization::turnFinalizationPayload(m_workerId, commandId, request, m_accountCacheId);
    const QString eventId = turnEndEventId(commandId);
    co_await m_queue->store().enqueue(eventId, payload, m_turnEndScope, sessionId);
}

// Errors end here as a log line, because enqueueAndWait() calls this when the finalization is
// already stored and must still go on to wait for its delivery.
QCoro::Task<void> WorkerReceiptService::forgetTurnEnd(QString commandId)
{
    const LifetimeToken alive = m_lifetime.token();
    std::exception_ptr failure;
    try {
        const QString eventId = turnEndEventId(commandId);
        co_await m_queue->store().removeCommitted(eventId, m_turnEndScope);
    } catch (...) {
        failure = std::current_exception();
    }
    // Left over, the record is dropped at the next start, the finalization
    // being queued by then.
    if (failure && alive)
        log(QStringLiteral("turn end record removal failed command_id=") + commandId + QStringLiteral(": ")
            + errorTextForm(failure));
}

// Completes when the cloud has committed the finalization and raises when the refusal is
// permanent, so the wait can last as long as the queue keeps retrying.
QCoro::Task<void> WorkerReceiptService::queueTurnFinalization(qint64 assignmentGeneration, QString commandId,
                                                              QString leaseToken, ExecutionHostCommandOutcome outcome,
                                                              QString modelSource, QString sessionId)
{
    const Json request = outcome.finalizationRequest(assignmentGeneration, commandId, leaseToken, modelSource);
    if (!m_queue)
        throw StateError(QStringLiteral("turn finalization queue is not initialized"));
    Json payload = turn_finalization::turnFinalizationPayload(m_workerId, commandId, request, m_accountCacheId);
    co_await enqueueAndWait(true, commandId, turn_finalization::finalizationEventId(commandId), std::move(payload),
                            sessionId);
}

// Waits like queueTurnFinalization(), but the payload carries just the outcome's status and
// result, and no turn end record is involved.
QCoro::Task<void> WorkerReceiptService::queueCommandResult(qint64 assignmentGeneration, QString commandId,
                                                           QString leaseToken, ExecutionHostCommandOutcome outcome,
                                                           QString sessionId)
{
    if (!m_queue)
        throw StateError(QStringLiteral("command result queue is not initialized"));
    Json payload = turn_finalization::commandResultPayload(m_workerId, commandId, assignmentGeneration,
                                                           outcome.commandStatus(), outcome.result(), leaseToken,
                                                           m_accountCacheId);
    co_await enqueueAndWait(false, commandId, turn_finalization::commandResultEventId(commandId), std::move(payload),
                            sessionId);
}

// The order matters: the item is stored by the queue, then entered in the pending map, and only
// then is the turn end record dropped, so at least one stored row describes the turn until the
// cloud has it.
QCoro::Task<void> WorkerReceiptService::enqueueAndWait(bool finalization, QString commandId, QString eventId,
                                                       Json payload, QString sessionId)
{
    const LifetimeToken alive = m_lifetime.token();
    const DurableAgentEventTicket ticket = co_await m_queue->enqueue(eventId, payload, sessionId);
    // The item is in the store by now; only the knowledge of its delivery is lost, hence an
    // exception and not a return.
    if (!alive)
        throw receiptsGone();
    OrderedMap<DurableAgentEventJob> &pending = finalization ? m_pendingFinalizations : m_pendingCommandResults;
    pending.insert(commandId, DurableAgentEventJob{ticket.eventId, sessionId.trimmed(), JsonObject(payload), 0,
                                                   QStringLiteral("pending"), QString()});
    if (finalization) {
        co_await forgetTurnEnd(commandId);
        if (!alive)
            throw receiptsGone();
    }
    co_await awaitReceipt(finalization, commandId, ticket);
}

QCoro::Task<void> WorkerReceiptService::awaitReceipt(bool finalization, QString commandId,
                                                     DurableAgentEventTicket ticket)
{
    const LifetimeToken alive = m_lifetime.token();
    // A permanent refusal is raised here and the receipt stays pending.
    const Completer<void> delivered = ticket.delivered;
    co_await delivered;
    // Delivery is already confirmed here, so a vanished service is no error and just the
    // bookkeeping is skipped.
    if (!alive)
        co_return;
    // The delivery callback does the same bookkeeping. Repeating it also clears an entry that
    // enqueueAndWait() inserted after a quick delivery had tried to remove it.
    m_deliveredReceipts.insert(commandId);
    (finalization ? m_pendingFinalizations : m_pendingCommandResults).remove(commandId);
}

// Brings the in-memory copy in line with the row that the store has just rebound: new lease token,
// pending again, no last error. Without an entry for the command there is nothing to do.
void WorkerReceiptService::rebindPendingCopy(OrderedMap<DurableAgentEventJob> &pending, const QString &commandId,
                                             const QString &leaseToken)
{
    DurableAgentEventJob *job = pending.find(commandId);
    if (!job)
        return;
    Json payload = job->payload.json();
    // contains() is asked first because operator[] on a mutable JSON object would add a null
    // "request" when the member is missing.
    if (Json *request = payload.contains("request") ? &payload["request"] : nullptr; request && request->is_object())
        (*request)["lease_token"] = json::fromString(leaseToken);
    job->payload = JsonObject(std::move(payload));
    job->state = QStringLiteral("pending");
    job->lastError.clear();
}

// Sends a stored result again under the new lease, or queues the given outcome when none is
// stored. Errors are logged and not passed on, unlike in replayTurnFinalization().
QCoro::Task<void> WorkerReceiptService::replayCommandResult(qint64 assignmentGeneration, QString commandId,
                                                            QString leaseToken,
                                                            std::optional<ExecutionHostCommandOutcome> outcome,
                                                            QString sessionId)
{
    const LifetimeToken alive = m_lifetime.token();
    std::exception_ptr failure;
    try {
        const DurableAgentEventJob *stored = m_pendingCommandResults.find(commandId);
        if (!stored) {
            // With neither a stored result nor an outcome there is nothing to send; this error is
            // caught below and ends as a log line.
            if (!outcome)
                throw StateError(QStringLiteral("command result is missing"));
            co_await queueCommandResult(assignmentGeneration, commandId, leaseToken, *outcome, sessionId);
        } else {
            if (!m_queue)
                throw StateError(QStringLiteral("command result queue is not initialized"));
            // Copied before the wait, since stored points into the map and the entry may be
            // removed or replaced while this coroutine is suspended.
            const QString eventId = stored->eventId;
            const DurableAgentEventTicket ticket = co_await m_queue->rebindFinalizationLease(
                assignmentGeneration, commandId, eventId, leaseToken, sessionId, m_workerId);
            if (!alive)
                co_return;
            rebindPendingCopy(m_pendingCommandResults, commandId, leaseToken);
            co_await awaitReceipt(false, commandId, ticket);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && alive)
        log(QStringLiteral("command result replay failed command_id=") + commandId + QStringLiteral(": ")
            + errorTextForm(failure));
}

// Goes straight to the stored row without consulting the map, so a receipt that is absent shows up
// as the store's "terminal receipt is missing". The caller gets every error after it is logged.
QCoro::Task<void> WorkerReceiptService::replayTurnFinalization(qint64 assignmentGeneration, QString commandId,
                                                               QString leaseToken, QString sessionId)
{
    const LifetimeToken alive = m_lifetime.token();
    std::exception_ptr failure;
    try {
        if (!m_queue)
            throw StateError(QStringLiteral("turn finalization queue is not initialized"));
        const DurableAgentEventTicket ticket = co_await m_queue->rebindFinalizationLease(
            assignmentGeneration, commandId, turn_finalization::finalizationEventId(commandId), leaseToken,
            sessionId, m_workerId);
        if (!alive)
            throw receiptsGone();
        rebindPendingCopy(m_pendingFinalizations, commandId, leaseToken);
        // Recorded when the receipt is re-armed, before the cloud has answered, so this event does
        // not prove delivery.
        m_diagnostics.record(kHostComponent, QStringLiteral("worker_terminal_receipt_replayed"), Json::object(),
                             {.commandId = commandId, .sessionId = sessionId});
        const Completer<void> delivered = ticket.delivered;
        co_await delivered;
        if (!alive)
            co_return;
        m_pendingFinalizations.remove(commandId);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return;
    // Logging needs the service and is skipped once it is gone; the rethrow below needs only this
    // coroutine's own state and happens either way.
    if (alive)
        log(QStringLiteral("terminal receipt replay failed command_id=") + commandId + QStringLiteral(": ")
            + errorTextForm(failure));
    std::rethrow_exception(failure);
}

// The token is fetched anew for each request, so a renewed one applies from the next post on.
// Without a token callback it is empty.
api_routes::WorkerRouteIdentity WorkerReceiptService::routeIdentity() const
{
    return {m_options.cloudMachine, m_options.workerToken ? m_options.workerToken().trimmed() : QString()};
}

// Hands the answer back unjudged; callers first check that the service still exists and then pass
// it to throwUnlessAccepted().
QCoro::Task<ApiAnswer> WorkerReceiptService::post(ApiRequest request)
{
    QCoro::Task<ApiAnswer> retried = fetchWithExecutionTransportRetry(m_api, m_clock, std::move(request));
    co_return co_await std::move(retried);
}

// The queue's delivery callback. It checks the stored payload before anything is sent and raises
// FormatError for one that is incomplete or of an unknown kind; a refusal by the cloud leaves as a
// delivery exception with its status code.
QCoro::Task<void> WorkerReceiptService::deliverTurnFinalizationPayload(Json payload)
{
    const LifetimeToken alive = m_lifetime.token();
    const Json *request = json::member(payload, "request");
    const bool hasRequest = request && request->is_object();

    if (json::string(payload, "delivery_kind") == QLatin1String(turn_finalization::kCommandResultKind)) {
        const QString commandId = json::textForm(payload, "command_id").trimmed();
        const std::optional<QString> status = hasRequest ? json::string(*request, "status") : std::nullopt;
        const std::optional<QString> result = hasRequest ? json::string(*request, "result") : std::nullopt;
        const QString leaseToken = hasRequest ? json::textForm(*request, "lease_token").trimmed() : QString();
        // The result may be empty but must be present, and the status must be one of a command
        // result: "completed" is a finalization state and fails here. The worker must be the
        // current one, because postCommandResult() sends m_workerId; the finalization branch sends
        // the worker named in the payload.
        if (commandId.isEmpty() || json::textForm(payload, "worker_id") != m_workerId || !hasRequest
            || !turn_finalization::isCommandResultStatus(status) || !result || leaseToken.isEmpty())
            throw FormatError(QStringLiteral("command result identity is incomplete"));
        co_await postCommandResult(commandId, leaseToken, *status, *result);
        co_return;
    }

    if (json::textForm(payload, "delivery_kind") != QLatin1String(turn_finalization::kTurnFinalizeKind))
        throw FormatError(QStringLiteral("unknown turn finalization payload"));
    const QString commandId = json::textForm(payload, "command_id").trimmed();
    const QString workerId = json::textForm(payload, "worker_id").trimmed();
    if (commandId.isEmpty() || workerId.isEmpty() || !hasRequest)
        throw FormatError(QStringLiteral("turn finalization identity is incomplete"));
    // The request is handed over whole, with whatever lease token the last rebind stored in it.
    const ApiRequest sent = api_routes::workerTurnFinalizationRequest(routeIdentity(), commandId, workerId, *request);
    const ApiAnswer answer = co_await post(sent);
    if (!alive)
        co_return;
    // Comes before the bookkeeping, so a refused receipt keeps its pending entry and is not
    // counted as delivered.
    throwUnlessAccepted(answer);
    m_deliveredReceipts.insert(commandId);
    m_pendingFinalizations.remove(commandId);
}

// Sends the lease token but not the assignment generation that the stored payload also holds.
QCoro::Task<void> WorkerReceiptService::postCommandResult(QString commandId, QString leaseToken, QString status,
                                                          QString result)
{
    const LifetimeToken alive = m_lifetime.token();
    const ApiRequest sent =
        api_routes::workerCommandResultRequest(routeIdentity(), commandId, m_workerId, status, result, leaseToken);
    const ApiAnswer answer = co_await post(sent);
    if (!alive)
        co_return;
    throwUnlessAccepted(answer);
    // Both receipt kinds share this set, keyed by the command id alone, so an entry does not tell
    // which of the two was delivered.
    m_deliveredReceipts.insert(commandId);
    m_pendingCommandResults.remove(commandId);
    log(QStringLiteral("worker command result posted command_id=") + commandId + QStringLiteral(" status=") + status);
}

// Does nothing when start() has not created a queue. Receipts not yet delivered stay in the store
// for a later start under the same scope.
QCoro::Task<void> WorkerReceiptService::dispose()
{
    if (m_queue)
        co_await m_queue->dispose();
}
