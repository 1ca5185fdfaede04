/*
 * Builds account databases for tests in known conditions, and reads them back in forms that are
 * easy to compare. The fixture makes AccountLocalDatabase instances for one account below its own
 * folder. The writers produce an old version from frozen DDL, a file cut in half, one with a table
 * missing, or a cut file with an intact log beside it. The readers open the file with plain SQLite
 * and turn schema and rows into sets and JSON. Order matters in the writers: what is written
 * before or after a close decides whether it lies in the file or in the log.
 */
#include "services/account_sync/account_database_fixture.h"

#include "core/sha256.h"
#include "core/sqlite_row.h"
#include "support/event_loop.h"

#include <nlohmann/json.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

namespace {

// How the file looked at each version, frozen: the DDL that the releases of
// each version ran, independent of the code under test.
const char *const kSchemaHistory[] = {
    // version 1
    R"sql(
    CREATE TABLE local_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL DEFAULT '',
        schema_version INTEGER NOT NULL DEFAULT 8, migration_state TEXT NOT NULL DEFAULT 'ready',
        encryption_key_id TEXT NOT NULL DEFAULT '', updated_at INTEGER NOT NULL);
    CREATE TABLE sessions (session_id TEXT PRIMARY KEY,
        revision INTEGER NOT NULL DEFAULT 0 CHECK (revision >= 0),
        deleted INTEGER NOT NULL DEFAULT 0 CHECK (deleted IN (0, 1)), title TEXT NOT NULL DEFAULT '',
        binding_kind TEXT NOT NULL DEFAULT '', binding_id TEXT NOT NULL DEFAULT '',
        binding_name TEXT NOT NULL DEFAULT '',
        last_message_seq INTEGER NOT NULL DEFAULT 0 CHECK (last_message_seq >= 0),
        last_message_id TEXT NOT NULL DEFAULT '', last_message_at INTEGER NOT NULL DEFAULT 0,
        last_message_preview_cipher TEXT NOT NULL DEFAULT '', updated_at INTEGER NOT NULL DEFAULT 0);
    CREATE TABLE messages (message_id TEXT PRIMARY KEY,
        session_id TEXT NOT NULL REFERENCES sessions(session_id) ON DELETE CASCADE,
        message_seq INTEGER CHECK (message_seq IS NULL OR message_seq > 0),
        client_message_id TEXT NOT NULL DEFAULT '', client_turn_id TEXT NOT NULL DEFAULT '',
        turn_id TEXT NOT NULL DEFAULT '', sender TEXT NOT NULL, body_cipher TEXT NOT NULL DEFAULT '',
        body_sha256 TEXT NOT NULL DEFAULT '', body_id TEXT NOT NULL DEFAULT '',
        body_state TEXT NOT NULL DEFAULT 'ready', status TEXT NOT NULL,
        revision INTEGER NOT NULL DEFAULT 0 CHECK (revision >= 0),
        deleted INTEGER NOT NULL DEFAULT 0 CHECK (deleted IN (0, 1)),
        created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
    CREATE UNIQUE INDEX messages_session_seq ON messages(session_id, message_seq) WHERE message_seq IS NOT NULL;
    CREATE UNIQUE INDEX messages_client_id ON messages(session_id, client_message_id) WHERE client_message_id != '';
    CREATE TABLE turns (turn_id TEXT PRIMARY KEY,
        session_id TEXT NOT NULL REFERENCES sessions(session_id) ON DELETE CASCADE,
        client_turn_id TEXT NOT NULL DEFAULT '', state TEXT NOT NULL,
        state_seq INTEGER NOT NULL DEFAULT 0 CHECK (state_seq >= 0),
        final_message_id TEXT NOT NULL DEFAULT '', revision INTEGER NOT NULL DEFAULT 0 CHECK (revision >= 0),
        started_at INTEGER NOT NULL DEFAULT 0, finished_at INTEGER NOT NULL DEFAULT 0,
        updated_at INTEGER NOT NULL);
    CREATE UNIQUE INDEX turns_client_id ON turns(session_id, client_turn_id) WHERE client_turn_id != '';
    CREATE TABLE read_states (session_id TEXT PRIMARY KEY REFERENCES sessions(session_id) ON DELETE CASCADE,
        read_through_seq INTEGER NOT NULL DEFAULT 0 CHECK (read_through_seq >= 0),
        revision INTEGER NOT NULL DEFAULT 0 CHECK (revision >= 0), updated_at INTEGER NOT NULL);
    CREATE TABLE reliable_outbox (event_id TEXT PRIMARY KEY, kind TEXT NOT NULL,
        session_id TEXT NOT NULL REFERENCES sessions(session_id) ON DELETE CASCADE,
        client_turn_id TEXT NOT NULL DEFAULT '', payload_cipher TEXT NOT NULL, payload_sha256 TEXT NOT NULL,
        state TEXT NOT NULL DEFAULT 'pending' CHECK (state IN ('pending', 'leased', 'permanent_failure')),
        attempt_count INTEGER NOT NULL DEFAULT 0 CHECK (attempt_count >= 0),
        next_retry_monotonic_ms INTEGER NOT NULL DEFAULT 0, lease_owner TEXT NOT NULL DEFAULT '',
        lease_boot_id TEXT NOT NULL DEFAULT '', lease_deadline_monotonic_ms INTEGER NOT NULL DEFAULT 0,
        created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, last_error TEXT NOT NULL DEFAULT '');
    CREATE INDEX reliable_outbox_due ON reliable_outbox(state, next_retry_monotonic_ms, created_at);
    CREATE TABLE processed_events (event_id TEXT PRIMARY KEY,
        account_seq INTEGER NOT NULL UNIQUE CHECK (account_seq > 0), event_type TEXT NOT NULL,
        payload_sha256 TEXT NOT NULL, processed_at INTEGER NOT NULL);
    CREATE TABLE sync_state (account_id TEXT PRIMARY KEY, opaque_token TEXT NOT NULL DEFAULT '',
        last_applied_seq INTEGER NOT NULL DEFAULT 0 CHECK (last_applied_seq >= 0),
        snapshot_id TEXT NOT NULL DEFAULT '', snapshot_state TEXT NOT NULL DEFAULT 'none',
        protocol_version INTEGER NOT NULL DEFAULT 1, schema_version INTEGER NOT NULL DEFAULT 1,
        updated_at INTEGER NOT NULL);
    )sql",
    // version 2
    R"sql(
    CREATE TABLE message_bodies (body_id TEXT PRIMARY KEY,
        message_id TEXT NOT NULL UNIQUE REFERENCES messages(message_id)
            ON UPDATE CASCADE ON DELETE CASCADE DEFERRABLE INITIALLY DEFERRED,
        byte_size INTEGER NOT NULL CHECK (byte_size >= 0), sha256 TEXT NOT NULL,
        local_path TEXT NOT NULL DEFAULT '', download_state TEXT NOT NULL DEFAULT 'pending_download',
        download_url TEXT NOT NULL DEFAULT '', etag TEXT NOT NULL DEFAULT '', updated_at INTEGER NOT NULL);
    CREATE TABLE attachments (attachment_id TEXT PRIMARY KEY,
        session_id TEXT NOT NULL REFERENCES sessions(session_id) ON DELETE CASCADE,
        message_id TEXT NOT NULL DEFAULT '', client_upload_id TEXT NOT NULL DEFAULT '',
        file_name TEXT NOT NULL DEFAULT '', mime_type TEXT NOT NULL DEFAULT '', sha256 TEXT NOT NULL DEFAULT '',
        byte_size INTEGER NOT NULL DEFAULT 0 CHECK (byte_size >= 0), state TEXT NOT NULL,
        local_path TEXT NOT NULL DEFAULT '', expires_at INTEGER NOT NULL DEFAULT 0,
        revision INTEGER NOT NULL DEFAULT 0 CHECK (revision >= 0), metadata_json TEXT NOT NULL DEFAULT '{}',
        deleted INTEGER NOT NULL DEFAULT 0 CHECK (deleted IN (0, 1)), updated_at INTEGER NOT NULL);
    CREATE UNIQUE INDEX attachments_client_upload ON attachments(client_upload_id) WHERE client_upload_id != '';
    CREATE INDEX attachments_session ON attachments(session_id, updated_at);
    CREATE TABLE agent_profiles (session_id TEXT PRIMARY KEY REFERENCES sessions(session_id) ON DELETE CASCADE,
        kernel TEXT NOT NULL DEFAULT '', source TEXT NOT NULL DEFAULT '', model TEXT NOT NULL DEFAULT '',
        effort TEXT NOT NULL DEFAULT '', provider_instance_id TEXT NOT NULL DEFAULT '',
        revision INTEGER NOT NULL DEFAULT 0 CHECK (revision >= 0), updated_at INTEGER NOT NULL);
    CREATE TABLE reply_rules (rule_id TEXT PRIMARY KEY, scope TEXT NOT NULL,
        project_binding_id TEXT NOT NULL DEFAULT '', title TEXT NOT NULL DEFAULT '',
        body_cipher TEXT NOT NULL DEFAULT '', revision INTEGER NOT NULL DEFAULT 0 CHECK (revision >= 0),
        deleted INTEGER NOT NULL DEFAULT 0 CHECK (deleted IN (0, 1)), updated_at INTEGER NOT NULL);
    CREATE TABLE skill_installations (skill_id TEXT PRIMARY KEY,
        enabled INTEGER NOT NULL DEFAULT 1 CHECK (enabled IN (0, 1)),
        revision INTEGER NOT NULL DEFAULT 0 CHECK (revision >= 0), metadata_json TEXT NOT NULL DEFAULT '{}',
        updated_at INTEGER NOT NULL);
    CREATE TABLE drafts (session_id TEXT PRIMARY KEY REFERENCES sessions(session_id) ON DELETE CASCADE,
        body_cipher TEXT NOT NULL, updated_at INTEGER NOT NULL);
    CREATE TABLE archive_jobs (turn_id TEXT PRIMARY KEY, project_identity TEXT NOT NULL DEFAULT '',
        final_body_cipher TEXT NOT NULL DEFAULT '', final_body_sha256 TEXT NOT NULL DEFAULT '',
        state TEXT NOT NULL DEFAULT 'pending', archive_path TEXT NOT NULL DEFAULT '',
        attempt_count INTEGER NOT NULL DEFAULT 0 CHECK (attempt_count >= 0), updated_at INTEGER NOT NULL);
    CREATE TABLE change_sets (change_set_id TEXT PRIMARY KEY,
        session_id TEXT NOT NULL REFERENCES sessions(session_id) ON DELETE CASCADE,
        turn_id TEXT NOT NULL DEFAULT '', command_id TEXT NOT NULL DEFAULT '', worker_id TEXT NOT NULL DEFAULT '',
        file_count INTEGER NOT NULL DEFAULT 0 CHECK (file_count >= 0), state TEXT NOT NULL DEFAULT 'pending',
        summary_sha256 TEXT NOT NULL DEFAULT '', recovery_handle TEXT NOT NULL DEFAULT '',
        revision INTEGER NOT NULL DEFAULT 0 CHECK (revision >= 0), updated_at INTEGER NOT NULL);
    CREATE UNIQUE INDEX change_sets_turn ON change_sets(turn_id) WHERE turn_id != '';
    CREATE TABLE local_leases (name TEXT PRIMARY KEY, instance_id TEXT NOT NULL, boot_id TEXT NOT NULL,
        deadline_monotonic_ms INTEGER NOT NULL, updated_at INTEGER NOT NULL);
    CREATE TABLE history_gaps (session_id TEXT NOT NULL REFERENCES sessions(session_id) ON DELETE CASCADE,
        before_token TEXT NOT NULL, range_start INTEGER NOT NULL DEFAULT 0, range_end INTEGER NOT NULL DEFAULT 0,
        state TEXT NOT NULL DEFAULT 'pending', updated_at INTEGER NOT NULL,
        PRIMARY KEY (session_id, before_token));
    )sql",
    // version 3
    R"sql(
    ALTER TABLE sessions ADD COLUMN metadata_json TEXT NOT NULL DEFAULT '{}';
    ALTER TABLE turns ADD COLUMN kernel_type TEXT NOT NULL DEFAULT '';
    ALTER TABLE turns ADD COLUMN executor_id TEXT NOT NULL DEFAULT '';
    ALTER TABLE turns ADD COLUMN error_detail TEXT NOT NULL DEFAULT '';
    ALTER TABLE read_states ADD COLUMN latest_incoming_seq INTEGER NOT NULL DEFAULT 0 CHECK (latest_incoming_seq >= 0);
    ALTER TABLE read_states ADD COLUMN unread_count INTEGER NOT NULL DEFAULT 0 CHECK (unread_count >= 0);
    )sql",
    // version 4
    R"sql(
    CREATE TABLE snapshot_staging (account_id TEXT PRIMARY KEY, snapshot_id TEXT NOT NULL,
        through_seq INTEGER NOT NULL CHECK (through_seq >= 0), next_token TEXT NOT NULL,
        next_page_token TEXT NOT NULL, page_count INTEGER NOT NULL DEFAULT 0 CHECK (page_count >= 0),
        entity_count INTEGER NOT NULL DEFAULT 0 CHECK (entity_count >= 0), updated_at INTEGER NOT NULL);
    CREATE TABLE snapshot_staging_events (snapshot_id TEXT NOT NULL, ordinal INTEGER NOT NULL CHECK (ordinal >= 0),
        event_cipher TEXT NOT NULL, PRIMARY KEY (snapshot_id, ordinal));
    )sql",
    // version 5
    R"sql(
    ALTER TABLE snapshot_staging ADD COLUMN apply_started INTEGER NOT NULL DEFAULT 0 CHECK (apply_started IN (0, 1));
    ALTER TABLE snapshot_staging ADD COLUMN applied_ordinal INTEGER NOT NULL DEFAULT 0 CHECK (applied_ordinal >= 0);
    )sql",
    // version 6
    R"sql(
    ALTER TABLE snapshot_staging_events ADD COLUMN prepared_event_cipher TEXT NOT NULL DEFAULT '';
    )sql",
    // version 7
    R"sql(
    CREATE INDEX messages_session_created ON messages(session_id, deleted, created_at DESC, message_id DESC);
    )sql",
    // version 8
    R"sql(
    ALTER TABLE sync_state ADD COLUMN target_account_seq INTEGER NOT NULL DEFAULT 0 CHECK (target_account_seq >= 0);
    ALTER TABLE sync_state ADD COLUMN background_state TEXT NOT NULL DEFAULT 'idle';
    ALTER TABLE sync_state ADD COLUMN background_error_code TEXT NOT NULL DEFAULT '';
    ALTER TABLE sync_state ADD COLUMN background_updated_at INTEGER NOT NULL DEFAULT 0;
    CREATE TABLE recent_message_pages (session_id TEXT PRIMARY KEY REFERENCES sessions(session_id) ON DELETE CASCADE,
        page_cipher TEXT NOT NULL, updated_at INTEGER NOT NULL);
    CREATE TRIGGER invalidate_recent_page_message_insert AFTER INSERT ON messages BEGIN
        DELETE FROM recent_message_pages WHERE session_id = NEW.session_id; END;
    CREATE TRIGGER invalidate_recent_page_message_update AFTER UPDATE ON messages BEGIN
        DELETE FROM recent_message_pages WHERE session_id IN (OLD.session_id, NEW.session_id); END;
    CREATE TRIGGER invalidate_recent_page_message_delete AFTER DELETE ON messages BEGIN
        DELETE FROM recent_message_pages WHERE session_id = OLD.session_id; END;
    CREATE TRIGGER invalidate_recent_page_attachment_insert AFTER INSERT ON attachments BEGIN
        DELETE FROM recent_message_pages WHERE session_id = NEW.session_id; END;
    CREATE TRIGGER invalidate_recent_page_attachment_update AFTER UPDATE ON attachments BEGIN
        DELETE FROM recent_message_pages WHERE session_id IN (OLD.session_id, NEW.session_id); END;
    CREATE TRIGGER invalidate_recent_page_attachment_delete AFTER DELETE ON attachments BEGIN
        DELETE FROM recent_message_pages WHERE session_id = OLD.session_id; END;
    )sql",
    // version 9
    R"sql(
    ALTER TABLE messages ADD COLUMN metadata_json TEXT NOT NULL DEFAULT '{}';
    )sql",
    // version 10
    R"sql(
    ALTER TABLE turns ADD COLUMN error_code TEXT NOT NULL DEFAULT '';
    ALTER TABLE turns ADD COLUMN error_params_json TEXT NOT NULL DEFAULT '{}';
    )sql",
};

} // namespace

// The initialiser uses the connections, the clock and, through withRoot(), the folder, so the
// class must declare these before m_database.
AccountDatabaseFixture::AccountDatabaseFixture(AccountLocalDatabase::Options options)
    : m_database(std::make_unique<AccountLocalDatabase>(QString::fromLatin1(kAccount), connections, clock,
                                                        withRoot(std::move(options))))
{
}

// Replaces the root in whatever options the caller passes and keeps the rest, so no test can write
// outside the fixture's folder by way of its options.
AccountLocalDatabase::Options AccountDatabaseFixture::withRoot(AccountLocalDatabase::Options options) const
{
    options.applicationSupportRoot = dir.path();
    return options;
}

// A further instance for the same account and root, and so over the same file, with the same
// connections and clock. The fixture's own instance stays as it is, and the caller owns the new
// one.
std::unique_ptr<AccountLocalDatabase> AccountDatabaseFixture::another(AccountLocalDatabase::Options options)
{
    return std::make_unique<AccountLocalDatabase>(QString::fromLatin1(kAccount), connections, clock,
                                                  withRoot(std::move(options)));
}

void AccountDatabaseFixture::reopenInstance(AccountLocalDatabase::Options options)
{
    // Dropped first, because an assignment alone would build the new instance while the old one
    // was still alive. References taken from database() before this call are no longer valid.
    m_database.reset();
    m_database = another(std::move(options));
}

// Asks the database class for the path instead of building it here, so the raw readers look at the
// very file that the instances use.
QString AccountDatabaseFixture::path() const
{
    return AccountLocalDatabase::databasePathIn(dir.path(), QString::fromLatin1(kAccount));
}

QString AccountDatabaseFixture::accountsFolder() const
{
    return QFileInfo(path()).absolutePath();
}

// A sibling of the database file. The path is just computed; the folder need not exist.
QString AccountDatabaseFixture::recoveryFolder() const
{
    return QDir(accountsFolder()).filePath(QStringLiteral("recovery"));
}

// Full paths of the folders directly inside the recovery folder, sorted by name so the order is
// the same on each run. Plain files are left out, and a missing recovery folder gives an empty
// list.
QStringList AccountDatabaseFixture::bundleFolders() const
{
    QStringList folders;
    const QDir recovery(recoveryFolder());
    for (const QString &name : recovery.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name))
        folders.append(recovery.filePath(name));
    return folders;
}

// A plain connection without AccountLocalDatabase, so nothing that class does on opening happens,
// and a test sees the file as it was left.
SqliteDatabase openRawDatabase(const QString &path)
{
    return SqliteDatabase(path, SqliteDatabase::OpenMode::readWrite);
}

// Reads every row into memory before it returns. The statement is finished by then, so callers can
// loop over the rows and run further queries on the same connection, as schemaShape() does.
std::vector<Json> queryRows(SqliteDatabase &db, const QString &sql)
{
    SqliteStatement statement = db.prepare(sql);
    return sqlite_row::readAll(statement);
}

// The first row, or a null Json if there is none. The other rows are read as well and dropped, so
// a query with many results should carry its own limit or condition.
Json queryRow(SqliteDatabase &db, const QString &sql)
{
    std::vector<Json> rows = queryRows(db, sql);
    return rows.empty() ? Json() : rows.front();
}

// The first column of the first row, or -1 without a row. A count(*) gives a row even for an empty
// table, so -1 cannot be mistaken for a count.
qint64 queryInteger(SqliteDatabase &db, const QString &sql)
{
    SqliteStatement statement = db.prepare(sql);
    return statement.step() ? statement.columnInt64(0) : -1;
}

// Without a row the result is a null QString, which compares equal to an empty one. A test that
// must tell a missing row from an empty value has to count the rows.
QString queryText(SqliteDatabase &db, const QString &sql)
{
    SqliteStatement statement = db.prepare(sql);
    return statement.step() ? statement.columnText(0) : QString();
}

QStringList schemaObjects(SqliteDatabase &db)
{
    QStringList objects;
    // Names starting with sqlite_ belong to SQLite itself, such as the indexes it makes for
    // primary keys. The sorting puts indexes before tables and tables before triggers; for version
    // 1 the first entry is index:messages_client_id.
    SqliteStatement statement =
        db.prepare("SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name");
    while (statement.step())
        objects.append(statement.columnText(0) + QLatin1Char(':') + statement.columnText(1));
    return objects;
}

// Describes the schema as a set of text lines, so that a migrated database can be compared with
// one created in a single step. A column added by ALTER TABLE stands at the end of its table, and
// the table's SQL text differs too, so tables are taken apart into columns, keys and indexes whose
// order does not count. CHECK clauses of tables and the DEFERRABLE of a key do not appear in the
// result.
std::set<QString> schemaShape(SqliteDatabase &db)
{
    std::set<QString> shape;
    for (const Json &object : queryRows(db, QStringLiteral("SELECT type, name, tbl_name, sql FROM sqlite_master"))) {
        const QString type = json::textForm(object, "type");
        const QString name = json::textForm(object, "name");
        // Indexes and triggers are compared by their SQL. simplified() folds each run of white
        // space into one space, so line breaks and indentation do not count, but the wording does.
        if (type != QStringLiteral("table")) {
            // Autoindexes have no SQL; their columns are seen through the
            // table's constraints below.
            shape.insert(type + QLatin1Char(' ') + name + QStringLiteral(" on ") + json::textForm(object, "tbl_name")
                         + QLatin1Char(' ') + json::textForm(object, "sql").simplified());
            continue;
        }
        const QString quoted = sqlite_row::quoteIdentifier(name);
        // The revision of sessions, for example, gives: column sessions.revision INTEGER notnull=1
        // default=0 pk=0.
        for (const Json &column : queryRows(db, QStringLiteral("PRAGMA table_info(") + quoted + QLatin1Char(')')))
            shape.insert(QStringLiteral("column ") + name + QLatin1Char('.') + json::textForm(column, "name")
                         + QLatin1Char(' ') + json::textForm(column, "type") + QStringLiteral(" notnull=")
                         + json::textForm(column, "notnull") + QStringLiteral(" default=")
                         + json::textForm(column, "dflt_value") + QStringLiteral(" pk=") + json::textForm(column, "pk"));
        // The session of a message gives: foreign key messages.session_id -> sessions.session_id
        // update NO ACTION delete CASCADE.
        for (const Json &key : queryRows(db, QStringLiteral("PRAGMA foreign_key_list(") + quoted + QLatin1Char(')')))
            shape.insert(QStringLiteral("foreign key ") + name + QLatin1Char('.') + json::textForm(key, "from")
                         + QStringLiteral(" -> ") + json::textForm(key, "table") + QLatin1Char('.')
                         + json::textForm(key, "to") + QStringLiteral(" update ") + json::textForm(key, "on_update")
                         + QStringLiteral(" delete ") + json::textForm(key, "on_delete"));
        // This list includes the indexes SQLite makes for PRIMARY KEY and UNIQUE, so those
        // constraints are compared as well. The line leaves out the index name: the key of
        // snapshot_staging_events gives index of snapshot_staging_events(snapshot_id,ordinal)
        // unique=1 partial=0.
        for (const Json &index : queryRows(db, QStringLiteral("PRAGMA index_list(") + quoted + QLatin1Char(')'))) {
            QStringList columns;
            const QString indexName = sqlite_row::quoteIdentifier(json::textForm(index, "name"));
            // The columns stay in index order and are not sorted, since an index on (a, b) is a
            // different one from (b, a).
            for (const Json &column : queryRows(db, QStringLiteral("PRAGMA index_info(") + indexName + QLatin1Char(')')))
                columns.append(json::textForm(column, "name"));
            shape.insert(QStringLiteral("index of ") + name + QLatin1Char('(') + columns.join(QLatin1Char(','))
                         + QStringLiteral(") unique=") + json::textForm(index, "unique")
                         + QStringLiteral(" partial=") + json::textForm(index, "partial"));
        }
    }
    return shape;
}

// The schema as the code under test creates it in an empty folder, the counterpart of
// schemaShapeOfVersion().
std::set<QString> freshSchemaShape()
{
    AccountDatabaseFixture fixture;
    waitForTask(fixture.database().open());
    // Closed before the raw connection opens the file, so the shape is read from a finished
    // database that no other connection holds.
    waitForTask(fixture.database().close());
    SqliteDatabase db = openRawDatabase(fixture.path());
    return schemaShape(db);
}

// The shape that the frozen DDL gives for a version, without any migration code. The version has
// the same limits as in writeDatabaseOfVersion().
std::set<QString> schemaShapeOfVersion(int version)
{
    TempDir dir;
    const QString path = dir.filePath(QStringLiteral("old.db"));
    writeDatabaseOfVersion(path, version);
    // Declared after the folder and therefore closed before the folder object is destroyed.
    SqliteDatabase db = openRawDatabase(path);
    return schemaShape(db);
}

// The whole database as one JSON object, from table name to an array of rows. Two databases can be
// compared before and after an operation that must not change anything. An empty table still
// appears, with an empty array, so a dropped table shows up as a difference.
Json databaseContents(const QString &path)
{
    SqliteDatabase db = openRawDatabase(path);
    Json contents = Json::object();
    for (const Json &table :
         queryRows(db, QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"))) {
        const QString name = json::textForm(table, "name");
        // Without an ORDER BY, SQLite promises no order. The rowid is there even for tables with a
        // text key, but it follows insertion, so the same rows written in another order compare as
        // different.
        std::vector<Json> rows =
            queryRows(db, QStringLiteral("SELECT * FROM ") + sqlite_row::quoteIdentifier(name) + QStringLiteral(" ORDER BY rowid"));
        // The write time in local_meta would make otherwise equal databases differ. The updated_at
        // of the other tables stays, because a change there counts.
        if (name == QStringLiteral("local_meta")) {
            for (Json &row : rows)
                row.erase("updated_at");
        }
        contents[name.toStdString()] = rows;
    }
    return contents;
}

// A file that cannot be opened and one that does not parse both give a null Json, so a test should
// check for a value it expects and not just for the absence of an error.
Json readJsonFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return Json();
    return json::parse(file.readAll()).value_or(Json());
}

namespace {

// Three turns: "sent" waiting for a retry, "failed" given up on, "leased"
// claimed.
void writeUnsentTurns(AccountLocalDatabase &database)
{
    // The creation times 100, 200 and 300 fix the order in which the restored rows are later
    // checked. Two turns go to s1 and one to s2, which gives the 3 messages and 2 sessions counted
    // there.
    waitForTask(database.enqueueUserMessage(userMessage(QStringLiteral("s1"), QStringLiteral("sent"), 100)));
    waitForTask(database.enqueueUserMessage(userMessage(QStringLiteral("s1"), QStringLiteral("failed"), 200)));
    waitForTask(database.enqueueUserMessage(userMessage(QStringLiteral("s2"), QStringLiteral("leased"), 300)));
    // Claiming comes first, because both the failure and the retry below need the lease of a
    // claimed item.
    const std::vector<ClaimedOutboxItem> claimed =
        waitForTask(database.claimOutbox(QStringLiteral("loop"), QStringLiteral("boot"), 900'000, 10));
    EXPECT_EQ(claimed.size(), 3u);
    // The event ids are the client ids passed to userMessage(). The item named leased matches
    // neither branch and so keeps its claim.
    for (const ClaimedOutboxItem &item : claimed) {
        if (item.eventId == QStringLiteral("failed"))
            waitForTask(database.markClaimedOutboxPermanentFailure(item.lease(), QStringLiteral("refused")));
        if (item.eventId == QStringLiteral("sent"))
            waitForTask(database.scheduleOutboxRetry(5000, item.lease(), QStringLiteral("offline")));
    }
}

// A large table, whose pages make up most of the file.
void writeFiller(AccountLocalDatabase &database)
{
    std::shared_ptr<SqliteDatabase> db = waitForTask(database.db());
    // One transaction for the 4000 rows, so SQLite does not commit after each insert, which would
    // be much slower.
    SqliteTransaction transaction(*db);
    SqliteStatement insert = db->prepare("INSERT INTO processed_events (event_id, account_seq, event_type, "
                                         "payload_sha256, processed_at) VALUES (?, ?, 'filler', ?, 1)");
    // Counting starts at 1 because account_seq must be above 0. The column is also unique, as is
    // event_id, and the running number satisfies both.
    for (int i = 1; i <= 4000; ++i) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset.
        insert.reset();
        insert.bind(1, QStringLiteral("event-%1").arg(i)).bind(2, i).bind(3, fakeSha256(QString::number(i))).step();
    }
    transaction.commit();
}

// A file that cannot be opened gives the same empty result as an empty one, so a caller that needs
// content has to check for it.
QByteArray bytesOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// Leaves the fixture's database closed and cut to half its length. The checks inside are ASSERT
// macros, which leave this function but not the test that called it.
void writeTruncatedDatabase(AccountDatabaseFixture &fixture)
{
    AccountLocalDatabase &database = fixture.database();
    writeUnsentTurns(database);
    // After the turns, so that the filler takes the later pages and the cut at half the size falls
    // into the filler.
    writeFiller(database);
    // The last holder closes the connection, which moves the log into the
    // file: only then is the file complete, to be cut.
    waitForTask(database.close());
    // SQLite removes the log when the last connection closes cleanly. If it were still there, part
    // of the data would lie outside the file that is cut below.
    ASSERT_FALSE(QFileInfo::exists(fixture.path() + QStringLiteral("-wal")));
    // The pages that hold the turns stay; the rest of the file is gone.
    QFile file(fixture.path());
    ASSERT_TRUE(file.resize(file.size() / 2));
}

// Unlike the cut file, this one stays well formed for SQLite: every page is there, and dropping a
// table does not change the stored version number. The damage shows only when the schema is looked
// at.
void writeDatabaseMissingATable(AccountDatabaseFixture &fixture)
{
    AccountLocalDatabase &database = fixture.database();
    writeUnsentTurns(database);
    // The handle is a temporary that ends with this statement, so it does not keep the connection
    // open past the close below.
    waitForTask(database.db())->exec("DROP TABLE drafts");
    waitForTask(database.close());
}

// The bytes of a database whose file is cut in half while its log still holds the turns. They are
// made on the first call and kept for the rest of the process, so the reference stays valid and
// later calls cost nothing. Callers put them in place with writeDatabaseFiles().
const DatabaseFiles &damagedDatabaseWithTurnsInItsLog()
{
    static const DatabaseFiles files = [] {
        AccountDatabaseFixture maker;
        AccountLocalDatabase &database = maker.database();
        // The filler goes into the file itself with the close...
        writeFiller(database);
        // Folds the filler into the main file, so the log that follows begins with the turns and
        // not with thousands of filler rows.
        waitForTask(database.close());
        // ... and the turns into the log, which stays beside the file while
        // the connection is open: the files as a process left them that
        // died now.
        writeUnsentTurns(database);
        // Both files must be read before the next close, which would move the log into the file
        // and remove it. The shared memory file beside them is not needed, as SQLite rebuilds it
        // from the log.
        DatabaseFiles left{bytesOf(maker.path()), bytesOf(maker.path() + QStringLiteral("-wal"))};
        EXPECT_FALSE(left.wal.isEmpty());
        waitForTask(database.close());
        // Cuts just the copy in memory, after the maker has closed its intact database. The log
        // keeps its full length, so the turns can still be found there.
        left.database.truncate(left.database.size() / 2);
        return left;
    }();
    return files;
}

// Puts the two files where a database instance will look for them, replacing what is there. No
// connection may have the path open at that time.
void writeDatabaseFiles(const QString &path, const DatabaseFiles &files)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    // SQLite looks for the log under exactly this name, the full file name with -wal added. Under
    // another name the turns would go unnoticed.
    const QString wal = path + QStringLiteral("-wal");
    // An empty log is written too, as a file of 0 bytes, so a longer log from an earlier use of
    // the path cannot remain.
    for (const auto &[target, bytes] : {std::pair(path, files.database), std::pair(wal, files.wal)}) {
        QFile file(target);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size());
    }
}

// Checks the result of a rescue of what writeUnsentTurns() wrote. The three turns are back and
// pending, whatever state they were in, with no retry time, lease or error left over. A lease or a
// wait taken from the damaged file would keep a turn from being sent.
void expectTheUnsentTurnsOfTheTruncatedFileRestored(SqliteDatabase &db)
{
    const std::vector<Json> outbox =
        queryRows(db, QStringLiteral("SELECT event_id, state, attempt_count, next_retry_monotonic_ms, lease_owner, "
                                     "lease_boot_id, lease_deadline_monotonic_ms, last_error FROM reliable_outbox "
                                     "ORDER BY created_at"));
    // Has to stop the function on a mismatch, because the loop uses the row number as an index
    // into the three expected entries.
    ASSERT_EQ(outbox.size(), 3u);
    // The attempt count survives the rescue. The retry and the permanent failure had each counted
    // one attempt; the claim alone had not, so the leased turn stands at 0.
    const char *const expected[][2] = {{"sent", "1"}, {"failed", "1"}, {"leased", "0"}};
    for (std::size_t i = 0; i < outbox.size(); ++i) {
        const Json &row = outbox[i];
        EXPECT_EQ(json::text(row, "event_id"), QString::fromLatin1(expected[i][0]));
        EXPECT_EQ(json::text(row, "state"), QStringLiteral("pending"));
        EXPECT_EQ(json::textForm(row, "attempt_count"), QString::fromLatin1(expected[i][1]));
        EXPECT_EQ(json::integer(row, "next_retry_monotonic_ms"), 0);
        EXPECT_EQ(json::text(row, "lease_owner"), QString());
        EXPECT_EQ(json::text(row, "lease_boot_id"), QString());
        EXPECT_EQ(json::integer(row, "lease_deadline_monotonic_ms"), 0);
        EXPECT_EQ(json::text(row, "last_error"), QString());
    }
    // Two messages in s1 and one in s2. The outbox rows refer to their sessions, so these have to
    // be restored with them.
    EXPECT_EQ(queryInteger(db, QStringLiteral("SELECT count(*) FROM messages")), 3);
    EXPECT_EQ(queryInteger(db, QStringLiteral("SELECT count(*) FROM sessions")), 2);
}

// A real SHA-256, but of the seed text. Equal seeds give equal values, so a test can work out the
// expected hash again instead of storing it.
QString fakeSha256(const QString &seed)
{
    return sha256Hex(seed.toUtf8());
}

// Derives the ids from the client id: sent gives the message local_sent, with sent as both client
// message id and client turn id. The session is not part of the message id, which is a primary
// key, so client ids must differ across sessions too.
UserMessageEnqueue userMessage(const QString &sessionId, const QString &clientId, qint64 createdAt, const QString &body)
{
    // Designated initialisers have to follow the order in which the struct declares its fields, so
    // a field added there must be placed accordingly here.
    return UserMessageEnqueue{
        .sessionId = sessionId,
        .messageId = QStringLiteral("local_") + clientId,
        .clientMessageId = clientId,
        .clientTurnId = clientId,
        .bodyCipher = body,
        .bodySha256 = fakeSha256(body),
        .createdAt = createdAt,
        .createTurnPayloadCipher = QStringLiteral("sealed payload of ") + clientId,
        .createTurnPayloadSha256 = fakeSha256(QStringLiteral("payload of ") + clientId),
    };
}

// The turn id comes from the caller and is independent of the input's own id, so several inputs
// can be made for one turn. Texts and hashes contain the input id and therefore differ from input
// to input.
TurnInputEnqueue turnInput(const QString &sessionId, const QString &clientInputId, const QString &turnId,
                           qint64 createdAt)
{
    return TurnInputEnqueue{
        .sessionId = sessionId,
        .messageId = QStringLiteral("local_") + clientInputId,
        .clientInputId = clientInputId,
        .turnId = turnId,
        .bodyCipher = QStringLiteral("sealed input ") + clientInputId,
        .bodySha256 = fakeSha256(QStringLiteral("input ") + clientInputId),
        .createdAt = createdAt,
        .payloadCipher = QStringLiteral("sealed input payload ") + clientInputId,
        .payloadSha256 = fakeSha256(QStringLiteral("input payload ") + clientInputId),
    };
}

// Creates a database as a release of the given version would have left it, with one session, one
// message and one outbox row for a migration to preserve. The version must lie between 1 and 10,
// the entries in the history. The path must not hold a database yet, since the CREATE statements
// would fail on existing tables.
void writeDatabaseOfVersion(const QString &path, int version)
{
    // SQLite creates a missing file but not a missing folder.
    QDir().mkpath(QFileInfo(path).absolutePath());
    SqliteDatabase db(path);
    // Each entry holds just the changes of its version, so all entries up to the wanted one run in
    // order. Version 3 runs the entries 0, 1 and 2.
    for (int step = 1; step <= version; ++step)
        db.exec(kSchemaHistory[step - 1]);
    // The columns named here have existed since version 1, so the same rows fit each version and
    // the later columns take their defaults. The session goes first because the other two rows
    // refer to it.
    db.exec("INSERT INTO sessions (session_id, title, updated_at) VALUES ('s1', 'old title', 5);"
            "INSERT INTO messages (message_id, session_id, sender, status, body_cipher, created_at, updated_at) "
            "VALUES ('m1', 's1', 'assistant', 'done', 'sealed', 10, 10);"
            "INSERT INTO reliable_outbox (event_id, kind, session_id, payload_cipher, payload_sha256, created_at, "
            "updated_at) VALUES ('e1', 'create_turn', 's1', 'p', 'h', 11, 11);");
    // The DDL does not touch the version number in the file header, which would stay at 0. It is
    // set last, when tables and rows are in place.
    db.setUserVersion(version);
}

