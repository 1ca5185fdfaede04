/*
 * Checks a sync batch, seals its private text and writes it to the account's database together
 * with a replay ledger and the sync cursor. applySyncBatch is the way in: validateBatch runs on a
 * worker thread, protectEvent seals copies of the events, and one immediate transaction then walks
 * the batch in sequence order. Events at or below the stored cursor are compared with the ledger,
 * while later ones of a known type pass through applyEvent to the row writer for that type. The
 * writers settle conflicts with stored rows by revision, by state sequence or by keeping the
 * larger value. Awaiting ends before the transaction starts.
 */
#include "services/account_sync/account_local_database.h"

#include "core/errors.h"
#include "core/sqlite_database.h"
#include "core/worker_thread.h"
#include "services/account_sync/sync_apply_errors.h"
#include "services/account_sync/sync_payload_readers.h"
#include "services/cloud/canonical_json.h"

#include <nlohmann/json.hpp>

using namespace sync_payload;

namespace {

// Private payload fields by event type, sealed before the apply
// transaction: no cipher work happens while it is open.
QStringList sealedPayloadKeys(const QString &eventType)
{
    // Three names, because upsertMessageRow takes the text from body_cipher, body or content,
    // whichever it finds first. A further source of message text there needs its name added here
    // too.
    if (eventType == QLatin1String("message.upsert"))
        return {QStringLiteral("content"), QStringLiteral("body"), QStringLiteral("body_cipher")};
    // The deleted type is listed as well, since upsertReplyRuleRow stores the rule text for both
    // types.
    if (eventType == QLatin1String("reply_rule.upsert") || eventType == QLatin1String("reply_rule.deleted"))
        return {QStringLiteral("body"), QStringLiteral("body_cipher")};
    // The server sends the preview of a session's newest message in the
    // clear, as it sends message bodies.
    if (eventType == QLatin1String("session.upsert"))
        return {QStringLiteral("last_message_preview_cipher")};
    // An empty list makes protectEvent return the event unchanged.
    return {};
}

// Session fields that hold message text: kept sealed in their column, never
// copied into the session's metadata.
constexpr std::string_view kSessionPreviewKeys[] = {"last_message_preview_cipher", "last_message_preview"};

QString canonicalText(const Json &value)
{
    return canonicalGoJson(value);
}

// Canonical JSON of the payload's member, "{}" when it is missing or null.
QString metadataText(const Json &payload, std::string_view key)
{
    const Json *value = json::member(payload, key);
    return value && !value->is_null() ? canonicalText(*value) : QStringLiteral("{}");
}

// What a row writer needs from one event, with the time and revision worked out once in
// applyEvent. It refers to the event and does not copy it, so it must not outlive the event it was
// built from.
struct EventRow {
    const AccountSyncEvent &event;
    const Json &payload;
    // The result of eventTime. Writers store it as updated_at, and the message writer also uses it
    // when the payload has no created_at.
    qint64 updatedAt;
    // The entity's own revision, compared with the stored row's. It is unrelated to the account
    // sequence that orders the batch.
    qint64 revision;
};

// Inserts or updates the session named by the event. An event of revision 4 changes nothing in a
// row at revision 5, while an equal revision writes again. Within an accepted update the
// last-message columns still cannot move back: with 12 stored and 10 in the event,
// last_message_seq stays 12 and last_message_id is kept. The preview is chosen by last_message_at
// instead, because upsertMessageRow may already have recorded a newer message than the session
// event knows of.
void upsertSessionRow(SqliteDatabase &db, const EventRow &row)
{
    // Works on a copy, because the preview is still read from row.payload when the statement is
    // bound below.
    Json metadata = row.payload;
    for (const std::string_view key : kSessionPreviewKeys)
        metadata.erase(std::string(key));
    // Deletion is a flag on a row that stays. Its revision therefore remains in the table and
    // keeps turning away older upserts.
    const bool deleted =
        row.event.eventType == QLatin1String("session.deleted") || asBoolAt(row.payload, "deleted");
    // In the conflict clause a bare column name means the stored value and excluded means the
    // incoming one. SQLite evaluates the right-hand sides before it assigns, so the CASE tests see
    // the old last_message_seq and last_message_at even though the same statement raises them.
    db.cached("INSERT INTO sessions (session_id, revision, deleted, title, binding_kind, binding_id, binding_name, "
              "last_message_seq, last_message_id, last_message_at, last_message_preview_cipher, metadata_json, "
              "updated_at) VALUES (:id, :revision, :deleted, :title, :kind, :bindingId, :bindingName, :seq, "
              ":lastId, :at, :preview, :metadata, :updated) "
              "ON CONFLICT (session_id) DO UPDATE SET revision = excluded.revision, deleted = excluded.deleted, "
              "title = excluded.title, binding_kind = excluded.binding_kind, binding_id = excluded.binding_id, "
              "binding_name = excluded.binding_name, metadata_json = excluded.metadata_json, "
              "updated_at = excluded.updated_at, "
              "last_message_seq = max(last_message_seq, excluded.last_message_seq), "
              "last_message_id = CASE WHEN excluded.last_message_seq >= last_message_seq "
              "THEN excluded.last_message_id ELSE last_message_id END, "
              "last_message_at = max(last_message_at, excluded.last_message_at), "
              "last_message_preview_cipher = CASE WHEN excluded.last_message_at >= last_message_at "
              "THEN excluded.last_message_preview_cipher ELSE last_message_preview_cipher END "
              "WHERE excluded.revision >= sessions.revision")
        ->bind(":id", AccountLocalDatabase::sessionId(row.event))
        .bind(":revision", row.revision)
        .bind(":deleted", deleted)
        .bind(":title", string(row.payload, "title", {}, "name"))
        .bind(":kind", string(row.payload, "binding_kind"))
        .bind(":bindingId", string(row.payload, "binding_id"))
        .bind(":bindingName", string(row.payload, "binding_name"))
        .bind(":seq", asInt(row.payload, "last_message_seq"))
        .bind(":lastId", string(row.payload, "last_message_id"))
        .bind(":at", timestamp(row.payload, "last_message_at"))
        .bind(":preview", string(row.payload, "last_message_preview_cipher"))
        .bind(":metadata", canonicalText(metadata))
        .bind(":updated", row.updatedAt)
        .step();
}

// The server's copy of a message takes over the optimistic row that this
// device stored under its own id, so that one row remains.
void rebindOptimisticMessage(SqliteDatabase &db, const QString &sessionId, const QString &clientId,
                             const QString &messageId)
{
    // The literal empty-text test lets SQLite use the partial index on client
    // ids; without it every event would scan its session's messages.
    SqliteCachedStatement select = db.cached("SELECT message_id FROM messages WHERE session_id = ? "
                                             "AND client_message_id = ? AND client_message_id != '' LIMIT 1");
    // The lookup is limited to one session, so the same client id in another session is not
    // matched.
    select->bind(1, sessionId).bind(2, clientId);
    // No optimistic row: the message was not stored here under this client id, and the upsert that
    // follows handles it by message id.
    if (!select->step())
        return;
    const QString local = select->columnText(0);
    // The row already carries the server's id, as it does when a later revision of the same
    // message arrives, so no write is needed.
    if (local == messageId)
        return;
    // Changes the key alone. The upsert in upsertMessageRow then meets this row through its
    // conflict on message_id and fills in the other columns.
    db.cached("UPDATE messages SET message_id = ? WHERE message_id = ?")->bind(1, messageId).bind(2, local).step();
}

// Writes one message in a fixed order: the session must exist, then an optimistic row is renamed,
// then the message is upserted, and last come the body row and the session's newest-message
// columns. A revision below the stored one leaves the message row as it is, but the last two steps
// still run.
void upsertMessageRow(SqliteDatabase &db, const EventRow &row)
{
    const Json &payload = row.payload;
    const QString sessionId = AccountLocalDatabase::sessionId(row.event);
    // The closing UPDATE of sessions changes nothing when the row is absent, so a message that
    // arrives before its session's own event needs the placeholder first.
    AccountLocalDatabase::ensureSession(db, sessionId, row.updatedAt);
    const QString messageId = row.event.entityId;
    // Must be the normalized id and not the raw payload field: it is both the search key for the
    // optimistic row and the value stored in client_message_id, and the two have to agree for file
    // messages.
    const QString clientId = AccountLocalDatabase::normalizedMessageClientId(payload, messageId);
    if (!clientId.isEmpty())
        rebindOptimisticMessage(db, sessionId, clientId, messageId);

    // Stays empty when the payload gives no sequence. The upsert then keeps a stored message_seq
    // through coalesce, and the session's newest-message columns are not touched.
    const std::optional<qint64> messageSeq = nullableInt(payload, "message_seq");
    // The order is body_cipher, body, content. A body member that is present wins even when it is
    // empty, so content is read only when body is missing altogether.
    QString bodyCipher = string(payload, "body_cipher");
    if (bodyCipher.isEmpty())
        bodyCipher = json::member(payload, "body") ? string(payload, "body") : string(payload, "content");
    // body_sha256 comes first; the plain sha256 member, which the body row below also uses, stands
    // in when the first is empty.
    QString bodySha256 = string(payload, "body_sha256");
    if (bodySha256.isEmpty() && json::member(payload, "sha256"))
        bodySha256 = string(payload, "sha256");
    // Without a time of its own the message takes the event's time, which also decides below
    // whether it counts as the session's newest.
    const qint64 createdAt = timestamp(payload, "created_at", row.updatedAt);
    const bool deleted = row.event.eventType == QLatin1String("message.deleted") || asBoolAt(payload, "deleted");
    const QString bodyId = string(payload, "body_id");

    // An event may omit the client id, client turn id or turn id without wiping the stored ones,
    // because empty text keeps the old value. The other fields are replaced, so a payload without
    // sender or status writes the defaults "assistant" and "committed" over what was there. The
    // revision guard covers the whole update: an event of revision 2 leaves a row at revision 3
    // untouched, including its ids.
    db.cached("INSERT INTO messages (message_id, session_id, message_seq, client_message_id, client_turn_id, "
              "turn_id, sender, body_cipher, body_sha256, body_id, body_state, status, metadata_json, revision, "
              "deleted, created_at, updated_at) VALUES (:id, :session, :seq, :client, :clientTurn, :turn, :sender, "
              ":body, :bodySha, :bodyId, :bodyState, :status, :metadata, :revision, :deleted, :created, :updated) "
              "ON CONFLICT (message_id) DO UPDATE SET session_id = excluded.session_id, "
              "message_seq = coalesce(excluded.message_seq, message_seq), "
              "client_message_id = CASE WHEN excluded.client_message_id != '' "
              "THEN excluded.client_message_id ELSE client_message_id END, "
              "client_turn_id = CASE WHEN excluded.client_turn_id != '' "
              "THEN excluded.client_turn_id ELSE client_turn_id END, "
              "turn_id = CASE WHEN excluded.turn_id != '' THEN excluded.turn_id ELSE turn_id END, "
              "sender = excluded.sender, body_cipher = excluded.body_cipher, body_sha256 = excluded.body_sha256, "
              "body_id = excluded.body_id, body_state = excluded.body_state, status = excluded.status, "
              "metadata_json = excluded.metadata_json, revision = excluded.revision, deleted = excluded.deleted, "
              "created_at = excluded.created_at, updated_at = excluded.updated_at "
              "WHERE excluded.revision >= messages.revision")
        ->bind(":id", messageId)
        .bind(":session", sessionId)
        .bind(":seq", messageSeq)
        .bind(":client", clientId)
        .bind(":clientTurn", string(payload, "client_turn_id"))
        .bind(":turn", string(payload, "turn_id"))
        .bind(":sender", string(payload, "sender", QStringLiteral("assistant")))
        .bind(":body", bodyCipher)
        .bind(":bodySha", bodySha256)
        .bind(":bodyId", bodyId)
        .bind(":bodyState", string(payload, "body_state", QStringLiteral("ready")))
        .bind(":status", string(payload, "status", QStringLiteral("committed")))
        .bind(":metadata", metadataText(payload, "metadata"))
        .bind(":revision", row.revision)
        .bind(":deleted", deleted)
        .bind(":created", createdAt)
        .bind(":updated", row.updatedAt)
        .step();

    // The body row and the session's newest message follow every event,
    // whatever the revision guard decided for the message row.
    if (!bodyId.isEmpty()) {
        // A local path is this device's own: one from the server is never
        // stored, and the stored one stays.
        db.cached("INSERT INTO message_bodies (body_id, message_id, byte_size, sha256, local_path, download_state, "
                  "download_url, etag, updated_at) VALUES (?, ?, ?, ?, '', 'pending_download', ?, '', ?) "
                  "ON CONFLICT (body_id) DO UPDATE SET message_id = excluded.message_id, "
                  "byte_size = excluded.byte_size, sha256 = excluded.sha256, download_url = excluded.download_url, "
                  "updated_at = excluded.updated_at")
            ->bind(1, bodyId)
            .bind(2, messageId)
            .bind(3, asInt(payload, "byte_size"))
            .bind(4, string(payload, "sha256"))
            .bind(5, string(payload, "download_url"))
            .bind(6, row.updatedAt)
            .step();
    }
    // Sequence and time are judged separately. With sequence 40 and time 1000 stored, a message
    // with sequence 41 and time 900 becomes last_message_id, but last_message_at stays 1000 and
    // the preview is kept. On equal values the incoming message wins, so a new revision of the
    // newest message refreshes its preview. The preview gets the same text as the message's
    // body_cipher column.
    if (messageSeq) {
        db.cached("UPDATE sessions SET last_message_seq = max(last_message_seq, :seq), "
                  "last_message_id = CASE WHEN :seq >= last_message_seq THEN :id ELSE last_message_id END, "
                  "last_message_at = max(last_message_at, :created), "
                  "last_message_preview_cipher = CASE WHEN :created >= last_message_at THEN :body "
                  "ELSE last_message_preview_cipher END, "
                  "updated_at = max(updated_at, :updated) WHERE session_id = :session")
            ->bind(":seq", *messageSeq)
            .bind(":id", messageId)
            .bind(":created", createdAt)
            .bind(":body", bodyCipher)
            .bind(":updated", row.updatedAt)
            .bind(":session", sessionId)
            .step();
    }
}

// Writes an attachment under the revision guard. A deleted or expired attachment keeps its row, so
// its revision goes on blocking older upserts.
void upsertAttachmentRow(SqliteDatabase &db, const EventRow &row)
{
    const Json &payload = row.payload;
    const QString sessionId = AccountLocalDatabase::sessionId(row.event);
    AccountLocalDatabase::ensureSession(db, sessionId, row.updatedAt);
    const QString &type = row.event.eventType;
    // The event type outranks the payload's state: an attachment.expired event stores "expired"
    // even if its payload says "ready". Only an upsert reads the payload, with "ready" as its
    // default. Expiry changes the state alone, while the deleted column is set for
    // attachment.deleted only.
    const QString state = type == QLatin1String("attachment.deleted") ? QStringLiteral("deleted")
        : type == QLatin1String("attachment.expired")                 ? QStringLiteral("expired")
                                                                      : string(payload, "state", QStringLiteral("ready"));
    // local_path is left out: it names a file on this device, which the
    // server cannot know.
    db.cached("INSERT INTO attachments (attachment_id, session_id, message_id, client_upload_id, file_name, "
              "mime_type, sha256, byte_size, state, local_path, expires_at, revision, metadata_json, deleted, "
              "updated_at) VALUES (:id, :session, :message, :upload, :name, :mime, :sha, :size, :state, '', "
              ":expires, :revision, :metadata, :deleted, :updated) "
              "ON CONFLICT (attachment_id) DO UPDATE SET session_id = excluded.session_id, "
              "message_id = excluded.message_id, client_upload_id = excluded.client_upload_id, "
              "file_name = excluded.file_name, mime_type = excluded.mime_type, sha256 = excluded.sha256, "
              "byte_size = excluded.byte_size, state = excluded.state, expires_at = excluded.expires_at, "
              "revision = excluded.revision, metadata_json = excluded.metadata_json, deleted = excluded.deleted, "
              "updated_at = excluded.updated_at WHERE excluded.revision >= attachments.revision")
        ->bind(":id", row.event.entityId)
        .bind(":session", sessionId)
        .bind(":message", string(payload, "message_id"))
        .bind(":upload", string(payload, "client_upload_id"))
        .bind(":name", string(payload, "file_name"))
        .bind(":mime", string(payload, "mime_type"))
        .bind(":sha", string(payload, "sha256"))
        .bind(":size", asInt(payload, "byte_size"))
        .bind(":state", state)
        .bind(":expires", timestamp(payload, "expires_at"))
        .bind(":revision", row.revision)
        .bind(":metadata", metadataText(payload, "metadata"))
        .bind(":deleted", type == QLatin1String("attachment.deleted"))
        .bind(":updated", row.updatedAt)
        .step();
}

// Writes the download record of a message body. There is no revision guard, so the event applied
// last wins, and the account sequence supplies that order. Unlike the body step in
// upsertMessageRow, this one also replaces download_state and etag, while a stored local_path is
// left as it is.
void upsertMessageBodyRow(SqliteDatabase &db, const EventRow &row)
{
    const Json &payload = row.payload;
    // local_path is inserted as empty text and is absent from the conflict clause, so a path this
    // device has recorded survives the update.
    db.cached("INSERT INTO message_bodies (body_id, message_id, byte_size, sha256, local_path, download_state, "
              "download_url, etag, updated_at) VALUES (?, ?, ?, ?, '', ?, ?, ?, ?) "
              "ON CONFLICT (body_id) DO UPDATE SET message_id = excluded.message_id, byte_size = excluded.byte_size, "
              "sha256 = excluded.sha256, download_state = excluded.download_state, "
              "download_url = excluded.download_url, etag = excluded.etag, updated_at = excluded.updated_at")
        ->bind(1, string(payload, "body_id", row.event.entityId))
        .bind(2, string(payload, "message_id", row.event.entityId))
        .bind(3, asInt(payload, "byte_size"))
        .bind(4, string(payload, "sha256"))
        .bind(5, string(payload, "download_state", QStringLiteral("pending_download")))
        .bind(6, string(payload, "download_url"))
        .bind(7, string(payload, "etag"))
        .bind(8, row.updatedAt)
        .step();
}

// Merges a turn event into its row column by column. With state_seq 5 stored, an event with
// state_seq 4 cannot change the state, kernel, executor or error columns, yet it can still raise
// finished_at or supply a missing final_message_id. An equal state_seq replaces the state columns.
// started_at differs from the other times: the first value other than 0 is kept.
void upsertTurnRow(SqliteDatabase &db, const EventRow &row)
{
    const Json &payload = row.payload;
    const QString sessionId = AccountLocalDatabase::sessionId(row.event);
    // Puts a placeholder in sessions when the turn arrives before its session, so the turn does
    // not refer to an unknown one.
    AccountLocalDatabase::ensureSession(db, sessionId, row.updatedAt);
    // No revision guard: each column follows its own rule, the state by
    // state_seq, the times and counters by their maximum.
    db.cached("INSERT INTO turns (turn_id, session_id, client_turn_id, state, state_seq, final_message_id, "
              "kernel_type, executor_id, error_detail, revision, started_at, finished_at, updated_at, error_code, "
              "error_params_json) "
              "VALUES (:id, :session, :clientTurn, :state, :stateSeq, :final, :kernel, :executor, :error, :revision, "
              ":started, :finished, :updated, :errorCode, :errorParams) "
              "ON CONFLICT (turn_id) DO UPDATE SET session_id = excluded.session_id, "
              "client_turn_id = excluded.client_turn_id, "
              "state = CASE WHEN excluded.state_seq >= state_seq THEN excluded.state ELSE state END, "
              "kernel_type = CASE WHEN excluded.state_seq >= state_seq THEN excluded.kernel_type ELSE kernel_type END, "
              "executor_id = CASE WHEN excluded.state_seq >= state_seq THEN excluded.executor_id ELSE executor_id END, "
              "error_detail = CASE WHEN excluded.state_seq >= state_seq THEN excluded.error_detail "
              "ELSE error_detail END, "
              "error_code = CASE WHEN excluded.state_seq >= state_seq THEN excluded.error_code ELSE error_code END, "
              "error_params_json = CASE WHEN excluded.state_seq >= state_seq THEN excluded.error_params_json "
              "ELSE error_params_json END, "
              "state_seq = max(state_seq, excluded.state_seq), "
              "final_message_id = CASE WHEN excluded.final_message_id != '' THEN excluded.final_message_id "
              "ELSE final_message_id END, "
              "revision = max(revision, excluded.revision), "
              "started_at = CASE WHEN started_at = 0 THEN excluded.started_at ELSE started_at END, "
              "finished_at = max(finished_at, excluded.finished_at), updated_at = max(updated_at, excluded.updated_at)")
        ->bind(":id", row.event.entityId)
        .bind(":session", sessionId)
        .bind(":clientTurn", string(payload, "client_turn_id"))
        .bind(":state", string(payload, "state", QStringLiteral("queued")))
        .bind(":stateSeq", asInt(payload, "state_seq"))
        .bind(":final", string(payload, "final_message_id"))
        .bind(":kernel", string(payload, "kernel_type"))
        .bind(":executor", string(payload, "executor_id"))
        .bind(":error", string(payload, "error_detail"))
        .bind(":revision", row.revision)
        .bind(":started", timestamp(payload, "started_at"))
        .bind(":finished", timestamp(payload, "finished_at"))
        .bind(":updated", row.updatedAt)
        .bind(":errorCode", string(payload, "error_code").trimmed())
        .bind(":errorParams", metadataText(payload, "error_params"))
        .step();
}

// Writes a change set under the revision guard: an older revision is ignored as a whole, an equal
// or newer one replaces the columns below. A payload without a state is stored as "pending".
void upsertChangeSetRow(SqliteDatabase &db, const EventRow &row)
{
    const Json &payload = row.payload;
    const QString sessionId = AccountLocalDatabase::sessionId(row.event);
    AccountLocalDatabase::ensureSession(db, sessionId, row.updatedAt);
    db.cached("INSERT INTO change_sets (change_set_id, session_id, turn_id, command_id, worker_id, file_count, state, "
              "summary_sha256, recovery_handle, revision, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
              "ON CONFLICT (change_set_id) DO UPDATE SET session_id = excluded.session_id, "
              "turn_id = excluded.turn_id, command_id = excluded.command_id, worker_id = excluded.worker_id, "
              "file_count = excluded.file_count, state = excluded.state, summary_sha256 = excluded.summary_sha256, "
              "recovery_handle = excluded.recovery_handle, revision = excluded.revision, "
              "updated_at = excluded.updated_at WHERE excluded.revision >= change_sets.revision")
        ->bind(1, row.event.entityId)
        .bind(2, sessionId)
        .bind(3, string(payload, "turn_id"))
        .bind(4, string(payload, "command_id"))
        .bind(5, string(payload, "worker_id"))
        .bind(6, asInt(payload, "file_count"))
        .bind(7, string(payload, "state", QStringLiteral("pending")))
        .bind(8, string(payload, "summary_sha256"))
        .bind(9, string(payload, "recovery_handle"))
        .bind(10, row.revision)
        .bind(11, row.updatedAt)
        .step();
}

// Merges a session's read marks. With read_through_seq 30, unread_count 2 and revision 4 stored,
// an event with mark 28, count 4 and revision 3 changes none of the three. The same marks at
// revision 5 still leave read_through_seq at 30, but the count becomes 4 and the revision 5. The
// two marks can thus be taken from a late event, while the count needs an equal or newer revision.
void upsertReadStateRow(SqliteDatabase &db, const EventRow &row)
{
    const Json &payload = row.payload;
    const QString sessionId = AccountLocalDatabase::sessionId(row.event);
    AccountLocalDatabase::ensureSession(db, sessionId, row.updatedAt);
    // Read marks only grow; the unread count is the newest revision's.
    db.cached("INSERT INTO read_states (session_id, read_through_seq, latest_incoming_seq, unread_count, revision, "
              "updated_at) VALUES (?, ?, ?, ?, ?, ?) "
              "ON CONFLICT (session_id) DO UPDATE SET "
              "read_through_seq = max(read_through_seq, excluded.read_through_seq), "
              "latest_incoming_seq = max(latest_incoming_seq, excluded.latest_incoming_seq), "
              "unread_count = CASE WHEN excluded.revision >= revision THEN excluded.unread_count "
              "ELSE unread_count END, "
              "revision = max(revision, excluded.revision), updated_at = max(updated_at, excluded.updated_at)")
        ->bind(1, sessionId)
        .bind(2, asInt(payload, "read_through_seq"))
        .bind(3, asInt(payload, "latest_incoming_seq"))
        .bind(4, asInt(payload, "unread_count"))
        .bind(5, row.revision)
        .bind(6, row.updatedAt)
        .step();
}

// Keeps one agent profile per session, since the conflict key is session_id. The entity id matters
// only as the last fallback inside sessionId. Kernel, source, model and effort are each looked up
// with a second payload name, such as kernel_type beside kernel.
void upsertAgentProfileRow(SqliteDatabase &db, const EventRow &row)
{
    const Json &payload = row.payload;
    const QString sessionId = AccountLocalDatabase::sessionId(row.event);
    AccountLocalDatabase::ensureSession(db, sessionId, row.updatedAt);
    db.cached("INSERT INTO agent_profiles (session_id, kernel, source, model, effort, provider_instance_id, revision, "
              "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
              "ON CONFLICT (session_id) DO UPDATE SET kernel = excluded.kernel, source = excluded.source, "
              "model = excluded.model, effort = excluded.effort, "
              "provider_instance_id = excluded.provider_instance_id, revision = excluded.revision, "
              "updated_at = excluded.updated_at WHERE excluded.revision >= agent_profiles.revision")
        ->bind(1, sessionId)
        .bind(2, string(payload, "kernel", {}, "kernel_type"))
        .bind(3, string(payload, "source", {}, "model_source"))
        .bind(4, string(payload, "model", {}, "model_id"))
        .bind(5, string(payload, "effort", {}, "reasoning_effort"))
        .bind(6, string(payload, "provider_instance_id"))
        .bind(7, row.revision)
        .bind(8, row.updatedAt)
        .step();
}

// Writes a reply rule. Rules do not belong to a session, so no placeholder is made. A deleted rule
// stays as a flagged row whose revision keeps an older upsert from bringing it back.
void upsertReplyRuleRow(SqliteDatabase &db, const EventRow &row)
{
    const Json &payload = row.payload;
    const bool deleted = row.event.eventType == QLatin1String("reply_rule.deleted") || asBoolAt(payload, "deleted");
    db.cached("INSERT INTO reply_rules (rule_id, scope, project_binding_id, title, body_cipher, revision, deleted, "
              "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
              "ON CONFLICT (rule_id) DO UPDATE SET scope = excluded.scope, "
              "project_binding_id = excluded.project_binding_id, title = excluded.title, "
              "body_cipher = excluded.body_cipher, revision = excluded.revision, deleted = excluded.deleted, "
              "updated_at = excluded.updated_at WHERE excluded.revision >= reply_rules.revision")
        ->bind(1, row.event.entityId)
        .bind(2, string(payload, "scope", QStringLiteral("global")))
        .bind(3, string(payload, "project_binding_id"))
        .bind(4, string(payload, "title"))
        .bind(5, string(payload, "body_cipher", {}, "body"))
        .bind(6, row.revision)
        .bind(7, deleted)
        .bind(8, row.updatedAt)
        .step();
}

// Writes the state of one skill under the revision guard. A payload that does not mention enabled
// counts as enabled.
void upsertSkillInstallationRow(SqliteDatabase &db, const EventRow &row)
{
    const Json &payload = row.payload;
    // When metadata is missing or null the whole payload is stored in its place, unlike the other
    // writers, which store "{}" through metadataText.
    const Json *metadata = json::member(payload, "metadata");
    db.cached("INSERT INTO skill_installations (skill_id, enabled, revision, metadata_json, updated_at) "
              "VALUES (?, ?, ?, ?, ?) "
              "ON CONFLICT (skill_id) DO UPDATE SET enabled = excluded.enabled, revision = excluded.revision, "
              "metadata_json = excluded.metadata_json, updated_at = excluded.updated_at "
              "WHERE excluded.revision >= skill_installations.revision")
        ->bind(1, row.event.entityId)
        .bind(2, asBoolAt(payload, "enabled", true))
        .bind(3, row.revision)
        .bind(4, canonicalText(metadata && !metadata->is_null() ? *metadata : payload))
        .bind(5, row.updatedAt)
        .step();
}

// Records the revocation as a key in local_meta, with the server's time as its value. A device id
// abc gives the key "device_revoked:abc". A second revocation of the same device replaces the
// first, so there is one row per device.
void recordDeviceRevocation(SqliteDatabase &db, const EventRow &row)
{
    db.cached("INSERT OR REPLACE INTO local_meta (key, value, updated_at) VALUES (?, ?, ?)")
        ->bind(1, QStringLiteral("device_revoked:") + row.event.entityId)
        .bind(2, row.event.serverCreatedAt)
        .bind(3, row.updatedAt)
        .step();
}

// Notes an applied event in the replay ledger, with the values checkReplay later compares. The
// insert skips an id that exists, and changes() then reads 0, which is why it has to be read
// directly after this statement. The exception leaves applySyncBatch before its commit.
void insertLedgerRow(SqliteDatabase &db, const AccountSyncEvent &event, qint64 now)
{
    // DO NOTHING turns a repeated id into a count of 0 instead of a database error, so the caller
    // gets the sync exception and its reason.
    db.cached("INSERT INTO processed_events (event_id, account_seq, event_type, payload_sha256, processed_at) "
              "VALUES (?, ?, ?, ?, ?) ON CONFLICT (event_id) DO NOTHING")
        ->bind(1, event.eventId)
        .bind(2, event.accountSeq)
        .bind(3, event.eventType)
        .bind(4, event.payloadSha256)
        .bind(5, now)
        .step();
    // An id is one event for good: a new event under the id of one already
    // applied is the server's fault, not a failure of the file.
    if (db.changes() == 0)
        throw SyncBatchValidationException(QStringLiteral("new event reuses an applied event id"));
}

// A replay must be the very event the ledger committed under its id.
void checkReplay(SqliteDatabase &db, const AccountSyncEvent &event)
{
    SqliteCachedStatement select =
        db.cached("SELECT account_seq, event_type, payload_sha256 FROM processed_events WHERE event_id = ?");
    select->bind(1, event.eventId);
    // A missing ledger row counts as a mismatch too, because step() is then false and the columns
    // are not read. Comparing the digest is enough for the content, since validateBatch has
    // already tied it to the payload.
    const bool matches = select->step() && select->columnInt64(0) == event.accountSeq
        && select->columnText(1) == event.eventType && select->columnText(2) == event.payloadSha256;
    if (!matches)
        throw SyncBatchValidationException(QStringLiteral("replayed event does not match the committed event"));
}

} // namespace

void AccountLocalDatabase::validateBatch(const AccountSyncBatch &batch)
{
    // Throws, so the checks below can rely on those above them having passed.
    const auto fail = [](const char *reason) { throw SyncBatchValidationException(QString::fromLatin1(reason)); };
    if (batch.protocolVersion != 1 || batch.schemaVersion != 1)
        fail("unsupported sync protocol");
    if (batch.batchId.trimmed().isEmpty() || batch.nextToken.trimmed().isEmpty())
        fail("batch identity is incomplete");
    // The digest is recomputed from the batch as parsed, so this runs on the plain events, before
    // protectEvent changes the payloads.
    if (batch.batchSha256 != batch.expectedSha256())
        fail("batch SHA-256 mismatch");
    // Exactly 200 events pass; 201 do not.
    if (batch.events.size() > std::size_t(kMaxBatchEvents))
        fail("batch has too many events");
    // A batch without events is valid when its two bounds are equal, and it can still carry a new
    // token. Returning here also keeps front() and back() below away from an empty list.
    if (batch.events.empty()) {
        if (batch.firstSeq != batch.lastSeq)
            fail("empty batch sequence bounds do not match");
        return;
    }
    if (batch.firstSeq != batch.events.front().accountSeq || batch.lastSeq != batch.events.back().accountSeq)
        fail("batch sequence bounds do not match its events");
    for (std::size_t i = 0; i < batch.events.size(); ++i) {
        const AccountSyncEvent &event = batch.events[i];
        // Sequences and revisions start at 1. Revision 0 is left to placeholder rows, which
        // ensureSession recognizes by it.
        if (event.protocolVersion != 1 || event.schemaVersion != 1 || event.eventId.trimmed().isEmpty()
            || event.entityId.trimmed().isEmpty() || event.entityRevision < 1 || event.accountSeq < 1)
            fail("invalid event envelope");
        if (event.payloadSha256 != AccountSyncEvent::canonicalSha256(event.payload.json()))
            fail("event payload SHA-256 mismatch");
        // Each event must follow its predecessor by exactly one: 7, 8, 10 fails at 10, because 8 +
        // 1 is 9. Repeats and reversed order fail the same way. Whether the first event fits the
        // stored cursor is decided later, in applySyncBatch.
        if (i > 0 && event.accountSeq != batch.events[i - 1].accountSeq + 1)
            fail("events are not a contiguous ordered sequence");
    }
}

QCoro::Task<AccountSyncEvent> AccountLocalDatabase::protectEvent(AccountSyncEvent event)
{
    const QStringList keys = sealedPayloadKeys(event.eventType);
    if (keys.isEmpty())
        co_return event;
    // The token and the sealing function are copied to locals before the first await, because this
    // object may be gone when the coroutine resumes. The loop touches no member after that.
    const LifetimeToken token = m_lifetime.token();
    const ProtectText protect = m_protectText;
    Json payload = event.payload.json();
    for (const QString &key : keys) {
        const std::string name = json::key(key);
        const Json *value = json::member(payload, name);
        // Missing, non-text and empty values stay as they are. An empty field thus remains empty
        // after sealing, and upsertMessageRow can still fall through from an empty body_cipher to
        // the next field.
        if (!value || !value->is_string() || value->get_ref<const std::string &>().empty())
            continue;
        const QString plain = json::asString(*value).value_or(QString());
        const QString sealed = co_await protect(plain);
        // Has to follow the await directly, before the result is used.
        ensureAlive(token);
        payload[name] = json::fromString(sealed);
    }
    // The payload is replaced once its listed fields have been handled; if sealing throws, no
    // half-sealed event is returned.
    event.payload = JsonObject(std::move(payload));
    co_return event;
}

QCoro::Task<SyncApplyResult> AccountLocalDatabase::applySyncBatch(AccountSyncBatch batch)
{
    // Taken before the first await, so that the checks after each one can tell whether the object
    // still exists.
    const LifetimeToken token = m_lifetime.token();
    // The digests cover every byte of the batch, which may be as large as
    // an answer may be: they are checked beside the loop.
    std::function<AccountSyncBatch()> validate = [batch = std::move(batch)]() mutable {
        validateBatch(batch);
        return std::move(batch);
    };
    // The batch moves into the worker's function and comes back as its result, so the two threads
    // do not share it while the digests are computed.
    batch = co_await runOnWorkerThread<AccountSyncBatch>(std::move(validate));
    ensureAlive(token);
    // Tested after validation, so a reset request counts only in a batch that passed the checks.
    // Nothing has been written at this point.
    if (batch.resetRequired)
        throw SyncResetRequiredException();
    // Runs parallel to batch.events: the loop in the transaction picks sealed[i] for the event at
    // index i, so an entry must be added for every event, including those with nothing to seal.
    std::vector<AccountSyncEvent> sealed;
    sealed.reserve(batch.events.size());
    for (const AccountSyncEvent &event : batch.events) {
        AccountSyncEvent protectedEvent = co_await protectEvent(event);
        ensureAlive(token);
        sealed.push_back(std::move(protectedEvent));
    }
    // The last await of the method. The local shared pointer keeps the connection alive for the
    // transaction even if close() lets go of the member.
    const std::shared_ptr<SqliteDatabase> connection = co_await db();
    ensureAlive(token);
    SqliteDatabase &db = *connection;

    // Immediate mode takes SQLite's write lock before the cursor is read, so no other connection
    // can move the cursor between this read and the write at the end.
    SqliteTransaction transaction(db, SqliteTransaction::Mode::immediate);
    const Json state = readSyncState(db, m_accountId);
    const qint64 stored = sync_payload::asInt(state, "last_applied_seq");
    // The sequence reached so far, starting at the stored cursor and advanced by one for each new
    // event.
    qint64 through = stored;
    const qint64 now = nowMillis();
    for (std::size_t i = 0; i < batch.events.size(); ++i) {
        const AccountSyncEvent &event = batch.events[i];
        // With the cursor at 10, a batch of 9 to 12 has 9 and 10 checked against the ledger, then
        // 11 and 12 applied. This lets a batch be sent again, or overlap the previous one, without
        // its events being applied twice.
        if (event.accountSeq <= through) {
            checkReplay(db, event);
            continue;
        }
        // With the cursor at 10, a batch that starts at 12 fails with "expected 11, got 12". As
        // validateBatch has proved the events contiguous, a gap can show only at the first event.
        if (event.accountSeq != through + 1)
            throw SyncBatchValidationException(QStringLiteral("account sequence gap: expected %1, got %2")
                                                   .arg(through + 1)
                                                   .arg(event.accountSeq));
        // An unknown type that is not required is skipped but still enters the ledger and advances
        // the cursor; otherwise the next event would look like a gap. A required one stops the
        // whole batch.
        if (AccountSyncEvent::isKnownType(event.eventType))
            applyEvent(db, sealed[i]);
        else if (event.required)
            throw UnsupportedSyncEventException(event.eventType);
        // Uses the received event and not the sealed copy. Writing the row in the same transaction
        // as the event's effect keeps the ledger and the tables in step.
        insertLedgerRow(db, event, now);
        through = event.accountSeq;
    }

    // A delayed batch that ends below the stored cursor must not rewind the
    // token.
    const QString nextToken = batch.lastSeq < stored ? json::textForm(state, "opaque_token") : batch.nextToken;
    // A first row starts with no snapshot; for an existing row the snapshot columns are left out
    // of the update and keep their values. With the cursor at 10, a repeated batch ending at 10
    // stores its own token, while one ending at 8 keeps the stored token. last_applied_seq cannot
    // fall, because the larger value is kept.
    db.cached("INSERT INTO sync_state (account_id, opaque_token, last_applied_seq, snapshot_id, snapshot_state, "
              "protocol_version, schema_version, updated_at) VALUES (?, ?, ?, '', 'none', ?, ?, ?) "
              "ON CONFLICT (account_id) DO UPDATE SET "
              "opaque_token = CASE WHEN excluded.last_applied_seq >= last_applied_seq THEN excluded.opaque_token "
              "ELSE opaque_token END, "
              "last_applied_seq = max(last_applied_seq, excluded.last_applied_seq), "
              "protocol_version = excluded.protocol_version, schema_version = excluded.schema_version, "
              "updated_at = excluded.updated_at")
        ->bind(1, m_accountId)
        .bind(2, nextToken)
        .bind(3, through)
        .bind(4, batch.protocolVersion)
        .bind(5, batch.schemaVersion)
        .bind(6, now)
        .step();
    // Rows, ledger and cursor become visible together here. An exception above leaves without
    // reaching this line.
    transaction.commit();
    co_return SyncApplyResult{through};
}

// Chooses the row writer by event type. The stored text is whatever the payload holds, so private
// fields must have been through protectEvent before the call. A new type needs a branch here as
// well as recognition by isKnownType; with the latter alone, applySyncBatch would record the event
// and move past it without storing anything.
void AccountLocalDatabase::applyEvent(SqliteDatabase &db, const AccountSyncEvent &event)
{
    const QString &type = event.eventType;
    const EventRow row{event, event.payload.json(), eventTime(event), event.entityRevision};
    if (type == QLatin1String("session.upsert") || type == QLatin1String("session.deleted"))
        upsertSessionRow(db, row);
    else if (type == QLatin1String("message.upsert") || type == QLatin1String("message.deleted"))
        upsertMessageRow(db, row);
    else if (type == QLatin1String("attachment.upsert") || type == QLatin1String("attachment.expired")
             || type == QLatin1String("attachment.deleted"))
        upsertAttachmentRow(db, row);
    else if (type == QLatin1String("message_body.upsert"))
        upsertMessageBodyRow(db, row);
    else if (type == QLatin1String("turn.upsert"))
        upsertTurnRow(db, row);
    else if (type == QLatin1String("change_set.upsert"))
        upsertChangeSetRow(db, row);
    else if (type == QLatin1String("read_state.upsert"))
        upsertReadStateRow(db, row);
    else if (type == QLatin1String("agent_profile.upsert"))
        upsertAgentProfileRow(db, row);
    else if (type == QLatin1String("reply_rule.upsert") || type == QLatin1String("reply_rule.deleted"))
        upsertReplyRuleRow(db, row);
    else if (type == QLatin1String("skill_installation.upsert"))
        upsertSkillInstallationRow(db, row);
    else if (type == QLatin1String("device.revoked"))
        recordDeviceRevocation(db, row);
}

QString AccountLocalDatabase::sessionId(const AccountSyncEvent &event)
{
    // The last fallback suits session events, whose entity is the session itself. For other types
    // the entity id names something else, so their events should carry the session id in the
    // envelope or the payload.
    const QString id = event.sessionId.isEmpty() ? string(event.payload.json(), "session_id", event.entityId)
                                                 : event.sessionId;
    return required(id, QStringLiteral("event.sessionId"));
}

// Makes sure a row exists without overruling what the session's own events wrote. A live
// placeholder with updated_at 100 is not written for an event at time 90, and is raised to 100's
// successor 120 by one at 120. A deleted placeholder is revived in either case, keeping the later
// time. A row of revision 1 or more stays as it is, even when it is deleted.
void AccountLocalDatabase::ensureSession(SqliteDatabase &db, const QString &sessionId, qint64 updatedAt)
{
    // A session that is there already and would stay the same is left
    // alone: rewriting the row for every event of a batch cost a write each.
    db.cached("INSERT INTO sessions (session_id, revision, deleted, updated_at) VALUES (?, 0, 0, ?) "
              "ON CONFLICT (session_id) DO UPDATE SET deleted = 0, updated_at = max(updated_at, excluded.updated_at) "
              "WHERE sessions.revision = 0 AND (sessions.deleted != 0 OR sessions.updated_at < excluded.updated_at)")
        ->bind(1, sessionId)
        .bind(2, updatedAt)
        .step();
}

// Yields the key by which a server message finds its optimistic row. A file message with file_id
// f1 gives "attachment:f1", whatever its client_message_id says; other messages give their trimmed
// client id, which may be empty.
QString AccountLocalDatabase::normalizedMessageClientId(const Json &payload, const QString &messageId)
{
    const QString clientId = string(payload, "client_message_id").trimmed();
    if (string(payload, "msg_type").trimmed() != QLatin1String("file"))
        return clientId;
    // Without a file id the message id is used, and the client id only if that is blank too.
    QString id = string(payload, "file_id").trimmed();
    if (id.isEmpty())
        id = messageId.trimmed();
    if (id.isEmpty())
        id = clientId;
    // An id that already has the prefix is returned unchanged, so it is not added twice. An empty
    // result tells upsertMessageRow to skip the search for an optimistic row.
    if (id.isEmpty() || id.startsWith(QLatin1String("attachment:")))
        return id;
    return QStringLiteral("attachment:") + id;
}
