/*
 * Reads a session's messages in pages that run backwards in time and keeps a sealed copy of newest
 * pages in recent_message_pages. A page is measured in agent replies: one query finds where it
 * starts, a second fetches the rows in between, and the bodies are then opened before the page is
 * returned. Refreshing computes that page from the tables and stores it only if the database has
 * not changed meanwhile; reading without a cursor tries the stored copy first. The coroutines take
 * a token from m_lifetime before they first suspend and call ensureAlive before touching members
 * again, an order new code here must keep. The last methods look up a single turn, send failure or
 * staging row.
 */
#include "services/account_sync/account_local_database.h"

#include "core/errors.h"
#include "core/folders.h"
#include "core/sqlite_database.h"
#include "core/sqlite_row.h"
#include "services/account_sync/sync_payload_readers.h"

#include <nlohmann/json.hpp>

namespace {

// The sixth-newest agent reply bounds the newest page, so that it shows the
// last five replies with everything around them.
constexpr int kRepliesPerPage = 6;
// How many sessions refreshMostRecentMessagePages handles in one run; it does not cap the rows of
// the table.
constexpr int kMostRecentPages = 10;

// Pasted into the SQL as text because a bound parameter cannot stand for a list, so it must stay a
// constant.
constexpr const char *kAgentSenders = "('assistant', 'ai', 'pc')";

// A place in the timeline. Several messages can share a createdAt, so messageId breaks the tie and
// makes the order total.
struct Position {
    qint64 createdAt = 0;
    QString messageId;
};

// The rows of the session strictly between the boundary and the cursor, in
// timeline order, each with one of its live attachments.
std::vector<Json> readPageRows(SqliteDatabase &db, const QString &sessionId, const std::optional<Position> &before,
                               const std::optional<Position> &after)
{
    // The test on a.deleted belongs to the join condition: in the WHERE clause it would drop each
    // message that has no live attachment. Such a message yields one row with the COALESCE
    // defaults, while a message with three live attachments yields three rows.
    QString sql = QStringLiteral(
        "SELECT m.*,"
        " COALESCE(a.attachment_id, '') AS attachment_id,"
        " COALESCE(a.file_name, '') AS attachment_file_name,"
        " COALESCE(a.mime_type, '') AS attachment_mime_type,"
        " COALESCE(a.sha256, '') AS attachment_sha256,"
        " COALESCE(a.byte_size, 0) AS attachment_byte_size,"
        " COALESCE(a.state, '') AS attachment_state,"
        " COALESCE(a.local_path, '') AS attachment_local_path,"
        " COALESCE(a.metadata_json, '{}') AS attachment_metadata_json"
        " FROM messages m LEFT JOIN attachments a ON a.message_id = m.message_id AND a.deleted = 0"
        " WHERE m.session_id = :session AND m.deleted = 0");
    // Row values compare the time first and the id only on a tie, so (100, 'b') comes before (100,
    // 'c') and messages of the same instant are neither skipped nor repeated between pages.
    if (before)
        sql += QStringLiteral(" AND (m.created_at, m.message_id) < (:beforeAt, :beforeId)");
    if (after)
        sql += QStringLiteral(" AND (m.created_at, m.message_id) > (:afterAt, :afterId)");
    sql += QStringLiteral(" ORDER BY m.created_at ASC, m.message_id ASC, a.attachment_id ASC");
    SqliteStatement select = db.prepare(sql);
    select.bind(":session", sessionId);
    if (before)
        select.bind(":beforeAt", before->createdAt).bind(":beforeId", before->messageId);
    if (after)
        select.bind(":afterAt", after->createdAt).bind(":afterId", after->messageId);
    return sqlite_row::readAll(select);
}

} // namespace

// Builds one page from the tables, ending just before the cursor, or at the newest message when
// there is none. With replies 1 to 14 and no cursor, the six newest are 14 down to 9, so 9 is the
// boundary and the page shows 10 to 14 with the messages around them. The next page then ends with
// reply 9.
QCoro::Task<AccountMessagePage> AccountLocalDatabase::querySessionMessagePage(QString sessionId,
                                                                              std::optional<qint64> beforeCreatedAt,
                                                                              QString beforeMessageId)
{
    const QString session = required(sessionId, QStringLiteral("sessionId"));
    const QString cursorId = beforeMessageId.trimmed();
    // True when exactly one of the two is given: a time without an id compares true with true, an
    // id without a time false with false.
    if (beforeCreatedAt.has_value() == cursorId.isEmpty())
        throw ArgumentError(QStringLiteral("beforeCreatedAt and beforeMessageId must be supplied together"));
    std::optional<Position> before;
    if (beforeCreatedAt)
        before = Position{*beforeCreatedAt, cursorId};

    const LifetimeToken token = m_lifetime.token();
    const std::shared_ptr<SqliteDatabase> connection = co_await db();
    ensureAlive(token);
    SqliteDatabase &db = *connection;

    std::vector<Position> replies;
    {
        // Newest first, so the last entry collected is the oldest of the six and can serve as the
        // boundary.
        QString sql = QStringLiteral("SELECT created_at, message_id FROM messages WHERE session_id = :session "
                                     "AND deleted = 0 AND sender IN ")
            + QString::fromLatin1(kAgentSenders);
        if (before)
            sql += QStringLiteral(" AND (created_at, message_id) < (:beforeAt, :beforeId)");
        sql += QStringLiteral(" ORDER BY created_at DESC, message_id DESC LIMIT :limit");
        SqliteStatement select = db.prepare(sql);
        select.bind(":session", session).bind(":limit", kRepliesPerPage);
        if (before)
            select.bind(":beforeAt", before->createdAt).bind(":beforeId", before->messageId);
        while (select.step())
            replies.push_back(Position{select.columnInt64(0), select.columnText(1)});
    }
    AccountMessagePage page;
    // Fewer than six replies means that the page reaches the start of the session: no boundary is
    // set and all remaining older rows are read, however many there are.
    page.hasMore = replies.size() == std::size_t(kRepliesPerPage);
    std::optional<Position> boundary;
    if (page.hasMore)
        boundary = replies.back();
    page.rows = readPageRows(db, session, before, boundary);
    for (Json &row : page.rows)
        row["attachment_local_path"] = json::fromString(confinedLocalPath(json::textForm(row, "attachment_local_path")));

    // Every body is opened at once; the rows keep their order.
    std::vector<QCoro::Task<std::optional<QString>>> reveals;
    // Tells which rows have an entry in reveals, which skips rows without a cipher. For sealed,
    // empty, sealed there are two reveals, and the third row takes reveals[1].
    std::vector<bool> sealed;
    reveals.reserve(page.rows.size());
    const RevealText reveal = m_revealText;
    for (const Json &row : page.rows) {
        const QString cipher = json::textForm(row, "body_cipher");
        sealed.push_back(!cipher.isEmpty());
        if (!cipher.isEmpty())
            reveals.push_back(reveal(cipher));
    }
    std::size_t next = 0;
    for (std::size_t i = 0; i < page.rows.size(); ++i) {
        QString body;
        if (sealed[i]) {
            const std::optional<QString> opened = co_await reveals[next++];
            // A body that cannot be opened becomes an empty string, so one bad message does not
            // fail the whole page.
            body = opened.value_or(QString());
        }
        page.rows[i]["body"] = json::fromString(body);
    }
    ensureAlive(token);

    // The oldest row shown becomes the next cursor. As the comparison is strict, the next page
    // continues directly below it, starting with whatever this boundary left out.
    if (page.hasMore && !page.rows.empty()) {
        page.nextBeforeCreatedAt = sync_payload::asInt(page.rows.front()["created_at"]);
        page.nextBeforeMessageId = json::textForm(page.rows.front(), "message_id");
    }
    co_return page;
}

QString AccountLocalDatabase::confinedLocalPath(const QString &storedPath) const
{
    return confinedPath(storedPath, dataFolder());
}

// Only a request without a cursor and without forceFresh may be answered from the stored page; a
// missing or unusable copy falls through to the tables.
QCoro::Task<AccountMessagePage> AccountLocalDatabase::sessionMessagePage(QString sessionId, PageRequest request)
{
    const QString session = required(sessionId, QStringLiteral("sessionId"));
    const LifetimeToken token = m_lifetime.token();
    if (!request.forceFresh && !request.beforeCreatedAt) {
        std::optional<AccountMessagePage> cached = co_await recentMessagePage(session);
        ensureAlive(token);
        if (cached)
            co_return std::move(*cached);
    }
    co_return co_await querySessionMessagePage(session, request.beforeCreatedAt, request.beforeMessageId);
}

QCoro::Task<AccountMessagePage> AccountLocalDatabase::sessionMessagePage(QString sessionId)
{
    return sessionMessagePage(std::move(sessionId), PageRequest{});
}

// Gives nullopt when no page is stored, when it cannot be opened and when its content is damaged.
// Only the damaged one is deleted.
QCoro::Task<std::optional<AccountMessagePage>> AccountLocalDatabase::recentMessagePage(QString sessionId)
{
    const QString session = required(sessionId, QStringLiteral("sessionId"));
    const LifetimeToken token = m_lifetime.token();
    std::shared_ptr<SqliteDatabase> connection = co_await db();
    ensureAlive(token);
    QString cipher;
    {
        // The block ends the statement before the coroutine suspends to open the cipher, so no
        // read stays open on the connection meanwhile.
        SqliteStatement select = connection->prepare("SELECT page_cipher FROM recent_message_pages WHERE session_id = ?");
        select.bind(1, session);
        if (!select.step())
            co_return std::nullopt;
        cipher = select.columnText(0);
    }
    const RevealText reveal = m_revealText;
    const std::optional<QString> opened = co_await reveal(cipher);
    ensureAlive(token);
    // A page that cannot be opened stays: it may open under the key that
    // sealed it once that is available again.
    if (!opened || opened->isEmpty())
        co_return std::nullopt;
    std::optional<AccountMessagePage> page;
    bool damaged = false;
    if (const std::optional<Json> value = json::parse(*opened)) {
        try {
            page = AccountMessagePage::fromCacheJson(*value);
        } catch (const FormatError &) {
            damaged = true;
        }
    } else {
        damaged = true;
    }
    if (damaged) {
        // Rebuilt from the tables by the next refresh.
        connection = co_await db();
        ensureAlive(token);
        connection->prepare("DELETE FROM recent_message_pages WHERE session_id = ?").bind(1, session).step();
    }
    co_return page;
}

// total_changes counts the rows changed through this connection, and data_version moves when
// another connection commits, so both are needed to notice any write. The result, such as "42:3",
// is only good for an equality test on the same connection. A write to an unrelated table changes
// it too.
QString AccountLocalDatabase::messageCacheVersion(SqliteDatabase &db) const
{
    SqliteStatement changes = db.prepare("SELECT total_changes() AS count");
    changes.step();
    SqliteStatement dataVersion = db.prepare("PRAGMA data_version");
    dataVersion.step();
    return QString::number(changes.columnInt64(0)) + QLatin1Char(':') + QString::number(dataVersion.columnInt64(0));
}

QCoro::Task<void> AccountLocalDatabase::refreshRecentMessagePage(QString sessionId)
{
    const QString session = required(sessionId, QStringLiteral("sessionId"));
    const LifetimeToken token = m_lifetime.token();
    std::shared_ptr<SqliteDatabase> connection = co_await db();
    ensureAlive(token);
    // Must be read before the page is computed; taken later, it would hide writes made during the
    // query.
    const QString version = messageCacheVersion(*connection);

    // Goes to the tables directly, since sessionMessagePage could hand back the very copy that is
    // to be replaced.
    const AccountMessagePage page = co_await querySessionMessagePage(session);
    ensureAlive(token);
    // The page carries opened bodies, so its whole JSON text is sealed before it is written to the
    // database.
    const ProtectText protect = m_protectText;
    const QString sealed = co_await protect(json::dumpText(page.toCacheJson()));
    ensureAlive(token);

    connection = co_await db();
    ensureAlive(token);
    SqliteDatabase &db = *connection;
    // An immediate transaction takes the write lock at once, so no other connection can write
    // between the version check and the insert.
    SqliteTransaction transaction(db, SqliteTransaction::Mode::immediate);
    // Anything written while the page was computed may be missing from it;
    // such a page is not stored, and the next refresh or read rebuilds it.
    if (messageCacheVersion(db) != version)
        co_return;
    db.prepare("INSERT OR REPLACE INTO recent_message_pages (session_id, page_cipher, updated_at) VALUES (?, ?, ?)")
        .bind(1, session)
        .bind(2, sealed)
        .bind(3, nowMillis())
        .step();
    transaction.commit();
}

// Trims the ids, drops blanks and duplicates, then refreshes one session after another. Storing a
// page itself changes the version, so overlapping refreshes would make each other discard their
// results.
QCoro::Task<void> AccountLocalDatabase::refreshRecentMessagePages(QStringList sessionIds)
{
    QStringList unique;
    for (const QString &id : sessionIds) {
        const QString trimmed = id.trimmed();
        if (!trimmed.isEmpty() && !unique.contains(trimmed))
            unique.append(trimmed);
    }
    const LifetimeToken token = m_lifetime.token();
    for (const QString &id : unique) {
        co_await refreshRecentMessagePage(id);
        ensureAlive(token);
    }
}

QCoro::Task<void> AccountLocalDatabase::refreshMostRecentMessagePages()
{
    const LifetimeToken token = m_lifetime.token();
    const std::shared_ptr<SqliteDatabase> connection = co_await db();
    ensureAlive(token);
    // The ids are collected first so that the select is finished before the refreshes start
    // writing.
    QStringList ids;
    {
        SqliteStatement select = connection->prepare(
            "SELECT session_id FROM sessions WHERE deleted = 0 ORDER BY last_message_at DESC, updated_at DESC LIMIT ?");
        select.bind(1, kMostRecentPages);
        while (select.step())
            ids.append(select.columnText(0));
    }
    co_await refreshRecentMessagePages(ids);
}

// The highest state_seq wins and updated_at only decides between equal ones; nullopt means that
// the session has no turns.
QCoro::Task<std::optional<Json>> AccountLocalDatabase::latestTurn(QString sessionId)
{
    const QString session = required(sessionId, QStringLiteral("sessionId"));
    const LifetimeToken token = m_lifetime.token();
    const std::shared_ptr<SqliteDatabase> connection = co_await db();
    ensureAlive(token);
    SqliteStatement select = connection->prepare(
        "SELECT * FROM turns WHERE session_id = ? ORDER BY state_seq DESC, updated_at DESC LIMIT 1");
    select.bind(1, session);
    if (!select.step())
        co_return std::nullopt;
    co_return sqlite_row::read(select);
}

// Returns the error text of the newest user message if its sending failed for good, otherwise an
// empty string. The message's client_message_id is matched against the event_id in the outbox.
// Messages whose id is NULL are passed over like the attachment ones, because NOT LIKE gives NULL
// for them.
QCoro::Task<QString> AccountLocalDatabase::latestSendFailure(QString sessionId)
{
    const QString session = required(sessionId, QStringLiteral("sessionId"));
    const LifetimeToken token = m_lifetime.token();
    const std::shared_ptr<SqliteDatabase> connection = co_await db();
    ensureAlive(token);
    SqliteDatabase &db = *connection;
    // Only the newest user message counts: once the user sent another one,
    // an older failure is no longer shown.
    SqliteStatement newest = db.prepare(
        "SELECT client_message_id FROM messages WHERE session_id = ? AND deleted = 0 AND sender IN ('user', 'mobile') "
        "AND client_message_id NOT LIKE 'attachment:%' ORDER BY created_at DESC, message_id DESC LIMIT 1");
    newest.bind(1, session);
    if (!newest.step())
        co_return QString();
    SqliteStatement failure = db.prepare(
        "SELECT last_error FROM reliable_outbox WHERE event_id = ? AND state = 'permanent_failure' "
        "AND kind IN ('create_turn', 'turn_input')");
    failure.bind(1, newest.columnText(0));
    if (!failure.step())
        co_return QString();
    co_return failure.columnText(0);
}

// Looks up the staging row of this account; nullopt means that none is stored.
QCoro::Task<std::optional<SnapshotStageState>> AccountLocalDatabase::currentSnapshotStage()
{
    const LifetimeToken token = m_lifetime.token();
    const std::shared_ptr<SqliteDatabase> connection = co_await db();
    ensureAlive(token);
    SqliteStatement select = connection->prepare("SELECT * FROM snapshot_staging WHERE account_id = ?");
    select.bind(1, m_accountId);
    if (!select.step())
        co_return std::nullopt;
    co_return SnapshotStageState::fromRow(sqlite_row::read(select));
}
