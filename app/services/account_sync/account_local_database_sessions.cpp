/*
 * Lists sessions with their read marks, latest turn and readable preview, looks up a session's
 * agent profile, and imports single messages from an older store. The coroutines take a lifetime
 * token before their first await and check it after suspending, before they use the object again.
 * Message text is stored sealed, so it passes through the protect or reveal function, which is
 * copied to a local first.
 */
#include "services/account_sync/account_local_database.h"

#include "core/sha256.h"
#include "core/sqlite_database.h"
#include "core/sqlite_row.h"

#include <nlohmann/json.hpp>

namespace {

// The read marks and the current turn are worked out in the one query: the
// marks from the agent's live messages when they are ahead of the stored
// ones, the turn by a correlated sub-query per session.
constexpr const char *kSessionSummariesSql = R"sql(
SELECT s.*,
  COALESCE(r.read_through_seq, 0) AS read_through_seq,
  MAX(COALESCE(r.latest_incoming_seq, 0),
      COALESCE((SELECT MAX(m.message_seq) FROM messages m
                WHERE m.session_id = s.session_id AND m.deleted = 0
                  AND m.sender IN ('assistant', 'ai', 'pc')), 0)) AS latest_incoming_seq,
  MAX(COALESCE(r.unread_count, 0),
      (SELECT COUNT(*) FROM messages m
       WHERE m.session_id = s.session_id AND m.deleted = 0
         AND m.sender IN ('assistant', 'ai', 'pc')
         AND m.message_seq > COALESCE(r.read_through_seq, 0))) AS unread_count,
  COALESCE(t.turn_id, '') AS active_turn_id,
  COALESCE(t.state, '') AS active_turn_state,
  COALESCE(t.state_seq, 0) AS active_turn_state_seq,
  COALESCE(t.kernel_type, '') AS active_turn_kernel_type,
  COALESCE(t.executor_id, '') AS active_turn_executor_id,
  COALESCE(t.final_message_id, '') AS active_turn_final_message_id,
  COALESCE(t.error_detail, '') AS active_turn_error_detail,
  COALESCE(t.updated_at, 0) AS active_turn_updated_at
FROM sessions s
LEFT JOIN read_states r ON r.session_id = s.session_id
LEFT JOIN turns t ON t.turn_id = (
  SELECT t2.turn_id FROM turns t2 WHERE t2.session_id = s.session_id
  ORDER BY t2.state_seq DESC, t2.updated_at DESC LIMIT 1)
WHERE s.deleted = 0
ORDER BY s.last_message_at DESC, s.updated_at DESC, s.session_id ASC
LIMIT ?)sql";

} // namespace

// Gives child rows the parent their foreign key needs. An existing session stays as it is, even
// when marked deleted. A new one has last_message_at 0, so sessionSummaries lists it after
// sessions with a positive value.
void AccountLocalDatabase::insertSessionIfMissing(SqliteDatabase &db, const QString &sessionId, qint64 updatedAt)
{
    db.cached("INSERT INTO sessions (session_id, revision, deleted, updated_at) VALUES (?, 0, 0, ?) "
              "ON CONFLICT (session_id) DO NOTHING")
        ->bind(1, sessionId)
        .bind(2, updatedAt)
        .step();
}

QCoro::Task<std::vector<Json>> AccountLocalDatabase::sessionSummaries()
{
    const LifetimeToken token = m_lifetime.token();
    const std::shared_ptr<SqliteDatabase> connection = co_await db();
    ensureAlive(token);
    std::vector<Json> rows;
    {
        // With read_through_seq 4, stored unread_count 0 and live agent messages 3, 5 and 6, the
        // query yields 2 unread and 6 as latest; a stored count of 3 would win. The block ends the
        // statement before any reveal is awaited.
        SqliteStatement select = connection->prepare(kSessionSummariesSql);
        select.bind(1, kSessionSummaryLimit);
        rows = sqlite_row::readAll(select);
    }

    // Every preview is opened at once; the rows keep their order.
    const RevealText reveal = m_revealText;
    // Slot i belongs to row i. A row without a cipher gets an empty slot, which keeps the two
    // lists aligned.
    std::vector<std::optional<QCoro::Task<std::optional<QString>>>> reveals;
    reveals.reserve(rows.size());
    for (const Json &row : rows) {
        const QString cipher = json::textForm(row, "last_message_preview_cipher");
        if (cipher.isEmpty())
            reveals.emplace_back();
        else
            reveals.emplace_back(reveal(cipher));
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        QString preview;
        if (reveals[i]) {
            const std::optional<QString> opened = co_await *reveals[i];
            // A preview that cannot be opened becomes an empty string, so its session still
            // appears in the list.
            preview = opened.value_or(QString());
        }
        rows[i]["last_message_preview"] = json::fromString(preview);
    }
    ensureAlive(token);
    co_return rows;
}

// Yields nothing when the session is missing, is marked deleted or has no profile. The id is taken
// by value because a reference could dangle once the coroutine suspends.
QCoro::Task<std::optional<Json>> AccountLocalDatabase::sessionAgentProfile(QString sessionId)
{
    const QString session = required(sessionId, QStringLiteral("sessionId"));
    const LifetimeToken token = m_lifetime.token();
    const std::shared_ptr<SqliteDatabase> connection = co_await db();
    ensureAlive(token);
    SqliteStatement select = connection->prepare(
        "SELECT p.session_id, p.kernel, p.source, p.model, p.effort, p.revision FROM agent_profiles p "
        "JOIN sessions s ON s.session_id = p.session_id WHERE p.session_id = ? AND s.deleted = 0 LIMIT 1");
    select.bind(1, session);
    if (!select.step())
        co_return std::nullopt;
    co_return sqlite_row::read(select);
}

QCoro::Task<void> AccountLocalDatabase::importLegacyMessage(LegacyMessageRow message)
{
    const QString session = required(message.sessionId, QStringLiteral("sessionId"));
    const QString messageId = required(message.messageId, QStringLiteral("messageId"));
    const LifetimeToken token = m_lifetime.token();
    const ProtectText protect = m_protectText;
    // Sealing is awaited before the transaction opens, so no await falls between its start and the
    // commit.
    const QString sealed = co_await protect(message.body);
    ensureAlive(token);
    const std::shared_ptr<SqliteDatabase> connection = co_await db();
    ensureAlive(token);
    SqliteDatabase &db = *connection;

    SqliteTransaction transaction(db, SqliteTransaction::Mode::immediate);
    insertSessionIfMissing(db, session, message.createdAt);
    // A repeated message_id is skipped, so importing again changes nothing. A clash on message_seq
    // or a non-empty client id within the session is not covered and fails the insert. The hash is
    // taken from the plain text. Revision follows the sequence: 7 gives 7, none gives 0.
    db.cached("INSERT INTO messages (message_id, session_id, message_seq, client_message_id, client_turn_id, turn_id, "
              "sender, body_cipher, body_sha256, body_id, body_state, status, revision, deleted, created_at, "
              "updated_at) VALUES (:id, :session, :seq, :client, :turn, :turn, :sender, :body, :bodySha, '', "
              "'ready', :status, :revision, 0, :created, :created) ON CONFLICT (message_id) DO NOTHING")
        ->bind(":id", messageId)
        .bind(":session", session)
        .bind(":seq", message.messageSeq)
        .bind(":client", message.clientMessageId)
        .bind(":turn", message.clientTurnId)
        .bind(":sender", message.sender)
        .bind(":body", sealed)
        .bind(":bodySha", sha256Hex(message.body.toUtf8()))
        .bind(":status", message.status)
        .bind(":revision", message.messageSeq.value_or(0))
        .bind(":created", message.createdAt)
        .step();
    // Makes the session row and its message visible together.
    transaction.commit();
}
