/*
 * Finds message bodies that still wait for download, stores their text once it arrives, and keeps
 * the background fields of the account's sync_state row. The pending list and the pending count
 * share one join, so they agree on what is pending; storing a body marks its row ready, which
 * takes it out of both. Each method takes a lifetime token before its first wait and checks it
 * after every resume, before it touches members again.
 */
#include "services/account_sync/account_local_database.h"

#include "core/errors.h"
#include "core/sha256.h"
#include "core/sqlite_database.h"
#include "core/sqlite_row.h"
#include "services/account_sync/sync_apply_errors.h"

#include <nlohmann/json.hpp>

// A pending body: its row waits for download, and its message exists, is not
// deleted and still points at it.
namespace {
constexpr const char *kPendingBodyJoin =
    " FROM message_bodies b JOIN messages m ON m.message_id = b.message_id AND m.body_id = b.body_id"
    " WHERE b.download_state = 'pending_download' AND m.deleted = 0";
}

// Newest messages come first, and the body id breaks ties so the order is stable. The limit
// applies here but not to pendingMessageBodyCount, so the count can exceed the rows returned.
QCoro::Task<std::vector<Json>> AccountLocalDatabase::pendingMessageBodies()
{
    const LifetimeToken token = m_lifetime.token();
    const std::shared_ptr<SqliteDatabase> connection = co_await db();
    ensureAlive(token);
    SqliteStatement select = connection->prepare(QStringLiteral("SELECT b.*, m.session_id AS session_id")
                                                 + QLatin1String(kPendingBodyJoin)
                                                 + QStringLiteral(" ORDER BY m.created_at DESC, b.body_id ASC LIMIT ")
                                                 + QString::number(kPendingBodyQueryLimit));
    co_return sqlite_row::readAll(select);
}

QCoro::Task<qint64> AccountLocalDatabase::pendingMessageBodyCount()
{
    const LifetimeToken token = m_lifetime.token();
    const std::shared_ptr<SqliteDatabase> connection = co_await db();
    ensureAlive(token);
    SqliteStatement select =
        connection->prepare(QStringLiteral("SELECT COUNT(*)") + QLatin1String(kPendingBodyJoin));
    co_return select.step() ? select.columnInt64(0) : 0;
}

QCoro::Task<void> AccountLocalDatabase::storeDownloadedMessageBody(QString text, QString bodyId, QString messageId,
                                                                    QString expectedSha256)
{
    const QString digest = requiredSha256(expectedSha256, QStringLiteral("sha256Hex"));
    // The hash covers the plain UTF-8 text, so it must be checked before sealing; the digest
    // stored beside the cipher is that of the plain text.
    if (sha256Hex(text.toUtf8()) != digest)
        throw SyncBatchValidationException(QStringLiteral("message body SHA-256 mismatch"));
    const QString message = required(messageId, QStringLiteral("messageId"));
    const QString body = required(bodyId, QStringLiteral("bodyId"));

    const LifetimeToken token = m_lifetime.token();
    // The local copy lives in the coroutine frame, so the call does not depend on the member while
    // suspended.
    const ProtectText protect = m_protectText;
    const QString sealed = co_await protect(text);
    ensureAlive(token);
    const std::shared_ptr<SqliteDatabase> connection = co_await db();
    ensureAlive(token);
    SqliteDatabase &db = *connection;
    const qint64 now = nowMillis();
    // Opened only after the last wait, so the write lock is never held across a suspension. Both
    // rows change together or not at all.
    SqliteTransaction transaction(db, SqliteTransaction::Mode::immediate);
    // Matching body_id too leaves the message untouched if it has since moved to another body; no
    // matching row is not an error.
    db.cached("UPDATE messages SET body_cipher = ?, body_sha256 = ?, body_state = 'ready', updated_at = ? "
              "WHERE message_id = ? AND body_id = ?")
        ->bind(1, sealed)
        .bind(2, digest)
        .bind(3, now)
        .bind(4, message)
        .bind(5, body)
        .step();
    db.cached("UPDATE message_bodies SET download_state = 'ready', updated_at = ? WHERE body_id = ? AND message_id = ?")
        ->bind(1, now)
        .bind(2, body)
        .bind(3, message)
        .step();
    transaction.commit();
}

QCoro::Task<void> AccountLocalDatabase::markBackgroundSyncState(QString state, QString errorCode)
{
    if (state != QLatin1String("idle") && state != QLatin1String("running") && state != QLatin1String("retry_wait"))
        throw ArgumentError(QStringLiteral("state: must be idle, running or retry_wait"));
    // Going idle drops the error code, even one passed in; the other states keep it trimmed.
    const QString code = state == QLatin1String("idle") ? QString() : errorCode.trimmed();

    const LifetimeToken token = m_lifetime.token();
    const std::shared_ptr<SqliteDatabase> connection = co_await db();
    ensureAlive(token);
    connection
        ->cached("UPDATE sync_state SET background_state = ?, background_error_code = ?, background_updated_at = ? "
                 "WHERE account_id = ?")
        ->bind(1, state)
        .bind(2, code)
        .bind(3, nowMillis())
        .bind(4, m_accountId)
        .step();
}

QCoro::Task<void> AccountLocalDatabase::recordBackgroundSyncTarget(qint64 accountSeq)
{
    if (accountSeq <= 0)
        co_return;
    const LifetimeToken token = m_lifetime.token();
    const std::shared_ptr<SqliteDatabase> connection = co_await db();
    ensureAlive(token);
    // MAX keeps the target from moving back: with 120 stored, 90 leaves 120 and 130 raises it. The
    // timestamp is refreshed either way.
    connection
        ->cached("UPDATE sync_state SET target_account_seq = MAX(target_account_seq, ?), background_updated_at = ? "
                 "WHERE account_id = ?")
        ->bind(1, accountSeq)
        .bind(2, nowMillis())
        .bind(3, m_accountId)
        .step();
}
