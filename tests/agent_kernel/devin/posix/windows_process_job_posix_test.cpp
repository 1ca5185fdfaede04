#include "agent_kernel/devin/windows_process_job.h"

#include "agent_kernel/devin/fake_job_handle.h"

#include "support/event_loop.h"
#include "support/temp_dir.h"

#include <QtCore/QProcess>

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>

namespace {

struct ProcessInfo {
    pid_t pid = 0;
    pid_t parent = 0;
    pid_t group = 0;
    char state = '?';
};

std::optional<ProcessInfo> readProcess(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(file, text))
        return std::nullopt;
    const std::size_t nameEnd = text.rfind(')');
    if (nameEnd == std::string::npos)
        return std::nullopt;
    ProcessInfo info;
    info.pid = pid;
    std::istringstream fields(text.substr(nameEnd + 1));
    fields >> info.state >> info.parent >> info.group;
    return info;
}

bool isGone(pid_t pid)
{
    const auto info = readProcess(pid);
    return !info || info->state == 'Z' || info->state == 'X';
}

// The live processes below root, found through parent links.
std::vector<ProcessInfo> liveDescendantsOf(pid_t root)
{
    std::vector<ProcessInfo> all;
    if (DIR *proc = ::opendir("/proc")) {
        while (const dirent *item = ::readdir(proc)) {
            const pid_t pid = pid_t(std::atoi(item->d_name));
            if (pid > 0) {
                if (const auto info = readProcess(pid); info && !isGone(pid))
                    all.push_back(*info);
            }
        }
        ::closedir(proc);
    }
    std::vector<ProcessInfo> found;
    std::vector<pid_t> frontier{root};
    while (!frontier.empty()) {
        const pid_t parent = frontier.back();
        frontier.pop_back();
        for (const ProcessInfo &info : all) {
            if (info.parent == parent) {
                found.push_back(info);
                frontier.push_back(info.pid);
            }
        }
    }
    return found;
}

struct TreeCase {
    const char *name;
    const char *script;
    std::size_t descendants;
    // Descendants that moved to a session of their own.
    std::size_t escaped;
    // The agent itself died before the close, leaving its children behind.
    bool agentDiesFirst;
};

// Names the row in test output instead of dumping its bytes.
void PrintTo(const TreeCase &row, std::ostream *out)
{
    *out << row.name;
}

class ProcessJobFixture {
protected:
    ~ProcessJobFixture()
    {
        // Whatever a failed test left running.
        for (const pid_t pid : m_seen) {
            if (!isGone(pid))
                ::kill(pid, SIGKILL);
        }
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    // Starts sh -c script, with $0 set to `name`, ready for a job. Returns
    // the agent's process id.
    pid_t startScript(const char *script, const QString &name = QStringLiteral("sh"))
    {
        WindowsProcessJob::prepareChild(m_process);
        m_process.start(QStringLiteral("sh"), {QStringLiteral("-c"), QString::fromUtf8(script), name});
        if (!m_process.waitForStarted(5000)) {
            ADD_FAILURE() << "sh did not start";
            return 0;
        }
        const pid_t leader = pid_t(m_process.processId());
        m_seen.push_back(leader);
        return leader;
    }

    // Starts the script and waits until the tree has the expected shape.
    // Returns the agent's process id.
    pid_t startTree(const char *script, std::size_t descendants, std::size_t escaped)
    {
        const pid_t leader = startScript(script);
        if (leader == 0)
            return 0;
        std::vector<ProcessInfo> tree;
        const bool shaped = waitUntil([&] {
            tree = liveDescendantsOf(leader);
            const auto outside = std::count_if(tree.begin(), tree.end(),
                                               [&](const ProcessInfo &info) { return info.group != leader; });
            return tree.size() == descendants && std::size_t(outside) == escaped;
        });
        for (const ProcessInfo &info : tree)
            m_seen.push_back(info.pid);
        EXPECT_TRUE(shaped) << "the tree of " << script << " has " << tree.size() << " descendants";
        return leader;
    }

    void expectTreeGone()
    {
        for (const pid_t pid : m_seen)
            EXPECT_TRUE(isGone(pid)) << "process " << pid << " survived";
    }

    bool treeIsGone() const
    {
        return std::all_of(m_seen.begin(), m_seen.end(), isGone);
    }

    QProcess m_process;
    std::vector<pid_t> m_seen;
};

class WindowsProcessJobTree : public ProcessJobFixture, public ::testing::TestWithParam<TreeCase> {};
class WindowsProcessJobOrphan : public ProcessJobFixture, public ::testing::TestWithParam<bool> {};
class WindowsProcessJobProcessTest : public ProcessJobFixture, public ::testing::Test {};

} // namespace

TEST_P(WindowsProcessJobTree, CloseEndsTheWholeTreeOnceForEveryCaller)
{
    const TreeCase &row = GetParam();
    const pid_t leader = startTree(row.script, row.descendants, row.escaped);
    ASSERT_GT(leader, 0);
    auto log = std::make_shared<FakeJobHandle::Log>();
    auto handle = std::make_unique<FakeJobHandle>(log, Clock::system(), NativeWindowsJobHandle::create());
    FakeJobHandle *observed = handle.get();
    const auto job = waitForTask(WindowsProcessJob::attach(std::move(handle), leader));
    // The second caller arrives while the first close is surely under way.
    std::optional<QCoro::Task<void>> second;
    observed->onCount = [&] {
        if (!second)
            second = job->close();
    };
    if (row.agentDiesFirst) {
        ::kill(leader, SIGKILL);
        ASSERT_TRUE(waitUntil([&] { return m_process.state() == QProcess::NotRunning; }));
    }

    // Without a failure, the tree ended within the job's limit; how the
    // limit is counted is tested on the virtual clock.
    auto first = job->close();
    ASSERT_TRUE(second.has_value());
    EXPECT_NO_THROW(waitForTask(std::move(first)));
    EXPECT_NO_THROW(waitForTask(std::move(*second)));

    expectTreeGone();
    EXPECT_EQ(std::count(log->calls.begin(), log->calls.end(), "terminate"), 1);
    EXPECT_EQ(std::count(log->calls.begin(), log->calls.end(), "close"), 1);
    EXPECT_TRUE(log->closed);
    EXPECT_TRUE(waitUntil([&] { return m_process.state() == QProcess::NotRunning; }));
    EXPECT_EQ(m_process.exitStatus(), QProcess::CrashExit);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowsProcessJobTree,
    ::testing::Values(TreeCase{"TwoChildren", "sleep 600 & sleep 600 & wait", 2, 0, false},
                      TreeCase{"ChildrenInTheirOwnSession",
                               "setsid sh -c 'sleep 600 & wait' & sleep 600 & wait", 3, 2, false},
                      TreeCase{"OrphansOfADeadAgent", "sleep 600 & sleep 600 & wait", 2, 0, true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(WindowsProcessJobProcessTest, DroppingAnOpenJobEndsTheTree)
{
    ASSERT_GT(startTree("setsid sleep 600 & sleep 600 & wait", 2, 1), 0);
    auto job = waitForTask(WindowsProcessJob::attach(m_process));
    job.reset();
    // Nothing waits for the kill here, unlike a close.
    EXPECT_TRUE(waitUntil([&] { return treeIsGone(); }));
    expectTreeGone();
    EXPECT_TRUE(waitUntil([&] { return m_process.state() == QProcess::NotRunning; }));
}

TEST_F(WindowsProcessJobProcessTest, AttachRefusesProcessesItCannotHold)
{
    const QString gone = QStringLiteral("OpenProcess failed for ACP: ") + QString::number(ESRCH);

    // Exited and reaped: the handle is closed before the failure is raised.
    WindowsProcessJob::prepareChild(m_process);
    m_process.start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("exit 0")});
    ASSERT_TRUE(m_process.waitForStarted(5000));
    const pid_t reaped = pid_t(m_process.processId());
    ASSERT_TRUE(m_process.waitForFinished(5000));
    auto log = std::make_shared<FakeJobHandle::Log>();
    auto handle = std::make_unique<FakeJobHandle>(log, Clock::system(), NativeWindowsJobHandle::create());
    EXPECT_EQ(waitForError(WindowsProcessJob::attach(std::move(handle), reaped)), gone);
    EXPECT_TRUE(log->closed);

    // No longer running: there is no process id at all.
    EXPECT_EQ(waitForError(WindowsProcessJob::attach(m_process)), gone);

    // Started without preparation, it shares the test's own process group;
    // holding that group would make a close kill the test itself.
    QProcess unprepared;
    unprepared.start(QStringLiteral("sleep"), {QStringLiteral("600")});
    ASSERT_TRUE(unprepared.waitForStarted(5000));
    EXPECT_EQ(waitForError(WindowsProcessJob::attach(unprepared)),
              QStringLiteral("OpenProcess failed for ACP: ") + QString::number(EPERM));
    unprepared.kill();
    unprepared.waitForFinished(5000);
}

// The middle process of a double fork starts the grandchild in a session of
// its own and exits, so no parent link leads from the agent to the grandchild
// any more; the grandchild leaves its id in the file named by $0. The agent
// waits for the middle process and then lives on.
TEST_P(WindowsProcessJobOrphan, CloseEndsAndReapsADescendantWhoseParentExited)
{
    const bool agentDiesFirst = GetParam();
    TempDir dir;
    const QString pidFile = dir.filePath(QStringLiteral("grandchild.pid"));
    const pid_t leader = startScript(
        R"(setsid sh -c 'sleep 600 & echo $! > "$0.part" && mv "$0.part" "$0"' "$0" & wait; exec sleep 600)",
        pidFile);
    ASSERT_GT(leader, 0);
    const auto job = waitForTask(WindowsProcessJob::attach(m_process));

    pid_t grandchild = 0;
    const bool unlinked = waitUntil([&] {
        if (grandchild == 0 && dir.exists(QStringLiteral("grandchild.pid")))
            grandchild = pid_t(dir.read(QStringLiteral("grandchild.pid")).trimmed().toInt());
        if (grandchild <= 0 || isGone(grandchild))
            return false;
        const auto linked = liveDescendantsOf(leader);
        return std::none_of(linked.begin(), linked.end(), [&](const ProcessInfo &info) { return info.pid == grandchild; });
    });
    if (grandchild > 0)
        m_seen.push_back(grandchild);
    ASSERT_TRUE(unlinked) << "the grandchild did not lose its link to the agent";
    if (agentDiesFirst) {
        ::kill(leader, SIGKILL);
        ASSERT_TRUE(waitUntil([&] { return m_process.state() == QProcess::NotRunning; }));
    }

    EXPECT_NO_THROW(waitForTask(job->close()));

    EXPECT_TRUE(isGone(grandchild)) << "the grandchild survived the close";
    // Reaped, not left behind as a zombie of the application.
    EXPECT_TRUE(waitUntil([&] { return !readProcess(grandchild); }));
    expectTreeGone();
    // The agent's own exit is still QProcess's to collect.
    EXPECT_TRUE(waitUntil([&] { return m_process.state() == QProcess::NotRunning; }));
    EXPECT_EQ(m_process.exitStatus(), QProcess::CrashExit);
}

INSTANTIATE_TEST_SUITE_P(Cases, WindowsProcessJobOrphan, ::testing::Values(false, true),
                         [](const auto &info) { return std::string(info.param ? "AgentDiesFirst" : "AgentAlive"); });
