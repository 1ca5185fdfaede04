/*
 * Defines the SQLite tables, indexes and triggers of the local account store and brings older
 * files up to the current version. One list of CREATE statements serves three uses: createSchema
 * runs it whole, upgrade steps pick single objects out of it by name, and an in-memory database
 * built from it shows schemaProblem what a finished file has to contain. The steps must run in
 * ascending order, because later ones alter tables that earlier ones create. A step may find its
 * own work already done, since step 2 creates whatever is missing in the current shape.
 */
#include "services/account_sync/account_local_database.h"

#include "core/sqlite_database.h"
#include "core/sqlite_row.h"

#include <QtCore/QHash>

#include <algorithm>
#include <array>
#include <string_view>

namespace {

// One entry of the creation list. An index or trigger has to come after the table it sits on,
// while a REFERENCES clause may name a table that does not exist yet, because SQLite resolves it
// only when rows are written. The array length is written by hand: if it were larger than the
// number of entries, the last names would be null, and createObject would build a string_view from
// a null pointer.
struct SchemaObject {
    // Has to equal the name inside the statement. createObject searches by this field, but
    // schemaProblem compares the names SQLite recorded, so it would not notice a difference
    // between the two.
    const char *name;
    // A new column belongs both here and in an upgrade step. CREATE TABLE IF NOT EXISTS leaves an
    // existing table as it is, so a column added only here would reach new files, and
    // schemaProblem would then report it missing from older ones.
    const char *sql;
};

// Version 11, in creation order. Every statement creates only what is
// missing, so the list can run over a file that has part of it.
constexpr std::array<SchemaObject, 36> kSchemaObjects{{
    {"local_meta", R"sql(CREATE TABLE IF NOT EXISTS local_meta (
        key TEXT PRIMARY KEY,
        value TEXT NOT NULL DEFAULT '',
        schema_version INTEGER NOT NULL DEFAULT 8,
        migration_state TEXT NOT NULL DEFAULT 'ready',
        encryption_key_id TEXT NOT NULL DEFAULT '',
        updated_at INTEGER NOT NULL))sql"},
    {"sessions", R"sql(CREATE TABLE IF NOT EXISTS sessions (
        session_id TEXT PRIMARY KEY,
        revision INTEGER NOT NULL DEFAULT 0 CHECK (revision >= 0),
        deleted INTEGER NOT NULL DEFAULT 0 CHECK (deleted IN (0, 1)),
        title TEXT NOT NULL DEFAULT '',
        binding_kind TEXT NOT NULL DEFAULT '',
        binding_id TEXT NOT NULL DEFAULT '',
        binding_name TEXT NOT NULL DEFAULT '',
        last_message_seq INTEGER NOT NULL DEFAULT 0 CHECK (last_message_seq >= 0),
        last_message_id TEXT NOT NULL DEFAULT '',
        last_message_at INTEGER NOT NULL DEFAULT 0,
        last_message_preview_cipher TEXT NOT NULL DEFAULT '',
        metadata_json TEXT NOT NULL DEFAULT '{}',
        updated_at INTEGER NOT NULL DEFAULT 0))sql"},
    {"messages", R"sql(CREATE TABLE IF NOT EXISTS messages (
        message_id TEXT PRIMARY KEY,
        session_id TEXT NOT NULL REFERENCES sessions(session_id) ON DELETE CASCADE,
        message_seq INTEGER CHECK (message_seq IS NULL OR message_seq > 0),
        client_message_id TEXT NOT NULL DEFAULT '',
        client_turn_id TEXT NOT NULL DEFAULT '',
        turn_id TEXT NOT NULL DEFAULT '',
        sender TEXT NOT NULL,
        body_cipher TEXT NOT NULL DEFAULT '',
        body_sha256 TEXT NOT NULL DEFAULT '',
        body_id TEXT NOT NULL DEFAULT '',
        body_state TEXT NOT NULL DEFAULT 'ready',
        status TEXT NOT NULL,
        metadata_json TEXT NOT NULL DEFAULT '{}',
        revision INTEGER NOT NULL DEFAULT 0 CHECK (revision >= 0),
        deleted INTEGER NOT NULL DEFAULT 0 CHECK (deleted IN (0, 1)),
        created_at INTEGER NOT NULL,
        updated_at INTEGER NOT NULL))sql"},
    {"messages_session_seq", R"sql(CREATE UNIQUE INDEX IF NOT EXISTS messages_session_seq
        ON messages(session_id, message_seq) WHERE message_seq IS NOT NULL)sql"},
    {"messages_client_id", R"sql(CREATE UNIQUE INDEX IF NOT EXISTS messages_client_id
        ON messages(session_id, client_message_id) WHERE client_message_id != '')sql"},
    {"messages_session_created", R"sql(CREATE INDEX IF NOT EXISTS messages_session_created
        ON messages(session_id, deleted, created_at DESC, message_id DESC))sql"},
    {"message_bodies", R"sql(CREATE TABLE IF NOT EXISTS message_bodies (
        body_id TEXT PRIMARY KEY,
        message_id TEXT NOT NULL UNIQUE REFERENCES messages(message_id)
            ON UPDATE CASCADE ON DELETE CASCADE DEFERRABLE INITIALLY DEFERRED,
        byte_size INTEGER NOT NULL CHECK (byte_size >= 0),
        sha256 TEXT NOT NULL,
        local_path TEXT NOT NULL DEFAULT '',
        download_state TEXT NOT NULL DEFAULT 'pending_download',
        download_url TEXT NOT NULL DEFAULT '',
        etag TEXT NOT NULL DEFAULT '',
        updated_at INTEGER NOT NULL))sql"},
    {"attachments", R"sql(CREATE TABLE IF NOT EXISTS attachments (
        attachment_id TEXT PRIMARY KEY,
        session_id TEXT NOT NULL REFERENCES sessions(session_id) ON DELETE CASCADE,
        message_id TEXT NOT NULL DEFAULT '',
        client_upload_id TEXT NOT NULL DEFAULT '',
        file_name TEXT NOT NULL DEFAULT '',
        mime_type TEXT NOT NULL DEFAULT '',
        sha256 TEXT NOT NULL DEFAULT '',
        byte_size INTEGER NOT NULL DEFAULT 0 CHECK (byte_size >= 0),
        state TEXT NOT NULL,
        local_path TEXT NOT NULL DEFAULT '',
        expires_at INTEGER NOT NULL DEFAULT 0,
        revision INTEGER NOT NULL DEFAULT 0 CHECK (revision >= 0),
        metadata_json TEXT NOT NULL DEFAULT '{}',
        deleted INTEGER NOT NULL DEFAULT 0 CHECK (deleted IN (0, 1)),
        updated_at INTEGER NOT NULL))sql"},
    {"attachments_client_upload", R"sql(CREATE UNIQUE INDEX IF NOT EXISTS attachments_client_upload
        ON attachments(client_upload_id) WHERE client_upload_id != '')sql"},
    {"attachments_session", R"sql(CREATE INDEX IF NOT EXISTS attachments_session ON attachments(session_id, updated_at))sql"},
    {"turns", R"sql(CREATE TABLE IF NOT EXISTS turns (
        turn_id TEXT PRIMARY KEY,
        session_id TEXT NOT NULL REFERENCES sessions(session_id) ON DELETE CASCADE,
        client_turn_id TEXT NOT NULL DEFAULT '',
        state TEXT NOT NULL,
        state_seq INTEGER NOT NULL DEFAULT 0 CHECK (state_seq >= 0),
        final_message_id TEXT NOT NULL DEFAULT '',
        kernel_type TEXT NOT NULL DEFAULT '',
        executor_id TEXT NOT NULL DEFAULT '',
        error_detail TEXT NOT NULL DEFAULT '',
        revision INTEGER NOT NULL DEFAULT 0 CHECK (revision >= 0),
        started_at INTEGER NOT NULL DEFAULT 0,
        finished_at INTEGER NOT NULL DEFAULT 0,
        updated_at INTEGER NOT NULL,
        error_code TEXT NOT NULL DEFAULT '',
        error_params_json TEXT NOT NULL DEFAULT '{}'))sql"},
    {"turns_client_id", R"sql(CREATE UNIQUE INDEX IF NOT EXISTS turns_client_id
        ON turns(session_id, client_turn_id) WHERE client_turn_id != '')sql"},
    {"read_states", R"sql(CREATE TABLE IF NOT EXISTS read_states (
        session_id TEXT PRIMARY KEY REFERENCES sessions(session_id) ON DELETE CASCADE,
        read_through_seq INTEGER NOT NULL DEFAULT 0 CHECK (read_through_seq >= 0),
        latest_incoming_seq INTEGER NOT NULL DEFAULT 0 CHECK (latest_incoming_seq >= 0),
        unread_count INTEGER NOT NULL DEFAULT 0 CHECK (unread_count >= 0),
        revision INTEGER NOT NULL DEFAULT 0 CHECK (revision >= 0),
        updated_at INTEGER NOT NULL))sql"},
    {"agent_profiles", R"sql(CREATE TABLE IF NOT EXISTS agent_profiles (
        session_id TEXT PRIMARY KEY REFERENCES sessions(session_id) ON DELETE CASCADE,
        kernel TEXT NOT NULL DEFAULT '',
        source TEXT NOT NULL DEFAULT '',
        model TEXT NOT NULL DEFAULT '',
        effort TEXT NOT NULL DEFAULT '',
        provider_instance_id TEXT NOT NULL DEFAULT '',
        revision INTEGER NOT NULL DEFAULT 0 CHECK (revision >= 0),
        updated_at INTEGER NOT NULL))sql"},
    {"reply_rules", R"sql(CREATE TABLE IF NOT EXISTS reply_rules (
        rule_id TEXT PRIMARY KEY,
        scope TEXT NOT NULL,
        project_binding_id TEXT NOT NULL DEFAULT '',
        title TEXT NOT NULL DEFAULT '',
        body_cipher TEXT NOT NULL DEFAULT '',
        revision INTEGER NOT NULL DEFAULT 0 CHECK (revision >= 0),
        deleted INTEGER NOT NULL DEFAULT 0 CHECK (deleted IN (0, 1)),
        updated_at INTEGER NOT NULL))sql"},
    {"skill_installations", R"sql(CREATE TABLE IF NOT EXISTS skill_installations (
        skill_id TEXT PRIMARY KEY,
        enabled INTEGER NOT NULL DEFAULT 1 CHECK (enabled IN (0, 1)),
        revision INTEGER NOT NULL DEFAULT 0 CHECK (revision >= 0),
        metadata_json TEXT NOT NULL DEFAULT '{}',
        updated_at INTEGER NOT NULL))sql"},
    {"reliable_outbox", R"sql(CREATE TABLE IF NOT EXISTS reliable_outbox (
        event_id TEXT PRIMARY KEY,
        kind TEXT NOT NULL,
        session_id TEXT NOT NULL REFERENCES sessions(session_id) ON DELETE CASCADE,
        client_turn_id TEXT NOT NULL DEFAULT '',
        payload_cipher TEXT NOT NULL,
        payload_sha256 TEXT NOT NULL,
        state TEXT NOT NULL DEFAULT 'pending' CHECK (state IN ('pending', 'leased', 'permanent_failure')),
        attempt_count INTEGER NOT NULL DEFAULT 0 CHECK (attempt_count >= 0),
        next_retry_monotonic_ms INTEGER NOT NULL DEFAULT 0,
        lease_owner TEXT NOT NULL DEFAULT '',
        lease_boot_id TEXT NOT NULL DEFAULT '',
        lease_deadline_monotonic_ms INTEGER NOT NULL DEFAULT 0,
        created_at INTEGER NOT NULL,
        updated_at INTEGER NOT NULL,
        last_error TEXT NOT NULL DEFAULT ''))sql"},
    // A claim walks the pending rows in delivery order and stops at its
    // limit; the retry time rides along so that the walk never reads the
    // table. Expired leases are found by boot id and deadline.
    {"reliable_outbox_claim_order", R"sql(CREATE INDEX IF NOT EXISTS reliable_outbox_claim_order
        ON reliable_outbox(state, created_at, event_id, next_retry_monotonic_ms))sql"},
    {"reliable_outbox_lease_expiry", R"sql(CREATE INDEX IF NOT EXISTS reliable_outbox_lease_expiry
        ON reliable_outbox(state, lease_boot_id, lease_deadline_monotonic_ms))sql"},
    {"processed_events", R"sql(CREATE TABLE IF NOT EXISTS processed_events (
        event_id TEXT PRIMARY KEY,
        account_seq INTEGER NOT NULL UNIQUE CHECK (account_seq > 0),
        event_type TEXT NOT NULL,
        payload_sha256 TEXT NOT NULL,
        processed_at INTEGER NOT NULL))sql"},
    {"snapshot_staging", R"sql(CREATE TABLE IF NOT EXISTS snapshot_staging (
        account_id TEXT PRIMARY KEY,
        snapshot_id TEXT NOT NULL,
        through_seq INTEGER NOT NULL CHECK (through_seq >= 0),
        next_token TEXT NOT NULL,
        next_page_token TEXT NOT NULL,
        page_count INTEGER NOT NULL DEFAULT 0 CHECK (page_count >= 0),
        entity_count INTEGER NOT NULL DEFAULT 0 CHECK (entity_count >= 0),
        apply_started INTEGER NOT NULL DEFAULT 0 CHECK (apply_started IN (0, 1)),
        applied_ordinal INTEGER NOT NULL DEFAULT 0 CHECK (applied_ordinal >= 0),
        updated_at INTEGER NOT NULL))sql"},
    {"snapshot_staging_events", R"sql(CREATE TABLE IF NOT EXISTS snapshot_staging_events (
        snapshot_id TEXT NOT NULL,
        ordinal INTEGER NOT NULL CHECK (ordinal >= 0),
        event_cipher TEXT NOT NULL,
        prepared_event_cipher TEXT NOT NULL DEFAULT '',
        PRIMARY KEY (snapshot_id, ordinal)))sql"},
    {"sync_state", R"sql(CREATE TABLE IF NOT EXISTS sync_state (
        account_id TEXT PRIMARY KEY,
        opaque_token TEXT NOT NULL DEFAULT '',
        last_applied_seq INTEGER NOT NULL DEFAULT 0 CHECK (last_applied_seq >= 0),
        target_account_seq INTEGER NOT NULL DEFAULT 0 CHECK (target_account_seq >= 0),
        background_state TEXT NOT NULL DEFAULT 'idle',
        background_error_code TEXT NOT NULL DEFAULT '',
        background_updated_at INTEGER NOT NULL DEFAULT 0,
        snapshot_id TEXT NOT NULL DEFAULT '',
        snapshot_state TEXT NOT NULL DEFAULT 'none',
        protocol_version INTEGER NOT NULL DEFAULT 1,
        schema_version INTEGER NOT NULL DEFAULT 1,
        updated_at INTEGER NOT NULL))sql"},
    {"recent_message_pages", R"sql(CREATE TABLE IF NOT EXISTS recent_message_pages (
        session_id TEXT PRIMARY KEY REFERENCES sessions(session_id) ON DELETE CASCADE,
        page_cipher TEXT NOT NULL,
        updated_at INTEGER NOT NULL))sql"},
    {"invalidate_recent_page_message_insert", R"sql(CREATE TRIGGER IF NOT EXISTS invalidate_recent_page_message_insert AFTER INSERT ON messages BEGIN
        DELETE FROM recent_message_pages WHERE session_id = NEW.session_id;
    END)sql"},
    {"invalidate_recent_page_message_update", R"sql(CREATE TRIGGER IF NOT EXISTS invalidate_recent_page_message_update AFTER UPDATE ON messages BEGIN
        DELETE FROM recent_message_pages WHERE session_id IN (OLD.session_id, NEW.session_id);
    END)sql"},
    {"invalidate_recent_page_message_delete", R"sql(CREATE TRIGGER IF NOT EXISTS invalidate_recent_page_message_delete AFTER DELETE ON messages BEGIN
        DELETE FROM recent_message_pages WHERE session_id = OLD.session_id;
    END)sql"},
    {"invalidate_recent_page_attachment_insert", R"sql(CREATE TRIGGER IF NOT EXISTS invalidate_recent_page_attachment_insert AFTER INSERT ON attachments BEGIN
        DELETE FROM recent_message_pages WHERE session_id = NEW.session_id;
    END)sql"},
    {"invalidate_recent_page_attachment_update", R"sql(CREATE TRIGGER IF NOT EXISTS invalidate_recent_page_attachment_update AFTER UPDATE ON attachments BEGIN
        DELETE FROM recent_message_pages WHERE session_id IN (OLD.session_id, NEW.session_id);
    END)sql"},
    {"invalidate_recent_page_attachment_delete", R"sql(CREATE TRIGGER IF NOT EXISTS invalidate_recent_page_attachment_delete AFTER DELETE ON attachments BEGIN
        DELETE FROM recent_message_pages WHERE session_id = OLD.session_id;
    END)sql"},
    {"drafts", R"sql(CREATE TABLE IF NOT EXISTS drafts (
        session_id TEXT PRIMARY KEY REFERENCES sessions(session_id) ON DELETE CASCADE,
        body_cipher TEXT NOT NULL,
        updated_at INTEGER NOT NULL))sql"},
    {"archive_jobs", R"sql(CREATE TABLE IF NOT EXISTS archive_jobs (
        turn_id TEXT PRIMARY KEY,
        project_identity TEXT NOT NULL DEFAULT '',
        final_body_cipher TEXT NOT NULL DEFAULT '',
        final_body_sha256 TEXT NOT NULL DEFAULT '',
        state TEXT NOT NULL DEFAULT 'pending',
        archive_path TEXT NOT NULL DEFAULT '',
        attempt_count INTEGER NOT NULL DEFAULT 0 CHECK (attempt_count >= 0),
        updated_at INTEGER NOT NULL))sql"},
    {"change_sets", R"sql(CREATE TABLE IF NOT EXISTS change_sets (
        change_set_id TEXT PRIMARY KEY,
        session_id TEXT NOT NULL REFERENCES sessions(session_id) ON DELETE CASCADE,
        turn_id TEXT NOT NULL DEFAULT '',
        command_id TEXT NOT NULL DEFAULT '',
        worker_id TEXT NOT NULL DEFAULT '',
        file_count INTEGER NOT NULL DEFAULT 0 CHECK (file_count >= 0),
        state TEXT NOT NULL DEFAULT 'pending',
        summary_sha256 TEXT NOT NULL DEFAULT '',
        recovery_handle TEXT NOT NULL DEFAULT '',
        revision INTEGER NOT NULL DEFAULT 0 CHECK (revision >= 0),
        updated_at INTEGER NOT NULL))sql"},
    {"change_sets_turn", R"sql(CREATE UNIQUE INDEX IF NOT EXISTS change_sets_turn ON change_sets(turn_id) WHERE turn_id != '')sql"},
    {"local_leases", R"sql(CREATE TABLE IF NOT EXISTS local_leases (
        name TEXT PRIMARY KEY,
        instance_id TEXT NOT NULL,
        boot_id TEXT NOT NULL,
        deadline_monotonic_ms INTEGER NOT NULL,
        updated_at INTEGER NOT NULL))sql"},
    {"history_gaps", R"sql(CREATE TABLE IF NOT EXISTS history_gaps (
        session_id TEXT NOT NULL REFERENCES sessions(session_id) ON DELETE CASCADE,
        before_token TEXT NOT NULL,
        range_start INTEGER NOT NULL DEFAULT 0,
        range_end INTEGER NOT NULL DEFAULT 0,
        state TEXT NOT NULL DEFAULT 'pending',
        updated_at INTEGER NOT NULL,
        PRIMARY KEY (session_id, before_token)))sql"},
}};

// If such an object is a table that gains a column in a later version, this already creates it
// with that column, and the later addColumnWhenMissing finds it and does nothing. For an index or
// a trigger, the table it sits on must exist by the time of the call.
void createObject(SqliteDatabase &db, const char *object)
{
    // An upgrade step that adds a whole object adds it in its current shape.
    for (const SchemaObject &candidate : kSchemaObjects) {
        // The string_view makes == compare characters; two plain const char pointers would compare
        // addresses.
        if (std::string_view(candidate.name) == object) {
            db.exec(candidate.sql);
            return;
        }
    }
    // Reached when the name is in no entry, for example after an object was renamed in the list
    // but not in its upgrade step. Throwing stops the upgrade there instead of letting it carry on
    // without the object.
    throw StateError(QStringLiteral("No schema statement creates ") + QString::fromLatin1(object));
}

// SQLite has no IF NOT EXISTS for ADD COLUMN and fails on a duplicate name, so the look-up first
// is what makes a step repeatable. The table must already exist. A NOT NULL column needs a
// non-null default that also meets its CHECK, because the rows already stored take that value;
// PRIMARY KEY and UNIQUE columns cannot be added this way.
void addColumnWhenMissing(SqliteDatabase &db, const char *table, const char *column, const char *definition)
{
    // This comparison is case-sensitive while SQLite's column names are not, so the name must be
    // spelled as in the CREATE statement. A difference in case would pass this test and then fail
    // in ALTER TABLE as a duplicate.
    if (sqlite_row::tableColumns(db, QString::fromLatin1(table)).contains(QString::fromLatin1(column)))
        return;
    // Identifiers and column definitions cannot be bound as parameters, so they become part of the
    // SQL text; the callers here pass only literals. The three-argument arg() fills all markers in
    // one pass, so a percent sign inside one argument is not taken for a marker.
    db.exec(QStringLiteral("ALTER TABLE %1 ADD COLUMN %2 %3")
                .arg(QString::fromLatin1(table), QString::fromLatin1(column), QString::fromLatin1(definition)));
}

// Step 8 creates these one by one through createObject, so each name must match an entry of
// kSchemaObjects exactly, or the upgrade throws. Together they drop a session's stored page
// whenever one of its messages or attachments is inserted, changed or deleted; leaving one out
// would let a stale page survive that kind of write.
const char *const kRecentPageTriggers[] = {
    "invalidate_recent_page_message_insert",    "invalidate_recent_page_message_update",
    "invalidate_recent_page_message_delete",    "invalidate_recent_page_attachment_insert",
    "invalidate_recent_page_attachment_update", "invalidate_recent_page_attachment_delete",
};

// The objects of the current schema by type and name, and the columns of
// each table, as createSchema makes them.
struct SchemaShape {
    // Pairs of type and name, in the order sqlite_master returned them; the expected side's order
    // is also the order in which schemaProblem reports gaps.
    std::vector<std::pair<QString, QString>> objects;
    // Keyed by table name. Indexes and triggers have no entry here.
    QHash<QString, QStringList> columns;
};

// Runs on both the in-memory model and the file under test, so the two sides go through the same
// filter and can be compared name by name. It only reads.
SchemaShape readShape(SqliteDatabase &db)
{
    SchemaShape shape;
    // SQLite lists the indexes it makes itself for PRIMARY KEY and UNIQUE, such as
    // sqlite_autoindex_messages_1, in sqlite_master too; the NOT LIKE drops them. The underscore
    // in the pattern matches any one character, so names with another character after "sqlite" are
    // dropped as well, and a schema object should not start with that word.
    SqliteStatement select = db.prepare("SELECT type, name FROM sqlite_master "
                                        "WHERE type IN ('table', 'index', 'trigger') AND name NOT LIKE 'sqlite_%'");
    while (select.step()) {
        const QString type = select.columnText(0);
        const QString name = select.columnText(1);
        shape.objects.emplace_back(type, name);
        // The column query runs on the same connection while the outer select is still being
        // stepped, which SQLite allows. Only tables are asked for their columns.
        if (type == QLatin1String("table"))
            shape.columns.insert(name, sqlite_row::tableColumns(db, name));
    }
    return shape;
}

// Derives the expected shape by running the real statements instead of keeping a second list of
// names, so a change to kSchemaObjects changes the check with it.
const SchemaShape &currentShape()
{
    // C++ initialises this static once even if several threads arrive together, and tries again on
    // the next call if the lambda throws. The result holds names and not the connection, so the
    // in-memory database can go when the lambda returns.
    static const SchemaShape shape = [] {
        SqliteDatabase db(QStringLiteral(":memory:"));
        AccountLocalDatabase::createSchema(db);
        return readShape(db);
    }();
    return shape;
}

} // namespace

// Returns an empty string when nothing is missing, otherwise one message that names every gap,
// such as "column turns.error_code". The test goes one way: additional objects or columns in the
// file are accepted. It compares names only, so a column with another type or default, or an index
// over other columns, passes.
QString AccountLocalDatabase::schemaProblem(SqliteDatabase &db)
{
    const SchemaShape &expected = currentShape();
    const SchemaShape found = readShape(db);
    QStringList missing;
    for (const auto &[type, name] : expected.objects) {
        // Type and name must both match, so an index that carries the name of an expected table
        // does not count as that table.
        if (std::find(found.objects.cbegin(), found.objects.cend(), std::pair(type, name)) == found.objects.cend()) {
            missing.append(type + QLatin1Char(' ') + name);
            // A missing table is reported once. Going on to its columns would add a line for each,
            // 17 of them for messages.
            continue;
        }
        if (type != QLatin1String("table"))
            continue;
        // Upgrades append columns, so only their presence counts, not their
        // order.
        const QStringList columns = found.columns.value(name);
        for (const QString &column : expected.columns.value(name)) {
            if (!columns.contains(column))
                missing.append(QStringLiteral("column ") + name + QLatin1Char('.') + column);
        }
    }
    if (missing.isEmpty())
        return {};
    return QStringLiteral("schema version %1 is missing ").arg(kSchemaVersion) + missing.join(QStringLiteral(", "));
}

// Enough by itself for an empty database, but not for an older one: a table that exists keeps its
// old columns, and the later steps have to add the rest. An index whose columns are not yet in an
// existing table would make this fail, so an index over a newly added column also needs its column
// to be there before this runs.
void AccountLocalDatabase::createSchema(SqliteDatabase &db)
{
    for (const SchemaObject &object : kSchemaObjects)
        db.exec(object.sql);
}

// The tables changed here come from version 2 or earlier. A file that has just been through step 2
// may hold a mix: tables that were missing are complete, those that existed still have their old
// columns, and the check in addColumnWhenMissing handles both.
void AccountLocalDatabase::upgradeToSchemaV3(SqliteDatabase &db)
{
    addColumnWhenMissing(db, "sessions", "metadata_json", "TEXT NOT NULL DEFAULT '{}'");
    addColumnWhenMissing(db, "turns", "kernel_type", "TEXT NOT NULL DEFAULT ''");
    addColumnWhenMissing(db, "turns", "executor_id", "TEXT NOT NULL DEFAULT ''");
    addColumnWhenMissing(db, "turns", "error_detail", "TEXT NOT NULL DEFAULT ''");
    // Existing rows start with 0 in both counters. sessionSummaries takes the larger of the stored
    // value and one worked out from the messages, so these zeros do not hide unread messages.
    addColumnWhenMissing(db, "read_states", "latest_incoming_seq",
                         "INTEGER NOT NULL DEFAULT 0 CHECK (latest_incoming_seq >= 0)");
    addColumnWhenMissing(db, "read_states", "unread_count", "INTEGER NOT NULL DEFAULT 0 CHECK (unread_count >= 0)");
}

// A file coming from version 1 already has both tables in full from step 2, so these statements do
// nothing there. A file at version 3 gets the short shapes, and steps 5 and 6 must follow to
// complete them.
void AccountLocalDatabase::upgradeToSchemaV4(SqliteDatabase &db)
{
    // The shapes these tables had when they were introduced; later steps add
    // the rest of their columns.
    db.exec(R"sql(CREATE TABLE IF NOT EXISTS snapshot_staging (
        account_id TEXT PRIMARY KEY,
        snapshot_id TEXT NOT NULL,
        through_seq INTEGER NOT NULL CHECK (through_seq >= 0),
        next_token TEXT NOT NULL,
        next_page_token TEXT NOT NULL,
        page_count INTEGER NOT NULL DEFAULT 0 CHECK (page_count >= 0),
        entity_count INTEGER NOT NULL DEFAULT 0 CHECK (entity_count >= 0),
        updated_at INTEGER NOT NULL))sql");
    // Lacks prepared_event_cipher, which step 6 adds.
    db.exec(R"sql(CREATE TABLE IF NOT EXISTS snapshot_staging_events (
        snapshot_id TEXT NOT NULL,
        ordinal INTEGER NOT NULL CHECK (ordinal >= 0),
        event_cipher TEXT NOT NULL,
        PRIMARY KEY (snapshot_id, ordinal)))sql");
}

// Both routes end with the same ten columns but in a different order. A table made by step 4 gets
// these two after updated_at, while the current CREATE statement puts them before it, so rows
// should be read by column name and not by position.
void AccountLocalDatabase::upgradeToSchemaV5(SqliteDatabase &db)
{
    addColumnWhenMissing(db, "snapshot_staging", "apply_started",
                         "INTEGER NOT NULL DEFAULT 0 CHECK (apply_started IN (0, 1))");
    addColumnWhenMissing(db, "snapshot_staging", "applied_ordinal",
                         "INTEGER NOT NULL DEFAULT 0 CHECK (applied_ordinal >= 0)");
}

// Events staged before this step get an empty prepared_event_cipher, as does a new row that does
// not set it.
void AccountLocalDatabase::upgradeToSchemaV6(SqliteDatabase &db)
{
    addColumnWhenMissing(db, "snapshot_staging_events", "prepared_event_cipher", "TEXT NOT NULL DEFAULT ''");
}

// The index uses only columns that messages has before step 9 adds metadata_json, so it can be
// built at this point. It is not unique, so duplicate values in stored rows cannot make the step
// fail.
void AccountLocalDatabase::upgradeToSchemaV7(SqliteDatabase &db)
{
    createObject(db, "messages_session_created");
}

// Prepares sync_state for background progress and adds the stored recent pages. An existing
// sync_state row gets the state 'idle', an empty error code and zeros.
void AccountLocalDatabase::upgradeToSchemaV8(SqliteDatabase &db)
{
    addColumnWhenMissing(db, "sync_state", "target_account_seq",
                         "INTEGER NOT NULL DEFAULT 0 CHECK (target_account_seq >= 0)");
    addColumnWhenMissing(db, "sync_state", "background_state", "TEXT NOT NULL DEFAULT 'idle'");
    addColumnWhenMissing(db, "sync_state", "background_error_code", "TEXT NOT NULL DEFAULT ''");
    addColumnWhenMissing(db, "sync_state", "background_updated_at", "INTEGER NOT NULL DEFAULT 0");
    // The table comes before its triggers. SQLite would accept a trigger whose body names a
    // missing table, but the next write to messages or attachments would then fail.
    createObject(db, "recent_message_pages");
    for (const char *trigger : kRecentPageTriggers)
        createObject(db, trigger);
}

// Stored messages read back '{}', which is valid JSON, where an empty string would not parse. ADD
// COLUMN is not an UPDATE, so the triggers from step 8 do not fire for it.
void AccountLocalDatabase::upgradeToSchemaV9(SqliteDatabase &db)
{
    addColumnWhenMissing(db, "messages", "metadata_json", "TEXT NOT NULL DEFAULT '{}'");
}

// These stand beside the error_detail column from step 3 and do not replace it. Older turns keep
// their detail text and get an empty code with '{}' as parameters.
void AccountLocalDatabase::upgradeToSchemaV10(SqliteDatabase &db)
{
    addColumnWhenMissing(db, "turns", "error_code", "TEXT NOT NULL DEFAULT ''");
    addColumnWhenMissing(db, "turns", "error_params_json", "TEXT NOT NULL DEFAULT '{}'");
}

// The dropped index is not in kSchemaObjects, so no other step removes it, and schemaProblem would
// not mention it if it stayed. That is why a file from version 1 needs this step even though step
// 2 has already created both new indexes.
void AccountLocalDatabase::upgradeToSchemaV11(SqliteDatabase &db)
{
    // The index on (state, retry time, created_at) made every claim sort all
    // due rows; the two that replace it let a claim read only what it takes.
    db.exec("DROP INDEX IF EXISTS reliable_outbox_due");
    // The equality on state comes first in the index, so the rows of one state lie together,
    // already sorted by created_at and event_id, and reading can stop at a limit without a sort.
    createObject(db, "reliable_outbox_claim_order");
    createObject(db, "reliable_outbox_lease_expiry");
}

// Opens no transaction and records no version; both are left to the caller. The steps test for
// existing objects and columns before they add them, so a run that stopped halfway can be repeated
// from the same fromVersion.
void AccountLocalDatabase::upgradeSchema(SqliteDatabase &db, int fromVersion)
{
    // Zero or less means there is no earlier schema to convert, so the current one is created
    // directly and no step has to run.
    if (fromVersion <= 0) {
        createSchema(db);
        return;
    }
    using Step = void (*)(SqliteDatabase &);
    // Step N brings a file to version N.
    constexpr std::array<std::pair<int, Step>, 10> steps{{
        {2, &AccountLocalDatabase::createSchema},
        {3, &AccountLocalDatabase::upgradeToSchemaV3},
        {4, &AccountLocalDatabase::upgradeToSchemaV4},
        {5, &AccountLocalDatabase::upgradeToSchemaV5},
        {6, &AccountLocalDatabase::upgradeToSchemaV6},
        {7, &AccountLocalDatabase::upgradeToSchemaV7},
        {8, &AccountLocalDatabase::upgradeToSchemaV8},
        {9, &AccountLocalDatabase::upgradeToSchemaV9},
        {10, &AccountLocalDatabase::upgradeToSchemaV10},
        {11, &AccountLocalDatabase::upgradeToSchemaV11},
    }};
    // The table must stay in ascending order, because the loop runs it from top to bottom. A new
    // version needs a new last entry and a larger array length.
    for (const auto &[version, step] : steps) {
        // From version 7, for example, the entries 2 to 7 are skipped and 8, 9, 10 and 11 run. At
        // version 11 or higher nothing runs, so a file from a newer version is left unchanged
        // here.
        if (fromVersion < version)
            step(db);
    }
}
