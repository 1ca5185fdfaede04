/*
 * Builds the SQLite database of the development cloud as an ordered list of numbered steps, each a
 * function that runs its SQL on the database it is handed. Step 1 creates the tables and indexes,
 * and steps 2 and 3 add columns to two of them. The queries elsewhere name columns from all the
 * steps, so they need a database that has been through the whole list. Most tables carry the
 * account's email, which is how one database keeps several accounts apart.
 */
#include "devcloud/dev_cloud_core.h"

#include "core/sqlite_database.h"

namespace devcloud {

// Returns the steps as data and runs none of them; a step's SQL is executed when its function is
// called with a database. The order matters, because steps 2 and 3 alter the messages and turns
// tables that step 1 creates. A further change to the tables belongs in a new step with the next
// number, since a database that has already passed a step does not hold what is later written into
// it.
std::vector<SqliteMigration> schema()
{
    // Plain CREATE statements without IF NOT EXISTS: run twice on the same database, this step
    // fails on its first table instead of passing over it.
    return {SqliteMigration{1, [](SqliteDatabase &db) {
        // No foreign keys are declared, so the code that writes rows must keep session, turn and
        // upload ids consistent itself. The unique indexes on turns and uploads refuse a second
        // row with the same client id, within a session for turns and within a kind for uploads.
        // The index on message_seq is not unique, so distinct message numbers depend on how the
        // writer assigns them. In interrupts, accepted may be NULL, which keeps "no answer
        // recorded" apart from 0 and 1. A documents row inserted without a revision starts at 1.
        db.exec(R"sql(
CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE accounts(
    email TEXT PRIMARY KEY,
    password_salt TEXT NOT NULL,
    password_hash TEXT NOT NULL,
    created_at TEXT NOT NULL,
    deletion_requested INTEGER NOT NULL DEFAULT 0,
    last_seq INTEGER NOT NULL DEFAULT 0);
CREATE TABLE invites(code TEXT PRIMARY KEY, uses_left INTEGER NOT NULL);
CREATE TABLE tokens(
    token TEXT PRIMARY KEY,
    kind TEXT NOT NULL,
    email TEXT NOT NULL,
    device_id TEXT NOT NULL,
    expires_at INTEGER NOT NULL);
CREATE TABLE devices(
    email TEXT NOT NULL,
    device_id TEXT NOT NULL,
    name TEXT NOT NULL,
    platform TEXT NOT NULL,
    kind TEXT NOT NULL,
    app_version TEXT NOT NULL,
    created_at TEXT NOT NULL,
    last_seen TEXT NOT NULL,
    revoked INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY(email, device_id));
CREATE TABLE events(
    email TEXT NOT NULL,
    account_seq INTEGER NOT NULL,
    event_type TEXT NOT NULL,
    entity_key TEXT NOT NULL,
    entity_revision INTEGER NOT NULL,
    session_id TEXT NOT NULL,
    event_json TEXT NOT NULL,
    PRIMARY KEY(email, account_seq));
CREATE INDEX events_by_entity ON events(email, entity_key, account_seq);
CREATE TABLE sessions(
    email TEXT NOT NULL,
    session_id TEXT NOT NULL,
    document TEXT NOT NULL,
    deleted INTEGER NOT NULL DEFAULT 0,
    last_message_seq INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY(email, session_id));
CREATE TABLE messages(
    email TEXT NOT NULL,
    message_id TEXT NOT NULL,
    session_id TEXT NOT NULL,
    message_seq INTEGER NOT NULL,
    client_message_id TEXT NOT NULL,
    turn_id TEXT NOT NULL,
    sender TEXT NOT NULL,
    content TEXT NOT NULL,
    msg_type TEXT NOT NULL,
    status TEXT NOT NULL,
    file_id TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL,
    PRIMARY KEY(email, message_id));
CREATE INDEX messages_by_session ON messages(email, session_id, message_seq);
CREATE TABLE turns(
    email TEXT NOT NULL,
    turn_id TEXT NOT NULL,
    session_id TEXT NOT NULL,
    client_turn_id TEXT NOT NULL,
    command_id TEXT NOT NULL,
    state TEXT NOT NULL,
    state_seq INTEGER NOT NULL,
    kernel_type TEXT NOT NULL,
    model_source TEXT NOT NULL,
    model_id TEXT NOT NULL,
    reasoning_effort TEXT NOT NULL,
    text TEXT NOT NULL,
    attachment_ids TEXT NOT NULL,
    input_message_seq INTEGER NOT NULL,
    executor_id TEXT NOT NULL DEFAULT '',
    final_message_id TEXT NOT NULL DEFAULT '',
    error_detail TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL,
    started_at TEXT NOT NULL DEFAULT '',
    finished_at TEXT NOT NULL DEFAULT '',
    PRIMARY KEY(email, turn_id));
CREATE UNIQUE INDEX turns_by_client_id ON turns(email, session_id, client_turn_id);
CREATE TABLE inputs(
    email TEXT NOT NULL,
    client_input_id TEXT NOT NULL,
    session_id TEXT NOT NULL,
    turn_id TEXT NOT NULL,
    command_id TEXT NOT NULL,
    created_at TEXT NOT NULL,
    PRIMARY KEY(email, client_input_id));
CREATE TABLE commands(
    command_id TEXT PRIMARY KEY,
    email TEXT NOT NULL,
    session_id TEXT NOT NULL,
    command TEXT NOT NULL,
    params TEXT NOT NULL,
    turn_id TEXT NOT NULL,
    kernel_type TEXT NOT NULL,
    model_id TEXT NOT NULL,
    reasoning_effort TEXT NOT NULL,
    client_message_id TEXT NOT NULL,
    worker_id TEXT NOT NULL DEFAULT '',
    lease_token TEXT NOT NULL DEFAULT '',
    generation INTEGER NOT NULL DEFAULT 0,
    status TEXT NOT NULL,
    result TEXT NOT NULL DEFAULT '',
    acked INTEGER NOT NULL DEFAULT 0,
    dispatch_count INTEGER NOT NULL DEFAULT 0,
    receipt TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL);
CREATE INDEX commands_by_client_message ON commands(email, client_message_id);
CREATE TABLE interrupts(
    request_id TEXT PRIMARY KEY,
    email TEXT NOT NULL,
    session_id TEXT NOT NULL,
    command_id TEXT NOT NULL,
    accepted INTEGER,
    error TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL);
CREATE TABLE workers(
    worker_id TEXT PRIMARY KEY,
    email TEXT NOT NULL,
    device_id TEXT NOT NULL,
    display_name TEXT NOT NULL,
    kind TEXT NOT NULL,
    registration TEXT NOT NULL,
    registered_at TEXT NOT NULL);
CREATE TABLE kernel_catalogs(
    worker_id TEXT NOT NULL,
    kernel_type TEXT NOT NULL,
    catalog TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY(worker_id, kernel_type));
CREATE TABLE approvals(
    approval_id TEXT PRIMARY KEY,
    email TEXT NOT NULL,
    session_id TEXT NOT NULL,
    worker_id TEXT NOT NULL,
    command_id TEXT NOT NULL,
    request TEXT NOT NULL,
    status TEXT NOT NULL,
    created_at TEXT NOT NULL);
CREATE TABLE uploads(
    email TEXT NOT NULL,
    upload_id TEXT NOT NULL,
    kind TEXT NOT NULL,
    client_upload_id TEXT NOT NULL,
    session_id TEXT NOT NULL,
    file_name TEXT NOT NULL,
    mime_type TEXT NOT NULL,
    byte_size INTEGER NOT NULL,
    sha256 TEXT NOT NULL,
    chunk_size INTEGER NOT NULL,
    state TEXT NOT NULL,
    caption TEXT NOT NULL DEFAULT '',
    sender TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL,
    PRIMARY KEY(email, upload_id));
CREATE UNIQUE INDEX uploads_by_client_id ON uploads(email, kind, client_upload_id);
CREATE TABLE upload_chunks(
    upload_id TEXT NOT NULL,
    chunk_index INTEGER NOT NULL,
    data BLOB NOT NULL,
    PRIMARY KEY(upload_id, chunk_index));
CREATE TABLE documents(
    email TEXT NOT NULL,
    kind TEXT NOT NULL,
    id TEXT NOT NULL,
    document TEXT NOT NULL,
    revision INTEGER NOT NULL DEFAULT 1,
    PRIMARY KEY(email, kind, id));
)sql");
    }},
    // A message that an edit replaced stays, marked, so that its deletion
    // is an event of its own.
    SqliteMigration{2, [](SqliteDatabase &db) {
        // SQLite adds a NOT NULL column only with a default that is not NULL. The 0 also gives the
        // right meaning to rows already stored: they count as present, and queries that ask for
        // deleted = 0 go on finding them.
        db.exec("ALTER TABLE messages ADD COLUMN deleted INTEGER NOT NULL DEFAULT 0");
    }},
    // A failed turn keeps the reason its worker gave, which the user's
    // screens explain, beside the error detail.
    SqliteMigration{3, [](SqliteDatabase &db) {
        // An empty code is what turns stored before this step read as, so it has to go on meaning
        // that no reason was recorded.
        db.exec("ALTER TABLE turns ADD COLUMN error_code TEXT NOT NULL DEFAULT ''");
        // The default is an empty JSON object, not an empty string, so that a reader can parse the
        // column without a special case for older rows.
        db.exec("ALTER TABLE turns ADD COLUMN error_params TEXT NOT NULL DEFAULT '{}'");
    }}};
}

} // namespace devcloud
