/*
 * Tracks each logical turn from its start to its end across the physical turns that carry it. The
 * usual path is beginLogicalTurn, acceptPhysicalTurn, receiveCompletion, then takeFinishedTurn and
 * completeFinishedTurn. A capacity failure goes through beginCapacityRetry and nextRetryRequest
 * back to acceptPhysicalTurn, followed by retryAccepted. The maps hold shared pointers to the same
 * logical state, so a change made through one is seen through the others. When a logical turn
 * ends, its entries are removed and a short memory of its physical turns stays behind for late
 * events.
 */
#include "agent_kernel/codex/codex_turn_table.h"

#include "agent_kernel/codex/codex_protocol.h"
#include "agent_kernel/codex/codex_values.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace {

namespace notification = codex_protocol::notification;

const QString kResumePrompt = QStringLiteral(
    "Continue the interrupted task from its current state. Do not repeat completed tool calls or completed file "
    "changes. First verify the existing work, then continue only the unfinished part.");

} // namespace

QString CodexTurnTable::capacitySentence()
{
    return QString::fromLatin1(codex_protocol::error::modelAtCapacityText);
}

// The last event and its time are set for names without a counter too, so they still show as
// activity. Command output and file change output share one counter.
void CodexTurnDiagnosticState::touch(const QString &eventName, const DateTime &now)
{
    lastEvent = eventName;
    lastEventAt = now;
    if (eventName == QLatin1String(notification::agentMessageDelta))
        ++agentDeltaCount;
    else if (eventName == QLatin1String(notification::reasoningSummaryTextDelta))
        ++reasoningDeltaCount;
    else if (eventName == QLatin1String(notification::commandExecutionOutputDelta)
             || eventName == QLatin1String(notification::fileChangeOutputDelta))
        ++commandDeltaCount;
    else if (eventName == QLatin1String(notification::itemStarted))
        ++itemStartedCount;
    else if (eventName == QLatin1String(notification::itemCompleted))
        ++itemCompletedCount;
    else if (eventName.startsWith(QLatin1String("server_request:")))
        ++serverRequestCount;
}

// The NUL separator keeps pairs apart that would otherwise join to the same text, such as "a" with
// "bc" and "ab" with "c".
QString CodexTurnTable::physicalTurnKey(const QString &threadId, const QString &turnId)
{
    return threadId + QChar(0) + turnId;
}

QString CodexTurnTable::agentMessageKey(const QString &threadId, const QString &turnId, const QString &itemId)
{
    return threadId + QChar(0) + turnId + QChar(0) + itemId;
}

// Looks for the sentence anywhere in the message, so text around it does not hide a capacity
// failure.
bool CodexTurnTable::isModelCapacityError(const QString &message)
{
    return message.toLower().contains(capacitySentence().toLower());
}

// ---- Threads and sessions ------------------------------------------------------

void CodexTurnTable::bindThread(const QString &threadId, const QString &sessionId)
{
    m_threadSessions.insert(threadId, sessionId);
}

void CodexTurnTable::unbindThread(const QString &threadId)
{
    m_threadSessions.remove(threadId);
}

QString CodexTurnTable::sessionOfThread(const QString &threadId) const
{
    return m_threadSessions.value(threadId);
}

// Walks the whole hash, as only the thread-to-session direction is stored. If several threads
// serve the session, hash order decides which one is given.
QString CodexTurnTable::threadOfSession(const QString &sessionId) const
{
    for (auto it = m_threadSessions.cbegin(); it != m_threadSessions.cend(); ++it) {
        if (it.value() == sessionId)
            return it.key();
    }
    return {};
}

// ---- Logical turns ---------------------------------------------------------------

void CodexTurnTable::beginLogicalTurn(const CodexLogicalTurn &logical)
{
    // Takes the place of any logical turn the session had. A handle to the replaced one then fails
    // isActive, which compares pointers and not ids.
    m_logicalTurns.insert(logical->sessionId, logical);
}

CodexLogicalTurn CodexTurnTable::logicalTurnOfPhysical(const QString &physicalTurnId) const
{
    return m_logicalTurnsByPhysicalId.value(physicalTurnId);
}

bool CodexTurnTable::isActive(const CodexLogicalTurn &logical) const
{
    return logical && m_logicalTurns.value(logical->sessionId) == logical && !logical->completion.isCompleted();
}

bool CodexTurnTable::wantsPhysicalTurn(const CodexLogicalTurn &logical) const
{
    return logical && !logical->interrupted && isActive(logical);
}

std::optional<JsonObject> CodexTurnTable::acceptPhysicalTurn(const CodexLogicalTurn &logical,
                                                             const QString &physicalTurnId, const DateTime &now)
{
    // The first physical id becomes the logical id and stays it: if "t1" fails at capacity and
    // "t2" follows, the logical id is still "t1".
    if (logical->logicalTurnId.isEmpty())
        logical->logicalTurnId = physicalTurnId;
    // From here queueSteer refuses steers for this turn, because it is no longer waiting for a
    // retry.
    logical->retryPending = false;
    // removeLogicalTurn finds the per-turn entries through this list, so an id missing from it
    // would leave its entries behind.
    if (!logical->physicalTurnIds.contains(physicalTurnId))
        logical->physicalTurnIds.push_back(physicalTurnId);

    m_logicalTurnsByPhysicalId.insert(physicalTurnId, logical);
    m_activeTurnIds.insert(logical->sessionId, physicalTurnId);
    CodexTurnDiagnosticState diagnostics;
    diagnostics.sessionId = logical->sessionId;
    diagnostics.threadId = logical->threadId;
    diagnostics.commandId = logical->commandId;
    diagnostics.startedAt = now;
    diagnostics.lastEventAt = now;
    diagnostics.lastEvent = QStringLiteral("turn_start_accepted");
    m_turnDiagnostics.insert(physicalTurnId, diagnostics);
    // An entry here is what makes receiveCompletion treat a completion as matched and not as
    // early.
    m_completions.insert(physicalTurnId, logical->completion);
    // The stored params are handed out once. They were kept before being counted as completed, so
    // passing them to receiveCompletion again, now that the turn is accepted, is not taken for a
    // duplicate.
    if (!m_earlyCompletions.contains(physicalTurnId))
        return std::nullopt;
    return m_earlyCompletions.take(physicalTurnId);
}

CodexLogicalTurn CodexTurnTable::interrupt(const QString &sessionId)
{
    const CodexLogicalTurn logical = m_logicalTurns.value(sessionId);
    if (!logical)
        return nullptr;
    // The flag is set before the wait ends, since whoever waits may run inside complete() and must
    // already see the interruption.
    logical->interrupted = true;
    logical->retryWait.complete();
    return logical;
}

// ---- Completion --------------------------------------------------------------------

CodexTurnCompletion CodexTurnTable::receiveCompletion(const JsonObject &params)
{
    using codex_values::map;
    using codex_values::text;
    const Json &object = params.json();
    const Json turn = map(json::member(object, "turn"));
    CodexTurnCompletion completion;
    completion.turnId = text(json::member(turn, "id"));
    completion.threadId = text(json::member(object, "threadId"));
    // The kind is still ignored at this point. The memory of finished turns is keyed by thread and
    // turn, so the same turn id on another thread is not caught here.
    if (completion.turnId.isEmpty() || m_completedTurns.contains(physicalTurnKey(completion.threadId, completion.turnId)))
        return completion;
    completion.logical = m_logicalTurnsByPhysicalId.value(completion.turnId);
    completion.sessionId = m_threadSessions.value(completion.threadId);
    // Returns before the status and error are read, so a mismatched result carries neither.
    if (completion.logical && completion.logical->threadId != completion.threadId) {
        completion.kind = CodexTurnCompletion::Kind::mismatched;
        return completion;
    }

    completion.status = text(json::member(turn, "status"));
    if (completion.status.isEmpty())
        completion.status = QStringLiteral("completed");
    Json error = map(json::member(turn, "error"));
    // A capacity error can arrive ahead of the completion. The one kept by recordCapacityError is
    // used only when the completion has no error of its own.
    if (error.empty() && m_capacityErrors.contains(completion.turnId))
        error = m_capacityErrors.value(completion.turnId).json();
    completion.errorText = text(json::member(error, "message"));
    completion.matched = m_completions.contains(completion.turnId);
    completion.expectedTurnId = m_activeTurnIds.value(completion.sessionId);
    completion.pendingCompletions = m_completions.size();

    // The whole params are kept, not the parsed result, because acceptPhysicalTurn gives them back
    // to be read afresh once the turn is known.
    if (!completion.matched) {
        m_earlyCompletions.insert(completion.turnId, params);
        completion.kind = CodexTurnCompletion::Kind::early;
        return completion;
    }
    const CodexLogicalTurn &logical = completion.logical;
    if (logical) {
        // Marks the physical turn as completed on the logical turn, so that a repeat that is still
        // matched is told apart from the first completion.
        if (logical->completedPhysicalTurnIds.contains(completion.turnId)) {
            completion.kind = CodexTurnCompletion::Kind::duplicate;
            return completion;
        }
        logical->completedPhysicalTurnIds.push_back(completion.turnId);
    }
    // Both signs are needed: status "Failed" with the capacity text counts, while "completed" with
    // the same text is an ordinary finish.
    const bool capacity =
        completion.status.toLower() == QLatin1String("failed") && isModelCapacityError(completion.errorText);
    // Without a logical turn there is nothing to start again, so even a capacity failure finishes
    // the turn.
    if (!logical || !capacity)
        completion.kind = CodexTurnCompletion::Kind::finished;
    else if (logical->interrupted)
        completion.kind = CodexTurnCompletion::Kind::interrupted;
    else
        completion.kind = CodexTurnCompletion::Kind::capacity;
    return completion;
}

CodexFinishedTurn CodexTurnTable::takeFinishedTurn(const QString &physicalTurnId)
{
    CodexFinishedTurn finished;
    finished.turnId = physicalTurnId;
    // Without this check, take() on a missing id would give a default-made completer that looks
    // like a real one; the optional stays empty instead.
    if (m_completions.contains(physicalTurnId))
        finished.completion = m_completions.take(physicalTurnId);
    finished.diagnostics = m_turnDiagnostics.take(physicalTurnId);
    // Only looked up, not taken: completeLogicalTurn removes this entry later, together with those
    // of the other physical turns.
    finished.logical = m_logicalTurnsByPhysicalId.value(physicalTurnId);
    return finished;
}

void CodexTurnTable::completeFinishedTurn(const CodexFinishedTurn &finished, const KernelTurnResult &result)
{
    // A logical turn ends as a whole, including its earlier physical turns. The code below serves
    // a physical turn that has no logical turn.
    if (finished.logical) {
        completeLogicalTurn(finished.logical, result);
        return;
    }
    // A copy: removing entries changes the list being walked.
    const QList<QString> sessions = m_activeTurnIds.keys();
    for (const QString &session : sessions) {
        if (m_activeTurnIds.value(session) == finished.turnId)
            m_activeTurnIds.remove(session);
    }
    // Comes after the active ids are cleared, so that code woken by the result no longer finds
    // this turn running.
    if (finished.completion)
        finished.completion->complete(result);
}

void CodexTurnTable::completeLogicalTurn(const CodexLogicalTurn &logical, const KernelTurnResult &result)
{
    // The first result wins; a later call must neither remember the turn again nor touch the
    // entries of a newer one.
    if (logical->completion.isCompleted())
        return;
    // The reported keys are copied before the logical turn leaves the table. Each physical turn
    // gets its own copy, and keys reported later go only into the copy of the turn they name.
    const CodexCompletedTurnState completed{logical->logicalTurnId, logical->agentMessageKeys};
    for (const QString &physicalId : logical->physicalTurnIds)
        m_completedTurns.insert(physicalTurnKey(logical->threadId, physicalId), completed);
    // One logical turn can add several entries, hence the loop: with 512 kept and two new ones
    // added, the two oldest go.
    while (m_completedTurns.size() > kMaxCompletedTurns)
        m_completedTurns.removeOldest();
    // Removal comes before completion because the waiters run inside complete() and may start the
    // session's next turn, which must not be removed afterwards.
    removeLogicalTurn(logical);
    logical->completion.complete(result);
}

void CodexTurnTable::removeLogicalTurn(const CodexLogicalTurn &logical)
{
    // The session may already run a newer logical turn; the pointer comparison leaves that one in
    // place.
    if (m_logicalTurns.value(logical->sessionId) == logical)
        m_logicalTurns.remove(logical->sessionId);
    m_activeTurnIds.remove(logical->sessionId);
    for (const QString &physicalId : logical->physicalTurnIds) {
        m_logicalTurnsByPhysicalId.remove(physicalId);
        m_completions.remove(physicalId);
        m_turnDiagnostics.remove(physicalId);
        m_earlyCompletions.remove(physicalId);
        m_capacityErrors.remove(physicalId);
    }
    logical->retryWait.complete();
}

CodexStoppedTurns CodexTurnTable::stopAll()
{
    // Copied before the maps are cleared, as these lists are then the caller's only way to the
    // turns. The completion of an accepted turn can be reached through both lists.
    CodexStoppedTurns stopped{m_logicalTurns.values(), m_completions.values()};
    for (const CodexLogicalTurn &logical : stopped.logicalTurns)
        logical->interrupted = true;
    m_logicalTurns.clear();
    m_logicalTurnsByPhysicalId.clear();
    m_activeTurnIds.clear();
    m_completions.clear();
    m_earlyCompletions.clear();
    m_turnDiagnostics.clear();
    m_completedTurns.clear();
    m_capacityErrors.clear();
    m_agentMessagePhases.clear();
    // Waits end only after the maps are empty, so a woken retry finds its turn neither active nor
    // wanting a physical turn.
    for (const CodexLogicalTurn &logical : stopped.logicalTurns)
        logical->retryWait.complete();
    return stopped;
}

// ---- Capacity retry and steer ----------------------------------------------------------

std::optional<CodexTurnDiagnosticState> CodexTurnTable::beginCapacityRetry(const CodexLogicalTurn &logical,
                                                                           const JsonObject &params,
                                                                           const QString &errorText,
                                                                           const QString &physicalTurnId)
{
    // The failed physical turn's entry is dropped without being completed, so the caller of the
    // logical turn goes on waiting for the retry.
    m_completions.remove(physicalTurnId);
    std::optional<CodexTurnDiagnosticState> diagnostics = m_turnDiagnostics.take(physicalTurnId);
    m_capacityErrors.remove(physicalTurnId);
    // Opens the queue for queueSteer until acceptPhysicalTurn closes it again.
    logical->retryPending = true;
    logical->lastError = errorText.isEmpty() ? capacitySentence() : errorText;
    logical->lastCompletion = params;
    // Keeps the session busy while no physical turn runs: if "t2" fails in a logical turn that
    // began as "t1", the active id becomes "t1".
    m_activeTurnIds.insert(logical->sessionId, logical->logicalTurnId);
    return diagnostics;
}

void CodexTurnTable::recordCapacityError(const QString &turnId, const JsonObject &error)
{
    m_capacityErrors.insert(turnId, error);
}

// Changes nothing in the queue, so a retry that fails to start can be built again with the same
// steers. steerCount records how many were carried, for retryAccepted to remove.
CodexRetryRequest CodexTurnTable::nextRetryRequest(const CodexLogicalTurn &logical) const
{
    CodexRetryRequest request;
    request.input.push_back(JsonObject(Json{{"type", "text"}, {"text", json::fromString(kResumePrompt)}}));
    request.input.append(logical->queuedSteerInput);
    request.steerCount = logical->queuedSteerInput.size();
    // The id of a queued steer takes precedence. Otherwise command "c1" with attempts at 0 gives
    // "c1:capacity-retry-1"; with neither id the field stays empty.
    if (!logical->queuedSteerMessageId.isEmpty())
        request.clientUserMessageId = logical->queuedSteerMessageId;
    else if (!logical->commandId.isEmpty())
        request.clientUserMessageId =
            logical->commandId + QStringLiteral(":capacity-retry-") + QString::number(logical->attempts + 1);
    return request;
}

void CodexTurnTable::retryAccepted(const CodexLogicalTurn &logical, const CodexRetryRequest &request)
{
    // Must get the same request that was sent, since its count says how many steers to take from
    // the front: with 2 carried and 3 queued by now, the third stays.
    if (request.steerCount == 0)
        return;
    // Steers queued while the retry was being started wait for the next one.
    logical->queuedSteerInput.remove(0, std::min(request.steerCount, logical->queuedSteerInput.size()));
    logical->queuedSteerMessageId.clear();
}

CodexLogicalTurn CodexTurnTable::queueSteer(const QString &sessionId, const QList<JsonObject> &input,
                                            const QString &messageId)
{
    const CodexLogicalTurn logical = m_logicalTurns.value(sessionId);
    if (!logical || !logical->retryPending)
        return nullptr;
    logical->queuedSteerInput.append(input);
    // The last id that is not empty wins; a steer without one leaves the earlier id in place.
    if (!messageId.isEmpty())
        logical->queuedSteerMessageId = messageId;
    return logical;
}

// ---- Finished turns and agent messages ---------------------------------------------------

const CodexCompletedTurnState *CodexTurnTable::completedTurn(const QString &threadId, const QString &turnId) const
{
    return m_completedTurns.find(physicalTurnKey(threadId, turnId));
}

// A running turn is found by its physical id alone; only the memory of finished turns also needs
// the thread.
QString CodexTurnTable::eventTurnId(const QString &threadId, const QString &turnId) const
{
    if (const CodexLogicalTurn logical = m_logicalTurnsByPhysicalId.value(turnId))
        return logical->logicalTurnId;
    if (const CodexCompletedTurnState *completed = completedTurn(threadId, turnId))
        return completed->logicalTurnId;
    return turnId;
}

// The pointer leads into the table's own state and not to a copy, so use it before the next change
// to the table.
const QStringList *CodexTurnTable::reportedAgentMessages(const QString &threadId, const QString &turnId) const
{
    if (const CodexLogicalTurn logical = m_logicalTurnsByPhysicalId.value(turnId))
        return &logical->agentMessageKeys;
    if (const CodexCompletedTurnState *completed = completedTurn(threadId, turnId))
        return &completed->agentMessageKeys;
    return nullptr;
}

// Adds the key without looking for it first, so a caller that must not report twice checks
// reportedAgentMessages beforehand.
bool CodexTurnTable::reportAgentMessage(const QString &threadId, const QString &turnId, const QString &key)
{
    QStringList *keys = nullptr;
    if (const CodexLogicalTurn logical = m_logicalTurnsByPhysicalId.value(turnId))
        keys = &logical->agentMessageKeys;
    else if (CodexCompletedTurnState *completed = m_completedTurns.find(physicalTurnKey(threadId, turnId)))
        keys = &completed->agentMessageKeys;
    if (!keys)
        return false;
    keys->push_back(key);
    return true;
}

void CodexTurnTable::rememberAgentMessagePhase(const QString &key, const QString &phase)
{
    m_agentMessagePhases.insert(key, phase);
}

void CodexTurnTable::forgetAgentMessagePhase(const QString &key)
{
    m_agentMessagePhases.remove(key);
}

// ---- Activity ----------------------------------------------------------------------------

void CodexTurnTable::apply(const CodexTurnTableChanges &changes, const DateTime &now)
{
    // touch can match a blank turn id to the one running turn; the steps below use the id exactly
    // as given.
    if (!changes.activity.isEmpty())
        touch(changes.turnId, changes.activity, now);
    if (changes.capacityError)
        recordCapacityError(changes.turnId, *changes.capacityError);
    if (!changes.reportedAgentMessage.isEmpty())
        reportAgentMessage(changes.threadId, changes.turnId, changes.reportedAgentMessage);
    if (changes.rememberedPhase)
        rememberAgentMessagePhase(changes.rememberedPhase->first, changes.rememberedPhase->second);
    if (!changes.forgottenPhase.isEmpty())
        forgetAgentMessagePhase(changes.forgottenPhase);
}

void CodexTurnTable::touch(const QString &turnId, const QString &eventName, const DateTime &now)
{
    QString id = turnId.trimmed();
    // Some notifications name no turn; with one turn running it is theirs.
    if (id.isEmpty() && m_turnDiagnostics.size() == 1)
        id = m_turnDiagnostics.keys().constFirst();
    // An id without an entry, such as that of a turn already taken out, changes nothing.
    if (CodexTurnDiagnosticState *state = m_turnDiagnostics.find(id))
        state->touch(eventName, now);
}
