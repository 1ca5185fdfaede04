#include "services/account_sync/account_local_database.h"

#include "core/sqlite_connection_pool.h"
#include "core/sqlite_database.h"
#include "core/sqlite_row.h"
#include "core/virtual_clock.h"
#include "support/event_loop.h"
#include "devcloud/fake_account_sync_server.h"
#include "devcloud/fake_cloud.h"
#include "support/temp_dir.h"

#include <QtCore/QProcess>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <random>

namespace {

// Runs the child until it printed `target` ids (or, with `wait`, until it
// drained its outbox and ended); kills it with SIGKILL unless it ended.
// The ids it printed are added to `acknowledged`.
void runChild(const TempDir &dir, const FakeCloud &cloud, const QString &prefix, int turns, int target, bool wait,
              QStringList &acknowledged)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList arguments{dir.path(), cloud.url(), prefix, QString::number(turns)};
    if (wait)
        arguments << QStringLiteral("wait");
    child.start(QStringLiteral(TOVIRA_ACCOUNT_SYNC_CHILD), arguments);
    ASSERT_TRUE(child.waitForStarted());
    int seen = 0;
    bool drained = false;
    const auto readLines = [&] {
        while (child.canReadLine()) {
            const QString line = QString::fromUtf8(child.readLine()).trimmed();
            if (line == QLatin1String("drained")) {
                drained = true;
                continue;
            }
            acknowledged.append(line);
            ++seen;
        }
    };
    ASSERT_TRUE(waitUntil([&] {
        readLines();
        return (wait ? drained : seen >= target) || child.state() == QProcess::NotRunning;
    }, std::chrono::seconds(30)));
    if (wait) {
        ASSERT_TRUE(drained) << "the child ended before its outbox was empty";
        ASSERT_TRUE(waitUntil([&] { return child.state() == QProcess::NotRunning; }));
        EXPECT_EQ(child.exitCode(), 0);
        return;
    }
    ASSERT_EQ(child.state(), QProcess::Running) << "the child stopped by itself";
    child.kill();
    ASSERT_TRUE(child.waitForFinished());
    readLines();
}

TEST(AccountSyncCoordinatorCrash, EveryQueuedTurnReachesTheCloudOnceAcrossKills)
{
    TempDir dir;
    FakeCloud cloud;
    FakeAccountSyncServer server(cloud);
    QStringList acknowledged;
    const unsigned seed = 20261215;
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    constexpr int kTurnsPerRun = 4;
    // Zero kills the child while it starts; the top kills it once every
    // enqueue returned, while the loops deliver and pull.
    std::uniform_int_distribution<int> enqueuesBeforeKill(0, kTurnsPerRun);

    for (int run = 0; run < 50; ++run) {
        SCOPED_TRACE(testing::Message() << "run " << run);
        runChild(dir, cloud, QStringLiteral("run%1").arg(run), kTurnsPerRun, enqueuesBeforeKill(random), false,
                 acknowledged);
        if (testing::Test::HasFatalFailure())
            return;
    }
    // A last run on the same database delivers whatever is left.
    runChild(dir, cloud, QStringLiteral("final"), 1, 1, true, acknowledged);
    ASSERT_FALSE(testing::Test::HasFatalFailure());

    const QHash<QString, Json> accepted = server.acceptedTurns();
    for (const QString &id : acknowledged)
        EXPECT_TRUE(accepted.contains(id)) << "never delivered: " << id.toStdString();
    // A turn sent again after a kill carries its own key again: every key
    // the cloud saw belongs to exactly the turn it names.
    for (auto it = accepted.begin(); it != accepted.end(); ++it)
        EXPECT_EQ(json::text(it.value(), "client_turn_id"), it.key());
    EXPECT_EQ(server.turnRequestsByKey().size(), accepted.size());

    VirtualClock clock;
    SqliteConnectionPool connections;
    AccountLocalDatabase::Options options;
    options.applicationSupportRoot = dir.path();
    AccountLocalDatabase database(QStringLiteral("user@example.com"), connections, clock, options);
    const auto db = waitForTask(database.db());
    SqliteStatement integrity = db->prepare("PRAGMA integrity_check");
    ASSERT_TRUE(integrity.step());
    EXPECT_EQ(integrity.columnText(0), QStringLiteral("ok"));
    SqliteStatement leftovers = db->prepare("SELECT event_id, state FROM reliable_outbox");
    for (const Json &row : sqlite_row::readAll(leftovers))
        ADD_FAILURE() << "left in the outbox: " << json::dumpText(row).toStdString();
}

} // namespace
