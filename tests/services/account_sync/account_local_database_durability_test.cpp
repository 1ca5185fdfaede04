#include "services/account_sync/account_local_database.h"

#include "services/account_sync/account_database_fixture.h"
#include "services/account_sync/account_database_recovery.h"
#include "support/crash_point_run.h"
#include "support/event_loop.h"
#include "support/faulty_sqlite_vfs.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QSet>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <ostream>
#include <random>
#include <set>

namespace {

// Where the outbox of one new turn stands in the file.
enum class OutboxStage { nothing, enqueued, claimed, committed, mixed };

const char *stageName(OutboxStage stage)
{
    switch (stage) {
    case OutboxStage::nothing:
        return "nothing";
    case OutboxStage::enqueued:
        return "enqueued";
    case OutboxStage::claimed:
        return "claimed";
    case OutboxStage::committed:
        return "committed";
    case OutboxStage::mixed:
        break;
    }
    return "a mix of steps";
}

// Reads the stage from the file through a connection of its own, after
// checking the whole file.
OutboxStage stageInFile(const QString &path)
{
    SqliteDatabase db = openRawDatabase(path);
    EXPECT_EQ(queryText(db, QStringLiteral("PRAGMA integrity_check")), QStringLiteral("ok"));
    const qint64 sessions = queryInteger(db, QStringLiteral("SELECT count(*) FROM sessions WHERE session_id = 's1' "
                                                            "AND last_message_id = 'local_c1'"));
    const qint64 messages = queryInteger(db, QStringLiteral("SELECT count(*) FROM messages WHERE message_id = 'local_c1'"));
    const QString state = queryText(db, QStringLiteral("SELECT state FROM reliable_outbox WHERE event_id = 'c1'"));
    const qint64 anySession = queryInteger(db, QStringLiteral("SELECT count(*) FROM sessions"));
    if (anySession == 0 && messages == 0 && state.isEmpty())
        return OutboxStage::nothing;
    if (sessions != 1 || messages != 1)
        return OutboxStage::mixed;
    if (state == QStringLiteral("pending"))
        return OutboxStage::enqueued;
    if (state == QStringLiteral("leased"))
        return OutboxStage::claimed;
    if (state.isEmpty())
        return OutboxStage::committed;
    return OutboxStage::mixed;
}

OutboxStage nextStage(OutboxStage stage)
{
    return stage == OutboxStage::committed ? stage : OutboxStage(int(stage) + 1);
}

// What a run under an armed failure reported.
struct FaultRun {
    bool failed = false;
    // The failure was delivered during work that then reported success.
    bool swallowed = false;
    int operations = 0;
};

// Runs the work with the n-th write or sync failing (none when n is 0) and
// reports whether it failed. A failure may only surface as SQLite's error.
FaultRun runFailing(FaultySqliteVfs &vfs, int n, const std::function<QCoro::Task<void>()> &work)
{
    vfs.resetCount();
    vfs.failNthWriteOrSync(n);
    FaultRun run;
    try {
        waitForTask(work());
    } catch (const SqliteError &) {
        run.failed = true;
    }
    run.swallowed = !run.failed && vfs.failureFired();
    run.operations = vfs.writesAndSyncs();
    vfs.failNthWriteOrSync(0);
    return run;
}

struct SequenceRun {
    // The stage reached by the steps that returned.
    OutboxStage reached = OutboxStage::nothing;
    FaultRun fault;
};

// Enqueue, claim and commit one turn, stopping at the first step that fails.
SequenceRun runSequence(FaultySqliteVfs &vfs, AccountDatabaseFixture &fixture, int n)
{
    AccountLocalDatabase &database = fixture.database();
    waitForTask(database.open());
    SequenceRun run;
    // Each step is started only once the one before it returned: a task runs
    // as soon as it is made.
    const OutboxLease lease{QStringLiteral("c1"), QStringLiteral("loop"), QStringLiteral("boot")};
    const std::function<QCoro::Task<void>()> steps[] = {
        [&] { return database.enqueueUserMessage(userMessage(QStringLiteral("s1"), QStringLiteral("c1"), 100)); },
        [&] { return discard(database.claimOutbox(lease.leaseOwner, lease.leaseBootId, 1000, 0)); },
        [&] { return discard(database.markOutboxCommitted(lease)); },
    };
    run.fault = runFailing(vfs, n, [&]() -> QCoro::Task<void> {
        for (const auto &step : steps) {
            co_await step();
            run.reached = nextStage(run.reached);
        }
    });
    waitForTask(database.close());
    return run;
}

// A file as a release of an older version left it, opened and so upgraded.
FaultRun upgradeFailing(FaultySqliteVfs &vfs, AccountDatabaseFixture &fixture, int version, int n)
{
    writeDatabaseOfVersion(fixture.path(), version);
    const FaultRun run = runFailing(vfs, n, [&] { return fixture.database().open(); });
    waitForTask(fixture.database().close());
    return run;
}

// The bytes of a damaged file holding unsent turns.
QByteArray damagedFileWithUnsentTurns()
{
    AccountDatabaseFixture maker;
    writeTruncatedDatabase(maker);
    QFile file(maker.path());
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return file.readAll();
}

// The damaged file, opened and so recovered.
FaultRun recoverFailing(FaultySqliteVfs &vfs, AccountDatabaseFixture &fixture, const QByteArray &damaged, int n)
{
    QDir().mkpath(fixture.accountsFolder());
    QFile file(fixture.path());
    EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write(damaged) == damaged.size());
    file.close();
    const FaultRun run = runFailing(vfs, n, [&] { return fixture.database().open(); });
    waitForTask(fixture.database().close());
    return run;
}

// The rows every version of the test file holds.
void expectRowsOfTheOldFile(SqliteDatabase &db)
{
    EXPECT_EQ(queryText(db, QStringLiteral("SELECT title FROM sessions WHERE session_id = 's1'")),
              QStringLiteral("old title"));
    EXPECT_EQ(queryText(db, QStringLiteral("SELECT body_cipher FROM messages WHERE message_id = 'm1'")),
              QStringLiteral("sealed"));
    EXPECT_EQ(queryText(db, QStringLiteral("SELECT payload_cipher FROM reliable_outbox WHERE event_id = 'e1'")),
              QStringLiteral("p"));
}

using FailingRun = std::function<FaultRun(FaultySqliteVfs &, AccountDatabaseFixture &, int n)>;
using AfterFailure = std::function<void(AccountDatabaseFixture &)>;

// Runs the work once without a failure to count its writes and syncs, then
// once for each of them with that one failing, on a fresh VFS and fixture
// each time. Every failure must reach the caller; the check then looks at
// what the failed run left.
void failEachWriteOrSyncInTurn(const FailingRun &run, const AfterFailure &check)
{
    int total = 0;
    {
        // Connections must close before the VFS they were opened through.
        FaultySqliteVfs vfs;
        AccountDatabaseFixture fixture;
        const FaultRun clean = run(vfs, fixture, 0);
        ASSERT_FALSE(clean.failed);
        total = clean.operations;
    }
    ASSERT_GT(total, 3);

    for (int n = 1; n <= total; ++n) {
        SCOPED_TRACE(testing::Message() << "failing write or sync " << n << " of " << total);
        FaultySqliteVfs vfs;
        AccountDatabaseFixture fixture;
        const FaultRun failed = run(vfs, fixture, n);
        EXPECT_TRUE(failed.failed) << "the failure reached no caller";
        EXPECT_FALSE(failed.swallowed) << "the work reported success over a failed write";
        check(fixture);
    }
}

} // namespace

TEST(AccountDatabaseDurabilityTest, AFailedWriteOrSyncLeavesAnOutboxStepUndoneOrDoneNeverHalfDone)
{
    OutboxStage reached = OutboxStage::nothing;
    const auto run = [&](FaultySqliteVfs &vfs, AccountDatabaseFixture &fixture, int n) {
        const SequenceRun sequence = runSequence(vfs, fixture, n);
        reached = sequence.reached;
        return sequence.fault;
    };
    failEachWriteOrSyncInTurn(run, [&](AccountDatabaseFixture &fixture) {
        const OutboxStage found = stageInFile(fixture.path());
        EXPECT_TRUE(found == reached || found == nextStage(reached))
            << "after " << stageName(reached) << " the file holds " << stageName(found);
    });
}

class UpgradeUnderFailure : public ::testing::TestWithParam<int> {};

TEST_P(UpgradeUnderFailure, LeavesTheOldFileOrTheUpgradedOneNeverAMix)
{
    const int version = GetParam();
    const std::set<QString> oldShape = schemaShapeOfVersion(version);
    const std::set<QString> newShape = freshSchemaShape();
    const auto run = [&](FaultySqliteVfs &vfs, AccountDatabaseFixture &fixture, int n) {
        return upgradeFailing(vfs, fixture, version, n);
    };
    failEachWriteOrSyncInTurn(run, [&](AccountDatabaseFixture &fixture) {
        {
            SqliteDatabase db = openRawDatabase(fixture.path());
            EXPECT_EQ(queryText(db, QStringLiteral("PRAGMA integrity_check")), QStringLiteral("ok"));
            const int found = db.userVersion();
            if (found == version) {
                EXPECT_EQ(schemaShape(db), oldShape) << "an old file with part of the upgrade";
            } else {
                EXPECT_EQ(found, AccountLocalDatabase::kSchemaVersion);
                EXPECT_EQ(schemaShape(db), newShape) << "an upgraded file without all of the upgrade";
            }
            expectRowsOfTheOldFile(db);
        }

        // The next open finishes what the failed one left.
        waitForTask(fixture.database().open());
        waitForTask(fixture.database().close());
        SqliteDatabase db = openRawDatabase(fixture.path());
        EXPECT_EQ(db.userVersion(), AccountLocalDatabase::kSchemaVersion);
        EXPECT_EQ(schemaShape(db), newShape);
        expectRowsOfTheOldFile(db);
    });
}

// The first version runs every step; version 8 a single column; the last
// one only the step that replaces an index of the outbox by two.
INSTANTIATE_TEST_SUITE_P(FromVersion, UpgradeUnderFailure, ::testing::Values(1, 8, 10));

TEST(AccountDatabaseDurabilityTest, AFailureWhileADamagedFileIsRecoveredLosesNoUnsentTurn)
{
    const QByteArray damaged = damagedFileWithUnsentTurns();
    const auto run = [&](FaultySqliteVfs &vfs, AccountDatabaseFixture &fixture, int n) {
        return recoverFailing(vfs, fixture, damaged, n);
    };
    failEachWriteOrSyncInTurn(run, [](AccountDatabaseFixture &fixture) {
        // The next open recovers what the failed one could not.
        waitForTask(fixture.database().open());
        waitForTask(fixture.database().close());
        SqliteDatabase db = openRawDatabase(fixture.path());
        EXPECT_EQ(queryText(db, QStringLiteral("PRAGMA integrity_check")), QStringLiteral("ok"));
        expectTheUnsentTurnsOfTheTruncatedFileRestored(db);
    });
}

TEST(AccountDatabaseDurabilityTest, EveryEnqueueThatReturnedSurvivesAKillOfTheProcess)
{
    AccountDatabaseFixture fixture;
    QStringList acknowledged;
    const unsigned seed = 20240607;
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    // Zero kills the writer while it starts up and opens the file.
    std::uniform_int_distribution<int> enqueuesBeforeKill(0, 12);

    for (int run = 0; run < 50; ++run) {
        SCOPED_TRACE(testing::Message() << "run " << run);
        QProcess writer;
        writer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        writer.start(QStringLiteral(TOVIRA_ACCOUNT_OUTBOX_WRITER),
                     {fixture.dir.path(), QString::fromLatin1(AccountDatabaseFixture::kAccount),
                      QStringLiteral("run%1").arg(run)});
        ASSERT_TRUE(writer.waitForStarted());
        const int target = enqueuesBeforeKill(random);
        int seen = 0;
        const auto readLines = [&] {
            while (writer.canReadLine()) {
                acknowledged.append(QString::fromUtf8(writer.readLine()).trimmed());
                ++seen;
            }
        };
        ASSERT_TRUE(waitUntil([&] {
            readLines();
            return seen >= target || writer.state() == QProcess::NotRunning;
        }));
        ASSERT_EQ(writer.state(), QProcess::Running) << "the writer stopped by itself";
        writer.kill();
        ASSERT_TRUE(writer.waitForFinished());
        // Lines written before the kill were acknowledged too.
        readLines();

        // What every earlier run acknowledged is there, in a healthy file.
        AccountLocalDatabase &database = fixture.database();
        std::shared_ptr<SqliteDatabase> db = waitForTask(database.db());
        EXPECT_EQ(queryText(*db, QStringLiteral("PRAGMA integrity_check")), QStringLiteral("ok"));
        QSet<QString> stored;
        for (const Json &row : queryRows(*db, QStringLiteral("SELECT m.client_message_id FROM messages m "
                                                             "JOIN reliable_outbox o ON o.event_id = m.client_message_id")))
            stored.insert(json::text(row, "client_message_id"));
        for (const QString &id : acknowledged)
            ASSERT_TRUE(stored.contains(id)) << "lost: " << id.toStdString();
        db.reset();
        waitForTask(database.close());
    }
    EXPECT_FALSE(acknowledged.isEmpty());
    EXPECT_TRUE(fixture.bundleFolders().isEmpty()) << "no open found the file damaged";
}

namespace {

// A file that the open starts from, and what every open after a crash
// of the one before must find in it.
struct OpenCrashCase {
    const char *name;
    void (*prepare)(AccountDatabaseFixture &fixture);
    void (*expect)(AccountDatabaseFixture &fixture, SqliteDatabase &db);

    friend void PrintTo(const OpenCrashCase &c, std::ostream *out) { *out << c.name; }
};

QStringList openArguments(const AccountDatabaseFixture &fixture)
{
    return {QStringLiteral("open-account-database"), fixture.dir.path(),
            QString::fromLatin1(AccountDatabaseFixture::kAccount)};
}

// The open fails with a message rather than an exception that would end the
// test: a failure is one crash point's finding among many.
bool opens(AccountDatabaseFixture &fixture)
{
    try {
        waitForTask(fixture.database().open());
        waitForTask(fixture.database().close());
        return true;
    } catch (const std::exception &error) {
        ADD_FAILURE() << "the file does not open: " << errorMessage(error).toStdString();
        return false;
    }
}

void prepareDamagedFile(AccountDatabaseFixture &fixture)
{
    writeDatabaseFiles(fixture.path(), damagedDatabaseWithTurnsInItsLog());
}

void expectTurnsRestoredAndTheDamagedFilePreserved(AccountDatabaseFixture &fixture, SqliteDatabase &db)
{
    expectTheUnsentTurnsOfTheTruncatedFileRestored(db);
    // The file gave way only after a whole copy of it and its log was kept.
    const QString name = QFileInfo(fixture.path()).fileName();
    bool preserved = false;
    for (const QString &bundle : fixture.bundleFolders()) {
        const QDir folder(bundle);
        if (!QFileInfo::exists(folder.filePath(QStringLiteral("manifest.json"))))
            continue;
        QFile database(folder.filePath(name));
        QFile wal(folder.filePath(name + QStringLiteral("-wal")));
        preserved = preserved
            || (database.open(QIODevice::ReadOnly) && database.readAll() == damagedDatabaseWithTurnsInItsLog().database
                && wal.open(QIODevice::ReadOnly) && wal.readAll() == damagedDatabaseWithTurnsInItsLog().wal);
    }
    EXPECT_TRUE(preserved) << "no whole bundle of the damaged file";
}

template<int version>
void prepareOldFile(AccountDatabaseFixture &fixture)
{
    writeDatabaseOfVersion(fixture.path(), version);
}

void expectUpgradedWithItsRows(AccountDatabaseFixture &, SqliteDatabase &db)
{
    EXPECT_EQ(db.userVersion(), AccountLocalDatabase::kSchemaVersion);
    static const std::set<QString> fresh = freshSchemaShape();
    EXPECT_EQ(schemaShape(db), fresh);
    expectRowsOfTheOldFile(db);
}

class OpenKilledAtEveryFileOperation : public ::testing::TestWithParam<OpenCrashCase> {};

TEST_P(OpenKilledAtEveryFileOperation, LeavesAFileThatTheNextOpenFinishesWithNothingLost)
{
    qint64 total = 0;
    {
        AccountDatabaseFixture fixture;
        GetParam().prepare(fixture);
        const CrashPointRun clean = runCrashPointChild(openArguments(fixture));
        ASSERT_TRUE(clean.printed(QStringLiteral("opened")) && clean.operations) << clean.transcript();
        total = *clean.operations;
    }
    ASSERT_GT(total, 10);

    for (qint64 n = 1; n <= total; ++n) {
        SCOPED_TRACE(testing::Message() << "killed before file operation " << n << " of " << total);
        AccountDatabaseFixture fixture;
        GetParam().prepare(fixture);
        const CrashPointRun killed = runCrashPointChild(openArguments(fixture), {.crashAtOperation = n});
        EXPECT_FALSE(killed.failure()) << killed.transcript();

        // Twice: the first open after the crash may itself finish a step.
        if (!opens(fixture) || !opens(fixture))
            continue;
        SqliteDatabase db = openRawDatabase(fixture.path());
        EXPECT_EQ(queryText(db, QStringLiteral("PRAGMA integrity_check")), QStringLiteral("ok"));
        GetParam().expect(fixture, db);
        for (const QString &left : QStringList{account_database_recovery::recoveredPath(fixture.path()),
                                                account_database_recovery::replacementPath(fixture.path()),
                                                fixture.path() + QStringLiteral("-journal")})
            EXPECT_FALSE(QFileInfo::exists(left)) << "left behind: " << left.toStdString();
        if (testing::Test::HasFailure())
            return;
    }
}

INSTANTIATE_TEST_SUITE_P(Files, OpenKilledAtEveryFileOperation,
                         ::testing::Values(OpenCrashCase{"damaged_with_unsent_turns_in_its_log", prepareDamagedFile,
                                                         expectTurnsRestoredAndTheDamagedFilePreserved},
                                           OpenCrashCase{"version_1", prepareOldFile<1>, expectUpgradedWithItsRows},
                                           OpenCrashCase{"version_8", prepareOldFile<8>, expectUpgradedWithItsRows},
                                           OpenCrashCase{"version_10", prepareOldFile<10>, expectUpgradedWithItsRows}),
                         [](const ::testing::TestParamInfo<OpenCrashCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace

TEST(AccountDatabaseDurabilityTest, ADiskThatFillsUpDuringRecoveryIsReportedAsFullAndLosesNothing)
{
    qint64 total = 0;
    {
        AccountDatabaseFixture fixture;
        prepareDamagedFile(fixture);
        const CrashPointRun clean = runCrashPointChild(openArguments(fixture));
        ASSERT_TRUE(clean.printed(QStringLiteral("opened")) && clean.bytesWritten) << clean.transcript();
        total = *clean.bytesWritten;
    }

    // The replacement is written through SQLite first, the copies of the
    // bundle after it: limits across the whole run meet both.
    constexpr int kLimits = 24;
    QSet<QString> reasons;
    for (int i = 0; i < kLimits; ++i) {
        const qint64 limit = total * i / kLimits;
        SCOPED_TRACE(testing::Message() << "disk full after " << limit << " of " << total << " bytes");
        AccountDatabaseFixture fixture;
        prepareDamagedFile(fixture);
        const CrashPointRun full = runCrashPointChild(openArguments(fixture), {.diskFullAfterBytes = limit});
        const std::optional<QString> failure = full.failure();
        EXPECT_TRUE(failure) << "reported success on a full disk: " << full.transcript();
        if (!failure)
            continue;
        for (const char *reason : {"database or disk is full", "No space left on device"}) {
            if (failure->contains(QLatin1String(reason)))
                reasons.insert(QString::fromLatin1(reason));
        }
        EXPECT_TRUE(failure->contains(QLatin1String("database or disk is full"))
                    || failure->contains(QLatin1String("No space left on device")))
            << failure->toStdString();

        // With room again, the next open recovers everything.
        if (!opens(fixture))
            continue;
        SqliteDatabase db = openRawDatabase(fixture.path());
        expectTurnsRestoredAndTheDamagedFilePreserved(fixture, db);
    }
    EXPECT_EQ(reasons.size(), 2) << "only " << QStringList(reasons.values()).join(QStringLiteral(", ")).toStdString();
}
