/*
 * Checks a registry that keeps command executions under their ids and finds the latest running one
 * of a session. The single test drives one registry through inserts, a replacement, changes of the
 * running flag and removals, so each expectation rests on the steps before it. Most lookups go
 * through a helper that turns the found entry into its command id, with a null string for no
 * match.
 */
#include "services/execution_host/worker_command_registry.h"

#include <gtest/gtest.h>

namespace {

WorkerCommandRegistry::Entry execution(const char *commandId, const char *sessionId, bool running = false)
{
    auto made = std::make_shared<WorkerCommandExecution>();
    made->commandId = QString::fromLatin1(commandId);
    made->sessionId = QString::fromLatin1(sessionId);
    made->running = running;
    return made;
}

QString lastRunning(const WorkerCommandRegistry &registry, const char *sessionId,
                    const WorkerCommandRegistry::Entry &except = nullptr)
{
    // The exclusion goes in as a raw pointer, so it names one execution object and not an id; the
    // default gives nullptr, which excludes nothing.
    const WorkerCommandRegistry::Entry found = registry.lastRunningOfSession(QString::fromLatin1(sessionId), except.get());
    return found ? found->commandId : QString();
}

} // namespace

TEST(WorkerCommandRegistryTest, FindsTheLastRunningCommandOfASessionInTheOrderIdsFirstCame)
{
    WorkerCommandRegistry registry;
    const auto c1 = execution("c1", "s1", true);
    const auto c2 = execution("c2", "s2", true);
    const auto c3 = execution("c3", "s1");
    registry.insert(QStringLiteral("c1"), c1);
    registry.insert(QStringLiteral("c2"), c2);
    registry.insert(QStringLiteral("c3"), c3);
    EXPECT_EQ(lastRunning(registry, "s1"), QStringLiteral("c1"));
    // c1 is the only running entry of s1 here: c3 went in idle and c2 belongs to s2.
    EXPECT_EQ(lastRunning(registry, "s1", c1), QString());

    registry.setRunning(c3, true);
    EXPECT_EQ(lastRunning(registry, "s1"), QStringLiteral("c3"));
    EXPECT_EQ(lastRunning(registry, "s1", c3), QStringLiteral("c1"));

    // A new execution under an old id keeps the id's place, and is its
    // session's work only while it runs.
    const auto again = execution("c1", "s1", true);
    registry.insert(QStringLiteral("c1"), again);
    EXPECT_EQ(registry.keys(), (QList<QString>{QStringLiteral("c1"), QStringLiteral("c2"), QStringLiteral("c3")}));
    EXPECT_EQ(lastRunning(registry, "s1", c3), QStringLiteral("c1"));
    registry.setRunning(c1, false); // the replaced one no longer counts
    EXPECT_EQ(lastRunning(registry, "s1", c3), QStringLiteral("c1"));

    registry.setRunning(c3, false);
    // Entries are shared pointers, so this compares identity: take must hand back the replacement
    // itself, not an equal execution.
    EXPECT_EQ(registry.take(QStringLiteral("c1")), std::optional<WorkerCommandRegistry::Entry>(again));
    EXPECT_EQ(lastRunning(registry, "s1"), QString());
    EXPECT_EQ(lastRunning(registry, "s2"), QStringLiteral("c2"));
    // take has already removed the id, so there is nothing left to remove; c2 and c3 make up the
    // size of 2.
    EXPECT_FALSE(registry.remove(QStringLiteral("c1")));
    EXPECT_EQ(registry.size(), 2);
}
