#include "services/account_sync/account_local_database.h"

#include "core/errors.h"
#include "core/sqlite_database.h"
#include "core/sqlite_row.h"
#include <nlohmann/json.hpp>

namespace {

// A row is due when it is pending and its retry time has come, or leased
// past its deadline, or leased by another process run whatever its
// deadline: that run is over. ?1 is the caller's clock, ?2 its boot id,
// ?3 the most rows to take.
//
// Each query below reads an index in the order the claim needs or seeks a
// range of it, so that a claim reads about as many rows as it takes: one
// condition with OR made SQLite collect and sort every due row on each
// claim. "Another boot" is split into "<" and ">" to be a range of the
// lease index.

// Whether any lease has run out: three seeks of the lease index.
constexpr const char *kAnyExpiredLease =
    "SELECT EXISTS (SELECT 1 FROM reliable_outbox "
    "WHERE state = 'leased' AND lease_boot_id = ?2 AND lease_deadline_monotonic_ms <= ?1) "
    "OR EXISTS (SELECT 1 FROM reliable_outbox WHERE state = 'leased' AND lease_boot_id < ?2) "
    "OR EXISTS (SELECT 1 FROM reliable_outbox WHERE state = 'leased' AND lease_boot_id > ?2)";

// The due rows when no lease has run out, the common case: the pending
// rows in delivery order, read from the index alone, until the limit.
constexpr const char *kDuePendingRows =
    "SELECT event_id FROM reliable_outbox WHERE state = 'pending' AND next_retry_monotonic_ms <= ?1 "
    "ORDER BY created_at, event_id LIMIT ?3";

// All due rows: the pending ones merged with the expired leases, which
// are few and sorted on their own.
constexpr const char *kDueRows =
    "SELECT event_id, created_at FROM reliable_outbox "
    "WHERE state = 'pending' AND next_retry_monotonic_ms <= ?1 "
    "UNION ALL SELECT event_id, created_at FROM reliable_outbox "
    "WHERE state = 'leased' AND lease_boot_id = ?2 AND lease_deadline_monotonic_ms <= ?1 "
    "UNION ALL SELECT event_id, created_at FROM reliable_outbox WHERE state = 'leased' AND lease_boot_id < ?2 "
    "UNION ALL SELECT event_id, created_at FROM reliable_outbox WHERE state = 'leased' AND lease_boot_id > ?2 "
    "ORDER BY created_at, event_id LIMIT ?3";

// Leases one row on the condition that it is still due.
constexpr const char *kLeaseDueRow =
    "UPDATE reliable_outbox SET state = 'leased', lease_owner = ?3, lease_boot_id = ?2, "
    "lease_deadline_monotonic_ms = ?4, updated_at = ?5 WHERE event_id = ?6 "
    "AND ((state = 'pending' AND next_retry_monotonic_ms <= ?1) "
    "OR (state = 'leased' AND (lease_boot_id != ?2 OR lease_deadline_monotonic_ms <= ?1)))";

// What the holder of a lease needs of its row. A separate read costs less
// than RETURNING, which builds a temporary table on every run.
constexpr const char *kLeasedRow =
    "SELECT event_id, kind, session_id, client_turn_id, payload_cipher, payload_sha256, attempt_count, "
    "lease_owner, lease_boot_id FROM reliable_outbox WHERE event_id = ?";

void insertBareSession(SqliteDatabase &db, const QString &sessionId, qint64 at)
{
    db.cached("INSERT OR IGNORE INTO sessions (session_id, revision, deleted, last_message_seq, last_message_id, "
              "last_message_at, last_message_preview_cipher, updated_at) VALUES (?, 0, 0, 0, '', 0, '', ?)")
        ->bind(1, sessionId)
        .bind(2, at)
        .step();
}

struct LocalMessage {
    QString messageId;
    QString sessionId;
    QString clientMessageId;
    QString clientTurnId;
    QString turnId;
    QString bodyCipher;
    QString bodySha256;
    qint64 createdAt = 0;
};

void insertLocalMessage(SqliteDatabase &db, const LocalMessage &message, bool skipOnConflict)
{
    const QString sql = QStringLiteral("INSERT %1 INTO messages (message_id, session_id, message_seq, "
                                       "client_message_id, client_turn_id, turn_id, sender, body_cipher, body_sha256, "
                                       "body_id, body_state, status, revision, deleted, created_at, updated_at) "
                                       "VALUES (?, ?, NULL, ?, ?, ?, 'user', ?, ?, '', 'ready', 'queued_local', 0, 0, "
                                       "?, ?)")
                            .arg(skipOnConflict ? QStringLiteral("OR IGNORE") : QString());
    db.cached(sql)
        ->bind(1, message.messageId)
        .bind(2, message.sessionId)
        .bind(3, message.clientMessageId)
        .bind(4, message.clientTurnId)
        .bind(5, message.turnId)
        .bind(6, message.bodyCipher)
        .bind(7, message.bodySha256)
        .bind(8, message.createdAt)
        .bind(9, message.createdAt)
        .step();
}

void insertOutboxRow(SqliteDatabase &db, const ReliableOutboxEventEnqueue &row, qint64 createdAt, bool skipOnConflict)
{
    const QString sql = QStringLiteral("INSERT %1 INTO reliable_outbox (event_id, kind, session_id, client_turn_id, "
                                       "payload_cipher, payload_sha256, state, attempt_count, next_retry_monotonic_ms, "
                                       "lease_owner, lease_boot_id, lease_deadline_monotonic_ms, created_at, "
                                       "updated_at, last_error) VALUES (?, ?, ?, ?, ?, ?, 'pending', 0, 0, '', '', 0, "
                                       "?, ?, '')")
                            .arg(skipOnConflict ? QStringLiteral("OR IGNORE") : QString());
    db.cached(sql)
        ->bind(1, row.eventId)
        .bind(2, row.kind)
        .bind(3, row.sessionId)
        .bind(4, row.clientTurnId)
        .bind(5, row.payloadCipher)
        .bind(6, row.payloadSha256)
        .bind(7, createdAt)
        .bind(8, createdAt)
        .step();
}

// True when the row with this id holds the same item (kind, session, client
// turn id when compared, payload hash), false when there is none; StateError
// with the text when the id belongs to another item.
bool matchingOutboxRowExists(SqliteDatabase &db, const ReliableOutboxEventEnqueue &expected, bool compareClientTurnId,
                             const char *reusedText)
{
    SqliteCachedStatement select =
        db.cached("SELECT kind, session_id, client_turn_id, payload_sha256 FROM reliable_outbox WHERE event_id = ?");
    select->bind(1, expected.eventId);
    if (!select->step())
        return false;
    const bool same = select->columnText(0) == expected.kind && select->columnText(1) == expected.sessionId
        && (!compareClientTurnId || select->columnText(2) == expected.clientTurnId)
        && select->columnText(3) == expected.payloadSha256;
    if (!same)
        throw StateError(QString::fromLatin1(reusedText));
    return true;
}

// True when the message's id or its client id is taken by this same message
// (session, client turn, body hash), false when neither is taken; StateError
// when either belongs to another message.
bool matchingMessageExists(SqliteDatabase &db, const LocalMessage &message)
{
    SqliteCachedStatement existing =
        db.cached("SELECT message_id, session_id, client_turn_id, body_sha256 FROM messages "
                  "WHERE message_id = ? OR (session_id = ? AND client_message_id = ?)");
    existing->bind(1, message.messageId).bind(2, message.sessionId).bind(3, message.clientMessageId);
    bool found = false;
    while (existing->step()) {
        found = true;
        const bool same = existing->columnText(0) == message.messageId && existing->columnText(1) == message.sessionId
            && existing->columnText(2) == message.clientTurnId && existing->columnText(3) == message.bodySha256;
        if (!same)
            throw StateError(QStringLiteral("client message identity was reused"));
    }
    return found;
}

// The same item enqueued again is delivered again: a failure given up on
// before is retried, a lease of an earlier attempt no longer counts.
void resetOutboxRowForDelivery(SqliteDatabase &db, const QString &eventId, qint64 at)
{
    db.cached("UPDATE reliable_outbox SET state = 'pending', next_retry_monotonic_ms = 0, lease_owner = '', "
              "lease_boot_id = '', lease_deadline_monotonic_ms = 0, last_error = '', updated_at = ? WHERE event_id = ?")
        ->bind(1, at)
        .bind(2, eventId)
        .step();
}

// A new row for the item, or the same item's row made due again; the
// identity check only runs when the insert was refused.
void putOutboxRow(SqliteDatabase &db, const ReliableOutboxEventEnqueue &row, qint64 at, bool compareClientTurnId,
                  const char *reusedText)
{
    insertOutboxRow(db, row, at, true);
    if (db.changes() != 0)
        return;
    if (matchingOutboxRowExists(db, row, compareClientTurnId, reusedText))
        resetOutboxRowForDelivery(db, row.eventId, at);
    else
        insertOutboxRow(db, row, at, false); // refused for another reason: raises it
}

void updateSessionLastMessage(SqliteDatabase &db, const QString &sessionId, const QString &messageId,
                              const QString &preview, qint64 at)
{
    db.cached("UPDATE sessions SET last_message_id = ?, last_message_at = ?, last_message_preview_cipher = ?, "
              "updated_at = ? WHERE session_id = ?")
        ->bind(1, messageId)
        .bind(2, at)
        .bind(3, preview)
        .bind(4, at)
        .bind(5, sessionId)
        .step();
}

void failMessagesOfEvent(SqliteDatabase &db, const QString &eventId, qint64 at)
{
    db.prepare("UPDATE messages SET status = 'failed', updated_at = ? WHERE client_message_id = ?")
        .bind(1, at)
        .bind(2, eventId)
        .step();
}

void requireNotNegative(qint64 value, const char *name)
{
    if (value < 0)
        throw ArgumentError(QString::fromLatin1(name) + QStringLiteral(": must not be negative"));
}

} // namespace

QCoro::Task<void> AccountLocalDatabase::enqueueUserMessage(UserMessageEnqueue request)
{
    const QString sessionId = required(request.sessionId, QStringLiteral("sessionId"));
    const QString messageId = required(request.messageId, QStringLiteral("messageId"));
    const QString clientMessageId = required(request.clientMessageId, QStringLiteral("clientMessageId"));
    const QString clientTurnId = required(request.clientTurnId, QStringLiteral("clientTurnId"));
    const QString bodySha256 = requiredSha256(request.bodySha256, QStringLiteral("bodySha256"));
    const QString payloadSha256 =
        requiredSha256(request.createTurnPayloadSha256, QStringLiteral("createTurnPayloadSha256"));
    const LocalMessage message{
        .messageId = messageId,
        .sessionId = sessionId,
        .clientMessageId = clientMessageId,
        .clientTurnId = clientTurnId,
        .turnId = {},
        .bodyCipher = request.bodyCipher,
        .bodySha256 = bodySha256,
        .createdAt = request.createdAt,
    };
    const ReliableOutboxEventEnqueue row{
        .eventId = message.clientTurnId,
        .kind = QStringLiteral("create_turn"),
        .sessionId = message.sessionId,
        .clientTurnId = message.clientTurnId,
        .payloadCipher = request.createTurnPayloadCipher,
        .payloadSha256 = payloadSha256,
    };

    const LifetimeToken token = m_lifetime.token();
    const std::shared_ptr<SqliteDatabase> connection = co_await db();
    ensureAlive(token);
    SqliteDatabase &db = *connection;
    SqliteTransaction transaction(db, SqliteTransaction::Mode::immediate);
    insertBareSession(db, message.sessionId, message.createdAt);

    // A new turn is the common case: its rows go in at once, and only an
    // insert that a key refused looks at what is already there.
    insertLocalMessage(db, message, true);
    if (db.changes() == 0 && !matchingMessageExists(db, message))
        insertLocalMessage(db, message, false); // refused for another reason: raises it

    putOutboxRow(db, row, message.createdAt, true, "client turn identity was reused");

    updateSessionLastMessage(db, message.sessionId, message.messageId, message.bodyCipher, message.createdAt);
    transaction.commit();
}

QCoro::Task<void> AccountLocalDatabase::enqueueTurnInput(TurnInputEnqueue request)
{
    const QString sessionId = required(request.sessionId, QStringLiteral("sessionId"));
    const QString messageId = required(request.messageId, QStringLiteral("messageId"));
    const QString clientInputId = required(request.clientInputId, QStringLiteral("clientInputId"));
    const QString turnId = required(request.turnId, QStringLiteral("turnId"));
    const QString bodySha256 = requiredSha256(request.bodySha256, QStringLiteral("bodySha256"));
    const QString payloadSha256 = requiredSha256(request.payloadSha256, QStringLiteral("payloadSha256"));
    // For an input the turn is the server's: it is both the client turn id
    // and the turn id of the message.
    const LocalMessage message{
        .messageId = messageId,
        .sessionId = sessionId,
        .clientMessageId = clientInputId,
        .clientTurnId = turnId,
        .turnId = turnId,
        .bodyCipher = request.bodyCipher,
        .bodySha256 = bodySha256,
        .createdAt = request.createdAt,
    };

    const LifetimeToken token = m_lifetime.token();
    const std::shared_ptr<SqliteDatabase> connection = co_await db();
    ensureAlive(token);
    SqliteDatabase &db = *connection;
    SqliteTransaction transaction(db, SqliteTransaction::Mode::immediate);
    insertBareSession(db, message.sessionId, message.createdAt);
    // A repeated input changes nothing: no identity comparison, no reset.
    insertLocalMessage(db, message, true);
    const ReliableOutboxEventEnqueue row{
        .eventId = message.clientMessageId,
        .kind = QStringLiteral("turn_input"),
        .sessionId = message.sessionId,
        .clientTurnId = message.clientTurnId,
        .payloadCipher = request.payloadCipher,
        .payloadSha256 = payloadSha256,
    };
    insertOutboxRow(db, row, message.createdAt, true);
    updateSessionLastMessage(db, message.sessionId, message.messageId, message.bodyCipher, message.createdAt);
    transaction.commit();
}

QCoro::Task<void> AccountLocalDatabase::enqueueReliableOutboxEvent(ReliableOutboxEventEnqueue request)
{
    const ReliableOutboxEventEnqueue row{
        .eventId = required(request.eventId, QStringLiteral("eventId")),
        .kind = required(request.kind, QStringLiteral("kind")),
        .sessionId = required(request.sessionId, QStringLiteral("sessionId")),
        .clientTurnId = request.clientTurnId.trimmed(),
        .payloadCipher = request.payloadCipher,
        .payloadSha256 = requiredSha256(request.payloadSha256, QStringLiteral("payloadSha256")),
    };

    const LifetimeToken token = m_lifetime.token();
    const std::shared_ptr<SqliteDatabase> connection = co_await db();
    ensureAlive(token);
    SqliteDatabase &db = *connection;
    const qint64 now = nowMillis();
    SqliteTransaction transaction(db, SqliteTransaction::Mode::immediate);
    insertBareSession(db, row.sessionId, now);
    putOutboxRow(db, row, now, false, "reliable outbox identity was reused");
    transaction.commit();
}

QCoro::Task<std::vector<ClaimedOutboxItem>> AccountLocalDatabase::claimOutbox(QString leaseOwner, QString bootId,
                                                                              qint64 leaseMillis,
                                                                              qint64 nowMonotonicMillis)
{
    const QString owner = required(leaseOwner, QStringLiteral("leaseOwner"));
    const QString boot = required(bootId, QStringLiteral("bootId"));
    if (nowMonotonicMillis < 0 || leaseMillis < 1)
        throw ArgumentError(QStringLiteral("invalid outbox lease timing or limit"));

    const LifetimeToken token = m_lifetime.token();
    const std::shared_ptr<SqliteDatabase> connection = co_await db();
    ensureAlive(token);
    SqliteDatabase &db = *connection;
    const qint64 wallNow = nowMillis();
    SqliteTransaction transaction(db, SqliteTransaction::Mode::immediate);

    std::vector<QString> dueIds;
    dueIds.reserve(std::size_t(kOutboxClaimLimit));
    {
        SqliteCachedStatement expired = db.cached(kAnyExpiredLease);
        expired->bind(1, nowMonotonicMillis).bind(2, boot);
        const bool anyExpired = expired->step() && expired->columnInt(0) != 0;
        SqliteCachedStatement select = db.cached(anyExpired ? kDueRows : kDuePendingRows);
        select->bind(1, nowMonotonicMillis).bind(3, kOutboxClaimLimit);
        if (anyExpired)
            select->bind(2, boot);
        while (select->step())
            dueIds.push_back(select->columnText(0));
    }

    std::vector<ClaimedOutboxItem> claimed;
    claimed.reserve(dueIds.size());
    SqliteCachedStatement lease = db.cached(kLeaseDueRow);
    lease->bind(1, nowMonotonicMillis)
        .bind(2, boot)
        .bind(3, owner)
        .bind(4, nowMonotonicMillis + leaseMillis)
        .bind(5, wallNow);
    SqliteCachedStatement read = db.cached(kLeasedRow);
    for (const QString &eventId : dueIds) {
        lease->bind(6, eventId);
        lease->step();
        lease->reset();
        if (db.changes() != 1)
            continue;
        read->bind(1, eventId);
        if (read->step()) {
            claimed.push_back(ClaimedOutboxItem{
                .eventId = read->columnText(0),
                .kind = read->columnText(1),
                .sessionId = read->columnText(2),
                .clientTurnId = read->columnText(3),
                .payloadCipher = read->columnText(4),
                .payloadSha256 = read->columnText(5),
                .attemptCount = read->columnInt64(6),
                .leaseOwner = read->columnText(7),
                .leaseBootId = read->columnText(8),
            });
        }
        read->reset();
    }
    transaction.commit();
    co_return claimed;
}

QCoro::Task<bool> AccountLocalDatabase::scheduleOutboxRetry(qint64 nextRetryMonotonicMillis, OutboxLease lease,
                                                            QString error)
{
    requireNotNegative(nextRetryMonotonicMillis, "nextRetryMonotonicMillis");
    const QString eventId = required(lease.eventId, QStringLiteral("eventId"));
    const QString owner = required(lease.leaseOwner, QStringLiteral("leaseOwner"));
    const QString boot = required(lease.leaseBootId, QStringLiteral("leaseBootId"));

    const LifetimeToken token = m_lifetime.token();
    const std::shared_ptr<SqliteDatabase> connection = co_await db();
    ensureAlive(token);
    SqliteDatabase &db = *connection;
    db.cached("UPDATE reliable_outbox SET state = 'pending', attempt_count = attempt_count + 1, "
              "next_retry_monotonic_ms = :retry, lease_owner = '', lease_boot_id = '', "
              "lease_deadline_monotonic_ms = 0, updated_at = :wall, last_error = :error "
              "WHERE event_id = :event AND state = 'leased' AND lease_owner = :owner AND lease_boot_id = :boot")
        ->bind(":retry", nextRetryMonotonicMillis)
        .bind(":wall", nowMillis())
        .bind(":error", error)
        .bind(":event", eventId)
        .bind(":owner", owner)
        .bind(":boot", boot)
        .step();
    co_return db.changes() == 1;
}

QCoro::Task<bool> AccountLocalDatabase::markClaimedOutboxPermanentFailure(OutboxLease lease, QString error)
{
    const QString eventId = required(lease.eventId, QStringLiteral("eventId"));
    const QString owner = required(lease.leaseOwner, QStringLiteral("leaseOwner"));
    const QString boot = required(lease.leaseBootId, QStringLiteral("leaseBootId"));

    const LifetimeToken token = m_lifetime.token();
    const std::shared_ptr<SqliteDatabase> connection = co_await db();
    ensureAlive(token);
    SqliteDatabase &db = *connection;
    const qint64 now = nowMillis();
    SqliteTransaction transaction(db, SqliteTransaction::Mode::immediate);
    db.cached("UPDATE reliable_outbox SET state = 'permanent_failure', attempt_count = attempt_count + 1, "
              "lease_owner = '', lease_boot_id = '', lease_deadline_monotonic_ms = 0, updated_at = :wall, "
              "last_error = :error WHERE event_id = :event AND state = 'leased' "
              "AND lease_owner = :owner AND lease_boot_id = :boot")
        ->bind(":wall", now)
        .bind(":error", error)
        .bind(":event", eventId)
        .bind(":owner", owner)
        .bind(":boot", boot)
        .step();
    const bool changed = db.changes() == 1;
    if (changed)
        failMessagesOfEvent(db, eventId, now);
    transaction.commit();
    co_return changed;
}

QCoro::Task<bool> AccountLocalDatabase::markOutboxCommitted(OutboxLease lease)
{
    const QString eventId = required(lease.eventId, QStringLiteral("eventId"));
    const QString owner = required(lease.leaseOwner, QStringLiteral("leaseOwner"));
    const QString boot = required(lease.leaseBootId, QStringLiteral("leaseBootId"));

    const LifetimeToken token = m_lifetime.token();
    const std::shared_ptr<SqliteDatabase> connection = co_await db();
    ensureAlive(token);
    SqliteDatabase &db = *connection;
    db.cached("DELETE FROM reliable_outbox WHERE event_id = :event AND state = 'leased' "
              "AND lease_owner = :owner AND lease_boot_id = :boot")
        ->bind(":event", eventId)
        .bind(":owner", owner)
        .bind(":boot", boot)
        .step();
    co_return db.changes() == 1;
}

QCoro::Task<void> AccountLocalDatabase::markOutboxPermanentFailure(QString eventId)
{
    const QString id = required(eventId, QStringLiteral("eventId"));

    const LifetimeToken token = m_lifetime.token();
    const std::shared_ptr<SqliteDatabase> connection = co_await db();
    ensureAlive(token);
    SqliteDatabase &db = *connection;
    const qint64 now = nowMillis();
    SqliteTransaction transaction(db, SqliteTransaction::Mode::immediate);
    db.prepare("UPDATE reliable_outbox SET state = 'permanent_failure', attempt_count = attempt_count + 1, "
               "lease_owner = '', lease_boot_id = '', lease_deadline_monotonic_ms = 0, updated_at = ?, "
               "last_error = 'attachment upload cancelled' WHERE event_id = ?")
        .bind(1, now)
        .bind(2, id)
        .step();
    failMessagesOfEvent(db, id, now);
    transaction.commit();
}

QCoro::Task<int> AccountLocalDatabase::recoverOutboxLeases(QString bootId, qint64 nowMonotonicMillis)
{
    const QString boot = required(bootId, QStringLiteral("bootId"));
    requireNotNegative(nowMonotonicMillis, "nowMonotonicMillis");

    const LifetimeToken token = m_lifetime.token();
    const std::shared_ptr<SqliteDatabase> connection = co_await db();
    ensureAlive(token);
    SqliteDatabase &db = *connection;
    SqliteTransaction transaction(db, SqliteTransaction::Mode::immediate);
    db.prepare("UPDATE reliable_outbox SET state = 'pending', lease_owner = '', lease_boot_id = '', "
               "lease_deadline_monotonic_ms = 0, updated_at = :wall WHERE state = 'leased' "
               "AND (lease_boot_id != :boot OR lease_deadline_monotonic_ms <= :now)")
        .bind(":wall", nowMillis())
        .bind(":boot", boot)
        .bind(":now", nowMonotonicMillis)
        .step();
    const int released = db.changes();
    // Retry times are readings of the clock of the run that set them. No
    // retry of this run lies further ahead than the longest delay, so a time
    // beyond it was set by an earlier run whose clock had gone further; left
    // as it is, the row would wait until this run's clock caught up, hours
    // after a long run. It is brought into this run's scale instead.
    db.prepare("UPDATE reliable_outbox SET next_retry_monotonic_ms = :latest WHERE state = 'pending' "
               "AND next_retry_monotonic_ms > :latest")
        .bind(":latest", nowMonotonicMillis + kOutboxLongestRetryDelayMillis)
        .step();
    transaction.commit();
    co_return released;
}

QCoro::Task<int> AccountLocalDatabase::makeWaitingOutboxDue(qint64 nowMonotonicMillis)
{
    requireNotNegative(nowMonotonicMillis, "nowMonotonicMillis");
    const LifetimeToken token = m_lifetime.token();
    const std::shared_ptr<SqliteDatabase> connection = co_await db();
    ensureAlive(token);
    SqliteDatabase &db = *connection;
    db.prepare("UPDATE reliable_outbox SET next_retry_monotonic_ms = :now WHERE state = 'pending' "
               "AND next_retry_monotonic_ms > :now")
        .bind(":now", nowMonotonicMillis)
        .step();
    co_return db.changes();
}

QCoro::Task<std::optional<qint64>> AccountLocalDatabase::nextOutboxAttemptMonotonicMillis()
{
    const LifetimeToken token = m_lifetime.token();
    const std::shared_ptr<SqliteDatabase> connection = co_await db();
    ensureAlive(token);
    SqliteStatement select = connection->prepare(
        "SELECT MIN(CASE WHEN state = 'pending' THEN next_retry_monotonic_ms ELSE lease_deadline_monotonic_ms END) "
        "FROM reliable_outbox WHERE state IN ('pending', 'leased')");
    if (!select.step() || select.columnIsNull(0))
        co_return std::nullopt;
    co_return select.columnInt64(0);
}

QCoro::Task<std::optional<Json>> AccountLocalDatabase::outboxItem(QString eventId)
{
    const LifetimeToken token = m_lifetime.token();
    const std::shared_ptr<SqliteDatabase> connection = co_await db();
    ensureAlive(token);
    SqliteStatement select = connection->prepare("SELECT * FROM reliable_outbox WHERE event_id = ?");
    select.bind(1, eventId);
    if (!select.step())
        co_return std::nullopt;
    co_return sqlite_row::read(select);
}
