/*
 * Keeps a queue of encrypted event payloads in an SQLite file, split into scopes by a hash of the
 * scope key. Public operations pack their work into a closure and hand it to the turn queue of the
 * file, where the database is opened on demand and the closure runs alone among the stores of this
 * process. A row starts as pending, becomes sending while it is delivered, and is then deleted,
 * made pending again with a later due time, or kept as a permanent failure. Code that waits for
 * the cipher must check the lifetime token before it touches the store again.
 */
#include "services/execution_host/agent_events/durable_agent_event_store.h"

#include "core/clock.h"
#include "core/errors.h"
#include "core/keyed_serial_chain.h"
#include "core/sqlite_database.h"
#include "core/sha256.h"
#include "core/text.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"
#include "services/execution_host/agent_events/turn_finalization_protocol.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr qsizetype kMaxErrorLength = 1000;
// The turns order work inside this process only; this wait is for locks that another process may
// hold on the file.
constexpr std::chrono::milliseconds kBusyTimeout = 5s;
// Error details above this were refused by older clouds (HTTP 422).
constexpr qsizetype kLegacyErrorDetailBytes = 4000;

// These texts are also compared, not just shown: rebindInTurn picks its error by them and
// persistedJobs looks for them in last_error. With a changed wording, rows marked earlier would be
// marked once more and their attempt_count raised.
const QString kCannotDecrypt = QStringLiteral("local agent event payload cannot be decrypted");
const QString kNotAnObject = QStringLiteral("invalid local agent event payload");
const QString kIdentityMismatch = QStringLiteral("terminal receipt identity does not match assignment");

// Operations on one file wait for each other across store objects, so the
// map is the process's, keyed by the absolute path.
KeyedSerialChain<QString> &agentEventFileTurns()
{
    // Built on first use and shared by all store objects, so two stores on one path queue behind
    // each other.
    static KeyedSerialChain<QString> turns;
    return turns;
}

StateError agentEventStoreGone()
{
    return StateError(QStringLiteral("The agent event store was destroyed"));
}

void createAgentEventTable(SqliteDatabase &db)
{
    // AUTOINCREMENT never gives a number twice, so queue_seq stays the order of arrival even after
    // the newest row was deleted. The UNIQUE pair lets the same event id exist in two scopes but
    // only once in each.
    db.exec("CREATE TABLE durable_agent_events ("
            " queue_seq INTEGER PRIMARY KEY AUTOINCREMENT,"
            " scope_hash TEXT NOT NULL,"
            " event_id TEXT NOT NULL,"
            " session_id TEXT NOT NULL,"
            " payload TEXT NOT NULL,"
            " payload_hash TEXT NOT NULL,"
            " state TEXT NOT NULL DEFAULT 'pending'"
            "  CHECK (state IN ('pending', 'sending', 'permanent_failure')),"
            " attempt_count INTEGER NOT NULL DEFAULT 0 CHECK (attempt_count >= 0),"
            " next_attempt_at INTEGER NOT NULL DEFAULT 0,"
            " created_at INTEGER NOT NULL,"
            " updated_at INTEGER NOT NULL,"
            " last_error TEXT NOT NULL DEFAULT '',"
            " UNIQUE (scope_hash, event_id));"
            "CREATE INDEX durable_agent_events_due"
            " ON durable_agent_events (scope_hash, state, next_attempt_at, created_at)");
}

// The head of a scope's queue is its oldest row that has not failed for
// good; every delivery asks for it. Without this index the question reads
// every row of the scope, and a backlog of N items costs N² to deliver.
void addLiveHeadIndex(SqliteDatabase &db)
{
    // SQLite uses a partial index only where the query implies its condition, so the inner query
    // of dueJobs has to keep the same test on state.
    db.exec("CREATE INDEX durable_agent_events_live"
            " ON durable_agent_events (scope_hash, queue_seq) WHERE state <> 'permanent_failure'");
}

// Rebuilds the value with the members of its objects in sorted order, at all depths, while arrays
// keep their order. {"b":1,"a":2} and {"a":2,"b":1} both insert "a" first, so equal payloads get
// equal text and an equal hash.
Json canonicalForm(const Json &value)
{
    if (value.is_object()) {
        struct Member {
            // Ordered by its UTF-16 reading; written with its own bytes, so
            // that a key with a leading byte order mark neither loses it nor
            // collides with the same key without one.
            QString order;
            // Both pointers lead into the value being sorted, which outlives this list and is not
            // changed meanwhile.
            const std::string *key;
            const Json *value;
        };
        std::vector<Member> members;
        members.reserve(value.size());
        for (auto it = value.begin(); it != value.end(); ++it)
            members.push_back({utf8Text(QByteArrayView(it.key().data(), qsizetype(it.key().size()))), &it.key(),
                               &it.value()});
        // QString orders by UTF-16 code units.
        std::sort(members.begin(), members.end(), [](const Member &a, const Member &b) { return a.order < b.order; });
        Json object = Json::object();
        for (const Member &member : members)
            object[*member.key] = canonicalForm(*member.value);
        return object;
    }
    if (value.is_array()) {
        Json array = Json::array();
        for (const Json &element : value)
            array.push_back(canonicalForm(element));
        return array;
    }
    return value;
}

// Copies of a row's columns, so that the select can end before the cipher is awaited.
struct StoredRow {
    QString eventId{};
    QString sessionId{};
    QString sealed{};
    qint64 attemptCount = 0;
    QString state{};
    QString lastError{};
};

} // namespace

struct DurableAgentEventStore::Decoded {
    std::optional<Json> payload;
    // kCannotDecrypt or kNotAnObject when there is no payload.
    QString failure;
};

// The path is made absolute and tidied because it is also the key of the turn queue:
// "/a/b/../x.db" and "/a/x.db" must wait for each other.
DurableAgentEventStore::DurableAgentEventStore(QString databasePath, Cipher cipher, Clock &clock,
                                               AgentDiagnosticLogService &diagnostics)
    : m_databasePath(QDir::cleanPath(QFileInfo(databasePath).absoluteFilePath()))
    , m_cipher(std::move(cipher))
    , m_clock(clock)
    , m_diagnostics(diagnostics)
{
}

DurableAgentEventStore::~DurableAgentEventStore() = default;

QString DurableAgentEventStore::defaultDatabasePath(const QString &applicationSupportRoot)
{
    return QDir(applicationSupportRoot).absoluteFilePath(QStringLiteral("Tovira/reliable_delivery/agent_events.db"));
}

// Trims first, so " a " and "a" are one scope. A blank key gives an empty hash, which enqueue
// refuses, so the other operations find no rows under it.
QString DurableAgentEventStore::scopeHash(const QString &scopeKey)
{
    const QString trimmed = scopeKey.trimmed();
    return trimmed.isEmpty() ? QString() : sha256Hex(trimmed.toUtf8());
}

// The one text form that is both hashed and encrypted; enqueue and rebindInTurn must share it, or
// a repeated item would look like a different payload.
QString DurableAgentEventStore::canonicalJson(const Json &payload)
{
    return json::dumpText(canonicalForm(payload));
}

QString DurableAgentEventStore::boundedError(const QString &error)
{
    return boundedText(error, kMaxErrorLength);
}

qint64 DurableAgentEventStore::nowMs() const
{
    return m_clock.now().millisecondsSinceEpoch();
}

// Queues the operation behind earlier work on the same file. The store may be destroyed while it
// waits, so the closure carries a lifetime token next to the pointer, and takeTurn is static so
// that it can test the token first.
QCoro::Task<void> DurableAgentEventStore::inTurn(Operation operation)
{
    return agentEventFileTurns().run(m_databasePath,
                           [self = this, alive = m_lifetime.token(), operation = std::move(operation)]() {
                               return takeTurn(self, alive, operation);
                           });
}

QCoro::Task<void> DurableAgentEventStore::takeTurn(DurableAgentEventStore *self, LifetimeToken alive,
                                                   Operation operation)
{
    // Has to come before any use of self, which may dangle by the time the turn begins.
    if (!alive)
        throw agentEventStoreGone();
    // Also true after close(), so a later operation opens the file again. If opening throws, the
    // operation does not run.
    if (!self->m_database)
        self->openDatabase();
    // The operation is a parameter held by this coroutine, which keeps its captures alive until it
    // ends. Operations are often coroutines themselves and read those captures after a suspension.
    co_await operation(*self->m_database);
}

void DurableAgentEventStore::openDatabase()
{
    // A connection of this object's own; a failed open leaves nothing behind
    // and the next operation tries again.
    m_database = SqliteDatabase::openDurable(m_databasePath, kBusyTimeout,
                                             {{1, createAgentEventTable}, {2, addLiveHeadIndex}});
}

// Decrypts and parses one stored payload, giving either an object or the reason why there is none.
// An exception from the cipher passes through instead, so the callers leave the row as it was.
// After the wait it touches no member; checking that the store still exists is left to the caller.
QCoro::Task<DurableAgentEventStore::Decoded> DurableAgentEventStore::unseal(QString sealed)
{
    // A copy held by this coroutine, so the callable survives the wait even if the store is
    // destroyed.
    const auto decrypt = m_cipher.decrypt;
    const std::optional<QString> text = co_await decrypt(sealed);
    Decoded decoded;
    if (!text) {
        decoded.failure = kCannotDecrypt;
        co_return decoded;
    }
    std::optional<Json> value = json::parse(*text);
    // Text that does not parse and valid JSON of another kind, such as [1], end the same way.
    if (!value || !value->is_object()) {
        decoded.failure = kNotAnObject;
        co_return decoded;
    }
    decoded.payload = std::move(value);
    co_return decoded;
}

// Stops a row whose payload cannot be read, then logs and publishes it. With alreadyPermanent the
// row is left alone, so repeated listings do not raise attempt_count, but the report still goes
// out. It opens no transaction; a caller that has one must commit it to keep the mark.
void DurableAgentEventStore::markUnreadable(SqliteDatabase &db, const QString &scopeHash, const QString &eventId,
                                            const QString &sessionId, const QString &reason, bool alreadyPermanent)
{
    if (!alreadyPermanent) {
        db.cached("UPDATE durable_agent_events SET state = 'permanent_failure', attempt_count = attempt_count + 1,"
                   " updated_at = ?, last_error = ? WHERE scope_hash = ? AND event_id = ?")
            ->bind(1, nowMs())
            .bind(2, boundedError(reason))
            .bind(3, scopeHash)
            .bind(4, eventId)
            .step();
    }
    Json fields = Json::object();
    fields["event_id"] = json::fromString(eventId);
    fields["error"] = json::fromString(reason);
    m_diagnostics.record(QStringLiteral("agent_event_queue"), QStringLiteral("agent_event_unreadable"), fields,
                         {.level = QStringLiteral("error"), .sessionId = sessionId});
    m_unreadableRows.publish({scopeHash, eventId, sessionId, reason});
}

QCoro::Task<void> DurableAgentEventStore::open()
{
    // Does nothing itself: takeTurn opens the database before it runs an operation, so errors from
    // opening reach the caller of open().
    Operation nothing = [](SqliteDatabase &) -> QCoro::Task<void> { co_return; };
    co_await inTurn(std::move(nothing));
}

// Adds an item, or makes a known one due again if its payload and session are the same. The cipher
// runs before the turn is taken, so a slow encryption does not hold up other work on the file; the
// lookup and the write then share one transaction.
QCoro::Task<void> DurableAgentEventStore::enqueue(QString eventId, Json payload, QString scopeKey, QString sessionId)
{
    const QString id = eventId.trimmed();
    const QString session = sessionId.trimmed();
    if (id.isEmpty() || session.isEmpty())
        throw ArgumentError(QStringLiteral("eventId and sessionId are required"));
    const QString hash = scopeHash(scopeKey);
    if (hash.isEmpty())
        throw ArgumentError(QStringLiteral("scopeKey is required"));
    const QString canonical = canonicalJson(payload);
    // Taken from the plain text, so a repeat is recognised without decrypting the stored row.
    const QString payloadHash = sha256Hex(canonical.toUtf8());
    const LifetimeToken alive = m_lifetime.token();
    const auto encrypt = m_cipher.encrypt;
    const QString sealed = co_await encrypt(canonical);
    if (!alive)
        throw agentEventStoreGone();

    Operation write = [this, id, session, hash, payloadHash, sealed](SqliteDatabase &db) -> QCoro::Task<void> {
        const qint64 now = nowMs();
        // Immediate mode takes the write lock before the lookup, so no other connection can add
        // the same id between the select and the insert.
        SqliteTransaction transaction(db, SqliteTransaction::Mode::immediate);
        std::optional<std::pair<QString, QString>> stored;
        {
            SqliteCachedStatement select = db.cached("SELECT payload_hash, session_id FROM durable_agent_events"
                                                " WHERE scope_hash = ? AND event_id = ? LIMIT 1");
            select->bind(1, hash).bind(2, id);
            if (select->step())
                stored.emplace(select->columnText(0), select->columnText(1));
        }
        if (!stored) {
            db.cached("INSERT INTO durable_agent_events (scope_hash, event_id, session_id, payload, payload_hash,"
                       " state, attempt_count, next_attempt_at, created_at, updated_at, last_error)"
                       " VALUES (?, ?, ?, ?, ?, 'pending', 0, 0, ?, ?, '')")
                ->bind(1, hash)
                .bind(2, id)
                .bind(3, session)
                .bind(4, sealed)
                .bind(5, payloadHash)
                .bind(6, now)
                .bind(7, now)
                .step();
        } else if (stored->first == payloadHash && stored->second == session) {
            // Revives a permanent failure too. The row keeps its queue_seq and attempt_count, so
            // an item that failed three times returns to its old place with a count of 3; the
            // sealed payload stays because its plain text is the same.
            db.cached("UPDATE durable_agent_events SET state = 'pending', next_attempt_at = 0, updated_at = ?,"
                       " last_error = '' WHERE scope_hash = ? AND event_id = ?")
                ->bind(1, now)
                .bind(2, hash)
                .bind(3, id)
                .step();
        } else {
            // Nothing has been written at this point, so the stored row keeps its payload and
            // state.
            throw StateError(QStringLiteral("event_id was reused with different payload"));
        }
        transaction.commit();
        co_return;
    };
    co_await inTurn(std::move(write));
}

// Gives at most one job. With row 1 failed for good, row 2 due at 500 and row 3 due at 0, a call
// at 400 gives nothing and a call at 500 gives row 2. An unreadable head also gives an empty list,
// but it is marked as failed, so the next call looks at the row behind it.
QCoro::Task<QList<DurableAgentEventJob>> DurableAgentEventStore::dueJobs(qint64 nowMs, QString scopeKey)
{
    // An operation returns no value, so it leaves its result in an object that both sides share.
    auto jobs = std::make_shared<QList<DurableAgentEventJob>>();
    const QString hash = scopeHash(scopeKey);
    Operation read = [this, alive = m_lifetime.token(), jobs, hash, nowMs](SqliteDatabase &db) -> QCoro::Task<void> {
        StoredRow row;
        {
            // Only the oldest live row can be due: a sending or waiting head
            // holds back the rows behind it, a permanent failure does not.
            SqliteCachedStatement select = db.cached(
                "SELECT event_id, session_id, payload, attempt_count FROM durable_agent_events"
                " WHERE scope_hash = ?1 AND state = 'pending' AND next_attempt_at <= ?2"
                " AND queue_seq = (SELECT MIN(queue_seq) FROM durable_agent_events"
                "  WHERE scope_hash = ?1 AND state <> 'permanent_failure')"
                " ORDER BY queue_seq ASC LIMIT 1");
            // This nowMs is the caller's argument, not the member function; it must count from the
            // same epoch as the times given to scheduleRetry.
            select->bind(1, hash).bind(2, nowMs);
            if (!select->step())
                co_return;
            row = {select->columnText(0), select->columnText(1), select->columnText(2), select->columnInt64(3)};
        }
        const Decoded decoded = co_await unseal(row.sealed);
        if (!alive)
            throw agentEventStoreGone();
        if (!decoded.payload) {
            markUnreadable(db, hash, row.eventId, row.sessionId, decoded.failure, false);
            co_return;
        }
        jobs->append({row.eventId, row.sessionId, JsonObject(*decoded.payload), row.attemptCount,
                      QStringLiteral("pending"), QString()});
    };
    co_await inTurn(std::move(read));
    co_return *jobs;
}

// Takes the item out of what dueJobs can return, while it still holds back the rows behind it. A
// row that is missing or not pending stays unchanged, and no error tells the caller so.
QCoro::Task<void> DurableAgentEventStore::markSending(QString eventId, QString scopeKey)
{
    Operation write = [this, id = eventId.trimmed(), hash = scopeHash(scopeKey)](SqliteDatabase &db) -> QCoro::Task<void> {
        db.cached("UPDATE durable_agent_events SET state = 'sending', updated_at = ?"
                   " WHERE scope_hash = ? AND event_id = ? AND state = 'pending'")
            ->bind(1, nowMs())
            .bind(2, hash)
            .bind(3, id)
            .step();
        co_return;
    };
    co_await inTurn(std::move(write));
}

// Deletes the row in whatever state it is, which lets the next one become the head. An id that is
// already gone is no error.
QCoro::Task<void> DurableAgentEventStore::removeCommitted(QString eventId, QString scopeKey)
{
    Operation write = [id = eventId.trimmed(), hash = scopeHash(scopeKey)](SqliteDatabase &db) -> QCoro::Task<void> {
        db.cached("DELETE FROM durable_agent_events WHERE scope_hash = ? AND event_id = ?")
            ->bind(1, hash)
            .bind(2, id)
            .step();
        co_return;
    };
    co_await inTurn(std::move(write));
}

// Keeps the row as a record but frees the queue behind it; enqueue with the same payload or a
// rebinding can make it pending again. All three parameters are strings and the error comes first,
// so a swapped call would still compile.
QCoro::Task<void> DurableAgentEventStore::markPermanentFailure(QString error, QString eventId, QString scopeKey)
{
    Operation write = [this, error = boundedError(error), id = eventId.trimmed(),
                       hash = scopeHash(scopeKey)](SqliteDatabase &db) -> QCoro::Task<void> {
        db.cached("UPDATE durable_agent_events SET state = 'permanent_failure', attempt_count = attempt_count + 1,"
                   " updated_at = ?, last_error = ? WHERE scope_hash = ? AND event_id = ?")
            ->bind(1, nowMs())
            .bind(2, error)
            .bind(3, hash)
            .bind(4, id)
            .step();
        co_return;
    };
    co_await inTurn(std::move(write));
}

// Puts the item back with a due time in milliseconds since the epoch. It keeps its queue_seq, so
// newer rows of the scope wait for it as well. Attempts are counted here and on failure, not in
// markSending.
QCoro::Task<void> DurableAgentEventStore::scheduleRetry(QString error, QString eventId, qint64 nextAttemptAtMs,
                                                        QString scopeKey)
{
    Operation write = [this, error = boundedError(error), id = eventId.trimmed(), nextAttemptAtMs,
                       hash = scopeHash(scopeKey)](SqliteDatabase &db) -> QCoro::Task<void> {
        db.cached("UPDATE durable_agent_events SET state = 'pending', attempt_count = attempt_count + 1,"
                   " next_attempt_at = ?, updated_at = ?, last_error = ? WHERE scope_hash = ? AND event_id = ?")
            ->bind(1, nextAttemptAtMs)
            .bind(2, nowMs())
            .bind(3, error)
            .bind(4, hash)
            .bind(5, id)
            .step();
        co_return;
    };
    co_await inTurn(std::move(write));
}

// Makes the sending rows of the scope due at once without counting an attempt. It cannot tell an
// abandoned row from one whose delivery is still running, so it must not be called during a
// delivery.
QCoro::Task<void> DurableAgentEventStore::resetInterruptedSending(QString scopeKey)
{
    Operation write = [this, hash = scopeHash(scopeKey)](SqliteDatabase &db) -> QCoro::Task<void> {
        db.cached("UPDATE durable_agent_events SET state = 'pending', next_attempt_at = 0, updated_at = ?"
                   " WHERE scope_hash = ? AND state = 'sending'")
            ->bind(1, nowMs())
            .bind(2, hash)
            .step();
        co_return;
    };
    co_await inTurn(std::move(write));
}

QCoro::Task<void> DurableAgentEventStore::rebindFinalizationLease(qint64 assignmentGeneration, QString commandId,
                                                                  QString finalizationId, QString leaseToken,
                                                                  QString scopeKey, QString sessionId,
                                                                  QString workerId)
{
    // Trimmed only for this test; the token is stored as given.
    if (leaseToken.trimmed().isEmpty())
        throw ArgumentError(QStringLiteral("leaseToken is required"));
    Operation rebind = [this, assignmentGeneration, commandId, finalizationId = finalizationId.trimmed(), leaseToken,
                        hash = scopeHash(scopeKey), sessionId = sessionId.trimmed(),
                        workerId](SqliteDatabase &db) -> QCoro::Task<void> {
        // Not a coroutine: it passes on the task of rebindInTurn, whose by-value parameters hold
        // their own copies across the cipher waits.
        return rebindInTurn(db, assignmentGeneration, commandId, finalizationId, leaseToken, hash, sessionId,
                            workerId);
    };
    co_await inTurn(std::move(rebind));
}

// Reads, decrypts, checks, changes and encrypts the receipt again within one transaction, so the
// row that was checked is the row that is written. A failed check leaves it unchanged, except that
// an unreadable receipt is marked.
QCoro::Task<void> DurableAgentEventStore::rebindInTurn(SqliteDatabase &db, qint64 assignmentGeneration,
                                                       QString commandId, QString finalizationId, QString leaseToken,
                                                       QString scopeHash, QString sessionId, QString workerId)
{
    const LifetimeToken alive = m_lifetime.token();
    // The turn keeps every other writer of this process away while the
    // transaction waits for the cipher.
    SqliteTransaction transaction(db, SqliteTransaction::Mode::immediate);
    StoredRow row;
    {
        SqliteCachedStatement select = db.cached("SELECT session_id, payload, state FROM durable_agent_events"
                                            " WHERE scope_hash = ? AND event_id = ? LIMIT 1");
        select->bind(1, scopeHash).bind(2, finalizationId);
        if (!select->step())
            throw StateError(QStringLiteral("terminal receipt is missing"));
        row.eventId = finalizationId;
        row.sessionId = select->columnText(0);
        row.sealed = select->columnText(1);
        row.state = select->columnText(2);
    }
    const Decoded decoded = co_await unseal(row.sealed);
    if (!alive)
        throw agentEventStoreGone();
    if (!decoded.payload) {
        markUnreadable(db, scopeHash, row.eventId, row.sessionId, decoded.failure,
                       row.state == QStringLiteral("permanent_failure"));
        // Must come before the throw, since leaving the function without a commit would lose the
        // mark just made.
        transaction.commit();
        throw FormatError(decoded.failure == kCannotDecrypt ? QStringLiteral("terminal receipt cannot be decrypted")
                                                            : QStringLiteral("invalid terminal receipt"));
    }
    Json payload = *decoded.payload;
    const Json *storedRequest = json::member(payload, "request");
    if (!storedRequest || !storedRequest->is_object())
        throw StateError(kIdentityMismatch);
    Json request = *storedRequest;

    const QString kind = json::text(payload, "delivery_kind");
    // The two kinds keep their generation in different places: a finalization inside the request,
    // a command result beside it. For a finalization the digest is also computed again from the
    // stored request and must match the stored one.
    const bool finalization =
        kind == QLatin1String(turn_finalization::kTurnFinalizeKind)
        && json::string(request, "finalization_id") == finalizationId
        && json::integer(request, "assignment_generation") == assignmentGeneration
        && turn_finalization::isFinalizationState(json::string(request, "state"))
        && json::string(request, "payload_sha256") == v1FinalizePayloadSha256(commandId, request);
    const bool commandResult = kind == QLatin1String(turn_finalization::kCommandResultKind)
                               && finalizationId == turn_finalization::commandResultEventId(commandId)
                               && json::integer(payload, "assignment_generation") == assignmentGeneration
                               && turn_finalization::isCommandResultStatus(json::string(request, "status"))
                               && json::string(request, "result").has_value();
    // A missing member reads as an empty optional, which equals no string, so an incomplete
    // receipt is refused like a foreign one.
    if (!(finalization || commandResult) || json::string(payload, "worker_id") != workerId
        || json::string(payload, "command_id") != commandId || row.sessionId != sessionId)
        throw StateError(kIdentityMismatch);

    // The lease token is the only member that changes.
    request["lease_token"] = json::fromString(leaseToken);
    payload["request"] = std::move(request);
    const QString canonical = canonicalJson(payload);
    const auto encrypt = m_cipher.encrypt;
    const QString sealed = co_await encrypt(canonical);
    if (!alive)
        throw agentEventStoreGone();
    // The hash has to change together with the payload. Later calls of enqueue are compared with
    // it, so one that carries the new lease counts as a repeat, and one that still carries a
    // different old lease is refused.
    db.cached("UPDATE durable_agent_events SET payload = ?, payload_hash = ?, state = 'pending', next_attempt_at = 0,"
               " updated_at = ?, last_error = '' WHERE scope_hash = ? AND event_id = ?")
        ->bind(1, sealed)
        .bind(2, sha256Hex(canonical.toUtf8()))
        .bind(3, nowMs())
        .bind(4, scopeHash)
        .bind(5, finalizationId)
        .step();
    transaction.commit();
}

// Makes a receipt pending again if it failed only because its error detail was too long for an
// older cloud. Gives false, with nothing changed, when a condition does not hold, and true once
// the row is due.
QCoro::Task<bool> DurableAgentEventStore::retryLegacyErrorLimitReceipt(DurableAgentEventJob job, QString scopeKey)
{
    // Relies on the wording of the stored error, where DurableAgentEventDeliveryException puts the
    // status before the body.
    if (job.state != QStringLiteral("permanent_failure") || !job.lastError.contains(QStringLiteral("HTTP 422"))
        || !job.lastError.contains(QStringLiteral("invalid_turn_request")))
        co_return false;
    const Json &payload = job.payload.json();
    if (json::text(payload, "delivery_kind") != QLatin1String(turn_finalization::kTurnFinalizeKind))
        co_return false;
    const Json *request = json::member(payload, "request");
    if (!request || !request->is_object())
        co_return false;
    const std::optional<QString> errorDetail = json::string(*request, "error_detail");
    if (!errorDetail)
        co_return false;
    // The limits count UTF-8 bytes, not characters: 1500 characters of three bytes each make 4500
    // and pass the lower limit, while exactly 4000 does not.
    const qsizetype bytes = errorDetail->toUtf8().size();
    if (bytes <= kLegacyErrorDetailBytes || bytes > turn_finalization::kMaxErrorDetailBytes)
        co_return false;
    const Json *generation = json::member(*request, "assignment_generation");
    if (!generation || !generation->is_number())
        co_return false;
    // Hands the receipt its own lease token back, so the rebinding serves to check the identity
    // and queue it again. The row is read afresh there, so a receipt deleted since the job was
    // listed ends in a StateError.
    co_await rebindFinalizationLease(json::asIntegerTruncating(*generation).value_or(0),
                                     json::textForm(payload, "command_id"), job.eventId,
                                     json::textForm(*request, "lease_token"), scopeKey, job.sessionId,
                                     json::textForm(payload, "worker_id"));
    co_return true;
}

// Lists the readable items of the scope in queue order, whatever their state.
QCoro::Task<QList<DurableAgentEventJob>> DurableAgentEventStore::persistedJobs(QString scopeKey)
{
    auto jobs = std::make_shared<QList<DurableAgentEventJob>>();
    const QString hash = scopeHash(scopeKey);
    Operation read = [this, alive = m_lifetime.token(), jobs, hash](SqliteDatabase &db) -> QCoro::Task<void> {
        std::vector<StoredRow> rows;
        {
            SqliteCachedStatement select =
                db.cached("SELECT event_id, session_id, payload, attempt_count, state, last_error"
                           " FROM durable_agent_events WHERE scope_hash = ? ORDER BY queue_seq ASC");
            select->bind(1, hash);
            // Collects all rows before the first is decrypted, so the select is finished when the
            // cipher is awaited and when markUnreadable updates the same table.
            while (select->step()) {
                rows.push_back({select->columnText(0), select->columnText(1), select->columnText(2),
                                select->columnInt64(3), select->columnText(4), select->columnText(5)});
            }
        }
        for (const StoredRow &row : rows) {
            const Decoded decoded = co_await unseal(row.sealed);
            if (!alive)
                throw agentEventStoreGone();
            if (!decoded.payload) {
                // One unreadable row must not hide the others: it is kept,
                // reported and left out.
                const bool marked = row.state == QStringLiteral("permanent_failure")
                                    && row.lastError == boundedError(decoded.failure);
                markUnreadable(db, hash, row.eventId, row.sessionId, decoded.failure, marked);
                continue;
            }
            jobs->append({row.eventId, row.sessionId, JsonObject(*decoded.payload), row.attemptCount, row.state,
                          row.lastError});
        }
    };
    co_await inTurn(std::move(read));
    co_return *jobs;
}

// Counts sending rows and those waiting for a retry too, so zero means that nothing of the scope
// is left to deliver.
QCoro::Task<qint64> DurableAgentEventStore::pendingCount(QString scopeKey)
{
    auto count = std::make_shared<qint64>(0);
    Operation read = [count, hash = scopeHash(scopeKey)](SqliteDatabase &db) -> QCoro::Task<void> {
        SqliteCachedStatement select = db.cached(
            "SELECT COUNT(*) FROM durable_agent_events WHERE scope_hash = ? AND state <> 'permanent_failure'");
        select->bind(1, hash);
        if (select->step() && !select->columnIsNull(0))
            *count = select->columnInt64(0);
        co_return;
    };
    co_await inTurn(std::move(read));
    co_return *count;
}

// Waits for the operations queued before it, then drops the connection. The store stays usable, as
// the next operation opens the file again.
QCoro::Task<void> DurableAgentEventStore::close()
{
    // In the file's turn, so that no operation loses its handle midway; it
    // does not open a closed file only to close it.
    const auto closeNow = [self = this, alive = m_lifetime.token()]() -> QCoro::Task<void> {
        // If the store is gone, its connection went with it and there is nothing left to close.
        if (alive)
            self->m_database.reset();
        co_return;
    };
    co_await agentEventFileTurns().run(m_databasePath, closeNow);
}
