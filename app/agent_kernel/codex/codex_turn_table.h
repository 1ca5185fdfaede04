#pragma once

#include "agent_kernel/kernel_execution_environment.h"
#include "agent_kernel/kernel_turn.h"
#include "core/completer.h"
#include "core/date_time.h"
#include "core/json_object.h"
#include "core/ordered_map.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>
#include <optional>
#include <utility>

// The work of one startTurn: one or more physical turns (turn/start calls),
// the first and the ones started after the model was at capacity.
struct CodexLogicalTurnState {
    QString sessionId;
    QString threadId;
    QString commandId;
    QString cwd;
    QString model;
    QString effort;
    std::optional<KernelExecutionEnvironment> executionEnvironment;
    Completer<KernelTurnResult> completion;
    // Completing it ends a capacity-retry wait early.
    Completer<void> retryWait;
    QStringList physicalTurnIds;
    QStringList completedPhysicalTurnIds;
    QStringList agentMessageKeys;
    QList<JsonObject> queuedSteerInput;
    // "" until the first physical turn is accepted, then never changed.
    QString logicalTurnId;
    QString queuedSteerMessageId;
    QString lastError;
    JsonObject lastCompletion;
    int attempts = 0;
    bool retryPending = false;
    bool interrupted = false;
};
using CodexLogicalTurn = std::shared_ptr<CodexLogicalTurnState>;

// What a translated notification changes in the table, applied at once.
struct CodexTurnTableChanges {
    QString threadId;
    QString turnId;
    // The event name the turn's activity counts; empty: not counted.
    QString activity;
    // A capacity error kept for the turn's completion.
    std::optional<JsonObject> capacityError;
    // The key of an agent message reported now: it is not reported again.
    QString reportedAgentMessage;
    // The phase of an agent message, kept for its deltas and completion.
    std::optional<std::pair<QString, QString>> rememberedPhase;
    // The key of a completed agent message whose phase is not needed any more.
    QString forgottenPhase;

    friend bool operator==(const CodexTurnTableChanges &, const CodexTurnTableChanges &) = default;
};

// The activity of one accepted physical turn, for its heartbeat records.
struct CodexTurnDiagnosticState {
    QString sessionId;
    QString threadId;
    QString commandId;
    DateTime startedAt;
    DateTime lastEventAt;
    QString lastEvent;
    qint64 agentDeltaCount = 0;
    qint64 reasoningDeltaCount = 0;
    qint64 commandDeltaCount = 0;
    qint64 itemStartedCount = 0;
    qint64 itemCompletedCount = 0;
    qint64 serverRequestCount = 0;

    // Sets the last event and bumps the counter the event name selects.
    void touch(const QString &eventName, const DateTime &now);
};

// What is kept of a physical turn after its logical turn ended: late events
// still carry the logical id, and a finished message is not reported twice.
struct CodexCompletedTurnState {
    QString logicalTurnId;
    QStringList agentMessageKeys;
};

// What a turn/completed notification means, decided by the table.
struct CodexTurnCompletion {
    enum class Kind {
        // No turn id, or the turn was over already.
        ignored,
        // A running turn's id on another thread.
        mismatched,
        // Before the turn/start answer: kept until the turn is accepted.
        early,
        // A second completion of a physical turn of a running logical turn.
        duplicate,
        // The turn ends with the reported status.
        finished,
        // A capacity failure of an interrupted logical turn: it ends
        // interrupted.
        interrupted,
        // A capacity failure: the logical turn starts another physical turn.
        capacity,
    };

    Kind kind = Kind::ignored;
    QString threadId;
    QString turnId;
    // The session of the thread; empty when no session is bound to it.
    QString sessionId;
    // "completed" when the app server gave none.
    QString status;
    QString errorText;
    CodexLogicalTurn logical;
    // How the table stood when it arrived, for its record.
    bool matched = false;
    QString expectedTurnId;
    qsizetype pendingCompletions = 0;
};

// A physical turn taken out of the table as it ends.
struct CodexFinishedTurn {
    QString turnId;
    CodexLogicalTurn logical;
    std::optional<Completer<KernelTurnResult>> completion;
    std::optional<CodexTurnDiagnosticState> diagnostics;
};

// The next physical turn of a logical turn after a capacity failure.
struct CodexRetryRequest {
    QList<JsonObject> input;
    QString clientUserMessageId;
    // Steer inputs it carries; they leave the queue once the turn is accepted.
    qsizetype steerCount = 0;
};

// What stop() ends: every logical turn and every waiting completion.
struct CodexStoppedTurns {
    QList<CodexLogicalTurn> logicalTurns;
    QList<Completer<KernelTurnResult>> completions;
};

// The Codex kernel's turns as the adapter knows them: which session each
// thread serves, the logical turns of the sessions and their physical turns,
// completions that arrived before turn/start answered, the memory of the
// last finished turns, the agent messages already reported and the steers
// queued for a capacity retry. Synchronous and without I/O: the adapter asks
// it, changes it, and does the talking and recording itself.
//
// A completion is completed by the table only as the last step of a call,
// since its waiters run inside complete().
class CodexTurnTable {
public:
    static constexpr int kMaxCompletedTurns = 512;

    static QString physicalTurnKey(const QString &threadId, const QString &turnId);
    static QString agentMessageKey(const QString &threadId, const QString &turnId, const QString &itemId);
    // The app server's text for a model at capacity; the failure text of a
    // capacity failure that came without one.
    static QString capacitySentence();
    // The capacity text, case-insensitively.
    static bool isModelCapacityError(const QString &message);

    // ---- Threads and sessions -------------------------------------------

    void bindThread(const QString &threadId, const QString &sessionId);
    void unbindThread(const QString &threadId);
    // Empty when no session is bound to the thread.
    QString sessionOfThread(const QString &threadId) const;
    // A thread bound to the session; empty when none.
    QString threadOfSession(const QString &sessionId) const;

    // ---- Logical turns ----------------------------------------------------

    // The session's logical turn runs from now on.
    void beginLogicalTurn(const CodexLogicalTurn &logical);
    bool hasLogicalTurn(const QString &sessionId) const { return m_logicalTurns.contains(sessionId); }
    CodexLogicalTurn logicalTurnOfSession(const QString &sessionId) const { return m_logicalTurns.value(sessionId); }
    CodexLogicalTurn logicalTurnOfPhysical(const QString &physicalTurnId) const;
    // In the table and not completed.
    bool isActive(const CodexLogicalTurn &logical) const;
    // Active and not interrupted: a turn/start answer for it is accepted.
    bool wantsPhysicalTurn(const CodexLogicalTurn &logical) const;
    // Nothing runs: no logical turn and no active physical turn.
    bool isIdle() const { return m_logicalTurns.isEmpty() && m_activeTurnIds.isEmpty(); }

    // The session's active turn id: its physical turn, or during a capacity
    // wait its logical turn id. Empty when none.
    QString activeTurnId(const QString &sessionId) const { return m_activeTurnIds.value(sessionId); }
    qsizetype activeTurnCount() const { return m_activeTurnIds.size(); }
    qsizetype pendingCompletionCount() const { return m_completions.size(); }
    // (session id, active turn id), oldest first.
    QList<std::pair<QString, QString>> activeTurns() const { return m_activeTurnIds.entries(); }

    // Binds an accepted physical turn to its logical turn; gives the
    // completion that arrived before the turn/start answer, if one did.
    std::optional<JsonObject> acceptPhysicalTurn(const CodexLogicalTurn &logical, const QString &physicalTurnId,
                                                 const DateTime &now);

    // Marks the logical turn interrupted and ends a capacity wait; the
    // logical turn of the session, null when it has none.
    CodexLogicalTurn interrupt(const QString &sessionId);

    // ---- Completion -------------------------------------------------------

    // Takes in a turn/completed notification's params: keeps an early one,
    // counts the physical turn as completed, and says what follows.
    CodexTurnCompletion receiveCompletion(const JsonObject &params);
    // Takes the physical turn's completion and activity out of the table.
    CodexFinishedTurn takeFinishedTurn(const QString &physicalTurnId);
    // Completes what takeFinishedTurn took: the whole logical turn, or a
    // lone physical turn.
    void completeFinishedTurn(const CodexFinishedTurn &finished, const KernelTurnResult &result);
    // Remembers its physical turns as finished, removes it, and completes it
    // (once; later calls do nothing).
    void completeLogicalTurn(const CodexLogicalTurn &logical, const KernelTurnResult &result);
    // Removes the logical turn and everything kept for its physical turns,
    // and ends its capacity wait. Its completion is left alone.
    void removeLogicalTurn(const CodexLogicalTurn &logical);
    // Every logical turn is marked interrupted, its capacity wait ended, and
    // the table emptied, except for the threads' sessions. The caller
    // completes what is returned.
    CodexStoppedTurns stopAll();

    // ---- Capacity retry and steer -----------------------------------------

    // A capacity failure of the physical turn: the logical turn waits for
    // its next attempt. Gives the failed turn's activity.
    std::optional<CodexTurnDiagnosticState> beginCapacityRetry(const CodexLogicalTurn &logical,
                                                               const JsonObject &params, const QString &errorText,
                                                               const QString &physicalTurnId);
    // A capacity error reported for a turn before its completion.
    void recordCapacityError(const QString &turnId, const JsonObject &error);
    // The request of the next physical turn: the resume prompt and the
    // queued steers.
    CodexRetryRequest nextRetryRequest(const CodexLogicalTurn &logical) const;
    // The retry was accepted: the steers it carried leave the queue.
    void retryAccepted(const CodexLogicalTurn &logical, const CodexRetryRequest &request);
    // Queues the steer when the session's logical turn waits for a retry;
    // gives that logical turn, null when it did not take the steer.
    CodexLogicalTurn queueSteer(const QString &sessionId, const QList<JsonObject> &input, const QString &messageId);

    // ---- Finished turns and agent messages ---------------------------------

    const CodexCompletedTurnState *completedTurn(const QString &threadId, const QString &turnId) const;
    // The id events of the physical turn carry: its logical turn's id when
    // it has one (running or finished), else its own.
    QString eventTurnId(const QString &threadId, const QString &turnId) const;
    // The agent-message keys already reported for the physical turn's
    // logical turn; null when the turn is unknown.
    const QStringList *reportedAgentMessages(const QString &threadId, const QString &turnId) const;
    // Adds the key to them; false when the turn is unknown.
    bool reportAgentMessage(const QString &threadId, const QString &turnId, const QString &key);
    QString agentMessagePhase(const QString &key) const { return m_agentMessagePhases.value(key); }
    void rememberAgentMessagePhase(const QString &key, const QString &phase);
    void forgetAgentMessagePhase(const QString &key);

    // ---- Activity ---------------------------------------------------------

    void apply(const CodexTurnTableChanges &changes, const DateTime &now);

    // Counts the event for the physical turn; a blank id counts for the one
    // running turn when exactly one runs.
    void touch(const QString &turnId, const QString &eventName, const DateTime &now);
    // Copies, in the order the turns were accepted.
    QList<std::pair<QString, CodexTurnDiagnosticState>> activity() const { return m_turnDiagnostics.entries(); }

private:
    QHash<QString, QString> m_threadSessions;
    QHash<QString, CodexLogicalTurn> m_logicalTurns;
    QHash<QString, CodexLogicalTurn> m_logicalTurnsByPhysicalId;
    // Walked in insertion order after a transport failure.
    OrderedMap<QString> m_activeTurnIds;
    // Physical turn id -> its logical turn's completion, while it runs.
    QHash<QString, Completer<KernelTurnResult>> m_completions;
    QHash<QString, JsonObject> m_earlyCompletions;
    OrderedMap<CodexTurnDiagnosticState> m_turnDiagnostics;
    // The oldest entries are dropped beyond kMaxCompletedTurns.
    OrderedMap<CodexCompletedTurnState> m_completedTurns;
    QHash<QString, JsonObject> m_capacityErrors;
    QHash<QString, QString> m_agentMessagePhases;
};
