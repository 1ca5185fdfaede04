/*
 * Checks the account database's schema against real SQLite files: what a new file holds, how files
 * of versions 1 to 10 are brought forward, and which rows the tables accept or delete along with
 * others. The creation and upgrade tests let the fixture's database open the file and then inspect
 * it through a raw connection. The constraint and cascade tests run SQL over the connection lent
 * by db() instead. An old file has to be written before open() is called, because a missing file
 * is created at the current version.
 */
#include "services/account_sync/account_local_database.h"

#include "core/sqlite_row.h"
#include "services/account_sync/account_database_fixture.h"
#include "support/event_loop.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <gtest/gtest.h>

#include <ostream>

#include <nlohmann/json.hpp>

#include <cctype>
#include <set>

// The list is compared as a whole and in its order, by kind and then by name. A table, index or
// trigger added to the schema fails here until it is entered at its sorted place, and so does one
// that disappears.
TEST(AccountLocalDatabaseSchemaTest, ANewFileHoldsExactlyTheObjectsOfTheCurrentVersion)
{
    AccountDatabaseFixture fixture;
    waitForTask(fixture.database().open());
    SqliteDatabase db = openRawDatabase(fixture.path());

    const QStringList expected{
        QStringLiteral("index:attachments_client_upload"), QStringLiteral("index:attachments_session"),
        QStringLiteral("index:change_sets_turn"), QStringLiteral("index:messages_client_id"),
        QStringLiteral("index:messages_session_created"), QStringLiteral("index:messages_session_seq"),
        QStringLiteral("index:reliable_outbox_claim_order"), QStringLiteral("index:reliable_outbox_lease_expiry"),
        QStringLiteral("index:turns_client_id"),
        QStringLiteral("table:agent_profiles"), QStringLiteral("table:archive_jobs"), QStringLiteral("table:attachments"),
        QStringLiteral("table:change_sets"), QStringLiteral("table:drafts"), QStringLiteral("table:history_gaps"),
        QStringLiteral("table:local_leases"), QStringLiteral("table:local_meta"), QStringLiteral("table:message_bodies"),
        QStringLiteral("table:messages"), QStringLiteral("table:processed_events"),
        QStringLiteral("table:read_states"), QStringLiteral("table:recent_message_pages"),
        QStringLiteral("table:reliable_outbox"), QStringLiteral("table:reply_rules"), QStringLiteral("table:sessions"),
        QStringLiteral("table:skill_installations"), QStringLiteral("table:snapshot_staging"),
        QStringLiteral("table:snapshot_staging_events"), QStringLiteral("table:sync_state"),
        QStringLiteral("table:turns"), QStringLiteral("trigger:invalidate_recent_page_attachment_delete"),
        QStringLiteral("trigger:invalidate_recent_page_attachment_insert"),
        QStringLiteral("trigger:invalidate_recent_page_attachment_update"),
        QStringLiteral("trigger:invalidate_recent_page_message_delete"),
        QStringLiteral("trigger:invalidate_recent_page_message_insert"),
        QStringLiteral("trigger:invalidate_recent_page_message_update")};
    EXPECT_EQ(schemaObjects(db), expected);
    // Written as a number and not as kSchemaVersion, so raising the version fails here until the
    // expectation is raised too.
    EXPECT_EQ(db.userVersion(), 11);
    EXPECT_EQ(queryText(db, QStringLiteral("PRAGMA journal_mode")), QStringLiteral("wal"));
}

TEST(AccountLocalDatabaseSchemaTest, CreatingTheSchemaAgainChangesNothing)
{
    AccountDatabaseFixture fixture;
    waitForTask(fixture.database().open());
    waitForTask(fixture.database().close());
    SqliteDatabase db = openRawDatabase(fixture.path());
    const std::set<QString> before = schemaShape(db);
    AccountLocalDatabase::createSchema(db);
    // With version 11 as the current one this passes 1 to 10. The file already has the newest
    // shape each time, so a step that adds a column without first looking for it would fail on the
    // duplicate.
    for (int version = 1; version < AccountLocalDatabase::kSchemaVersion; ++version)
        AccountLocalDatabase::upgradeSchema(db, version);
    EXPECT_EQ(schemaShape(db), before);
}

class SchemaUpgrade : public ::testing::TestWithParam<int> {};

// Creation and upgrade are two separate ways to the same schema. Comparing the upgraded shape with
// a fresh one catches a change made in one of them and forgotten in the other.
TEST_P(SchemaUpgrade, BringsAnOldFileToTheShapeOfANewOneKeepingItsRows)
{
    const int version = GetParam();
    AccountDatabaseFixture fixture;
    writeDatabaseOfVersion(fixture.path(), version);

    waitForTask(fixture.database().open());
    waitForTask(fixture.database().close());

    SqliteDatabase db = openRawDatabase(fixture.path());
    EXPECT_EQ(db.userVersion(), 11);
    EXPECT_EQ(schemaShape(db), freshSchemaShape());
    // In SQLite a NULL operand turns the whole || expression into NULL, so this one comparison
    // shows both that the old title survived and that metadata_json holds {} and not NULL.
    EXPECT_EQ(queryText(db, QStringLiteral("SELECT title || '/' || metadata_json FROM sessions WHERE session_id = 's1'")),
              QStringLiteral("old title/{}"));
    EXPECT_EQ(queryText(db, QStringLiteral("SELECT body_cipher || '/' || metadata_json FROM messages")),
              QStringLiteral("sealed/{}"));
    EXPECT_EQ(queryText(db, QStringLiteral("SELECT state FROM reliable_outbox WHERE event_id = 'e1'")),
              QStringLiteral("pending"));

    const QStringList bundles = fixture.bundleFolders();
    // Opening an old file leaves one bundle folder behind, whose manifest records the upgrade, for
    // example from 3 to 11. This is an ASSERT because first() must not be reached on an empty
    // list.
    ASSERT_EQ(bundles.size(), 1);
    const Json manifest = readJsonFile(bundles.first() + QStringLiteral("/manifest.json"));
    EXPECT_EQ(json::integer(manifest, "from_schema"), version);
    EXPECT_EQ(json::integer(manifest, "to_schema"), 11);
    EXPECT_EQ(json::text(manifest, "category"), QStringLiteral("migration"));
}

// Range excludes its end, so this runs versions 1 to 10. When the schema version goes up, the end
// has to follow, or the newest old version stays untested.
INSTANTIATE_TEST_SUITE_P(FromEachOldVersion, SchemaUpgrade, ::testing::Range(1, 11));

// SQLite has no ADD COLUMN IF NOT EXISTS and refuses a second column of the same name. The upgrade
// from 7 must therefore look before it adds target_account_seq, and must leave the stored 42
// alone.
TEST(AccountLocalDatabaseSchemaTest, AVersionSevenFileKeepsTheSyncColumnItAlreadyHas)
{
    AccountDatabaseFixture fixture;
    writeDatabaseOfVersion(fixture.path(), 7);
    {
        SqliteDatabase db = openRawDatabase(fixture.path());
        db.exec("ALTER TABLE sync_state ADD COLUMN target_account_seq INTEGER NOT NULL DEFAULT 0 "
                "CHECK (target_account_seq >= 0);"
                "INSERT INTO sync_state (account_id, target_account_seq, updated_at) VALUES ('person@example.com', 42, 1)");
    }
    waitForTask(fixture.database().open());
    const Json state = waitForTask(fixture.database().syncState());
    EXPECT_EQ(json::integer(state, "target_account_seq"), 42);
    // The insert above names no background_state, so this value was supplied by the schema and not
    // by the test.
    EXPECT_EQ(json::text(state, "background_state"), QStringLiteral("idle"));
}

// The upgrade from 7 to 11 is all or nothing. Here a later step fails after an earlier one has
// changed the file, and the whole run must be undone.
TEST(AccountLocalDatabaseSchemaTest, AFailingStepLeavesTheFileAtItsOldVersion)
{
    AccountDatabaseFixture fixture;
    writeDatabaseOfVersion(fixture.path(), 7);
    {
        // A file where step 9 cannot add its column: "messages" is a view.
        SqliteDatabase db = openRawDatabase(fixture.path());
        // SQLite cannot add a column to a view, which makes the step fail without any hook in the
        // tested code. The rename keeps the rows in messages_table, and the view goes on answering
        // reads under the old name.
        db.exec("DROP TRIGGER IF EXISTS invalidate_recent_page_message_insert;"
                "ALTER TABLE messages RENAME TO messages_table;"
                "CREATE VIEW messages AS SELECT * FROM messages_table;");
    }
    EXPECT_TRUE(waitForError(fixture.database().open()));

    SqliteDatabase db = openRawDatabase(fixture.path());
    // The version number has to go back along with the columns. If it had moved on, the next open
    // would skip steps whose changes are gone.
    EXPECT_EQ(db.userVersion(), 7);
    // The columns step 8 added before the failure went back with it.
    EXPECT_FALSE(sqlite_row::tableColumns(db, QStringLiteral("sync_state")).contains(QStringLiteral("target_account_seq")));
    EXPECT_FALSE(schemaObjects(db).contains(QStringLiteral("table:recent_message_pages")));
}

// --- constraints of the tables ---

struct ConstraintCase {
    // Serves as the printed value, the failure label and, once cleaned up, the test's name, so it
    // has to stay unique.
    const char *name;
    const char *statements;
    bool accepted;

    friend void PrintTo(const ConstraintCase &c, std::ostream *out) { *out << c.name; }
};

class SchemaConstraint : public ::testing::TestWithParam<ConstraintCase> {};

TEST_P(SchemaConstraint, AcceptsOrRefusesTheRows)
{
    AccountDatabaseFixture fixture;
    // Foreign keys are switched on per connection in SQLite. Borrowing the database's own
    // connection tests the rows under the settings it really runs with.
    std::shared_ptr<SqliteDatabase> db = waitForTask(fixture.database().db());
    // The rows the cases collide with: m1 occupies sequence 1 and client id c1 in s1, while s2 has
    // no messages.
    db->exec("INSERT INTO sessions (session_id) VALUES ('s1'), ('s2');"
             "INSERT INTO messages (message_id, session_id, message_seq, client_message_id, sender, status, "
             "created_at, updated_at) VALUES ('m1', 's1', 1, 'c1', 'user', 'sent', 1, 1);");
    bool accepted = true;
    try {
        // The commit belongs inside the try block, because a deferred foreign key is checked there
        // and not at the insert. The body for message 'later' passes its insert and is refused by
        // commit().
        SqliteTransaction transaction(*db);
        db->exec(GetParam().statements);
        transaction.commit();
    } catch (const SqliteError &) {
        accepted = false;
    }
    EXPECT_EQ(accepted, GetParam().accepted) << GetParam().name;
}

// Several rules appear as pairs, one case on each side. Client id c1 is refused a second time in
// s1 but accepted in s2, and messages without one do not clash. A sequence is unique within its
// session and may not be zero, while two messages without one can coexist. A body may precede its
// message as long as the message exists at commit.
INSTANTIATE_TEST_SUITE_P(
    Cases, SchemaConstraint,
    ::testing::Values(
        ConstraintCase{"same client message id in one session",
                       "INSERT INTO messages (message_id, session_id, client_message_id, sender, status, created_at, "
                       "updated_at) VALUES ('m2', 's1', 'c1', 'user', 'sent', 2, 2)",
                       false},
        ConstraintCase{"same client message id in another session",
                       "INSERT INTO messages (message_id, session_id, client_message_id, sender, status, created_at, "
                       "updated_at) VALUES ('m2', 's2', 'c1', 'user', 'sent', 2, 2)",
                       true},
        ConstraintCase{"empty client message ids",
                       "INSERT INTO messages (message_id, session_id, sender, status, created_at, updated_at) VALUES "
                       "('m2', 's1', 'user', 'sent', 2, 2), ('m3', 's1', 'user', 'sent', 3, 3)",
                       true},
        ConstraintCase{"equal sequence in one session",
                       "INSERT INTO messages (message_id, session_id, message_seq, sender, status, created_at, "
                       "updated_at) VALUES ('m2', 's1', 1, 'ai', 'sent', 2, 2)",
                       false},
        ConstraintCase{"several messages without sequence",
                       "INSERT INTO messages (message_id, session_id, message_seq, sender, status, created_at, "
                       "updated_at) VALUES ('m2', 's1', NULL, 'ai', 'sent', 2, 2), ('m3', 's1', NULL, 'ai', 'sent', 3, 3)",
                       true},
        ConstraintCase{"sequence zero",
                       "INSERT INTO messages (message_id, session_id, message_seq, sender, status, created_at, "
                       "updated_at) VALUES ('m2', 's1', 0, 'ai', 'sent', 2, 2)",
                       false},
        ConstraintCase{"message of an unknown session",
                       "INSERT INTO messages (message_id, session_id, sender, status, created_at, updated_at) VALUES "
                       "('m2', 'nobody', 'ai', 'sent', 2, 2)",
                       false},
        ConstraintCase{"body of an unknown message, checked at commit",
                       "INSERT INTO message_bodies (body_id, message_id, byte_size, sha256, updated_at) VALUES "
                       "('b1', 'later', 1, 'h', 1)",
                       false},
        ConstraintCase{"body whose message arrives later in the transaction",
                       "INSERT INTO message_bodies (body_id, message_id, byte_size, sha256, updated_at) VALUES "
                       "('b1', 'm2', 1, 'h', 1);"
                       "INSERT INTO messages (message_id, session_id, sender, status, created_at, updated_at) VALUES "
                       "('m2', 's1', 'ai', 'sent', 2, 2)",
                       true},
        ConstraintCase{"unknown outbox state",
                       "INSERT INTO reliable_outbox (event_id, kind, session_id, payload_cipher, payload_sha256, state, "
                       "created_at, updated_at) VALUES ('e1', 'create_turn', 's1', 'p', 'h', 'done', 1, 1)",
                       false},
        ConstraintCase{"processed event with sequence zero",
                       "INSERT INTO processed_events (event_id, account_seq, event_type, payload_sha256, processed_at) "
                       "VALUES ('e1', 0, 't', 'h', 1)",
                       false}),
    [](const ::testing::TestParamInfo<ConstraintCase> &info) {
        // GoogleTest wants letters, digits and underscores in a parameter name, so other
        // characters become underscores: "sequence zero" turns into sequence_zero. Two names that
        // differ in punctuation alone would end up equal and clash.
        std::string name;
        for (const char *c = info.param.name; *c; ++c)
            name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name;
    });

TEST(AccountLocalDatabaseSchemaTest, DeletingASessionDeletesEverythingItOwns)
{
    AccountDatabaseFixture fixture;
    std::shared_ptr<SqliteDatabase> db = waitForTask(fixture.database().db());
    // Each table gets a row tied to s1, and the second session with message k1 shows that the
    // deletion stays within its session. Body b1 names message m1 and no session, so it goes in a
    // second step, when m1 goes.
    db->exec(R"sql(
        INSERT INTO sessions (session_id) VALUES ('s1'), ('keep');
        INSERT INTO messages (message_id, session_id, sender, status, created_at, updated_at)
            VALUES ('m1', 's1', 'ai', 'sent', 1, 1), ('k1', 'keep', 'ai', 'sent', 1, 1);
        INSERT INTO message_bodies (body_id, message_id, byte_size, sha256, updated_at) VALUES ('b1', 'm1', 1, 'h', 1);
        INSERT INTO attachments (attachment_id, session_id, state, updated_at) VALUES ('a1', 's1', 'ready', 1);
        INSERT INTO turns (turn_id, session_id, state, updated_at) VALUES ('t1', 's1', 'done', 1);
        INSERT INTO read_states (session_id, updated_at) VALUES ('s1', 1);
        INSERT INTO agent_profiles (session_id, updated_at) VALUES ('s1', 1);
        INSERT INTO reliable_outbox (event_id, kind, session_id, payload_cipher, payload_sha256, created_at, updated_at)
            VALUES ('e1', 'create_turn', 's1', 'p', 'h', 1, 1);
        INSERT INTO recent_message_pages (session_id, page_cipher, updated_at) VALUES ('s1', 'page', 1);
        INSERT INTO drafts (session_id, body_cipher, updated_at) VALUES ('s1', 'draft', 1);
        INSERT INTO change_sets (change_set_id, session_id, updated_at) VALUES ('c1', 's1', 1);
        INSERT INTO history_gaps (session_id, before_token, updated_at) VALUES ('s1', 'x', 1);
        DELETE FROM sessions WHERE session_id = 's1';
    )sql");
    const char *const owned[][2] = {
        {"messages", "session_id = 's1'"},       {"message_bodies", "message_id = 'm1'"},
        {"attachments", "session_id = 's1'"},    {"turns", "session_id = 's1'"},
        {"read_states", "session_id = 's1'"},    {"agent_profiles", "session_id = 's1'"},
        {"reliable_outbox", "session_id = 's1'"}, {"recent_message_pages", "session_id = 's1'"},
        {"drafts", "session_id = 's1'"},         {"change_sets", "session_id = 's1'"},
        {"history_gaps", "session_id = 's1'"},
    };
    for (const auto &[table, condition] : owned) {
        EXPECT_EQ(queryInteger(*db, QStringLiteral("SELECT count(*) FROM %1 WHERE %2")
                                        .arg(QString::fromLatin1(table), QString::fromLatin1(condition))),
                  0)
            << table;
    }
    EXPECT_EQ(queryInteger(*db, QStringLiteral("SELECT count(*) FROM messages")), 1);
}
