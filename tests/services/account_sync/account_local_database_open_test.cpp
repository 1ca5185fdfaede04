/*
 * Puts account database files into different starting states (absent, old, newer, damaged, shared
 * between instances), opens them, and judges the outcome from outside. A test usually writes the
 * starting file at the fixture's path, keeps its bytes, waits for the open, then looks through a
 * raw connection and in the bundle folders for what the open left. The starting file has to be in
 * place, and its bytes read, before the open, because an open may upgrade or replace it. Times
 * come from the fixture's virtual clock, so stored timestamps and folder names can be compared
 * exactly. The last group calls the recovery functions directly, without going through a whole
 * open.
 */
#include "services/account_sync/account_local_database.h"

#include "core/sqlite_row.h"
#include "services/account_sync/account_database_fixture.h"
#include "services/account_sync/account_database_recovery.h"
#include "services/account_sync/account_local_database_errors.h"
#include "support/event_loop.h"
#include "support/faulty_sqlite_vfs.h"
#include "support/json_fixture.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <gtest/gtest.h>

#include <ostream>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

using namespace account_database_recovery;

namespace {

// A file that cannot be opened reads as an empty array, the same result as an empty file.
QByteArray readBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Creates the parent folders first, so a test can write into an accounts folder that no open has
// made yet. It returns void because ASSERT_TRUE needs that, and a failed assertion leaves just
// this helper: the calling test carries on. The bytes are flushed when the QFile closes at the end
// of the scope.
void writeBytes(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

} // namespace

// --- location ---

TEST(AccountLocalDatabaseLocationTest, TheFileNameDependsOnTheNormalisedAccountOnly)
{
    const QString name = AccountLocalDatabase::databaseFileName(QStringLiteral("person@example.com"));
    EXPECT_EQ(name, QStringLiteral("tovira_local_v2_") + fakeSha256(QStringLiteral("person@example.com"))
                        + QStringLiteral(".db"));
    // Surrounding spaces, the tab and upper case are all dropped before hashing, so different
    // spellings of one address lead to one file instead of splitting the account's data.
    EXPECT_EQ(AccountLocalDatabase::databaseFileName(QStringLiteral("  Person@Example.COM \t")), name);
    // Hashing a blank account does not throw, unlike naming a file for it just below.
    EXPECT_EQ(AccountLocalDatabase::accountHash(QStringLiteral("   ")), QString());

    try {
        AccountLocalDatabase::databaseFileName(QStringLiteral(" "));
        ADD_FAILURE() << "a blank account was named";
    } catch (const ArgumentError &error) {
        EXPECT_EQ(error.message(), QStringLiteral("accountId: must not be empty"));
    }
    // The constructor needs a pool and a clock, but the blank account is what makes it throw, so a
    // bad account is refused before any file is touched.
    VirtualClock clock;
    SqliteConnectionPool connections;
    EXPECT_THROW(AccountLocalDatabase(QStringLiteral(" \n"), connections, clock), ArgumentError);

    // The path is built from the same normalised name: "A@B" must land on the file of "a@b".
    EXPECT_EQ(AccountLocalDatabase::databasePathIn(QStringLiteral("/support"), QStringLiteral("A@B")),
              QStringLiteral("/support/Tovira/accounts/") + AccountLocalDatabase::databaseFileName(QStringLiteral("a@b")));
}

// --- opening ---

TEST(AccountLocalDatabaseOpenTest, ANewAccountGetsAFreshFileWithItsRows)
{
    AccountDatabaseFixture fixture;
    waitForTask(fixture.database().open());

    // There was no earlier file to preserve, so an open that creates one must not leave a bundle.
    EXPECT_TRUE(fixture.bundleFolders().isEmpty());
    SqliteDatabase db = openRawDatabase(fixture.path());
    const Json meta = queryRow(db, QStringLiteral("SELECT * FROM local_meta"));
    EXPECT_EQ(queryInteger(db, QStringLiteral("SELECT count(*) FROM local_meta")), 1);
    EXPECT_EQ(json::text(meta, "key"), QStringLiteral("account"));
    // The version is written out as a number here, so raising the schema version makes this check
    // fail until it is updated too.
    EXPECT_EQ(json::integer(meta, "schema_version"), 11);
    EXPECT_EQ(json::text(meta, "migration_state"), QStringLiteral("ready"));
    EXPECT_EQ(json::integer(meta, "updated_at"), fixture.clock.now().millisecondsSinceEpoch());

    const Json state = waitForTask(fixture.database().syncState());
    EXPECT_EQ(json::text(state, "account_id"), QStringLiteral("person@example.com"));
    EXPECT_EQ(json::text(state, "snapshot_state"), QStringLiteral("none"));
    EXPECT_EQ(json::integer(state, "last_applied_seq"), 0);
    EXPECT_EQ(queryInteger(db, QStringLiteral("SELECT count(*) FROM sync_state")), 1);
}

TEST(AccountLocalDatabaseOpenTest, OpeningAgainChangesOnlyTheTimeOfTheOpen)
{
    AccountDatabaseFixture fixture;
    // No explicit open comes first: enqueueing opens the database when it is still closed.
    waitForTask(fixture.database().enqueueUserMessage(userMessage(QStringLiteral("s1"), QStringLiteral("c1"), 100)));
    {
        // Gives sync_state values that a new row does not have, so an open that reset the row
        // would show in the comparison. The scope drops the connection before the contents are
        // read and the instance is replaced.
        std::shared_ptr<SqliteDatabase> db = waitForTask(fixture.database().db());
        db->exec("UPDATE sync_state SET opaque_token = 'cursor', last_applied_seq = 7");
    }
    const Json before = databaseContents(fixture.path());
    fixture.reopenInstance();
    // The clock must move before the second open; otherwise the refreshed updated_at would equal
    // the old one and the check on it would prove nothing.
    fixture.clock.advance(std::chrono::minutes(5));

    waitForTask(fixture.database().open());

    // The two dumps can match only if databaseContents leaves out the updated_at of local_meta,
    // which the check below finds five minutes later than before.
    EXPECT_EQ(databaseContents(fixture.path()), before);
    SqliteDatabase db = openRawDatabase(fixture.path());
    EXPECT_EQ(queryInteger(db, QStringLiteral("SELECT updated_at FROM local_meta")),
              fixture.clock.now().millisecondsSinceEpoch());
    EXPECT_TRUE(fixture.bundleFolders().isEmpty());
}

TEST(AccountLocalDatabaseOpenTest, AnOldFileIsBackedUpBeforeItIsUpgraded)
{
    AccountDatabaseFixture fixture;
    writeDatabaseOfVersion(fixture.path(), 4);
    // Taken before the open, since the upgrade rewrites this same file.
    const QByteArray original = readBytes(fixture.path());

    waitForTask(fixture.database().open());

    const QStringList bundles = fixture.bundleFolders();
    ASSERT_EQ(bundles.size(), 1);
    const QString name = QFileInfo(fixture.path()).fileName();
    EXPECT_TRUE(QFileInfo(bundles.first()).fileName().startsWith(QStringLiteral("migration-")));
    // The copy is the file as it was before the upgrade, byte for byte.
    EXPECT_EQ(readBytes(QDir(bundles.first()).filePath(name)), original);

    // The manifest is read twice, as text and parsed: the indentation checked further down is lost
    // once it is parsed.
    const QByteArray manifestText = readBytes(QDir(bundles.first()).filePath(QStringLiteral("manifest.json")));
    const Json manifest = readJsonFile(QDir(bundles.first()).filePath(QStringLiteral("manifest.json")));
    QStringList keys;
    for (auto it = manifest.begin(); it != manifest.end(); ++it)
        keys.append(QString::fromStdString(it.key()));
    // Compares the order of the keys as well as their names. The order is not alphabetical
    // ("format" stands before "category"), so this relies on Json keeping keys as they were
    // inserted.
    EXPECT_EQ(keys, (QStringList{QStringLiteral("format"), QStringLiteral("category"), QStringLiteral("created_at"),
                                 QStringLiteral("database_file"), QStringLiteral("copied_files"),
                                 QStringLiteral("from_schema"), QStringLiteral("to_schema")}));
    EXPECT_EQ(json::integer(manifest, "format"), 1);
    EXPECT_EQ(json::text(manifest, "database_file"), name);
    // No "-wal" or "-shm" beside a file in rollback-journal mode.
    EXPECT_EQ(json::stringList(manifest, "copied_files"), QStringList{name});
    EXPECT_EQ(json::integer(manifest, "from_schema"), 4);
    EXPECT_EQ(json::text(manifest, "created_at"), fixture.clock.nowUtc().toIso8601());
    EXPECT_TRUE(manifestText.contains("\n  \"format\": 1")) << manifestText.toStdString();
    // The folder name is the category, a dash and the stamp of the clock's current time. The clock
    // has not moved since the open, so the stamp can be worked out again here.
    EXPECT_EQ(QFileInfo(bundles.first()).fileName(),
              QStringLiteral("migration-") + bundleStamp(fixture.clock.nowUtc()));

    SqliteDatabase db = openRawDatabase(fixture.path());
    EXPECT_EQ(db.userVersion(), 11);
    EXPECT_EQ(queryText(db, QStringLiteral("SELECT session_id FROM sessions")), QStringLiteral("s1"));
}

TEST(AccountLocalDatabaseOpenTest, AnUpgradeWaitsForABackupThatCanBeMade)
{
    AccountDatabaseFixture fixture;
    writeDatabaseOfVersion(fixture.path(), 4);
    // A file where the backup folder must go.
    writeBytes(fixture.recoveryFolder(), "in the way");

    // With a plain file at the folder's path no bundle can be made, and the open has to fail
    // instead of upgrading without a backup.
    EXPECT_TRUE(waitForError(fixture.database().open()));
    EXPECT_FALSE(fixture.database().isOpen());
    SqliteDatabase db = openRawDatabase(fixture.path());
    EXPECT_EQ(db.userVersion(), 4);
    // The version number alone would miss an upgrade step that ran without its new version being
    // stored, so the tables are checked as well.
    EXPECT_FALSE(schemaObjects(db).contains(QStringLiteral("table:recent_message_pages")));
}

TEST(AccountLocalDatabaseOpenTest, ANewerFileIsRefusedAndLeftAlone)
{
    AccountDatabaseFixture fixture;
    {
        QDir().mkpath(fixture.accountsFolder());
        SqliteDatabase db(fixture.path());
        db.exec("CREATE TABLE future (x)");
        // One above the supported version 11, the smallest number that counts as newer.
        db.setUserVersion(12);
    }
    const QByteArray original = readBytes(fixture.path());

    // The second attempt on the same instance must give the same refusal: the first failure may
    // neither leave the database half open nor change what the next one finds.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            waitForTask(fixture.database().open());
            ADD_FAILURE() << "a newer file opened";
        } catch (const AccountLocalDatabaseDowngradeException &error) {
            EXPECT_EQ(error.message(), QStringLiteral("Local database schema 12 is newer than supported schema 11"));
            EXPECT_EQ(error.foundVersion(), 12);
        }
    }
    // Comparing bytes also rules out changes that a query would not show, such as a different
    // journal mode in the file header.
    EXPECT_EQ(readBytes(fixture.path()), original);
    EXPECT_FALSE(QFileInfo::exists(fixture.recoveryFolder()));
}

TEST(AccountLocalDatabaseOpenTest, AFailedOpenIsTriedAgainByTheNextCaller)
{
    AccountDatabaseFixture fixture;
    {
        QDir().mkpath(fixture.accountsFolder());
        SqliteDatabase db(fixture.path());
        db.setUserVersion(12);
    }
    EXPECT_TRUE(waitForError(fixture.database().open()));
    // The cause of the failure goes away but the instance stays the same, so the next open
    // succeeds only if the failed one was not remembered.
    QFile::remove(fixture.path());
    waitForTask(fixture.database().open());
    EXPECT_TRUE(fixture.database().isOpen());
}

TEST(AccountLocalDatabaseOpenTest, CallersThatArriveTogetherShareOneOpen)
{
    AccountDatabaseFixture fixture;
    writeDatabaseOfVersion(fixture.path(), 4);

    // The three tasks are started without waiting in between, so the later calls arrive while the
    // first open may still be running. The close comes last and must let both earlier calls finish
    // without an error. The old file makes the number of inspections visible, as each one that
    // found version 4 would leave a bundle.
    auto first = startTask(fixture.database().open());
    auto second = startTask(fixture.database().syncState());
    auto closing = startTask(fixture.database().close());
    ASSERT_TRUE(waitUntil([&] { return first->done && second->done && closing->done; }));
    EXPECT_FALSE(first->error);
    EXPECT_FALSE(second->error);
    EXPECT_FALSE(closing->error);
    // One inspection found the old file: one bundle.
    EXPECT_EQ(fixture.bundleFolders().size(), 1);
    EXPECT_FALSE(fixture.database().isOpen());
}

TEST(AccountLocalDatabaseOpenTest, InstancesOfOneFileShareAConnectionUntilTheLastCloses)
{
    AccountDatabaseFixture fixture;
    std::unique_ptr<AccountLocalDatabase> second = fixture.another();
    AccountLocalDatabase::Options own;
    // Opts out of sharing: this instance gets a connection of its own although its path is the
    // same.
    own.singleInstance = false;
    std::unique_ptr<AccountLocalDatabase> separate = fixture.another(own);

    const std::shared_ptr<SqliteDatabase> a = waitForTask(fixture.database().db());
    const std::shared_ptr<SqliteDatabase> b = waitForTask(second->db());
    const std::shared_ptr<SqliteDatabase> c = waitForTask(separate->db());
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    const std::weak_ptr<SqliteDatabase> shared = a;

    waitForTask(fixture.database().close());
    // The second instance still uses the shared connection, so closing the first must not close
    // it.
    EXPECT_EQ(fixture.connections.sharedConnectionCount(), 1);
    waitForTask(second->close());
    EXPECT_EQ(fixture.connections.sharedConnectionCount(), 1) << "still held by this test";
    EXPECT_TRUE(a->isOpen());

    // A write through one holder is seen by the other after it reopens.
    waitForTask(second->enqueueUserMessage(userMessage(QStringLiteral("s1"), QStringLiteral("c1"), 1)));
    // This instance was closed above, so the call opens it again before it reads.
    EXPECT_TRUE(waitForTask(fixture.database().outboxItem(QStringLiteral("c1"))));
    // The separate connection was open all along and sees the row because it was committed to the
    // file.
    EXPECT_TRUE(waitForTask(separate->outboxItem(QStringLiteral("c1"))));
}

TEST(AccountLocalDatabaseOpenTest, EveryConnectionWaitsForAnotherWritersLock)
{
    // Connections must close before the VFS they were opened through.
    FaultySqliteVfs vfs;
    AccountDatabaseFixture fixture;
    waitForTask(fixture.database().open());

    // The next three attempts to take the write lock are told that it is busy. The enqueue must
    // keep trying until a later attempt gets through, and the count of 3 shows that it really met
    // the refusals.
    vfs.reportBusyForNextWriteLocks(3);
    waitForTask(fixture.database().enqueueUserMessage(userMessage(QStringLiteral("s1"), QStringLiteral("c1"), 1)));
    EXPECT_EQ(vfs.busyReported(), 3);
    EXPECT_TRUE(waitForTask(fixture.database().outboxItem(QStringLiteral("c1"))));

    // Without a busy time-out the same lock fails at once.
    SqliteDatabase bare(fixture.path(), SqliteDatabase::OpenMode::readWrite);
    vfs.reportBusyForNextWriteLocks(1);
    try {
        // BEGIN IMMEDIATE asks for the write lock straight away, while a plain BEGIN would put
        // that off until the first write and meet no lock here.
        bare.exec("BEGIN IMMEDIATE; COMMIT;");
        ADD_FAILURE() << "the lock was taken";
    } catch (const SqliteError &error) {
        EXPECT_TRUE(error.isBusy());
    }
}

// --- damaged files ---

struct DamageCase {
    // Serves as the suffix of the test's name, so it may hold only letters, digits and
    // underscores. The test body also compares it to choose its checks, so a renamed case must be
    // renamed there too.
    const char *name;
    // Writes the damaged file at the path.
    void (*damage)(AccountDatabaseFixture &fixture);

    // GoogleTest finds this by argument lookup and prints the name in place of the raw bytes of
    // the struct.
    friend void PrintTo(const DamageCase &c, std::ostream *out) { *out << c.name; }
};

void writeGarbage(AccountDatabaseFixture &fixture)
{
    // A fixed pattern, the same on each run: the first bytes are 7, 138 and 18 (2 * 131 + 7 = 269,
    // less 251). They do not form SQLite's file header, so the file is rejected as not being a
    // database.
    QByteArray garbage;
    for (int i = 0; i < 8192; ++i)
        garbage.append(char((i * 131 + 7) % 251));
    writeBytes(fixture.path(), garbage);
    // The stray log gives the bundle a companion to preserve, even though it belongs to no usable
    // database.
    writeBytes(fixture.path() + QStringLiteral("-wal"), "stray log");
}

class DamagedFile : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedFile, IsPreservedSalvagedAndReplacedByAFreshFile)
{
    AccountDatabaseFixture fixture;
    GetParam().damage(fixture);
    const QByteArray damaged = readBytes(fixture.path());
    // A damage function is handed the whole fixture and may have used its database, so the open
    // below goes through a new instance that has to look at the file afresh.
    fixture.reopenInstance();
    fixture.clock.advance(std::chrono::hours(1));

    waitForTask(fixture.database().open());

    const QStringList bundles = fixture.bundleFolders();
    ASSERT_EQ(bundles.size(), 1);
    EXPECT_TRUE(QFileInfo(bundles.first()).fileName().startsWith(QStringLiteral("corrupt-")));
    const QString name = QFileInfo(fixture.path()).fileName();
    EXPECT_EQ(readBytes(QDir(bundles.first()).filePath(name)), damaged);
    const Json manifest = readJsonFile(QDir(bundles.first()).filePath(QStringLiteral("manifest.json")));
    EXPECT_EQ(json::text(manifest, "category"), QStringLiteral("corrupt"));
    EXPECT_FALSE(json::text(manifest, "reason").isEmpty());

    SqliteDatabase db = openRawDatabase(fixture.path());
    EXPECT_EQ(db.userVersion(), 11);
    EXPECT_EQ(queryText(db, QStringLiteral("PRAGMA integrity_check")), QStringLiteral("ok"));
    EXPECT_FALSE(QFileInfo::exists(replacementPath(fixture.path()))) << "the replacement was moved into place";
    // A new account starts with "none"; after a recovery the state is "required", which records
    // that the replacement does not hold everything the account had.
    const Json state = waitForTask(fixture.database().syncState());
    EXPECT_EQ(json::text(state, "snapshot_state"), QStringLiteral("required"));
    EXPECT_EQ(json::text(state, "opaque_token"), QString());

    // Every companion that was there is copied, in the order database,
    // "-wal", "-shm".
    QStringList present;
    // The expected list is built from the files actually in the bundle, so the manifest may
    // neither leave out a copy nor name one that is not there.
    for (const QString &suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")}) {
        if (QFileInfo::exists(QDir(bundles.first()).filePath(name + suffix)))
            present.append(name + suffix);
    }
    EXPECT_EQ(json::stringList(manifest, "copied_files"), present);

    const QString reason = json::text(manifest, "reason");
    if (QString::fromLatin1(GetParam().name) == QStringLiteral("garbage")) {
        // Just the first two names are compared, which leaves open whether a "-shm" file was
        // copied as well.
        EXPECT_EQ(present.mid(0, 2), (QStringList{name, name + QStringLiteral("-wal")}));
        EXPECT_TRUE(reason.contains(QStringLiteral("file is not a database"))) << reason.toStdString();
        EXPECT_EQ(json::integer(manifest, "salvaged_outbox"), 0);
        EXPECT_EQ(queryInteger(db, QStringLiteral("SELECT count(*) FROM reliable_outbox")), 0);
        return;
    }

    if (QString::fromLatin1(GetParam().name) == QStringLiteral("missing_table")) {
        // With the current version the text reads "schema version 11 is missing table drafts". The
        // file itself is sound SQLite, so the reason comes from comparing its schema.
        EXPECT_EQ(reason, QStringLiteral("schema version %1 is missing table drafts")
                              .arg(AccountLocalDatabase::kSchemaVersion));
    } else {
        // The reason is what the check of the file reports, lower-case and
        // joined, or the text of the error that stopped the check.
        try {
            // The check is repeated on the copy in the bundle, because the file at the original
            // path has been replaced by now. Two rows such as "Row 1 missing" and " Page 3 " would
            // give "row 1 missing; page 3".
            SqliteDatabase copy(QDir(bundles.first()).filePath(name), SqliteDatabase::OpenMode::readOnly);
            QStringList lines;
            SqliteStatement check = copy.prepare("PRAGMA quick_check");
            while (check.step())
                lines.append(check.columnText(0).trimmed().toLower());
            EXPECT_EQ(reason, lines.join(QStringLiteral("; ")));
        } catch (const SqliteError &error) {
            EXPECT_TRUE(error.isCorrupt()) << error.what();
            EXPECT_TRUE(reason.contains(QStringLiteral("malformed"))) << reason.toStdString();
        }
    }
    EXPECT_EQ(json::integer(manifest, "salvaged_outbox"), 3);
    EXPECT_EQ(json::integer(manifest, "salvaged_messages"), 3);

    expectTheUnsentTurnsOfTheTruncatedFileRestored(db);
    // The three salvaged turns can all be claimed under a new boot id, so nothing left of an
    // earlier lease holds them back.
    EXPECT_EQ(waitForTask(fixture.database().claimOutbox(QStringLiteral("loop"), QStringLiteral("new boot"), 1000, 0))
                  .size(),
              3u);
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedFile,
                         ::testing::Values(DamageCase{"garbage", writeGarbage},
                                           DamageCase{"truncated", writeTruncatedDatabase},
                                           // A file of the current version would open, and then fail
                                           // every query of the table it lacks.
                                           DamageCase{"missing_table", writeDatabaseMissingATable}),
                         [](const ::testing::TestParamInfo<DamageCase> &info) {
                             return std::string(info.param.name);
                         });

// --- recovery steps ---

TEST(AccountDatabaseRecoveryTest, RecognisesCorruptionByCodeOrText)
{
    struct Case {
        // An exception_ptr lets one table hold errors of different types without losing the type
        // that was thrown.
        std::exception_ptr error;
        bool corrupt;
    };
    // SQLite errors can be told by code: SQLITE_CORRUPT_INDEX is 779, whose low byte 11 is
    // SQLITE_CORRUPT, and its text here says nothing of corruption. A StateError carries no SQLite
    // code, so its text has to decide, whatever its case. I/O, constraint and lock errors must
    // come out false, or a passing fault would get a good file replaced.
    const Case cases[] = {
        {std::make_exception_ptr(SqliteError(SQLITE_CORRUPT_INDEX, QStringLiteral("index mismatch"), {})), true},
        {std::make_exception_ptr(SqliteError(SQLITE_NOTADB, {}, {})), true},
        {std::make_exception_ptr(SqliteError(SQLITE_IOERR_READ, QStringLiteral("disk I/O error"), {})), false},
        {std::make_exception_ptr(SqliteError(SQLITE_CONSTRAINT, {}, {})), false},
        {std::make_exception_ptr(StateError(QStringLiteral("Database Disk Image Is Malformed"))), true},
        {std::make_exception_ptr(StateError(QStringLiteral("reported SQLITE_NOTADB"))), true},
        {std::make_exception_ptr(StateError(QStringLiteral("database malformed"))), true},
        {std::make_exception_ptr(StateError(QStringLiteral("database is locked"))), false},
    };
    for (const Case &c : cases) {
        try {
            std::rethrow_exception(c.error);
        } catch (const std::exception &error) {
            EXPECT_EQ(looksLikeSQLiteCorruption(error), c.corrupt) << error.what();
        }
    }
}

TEST(AccountDatabaseRecoveryTest, ACopyIsVerifiedByItsBytesNotOnlyByItsLength)
{
    TempDir dir;
    const QString source = dir.write(QStringLiteral("db/file.db"), QByteArray(70000, 'x'));
    // There is a "-shm" but no "-wal": a missing companion is skipped, and the returned list names
    // what was copied.
    dir.write(QStringLiteral("db/file.db-shm"), "shared");
    QDir().mkpath(dir.filePath(QStringLiteral("copy")));

    EXPECT_EQ(copyBundleFiles(source, dir.filePath(QStringLiteral("copy")), QStringLiteral("file.db")),
              (QStringList{QStringLiteral("file.db"), QStringLiteral("file.db-shm")}));

    // One byte changed on its way to the disk, same length.
    const auto flipOneByte = [](const QString &copy) {
        // ReadWrite keeps the existing bytes, whereas WriteOnly alone would truncate the copy and
        // change its length. Offset 40000 lies inside the 70000 bytes, so one 'x' becomes 'y' and
        // the size stays the same.
        QFile file(copy);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        file.seek(40000);
        file.write("y");
    };
    try {
        // The last argument is called with the path of the copy once it is written and before it
        // is verified, which is the moment at which the bytes can be made to differ.
        copyBundleFiles(source, dir.filePath(QStringLiteral("copy")), QStringLiteral("file.db"), flipOneByte);
        ADD_FAILURE() << "a differing copy was accepted";
    } catch (const AccountLocalDatabaseRecoveryException &error) {
        EXPECT_EQ(error.message(), QStringLiteral("Local database recovery failed: database backup verification failed"));
    }

    // Unlike a companion, the database file itself must exist: a bundle without it would preserve
    // nothing.
    try {
        copyBundleFiles(dir.filePath(QStringLiteral("db/missing.db")), dir.filePath(QStringLiteral("copy")),
                        QStringLiteral("missing.db"));
        ADD_FAILURE() << "a missing file was preserved";
    } catch (const AccountLocalDatabaseRecoveryException &error) {
        EXPECT_EQ(error.reason(), QStringLiteral("database file could not be preserved"));
    }
}

TEST(AccountDatabaseRecoveryTest, BundlesMadeAtTheSameInstantKeepTheirOwnFolders)
{
    TempDir dir;
    VirtualClock clock;
    const QString path = dir.write(QStringLiteral("accounts/a.db"), "first");
    const QString first = waitForTask(copyDatabaseBundle(path, QStringLiteral("corrupt"), Json::object(), clock));
    // The clock stands still, so both bundles get the same stamp. New content in between would
    // show if the second bundle had been written into the first one's folder.
    dir.write(QStringLiteral("accounts/a.db"), "second");
    const QString second = waitForTask(copyDatabaseBundle(path, QStringLiteral("corrupt"), Json::object(), clock));
    EXPECT_NE(first, second);
    EXPECT_EQ(readBytes(first + QStringLiteral("/a.db")), QByteArray("first"));
    EXPECT_EQ(readBytes(second + QStringLiteral("/a.db")), QByteArray("second"));
}

TEST(AccountDatabaseRecoveryTest, RestoreKeepsWhatFitsTheCurrentSchema)
{
    AccountDatabaseFixture fixture;
    std::shared_ptr<SqliteDatabase> db = waitForTask(fixture.database().db());
    AccountDatabaseSalvage salvage;
    // A column that the current schema lacks is dropped and the rest of the row is kept.
    salvage.sessions.push_back(jsonFixture(R"({"session_id": "s1", "title": "kept", "retired_column": 1,
                                                "updated_at": 5})"));
    salvage.messages.push_back(jsonFixture(R"({"message_id": "m1", "session_id": "s1", "sender": "user",
                                                "status": "queued_local", "created_at": 1, "updated_at": 1})"));
    // No salvaged session has the id "lost", so this message is left out.
    salvage.messages.push_back(jsonFixture(R"({"message_id": "orphan", "session_id": "lost", "sender": "ai",
                                                "status": "sent", "created_at": 1, "updated_at": 1})"));
    // Nothing of this row remains once the unknown column is gone, so it must be skipped without
    // failing the restore.
    salvage.messages.push_back(jsonFixture(R"({"retired_column": "only"})"));
    // Session "s2" is named by this draft and the outbox row but was not salvaged itself. The
    // restore has to create a row for it, or the unsent work would belong to no session.
    salvage.drafts.push_back(jsonFixture(R"({"session_id": "s2", "body_cipher": "draft", "updated_at": 3})"));
    salvage.outbox.push_back(jsonFixture(R"({"event_id": "e1", "kind": "turn_input", "session_id": "s2",
        "client_turn_id": "t", "payload_cipher": "p", "payload_sha256": "h", "state": "permanent_failure",
        "attempt_count": 4, "next_retry_monotonic_ms": 99, "lease_owner": "x", "lease_boot_id": "y",
        "lease_deadline_monotonic_ms": 7, "created_at": 1, "updated_at": 1, "last_error": "refused"})"));
    {
        // The caller owns the transaction, so the restored rows become visible together at the
        // commit, or not at all.
        SqliteTransaction transaction(*db);
        restoreSalvagedLocalState(*db, salvage, 1234);
        transaction.commit();
    }
    // The created "s2" has an empty title and the time 1234 passed to the restore, while "s1"
    // keeps its own 5. In SQL a NULL title would turn the whole concatenation into NULL and
    // group_concat would skip the row, so the title must be text.
    EXPECT_EQ(queryText(*db, QStringLiteral("SELECT group_concat(session_id || ':' || title || ':' || updated_at, ',') "
                                            "FROM (SELECT * FROM sessions ORDER BY session_id)")),
              QStringLiteral("s1:kept:5,s2::1234"));
    EXPECT_EQ(queryText(*db, QStringLiteral("SELECT group_concat(message_id) FROM messages")), QStringLiteral("m1"));
    EXPECT_EQ(queryText(*db, QStringLiteral("SELECT body_cipher FROM drafts")), QStringLiteral("draft"));
    // Reads as state, attempts, next retry, lease, deadline and error. The failed turn is pending
    // again with its 4 attempts kept; the retry time 99 and the deadline 7 are back to 0, and the
    // lease "x"/"y" and the error "refused" are cleared.
    EXPECT_EQ(queryText(*db, QStringLiteral("SELECT state || ':' || attempt_count || ':' || next_retry_monotonic_ms "
                                            "|| ':' || lease_owner || lease_boot_id || ':' || "
                                            "lease_deadline_monotonic_ms || ':' || last_error FROM reliable_outbox")),
              QStringLiteral("pending:4:0::0:"));
}
