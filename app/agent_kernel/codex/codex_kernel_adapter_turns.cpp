// Turn completion, capacity retry, heartbeat and reconcile, interrupt and
// steer, and what follows a failed connection: the client's retirement and
// the failure of the running turns.

#include "agent_kernel/codex/codex_kernel_adapter.h"

#include "agent_kernel/codex/codex_protocol.h"
#include "agent_kernel/codex/codex_rpc_client.h"
#include "agent_kernel/codex/codex_thread_store.h"
#include "core/errors.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <random>

namespace {

namespace protocol = codex_protocol;

// First input item of a capacity retry; steer input queued during the wait follows it.
const QString kResumePrompt = QStringLiteral(
    "Continue the interrupted task from its current state. Do not repeat completed tool calls or completed file "
    "changes. First verify the existing work, then continue only the unfinished part.");

QString capacitySentence()
{
    // Serves both as the text searched for in errors and as the message used when a failure has
    // none.
    return QString::fromLatin1(protocol::error::modelAtCapacityText);
}

qint64 millisecondsBetween(const DateTime &later, const DateTime &earlier)
{
    // The count is in microseconds, and the division drops the remainder: 1999 gives 1.
    return qint64(later.since(earlier).count() / 1000);
}

// Completes `done` when the task ends, however it ends.
QCoro::Task<void> signalWhenDone(QCoro::Task<void> task, Completer<void> done)
{
    // The exception is dropped on purpose. If a failing sleep did not complete done, the retry
    // loop waiting on it could hang.
    try {
        co_await task;
    } catch (...) {
    }
    done.complete();
}

QCoro::Task<void> signalWhenCompleted(Completer<void> source, Completer<void> done)
{
    // Lets one completer stand for several sources. Both helpers may complete the same done, so
    // the code relies on a repeated complete() being harmless.
    co_await source;
    done.complete();
}

} // namespace

QString CodexKernelAdapter::physicalTurnKey(const QString &threadId, const QString &turnId)
{
    // The zero character keeps the parts apart: without it, "a" with "bc" and "ab" with "c" would
    // both give "abc".
    return threadId + QChar(0) + turnId;
}

QString CodexKernelAdapter::agentMessageKey(const QString &threadId, const QString &turnId, const QString &itemId)
{
    return threadId + QChar(0) + turnId + QChar(0) + itemId;
}

bool CodexKernelAdapter::isModelCapacityError(const QString &message)
{
    // A substring match that ignores case, so the sentence is also found inside a longer message.
    return message.toLower().contains(capacitySentence().toLower());
}

bool CodexKernelAdapter::isCapacityFailure(const CodexRpcException &error)
{
    if (isModelCapacityError(error.message()))
        return true;
    // The overload code alone is not enough; the message must also carry the overload text. Other
    // errors with that code are treated as final.
    return error.code() == protocol::error::serverOverloadedCode
           && error.message().toLower().contains(QLatin1String(protocol::error::serverOverloadedText));
}

bool CodexKernelAdapter::isNativeTerminal(const QString &status)
{
    // Exact, case-sensitive match. Any other status makes reconcileOnce leave the turn running.
    return status == QLatin1String("completed") || status == QLatin1String("failed")
           || status == QLatin1String("interrupted");
}

// ---- Events ------------------------------------------------------------------

void CodexKernelAdapter::emitForSession(const QString &sessionId, KernelEventKind kind, const JsonObject &data,
                                        const QString &text, const QString &threadId, const QString &turnId,
                                        const QString &itemId, const QString &status)
{
    // Events are addressed by session, so one from a thread with no known session is dropped.
    if (sessionId.trimmed().isEmpty())
        return;
    const CodexCompletedTurnState *completed = m_completedTurns.find(physicalTurnKey(threadId, turnId));
    // A fragment of a message that the finished turn already delivered in full would repeat text,
    // so it is dropped.
    if (kind == KernelEventKind::agentDelta && completed
        && completed->agentMessageKeys.contains(agentMessageKey(threadId, turnId, itemId)))
        return;
    // A retry gets a new physical id, but listeners must see one turn throughout. The logical id
    // comes from the running turn, or from the completed entry once that turn is removed; with
    // neither, the physical id stays.
    QString eventTurnId = turnId;
    if (const LogicalTurn logical = m_logicalTurnsByPhysicalId.value(turnId))
        eventTurnId = logical->logicalTurnId;
    else if (completed)
        eventTurnId = completed->logicalTurnId;
    emitEvent(KernelEvent(AiKernel::codex, kind, sessionId, eventTurnId,
                          {.threadId = threadId, .itemId = itemId, .text = text, .status = status, .data = data}));
}

void CodexKernelAdapter::emitLogicalCompletion(const LogicalTurn &logical, const QString &errorText,
                                               const QString &status)
{
    // Used when the adapter ends a turn itself, as after an interrupted wait or a final retry
    // failure. The payload has the threadId and turn fields that resolveTurnCompleted reads from a
    // server notification, but with the logical id.
    Json turn{{"id", json::fromString(logical->logicalTurnId)}, {"status", json::fromString(status)}};
    if (!errorText.isEmpty())
        turn["error"] = Json{{"message", json::fromString(errorText)}};
    const JsonObject data(Json{{"threadId", json::fromString(logical->threadId)}, {"turn", std::move(turn)}});
    emitEvent(KernelEvent(AiKernel::codex, KernelEventKind::turnCompleted, logical->sessionId,
                          logical->logicalTurnId,
                          {.threadId = logical->threadId, .text = errorText, .status = status, .data = data}));
}

// ---- Completion ----------------------------------------------------------------

void CodexKernelAdapter::resolveTurnCompleted(const JsonObject &params)
{
    // Reached both from the live notification and from reconcileOnce, so the same turn can arrive
    // twice; the checks below let it settle once.
    const Json &object = params.json();
    const Json turn = map(json::member(object, "turn"));
    const QString turnId = text(json::member(turn, "id"));
    if (turnId.isEmpty())
        return;
    const QString threadId = text(json::member(object, "threadId"));
    if (m_completedTurns.contains(physicalTurnKey(threadId, turnId)))
        return;
    const LogicalTurn logical = m_logicalTurnsByPhysicalId.value(turnId);
    const AgentDiagnosticRecordOptions ids{.commandId = logical ? logical->commandId : QString(),
                                           .level = QStringLiteral("warning"),
                                           .sessionId = m_threadSessions.value(threadId),
                                           .threadId = threadId,
                                           .turnId = turnId};
    // A known turn id reported under another thread must not end the turn, so it is recorded and
    // the turn keeps running.
    if (logical && logical->threadId != threadId) {
        record(QStringLiteral("mismatched_turn_completion_ignored"), ids);
        return;
    }

    const QString sessionId = m_threadSessions.value(threadId);
    QString status = text(json::member(turn, "status"));
    // A completion without a status counts as a success.
    if (status.isEmpty())
        status = QStringLiteral("completed");
    Json error = map(json::member(turn, "error"));
    // The capacity error may have come earlier as its own notification. Without this the turn
    // would look like a plain failure with no text and would not be retried.
    if (error.empty() && m_capacityErrors.contains(turnId))
        error = m_capacityErrors.value(turnId).json();
    const QString errorText = text(json::member(error, "message"));

    const bool matched = m_turnCompleters.contains(turnId);
    AgentDiagnosticRecordOptions received = ids;
    received.level = matched ? QStringLiteral("info") : QStringLiteral("warning");
    record(QStringLiteral("turn_completed_received"),
           Json{{"expected_turn_id", json::fromString(m_activeTurnIds.value(sessionId))},
                {"matched_completer", matched},
                {"status", json::fromString(status)},
                {"has_error", !errorText.isEmpty()},
                {"pending_completers", m_turnCompleters.size()}},
           received);
    // Nobody is registered for this turn id yet. The completion is kept under that id with nothing
    // emitted or settled, and removeLogicalTurn drops it with the rest of the turn's state.
    if (!matched) {
        m_earlyCompletions.insert(turnId, params);
        return;
    }
    if (logical) {
        // m_completedTurns is filled when the whole logical turn ends, so repeats for one attempt
        // of a turn still being retried are caught by this list.
        if (logical->completedPhysicalTurnIds.contains(turnId)) {
            record(QStringLiteral("duplicate_turn_completion_ignored"), ids);
            return;
        }
        logical->completedPhysicalTurnIds.push_back(turnId);
    }

    // Both conditions are needed: a completed turn that mentions the capacity sentence is not
    // retried, nor is a failure with other text.
    const bool capacity = status.toLower() == QLatin1String("failed") && isModelCapacityError(errorText);
    if (!logical || !capacity) {
        // The event is emitted before the result is delivered, so it is not held back by whatever
        // the awaiting code does next.
        emitForSession(sessionId, KernelEventKind::turnCompleted, params, errorText, threadId, turnId, {}, status);
        completeTurn(turnId, KernelTurnResult{status, errorText, KernelFailureKind::none});
        return;
    }
    // An interrupt outranks the capacity failure: no retry starts, and the turn is reported as
    // interrupted without error text.
    if (logical->interrupted) {
        emitLogicalCompletion(logical, QString(), QStringLiteral("interrupted"));
        completeLogicalTurn(logical, KernelTurnResult{QStringLiteral("interrupted"), QString(), KernelFailureKind::none});
        return;
    }
    beginCapacityRetry(logical, params, errorText, turnId);
}

void CodexKernelAdapter::completeTurn(const QString &physicalTurnId, const KernelTurnResult &result)
{
    std::optional<Completer<KernelTurnResult>> completer;
    if (m_turnCompleters.contains(physicalTurnId))
        completer = m_turnCompleters.take(physicalTurnId);
    // Taking the entry also ends the heartbeats for this turn, while its counters remain available
    // for the record below.
    const std::optional<CodexTurnDiagnosticState> diagnostics = m_turnDiagnostics.take(physicalTurnId);
    const LogicalTurn logical = m_logicalTurnsByPhysicalId.value(physicalTurnId);

    Json fields{{"status", json::fromString(result.status)},
                {"has_error", !result.error.trimmed().isEmpty()},
                {"completer_found", completer.has_value()}};
    AgentDiagnosticRecordOptions ids{.level = completer ? QStringLiteral("info") : QStringLiteral("warning"),
                                     .turnId = physicalTurnId};
    if (diagnostics) {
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
    record(QStringLiteral("turn_completion_resolved"), fields, ids);

    // The result goes to the logical turn's own completion, which also clears the ids of its
    // earlier attempts.
    if (logical) {
        completeLogicalTurn(logical, result);
        return;
    }
    // A copy: removing entries changes the list being walked.
    const QList<QString> sessions = m_activeTurnIds.keys();
    for (const QString &session : sessions) {
        // Comparing the value keeps a session that has moved on to another turn from losing its
        // active entry.
        if (m_activeTurnIds.value(session) == physicalTurnId)
            m_activeTurnIds.remove(session);
    }
    if (completer)
        completer->complete(result);
}

void CodexKernelAdapter::completeLogicalTurn(const LogicalTurn &logical, const KernelTurnResult &result)
{
    // The first result wins. Interrupt, retry failure and a server completion can all reach this
    // point for one turn.
    if (logical->completion.isCompleted())
        return;
    const CodexCompletedTurnState completed{logical->logicalTurnId, logical->agentMessageKeys};
    // Each attempt gets an entry, so a late item from the first attempt is recognised even when
    // the third one finished the turn.
    for (const QString &physicalId : logical->physicalTurnIds)
        m_completedTurns.insert(physicalTurnKey(logical->threadId, physicalId), completed);
    // Keeps memory bounded. Late notifications of a turn pushed out here are no longer recognised
    // as late.
    while (m_completedTurns.size() > kMaxCompletedTurns)
        m_completedTurns.removeOldest();
    // Removal must come before completion: the awaiting code may resume at once and start a new
    // turn in the same session, and a later cleanup would erase that turn's active entry.
    removeLogicalTurn(logical);
    logical->completion.complete(result);
}

void CodexKernelAdapter::removeLogicalTurn(const LogicalTurn &logical)
{
    // Wakes a retry loop still sleeping for this turn; it finds the wait completed and exits.
    logical->retryWait.complete();
    // The session may already hold a different logical turn, which must stay.
    if (m_logicalTurns.value(logical->sessionId) == logical)
        m_logicalTurns.remove(logical->sessionId);
    m_activeTurnIds.remove(logical->sessionId);
    // Covers all attempts, not just the last, since a retry leaves state under several physical
    // ids.
    for (const QString &physicalId : logical->physicalTurnIds) {
        m_logicalTurnsByPhysicalId.remove(physicalId);
        m_turnCompleters.remove(physicalId);
        m_turnDiagnostics.remove(physicalId);
        m_earlyCompletions.remove(physicalId);
        m_capacityErrors.remove(physicalId);
    }
}

void CodexKernelAdapter::failLogicalTurn(const LogicalTurn &logical, const QString &message)
{
    // Guards against reporting a failure after the turn was settled some other way.
    if (!isLogicalTurnActive(logical))
        return;
    const QString text = message.trimmed().isEmpty() ? capacitySentence() : message;
    // Listeners get the error first and then the completion, both under the logical id; the
    // awaiting caller gets the result last. The data is the last completion that reported the
    // capacity failure.
    emitEvent(KernelEvent(AiKernel::codex, KernelEventKind::error, logical->sessionId, logical->logicalTurnId,
                          {.threadId = logical->threadId,
                           .text = text,
                           .status = QStringLiteral("failed"),
                           .data = logical->lastCompletion}));
    emitLogicalCompletion(logical, text, QStringLiteral("failed"));
    completeLogicalTurn(logical, KernelTurnResult{QStringLiteral("failed"), text, KernelFailureKind::none});
}

// ---- Capacity retry ------------------------------------------------------------

std::chrono::milliseconds CodexKernelAdapter::defaultCapacityRetryBackoff(int attempts)
{
    // Seeded once and kept between calls, so successive delays draw from one random sequence.
    static std::mt19937 engine{std::random_device{}()};
    std::uniform_real_distribution<double> factor(0.0, 1.0);
    // The base doubles per attempt and is capped: attempts 1 to 4 give 750, 1500, 3000 and 6000
    // ms, and from 5 on 12000 is cut to 8000. The clamp also keeps the shift valid for zero or
    // very large counts.
    const int exponent = std::clamp(attempts - 1, 0, 4);
    const double base = std::min(750.0 * double(1 << exponent), 8000.0);
    // Spreads the delay by 20 percent either way so that clients do not retry in step. 750 becomes
    // 600 to 900 ms, and the capped 8000 can reach 9600.
    const double delay = base * (0.8 + 0.4 * factor(engine));
    return std::chrono::milliseconds(std::max<long long>(1, std::llround(delay)));
}

QCoro::Task<void> CodexKernelAdapter::defaultCapacityRetryWait(std::chrono::milliseconds delay)
{
    co_await m_clock.sleep(delay);
}

void CodexKernelAdapter::beginCapacityRetry(const LogicalTurn &logical, const JsonObject &params,
                                            const QString &errorText, const QString &physicalTurnId)
{
    // Dropped without being completed: this attempt is over, but the logical turn is not, and its
    // caller keeps waiting on the logical completion.
    m_turnCompleters.remove(physicalTurnId);
    const std::optional<CodexTurnDiagnosticState> diagnostics = m_turnDiagnostics.take(physicalTurnId);
    m_capacityErrors.remove(physicalTurnId);
    // While this is set there is no server turn to address: steerSession queues its input and
    // interruptSession ends the turn locally.
    logical->retryPending = true;
    logical->lastError = errorText.isEmpty() ? capacitySentence() : errorText;
    logical->lastCompletion = params;
    // Keeps the session marked as having an active turn during the wait, under the logical id
    // because no physical turn is running.
    m_activeTurnIds.insert(logical->sessionId, logical->logicalTurnId);

    Json fields{{"logical_turn_id", json::fromString(logical->logicalTurnId)},
                {"attempt", logical->attempts},
                {"max_attempts", kMaxPhysicalAttempts},
                {"error", json::fromString(logical->lastError)}};
    if (diagnostics)
        fields["elapsed_ms"] = millisecondsBetween(m_clock.nowUtc(), diagnostics->startedAt);
    record(QStringLiteral("turn_capacity_retry_required"), fields,
           {.commandId = logical->commandId,
            .level = QStringLiteral("warning"),
            .sessionId = logical->sessionId,
            .threadId = logical->threadId,
            .turnId = physicalTurnId});
    // Not awaited; the loop carries on by itself and holds its own handle to the turn.
    resumeLogicalTurnAfterCapacity(logical);
}

QCoro::Task<void> CodexKernelAdapter::resumeLogicalTurnAfterCapacity(LogicalTurn logical)
{
    // The adapter can be destroyed while this coroutine is suspended, so the token is tested after
    // an await before members are touched.
    const LifetimeToken alive = m_lifetime.token();
    const auto stillWanted = [this, &logical] {
        return !logical->interrupted && isLogicalTurnActive(logical);
    };
    for (;;) {
        if (!stillWanted())
            co_return;
        // At the limit the last capacity error becomes the turn's final result.
        if (logical->attempts >= kMaxPhysicalAttempts) {
            failLogicalTurn(logical, logical->lastError.isEmpty() ? capacitySentence() : logical->lastError);
            co_return;
        }
        const AgentDiagnosticRecordOptions ids{.commandId = logical->commandId,
                                               .level = QStringLiteral("warning"),
                                               .sessionId = logical->sessionId,
                                               .threadId = logical->threadId,
                                               .turnId = logical->logicalTurnId};
        const std::chrono::milliseconds delay = defaultCapacityRetryBackoff(logical->attempts);
        record(QStringLiteral("turn_capacity_retry_scheduled"),
               Json{{"failed_attempt", logical->attempts},
                    {"next_attempt", logical->attempts + 1},
                    {"delay_ms", qint64(delay.count())}},
               ids);

        // Completed by whichever comes first, the end of the delay or retryWait. An interrupt
        // therefore does not have to sit out the delay. The sleep is not cancelled; when it ends
        // later it completes this again.
        const Completer<void> woke;
        signalWhenDone(defaultCapacityRetryWait(delay), woke);
        signalWhenCompleted(logical->retryWait, woke);
        co_await woke;
        // The order matters: stillWanted reads members and may run only if the adapter is alive. A
        // completed retryWait means the turn was interrupted or removed.
        if (!alive || logical->retryWait.isCompleted() || !stillWanted())
            co_return;

        QList<JsonObject> input{JsonObject(Json{{"type", "text"}, {"text", json::fromString(kResumePrompt)}})};
        // A copy, because more steer input may be queued while the start is awaited; the original
        // is trimmed only after success.
        const QList<JsonObject> queued = logical->queuedSteerInput;
        input.append(queued);
        QString clientUserMessageId;
        // The id of queued steer input takes priority. Otherwise the retry gets an id of its own:
        // command "c1" with one attempt made gives "c1:capacity-retry-2".
        if (!logical->queuedSteerMessageId.isEmpty())
            clientUserMessageId = logical->queuedSteerMessageId;
        else if (!logical->commandId.isEmpty())
            clientUserMessageId =
                logical->commandId + QStringLiteral(":capacity-retry-") + QString::number(logical->attempts + 1);

        std::exception_ptr failure;
        try {
            co_await startPhysicalTurn(logical, clientUserMessageId, input);
        } catch (...) {
            // Held until the lifetime check below, which success and failure both have to pass
            // before the turn state is changed.
            failure = std::current_exception();
        }
        if (!alive)
            co_return;
        if (!failure) {
            if (!queued.isEmpty()) {
                // Removes just the items that were sent. With 2 copied and 3 now in the queue, the
                // third stays; the minimum covers a queue that has become shorter.
                const qsizetype taken = std::min(queued.size(), logical->queuedSteerInput.size());
                logical->queuedSteerInput.remove(0, taken);
                logical->queuedSteerMessageId.clear();
            }
            co_return;
        }
        try {
            std::rethrow_exception(failure);
        } catch (const CodexTurnStartCancelled &) {
            // A cancelled start ends the loop without reporting a failure.
            co_return;
        } catch (const CodexRpcException &error) {
            // A refusal for other reasons would not be cured by waiting, so the turn fails at
            // once.
            if (!isCapacityFailure(error)) {
                failLogicalTurn(logical, error.message());
                co_return;
            }
            // The start was refused, so the turn is waiting again and steer input must go on being
            // queued. Input queued so far was not removed and goes with the next attempt.
            logical->retryPending = true;
            logical->lastError = error.message();
            record(QStringLiteral("turn_capacity_retry_request_rejected"),
                   Json{{"attempt", logical->attempts}, {"error", json::fromString(error.message())}}, ids);
        } catch (...) {
            failLogicalTurn(logical, failureText(std::current_exception()));
            co_return;
        }
    }
}

// ---- Heartbeat and reconcile ---------------------------------------------------

void CodexKernelAdapter::recordTurnHeartbeats()
{
    const DateTime now = m_clock.nowUtc();
    // Collected first and reconciled after the walk, because reconciling can settle a turn and
    // remove its diagnostics entry.
    QStringList idleSessions;
    for (const auto &[turnId, state] : m_turnDiagnostics.entries()) {
        const qint64 idleMs = millisecondsBetween(now, state.lastEventAt);
        // A thread with no recorded status is logged with a JSON null.
        const auto status = m_threadStatuses.constFind(state.threadId);
        record(QStringLiteral("turn_heartbeat"),
               Json{{"elapsed_ms", millisecondsBetween(now, state.startedAt)},
                    {"idle_ms", idleMs},
                    {"last_event", json::fromString(state.lastEvent)},
                    {"thread_status", status == m_threadStatuses.cend() ? Json() : status->json()},
                    {"pending_approvals", m_pendingApprovals.size()},
                    {"agent_delta_count", state.agentDeltaCount},
                    {"reasoning_delta_count", state.reasoningDeltaCount},
                    {"command_delta_count", state.commandDeltaCount},
                    {"item_started_count", state.itemStartedCount},
                    {"item_completed_count", state.itemCompletedCount},
                    {"server_request_count", state.serverRequestCount}},
               {.commandId = state.commandId, .sessionId = state.sessionId, .threadId = state.threadId, .turnId = turnId});
        // A long silence alone does not end a turn; it only leads to asking the server about it.
        if (now.since(state.lastEventAt) >= std::chrono::microseconds(kReconcileIdleAfter))
            idleSessions.push_back(state.sessionId);
    }
    for (const QString &sessionId : idleSessions)
        reconcileSession(sessionId);
}

QCoro::Task<void> CodexKernelAdapter::reconcileSession(QString sessionId)
{
    const QString id = sessionId.trimmed();
    // A heartbeat and an idle notification can ask for the same session together. The later call
    // waits for the run in progress instead of sending the requests again.
    if (const auto running = m_runningReconciles.constFind(id); running != m_runningReconciles.cend()) {
        // Copied before the await, since the map entry may be removed meanwhile and leave the
        // iterator invalid.
        const Completer<void> shared = running.value();
        co_await shared;
        co_return;
    }
    const LifetimeToken alive = m_lifetime.token();
    const Completer<void> done;
    // Registered before the first await, so that a call arriving during the run finds it.
    m_runningReconciles.insert(id, done);
    try {
        co_await reconcileOnce(id);
    } catch (...) {
    }
    // The adapter may be gone, which is why alive is tested first; the comparison keeps the entry
    // of a newer run in place.
    if (alive && m_runningReconciles.value(id) == done)
        m_runningReconciles.remove(id);
    // Runs on failure and after destruction too, as callers sharing this run would otherwise wait
    // forever.
    done.complete();
}

QCoro::Task<JsonObject> CodexKernelAdapter::latestTurn(QString threadId, QString itemsView)
{
    const ClientPointer client = requireClient();
    // Sorted descending so that the newest turn comes first. terminalTurn accepts an answer with
    // exactly one entry, so the limit and that check belong together.
    const JsonObject params(Json{{protocol::param::threadId, json::fromString(threadId)},
                                 {protocol::param::limit, protocol::value::threadTurnsListLimit},
                                 {protocol::param::sortDirection, protocol::value::sortDirectionDescending},
                                 {protocol::param::itemsView, json::fromString(itemsView)}});
    const JsonValue answer = co_await client->requestWithTimeout(
        QString::fromLatin1(protocol::method::threadTurnsList), params, protocol::timeout::threadTurnsList);
    // An answer that is not an object becomes an empty one, which the caller reads as no terminal
    // turn.
    co_return JsonObject(map(&answer.json()));
}

QCoro::Task<void> CodexKernelAdapter::reconcileOnce(QString sessionId)
{
    const LifetimeToken alive = m_lifetime.token();
    const QString physicalId = m_activeTurnIds.value(sessionId);
    const LogicalTurn logical = m_logicalTurnsByPhysicalId.value(physicalId);
    // Nothing to check without an active turn that maps to a logical one.
    if (physicalId.isEmpty() || !logical)
        co_return;
    const ClientPointer client = m_client;
    // Repeated after each request, because during an await the turn can end, another can start or
    // the client can be replaced. An answer about the old state must then be ignored.
    const auto stillCurrent = [this, &alive, &client, &sessionId, &physicalId, &logical] {
        return alive && m_client == client && m_activeTurnIds.value(sessionId) == physicalId
               && isLogicalTurnActive(logical);
    };
    // The listed turn when the answer holds exactly this turn, ended.
    const auto terminalTurn = [&physicalId](const JsonObject &answer) -> std::optional<Json> {
        const Json data = list(answer.value(protocol::result::data));
        if (data.size() != 1)
            return std::nullopt;
        const Json turn = map(&data.front());
        // Another id means the thread has a newer turn, and an unfinished status means this one
        // still runs; neither may settle it.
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
        // The checks go from cheap to costly: the thread status, then the turn without its items,
        // and the full turn only if it has ended.
        const JsonObject thread = co_await readSessionStatus(sessionId);
        if (!stillCurrent())
            co_return;
        const QString type = text(json::member(map(thread.value("status")), "type"));
        record(QStringLiteral("thread_state_checked"), Json{{"status", json::fromString(type)}}, ids);
        // Any other type, including the empty one from a missing binding, is no sign that the turn
        // ended.
        if (type != QLatin1String("idle") && type != QLatin1String("systemError") && type != QLatin1String("notLoaded"))
            co_return;

        const JsonObject light = co_await latestTurn(threadId, QStringLiteral("notLoaded"));
        if (!stillCurrent() || !terminalTurn(light))
            co_return;
        const JsonObject full = co_await latestTurn(threadId, QStringLiteral("full"));
        if (!stillCurrent())
            co_return;
        // Tested again because this is a separate answer, and its items and status are the ones
        // used below.
        const std::optional<Json> turn = terminalTurn(full);
        if (!turn)
            co_return;
        // Messages go before the completion, which removes the logical turn holding their keys.
        // Those already delivered live are dropped by key, so just the missed ones are emitted.
        for (const Json &item : list(json::member(*turn, "items"))) {
            if (item.is_object() && text(json::member(item, "type")) == QLatin1String("agentMessage"))
                handleItemNotification(QString::fromLatin1(protocol::notification::itemCompleted),
                                       JsonObject(Json{{"item", item}}), sessionId, threadId, physicalId);
        }
        record(QStringLiteral("turn_terminal_reconciled"), Json{{"status", json::fromString(text(json::member(*turn, "status")))}},
               ids);
        // Takes the same path as a live notification, so capacity retry, interrupt and duplicate
        // handling apply here too.
        resolveTurnCompleted(JsonObject(Json{{"threadId", json::fromString(threadId)}, {"turn", *turn}}));
    } catch (...) {
        failure = std::current_exception();
    }
    // A failed check is recorded and leaves the turn running; a later heartbeat can try again.
    if (failure && alive) {
        AgentDiagnosticRecordOptions warning = ids;
        warning.level = QStringLiteral("warning");
        record(QStringLiteral("thread_state_check_failed"), errorFields(failure), warning);
    }
}

QCoro::Task<JsonObject> CodexKernelAdapter::readSessionStatus(QString sessionId)
{
    const std::optional<CodexThreadBinding> binding = co_await m_threadStore->read(sessionId.trimmed());
    // The empty object yields an empty status type, which ends the check in reconcileOnce.
    if (!binding)
        co_return JsonObject();
    co_await start();
    const ClientPointer client = requireClient();
    const JsonObject params(
        Json{{protocol::param::threadId, json::fromString(binding->threadId)}, {protocol::param::includeTurns, false}});
    const JsonValue answer = co_await client->requestWithTimeout(QString::fromLatin1(protocol::method::threadRead),
                                                                 params, protocol::timeout::threadRead);
    // The client may have been replaced during the request, and an answer from the old one must
    // not be recorded as current state.
    requireCurrentClient(client);
    const Json thread = map(json::member(answer.json(), protocol::result::thread));
    // Recording another thread's status under this id could end the wrong turn, so a mismatch is
    // an error.
    if (text(json::member(thread, "id")) != binding->threadId)
        throw FormatError(QStringLiteral("Codex thread/read returned a different thread"));
    recordThreadStatus(binding->threadId, JsonObject(map(json::member(thread, "status"))));
    co_return JsonObject(thread);
}

void CodexKernelAdapter::recordThreadStatus(const QString &threadId, const JsonObject &status)
{
    m_threadStatuses.insert(threadId, status);
    const QString sessionId = m_threadSessions.value(threadId);
    // The server no longer holds this thread, so the cached binding is dropped. The status itself
    // stays for the heartbeats.
    if (text(status.value("type")) == QLatin1String("notLoaded") && !sessionId.isEmpty())
        m_threadBindings.remove(sessionId);
    record(QStringLiteral("thread_status_changed"), Json{{"status", status.json()}},
           {.sessionId = sessionId, .threadId = threadId});
}

// ---- Interrupt and steer -------------------------------------------------------

QCoro::Task<void> CodexKernelAdapter::interruptTurn(QString threadId, QString turnId)
{
    co_await start();
    const ClientPointer client = requireClient();
    const JsonObject params(Json{{protocol::param::threadId, json::fromString(threadId)}, {protocol::param::turnId, json::fromString(turnId)}});
    // This asks the server to stop and settles nothing here; the turn ends when its completion is
    // handled.
    co_await client->request(QString::fromLatin1(protocol::method::turnInterrupt), params);
}

QCoro::Task<QString> CodexKernelAdapter::activeThreadId(QString sessionId)
{
    const LifetimeToken alive = m_lifetime.token();
    const std::optional<CodexThreadBinding> binding = co_await m_threadStore->read(sessionId);
    if (!alive)
        throw disposedError();
    QString threadId = binding ? binding->threadId.trimmed() : QString();
    // The stored binding has priority. Without one, the thread-to-session map is searched
    // backwards for a thread of this session.
    if (threadId.isEmpty()) {
        for (auto it = m_threadSessions.cbegin(); it != m_threadSessions.cend(); ++it) {
            if (it.value() == sessionId) {
                threadId = it.key();
                break;
            }
        }
    }
    if (threadId.isEmpty())
        throw StateError(QStringLiteral("Active Codex turn has no thread binding"));
    co_return threadId;
}

QCoro::Task<std::optional<std::pair<QString, QString>>> CodexKernelAdapter::activeTurnAndThread(QString sessionId)
{
    const QString turnId = m_activeTurnIds.value(sessionId);
    if (turnId.isEmpty())
        co_return std::nullopt;
    const QString threadId = co_await activeThreadId(sessionId);
    // Reading the store suspends, and the turn may have ended or been replaced by then. Pairing
    // the old turn id with the thread would address a turn that is no longer active.
    if (m_activeTurnIds.value(sessionId) != turnId)
        co_return std::nullopt;
    co_return std::pair(turnId, threadId);
}

QCoro::Task<bool> CodexKernelAdapter::interruptSession(QString sessionId)
{
    const QString id = sessionId.trimmed();
    const LogicalTurn logical = m_logicalTurns.value(id);
    if (id.isEmpty() || !logical)
        co_return false;
    // Set before any await, so a capacity failure that arrives in the meantime ends the turn
    // instead of starting a retry.
    logical->interrupted = true;
    logical->retryWait.complete();
    // Between attempts the server has no turn to interrupt, so the turn is settled here and no
    // request is sent.
    if (logical->retryPending) {
        emitLogicalCompletion(logical, QString(), QStringLiteral("interrupted"));
        completeLogicalTurn(logical, KernelTurnResult{QStringLiteral("interrupted"), QString(), KernelFailureKind::none});
        co_return true;
    }
    const std::optional<std::pair<QString, QString>> active = co_await activeTurnAndThread(id);
    // The turn ended while its thread was being looked up, so there is nothing left to interrupt.
    if (!active)
        co_return false;
    const auto &[turnId, threadId] = *active;
    co_await interruptTurn(threadId, turnId);
    co_return true;
}

QCoro::Task<bool> CodexKernelAdapter::steerSession(QString sessionId, QString commandId, QStringList imagePaths,
                                                   QString text)
{
    const QString id = sessionId.trimmed();
    const QString message = text.trimmed();
    const QString command = commandId.trimmed();
    QStringList images;
    for (const QString &path : imagePaths) {
        // Blank paths are dropped, so a list of nothing but blanks counts as no images.
        if (!path.trimmed().isEmpty())
            images.push_back(path.trimmed());
    }
    if (id.isEmpty())
        throw ArgumentError(QStringLiteral("sessionId is required"));
    // Comes after the session check: a missing session throws even when there is nothing to send,
    // while empty input just returns false.
    if (message.isEmpty() && images.isEmpty())
        co_return false;
    QList<JsonObject> items;
    if (!message.isEmpty())
        items.push_back(JsonObject(Json{{"type", "text"}, {"text", json::fromString(message)}}));
    for (const QString &path : images)
        items.push_back(JsonObject(Json{{"type", "localImage"}, {"path", json::fromString(path)}}));

    // No physical turn can take input now, so it is added to the next attempt. True means queued,
    // not yet sent. If several commands queue input, the last non-empty command id is the one
    // kept.
    if (const LogicalTurn logical = m_logicalTurns.value(id); logical && logical->retryPending) {
        logical->queuedSteerInput.append(items);
        if (!command.isEmpty())
            logical->queuedSteerMessageId = command;
        record(QStringLiteral("turn_steer_queued_during_capacity_retry"), Json{{"image_count", images.size()}},
               {.commandId = command, .sessionId = id, .threadId = logical->threadId, .turnId = logical->logicalTurnId});
        co_return true;
    }
    const std::optional<std::pair<QString, QString>> active = co_await activeTurnAndThread(id);
    if (!active)
        co_return false;
    const auto &[turnId, threadId] = *active;
    const AgentDiagnosticRecordOptions ids{.commandId = command, .sessionId = id, .threadId = threadId, .turnId = turnId};
    record(QStringLiteral("turn_steer_requested"), Json{{"image_count", images.size()}}, ids);
    const ClientPointer client = requireClient();
    Json input = Json::array();
    for (const JsonObject &item : items)
        input.push_back(item.json());
    // Naming the expected turn ties the input to the turn looked up above, which may end before
    // the request arrives.
    Json params{{protocol::param::threadId, json::fromString(threadId)},
                {protocol::param::expectedTurnId, json::fromString(turnId)},
                {protocol::param::input, std::move(input)}};
    if (!command.isEmpty())
        params[protocol::param::clientUserMessageId] = json::fromString(command);
    const JsonObject steerParams(std::move(params));
    const JsonValue answer = co_await client->request(QString::fromLatin1(protocol::method::turnSteer), steerParams);
    // Qualified because the parameter named text hides the helper of the same name.
    const QString answered = CodexKernelAdapter::text(json::member(answer.json(), protocol::result::turnId));
    // An answer without a turn id is accepted; a different id means the input went elsewhere and
    // must not be reported as success.
    if (!answered.isEmpty() && answered != turnId)
        throw StateError(QStringLiteral("Codex steered a different active turn"));
    record(QStringLiteral("turn_steer_accepted"), ids);
    co_return true;
}

// ---- Connection failure ----------------------------------------------------------

void CodexKernelAdapter::handleTransportFailure(const ClientPointer &client, const CodexRpcException &error)
{
    Json fields = errorFields(std::make_exception_ptr(error));
    // Counted before failActiveTurns empties the map.
    fields["active_turns"] = m_activeTurnIds.size();
    record(QStringLiteral("transport_failed"), fields, {.level = QStringLiteral("error")});
    // The client is retired first, so code that resumes when its turn fails does not pick up the
    // broken connection.
    retireClient(client);
    failActiveTurns(error.message());
}

void CodexKernelAdapter::failActiveTurns(const QString &message)
{
    const KernelTurnResult failed{QStringLiteral("failed"), message, KernelFailureKind::none};
    for (const auto &[sessionId, turnId] : m_activeTurnIds.entries()) {
        // The stored id is a physical one; the events of a turn carry its
        // logical id.
        QString eventTurnId = turnId;
        if (const LogicalTurn logical = m_logicalTurnsByPhysicalId.value(turnId);
            logical && !logical->logicalTurnId.isEmpty())
            eventTurnId = logical->logicalTurnId;
        // The error event carries the message to listeners; completeTurn then delivers the failed
        // result and emits nothing itself.
        emitEvent(KernelEvent(AiKernel::codex, KernelEventKind::error, sessionId, eventTurnId,
                              {.text = message, .status = QStringLiteral("failed"), .createdAt = m_clock.nowUtc()}));
        completeTurn(turnId, failed);
    }
}

Completer<void> CodexKernelAdapter::retireClient(ClientPointer client)
{
    // A call for a client already replaced must not tear down the current one. It gets the
    // retirement in progress, or a finished completer, so the caller can await the result in
    // either case.
    if (!client || client != m_client) {
        if (m_clientRetirement)
            return *m_clientRetirement;
        const Completer<void> finished;
        finished.complete();
        return finished;
    }
    // The client and its cached state go before the slow close begins, so nothing started from
    // here on uses them.
    m_client.reset();
    m_threadBindings.clear();
    m_threadStatuses.clear();
    // The request ids were the retired app server's; the next one would not
    // know them.
    m_pendingApprovals.clear();
    // Moved into shared ownership so that the coroutine can hold them across its suspension even
    // if the adapter is destroyed. The clear leaves the moved-from member in a known empty state.
    auto subscriptions = std::make_shared<std::vector<BroadcastSubscription>>(std::move(m_subscriptions));
    m_subscriptions.clear();
    const Completer<void> done;
    // Stored before the call, since runRetirement may finish without suspending. Stored
    // afterwards, it would stay set for a retirement that is already over.
    m_clientRetirement = done;
    runRetirement(client, std::move(subscriptions), done);
    return done;
}

QCoro::Task<void> CodexKernelAdapter::runRetirement(ClientPointer client,
                                                    std::shared_ptr<std::vector<BroadcastSubscription>> subscriptions,
                                                    Completer<void> done)
{
    const LifetimeToken alive = m_lifetime.token();
    // Cancelled before the close, so that whatever the closing connection still sends does not
    // reach the adapter's handlers.
    for (BroadcastSubscription &subscription : *subscriptions)
        subscription.cancel();
    try {
        // A failing close is ignored; the client is already detached and those waiting must still
        // be released.
        co_await client->close();
    } catch (...) {
    }
    // A newer retirement may have taken the slot while this one was closing, and its completer
    // must stay.
    if (alive && m_clientRetirement && *m_clientRetirement == done)
        m_clientRetirement.reset();
    // Completed even when the adapter is gone, so no caller is left waiting.
    done.complete();
}
