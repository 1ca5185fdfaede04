#pragma once

#include "core/date_time.h"
#include "core/json.h"
#include "core/lifetime.h"
#include "core/single_flight.h"
#include "services/account_sync/account_message_page.h"
#include "services/account_sync/account_outbox_records.h"
#include "services/account_sync/account_sync_batch.h"
#include "services/account_sync/snapshot_stage_state.h"
#include "services/account_sync/sync_apply_result.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class Clock;
class SqliteConnectionPool;
class SqliteDatabase;

// The named, optional arguments of an AccountLocalDatabase.
struct AccountLocalDatabaseOptions {
    // Seals private text before it is stored.
    using ProtectText = std::function<QCoro::Task<QString>(QString)>;
    // Opens sealed text; none when it cannot be opened.
    using RevealText = std::function<QCoro::Task<std::optional<QString>>(QString)>;

    // Empty: identityProtectText.
    ProtectText protectText;
    // Empty: identityRevealText.
    RevealText revealText;
    // Every instance of the same file in this process shares one connection.
    bool singleInstance = true;
    // The per-user application-support folder; empty: the platform's.
    QString applicationSupportRoot;
};

// One message of the legacy local message store, as the import writes it.
struct LegacyMessageRow {
    // Stored sealed, with the digest of the plain text.
    QString body;
    QString clientMessageId;
    // Written as both client_turn_id and turn_id.
    QString clientTurnId;
    qint64 createdAt = 0;
    QString messageId;
    // None: no sequence (and revision 0).
    std::optional<qint64> messageSeq;
    QString sender;
    QString sessionId;
    QString status;
};

// The per-account SQLite database of account sync: sessions, messages,
// attachments, turns, read marks, agent profiles, drafts, the account outbox,
// the replay ledger and the sync cursor. One instance serves one account and
// owns its connection; every operation opens the file when it is not open.
//
// The operations live in one file per concern: location and opening
// (account_local_database.cpp), schema and upgrades (_schema.cpp), the outbox
// (_outbox.cpp), pages and reads (_pages.cpp), applying sync batches
// (_apply.cpp), snapshot staging and apply (_snapshot.cpp), session
// summaries and the legacy import (_sessions.cpp), drafts (_drafts.cpp);
// recovery of damaged files is in account_database_recovery.
class AccountLocalDatabase {
public:
    static constexpr int kSchemaVersion = 11;
    static constexpr int kOutboxClaimLimit = 20;
    // The longest wait the delivery loop puts between two attempts of a row:
    // 256 s with 20 % jitter.
    static constexpr qint64 kOutboxLongestRetryDelayMillis = 307'200;

    using ProtectText = AccountLocalDatabaseOptions::ProtectText;
    using RevealText = AccountLocalDatabaseOptions::RevealText;
    using Options = AccountLocalDatabaseOptions;

    // ArgumentError "accountId: must not be empty" for an id that is blank.
    AccountLocalDatabase(const QString &accountId, SqliteConnectionPool &connections, Clock &clock,
                         Options options = {});
    ~AccountLocalDatabase();
    AccountLocalDatabase(const AccountLocalDatabase &) = delete;
    AccountLocalDatabase &operator=(const AccountLocalDatabase &) = delete;

    static QCoro::Task<QString> identityProtectText(QString text);
    static QCoro::Task<std::optional<QString>> identityRevealText(QString text);

    // Trimmed and lower-cased.
    const QString &accountId() const { return m_accountId; }
    bool singleInstance() const { return m_singleInstance; }

    // --- location ---

    // Lower-case hex SHA-256 of the trimmed, lower-cased id; empty for a
    // blank id.
    static QString accountHash(const QString &accountId);
    // "tovira_local_v2_<hash>.db".
    static QString databaseFileName(const QString &accountId);
    // "<application support>/Tovira/accounts/<file name>".
    static QString databasePathIn(const QString &applicationSupportRoot, const QString &accountId);
    static QString defaultDatabasePath(const QString &accountId);
    // This instance's file.
    QString databasePath() const;

    // --- opening ---

    // Completes when the database is open. Callers that arrive while an open
    // runs share it; a failed open is tried again by the next caller.
    QCoro::Task<void> open();
    // Waits for a running open (its failure comes out here), then lets go of
    // the connection. A later operation opens the file again.
    QCoro::Task<void> close();
    bool isOpen() const { return m_connection != nullptr; }
    // The connection, opened when needed. Statements run on it synchronously:
    // nothing may be awaited while a transaction on it is open.
    QCoro::Task<std::shared_ptr<SqliteDatabase>> db();

    // The account's sync_state row, or its defaults when there is none.
    QCoro::Task<Json> syncState();
    // The same, for callers that read it inside their own transaction.
    static Json readSyncState(SqliteDatabase &db, const QString &accountId);

    // --- rules shared by every writer ---

    // The trimmed text; ArgumentError "<name>: must not be empty" when blank.
    static QString required(const QString &value, const QString &name);
    // The trimmed text; ArgumentError "<name>: must be a lowercase SHA-256"
    // unless it is 64 lower-case hexadecimal digits.
    static QString requiredSha256(const QString &value, const QString &name);

    // --- schema and upgrades (version 10 in PRAGMA user_version) ---

    // Creates every missing table, index and trigger; changes none that
    // exist.
    static void createSchema(SqliteDatabase &db);
    static void upgradeToSchemaV3(SqliteDatabase &db);
    static void upgradeToSchemaV4(SqliteDatabase &db);
    static void upgradeToSchemaV5(SqliteDatabase &db);
    static void upgradeToSchemaV6(SqliteDatabase &db);
    static void upgradeToSchemaV7(SqliteDatabase &db);
    static void upgradeToSchemaV8(SqliteDatabase &db);
    static void upgradeToSchemaV9(SqliteDatabase &db);
    static void upgradeToSchemaV10(SqliteDatabase &db);
    static void upgradeToSchemaV11(SqliteDatabase &db);
    // Brings a file of version 1 to 10 to version 11 step by step (a file of
    // version 0 only gets createSchema); the caller holds the transaction.
    static void upgradeSchema(SqliteDatabase &db, int fromVersion);
    // What a file of the current version lacks of the tables (with their
    // columns), indexes and triggers that createSchema makes, as one text;
    // empty when it lacks nothing.
    static QString schemaProblem(SqliteDatabase &db);

    // --- outbox ---

    // Argument checks run first, in field order, before anything is written.
    QCoro::Task<void> enqueueUserMessage(UserMessageEnqueue request);
    QCoro::Task<void> enqueueTurnInput(TurnInputEnqueue request);
    QCoro::Task<void> enqueueReliableOutboxEvent(ReliableOutboxEventEnqueue request);
    // At most kOutboxClaimLimit due rows, oldest first, leased to the caller.
    QCoro::Task<std::vector<ClaimedOutboxItem>> claimOutbox(QString leaseOwner, QString bootId, qint64 leaseMillis,
                                                            qint64 nowMonotonicMillis);
    // The outcomes apply only while the caller holds the lease; true when
    // the row changed.
    QCoro::Task<bool> scheduleOutboxRetry(qint64 nextRetryMonotonicMillis, OutboxLease lease, QString error);
    QCoro::Task<bool> markClaimedOutboxPermanentFailure(OutboxLease lease, QString error);
    QCoro::Task<bool> markOutboxCommitted(OutboxLease lease);
    // A cancelled upload: fails the row in any state, without a lease.
    QCoro::Task<void> markOutboxPermanentFailure(QString eventId);
    // Releases leases of other process runs and expired ones, and brings the
    // retry times of pending rows into the caller's run. The number of leases
    // released.
    QCoro::Task<int> recoverOutboxLeases(QString bootId, qint64 nowMonotonicMillis);
    QCoro::Task<std::optional<qint64>> nextOutboxAttemptMonotonicMillis();
    // Pending rows waiting out a back-off become due now (the cloud answers
    // again); the number of rows changed.
    QCoro::Task<int> makeWaitingOutboxDue(qint64 nowMonotonicMillis);
    // The full row; the id is used as given.
    QCoro::Task<std::optional<Json>> outboxItem(QString eventId);

    // --- pages and reads ---

    using PageRequest = AccountMessagePageRequest;
    // The cached newest page when it serves, else the page query.
    QCoro::Task<AccountMessagePage> sessionMessagePage(QString sessionId, PageRequest request);
    QCoro::Task<AccountMessagePage> sessionMessagePage(QString sessionId);
    // Always from the tables: the messages after the sixth-newest agent reply
    // before the cursor.
    QCoro::Task<AccountMessagePage> querySessionMessagePage(QString sessionId,
                                                            std::optional<qint64> beforeCreatedAt = std::nullopt,
                                                            QString beforeMessageId = {});
    QCoro::Task<std::optional<AccountMessagePage>> recentMessagePage(QString sessionId);
    QCoro::Task<void> refreshRecentMessagePage(QString sessionId);
    // Blank ids and repeats are skipped.
    QCoro::Task<void> refreshRecentMessagePages(QStringList sessionIds);
    // The ten sessions with the newest messages.
    QCoro::Task<void> refreshMostRecentMessagePages();
    QCoro::Task<std::optional<Json>> latestTurn(QString sessionId);
    // Empty when the newest user message did not fail for good.
    QCoro::Task<QString> latestSendFailure(QString sessionId);
    QCoro::Task<std::optional<SnapshotStageState>> currentSnapshotStage();
    // The stored local path of a file when it lies inside the application's
    // data folder (links resolved), else the empty text: the column may hold
    // a value from before local paths were kept off the sync stream.
    QString confinedLocalPath(const QString &storedPath) const;
    // The application's data folder, under the application-support root of
    // this instance.
    QString dataFolder() const;

    // --- message bodies and the background-sync marks ---

    static constexpr int kPendingBodyQueryLimit = 20;

    // Pending bodies with every column of their row and the message's
    // session_id, newest message first (then body id), at most
    // kPendingBodyQueryLimit.
    QCoro::Task<std::vector<Json>> pendingMessageBodies();
    QCoro::Task<qint64> pendingMessageBodyCount();
    // Checks the text against the digest (SyncBatchValidationException
    // "message body SHA-256 mismatch"), seals it, and marks message and body
    // ready in one transaction.
    QCoro::Task<void> storeDownloadedMessageBody(QString text, QString bodyId, QString messageId, QString sha256Hex);
    // "idle" (which clears the error code), "running" or "retry_wait".
    QCoro::Task<void> markBackgroundSyncState(QString state, QString errorCode = {});
    // Raises the stored target to the sequence, never lowers it; 0 or less
    // records nothing.
    QCoro::Task<void> recordBackgroundSyncTarget(qint64 accountSeq);

    // --- applying sync batches ---

    static constexpr int kMaxBatchEvents = 200;

    // The integrity and order checks of a parsed batch, in order; raises
    // SyncBatchValidationException with the first failing reason. Reads
    // nothing from the database.
    static void validateBatch(const AccountSyncBatch &batch);
    // A copy whose private payload fields are sealed with protectText; the
    // envelope, payloadSha256 included, stays as received.
    QCoro::Task<AccountSyncEvent> protectEvent(AccountSyncEvent event);
    // Validates, seals, and writes the batch, its replay ledger and the
    // cursor in one transaction: all of it or nothing.
    QCoro::Task<SyncApplyResult> applySyncBatch(AccountSyncBatch batch);
    // Writes one sealed event of a known type inside the caller's
    // transaction; does nothing for other types.
    static void applyEvent(SqliteDatabase &db, const AccountSyncEvent &event);
    // The event's session id, else the payload's session_id, else its entity
    // id; ArgumentError "event.sessionId: must not be empty" when blank.
    static QString sessionId(const AccountSyncEvent &event);
    // A placeholder row for a session not described yet; revives a
    // placeholder (revision 0) that a snapshot swap left deleted. A session
    // written by its own events is not touched.
    static void ensureSession(SqliteDatabase &db, const QString &sessionId, qint64 updatedAt);
    // The client id under which a message is unique in its session: a file
    // message is keyed by "attachment:" and its file id, whatever client id
    // it carries.
    static QString normalizedMessageClientId(const Json &payload, const QString &messageId);

    // A session row with revision 0 unless the session exists; an existing
    // one, deleted or not, is left as it is.
    static void insertSessionIfMissing(SqliteDatabase &db, const QString &sessionId, qint64 updatedAt);

    // --- sessions and legacy messages ---

    static constexpr int kSessionSummaryLimit = 500;

    // The live sessions, newest message first, at most kSessionSummaryLimit:
    // every column of the row, the read marks (each the larger of the stored
    // mark and what the agent's messages give), the current turn as
    // "active_turn_*" columns, and the opened "last_message_preview".
    QCoro::Task<std::vector<Json>> sessionSummaries();
    // session_id, kernel, source, model, effort and revision of a live
    // session's agent profile; none without one.
    QCoro::Task<std::optional<Json>> sessionAgentProfile(QString sessionId);
    // Writes one message of the legacy store in its own transaction, with a
    // placeholder session when the session is unknown. A message id that is
    // already stored is left as it is.
    QCoro::Task<void> importLegacyMessage(LegacyMessageRow message);

    // --- drafts (the envelopes come sealed from the draft store) ---

    // An empty envelope clears the draft.
    QCoro::Task<void> saveDraft(QString envelope, QString sessionId);
    QCoro::Task<std::optional<QString>> loadDraft(QString sessionId);
    QCoro::Task<void> clearDraft(QString sessionId);
    QCoro::Task<void> clearAllDrafts();

    // --- snapshots ---

    static constexpr int kSnapshotChunkSize = 128;
    static constexpr int kSnapshotDeadlineStride = 32;
    static constexpr qint64 kMaxSnapshotEntities = 200'000;
    static constexpr qint64 kMaxSnapshotPages = 5000;

    // The stored stage when it belongs to the same handle (the download
    // resumes), else a new empty one in place of any other.
    QCoro::Task<SnapshotStageState> beginOrResumeSnapshotStage(QString snapshotId, qint64 throughSeq,
                                                               QString nextToken, QString initialPageToken);
    // Stores one fetched page after the ones before it; an empty
    // nextPageToken marks the stage complete.
    QCoro::Task<SnapshotStageState> stageSnapshotPage(std::vector<AccountSyncEvent> events, QString nextPageToken,
                                                      QString pageToken, QString snapshotId);
    // Prepares a complete stage in committed chunks, then swaps the local
    // copy for it in one transaction. Stops with TimeoutError "account sync
    // time budget exhausted" once the deadline has passed; the next call
    // resumes after the last committed chunk.
    QCoro::Task<SyncApplyResult> applyStagedSnapshot(std::optional<DateTime> deadline, QString nextToken,
                                                     QString snapshotId, qint64 throughSeq);
    // A cursor left "applying" without a complete stage of its snapshot can
    // never finish: it becomes "required", so that the next pass fetches a
    // fresh snapshot. True when it changed.
    QCoro::Task<bool> requireSnapshotWhenApplyLostItsStage();
    // The swap of this snapshot has already committed.
    static bool isFinalizedSnapshotState(const Json &syncState, const QString &snapshotId, const QString &nextToken,
                                         qint64 throughSeq);
    void ensureSnapshotDeadline(const std::optional<DateTime> &deadline) const;

private:
    QCoro::Task<void> openDatabase();
    // Throws when the object went away while a coroutine waited.
    static void ensureAlive(const LifetimeToken &token);
    qint64 nowMillis() const;
    QString messageCacheVersion(SqliteDatabase &db) const;

    std::optional<SnapshotStageState> beginSnapshotApply(SqliteDatabase &db, const std::optional<DateTime> &deadline,
                                                         const QString &snapshotId, const QString &nextToken,
                                                         qint64 throughSeq);
    QCoro::Task<std::vector<QString>> prepareSnapshotChunk(std::optional<DateTime> deadline, SnapshotStageState state);
    std::optional<SnapshotStageState> commitSnapshotChunk(SqliteDatabase &db, const std::optional<DateTime> &deadline,
                                                          const SnapshotStageState &state,
                                                          const std::vector<QString> &prepared);
    QCoro::Task<void> finalizeSnapshotApply(std::optional<DateTime> deadline, SnapshotStageState state);

    QString m_accountId;
    SqliteConnectionPool &m_connections;
    Clock &m_clock;
    ProtectText m_protectText;
    RevealText m_revealText;
    bool m_singleInstance;
    QString m_applicationSupportRoot;
    std::shared_ptr<SqliteDatabase> m_connection;
    SingleFlight<void> m_openFlight;
    Lifetime m_lifetime;
};
