/*
 * Keeps at most one draft per session, as an envelope that is stored and returned unchanged.
 * Saving replaces the session's earlier draft, and saving an empty envelope deletes it, so loading
 * then finds none. Session ids go through the same required() check in saving, loading and
 * clearing, before the database is opened.
 */
#include "services/account_sync/account_local_database.h"

#include "core/sqlite_database.h"

QCoro::Task<void> AccountLocalDatabase::saveDraft(QString envelope, QString sessionId)
{
    const QString session = required(sessionId, QStringLiteral("sessionId"));
    if (envelope.isEmpty()) {
        // clearDraft takes its own lifetime token, and nothing here uses the object after it
        // returns.
        co_await clearDraft(session);
        co_return;
    }
    const LifetimeToken token = m_lifetime.token();
    const std::shared_ptr<SqliteDatabase> connection = co_await db();
    ensureAlive(token);
    SqliteDatabase &db = *connection;
    const qint64 now = nowMillis();
    // The session row and the draft are committed together, so a failed draft write leaves no new
    // session behind.
    SqliteTransaction transaction(db, SqliteTransaction::Mode::immediate);
    insertSessionIfMissing(db, session, now);
    // The conflict on session_id turns a second save into an update of the same row.
    db.cached("INSERT INTO drafts (session_id, body_cipher, updated_at) VALUES (?, ?, ?) "
              "ON CONFLICT (session_id) DO UPDATE SET body_cipher = excluded.body_cipher, "
              "updated_at = excluded.updated_at")
        ->bind(1, session)
        .bind(2, envelope)
        .bind(3, now)
        .step();
    transaction.commit();
}

QCoro::Task<std::optional<QString>> AccountLocalDatabase::loadDraft(QString sessionId)
{
    const QString session = required(sessionId, QStringLiteral("sessionId"));
    const LifetimeToken token = m_lifetime.token();
    const std::shared_ptr<SqliteDatabase> connection = co_await db();
    ensureAlive(token);
    SqliteCachedStatement select = connection->cached("SELECT body_cipher FROM drafts WHERE session_id = ? LIMIT 1");
    select->bind(1, session);
    // No row gives nullopt, which callers can tell apart from a stored text.
    if (!select->step())
        co_return std::nullopt;
    co_return select->columnText(0);
}

QCoro::Task<void> AccountLocalDatabase::clearDraft(QString sessionId)
{
    const QString session = required(sessionId, QStringLiteral("sessionId"));
    const LifetimeToken token = m_lifetime.token();
    const std::shared_ptr<SqliteDatabase> connection = co_await db();
    ensureAlive(token);
    connection->cached("DELETE FROM drafts WHERE session_id = ?")->bind(1, session).step();
}

QCoro::Task<void> AccountLocalDatabase::clearAllDrafts()
{
    const LifetimeToken token = m_lifetime.token();
    const std::shared_ptr<SqliteDatabase> connection = co_await db();
    ensureAlive(token);
    connection->exec("DELETE FROM drafts");
}
