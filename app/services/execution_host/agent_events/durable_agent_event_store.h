#pragma once

#include "core/broadcast.h"
#include "core/json.h"
#include "core/lifetime.h"
#include "services/desktop/local_cache_cipher.h"
#include "services/execution_host/agent_events/durable_agent_event_job.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

class AgentDiagnosticLogService;
class Clock;
class SqliteDatabase;

// A row that the store itself found unreadable and turned into a permanent
// failure, so that whoever waits for the item can stop waiting.
struct DurableAgentEventUnreadableRow {
    QString scopeHash;
    QString eventId;
    QString sessionId;
    // "local agent event payload cannot be decrypted" or "invalid local agent
    // event payload".
    QString error;
};

// The persistent half of the durable agent-event queue: every item that must
// reach the cloud, in one SQLite file, until the cloud has committed it or its
// failure is permanent. Items are grouped into scopes (the SHA-256 of a scope
// key); within a scope they form one ordered queue whose oldest live item is
// the only one ever due. Payloads are stored sealed by the local cache cipher.
//
// The file opens on the first operation (pragmas on every open, the table on
// a new file) and stays open until close(). Operations on one file run one
// after another in this process, across store objects, so that a transaction
// that waits for the cipher never meets another writer of this process.
// SQLite and file errors reach the caller unchanged.
class DurableAgentEventStore {
public:
    struct Cipher {
        LocalCacheCipher::Encryptor encrypt;
        LocalCacheCipher::Decryptor decrypt;
    };

    // The clock gives "now" (epoch milliseconds of its wall time); it and
    // the log must outlive the store. Unreadable rows are reported in the log.
    DurableAgentEventStore(QString databasePath, Cipher cipher, Clock &clock, AgentDiagnosticLogService &diagnostics);
    ~DurableAgentEventStore();
    DurableAgentEventStore(const DurableAgentEventStore &) = delete;
    DurableAgentEventStore &operator=(const DurableAgentEventStore &) = delete;

    // "<root>/Tovira/reliable_delivery/agent_events.db".
    static QString defaultDatabasePath(const QString &applicationSupportRoot);

    const QString &databasePath() const { return m_databasePath; }

    // Lower-case hex SHA-256 of the trimmed key; "" for a blank key.
    static QString scopeHash(const QString &scopeKey);
    // The store's own comparison form of a payload: keys sorted by UTF-16 code
    // units at every level, compact, minimal escaping, non-ASCII as it is.
    // Not the cloud's canonical JSON.
    static QString canonicalJson(const Json &payload);
    // Trimmed and cut to at most 1,000 UTF-16 code units, never inside a
    // surrogate pair.
    static QString boundedError(const QString &error);

    // Rows that the store turned permanent because it could not read them;
    // published after the change is committed.
    Broadcast<DurableAgentEventUnreadableRow> &unreadableRows() { return m_unreadableRows; }

    QCoro::Task<void> open();
    // Adds the item, or re-arms the identical item (same payload and session)
    // at its place in the queue, whatever its state. ArgumentError "eventId
    // and sessionId are required" or "scopeKey is required"; StateError
    // "event_id was reused with different payload" for the same event id with
    // another payload or session. Nothing is written on failure.
    QCoro::Task<void> enqueue(QString eventId, Json payload, QString scopeKey, QString sessionId);
    // The head of the scope's live queue when it is pending and due at `nowMs`
    // (at most one job). A head that cannot be decrypted or is not a JSON
    // object becomes a permanent failure and no job is returned.
    QCoro::Task<QList<DurableAgentEventJob>> dueJobs(qint64 nowMs, QString scopeKey);
    // pending → sending; any other state is left alone.
    QCoro::Task<void> markSending(QString eventId, QString scopeKey);
    QCoro::Task<void> removeCommitted(QString eventId, QString scopeKey);
    QCoro::Task<void> markPermanentFailure(QString error, QString eventId, QString scopeKey);
    QCoro::Task<void> scheduleRetry(QString error, QString eventId, qint64 nextAttemptAtMs, QString scopeKey);
    // Every "sending" row of the scope back to pending, due at once: their
    // delivery was cut off with the process that ran it.
    QCoro::Task<void> resetInterruptedSending(QString scopeKey);
    // Puts a new lease into a stored command result or turn finalization and
    // re-arms it, in one transaction that changes nothing on failure:
    // ArgumentError "leaseToken is required"; StateError "terminal receipt is
    // missing" or "terminal receipt identity does not match assignment";
    // FormatError "terminal receipt cannot be decrypted" (the row itself
    // becomes a permanent failure then, as it would at the head).
    QCoro::Task<void> rebindFinalizationLease(qint64 assignmentGeneration, QString commandId, QString finalizationId,
                                              QString leaseToken, QString scopeKey, QString sessionId,
                                              QString workerId);
    // Re-arms a finalization that an older cloud refused for the size of its
    // error detail (more than 4,000 and at most 65,536 UTF-8 bytes); false
    // when the job does not qualify.
    QCoro::Task<bool> retryLegacyErrorLimitReceipt(DurableAgentEventJob job, QString scopeKey);
    // Every readable row of the scope, in queue order, whatever its state. A
    // row that cannot be decrypted or is not a JSON object is left out,
    // reported, and marked a permanent failure.
    QCoro::Task<QList<DurableAgentEventJob>> persistedJobs(QString scopeKey);
    // Pending and sending rows of the scope.
    QCoro::Task<qint64> pendingCount(QString scopeKey);
    // Closes the file once the operations handed in before have run; a later
    // operation opens it again.
    QCoro::Task<void> close();

private:
    using Operation = std::function<QCoro::Task<void>(SqliteDatabase &)>;

    struct Decoded;

    // Runs the operation on the open database in this file's turn.
    QCoro::Task<void> inTurn(Operation operation);
    static QCoro::Task<void> takeTurn(DurableAgentEventStore *self, LifetimeToken alive, Operation operation);
    void openDatabase();
    qint64 nowMs() const;

    // The row's payload decrypted and parsed, or why it cannot be.
    QCoro::Task<Decoded> unseal(QString sealed);
    // Marks the row permanent with the reason, reports it and publishes it.
    void markUnreadable(SqliteDatabase &db, const QString &scopeHash, const QString &eventId,
                        const QString &sessionId, const QString &reason, bool alreadyPermanent);
    QCoro::Task<void> rebindInTurn(SqliteDatabase &db, qint64 assignmentGeneration, QString commandId,
                                   QString finalizationId, QString leaseToken, QString scopeHash,
                                   QString sessionId, QString workerId);

    QString m_databasePath;
    Cipher m_cipher;
    Clock &m_clock;
    AgentDiagnosticLogService &m_diagnostics;
    std::unique_ptr<SqliteDatabase> m_database;
    Broadcast<DurableAgentEventUnreadableRow> m_unreadableRows{BroadcastDelivery::synchronous};
    Lifetime m_lifetime;
};
