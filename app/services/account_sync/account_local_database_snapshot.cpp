/*
 * Rebuilds an account's synchronised tables from a snapshot that arrives in pages. Pages are
 * sealed into a staging table under consecutive ordinals, then prepared chunk by chunk into a
 * second sealed form, and finally swapped in by one transaction that clears the old copy, applies
 * the events and moves the sync cursor. The staging row carries all progress (page token, entity
 * count, applied ordinal), so an interrupted run continues from the last commit. Applying needs
 * the last page staged first, and the swap needs every entity prepared. Crypto hooks are awaited
 * outside transactions, except in the swap, which accepts only hooks that answer at once.
 */
#include "services/account_sync/account_local_database.h"

#include "core/clock.h"
#include "core/errors.h"
#include "core/sqlite_database.h"
#include "core/sqlite_row.h"
#include "services/account_sync/sync_apply_errors.h"
#include "services/account_sync/sync_payload_readers.h"

#include <nlohmann/json.hpp>

#include <QtCore/QDebug>

namespace {

// Being noreturn, it lets callers dereference an optional right after the check that ends here,
// with no return in between.
[[noreturn]] void failSnapshot(const char *reason)
{
    throw SyncBatchValidationException(QString::fromLatin1(reason));
}

// None means that no snapshot is staged for the account. One row is enough to read, because
// beginOrResumeSnapshotStage deletes the account's row before it inserts another.
std::optional<SnapshotStageState> readStage(SqliteDatabase &db, const QString &accountId)
{
    SqliteCachedStatement select = db.cached("SELECT * FROM snapshot_staging WHERE account_id = ?");
    select->bind(1, accountId);
    if (!select->step())
        return std::nullopt;
    return SnapshotStageState::fromRow(sqlite_row::read(*select));
}

// Passes only for a fully staged snapshot: the page token turns empty when the last page is
// stored, so a stage still waiting for pages fails here even if its identity matches. The ordinal
// may equal the count, which means that everything is prepared.
void validateSnapshotStageIdentity(const SnapshotStageState &stage, const QString &snapshotId,
                                   const QString &nextToken, qint64 throughSeq)
{
    if (stage.snapshotId != snapshotId || stage.throughSeq != throughSeq || stage.nextToken != nextToken
        || !stage.nextPageToken.isEmpty() || stage.appliedOrdinal < 0 || stage.appliedOrdinal > stage.entityCount)
        failSnapshot("snapshot stage identity is incomplete");
}

// The envelope checks of a snapshot event; a prepared event carries a sealed
// payload, whose digest no longer matches.
void validateSnapshotEnvelope(const AccountSyncEvent &event, qint64 throughSeq, bool checkPayload,
                              const char *reason)
{
    // Sequence numbers run from 1 to throughSeq inclusive: with throughSeq 40, an event at 40
    // passes and one at 41 fails. The digest is computed last, and only if the cheaper checks
    // held.
    const bool valid = event.protocolVersion == 1 && event.schemaVersion == 1 && !event.eventId.trimmed().isEmpty()
        && !event.entityId.trimmed().isEmpty() && event.entityRevision >= 1 && event.accountSeq >= 1
        && event.accountSeq <= throughSeq
        && (!checkPayload || event.payloadSha256 == AccountSyncEvent::canonicalSha256(event.payload.json()));
    if (!valid)
        failSnapshot(reason);
    // An unknown type is an error only when the event is marked required; an optional one passes.
    // The envelope is checked first, so a malformed event is reported as invalid rather than
    // unsupported.
    if (!AccountSyncEvent::isKnownType(event.eventType) && event.required)
        throw UnsupportedSyncEventException(event.eventType);
}

void validateSnapshotEvent(const AccountSyncEvent &event, qint64 throughSeq)
{
    validateSnapshotEnvelope(event, throughSeq, true, "invalid snapshot event");
}

void validatePreparedSnapshotEvent(const AccountSyncEvent &event, qint64 throughSeq)
{
    validateSnapshotEnvelope(event, throughSeq, false, "invalid prepared snapshot event");
}

// Text that is not JSON, or is JSON but not an object, ends in FormatError, not in the validation
// exception of failSnapshot. The envelope is left to the caller to check.
AccountSyncEvent parseStagedEvent(const QString &text, const char *invalidReason)
{
    const std::optional<Json> value = json::parse(text);
    if (!value || !value->is_object())
        throw FormatError(QString::fromLatin1(invalidReason));
    return AccountSyncEvent::fromJson(*value);
}

// Every copy of the account that sync keeps goes; only what exists on this
// device alone stays: messages not yet accepted by the cloud, and the
// sessions as deleted placeholders, revived by their own events or by an
// entity that names them.
void clearSynchronisedCopy(SqliteDatabase &db)
{
    // Revision 0 lies below every revision the envelope check accepts, as those start at 1. The
    // staging tables and sync_state are not touched here, since the swap is still reading the
    // first and rewrites the second itself.
    db.exec("DELETE FROM message_bodies; DELETE FROM attachments; DELETE FROM turns; DELETE FROM read_states;"
            "DELETE FROM agent_profiles; DELETE FROM reply_rules; DELETE FROM skill_installations;"
            "DELETE FROM change_sets; DELETE FROM history_gaps; DELETE FROM processed_events;"
            "DELETE FROM messages WHERE status NOT IN ('queued_local', 'failed');"
            "UPDATE sessions SET revision = 0, deleted = 1, last_message_seq = 0, last_message_id = '',"
            " last_message_at = 0, last_message_preview_cipher = '';");
}

struct StagedRow {
    qint64 ordinal = 0;
    QString cipher;
};

// Returns at most one chunk, in ordinal order. The LIMIT cuts by row count, not by ordinal range,
// so a gap shows up as a jump in the ordinals, which callers detect by counting along.
std::vector<StagedRow> readStagedRows(SqliteDatabase &db, const char *column, const QString &snapshotId,
                                      qint64 fromOrdinal)
{
    // A column name cannot be a bound parameter, so it is spliced into the text; callers pass
    // literals only.
    SqliteStatement select = db.prepare(QStringLiteral("SELECT ordinal, %1 FROM snapshot_staging_events "
                                                       "WHERE snapshot_id = ? AND ordinal >= ? ORDER BY ordinal LIMIT ?")
                                            .arg(QString::fromLatin1(column)));
    select.bind(1, snapshotId).bind(2, fromOrdinal).bind(3, AccountLocalDatabase::kSnapshotChunkSize);
    std::vector<StagedRow> rows;
    while (select.step())
        rows.push_back(StagedRow{select.columnInt64(0), select.columnText(1)});
    return rows;
}

} // namespace

void AccountLocalDatabase::ensureSnapshotDeadline(const std::optional<DateTime> &deadline) const
{
    // Reaching the deadline exactly already counts as exhausted. Without a deadline this never
    // throws.
    if (deadline && !m_clock.nowUtc().isBefore(*deadline))
        throw TimeoutError(QStringLiteral("account sync time budget exhausted"), std::chrono::microseconds(0));
}

// Tells a finished snapshot from a lost one once its stage is gone, since the swap deletes the
// stage in the transaction that writes these values. All four must match: a ready state left by
// another snapshot does not count.
bool AccountLocalDatabase::isFinalizedSnapshotState(const Json &syncState, const QString &snapshotId,
                                                    const QString &nextToken, qint64 throughSeq)
{
    return json::textForm(syncState, "snapshot_state") == QLatin1String("ready")
        && json::textForm(syncState, "snapshot_id") == snapshotId
        && json::textForm(syncState, "opaque_token") == nextToken
        && sync_payload::asInt(syncState, "last_applied_seq") == throughSeq;
}

QCoro::Task<SnapshotStageState> AccountLocalDatabase::beginOrResumeSnapshotStage(QString snapshotId, qint64 throughSeq,
                                                                                  QString nextToken,
                                                                                  QString initialPageToken)
{
    const QString id = required(snapshotId, QStringLiteral("snapshotId"));
    const QString next = required(nextToken, QStringLiteral("nextToken"));
    const QString firstPage = required(initialPageToken, QStringLiteral("initialPageToken"));
    if (throughSeq < 0)
        throw ArgumentError(QStringLiteral("invalid snapshot cursor"));
    // Taken before the first await and checked after it, before any member is used again.
    const LifetimeToken token = m_lifetime.token();
    const std::shared_ptr<SqliteDatabase> connection = co_await db();
    ensureAlive(token);
    SqliteDatabase &db = *connection;

    // Immediate mode takes the write lock up front, so no other connection can change the stage
    // between the read and the rewrite below.
    SqliteTransaction transaction(db, SqliteTransaction::Mode::immediate);
    // Resuming needs the same id, sequence and next token. The initial page token is not compared:
    // the returned stage carries its own page token, which tells the caller where to go on.
    if (const std::optional<SnapshotStageState> stage = readStage(db, m_accountId);
        stage && stage->snapshotId == id && stage->throughSeq == throughSeq && stage->nextToken == next) {
        transaction.commit();
        co_return *stage;
    }
    // Another snapshot's stage, in whatever state, cannot be finished any
    // more: its pages go.
    db.exec("DELETE FROM snapshot_staging_events");
    db.prepare("DELETE FROM snapshot_staging WHERE account_id = ?").bind(1, m_accountId).step();
    // The first page token goes into next_page_token, so stageSnapshotPage accepts that page
    // first. As it is not empty, the stage cannot be applied yet.
    db.prepare("INSERT INTO snapshot_staging (account_id, snapshot_id, through_seq, next_token, next_page_token, "
               "page_count, entity_count, apply_started, applied_ordinal, updated_at) "
               "VALUES (?, ?, ?, ?, ?, 0, 0, 0, 0, ?)")
        .bind(1, m_accountId)
        .bind(2, id)
        .bind(3, throughSeq)
        .bind(4, next)
        .bind(5, firstPage)
        .bind(6, nowMillis())
        .step();
    transaction.commit();
    SnapshotStageState stage;
    stage.snapshotId = id;
    stage.throughSeq = throughSeq;
    stage.nextToken = next;
    stage.nextPageToken = firstPage;
    co_return stage;
}

// Appends one page to the stage. The events are sealed before the transaction opens, because
// sealing can suspend and other work on the same connection would then run inside it. A page that
// turns out to be out of order has been sealed for nothing, but leaves no rows.
QCoro::Task<SnapshotStageState> AccountLocalDatabase::stageSnapshotPage(std::vector<AccountSyncEvent> events,
                                                                         QString nextPageToken, QString pageToken,
                                                                         QString snapshotId)
{
    const QString id = required(snapshotId, QStringLiteral("snapshotId"));
    const QString page = required(pageToken, QStringLiteral("pageToken"));
    const QString nextPage = nextPageToken.trimmed();
    const LifetimeToken token = m_lifetime.token();
    // A copy held by the coroutine itself, so the loop does not go through the member after a
    // suspension.
    const ProtectText protect = m_protectText;
    std::vector<QString> sealed;
    sealed.reserve(events.size());
    for (const AccountSyncEvent &event : events) {
        const QString text = json::dumpText(event.toCanonicalMap());
        QString cipher = co_await protect(text);
        ensureAlive(token);
        sealed.push_back(std::move(cipher));
    }
    const std::shared_ptr<SqliteDatabase> connection = co_await db();
    ensureAlive(token);
    SqliteDatabase &db = *connection;

    SqliteTransaction transaction(db, SqliteTransaction::Mode::immediate);
    std::optional<SnapshotStageState> stage = readStage(db, m_accountId);
    if (!stage)
        failSnapshot("snapshot stage is missing");
    // Only the page the cursor points at is accepted, so a page delivered again after the cursor
    // has moved on is refused instead of being stored twice. Once applying has begun, the entity
    // count must not grow any more.
    if (stage->snapshotId != id || stage->nextPageToken != page || stage->applyStarted)
        failSnapshot("snapshot stage page is out of order");
    for (std::size_t i = 0; i < sealed.size(); ++i) {
        // Ordinals continue across pages: with 3 entities staged, a page of two events gets
        // ordinals 3 and 4, and the count becomes 5. The empty prepared_event_cipher marks a row
        // as not yet prepared, which the swap refuses.
        db.cached("INSERT INTO snapshot_staging_events (snapshot_id, ordinal, event_cipher, prepared_event_cipher) "
                  "VALUES (?, ?, ?, '')")
            ->bind(1, id)
            .bind(2, stage->entityCount + qint64(i))
            .bind(3, sealed[i])
            .step();
    }
    // An empty page still moves the cursor and counts as a page. An empty next token closes the
    // stage, as no later page can match it if page tokens are required to be non-empty.
    db.prepare("UPDATE snapshot_staging SET next_page_token = ?, page_count = page_count + 1, "
               "entity_count = entity_count + ?, updated_at = ? "
               "WHERE account_id = ? AND snapshot_id = ? AND next_page_token = ?")
        .bind(1, nextPage)
        .bind(2, qint64(sealed.size()))
        .bind(3, nowMillis())
        .bind(4, m_accountId)
        .bind(5, id)
        .bind(6, page)
        .step();
    // Reads the row count of the UPDATE just run, so no other statement may come between them.
    if (db.changes() != 1)
        failSnapshot("snapshot stage cursor update failed");
    transaction.commit();
    // The in-memory stage follows only after the commit, so the caller never gets progress that
    // was not stored.
    stage->nextPageToken = nextPage;
    stage->pageCount += 1;
    stage->entityCount += qint64(sealed.size());
    co_return *stage;
}

// Drives the whole apply and can be called again after a timeout or a restart. With 250 entities
// and a chunk size of 100, the ordinal goes 0, 100, 200, 250, and then the swap runs. An empty
// state means that the snapshot is already in place, which counts as success.
QCoro::Task<SyncApplyResult> AccountLocalDatabase::applyStagedSnapshot(std::optional<DateTime> deadline,
                                                                      QString nextToken, QString snapshotId,
                                                                      qint64 throughSeq)
{
    const QString id = snapshotId.trimmed();
    const QString next = nextToken.trimmed();
    if (id.isEmpty() || next.isEmpty() || throughSeq < 0)
        failSnapshot("invalid snapshot identity");
    const LifetimeToken token = m_lifetime.token();
    std::shared_ptr<SqliteDatabase> connection = co_await db();
    ensureAlive(token);

    std::optional<SnapshotStageState> state;
    {
        // Its own block closes this transaction before the loop, whose first step awaits.
        SqliteTransaction transaction(*connection, SqliteTransaction::Mode::immediate);
        state = beginSnapshotApply(*connection, deadline, id, next, throughSeq);
        transaction.commit();
    }
    while (state) {
        // A snapshot without entities gets here at once, 0 against 0, and the swap then just
        // clears the synchronised copy.
        if (state->appliedOrdinal >= state->entityCount) {
            ensureSnapshotDeadline(deadline);
            co_await finalizeSnapshotApply(deadline, *state);
            ensureAlive(token);
            break;
        }
        ensureSnapshotDeadline(deadline);
        const std::vector<QString> prepared = co_await prepareSnapshotChunk(deadline, *state);
        ensureAlive(token);
        // Asked for again because preparing the chunk may have suspended for long; the commit
        // below then runs without any await while its transaction is open.
        connection = co_await db();
        ensureAlive(token);
        SqliteTransaction transaction(*connection, SqliteTransaction::Mode::immediate);
        state = commitSnapshotChunk(*connection, deadline, *state, prepared);
        transaction.commit();
    }
    co_return SyncApplyResult{throughSeq};
}

// Runs inside the caller's transaction and returns the stage to work from, or none when this very
// snapshot has already been swapped in.
std::optional<SnapshotStageState> AccountLocalDatabase::beginSnapshotApply(SqliteDatabase &db,
                                                                          const std::optional<DateTime> &deadline,
                                                                          const QString &snapshotId,
                                                                          const QString &nextToken, qint64 throughSeq)
{
    ensureSnapshotDeadline(deadline);
    std::optional<SnapshotStageState> stage = readStage(db, m_accountId);
    if (!stage || stage->snapshotId != snapshotId) {
        if (isFinalizedSnapshotState(readSyncState(db, m_accountId), snapshotId, nextToken, throughSeq))
            return std::nullopt;
        failSnapshot("snapshot stage is missing");
    }
    validateSnapshotStageIdentity(*stage, snapshotId, nextToken, throughSeq);
    // A resumed apply keeps its ordinal, so chunks already committed are not prepared again.
    if (stage->applyStarted)
        return stage;
    // The applying mark and apply_started are set in one transaction.
    // requireSnapshotWhenApplyLostItsStage later relies on the mark to notice that the staged rows
    // are gone.
    db.prepare("UPDATE sync_state SET snapshot_id = ?, snapshot_state = 'applying' WHERE account_id = ?")
        .bind(1, snapshotId)
        .bind(2, m_accountId)
        .step();
    db.prepare("UPDATE snapshot_staging SET apply_started = 1, applied_ordinal = 0, updated_at = ? "
               "WHERE account_id = ? AND snapshot_id = ? AND apply_started = 0")
        .bind(1, nowMillis())
        .bind(2, m_accountId)
        .bind(3, snapshotId)
        .step();
    if (db.changes() != 1)
        failSnapshot("snapshot apply initialization failed");
    stage->applyStarted = true;
    stage->appliedOrdinal = 0;
    return stage;
}

// Opens one chunk, seals the payloads inside the events and seals each event again as a whole. It
// writes nothing: the result goes to commitSnapshotChunk, so a failure here costs only the work on
// this chunk.
QCoro::Task<std::vector<QString>> AccountLocalDatabase::prepareSnapshotChunk(std::optional<DateTime> deadline,
                                                                             SnapshotStageState state)
{
    const LifetimeToken token = m_lifetime.token();
    const std::shared_ptr<SqliteDatabase> connection = co_await db();
    ensureAlive(token);
    // The rows are copied out before the first hook is awaited, so no select stays open across a
    // suspension.
    const std::vector<StagedRow> rows =
        readStagedRows(*connection, "event_cipher", state.snapshotId, state.appliedOrdinal);
    // The caller comes here only with entities left to prepare, so finding no row means that
    // staged rows are missing.
    if (rows.empty())
        failSnapshot("snapshot staged entity count mismatch");

    const RevealText reveal = m_revealText;
    const ProtectText protect = m_protectText;
    std::vector<QString> prepared;
    prepared.reserve(rows.size());
    qint64 expected = state.appliedOrdinal;
    for (const StagedRow &row : rows) {
        // Catches gaps: starting at 4, rows 4 and 6 fail at the second row, where 5 is expected.
        if (row.ordinal != expected)
            failSnapshot("snapshot staged entity order is invalid");
        const std::optional<QString> opened = co_await reveal(row.cipher);
        ensureAlive(token);
        if (!opened)
            failSnapshot("snapshot staged entity cannot be decrypted");
        AccountSyncEvent event = parseStagedEvent(*opened, "snapshot staged entity is invalid");
        // Must come before protectEvent, which replaces the payload that the digest was computed
        // over.
        validateSnapshotEvent(event, state.throughSeq);
        // An optional event of unknown type keeps its payload as it came; the event as a whole is
        // still sealed below.
        if (AccountSyncEvent::isKnownType(event.eventType)) {
            event = co_await protectEvent(std::move(event));
            ensureAlive(token);
        }
        const QString text = json::dumpText(event.toCanonicalMap());
        QString sealed = co_await protect(text);
        ensureAlive(token);
        prepared.push_back(std::move(sealed));
        ++expected;
        if (prepared.size() % kSnapshotDeadlineStride == 0)
            ensureSnapshotDeadline(deadline);
    }
    ensureSnapshotDeadline(deadline);
    co_return prepared;
}

// Stores the prepared chunk and moves the ordinal in the caller's transaction, so both are kept or
// neither is. The stage is read again because it may have changed while the chunk was being
// prepared.
std::optional<SnapshotStageState> AccountLocalDatabase::commitSnapshotChunk(SqliteDatabase &db,
                                                                           const std::optional<DateTime> &deadline,
                                                                           const SnapshotStageState &state,
                                                                           const std::vector<QString> &prepared)
{
    ensureSnapshotDeadline(deadline);
    std::optional<SnapshotStageState> stage = readStage(db, m_accountId);
    if (!stage || stage->snapshotId != state.snapshotId) {
        if (isFinalizedSnapshotState(readSyncState(db, m_accountId), state.snapshotId, state.nextToken,
                                     state.throughSeq))
            return std::nullopt;
        failSnapshot("snapshot stage is missing");
    }
    validateSnapshotStageIdentity(*stage, state.snapshotId, state.nextToken, state.throughSeq);
    // Another pass committed this chunk meanwhile: go on from where it got.
    if (stage->appliedOrdinal != state.appliedOrdinal)
        return stage;
    // An empty chunk would leave the ordinal where it is and the caller's loop without progress.
    if (prepared.empty() || stage->appliedOrdinal + qint64(prepared.size()) > stage->entityCount)
        failSnapshot("snapshot apply chunk is invalid");
    for (std::size_t i = 0; i < prepared.size(); ++i) {
        db.cached("UPDATE snapshot_staging_events SET prepared_event_cipher = ? WHERE snapshot_id = ? AND ordinal = ?")
            ->bind(1, prepared[i])
            .bind(2, state.snapshotId)
            .bind(3, stage->appliedOrdinal + qint64(i))
            .step();
        if (db.changes() != 1)
            failSnapshot("snapshot prepared entity is missing");
        if ((i + 1) % kSnapshotDeadlineStride == 0)
            ensureSnapshotDeadline(deadline);
    }
    // The old ordinal in the WHERE clause makes the step conditional: it moves only from the
    // position this chunk was prepared for.
    db.prepare("UPDATE snapshot_staging SET applied_ordinal = applied_ordinal + ?, updated_at = ? "
               "WHERE account_id = ? AND snapshot_id = ? AND apply_started = 1 AND applied_ordinal = ?")
        .bind(1, qint64(prepared.size()))
        .bind(2, nowMillis())
        .bind(3, m_accountId)
        .bind(4, state.snapshotId)
        .bind(5, stage->appliedOrdinal)
        .step();
    if (db.changes() != 1)
        failSnapshot("snapshot apply cursor update failed");
    stage->appliedOrdinal += qint64(prepared.size());
    return stage;
}

QCoro::Task<void> AccountLocalDatabase::finalizeSnapshotApply(std::optional<DateTime> deadline,
                                                              SnapshotStageState state)
{
    const LifetimeToken token = m_lifetime.token();
    const RevealText reveal = m_revealText;
    // The swap is one transaction, and nothing may wait while it is open:
    // another user of the connection would run inside it. A text hook that
    // has to wait (its key still loading) ends the attempt; once it has
    // answered, the swap starts again, and the hook answers at once.
    for (int attempt = 0;; ++attempt) {
        const std::shared_ptr<SqliteDatabase> connection = co_await db();
        ensureAlive(token);
        SqliteDatabase &db = *connection;
        // Declared outside the transaction's block, so the pending task outlives the attempt and
        // can be awaited once the transaction is closed.
        std::optional<QCoro::Task<std::optional<QString>>> waiting;
        {
            SqliteTransaction transaction(db, SqliteTransaction::Mode::immediate);
            ensureSnapshotDeadline(deadline);
            const std::optional<SnapshotStageState> stage = readStage(db, m_accountId);
            if (!stage || stage->snapshotId != state.snapshotId) {
                if (isFinalizedSnapshotState(readSyncState(db, m_accountId), state.snapshotId, state.nextToken,
                                             state.throughSeq))
                    co_return;
                failSnapshot("snapshot stage is missing");
            }
            validateSnapshotStageIdentity(*stage, state.snapshotId, state.nextToken, state.throughSeq);
            if (!stage->applyStarted || stage->appliedOrdinal != stage->entityCount)
                failSnapshot("snapshot apply is incomplete");

            // Clearing and refilling share one transaction, so other connections see either the
            // old copy or the complete new one.
            clearSynchronisedCopy(db);
            qint64 expected = 0;
            while (expected < stage->entityCount && !waiting) {
                const std::vector<StagedRow> rows =
                    readStagedRows(db, "prepared_event_cipher", stage->snapshotId, expected);
                if (rows.empty())
                    failSnapshot("snapshot prepared entity count mismatch");
                for (const StagedRow &row : rows) {
                    if (row.ordinal != expected)
                        failSnapshot("snapshot prepared entity order is invalid");
                    // Still the empty marker from staging, so this row was never prepared.
                    if (row.cipher.isEmpty())
                        failSnapshot("snapshot prepared entity is missing");
                    QCoro::Task<std::optional<QString>> opening = reveal(row.cipher);
                    if (!opening.isReady()) {
                        waiting.emplace(std::move(opening));
                        break;
                    }
                    // Ready: this await does not suspend.
                    const std::optional<QString> opened = co_await opening;
                    ensureAlive(token);
                    if (!opened)
                        failSnapshot("snapshot prepared entity cannot be decrypted");
                    const AccountSyncEvent event =
                        parseStagedEvent(*opened, "snapshot prepared entity is invalid");
                    // The digest is skipped here; prepareSnapshotChunk checked it before the
                    // payload was sealed.
                    validatePreparedSnapshotEvent(event, stage->throughSeq);
                    applyEvent(db, event);
                    ++expected;
                    if (expected % kSnapshotDeadlineStride == 0)
                        ensureSnapshotDeadline(deadline);
                }
                ensureSnapshotDeadline(deadline);
            }
            if (!waiting) {
                SqliteStatement count =
                    db.prepare("SELECT count(*) FROM snapshot_staging_events WHERE snapshot_id = ?");
                count.bind(1, stage->snapshotId).step();
                // The loop stops at the entity count and would not notice rows beyond it: with a
                // count of 5 and 6 rows stored, only this comparison fails.
                if (count.columnInt64(0) != stage->entityCount)
                    failSnapshot("snapshot prepared entity count mismatch");
                // The snapshot replaces the cursor, which may move back.
                db.prepare("INSERT INTO sync_state (account_id, opaque_token, last_applied_seq, snapshot_id, "
                           "snapshot_state, protocol_version, schema_version, updated_at) "
                           "VALUES (?, ?, ?, ?, 'ready', 1, 1, ?) ON CONFLICT (account_id) DO UPDATE SET "
                           "opaque_token = excluded.opaque_token, last_applied_seq = excluded.last_applied_seq, "
                           "snapshot_id = excluded.snapshot_id, snapshot_state = 'ready', protocol_version = 1, "
                           "schema_version = 1, updated_at = excluded.updated_at")
                    .bind(1, m_accountId)
                    .bind(2, stage->nextToken)
                    .bind(3, stage->throughSeq)
                    .bind(4, stage->snapshotId)
                    .bind(5, nowMillis())
                    .step();
                // The stage goes in the same transaction that writes the ready state, so a later
                // call that finds no stage can recognise the finished snapshot by that state.
                db.prepare("DELETE FROM snapshot_staging_events WHERE snapshot_id = ?").bind(1, stage->snapshotId).step();
                db.prepare("DELETE FROM snapshot_staging WHERE account_id = ?").bind(1, m_accountId).step();
                transaction.commit();
                co_return;
            }
        }
        // One wait is allowed. If a hook still has to wait on the second attempt, the swap gives
        // up instead of looping.
        if (attempt > 0)
            throw StateError(QStringLiteral("The account database's text hook keeps waiting during the snapshot swap"));
        // The opened text is dropped: the next attempt starts from the first entity and opens this
        // one again.
        co_await std::move(*waiting);
        ensureAlive(token);
    }
}

// Returns true only when it has just changed the state from applying to required. In the other
// cases it writes nothing, so leaving without a commit loses nothing.
QCoro::Task<bool> AccountLocalDatabase::requireSnapshotWhenApplyLostItsStage()
{
    const LifetimeToken token = m_lifetime.token();
    const std::shared_ptr<SqliteDatabase> connection = co_await db();
    ensureAlive(token);
    SqliteDatabase &db = *connection;
    SqliteTransaction transaction(db, SqliteTransaction::Mode::immediate);
    const Json state = readSyncState(db, m_accountId);
    if (json::textForm(state, "snapshot_state") != QLatin1String("applying"))
        co_return false;
    const std::optional<SnapshotStageState> stage = readStage(db, m_accountId);
    // The apply can still be resumed if the stage belongs to the snapshot named in the state and
    // has all its pages.
    if (stage && stage->snapshotId == json::textForm(state, "snapshot_id") && stage->nextPageToken.isEmpty())
        co_return false;
    db.prepare("UPDATE sync_state SET snapshot_state = 'required', updated_at = ? WHERE account_id = ?")
        .bind(1, nowMillis())
        .bind(2, m_accountId)
        .step();
    transaction.commit();
    qWarning().noquote() << QStringLiteral("[account-sync] snapshot apply state is missing its staged data; "
                                           "a fresh snapshot is required");
    co_return true;
}
