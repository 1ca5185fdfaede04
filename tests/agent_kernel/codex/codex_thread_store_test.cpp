/*
 * Checks that a Codex thread binding survives its trip through JSON and through two stores, one in
 * a SQLite file and one in memory. The store tests start coroutine tasks and finish them with
 * waitForTask, then look at the file through separate connections, so what is on disk is compared
 * and not only what the store answers. A shared fixture supplies the directory, the preferences
 * that may hold older bindings, the diagnostic log and a virtual clock that moves only when a test
 * advances it. A store creates its tables during its first operation, so tests that touch the
 * tables by hand run a read first or create them themselves. Locks are produced by an open
 * transaction on a second connection.
 */
#include "agent_kernel/codex/codex_thread_binding.h"

#include "agent_kernel/codex/memory_codex_thread_store.h"
#include "agent_kernel/codex/shared_preferences_codex_thread_store.h"

#include "core/errors.h"
#include "core/preference_store.h"
#include "core/sqlite_database.h"
#include "core/virtual_clock.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"

#include "support/environment_override.h"
#include "support/event_loop.h"
#include "support/json_fixture.h"
#include "support/temp_dir.h"
#include "support/text_fixture.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <variant>
#include <vector>

// GoogleTest finds this by argument-dependent lookup when a comparison fails, so it has to stay
// outside the anonymous namespace below. Failures then show the binding as JSON.
void PrintTo(const CodexThreadBinding &binding, std::ostream *out)
{
    *out << json::dumpText(binding.toJson()).toStdString();
}

namespace {

// The same text serves twice: as the preference key the old bindings are read from, and as the key
// of the marker row in codex_thread_store_meta that says the take-over is done.
const QString kLegacyKey = QStringLiteral("codex.thread_bindings.v1");
// Short enough that a test meeting a lock spends little real time in
// SQLite's busy handler.
constexpr CodexThreadStoreBusyTimeouts kTestTimeouts{10ms, 10ms};

DateTime utc(int year, int month, int day, int hour, int minute, int second, int millisecond = 0,
             int microsecond = 0)
{
    // The result is dereferenced unchecked, so callers must pass a date and time that exist. The
    // last argument makes the fields UTC; without it fromFields reads them as local time, which
    // one case below relies on.
    return *DateTime::fromFields(year, month, day, hour, minute, second, millisecond, microsecond, true);
}

CodexThreadBinding binding(const char *sessionId, const char *threadId)
{
    // Everything but the two ids is fixed, so two calls with the same ids give equal bindings and
    // a test can rebuild the expected value instead of keeping it. The 89 milliseconds make a lost
    // fraction of a second show up in the comparisons.
    return CodexThreadBinding{.sessionId = q(sessionId),
                              .threadId = q(threadId),
                              .cwd = QStringLiteral("/home/user/project"),
                              .modelId = QStringLiteral("gpt-5"),
                              .executionEnvironmentId = QString(),
                              .updatedAt = utc(2025, 3, 4, 5, 6, 7, 89),
                              .protocolVersion = 3};
}

// The error a task must raise, checked for its type.
template<typename Error, typename T>
QString errorOf(QCoro::Task<T> task)
{
    // The wanted type is caught before std::exception, since handlers are tried in order and the
    // general one would otherwise take it. A wrong error or a success adds a non-fatal failure and
    // returns an empty text, so the caller's comparison with a message fails as well and the test
    // goes on.
    try {
        waitForTask(std::move(task));
    } catch (const Error &error) {
        return error.message();
    } catch (const std::exception &error) {
        ADD_FAILURE() << "another kind of error: " << error.what();
        return {};
    }
    ADD_FAILURE() << "the task succeeded";
    return {};
}

// Every store made by one test shares the same preferences, clock and log, and by default the same
// root. Making a second store therefore acts as a restart, or as two store objects side by side in
// one process.
class ThreadStoreTest : public ::testing::Test {
protected:
    // The log writes its lines on the event loop: they are written before
    // the log goes.
    void TearDown() override { waitForTask(diagnostics.whenWritten()); }

    std::unique_ptr<SharedPreferencesCodexThreadStore> makeStore(const QString &root)
    {
        // The short busy timeouts run in real time inside SQLite, while the waits between attempts
        // to open the file run on the virtual clock. Tests of locks have to advance the clock for
        // the second kind only.
        return std::make_unique<SharedPreferencesCodexThreadStore>(root, preferences, clock, kTestTimeouts,
                                                                   &diagnostics);
    }
    std::unique_ptr<SharedPreferencesCodexThreadStore> makeStore() { return makeStore(dir.path()); }

    // The path is written out here instead of being asked from a store, so the comparison in the
    // first store test notices when the file moves.
    QString databasePath() const { return dir.filePath(QStringLiteral("Tovira/codex/thread_bindings_v1.db")); }

    // A second connection, as another process would have.
    SqliteDatabase otherConnection() const
    {
        // SQLite creates a missing file but not its missing directories, and several tests open
        // this connection before any store has run.
        QDir().mkpath(QFileInfo(databasePath()).absolutePath());
        SqliteDatabase db(databasePath());
        db.busyTimeout(1s);
        return db;
    }

    // session id -> binding_json of every row.
    std::map<QString, QString> rows() const
    {
        // A new connection for each call sees only what was committed. The tables must exist
        // already, or the statement cannot be prepared.
        SqliteDatabase db = otherConnection();
        std::map<QString, QString> result;
        SqliteStatement select = db.prepare("SELECT session_id, binding_json FROM codex_thread_bindings");
        while (select.step())
            result[select.columnText(0)] = select.columnText(1);
        return result;
    }

    // The marker row: none when absent, else its value (none for NULL).
    std::optional<std::optional<QString>> marker() const
    {
        SqliteDatabase db = otherConnection();
        SqliteStatement select = db.prepare("SELECT value FROM codex_thread_store_meta WHERE key = ?");
        select.bind(1, kLegacyKey);
        if (!select.step())
            return std::nullopt;
        // Both branches are typed as the inner optional, so an empty one still fills the outer
        // one. A row holding NULL thus comes back as a value that is itself empty, distinct from
        // the nullopt returned above when there is no row.
        return select.columnIsNull(0) ? std::optional<QString>() : std::optional<QString>(select.columnText(0));
    }

    // Puts text into the table past the checks of the store's write, replacing any row of that
    // session. This is how tests get rows that a store would not write itself.
    void insertRow(const QString &sessionId, const QString &bindingJson) const
    {
        SqliteDatabase db = otherConnection();
        db.prepare("INSERT OR REPLACE INTO codex_thread_bindings (session_id, binding_json) VALUES (?, ?)")
            .bind(1, sessionId)
            .bind(2, bindingJson)
            .step();
    }

    // The order of these members matters: the log is built from the clock and from the path of its
    // directory, so it comes after both and is destroyed before them.
    TempDir dir;
    TempDir logDir;
    VirtualClock clock;
    MemoryPreferenceStore preferences;
    AgentDiagnosticLogService diagnostics{clock, EnvironmentMap{}, logDir.path()};
};

} // namespace

// --- the binding's JSON form ---

TEST(CodexThreadBindingTest, ReadsAcceptedFormsTrimmedAndWithDefaults)
{
    struct Case {
        const char *json;
        CodexThreadBinding expected;
    };
    const CodexThreadBinding minimal{.sessionId = q("s1"), .threadId = q("t1")};
    // Starts from the minimal binding and changes one field, so each expected value also demands
    // that all the other fields kept their defaults.
    auto with = [&](auto change) {
        CodexThreadBinding changed = minimal;
        change(changed);
        return changed;
    };
    // Texts are trimmed, and a version may be a whole number, a number such as 2.0 or digits in a
    // text with blanks around them. A time with an offset is moved to UTC: 09:08:09.123456+02:00
    // becomes 07:08:09 with 123 milliseconds and 456 microseconds.
    const Case cases[] = {
        {R"({"session_id":" s1 ","thread_id":"\tt1\n","cwd":" /w ","model_id":" m ",
             "execution_environment_id":" env ","updated_at":"2024-05-06T07:08:09.123Z","protocol_version":3})",
         {.sessionId = q("s1"),
          .threadId = q("t1"),
          .cwd = q("/w"),
          .modelId = q("m"),
          .executionEnvironmentId = q("env"),
          .updatedAt = utc(2024, 5, 6, 7, 8, 9, 123),
          .protocolVersion = 3}},
        // Absent optional fields: empty texts, the epoch in UTC, version 0.
        {R"({"session_id":"s1","thread_id":"t1"})", minimal},
        {R"({"session_id":"s1","thread_id":"t1","cwd":null,"model_id":null,"execution_environment_id":null,
             "updated_at":null,"protocol_version":null})",
         minimal},
        {R"({"session_id":"s1","thread_id":"t1","extra":{"kept":false}})", minimal},
        {R"({"session_id":"s1","thread_id":"t1","protocol_version":"3"})",
         with([](auto &b) { b.protocolVersion = 3; })},
        {R"({"session_id":"s1","thread_id":"t1","protocol_version":" 12 "})",
         with([](auto &b) { b.protocolVersion = 12; })},
        {R"({"session_id":"s1","thread_id":"t1","protocol_version":2.0})",
         with([](auto &b) { b.protocolVersion = 2; })},
        {R"({"session_id":"s1","thread_id":"t1","protocol_version":0})", minimal},
        {R"({"session_id":"s1","thread_id":"t1","updated_at":"2024-05-06T09:08:09.123456+02:00"})",
         with([](auto &b) { b.updatedAt = utc(2024, 5, 6, 7, 8, 9, 123, 456); })},
        // No zone: local time, kept as the same instant in UTC.
        {R"({"session_id":"s1","thread_id":"t1","updated_at":"2024-05-06T07:08:09"})",
         with([](auto &b) { b.updatedAt = DateTime::fromFields(2024, 5, 6, 7, 8, 9)->toUtc(); })},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.json);
        // An exception is turned into a failure of this one row, so the rows after it still run.
        try {
            const CodexThreadBinding read = CodexThreadBinding::fromJson(jsonFixture(row.json));
            EXPECT_EQ(read, row.expected);
            // The zone is checked separately for every input, including the times given with an
            // offset or with no zone at all.
            EXPECT_TRUE(read.updatedAt.isUtc());
        } catch (const std::exception &error) {
            ADD_FAILURE() << error.what();
        }
    }
}

TEST(CodexThreadBindingTest, RejectsDamagedFormsWithTheFieldOrMetadataError)
{
    struct Case {
        const char *json;
        const char *message;
    };
    // The message depends on the kind of field. A text field is named in it, a bad time or version
    // gives the shared metadata message, and a value that is no object has its own. Null passes
    // for the optional fields but not for the two ids, and a number or a boolean is not turned
    // into text. Versions must be whole and not negative, so "3.5", 2.5 and -1 all fail.
    const Case cases[] = {
        {R"({"thread_id":"t1"})", "Invalid Codex thread binding field: session_id"},
        {R"({"session_id":"   ","thread_id":"t1"})", "Invalid Codex thread binding field: session_id"},
        {R"({"session_id":7,"thread_id":"t1"})", "Invalid Codex thread binding field: session_id"},
        {R"({"session_id":null,"thread_id":"t1"})", "Invalid Codex thread binding field: session_id"},
        {R"({"session_id":"s1"})", "Invalid Codex thread binding field: thread_id"},
        {R"({"session_id":"s1","thread_id":""})", "Invalid Codex thread binding field: thread_id"},
        {R"({"session_id":"s1","thread_id":["t1"]})", "Invalid Codex thread binding field: thread_id"},
        {R"({"session_id":"s1","thread_id":"t1","cwd":7})", "Invalid Codex thread binding field: cwd"},
        {R"({"session_id":"s1","thread_id":"t1","model_id":true})", "Invalid Codex thread binding field: model_id"},
        {R"({"session_id":"s1","thread_id":"t1","execution_environment_id":{}})",
         "Invalid Codex thread binding field: execution_environment_id"},
        {R"({"session_id":"s1","thread_id":"t1","updated_at":"yesterday"})", "Invalid Codex thread binding metadata"},
        {R"({"session_id":"s1","thread_id":"t1","updated_at":""})", "Invalid Codex thread binding metadata"},
        {R"({"session_id":"s1","thread_id":"t1","updated_at":1714979289123})", "Invalid Codex thread binding metadata"},
        {R"({"session_id":"s1","thread_id":"t1","protocol_version":-1})", "Invalid Codex thread binding metadata"},
        {R"({"session_id":"s1","thread_id":"t1","protocol_version":"-1"})", "Invalid Codex thread binding metadata"},
        {R"({"session_id":"s1","thread_id":"t1","protocol_version":"x"})", "Invalid Codex thread binding metadata"},
        {R"({"session_id":"s1","thread_id":"t1","protocol_version":"3.5"})", "Invalid Codex thread binding metadata"},
        {R"({"session_id":"s1","thread_id":"t1","protocol_version":2.5})", "Invalid Codex thread binding metadata"},
        {R"({"session_id":"s1","thread_id":"t1","protocol_version":true})", "Invalid Codex thread binding metadata"},
        {R"(["s1","t1"])", "Codex thread bindings must be an object"},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.json);
        try {
            CodexThreadBinding::fromJson(jsonFixture(row.json));
            // Reached only when nothing was thrown. An exception other than FormatError is not
            // caught here and ends the whole test, not just this row.
            ADD_FAILURE() << "accepted";
        } catch (const FormatError &error) {
            EXPECT_EQ(error.message(), q(row.message));
        }
    }
}

TEST(CodexThreadBindingTest, WritesKeysInOrderWithTheTimeInUtc)
{
    CodexThreadBinding written = binding("s1", "t1");
    written.executionEnvironmentId = QStringLiteral("env-1");
    // The time is handed over in local time on purpose of the check below: the written text must
    // end in Z and show 07:08:09.123456 whatever the zone of the machine running the test.
    written.updatedAt = utc(2024, 5, 6, 7, 8, 9, 123, 456).toLocal();
    EXPECT_EQ(json::dumpText(written.toJson()),
              q(R"({"session_id":"s1","thread_id":"t1","cwd":"/home/user/project","model_id":"gpt-5",)"
                R"("execution_environment_id":"env-1","updated_at":"2024-05-06T07:08:09.123456Z","protocol_version":3})"));

    // Reading yields UTC, so the original is brought to UTC too before the two are compared as
    // wholes.
    written.updatedAt = written.updatedAt.toUtc();
    EXPECT_EQ(CodexThreadBinding::fromJson(written.toJson()), written);
}

// --- the SQLite store ---

TEST_F(ThreadStoreTest, WritesReadsAndRemovesAcrossReopens)
{
    auto store = makeStore();
    // Only the path is compared at this point; the read that follows is the first operation, and
    // it finds no binding in a new file.
    EXPECT_EQ(store->databasePath(), databasePath());
    EXPECT_EQ(waitForTask(store->read(QStringLiteral("s1"))), std::nullopt);

    const CodexThreadBinding local = binding("s1", "t1");
    CodexThreadBinding remote = binding("s2", "t2");
    remote.executionEnvironmentId = QStringLiteral("env-9");
    remote.protocolVersion = 2;
    waitForTask(store->write(local));
    waitForTask(store->write(remote));
    EXPECT_EQ(waitForTask(store->read(QStringLiteral("s1"))), local);
    // Blanks around the id find the session's row.
    EXPECT_EQ(waitForTask(store->read(QStringLiteral(" s1 "))), local);
    EXPECT_EQ(waitForTask(store->read(QStringLiteral("s2"))), remote);
    // The row holds exactly the compact text of toJson, so the column can be compared as a plain
    // string.
    EXPECT_EQ(rows()[QStringLiteral("s1")], json::dumpText(local.toJson()));

    // Same session, other thread: the second write must replace the row instead of failing on the
    // primary key or adding another.
    CodexThreadBinding moved = local;
    moved.threadId = QStringLiteral("t1-new");
    waitForTask(store->write(moved));

    // The new store is built before the assignment destroys the old one, so both exist for a
    // moment. What it reads can only come from the file.
    store = makeStore();
    EXPECT_EQ(waitForTask(store->read(QStringLiteral("s1"))), moved);
    EXPECT_EQ(waitForTask(store->read(QStringLiteral("s2"))), remote);

    waitForTask(store->remove(QStringLiteral(" s1\t")));
    // Removing a session that has no row is no error.
    waitForTask(store->remove(QStringLiteral("never-written")));
    EXPECT_EQ(waitForTask(store->read(QStringLiteral("s1"))), std::nullopt);

    store = makeStore();
    EXPECT_EQ(waitForTask(store->read(QStringLiteral("s1"))), std::nullopt);
    EXPECT_EQ(waitForTask(store->read(QStringLiteral("s2"))), remote);
    EXPECT_EQ(rows().size(), 1u);
}

TEST_F(ThreadStoreTest, NewFileGetsVersionOneBothTablesAndTheWalJournal)
{
    auto store = makeStore();
    // A read that finds nothing is enough to create the file, its tables and its version.
    waitForTask(store->read(QStringLiteral("s1")));

    SqliteDatabase db = otherConnection();
    EXPECT_EQ(db.userVersion(), 1);
    // WAL mode is recorded in the database file itself, so a connection that never asked for it
    // reports it as well.
    SqliteStatement journal = db.prepare("PRAGMA journal_mode");
    ASSERT_TRUE(journal.step());
    EXPECT_EQ(journal.columnText(0), QStringLiteral("wal"));

    // "table.column TYPE", with the constraints.
    QStringList columns;
    for (const char *table : {"codex_thread_bindings", "codex_thread_store_meta"}) {
        SqliteStatement info = db.prepare(QStringLiteral("PRAGMA table_info(%1)").arg(q(table)));
        while (info.step()) {
            QString column = q(table) + QLatin1Char('.') + info.columnText(1) + QLatin1Char(' ') + info.columnText(2);
            if (info.columnInt(5) > 0)
                column += QStringLiteral(" PRIMARY KEY");
            if (info.columnInt(3) == 1)
                column += QStringLiteral(" NOT NULL");
            columns.push_back(column);
        }
    }
    // In SQLite a TEXT PRIMARY KEY still admits NULL unless NOT NULL is declared too, so both are
    // expected on the key columns. The value of the meta table stays nullable because the marker
    // may be NULL. The outer parentheses keep the commas of the list from splitting the macro's
    // arguments.
    EXPECT_EQ(columns, (QStringList{q("codex_thread_bindings.session_id TEXT PRIMARY KEY NOT NULL"),
                                    q("codex_thread_bindings.binding_json TEXT NOT NULL"),
                                    q("codex_thread_store_meta.key TEXT PRIMARY KEY NOT NULL"),
                                    q("codex_thread_store_meta.value TEXT")}));
}

TEST_F(ThreadStoreTest, NewerSchemaFailsEveryOpenAndLeavesTheFileAlone)
{
    // The temporary connection closes at the end of this statement, leaving a file with version 2
    // and no tables. The store supports version 1, hence the two numbers in the message.
    otherConnection().setUserVersion(2);
    auto store = makeStore();
    EXPECT_EQ(errorOf<StateError>(store->read(QStringLiteral("s1"))),
              QStringLiteral("Codex thread database schema 2 exceeds 1"));
    // Nothing was kept open: the next operation meets the same file again.
    EXPECT_EQ(errorOf<StateError>(store->write(binding("s1", "t1"))),
              QStringLiteral("Codex thread database schema 2 exceeds 1"));
    SqliteDatabase db = otherConnection();
    EXPECT_EQ(db.userVersion(), 2);
    // No row for the table name means the refused open added no table of its own to the newer
    // file.
    EXPECT_FALSE(db.prepare("SELECT 1 FROM sqlite_master WHERE name = 'codex_thread_bindings'").step());
}

TEST_F(ThreadStoreTest, StoredRowsReadWithTheDefaultsOfTheirForm)
{
    auto store = makeStore();
    // This read creates the table that insertRow writes to.
    waitForTask(store->read(QStringLiteral("s1")));
    struct Case {
        const char *json;
        DateTime updatedAt;
        qint64 protocolVersion;
    };
    // In the last case the id inside the JSON has blanks around it and still matches the row key
    // s1, because it is trimmed before the two are compared.
    const Case cases[] = {
        {R"({"session_id":"s1","thread_id":"t1"})", DateTime::fromMillisecondsSinceEpoch(0, true), 0},
        {R"({"session_id":"s1","thread_id":"t1","protocol_version":"3"})", DateTime::fromMillisecondsSinceEpoch(0, true),
         3},
        {R"({"session_id":" s1 ","thread_id":"t1","updated_at":"2024-05-06T07:08:09Z","protocol_version":3})",
         utc(2024, 5, 6, 7, 8, 9), 3},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.json);
        // The row is replaced behind the back of the open store, so each read has to fetch it from
        // the file; a binding remembered from the case before would fail the checks.
        insertRow(QStringLiteral("s1"), q(row.json));
        const std::optional<CodexThreadBinding> read = waitForTask(store->read(QStringLiteral("s1")));
        ASSERT_TRUE(read);
        EXPECT_EQ(read->sessionId, QStringLiteral("s1"));
        EXPECT_EQ(read->threadId, QStringLiteral("t1"));
        EXPECT_EQ(read->updatedAt, row.updatedAt);
        EXPECT_EQ(read->protocolVersion, row.protocolVersion);
    }
}

TEST_F(ThreadStoreTest, DamagedRowsFailReadsWhileWritesAndRemovesReplaceThem)
{
    auto store = makeStore();
    waitForTask(store->read(QStringLiteral("s1")));
    struct Case {
        const char *json;
        const char *message;
        bool asBlob = false;
    };
    // The cases go from the outside in: a value of the wrong SQLite type, text that is no JSON,
    // JSON that is no object, bad fields, and last a sound binding whose id s2 does not belong to
    // the row key s1.
    const Case cases[] = {
        {R"({"session_id":"s1","thread_id":"t1"})", "Invalid stored Codex thread binding", true},
        {R"({"session_id":"s1",)", "Invalid Codex thread binding JSON"},
        {R"("s1")", "Codex thread bindings must be an object"},
        {R"({"session_id":"s1"})", "Invalid Codex thread binding field: thread_id"},
        {R"({"session_id":"s1","thread_id":"t1","cwd":7})", "Invalid Codex thread binding field: cwd"},
        {R"({"session_id":"s1","thread_id":"t1","protocol_version":-1})", "Invalid Codex thread binding metadata"},
        {R"({"session_id":"s1","thread_id":"t1","protocol_version":"x"})", "Invalid Codex thread binding metadata"},
        {R"({"session_id":"s1","thread_id":"t1","updated_at":"soon"})", "Invalid Codex thread binding metadata"},
        {R"({"session_id":"s2","thread_id":"t1"})", "Codex thread binding session key mismatch"},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.json);
        {
            SqliteDatabase db = otherConnection();
            SqliteStatement insert =
                db.prepare("INSERT OR REPLACE INTO codex_thread_bindings (session_id, binding_json) VALUES ('s1', ?)");
            // Binding a byte array stores a BLOB, which a TEXT column keeps as it is. The content
            // of that case is valid JSON, so it is the storage type alone that gets it refused.
            if (row.asBlob)
                insert.bind(1, QByteArray(row.json));
            else
                insert.bind(1, q(row.json));
            insert.step();
        }
        const std::map<QString, QString> before = rows();
        EXPECT_EQ(errorOf<FormatError>(store->read(QStringLiteral("s1"))), q(row.message));
        // A failed read must neither delete nor repair the row; the raw texts before and after are
        // compared.
        EXPECT_EQ(rows(), before);

        // The session is bound again over the damaged row.
        waitForTask(store->write(binding("s1", "t-new")));
        EXPECT_EQ(waitForTask(store->read(QStringLiteral("s1"))), binding("s1", "t-new"));
    }

    // Forgetting a session deletes its damaged row too.
    {
        SqliteDatabase db = otherConnection();
        db.exec("INSERT OR REPLACE INTO codex_thread_bindings (session_id, binding_json) VALUES ('s1', '{')");
    }
    waitForTask(store->remove(QStringLiteral("s1")));
    EXPECT_EQ(rows().count(QStringLiteral("s1")), 0u);
    EXPECT_EQ(waitForTask(store->read(QStringLiteral("s1"))), std::nullopt);
}

TEST_F(ThreadStoreTest, WriteRefusesBindingsThatWouldNotReadBack)
{
    struct Case {
        const char *label;
        CodexThreadBinding binding;
        const char *message;
    };
    auto with = [](auto change) {
        CodexThreadBinding changed = binding("s1", "t1");
        change(changed);
        return changed;
    };
    // Reads and removes trim the id they are given, but a write demands one that is already
    // trimmed: " s1" is refused and not stored as "s1". The thread id and the version are held to
    // the rules of reading, so a stored binding can be read again.
    const Case cases[] = {
        {"empty session id", with([](auto &b) { b.sessionId.clear(); }), "Codex thread binding session key mismatch"},
        {"blank session id", with([](auto &b) { b.sessionId = q("  "); }), "Codex thread binding session key mismatch"},
        {"blanks around the session id", with([](auto &b) { b.sessionId = q(" s1"); }),
         "Codex thread binding session key mismatch"},
        {"blank thread id", with([](auto &b) { b.threadId = q(" "); }), "Invalid Codex thread binding field: thread_id"},
        {"negative version", with([](auto &b) { b.protocolVersion = -1; }), "Invalid Codex thread binding metadata"},
    };
    auto store = makeStore();
    for (const Case &row : cases) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(errorOf<FormatError>(store->write(row.binding)), q(row.message));
    }
    // rows() needs the table, and refused writes do not promise that it was created. This read
    // makes sure of it.
    waitForTask(store->read(QStringLiteral("s1")));
    EXPECT_TRUE(rows().empty());
}

// --- taking over the preference store's bindings ---

TEST_F(ThreadStoreTest, TakesOverLegacyBindingsOnceWithTheirTextAsTheMarker)
{
    // A file store created first: the value written to its file later is
    // seen only through a reload, as when another process wrote it.
    const QString preferencesPath = dir.filePath(QStringLiteral("preferences.json"));
    FilePreferenceStore filePreferences(preferencesPath);
    const QString legacy =
        q(R"({"s1": {"session_id": "s1", "thread_id": "t1"}, "s2": {"thread_id": "t2", "session_id": "s2", "protocol_version": 3}})");
    Json file = Json::object();
    file[json::key(kLegacyKey)] = json::fromString(legacy);
    dir.write(QStringLiteral("preferences.json"), json::dump(file));

    auto store = std::make_unique<SharedPreferencesCodexThreadStore>(dir.path(), filePreferences, clock, kTestTimeouts);
    const std::optional<CodexThreadBinding> s1 = waitForTask(store->read(QStringLiteral("s1")));
    ASSERT_TRUE(s1);
    EXPECT_EQ(s1->threadId, QStringLiteral("t1"));
    EXPECT_EQ(s1->protocolVersion, 0);
    // Each row keeps the entry's own text in compact form, not the binding written anew: s2 still
    // has thread_id first, and no defaults such as cwd are filled in.
    const std::map<QString, QString> expectedRows{
        {q("s1"), q(R"({"session_id":"s1","thread_id":"t1"})")},
        {q("s2"), q(R"({"thread_id":"t2","session_id":"s2","protocol_version":3})")},
    };
    EXPECT_EQ(rows(), expectedRows);
    // The marker holds the legacy text exactly as it was, with its spaces.
    EXPECT_EQ(marker(), std::optional<std::optional<QString>>(legacy));

    // A later open skips the key, whatever it holds by then.
    file[json::key(kLegacyKey)] = "not json";
    dir.write(QStringLiteral("preferences.json"), json::dump(file));
    // With s2 deleted, a second take-over would show in one of two ways: the read would fail on
    // the text that is no JSON, or s2 would come back.
    waitForTask(store->remove(QStringLiteral("s2")));
    store = std::make_unique<SharedPreferencesCodexThreadStore>(dir.path(), filePreferences, clock, kTestTimeouts);
    EXPECT_EQ(waitForTask(store->read(QStringLiteral("s2"))), std::nullopt);
    EXPECT_EQ(marker(), std::optional<std::optional<QString>>(legacy));
}

TEST_F(ThreadStoreTest, AbsentLegacyKeyStillMarksTheFileMigrated)
{
    // The temporary store lives until the end of the full statement, and waitForTask finishes the
    // read within it.
    waitForTask(makeStore()->read(QStringLiteral("s1")));
    // The row is there with NULL as its value. Its presence is what counts, so the binding put
    // into the preferences next is ignored by the following open.
    EXPECT_EQ(marker(), std::optional<std::optional<QString>>(std::optional<QString>()));

    ASSERT_TRUE(preferences.setString(kLegacyKey, q(R"({"s1": {"session_id": "s1", "thread_id": "t1"}})")));
    EXPECT_EQ(waitForTask(makeStore()->read(QStringLiteral("s1"))), std::nullopt);
}

TEST_F(ThreadStoreTest, LegacyTakeOverKeepsRowsAlreadyInTheFile)
{
    {
        // Builds by hand a file of version 1 with both tables but no marker row, the state in
        // which the take-over is still due although bindings may be stored already.
        SqliteDatabase db = otherConnection();
        db.exec("CREATE TABLE codex_thread_bindings (session_id TEXT PRIMARY KEY NOT NULL, binding_json TEXT NOT NULL);"
                "CREATE TABLE codex_thread_store_meta (key TEXT PRIMARY KEY NOT NULL, value TEXT);"
                "PRAGMA user_version = 1");
    }
    insertRow(q("s1"), q(R"({"session_id":"s1","thread_id":"t-kept"})"));
    ASSERT_TRUE(preferences.setString(kLegacyKey, q(R"({"s1": {"session_id": "s1", "thread_id": "t-legacy"}})")));

    const std::optional<CodexThreadBinding> read = waitForTask(makeStore()->read(QStringLiteral("s1")));
    ASSERT_TRUE(read);
    // The row in the file wins over the legacy entry of the same session, and the marker is
    // written all the same.
    EXPECT_EQ(read->threadId, QStringLiteral("t-kept"));
    EXPECT_TRUE(marker());
}

TEST_F(ThreadStoreTest, InvalidLegacyValueFailsTheOpenAndLeavesTheFileUnmigrated)
{
    struct Case {
        PreferenceStore::Value value;
        const char *message;
    };
    const Case cases[] = {
        {qint64(7), "Invalid legacy Codex thread bindings"},
        {QStringList{q("s1")}, "Invalid legacy Codex thread bindings"},
        {q("{"), "Invalid Codex thread binding JSON"},
        {q(""), "Invalid Codex thread binding JSON"},
        {q(R"(["s1"])"), "Codex thread bindings must be an object"},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.message);
        // Every case gets its own root, because the recovery at the end of the loop leaves a
        // marker that would make the next open skip the legacy key. The preferences are shared,
        // and each case overwrites the key.
        TempDir root;
        // The setter is chosen by the type the variant holds. A case of a type without a branch
        // here would set nothing and run with the value of the case before. A failing ASSERT
        // leaves only the lambda, not the test.
        std::visit(
            [&](const auto &value) {
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, QString>) {
                    ASSERT_TRUE(preferences.setString(kLegacyKey, value));
                } else if constexpr (std::is_same_v<T, qint64>) {
                    ASSERT_TRUE(preferences.setInteger(kLegacyKey, value));
                } else if constexpr (std::is_same_v<T, QStringList>) {
                    ASSERT_TRUE(preferences.setStringList(kLegacyKey, value));
                }
            },
            row.value);
        auto store = makeStore(root.path());
        EXPECT_EQ(errorOf<FormatError>(store->read(QStringLiteral("s1"))), q(row.message));

        SqliteDatabase db(store->databasePath());
        // Preparing these statements shows that the tables exist after the failed open, and the
        // missing rows show that neither a marker nor a part of the bindings was kept.
        EXPECT_FALSE(db.prepare("SELECT 1 FROM codex_thread_store_meta").step());
        EXPECT_FALSE(db.prepare("SELECT 1 FROM codex_thread_bindings").step());

        // The same object opens again on its next operation.
        ASSERT_TRUE(preferences.setString(kLegacyKey, q(R"({"s1": {"session_id": "s1", "thread_id": "t1"}})")));
        const std::optional<CodexThreadBinding> read = waitForTask(store->read(QStringLiteral("s1")));
        ASSERT_TRUE(read);
        EXPECT_EQ(read->threadId, QStringLiteral("t1"));
    }
}

TEST_F(ThreadStoreTest, DamagedLegacyEntriesAreSkippedWithAWarningAndTheRestIsTakenOver)
{
    // Only s0 and s8 are sound. An entry's key must equal the session id inside it exactly, which
    // is why " s7" with the id s7 is refused although lookups trim blanks.
    const QString legacy = q(R"({
        "s0": {"session_id": "s0", "thread_id": "t0"},
        "s1": "t1",
        "s2": {"session_id": "s2"},
        "s3": {"session_id": "s3", "thread_id": "t3", "updated_at": "later"},
        "s4": {"session_id": "s5", "thread_id": "t4"},
        "": {"session_id": "s6", "thread_id": "t6"},
        " s7": {"session_id": "s7", "thread_id": "t7"},
        "s8": {"session_id": "s8", "thread_id": "t8", "protocol_version": 3}})");
    ASSERT_TRUE(preferences.setString(kLegacyKey, legacy));

    auto store = makeStore();
    const std::optional<CodexThreadBinding> s8 = waitForTask(store->read(QStringLiteral("s8")));
    ASSERT_TRUE(s8);
    EXPECT_EQ(s8->protocolVersion, 3);
    EXPECT_EQ(rows(), (std::map<QString, QString>{
                          {q("s0"), q(R"({"session_id":"s0","thread_id":"t0"})")},
                          {q("s8"), q(R"({"session_id":"s8","thread_id":"t8","protocol_version":3})")},
                      }));
    // The marker takes the whole legacy text, skipped entries included, so they are not tried
    // again at the next open.
    EXPECT_EQ(marker(), std::optional<std::optional<QString>>(legacy));

    std::vector<std::string> warnings;
    for (const JsonObject &record : diagnostics.recentRecords()) {
        const Json &entry = record.json();
        EXPECT_EQ(entry["level"], "warning");
        EXPECT_EQ(entry["component"], "codex.adapter");
        EXPECT_EQ(entry["event"], "legacy_thread_binding_skipped");
        // A record without a session_id prints as "-". The warnings are compared in order, which
        // follows the entries in the legacy text, and the id logged for the key " s7" is trimmed.
        warnings.push_back(entry.value("session_id", "-") + " " + entry["fields"].dump());
    }
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            R"(s1 {"error":"Invalid legacy Codex thread binding"})",
                            R"(s2 {"error":"Invalid Codex thread binding field: thread_id"})",
                            R"(s3 {"error":"Invalid Codex thread binding metadata"})",
                            R"(s4 {"error":"Codex thread binding session key mismatch"})",
                            R"(- {"error":"Codex thread binding session key mismatch"})",
                            R"(s7 {"error":"Codex thread binding session key mismatch"})",
                        }));
}

// --- other connections and other store objects ---

TEST_F(ThreadStoreTest, SwitchToWalIsRetriedOnTheClockWhileAnotherConnectionHoldsTheFile)
{
    SqliteDatabase holder = otherConnection();
    // BEGIN IMMEDIATE takes the write lock at once, without waiting for a first change, so the
    // store cannot switch the journal mode until the COMMIT.
    holder.exec("BEGIN IMMEDIATE");
    auto store = makeStore();
    auto read = store->read(QStringLiteral("s1"));
    // The read has already run up to its first wait: the first attempt was refused and a timer for
    // 20 ms is set. The second attempt fails too and the wait grows to 40 ms.
    EXPECT_FALSE(read.isReady());
    EXPECT_EQ(clock.nextTimerIn(), std::chrono::microseconds(20ms));
    clock.advance(20ms);
    EXPECT_EQ(clock.nextTimerIn(), std::chrono::microseconds(40ms));

    // The lock is released before the clock moves, so the third attempt, 60 virtual milliseconds
    // after the first, goes through.
    holder.exec("COMMIT");
    clock.advance(40ms);
    EXPECT_EQ(waitForTask(std::move(read)), std::nullopt);
    EXPECT_EQ(clock.activeTimerCount(), 0);
    EXPECT_TRUE(marker());
}

TEST_F(ThreadStoreTest, FifthBusyFailureFailsTheOpenAndTheNextOperationOpensAgain)
{
    SqliteDatabase holder = otherConnection();
    holder.exec("BEGIN IMMEDIATE");
    auto store = makeStore();
    auto read = store->read(QStringLiteral("s1"));
    // Four waits lie between five attempts, each 20 ms longer than the last, for 200 virtual
    // milliseconds in total. The assertion stops the test if the read ends early, since there
    // would be no timer left to look at.
    for (const auto wait : {20ms, 40ms, 60ms, 80ms}) {
        ASSERT_FALSE(read.isReady());
        EXPECT_EQ(clock.nextTimerIn(), std::chrono::microseconds(wait));
        clock.advance(wait);
    }
    try {
        waitForTask(std::move(read));
        ADD_FAILURE() << "the open succeeded";
    } catch (const SqliteError &error) {
        EXPECT_TRUE(error.isBusy()) << error.what();
    }
    EXPECT_EQ(clock.activeTimerCount(), 0);

    holder.exec("COMMIT");
    // The same store object is used again: a failed open leaves no error behind that later
    // operations would meet.
    waitForTask(store->write(binding("s1", "t1")));
    EXPECT_EQ(waitForTask(store->read(QStringLiteral("s1"))), binding("s1", "t1"));
}

TEST_F(ThreadStoreTest, WriteLockOfAnotherConnectionFailsAWriteBusyAndKeepsTheRow)
{
    auto store = makeStore();
    // This write gets the opening out of the way, so the lock taken next is met by the second
    // write itself. The clock stands still from here on, so that write must fail without the timed
    // retries of an open.
    waitForTask(store->write(binding("s1", "t1")));
    SqliteDatabase holder = otherConnection();
    holder.exec("BEGIN IMMEDIATE");
    try {
        waitForTask(store->write(binding("s1", "t2")));
        ADD_FAILURE() << "the write succeeded";
    } catch (const SqliteError &error) {
        EXPECT_TRUE(error.isBusy()) << error.what();
    }
    holder.exec("COMMIT");
    EXPECT_EQ(waitForTask(store->read(QStringLiteral("s1"))), binding("s1", "t1"));
}

TEST_F(ThreadStoreTest, OperationsOnOneFileRunOneAtATimeAcrossStoreObjects)
{
    SqliteDatabase holder = otherConnection();
    holder.exec("BEGIN IMMEDIATE");
    // The lock keeps the first operation waiting inside its open, which leaves time to queue
    // others behind it.
    auto first = makeStore();
    // The same file spelled another way shares the turn.
    auto second = makeStore(dir.path() + QStringLiteral("/sub/.."));
    ASSERT_EQ(second->databasePath(), first->databasePath());
    TempDir otherRoot;
    auto elsewhere = makeStore(otherRoot.path());

    // The order of these three calls is the order in which they must take effect: the read queued
    // last has to see t-second, not t-first.
    auto firstWrite = first->write(binding("s1", "t-first"));
    auto secondWrite = second->write(binding("s1", "t-second"));
    auto secondRead = second->read(QStringLiteral("s1"));
    EXPECT_FALSE(firstWrite.isReady());
    EXPECT_FALSE(secondWrite.isReady());
    // Only the first operation touched the file: one retry timer, no other.
    EXPECT_EQ(clock.activeTimerCount(), 1);
    // Another file does not wait.
    waitForTask(elsewhere->write(binding("s1", "t-elsewhere")));

    holder.exec("COMMIT");
    // One step of the clock is enough. It lets the first operation finish its open, and the other
    // two follow without a wait of their own because the file is free by then.
    clock.advance(20ms);
    waitForTask(std::move(firstWrite));
    waitForTask(std::move(secondWrite));
    EXPECT_EQ(waitForTask(std::move(secondRead)), binding("s1", "t-second"));
    EXPECT_EQ(waitForTask(first->read(QStringLiteral("s1"))), binding("s1", "t-second"));
}

TEST_F(ThreadStoreTest, StoreDestroyedWhileOpeningFailsItsOperationAndFreesTheTurn)
{
    SqliteDatabase holder = otherConnection();
    holder.exec("BEGIN IMMEDIATE");
    auto doomed = makeStore();
    auto survivor = makeStore();
    // This read holds the turn for the file while it waits to retry, and the survivor's write is
    // queued behind it. The task outlives its store, since the test keeps it when the store is
    // reset.
    auto doomedRead = doomed->read(QStringLiteral("s1"));
    auto survivorWrite = survivor->write(binding("s1", "t1"));
    doomed.reset();

    holder.exec("COMMIT");
    clock.advance(20ms);
    // The interrupted operation ends with an error of its own instead of staying unfinished, and
    // the write after it completes only if the turn was passed on.
    EXPECT_EQ(errorOf<StateError>(std::move(doomedRead)), QStringLiteral("The Codex thread store was destroyed"));
    waitForTask(std::move(survivorWrite));
    EXPECT_EQ(waitForTask(survivor->read(QStringLiteral("s1"))), binding("s1", "t1"));
}

TEST(SharedPreferencesCodexThreadStoreTest, DefaultRootIsThePerUserDataRoot)
{
    // The root is expected to be the very directory named by XDG_DATA_HOME, with nothing appended.
    // The folders below it belong to the path of the database file.
    TempDir dir;
    const EnvironmentOverride data("XDG_DATA_HOME", dir.path().toUtf8());
    EXPECT_EQ(SharedPreferencesCodexThreadStore::defaultApplicationSupportRoot(), dir.path());
}

// --- the memory store ---

TEST(MemoryCodexThreadStoreTest, KeepsBindingsAsWrittenAndTrimsTheIdsItLooksUp)
{
    MemoryCodexThreadStore store;
    // The memory store checks nothing on a write: a negative version is kept and comes back
    // unchanged, while the SQLite store refuses it.
    CodexThreadBinding unchecked{.sessionId = q("s1"), .threadId = q(""), .protocolVersion = -4};
    waitForTask(store.write(unchecked));
    EXPECT_EQ(waitForTask(store.read(QStringLiteral("  s1 "))), unchecked);

    // The binding is filed under its id with the blanks, but lookups trim theirs, so a search for
    // s2 misses it. Callers must hand over trimmed ids if they want to find the binding again.
    const CodexThreadBinding padded{.sessionId = q(" s2 "), .threadId = q("t2")};
    waitForTask(store.write(padded));
    EXPECT_EQ(waitForTask(store.read(QStringLiteral("s2"))), std::nullopt);

    waitForTask(store.remove(QStringLiteral(" s1 ")));
    EXPECT_EQ(waitForTask(store.read(QStringLiteral("s1"))), std::nullopt);
}
