#include "core/sqlite_database.h"

#include "support/faulty_sqlite_vfs.h"
#include "support/temp_dir.h"

#include <QtCore/QFile>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <limits>

using namespace std::chrono_literals;

namespace {

// Two calls with the same directory and name give the same path, which is how a test gets two
// connections to one database.
QString dbPath(const TempDir &dir, const char *name = "store.db")
{
    return dir.filePath(QString::fromUtf8(name));
}

// The statement is local, so it is gone when the value is returned and leaves no open read to
// disturb a later lock or journal change.
qint64 intOf(SqliteDatabase &db, const char *sql)
{
    SqliteStatement statement = db.prepare(sql);
    EXPECT_TRUE(statement.step()) << sql;
    return statement.columnInt64(0);
}

QString textOf(SqliteDatabase &db, const char *sql)
{
    SqliteStatement statement = db.prepare(sql);
    EXPECT_TRUE(statement.step()) << sql;
    return statement.columnText(0);
}

bool hasTable(SqliteDatabase &db, const char *name)
{
    // The query yields a row just when the table exists, so the result of step() is the answer.
    return db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?").bind(1, name).step();
}

// Runs the call and hands back the SqliteError it must raise.
template <typename Call>
SqliteError sqliteErrorFrom(Call &&call)
{
    try {
        call();
    } catch (const SqliteError &error) {
        return error;
    }
    // Without an exception the test is marked failed but goes on, so the caller gets an SQLITE_OK
    // error to inspect. Exceptions of other types pass through.
    ADD_FAILURE() << "no SqliteError raised";
    return SqliteError(SQLITE_OK, {}, {});
}

} // namespace

// --- binding and reading values ---

TEST(SqliteStatementTest, NumbersBoolsAndNullsRoundTrip)
{
    TempDir dir;
    SqliteDatabase db(dbPath(dir));
    db.exec("CREATE TABLE v(a, b, c, d, e, f, g, h, i, j, k, l)");
    // 2^63 - 1 has no exact double, so a detour through floating point would change it.
    const qint64 big = std::numeric_limits<qint64>::max();
    const qint64 small = std::numeric_limits<qint64>::min();
    db.prepare("INSERT INTO v VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
        .bind(1, big)
        .bind(2, small)
        .bind(3, -7)
        .bind(4, 4000000000u) // wider than int: must not wrap
        .bind(5, 0.1)
        .bind(6, true)
        .bind(7, false)
        .bind(8, nullptr)
        .bind(9, std::optional<qint64>())
        .bind(10, std::optional<qint64>(42))
        .bind(11, std::nullopt)
        .bind(12, "literal") // a string literal is text, not a pointer turned bool
        .step();

    // Parameters count from 1 and columns from 0, so parameter 12 comes back as column 11. The
    // three typeof() results follow as columns 12 to 14.
    SqliteStatement row = db.prepare("SELECT a, b, c, d, e, f, g, h, i, j, k, l, "
                                     "typeof(e), typeof(f), typeof(l) FROM v");
    ASSERT_TRUE(row.step());
    EXPECT_EQ(row.columnInt64(0), big);
    EXPECT_EQ(row.columnInt64(1), small);
    EXPECT_EQ(row.columnInt(2), -7);
    EXPECT_EQ(row.columnInt64(3), 4000000000LL);
    EXPECT_EQ(row.columnDouble(4), 0.1);
    EXPECT_EQ(row.columnInt(5), 1);
    EXPECT_EQ(row.columnInt(6), 0);
    for (int column : {7, 8, 10})
        EXPECT_TRUE(row.columnIsNull(column)) << column;
    // A bound false is the integer 0 and must stay distinct from NULL.
    EXPECT_FALSE(row.columnIsNull(6));
    EXPECT_EQ(row.columnInt64(9), 42);
    EXPECT_EQ(row.columnText(11), QStringLiteral("literal"));
    EXPECT_EQ(row.columnText(12), QStringLiteral("real"));
    EXPECT_EQ(row.columnText(13), QStringLiteral("integer"));
    EXPECT_EQ(row.columnText(14), QStringLiteral("text"));
    EXPECT_EQ(row.columnCount(), 15);
    EXPECT_EQ(row.columnName(0), QStringLiteral("a"));
    EXPECT_FALSE(row.step());
}

TEST(SqliteStatementTest, TextRoundTripsExactlyAndNeverBecomesNull)
{
    struct TextCase {
        const char *label;
        QString value;
    };
    const TextCase cases[] = {
        {"ascii", QStringLiteral("plain")},
        {"unicode", QStringLiteral("Grüße 😀 中文 e\u0301")},
        {"embedded NUL", QStringView(u"a\0b", 3).toString()},
        {"empty", QStringLiteral("")},
        {"null QString", QString()},
    };

    TempDir dir;
    SqliteDatabase db(dbPath(dir));
    // NOT NULL makes the insert itself a check: a null QString that was bound as NULL would raise
    // here instead of being stored as empty text.
    db.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, value TEXT NOT NULL)");
    SqliteStatement insert = db.prepare("INSERT INTO t(id, value) VALUES (:id, :value)");
    for (int i = 0; i < int(std::size(cases)); ++i) {
        SCOPED_TRACE(cases[i].label);
        // SQLite refuses new values on a statement that has been stepped and not reset. On the
        // first pass the reset has nothing to undo.
        insert.reset();
        insert.bind(":id", i).bind(":value", cases[i].value);
        EXPECT_NO_THROW(insert.step());
    }

    SqliteStatement read = db.prepare("SELECT value, typeof(value) FROM t WHERE id = ?");
    for (int i = 0; i < int(std::size(cases)); ++i) {
        SCOPED_TRACE(cases[i].label);
        read.reset();
        ASSERT_TRUE(read.bind(1, i).step());
        EXPECT_EQ(read.columnText(0), cases[i].value);
        // Qt treats a null and an empty QString as equal, so the comparison above cannot tell them
        // apart; the stored type can.
        EXPECT_EQ(read.columnText(1), QStringLiteral("text"));
    }
}

TEST(SqliteStatementTest, BlobsRoundTripExactly)
{
    QByteArray everyByte;
    for (int b = 0; b < 256; ++b)
        everyByte.append(char(b));
    struct BlobCase {
        const char *label;
        QByteArray value;
    };
    const BlobCase cases[] = {
        {"NUL bytes inside", QByteArray("\0a\0b\0", 5)},
        {"every byte value", everyByte},
        {"empty", QByteArray("")},
        {"null QByteArray", QByteArray()},
    };

    TempDir dir;
    SqliteDatabase db(dbPath(dir));
    db.exec("CREATE TABLE t(value BLOB NOT NULL)");
    for (const BlobCase &c : cases) {
        SCOPED_TRACE(c.label);
        // Emptying the table first leaves one row per case, so the SELECT needs no WHERE.
        db.prepare("DELETE FROM t").step();
        db.prepare("INSERT INTO t(value) VALUES (?)").bind(1, c.value).step();
        SqliteStatement read = db.prepare("SELECT value, typeof(value), length(value) FROM t");
        ASSERT_TRUE(read.step());
        EXPECT_EQ(read.columnBlob(0), c.value);
        EXPECT_EQ(read.columnText(1), QStringLiteral("blob"));
        // For a blob, length() counts bytes, zero bytes included: the first case must give 5, not
        // stop at its leading NUL.
        EXPECT_EQ(read.columnInt64(2), c.value.size());
    }
}

TEST(SqliteStatementTest, NamedParametersAndReuse)
{
    TempDir dir;
    SqliteDatabase db(dbPath(dir));
    db.exec("CREATE TABLE t(name TEXT NOT NULL UNIQUE, n INTEGER)");

    // A name used twice is one parameter.
    SqliteStatement sum = db.prepare("SELECT :a + :a + @b");
    // The prefix character is part of the parameter's name. Here 2 + 2 + 10 gives 14.
    ASSERT_TRUE(sum.bind(":a", 2).bind("@b", 10).step());
    EXPECT_EQ(sum.columnInt(0), 14);

    // An unknown name raises the code SQLite has for an index out of range, so a misspelt
    // parameter does not pass unnoticed as NULL.
    const SqliteError unknown = sqliteErrorFrom([&] { sum.bind(":missing", 1); });
    EXPECT_EQ(unknown.code(), SQLITE_RANGE);

    SqliteStatement insert = db.prepare("INSERT INTO t(name, n) VALUES (:name, :n)");
    insert.bind(":name", QStringLiteral("one")).bind(":n", 1).step();
    // reset() keeps the bound values, so the next step tries to insert "one" again and breaks the
    // UNIQUE rule.
    insert.reset();
    // A failed step leaves the statement ready to run again with new values.
    EXPECT_THROW(insert.step(), SqliteError);
    // Only the name is bound anew. The parameter :n still holds 1 from the first insert, which
    // gives the row "two=1" below.
    insert.bind(":name", QStringLiteral("two")).step();
    EXPECT_EQ(db.lastInsertRowId(), 2);
    // Both calls are needed: reset() allows new values, and clearBindings() drops the old 1 in :n.
    insert.reset();
    insert.clearBindings();
    insert.bind(":name", QStringLiteral("three")).step(); // :n is NULL again
    EXPECT_EQ(db.changes(), 1);

    SqliteStatement read = db.prepare("SELECT name, n FROM t ORDER BY rowid");
    QStringList rows;
    while (read.step())
        rows << read.columnText(0) + QLatin1Char('=') + (read.columnIsNull(1) ? QStringLiteral("null") : read.columnText(1));
    EXPECT_EQ(rows, (QStringList{QStringLiteral("one=1"), QStringLiteral("two=1"), QStringLiteral("three=null")}));
}

// --- errors ---

struct ConstraintCase {
    const char *label;
    const char *sql;
    // nullopt is bound as NULL, which is what the notNull case relies on.
    std::optional<QString> value;
    int extendedCode;
};

void PrintTo(const ConstraintCase &c, std::ostream *os)
{
    *os << c.label;
}

class SqliteConstraint : public ::testing::TestWithParam<ConstraintCase> {};

TEST_P(SqliteConstraint, RaisesTheExtendedCodeWithoutTheBoundValue)
{
    TempDir dir;
    SqliteDatabase db(dbPath(dir));
    // SQLite by default does not enforce foreign keys on a new connection, and the setting is not
    // stored in the file. Without this call the foreignKey case could insert its row.
    db.enableForeignKeys();
    db.exec("CREATE TABLE parent(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE CHECK (length(name) < 30));"
            "CREATE TABLE child(id INTEGER PRIMARY KEY, parent_id INTEGER NOT NULL REFERENCES parent(id));"
            "INSERT INTO parent(id, name) VALUES (1, 'secret-7f3a');");

    const SqliteError error = sqliteErrorFrom([&] { db.prepare(GetParam().sql).bind(1, GetParam().value).step(); });
    EXPECT_TRUE(error.isConstraint());
    EXPECT_FALSE(error.isBusy());
    EXPECT_EQ(error.code(), SQLITE_CONSTRAINT);
    EXPECT_EQ(error.extendedCode(), GetParam().extendedCode);
    EXPECT_TRUE(error.message().startsWith(QStringLiteral("SQLite error 19 (constraint failed)"))) << error.what();
    // The case's SQL has a placeholder where the value goes, so this word could reach the message
    // only from the bound value or the stored row.
    EXPECT_FALSE(error.message().contains(QStringLiteral("secret"))) << error.what();
    // One row from the setup in parent plus none in child: the refused insert has left nothing
    // behind.
    EXPECT_EQ(intOf(db, "SELECT count(*) FROM parent") + intOf(db, "SELECT count(*) FROM child"), 1);
}

// Each row is built to break one rule. The primaryKey case uses a new name so that only id 1
// clashes, the check case has 33 characters where fewer than 30 are allowed, and 4242 is the id of
// no parent.
INSTANTIATE_TEST_SUITE_P(
    Cases, SqliteConstraint,
    ::testing::Values(
        ConstraintCase{"unique", "INSERT INTO parent(name) VALUES (?)", QStringLiteral("secret-7f3a"),
                       SQLITE_CONSTRAINT_UNIQUE},
        ConstraintCase{"primaryKey", "INSERT INTO parent(id, name) VALUES (1, ?)", QStringLiteral("secret-other"),
                       SQLITE_CONSTRAINT_PRIMARYKEY},
        ConstraintCase{"notNull", "INSERT INTO parent(name) VALUES (?)", std::nullopt, SQLITE_CONSTRAINT_NOTNULL},
        ConstraintCase{"check", "INSERT INTO parent(name) VALUES (?)",
                       QStringLiteral("secret-far-too-long-for-the-check"), SQLITE_CONSTRAINT_CHECK},
        ConstraintCase{"foreignKey", "INSERT INTO child(parent_id) VALUES (?)", QStringLiteral("4242"),
                       SQLITE_CONSTRAINT_FOREIGNKEY}),
    [](const auto &info) { return std::string(info.param.label); });

TEST(SqliteDatabaseTest, LockedFileFailsFastAsBusyAndWorksOnceReleased)
{
    TempDir dir;
    SqliteDatabase holder(dbPath(dir));
    holder.exec("CREATE TABLE t(x)");
    SqliteDatabase other(dbPath(dir));
    // The wait itself is SQLite's; ours is to hand it the time-out, clamped
    // to what its int of milliseconds holds.
    const struct {
        std::chrono::milliseconds timeout;
        int handed;
    } timeouts[] = {{-5ms, 0}, {std::chrono::milliseconds(1LL << 40), std::numeric_limits<int>::max()}, {50ms, 50}};
    // 2^40 ms is above 2147483647 and must arrive as that maximum. The 50 ms entry has to stay
    // last, because it remains in force and keeps the lock attempts below short.
    for (const auto &[timeout, handed] : timeouts) {
        other.busyTimeout(timeout);
        EXPECT_EQ(intOf(other, "PRAGMA busy_timeout"), handed) << timeout.count();
    }

    // An immediate transaction takes the write lock at its start. The optional lets the test end
    // the transaction's life at a chosen point instead of at the end of the scope.
    auto lock = std::make_optional<SqliteTransaction>(holder, SqliteTransaction::Mode::immediate);
    holder.exec("INSERT INTO t VALUES (1)");

    SqliteStatement insert = other.prepare("INSERT INTO t VALUES (2)");
    const SqliteError busy = sqliteErrorFrom([&] { insert.step(); });
    EXPECT_TRUE(busy.isBusy());
    EXPECT_FALSE(busy.isCorrupt());
    EXPECT_TRUE(busy.message().startsWith(QStringLiteral("SQLite error 5 (database is locked)"))) << busy.what();

    // Both ways a caller meets the lock: its own write transaction and the
    // switch to WAL, which callers retry while the file is busy.
    EXPECT_TRUE(sqliteErrorFrom([&] { SqliteTransaction tx(other, SqliteTransaction::Mode::immediate); }).isBusy());
    // A locked file makes the switch raise. A plain false is the answer for a database that cannot
    // use WAL, such as one in memory.
    EXPECT_TRUE(sqliteErrorFrom([&] { other.setJournalModeWal(); }).isBusy());

    lock->commit();
    lock.reset();
    // The statement that failed as busy runs again without a reset. It returns false because an
    // INSERT yields no row, not because it failed.
    EXPECT_FALSE(insert.step());
    EXPECT_TRUE(other.setJournalModeWal());
    // 1 from the holder plus 2 from the retried insert.
    EXPECT_EQ(intOf(holder, "SELECT sum(x) FROM t"), 3);
}

struct OpenCase {
    const char *label;
    std::optional<QByteArray> content; // none: no file
    SqliteDatabase::OpenMode mode;
    int code; // SQLITE_OK: opens
};

void PrintTo(const OpenCase &c, std::ostream *os)
{
    *os << c.label;
}

class SqliteOpen : public ::testing::TestWithParam<OpenCase> {};

// SQLite itself reads nothing on open; a foreign file must still be refused
// there, so that callers have one place to move it aside.
TEST_P(SqliteOpen, RefusesFilesItCannotUseAtOpen)
{
    TempDir dir;
    const QString path = dbPath(dir);
    // A present but empty value creates a file of 0 bytes, which SQLite takes as a new database.
    // With nullopt the path stays missing.
    if (GetParam().content)
        dir.write(QStringLiteral("store.db"), *GetParam().content);

    if (GetParam().code == SQLITE_OK) {
        SqliteDatabase db(path, GetParam().mode);
        EXPECT_TRUE(db.isOpen());
        EXPECT_EQ(db.userVersion(), 0);
        return;
    }
    const SqliteError error = sqliteErrorFrom([&] { SqliteDatabase db(path, GetParam().mode); });
    EXPECT_EQ(error.code(), GetParam().code) << error.what();
    // A file that is no database counts as corrupt, but a missing one does not, so a caller can
    // tell damage from absence.
    EXPECT_EQ(error.isCorrupt(), GetParam().code == SQLITE_NOTADB);
    EXPECT_TRUE(error.message().contains(path)) << error.what();
}

// The bad files cover a full page of text, one shorter than SQLite's 100-byte header, and a right
// signature followed by garbage (16 + 4080 = 4096 bytes). The last shows that matching the
// signature alone is not enough.
INSTANTIATE_TEST_SUITE_P(
    Cases, SqliteOpen,
    ::testing::Values(
        OpenCase{"textFile", QByteArray(4096, 'a'), SqliteDatabase::OpenMode::readWrite, SQLITE_NOTADB},
        OpenCase{"shortTextFile", QByteArray("hello"), SqliteDatabase::OpenMode::readOnly, SQLITE_NOTADB},
        OpenCase{"headerThenGarbage", QByteArray("SQLite format 3\0", 16) + QByteArray(4080, '\xff'),
                 SqliteDatabase::OpenMode::readWriteCreate, SQLITE_NOTADB},
        OpenCase{"emptyFileIsAFreshDatabase", QByteArray(), SqliteDatabase::OpenMode::readWrite, SQLITE_OK},
        OpenCase{"missingReadWrite", std::nullopt, SqliteDatabase::OpenMode::readWrite, SQLITE_CANTOPEN},
        OpenCase{"missingReadOnly", std::nullopt, SqliteDatabase::OpenMode::readOnly, SQLITE_CANTOPEN}),
    [](const auto &info) { return std::string(info.param.label); });

TEST(SqliteDatabaseTest, DamagedPageRaisesCorruptOnRead)
{
    TempDir dir;
    const QString path = dbPath(dir);
    {
        SqliteDatabase db(path);
        // The page size is set before the first table is created, since it is fixed once the file
        // has content. The offset of the damage below depends on it.
        db.exec("PRAGMA page_size = 4096; CREATE TABLE t(x)");
        SqliteTransaction tx(db);
        // 200 rows of 100 characters are over 20000 bytes, so the table outgrows one 4096-byte
        // page and its root has to point to others.
        for (int i = 0; i < 200; ++i)
            db.prepare("INSERT INTO t VALUES (?)").bind(1, QString(100, QLatin1Char('x'))).step();
        tx.commit();
    }
    // Page 2 is the table's root: an intact header, unreadable tree.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    // SQLite numbers pages from 1, so page 2 begins at byte 4096. Page 1, with the header and the
    // schema, stays whole.
    file.seek(4096);
    file.write(QByteArray(4096, '\xff'));
    file.close();

    SqliteDatabase db(path);
    // The connection above opened without complaint; the damage is met only when the query walks
    // the table.
    const SqliteError error = sqliteErrorFrom([&] { intOf(db, "SELECT count(*), sum(length(x)) FROM t"); });
    EXPECT_TRUE(error.isCorrupt()) << error.what();
    EXPECT_EQ(error.code(), SQLITE_CORRUPT);
}

TEST(SqliteDatabaseTest, ReadOnlyConnectionRejectsWrites)
{
    TempDir dir;
    // The temporary connection closes at the end of this statement. It has to come first, because
    // a read-only open does not create the file.
    SqliteDatabase(dbPath(dir)).exec("CREATE TABLE t(x)");
    SqliteDatabase db(dbPath(dir), SqliteDatabase::OpenMode::readOnly);
    EXPECT_EQ(sqliteErrorFrom([&] { db.exec("INSERT INTO t VALUES (1)"); }).code(), SQLITE_READONLY);
}

// --- transactions ---

TEST(SqliteTransactionTest, RollsBackUnlessCommitted)
{
    TempDir dir;
    SqliteDatabase db(dbPath(dir));
    db.exec("CREATE TABLE t(x)");

    { // left by an exception
        // The second INSERT throws before the commit, and unwinding destroys the transaction,
        // which must take the first row back with it.
        EXPECT_THROW(
            {
                SqliteTransaction tx(db);
                db.exec("INSERT INTO t VALUES (1)");
                db.exec("INSERT INTO nowhere VALUES (1)");
                tx.commit();
            },
            SqliteError);
    }
    {
        SqliteTransaction tx(db, SqliteTransaction::Mode::immediate);
        db.exec("INSERT INTO t VALUES (2)");
    }
    {
        SqliteTransaction tx(db);
        db.exec("INSERT INTO t VALUES (3)");
        tx.rollback();
    }
    EXPECT_EQ(intOf(db, "SELECT count(*) FROM t"), 0);

    {
        SqliteTransaction tx(db);
        db.exec("INSERT INTO t VALUES (4); INSERT INTO t VALUES (5)");
        tx.commit();
        // A finished transaction cannot be committed twice; the second call raises instead of
        // passing silently.
        EXPECT_THROW(tx.commit(), StateError);
    }
    // A second connection sees only what was committed, so 4 + 5 = 9 shows that the rows reached
    // the file.
    SqliteDatabase reader(dbPath(dir));
    EXPECT_EQ(intOf(reader, "SELECT sum(x) FROM t"), 9);
}

// --- schema versions ---

namespace {

// Three steps that record their order and each leave a table behind.
std::vector<SqliteMigration> recordingMigrations(std::vector<int> &ran, int count = 3)
{
    std::vector<SqliteMigration> steps;
    for (int version = 1; version <= count; ++version) {
        // The step refers to the caller's vector, which must outlive it, but copies its version
        // number, since the loop variable changes.
        steps.push_back({version, [&ran, version](SqliteDatabase &db) {
                             ran.push_back(version);
                             db.exec(QStringLiteral("CREATE TABLE step%1(x)").arg(version));
                         }});
    }
    return steps;
}

} // namespace

TEST(SqliteMigrationTest, RunsOnlyThePendingStepsInOrder)
{
    struct MigrationCase {
        int startVersion;
        std::vector<int> expectedRun;
    };
    const MigrationCase cases[] = {{0, {1, 2, 3}}, {1, {2, 3}}, {2, {3}}, {3, {}}};

    for (const MigrationCase &c : cases) {
        SCOPED_TRACE(c.startVersion);
        TempDir dir;
        SqliteDatabase db(dbPath(dir));
        std::vector<int> ran;
        // Brings the database to the start version by running just that many steps. For version 0
        // the list is empty and nothing happens.
        db.migrate(recordingMigrations(ran, c.startVersion));
        ran.clear();

        // The result is the version found before the run. Starting at 1, steps 2 and 3 run and 1
        // is returned; repeating step 1 would fail, as its table exists.
        EXPECT_EQ(db.migrate(recordingMigrations(ran)), c.startVersion);
        EXPECT_EQ(ran, c.expectedRun);
        EXPECT_EQ(db.userVersion(), 3);
        EXPECT_TRUE(hasTable(db, "step1") && hasTable(db, "step2") && hasTable(db, "step3"));
    }
}

TEST(SqliteMigrationTest, FailedStepLeavesThePreviousVersionAndNoPartialSchema)
{
    // Both failures come after a table was created: one is raised by SQLite in the middle of a
    // script, the other by the step's own code.
    const std::function<void(SqliteDatabase &)> failures[] = {
        [](SqliteDatabase &db) { db.exec("CREATE TABLE half(x); INSERT INTO nowhere VALUES (1)"); },
        [](SqliteDatabase &db) {
            db.exec("CREATE TABLE half(x)");
            throw FormatError(QStringLiteral("cannot convert old rows"));
        },
    };
    for (const auto &failure : failures) {
        TempDir dir;
        SqliteDatabase db(dbPath(dir));
        std::vector<int> ran;
        std::vector<SqliteMigration> steps = recordingMigrations(ran);
        // Index 1 is version 2, so step 1 completes before the failure and step 3 must not be
        // reached.
        steps[1].apply = failure;

        EXPECT_THROW(db.migrate(steps), AppError);
        // Step 1 keeps its effect although a later one failed, so steps are not undone as a group.
        // The failed step loses both its table and its version number.
        EXPECT_EQ(db.userVersion(), 1);
        EXPECT_TRUE(hasTable(db, "step1"));
        EXPECT_FALSE(hasTable(db, "half"));
        EXPECT_FALSE(hasTable(db, "step3"));

        // A fixed build picks up from the last finished step.
        ran.clear();
        db.migrate(recordingMigrations(ran));
        EXPECT_EQ(ran, (std::vector<int>{2, 3}));
    }
}

TEST(SqliteMigrationTest, RefusesANewerDatabaseAndMisnumberedSteps)
{
    TempDir dir;
    SqliteDatabase db(dbPath(dir));
    db.setUserVersion(5);
    std::vector<int> ran;
    EXPECT_THROW(db.migrate(recordingMigrations(ran)), StateError);
    EXPECT_EQ(db.userVersion(), 5);

    std::vector<SqliteMigration> gap = recordingMigrations(ran);
    gap[2].version = 4;
    // Back to 0, because with version 5 the run would be refused for being newer and the numbering
    // 1, 2, 4 would go untested.
    db.setUserVersion(0);
    EXPECT_THROW(db.migrate(gap), ArgumentError);
    // Step 1 is valid by itself, so an empty record shows that the whole list is checked before
    // anything runs.
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(db.userVersion(), 0);
}

// --- connection settings and lifetime ---

TEST(SqliteDatabaseTest, PragmaHelpersTakeEffect)
{
    TempDir dir;
    {
        SqliteDatabase db(dbPath(dir));
        EXPECT_TRUE(db.setJournalModeWal());
        db.setSynchronousFull();
        db.enableForeignKeys();
        // SQLite reports FULL as 2.
        EXPECT_EQ(intOf(db, "PRAGMA synchronous"), 2);
        EXPECT_EQ(intOf(db, "PRAGMA foreign_keys"), 1);
        // The write comes before the check for the -wal file, so that the log is in use while this
        // connection is open.
        db.exec("CREATE TABLE t(x)");
        EXPECT_TRUE(dir.exists(QStringLiteral("store.db-wal")));

        SqliteDatabase second(dbPath(dir));
        EXPECT_EQ(textOf(second, "PRAGMA journal_mode"), QStringLiteral("wal")); // kept in the file
        SqliteTransaction tx(second);
        EXPECT_THROW(second.enableForeignKeys(), StateError);
    }

    SqliteDatabase memory(QStringLiteral(":memory:"));
    EXPECT_FALSE(memory.setJournalModeWal());
}

TEST(SqliteDatabaseTest, AFailedSwitchToWalRaisesAndLeavesTheOldJournal)
{
    FaultySqliteVfs vfs;
    TempDir dir;
    {
        SqliteDatabase db(dbPath(dir));
        db.exec("CREATE TABLE t(x); INSERT INTO t VALUES (1)");
    }
    // Every write and sync of the switch fails once in turn, until the
    // switch no longer reaches the armed one.
    for (int n = 1;; ++n) {
        SCOPED_TRACE(testing::Message() << "failing write or sync " << n);
        {
            SqliteDatabase db(dbPath(dir));
            vfs.resetCount();
            vfs.failNthWriteOrSync(n);
            bool raised = false;
            try {
                db.setJournalModeWal();
            } catch (const SqliteError &) {
                raised = true;
            }
            const bool fired = vfs.failureFired();
            // Disarmed before the connection closes, so the failure cannot hit the close or the
            // checks that follow.
            vfs.failNthWriteOrSync(0);
            if (!fired) {
                EXPECT_FALSE(raised);
                // Ending at n means that n - 1 failures fired, so at least three writes or syncs
                // were tried.
                EXPECT_GT(n, 3) << "the switch wrote nothing";
                break;
            }
            EXPECT_TRUE(raised) << "the failure was lost";
        }
        // A new connection reads the state from the file, including any recovery SQLite has to do.
        // The old mode and the row must be there, which also gives the next round the same start.
        SqliteDatabase db(dbPath(dir));
        EXPECT_EQ(textOf(db, "PRAGMA journal_mode"), QStringLiteral("delete"));
        EXPECT_EQ(intOf(db, "SELECT x FROM t"), 1);
    }
}

TEST(SqliteDatabaseTest, PrepareTakesExactlyOneStatement)
{
    TempDir dir;
    SqliteDatabase db(dbPath(dir));
    // Unlike prepare(), exec() runs a whole script and passes over the comments and blank space
    // between its statements.
    db.exec("CREATE TABLE a(x); -- a comment\n CREATE TABLE b(x);\n");
    EXPECT_TRUE(hasTable(db, "b"));

    EXPECT_NO_THROW(db.prepare("SELECT 1; -- trailing comment\n"));
    // SQLite itself compiles the first statement and leaves the rest to the caller. Raising here
    // keeps the second INSERT from being dropped unnoticed.
    EXPECT_THROW(db.prepare("INSERT INTO a VALUES (1); INSERT INTO b VALUES (1)"), ArgumentError);
    EXPECT_THROW(db.prepare("  -- nothing\n"), ArgumentError);
    EXPECT_EQ(intOf(db, "SELECT count(*) FROM a"), 0);

    const SqliteError syntax = sqliteErrorFrom([&] { db.prepare("SELEC 1"); });
    EXPECT_EQ(syntax.code(), SQLITE_ERROR);
    EXPECT_TRUE(syntax.message().contains(QStringLiteral("SELEC 1"))) << syntax.what();
}

TEST(SqliteDatabaseTest, MovedAndClosedConnectionsAreInert)
{
    TempDir dir;
    SqliteDatabase first(dbPath(dir));
    first.exec("CREATE TABLE t(x); INSERT INTO t VALUES (7)");
    SqliteStatement survivor = first.prepare("SELECT x FROM t");

    SqliteDatabase second(std::move(first));
    EXPECT_FALSE(first.isOpen());
    EXPECT_TRUE(second.isOpen());
    EXPECT_EQ(second.path(), dbPath(dir));
    // The moved-from object counts as closed, and using it raises StateError.
    EXPECT_THROW(first.exec("SELECT 1"), StateError);

    second.close();
    // Closing again is allowed and does nothing more.
    second.close();
    EXPECT_FALSE(second.isOpen());
    EXPECT_THROW(SqliteTransaction tx(second), StateError);
    // survivor is finalized after the close, which must be harmless.
}

// --- cached statements ---

TEST(SqliteCachedStatementTest, IsPreparedOnceAndReleasedWhenItsHandleGoes)
{
    TempDir dir;
    SqliteDatabase db(dbPath(dir));
    db.exec("CREATE TABLE t (x); INSERT INTO t VALUES (1), (2), (3);");
    sqlite3_stmt *first = nullptr;
    {
        SqliteCachedStatement select = db.cached("SELECT x FROM t WHERE x >= ? ORDER BY x");
        select->bind(1, 2);
        ASSERT_TRUE(select->step());
        // The raw handle serves as the statement's identity, to be compared after the wrapper has
        // been given back.
        first = select->handle();
        // Asked for again while lent out: a statement of its own.
        SqliteCachedStatement nested = db.cached("SELECT x FROM t WHERE x >= ? ORDER BY x");
        EXPECT_NE(nested->handle(), first);
        // Read only in part, so far.
        EXPECT_TRUE(sqlite3_stmt_busy(first));
    }
    // The statement went back to the cache and was not finalized, so its handle can still be
    // asked. It must have been reset on return, as row 3 was still unread.
    EXPECT_FALSE(sqlite3_stmt_busy(first)) << "a half-read statement keeps no read transaction";

    SqliteCachedStatement again = db.cached("SELECT x FROM t WHERE x >= ? ORDER BY x");
    EXPECT_EQ(again->handle(), first);
    EXPECT_FALSE(again->step()) << "its binding was cleared: x >= NULL holds for no row";
    again->reset();
    again->bind(1, 3);
    ASSERT_TRUE(again->step());
    EXPECT_EQ(again->columnInt(0), 3);
}

TEST(SqliteCachedStatementTest, CachedStatementsDoNotKeepAClosedFileOpen)
{
    TempDir dir;
    const QString path = dbPath(dir);
    {
        SqliteDatabase db(path);
        db.exec("PRAGMA journal_mode = WAL; CREATE TABLE t (x);");
        // The handle is a temporary, so the statement is back in the cache, still prepared, when
        // close() runs.
        db.cached("INSERT INTO t VALUES (1)")->step();
        db.close();
        // The last connection's close moves the log into the file and
        // removes it; a statement left behind would have stopped that.
    }
    EXPECT_FALSE(QFile::exists(path + QStringLiteral("-wal")));
}

// --- damaged files ---

TEST(SqliteDatabaseTest, ATruncatedFileStillOpensForReadingWhatIsLeft)
{
    TempDir dir;
    const QString path = dbPath(dir);
    {
        SqliteDatabase db(path);
        // The small table is created and filled first, so its pages lie near the start of the file
        // and outlast the cut. About 400 KB of filler puts the middle of the file far behind them.
        db.exec("CREATE TABLE early (x); INSERT INTO early VALUES ('kept'); CREATE TABLE filler (x);");
        SqliteTransaction transaction(db);
        for (int i = 0; i < 2000; ++i)
            db.prepare("INSERT INTO filler VALUES (?)").bind(1, QString(200, QLatin1Char('f'))).step();
        transaction.commit();
    }
    QFile file(path);
    ASSERT_TRUE(file.resize(file.size() / 2));

    // A normal open refuses the shortened file even for reading; openDamaged() is the way to what
    // is left.
    const SqliteError refused = sqliteErrorFrom([&] { SqliteDatabase normal(path, SqliteDatabase::OpenMode::readOnly); });
    EXPECT_TRUE(refused.isCorrupt());
    SqliteDatabase damaged = SqliteDatabase::openDamaged(path);
    EXPECT_EQ(textOf(damaged, "SELECT x FROM early"), QStringLiteral("kept"));

    const QString garbage = dir.write(QStringLiteral("garbage.db"), QByteArray(4096, 'g'));
    // Both the open and the first read are inside the call, so the test accepts the error from
    // either. Tolerating damage must not make a file without any database in it readable.
    EXPECT_TRUE(sqliteErrorFrom([&] {
                    SqliteDatabase opened = SqliteDatabase::openDamaged(garbage);
                    opened.prepare("SELECT count(*) FROM sqlite_master").step();
                }).isCorrupt());
}
