/*
 * Exercises the connection pool in three ways: sharing one connection per file, waiting out locks,
 * and queueing coroutine work by file. Shared connections live as long as their holders, so the
 * tests drop the pointers step by step and watch the count. The lock test injects busy answers
 * through a VFS, and the queue test holds its first task at a gate to make the order visible.
 */
#include "core/sqlite_connection_pool.h"

#include "support/event_loop.h"
#include "support/faulty_sqlite_vfs.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

TEST(SqliteConnectionPoolTest, SharedHoldersOfOneFileGetOneConnectionUntilTheLastLetsGo)
{
    TempDir dir;
    SqliteConnectionPool connections;
    const QString path = dir.filePath(QStringLiteral("shared.db"));

    std::shared_ptr<SqliteDatabase> first = connections.openShared(path);
    // The extra "/./" spells the same file differently, so sharing must go by the normalized path
    // and not by the raw string.
    std::shared_ptr<SqliteDatabase> second = connections.openShared(dir.path() + QStringLiteral("/./shared.db"));
    std::shared_ptr<SqliteDatabase> own = connections.openOwn(path);
    EXPECT_EQ(first, second);
    EXPECT_NE(first, own);
    EXPECT_EQ(connections.sharedConnectionCount(), 1);

    first.reset();
    EXPECT_EQ(connections.sharedConnectionCount(), 1);
    // A weak pointer watches the connection without holding it, so it expires with the last shared
    // holder. The separate connection in own is still open then and does not count.
    const std::weak_ptr<SqliteDatabase> last = second;
    second.reset();
    EXPECT_TRUE(last.expired());
    EXPECT_EQ(connections.sharedConnectionCount(), 0);
    EXPECT_NE(connections.openShared(path), nullptr);
}

TEST(SqliteConnectionPoolTest, EveryConnectionWaitsOutAnotherWritersLock)
{
    // Connections must close before the VFS they were opened through.
    FaultySqliteVfs vfs;
    TempDir dir;
    const QString path = dir.filePath(QStringLiteral("busy.db"));
    SqliteConnectionPool connections;
    std::shared_ptr<SqliteDatabase> shared = connections.openShared(path);
    shared->setJournalModeWal();
    shared->exec("CREATE TABLE t (x)");
    for (const std::shared_ptr<SqliteDatabase> &db : {shared, connections.openOwn(path)}) {
        vfs.reportBusyForNextWriteLocks(4);
        db->exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (1); COMMIT;");
    }
    // Four refusals for each of two connections make 8. A connection that gave up early would have
    // thrown out of exec().
    EXPECT_EQ(vfs.busyReported(), 8);

    SqliteConnectionPool impatient(std::chrono::milliseconds(0));
    std::shared_ptr<SqliteDatabase> other = impatient.openOwn(path);
    // With no waiting time, a single refusal is enough to surface as a busy error.
    vfs.reportBusyForNextWriteLocks(1);
    try {
        other->exec("BEGIN IMMEDIATE");
        ADD_FAILURE() << "the lock was taken";
    } catch (const SqliteError &error) {
        EXPECT_TRUE(error.isBusy());
    }
}

TEST(SqliteConnectionPoolTest, WorkOnOneFileRunsOneAtATime)
{
    SqliteConnectionPool connections;
    QStringList order;
    Completer<void> firstMayEnd;
    const auto step = [&](QString name, Completer<void> gate) -> QCoro::Task<void> {
        order.append(name + QStringLiteral(" starts"));
        co_await gate;
        order.append(name + QStringLiteral(" ends"));
    };
    Completer<void> open;
    open.complete();
    auto first = startTask(connections.serialized(QStringLiteral("/data/a.db"),
                                                  [&] { return step(QStringLiteral("first"), firstMayEnd); }));
    auto second = startTask(connections.serialized(QStringLiteral("/data/./a.db"),
                                                   [&] { return step(QStringLiteral("second"), open); }));
    auto elsewhere = startTask(connections.serialized(QStringLiteral("/data/b.db"),
                                                      [&] { return step(QStringLiteral("elsewhere"), open); }));
    // The second task names the first one's file in another spelling, so it has not started yet.
    // The task on b.db has run to its end meanwhile.
    EXPECT_EQ(order, (QStringList{QStringLiteral("first starts"), QStringLiteral("elsewhere starts"),
                                  QStringLiteral("elsewhere ends")}));
    firstMayEnd.complete();
    ASSERT_TRUE(waitUntil([&] { return first->done && second->done && elsewhere->done; }));
    EXPECT_EQ(order.mid(3), (QStringList{QStringLiteral("first ends"), QStringLiteral("second starts"),
                                         QStringLiteral("second ends")}));
}
