#include "agent_kernel/devin/windows_process_job.h"

#include "agent_kernel/acp/process_devin_acp_transport.h"
#include "agent_kernel/devin/fake_job_handle.h"
#include "agent_kernel/devin/posix/job_control_group_posix.h"
#include "agent_kernel/devin/posix/orphan_reaper_posix.h"
#include "core/virtual_clock.h"

#include "support/event_loop.h"
#include "support/temp_dir.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <tuple>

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

// How a job holds its tree: in a control group of its own, or, where the
// system offers none, by its process group and the parent links.
enum class Holding { controlGroup, processGroup };

std::string holdingName(Holding holding)
{
    return holding == Holding::controlGroup ? "ControlGroup" : "ProcessGroup";
}

// Jobs made while it lives hold their trees the given way.
class HoldingScope {
public:
    explicit HoldingScope(Holding holding) { job_control_group::setEnabled(holding == Holding::controlGroup); }
    ~HoldingScope() { job_control_group::setEnabled(true); }
    HoldingScope(const HoldingScope &) = delete;
    HoldingScope &operator=(const HoldingScope &) = delete;
};

// The live processes, of any parent, whose arguments include `argument`: a
// number no other test uses, given to every sleeper a test starts, finds
// them all, however they left the tree.
std::vector<pid_t> liveProcessesWithArgument(const std::string &argument)
{
    std::vector<pid_t> found;
    if (DIR *proc = ::opendir("/proc")) {
        while (const dirent *item = ::readdir(proc)) {
            const pid_t pid = pid_t(std::atoi(item->d_name));
            if (pid <= 0 || isGone(pid))
                continue;
            // Read through the stream, never straight from its buffer: any
            // process on the machine may end and be reaped between the open
            // and the read, and the failed read (ESRCH) that the buffer would
            // throw, the stream only records.
            std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
            bool named = false;
            for (std::string each; !named && std::getline(file, each, '\0');)
                named = each == argument;
            if (named)
                found.push_back(pid);
        }
        ::closedir(proc);
    }
    return found;
}

// A sleep argument of its own for each use: seconds with a fraction that
// names the test process and a counter.
std::string uniqueSleep()
{
    static int made = 0;
    return std::to_string(600 + ++made) + '.' + std::to_string(::getpid());
}

// The zombies among this process's children.
std::size_t ownZombies()
{
    std::size_t zombies = 0;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        std::ifstream file(tasks.filePath(task + QStringLiteral("/children")).toStdString());
        pid_t child = 0;
        while (file >> child) {
            if (const auto info = readProcess(child); info && info->state == 'Z')
                ++zombies;
        }
    }
    return zombies;
}

// The script with {sh}, {sleep}, {setsid} and {env} replaced by the full
// paths of the programs (a cleared environment has no PATH), and {n} by the
// test's own sleep argument.
QString withPrograms(QString script, const std::string &sleepArgument = {})
{
    for (const char *name : {"sh", "sleep", "setsid", "env"}) {
        const QString program = QStandardPaths::findExecutable(QString::fromLatin1(name));
        script.replace(QLatin1Char('{') + QLatin1String(name) + QLatin1Char('}'), program);
    }
    return script.replace(QStringLiteral("{n}"), QString::fromStdString(sleepArgument));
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
    explicit ProcessJobFixture(Holding holding = Holding::controlGroup)
        : m_holding(holding)
        , m_scope(holding)
    {
    }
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

    // The agent's control group, when the job is to hold the tree in one;
    // none when it is not, or when the system offers none (the caller skips).
    std::optional<std::string> expectedGroup(pid_t leader) const
    {
        if (m_holding != Holding::controlGroup)
            return std::nullopt;
        return job_control_group::jobGroupOf(leader);
    }

    Holding m_holding;
    HoldingScope m_scope;
    QProcess m_process;
    std::vector<pid_t> m_seen;
};

#define SKIP_WITHOUT_CONTROL_GROUP(group)                                                                              \
    if (m_holding == Holding::controlGroup && !(group))                                                                \
    GTEST_SKIP() << "the system offers this user no control group to divide"

template<typename Row>
class HeldWays : public ProcessJobFixture, public ::testing::TestWithParam<std::tuple<Holding, Row>> {
protected:
    HeldWays()
        : ProcessJobFixture(std::get<0>(this->GetParam()))
    {
    }
    const Row &row() const { return std::get<1>(this->GetParam()); }
};

class WindowsProcessJobTree : public HeldWays<TreeCase> {};
class WindowsProcessJobOrphan : public HeldWays<bool> {};
class WindowsProcessJobProcessTest : public ProcessJobFixture, public ::testing::TestWithParam<Holding> {
protected:
    WindowsProcessJobProcessTest()
        : ProcessJobFixture(GetParam())
    {
    }
};

template<typename Row>
std::string heldWayName(const ::testing::TestParamInfo<std::tuple<Holding, Row>> &info, const std::string &row)
{
    return holdingName(std::get<0>(info.param)) + "_" + row;
}

const auto kBothWays = ::testing::Values(Holding::controlGroup, Holding::processGroup);

} // namespace

TEST_P(WindowsProcessJobTree, CloseEndsTheWholeTreeOnceForEveryCaller)
{
    const TreeCase &row = this->row();
    const pid_t leader = startTree(row.script, row.descendants, row.escaped);
    ASSERT_GT(leader, 0);
    const auto group = expectedGroup(leader);
    SKIP_WITHOUT_CONTROL_GROUP(group);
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
    if (group) {
        EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(*group))) << "the control group is left behind";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowsProcessJobTree,
    ::testing::Combine(kBothWays,
                       ::testing::Values(TreeCase{"TwoChildren", "sleep 600 & sleep 600 & wait", 2, 0, false},
                                         TreeCase{"ChildrenInTheirOwnSession",
                                                  "setsid sh -c 'sleep 600 & wait' & sleep 600 & wait", 3, 2, false},
                                         TreeCase{"OrphansOfADeadAgent", "sleep 600 & sleep 600 & wait", 2, 0, true})),
    [](const auto &info) { return heldWayName(info, std::get<1>(info.param).name); });

TEST_P(WindowsProcessJobProcessTest, DroppingAnOpenJobEndsTheTree)
{
    const pid_t leader = startTree("setsid sleep 600 & sleep 600 & wait", 2, 1);
    ASSERT_GT(leader, 0);
    SKIP_WITHOUT_CONTROL_GROUP(expectedGroup(leader));
    auto job = waitForTask(WindowsProcessJob::attach(m_process));
    job.reset();
    // Nothing waits for the kill here, unlike a close.
    EXPECT_TRUE(waitUntil([&] { return treeIsGone(); }));
    expectTreeGone();
    EXPECT_TRUE(waitUntil([&] { return m_process.state() == QProcess::NotRunning; }));
}

TEST_P(WindowsProcessJobProcessTest, AttachRefusesProcessesItCannotHold)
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
// its own and exits, so the grandchild loses its parent: it is adopted by the
// agent (a job without a control group makes the agent a child subreaper) or
// by the application; the grandchild leaves its id in the file named by $0.
// The agent waits for the middle process and then lives on.
TEST_P(WindowsProcessJobOrphan, CloseEndsAndReapsADescendantWhoseParentExited)
{
    const bool agentDiesFirst = row();
    TempDir dir;
    const QString pidFile = dir.filePath(QStringLiteral("grandchild.pid"));
    const pid_t leader = startScript(
        R"(setsid sh -c 'sleep 600 & echo $! > "$0.part" && mv "$0.part" "$0"' "$0" & wait; exec sleep 600)",
        pidFile);
    ASSERT_GT(leader, 0);
    SKIP_WITHOUT_CONTROL_GROUP(expectedGroup(leader));
    const auto job = waitForTask(WindowsProcessJob::attach(m_process));

    pid_t grandchild = 0;
    const bool orphaned = waitUntil([&] {
        if (grandchild == 0 && dir.exists(QStringLiteral("grandchild.pid")))
            grandchild = pid_t(dir.read(QStringLiteral("grandchild.pid")).trimmed().toInt());
        const auto info = grandchild > 0 && !isGone(grandchild) ? readProcess(grandchild) : std::nullopt;
        return info && (info->parent == leader || info->parent == ::getpid());
    });
    if (grandchild > 0)
        m_seen.push_back(grandchild);
    ASSERT_TRUE(orphaned) << "the grandchild did not lose its parent";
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

INSTANTIATE_TEST_SUITE_P(Cases, WindowsProcessJobOrphan, ::testing::Combine(kBothWays, ::testing::Values(false, true)),
                         [](const auto &info) {
                             return heldWayName(info, std::get<1>(info.param) ? "AgentDiesFirst" : "AgentAlive");
                         });

INSTANTIATE_TEST_SUITE_P(Cases, WindowsProcessJobProcessTest, kBothWays,
                         [](const auto &info) { return holdingName(info.param); });

namespace {

// A descendant that leaves everything a process can leave: its session, its
// environment (and with it the job's marker variable), its parent. `$0` is
// the file it writes its process id to; the agent lives on.
struct EscapeCase {
    const char *name;
    const char *script;
};

void PrintTo(const EscapeCase &row, std::ostream *out)
{
    *out << row.name;
}

class WindowsProcessJobEscape : public ProcessJobFixture, public ::testing::TestWithParam<EscapeCase> {};

// Many processes forked while the close runs, some leaving the session and
// the environment. `$0` is a file the agent creates once it is forking.
struct StormCase {
    const char *name;
    Holding holding;
    const char *script;
};

void PrintTo(const StormCase &row, std::ostream *out)
{
    *out << row.name;
}

class WindowsProcessJobStorm : public ProcessJobFixture, public ::testing::TestWithParam<StormCase> {
protected:
    WindowsProcessJobStorm()
        : ProcessJobFixture(GetParam().holding)
    {
    }
};

class WindowsProcessJobAcpDispose : public ProcessJobFixture, public ::testing::TestWithParam<Holding> {
protected:
    WindowsProcessJobAcpDispose()
        : ProcessJobFixture(GetParam())
    {
    }
};

} // namespace

TEST_P(WindowsProcessJobEscape, CloseEndsADescendantThatLeftEverything)
{
    TempDir dir;
    const std::string sleep = uniqueSleep();
    const QString pidFile = dir.filePath(QStringLiteral("escaped.pid"));
    const pid_t leader = startScript(withPrograms(QString::fromUtf8(GetParam().script), sleep).toUtf8().constData(),
                                     pidFile);
    ASSERT_GT(leader, 0);
    const auto group = expectedGroup(leader);
    SKIP_WITHOUT_CONTROL_GROUP(group);
    const auto job = waitForTask(WindowsProcessJob::attach(m_process));

    pid_t escaped = 0;
    ASSERT_TRUE(waitUntil([&] {
        if (escaped == 0 && dir.exists(QStringLiteral("escaped.pid")))
            escaped = pid_t(dir.read(QStringLiteral("escaped.pid")).trimmed().toInt());
        const auto info = escaped > 0 ? readProcess(escaped) : std::nullopt;
        // Adopted by the application once the process that started it is gone.
        return info && info->parent == ::getpid();
    })) << "the descendant did not lose its parent";
    m_seen.push_back(escaped);
    const auto linked = liveDescendantsOf(leader);
    ASSERT_TRUE(std::none_of(linked.begin(), linked.end(), [&](const ProcessInfo &info) { return info.pid == escaped; }));

    EXPECT_NO_THROW(waitForTask(job->close()));

    EXPECT_EQ(liveProcessesWithArgument(sleep), std::vector<pid_t>{});
    EXPECT_TRUE(waitUntil([&] { return !readProcess(escaped); })) << "the descendant is left a zombie";
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(*group)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowsProcessJobEscape,
    ::testing::Values(
        EscapeCase{"NewSessionEmptyEnvironment",
                   R"({setsid} {env} -i {sh} -c '{sleep} {n} & echo $! > "$0"; exit 0' "$0"; wait; exec {sleep} 600)"},
        EscapeCase{"MarkerUnset",
                   R"({setsid} {sh} -c 'unset TOVIRA_PROCESS_JOB; {sleep} {n} & echo $! > "$0"' "$0"; wait; exec {sleep} 600)"},
        EscapeCase{"DaemonUnderEmptyEnvironment",
                   R"({env} -i {sh} -c '{setsid} {sh} -c "cd /; {sleep} {n} </dev/null >/dev/null 2>&1 & echo \$! > \"\$0\"" "$0" & exit 0' "$0"; wait; exec {sleep} 600)"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_P(WindowsProcessJobStorm, CloseWhileTheTreeForksEndsEverythingAndSucceeds)
{
    TempDir dir;
    const std::string sleep = uniqueSleep();
    const QString forking = dir.filePath(QStringLiteral("forking"));
    const pid_t leader = startScript(withPrograms(QString::fromUtf8(GetParam().script), sleep).toUtf8().constData(),
                                     forking);
    ASSERT_GT(leader, 0);
    const auto group = expectedGroup(leader);
    SKIP_WITHOUT_CONTROL_GROUP(group);
    const auto job = waitForTask(WindowsProcessJob::attach(m_process));
    ASSERT_TRUE(waitUntil([&] { return dir.exists(QStringLiteral("forking")); }));

    const std::optional<QString> failure = waitForError(job->close());

    EXPECT_EQ(failure, std::nullopt);
    const std::vector<pid_t> left = liveProcessesWithArgument(sleep);
    m_seen.insert(m_seen.end(), left.begin(), left.end());
    EXPECT_EQ(left.size(), 0u) << "of the processes forked while closing";
    EXPECT_TRUE(waitUntil([&] { return m_process.state() == QProcess::NotRunning; }));
    if (group) {
        EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(*group)));
    }
}

// Three loops fork 100 sleepers each; the first fork makes the file.
#define STORM_OF(start) "storm() { i=0; while [ $i -lt 100 ]; do " start " & i=$((i+1)); done; wait; }; " \
                        "storm & storm & storm & {sleep} 0.01; : > \"$0\"; wait"

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowsProcessJobStorm,
    ::testing::Values(StormCase{"ControlGroup_Plain", Holding::controlGroup, STORM_OF("{sleep} {n}")},
                      StormCase{"ControlGroup_NewSessionEmptyEnvironment", Holding::controlGroup,
                                STORM_OF("{setsid} {env} -i {sleep} {n}")},
                      StormCase{"ProcessGroup_Plain", Holding::processGroup, STORM_OF("{sleep} {n}")},
                      StormCase{"ProcessGroup_NewSession", Holding::processGroup, STORM_OF("{setsid} {sleep} {n}")}),
    [](const auto &info) { return std::string(info.param.name); });

#undef STORM_OF

// An ACP agent that keeps forking while it is disposed of: the transport's
// close (standard input closed, the tree killed, the job closed) leaves
// nothing of it alive.
TEST_P(WindowsProcessJobAcpDispose, AgentThatForksWhileDisposedLeavesNothing)
{
    TempDir dir;
    const std::string sleep = uniqueSleep();
    const QString forking = dir.filePath(QStringLiteral("forking"));
    auto process = std::make_unique<QProcess>();
    WindowsProcessJob::prepareChild(*process);
    const QString script = withPrograms(
        QStringLiteral(R"(i=0; while [ $i -lt 3000 ]; do {sleep} {n} & i=$((i+1)); [ $i -eq 20 ] && : > "$0"; done; wait)"),
        sleep);
    process->start(QStandardPaths::findExecutable(QStringLiteral("sh")), {QStringLiteral("-c"), script, forking});
    ASSERT_TRUE(process->waitForStarted(5000));
    const pid_t leader = pid_t(process->processId());
    const auto group = expectedGroup(leader);
    SKIP_WITHOUT_CONTROL_GROUP(group);
    const auto transport = waitForTask(ProcessDevinAcpTransport::attach(std::move(process)));
    ASSERT_TRUE(waitUntil([&] { return dir.exists(QStringLiteral("forking")); }));

    EXPECT_EQ(waitForError(transport->close()), std::nullopt);

    const std::vector<pid_t> left = liveProcessesWithArgument(sleep);
    m_seen.insert(m_seen.end(), left.begin(), left.end());
    EXPECT_EQ(left.size(), 0u) << "of the processes the agent forked";
}

INSTANTIATE_TEST_SUITE_P(Cases, WindowsProcessJobAcpDispose, kBothWays,
                         [](const auto &info) { return holdingName(info.param); });

namespace {

// Without a control group: a descendant that leaves every link it can (its
// session, its environment or just the job's marker, its parent) at some
// moment of the agent's life. The agent starts the escape once "$0.go"
// exists; the escaped sleeper leaves its id in "$0".
struct LateEscapeShape {
    const char *name;
    const char *escape;
};

// When the escape comes: after the open job has looked at its tree for a
// while (or not at all), and whether the agent then dies before the close.
struct LateEscapeTiming {
    const char *name;
    std::chrono::milliseconds after;
    bool agentDiesFirst;
};

void PrintTo(const LateEscapeShape &row, std::ostream *out)
{
    *out << row.name;
}

void PrintTo(const LateEscapeTiming &row, std::ostream *out)
{
    *out << row.name;
}

class WindowsProcessJobLateEscape : public ProcessJobFixture,
                                    public ::testing::TestWithParam<std::tuple<LateEscapeShape, LateEscapeTiming>> {
protected:
    WindowsProcessJobLateEscape()
        : ProcessJobFixture(Holding::processGroup)
    {
    }
};

} // namespace

TEST_P(WindowsProcessJobLateEscape, CloseEndsADescendantThatLeftEverythingAtAnyMomentOfTheAgentsLife)
{
    const auto &[shape, timing] = GetParam();
    TempDir dir;
    const std::string sleep = uniqueSleep();
    const QString pidFile = dir.filePath(QStringLiteral("escaped.pid"));
    const QString script =
        withPrograms(QStringLiteral(R"(while [ ! -e "$0.go" ]; do {sleep} 0.01; done; )") + QString::fromUtf8(shape.escape)
                         + QStringLiteral("; wait; exec {sleep} 600"),
                     sleep);
    const pid_t leader = startScript(script.toUtf8().constData(), pidFile);
    ASSERT_GT(leader, 0);
    VirtualClock clock;
    const auto job = waitForTask(WindowsProcessJob::attach(m_process, clock));
    // The job looks at its tree every interval while the agent runs.
    for (auto looked = std::chrono::milliseconds(0); looked < timing.after; looked += WindowsProcessJob::kMemberWatchInterval)
        clock.advance(WindowsProcessJob::kMemberWatchInterval);

    dir.write(QStringLiteral("escaped.pid.go"), "");
    pid_t escaped = 0;
    ASSERT_TRUE(waitUntil([&] {
        if (escaped == 0 && dir.exists(QStringLiteral("escaped.pid")))
            escaped = pid_t(dir.read(QStringLiteral("escaped.pid")).trimmed().toInt());
        const auto info = escaped > 0 ? readProcess(escaped) : std::nullopt;
        // The processes between it and the agent are gone.
        return info && (info->parent == leader || info->parent == ::getpid());
    })) << "the descendant did not lose its parent";
    m_seen.push_back(escaped);
    ASSERT_NE(readProcess(escaped)->group, leader);
    if (timing.agentDiesFirst) {
        clock.advance(WindowsProcessJob::kMemberWatchInterval);
        ::kill(leader, SIGKILL);
        ASSERT_TRUE(waitUntil([&] { return m_process.state() == QProcess::NotRunning; }));
    }

    const auto closed = startTask(job->close());
    ASSERT_TRUE(waitUntil([&] {
        clock.advance(std::chrono::milliseconds(20));
        return closed->done;
    }));
    EXPECT_FALSE(closed->error) << errorMessage(closed->error).toStdString();
    EXPECT_EQ(liveProcessesWithArgument(sleep), std::vector<pid_t>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowsProcessJobLateEscape,
    ::testing::Combine(
        ::testing::Values(
            LateEscapeShape{"NewSessionEmptyEnvironment",
                            R"({setsid} {env} -i {sh} -c '{sleep} {n} & echo $! > "$0.part" && mv "$0.part" "$0"' "$0")"},
            LateEscapeShape{"MarkerUnset",
                            R"({setsid} {sh} -c 'unset TOVIRA_PROCESS_JOB; {sleep} {n} & echo $! > "$0.part" && mv "$0.part" "$0"' "$0")"},
            LateEscapeShape{"DaemonUnderEmptyEnvironment",
                            R"({env} -i {sh} -c '{setsid} {sh} -c "cd /; {sleep} {n} </dev/null >/dev/null 2>&1 & echo \$! > \"\$0.part\" && mv \"\$0.part\" \"\$0\"" "$0" & exit 0' "$0")"}),
        ::testing::Values(LateEscapeTiming{"AtOnce", std::chrono::milliseconds(0), false},
                          LateEscapeTiming{"After1500ms", std::chrono::milliseconds(1500), false},
                          LateEscapeTiming{"After4s", std::chrono::milliseconds(4000), false},
                          LateEscapeTiming{"After4sThenTheAgentDies", std::chrono::milliseconds(4000), true})),
    [](const auto &info) {
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

namespace {

// Without a control group: descendants that leave every link (their session,
// their environment with the job's marker, their parent) and lose their agent
// before the job has looked at its tree since. The agent makes one escape
// each time "$0.go<i>" appears; an escape's sleeper is first the agent's
// orphan, then, once the agent ends, the application's.
struct UnseenEscapeCase {
    const char *name;
    const char *script;
    int escapes;
    // How long the job runs after each escape, in the job's own time.
    std::chrono::milliseconds pace;
};

void PrintTo(const UnseenEscapeCase &row, std::ostream *out)
{
    *out << row.name;
}

class WindowsProcessJobUnseenEscape : public ProcessJobFixture, public ::testing::TestWithParam<UnseenEscapeCase> {
protected:
    WindowsProcessJobUnseenEscape()
        : ProcessJobFixture(Holding::processGroup)
    {
    }
};

#define ESCAPE(then) "{setsid} {env} -i {sh} -c '{sleep} {n} & " then "' $$"
#define WAIT_FOR(file) "while [ ! -e \"$0." file "\" ]; do {sleep} 0.01; done; "

} // namespace

TEST_P(WindowsProcessJobUnseenEscape, CloseEndsDescendantsThatLostTheirAgentBeforeTheJobLooked)
{
    const UnseenEscapeCase &row = GetParam();
    TempDir dir;
    const std::string sleep = uniqueSleep();
    const QString base = dir.filePath(QStringLiteral("agent"));
    const pid_t leader = startScript(withPrograms(QString::fromUtf8(row.script), sleep).toUtf8().constData(), base);
    ASSERT_GT(leader, 0);
    VirtualClock clock;
    const auto job = waitForTask(WindowsProcessJob::attach(m_process, clock));

    std::vector<pid_t> sleepers;
    for (int i = 0; i < row.escapes; ++i) {
        dir.write(QStringLiteral("agent.go%1").arg(i), "");
        ASSERT_TRUE(waitUntil([&] { return int((sleepers = liveProcessesWithArgument(sleep)).size()) == i + 1; }))
            << "escape " << i;
        clock.advance(row.pace);
    }
    m_seen.insert(m_seen.end(), sleepers.begin(), sleepers.end());
    ASSERT_TRUE(waitUntil([&] { return m_process.state() == QProcess::NotRunning; })) << "the agent did not end";
    ASSERT_TRUE(waitUntil([&] {
        return std::all_of(sleepers.begin(), sleepers.end(), [](pid_t pid) {
            const auto info = readProcess(pid);
            return info && info->parent == ::getpid();
        });
    })) << "the escaped descendants did not come to the application";

    const auto closed = startTask(job->close());
    ASSERT_TRUE(waitUntil([&] {
        clock.advance(std::chrono::milliseconds(20));
        return closed->done;
    }));
    EXPECT_FALSE(closed->error) << errorMessage(closed->error).toStdString();
    EXPECT_EQ(liveProcessesWithArgument(sleep), std::vector<pid_t>{});
    EXPECT_TRUE(waitUntil([&] {
        return std::none_of(sleepers.begin(), sleepers.end(), [](pid_t pid) { return readProcess(pid).has_value(); });
    })) << "an escaped descendant is left a zombie";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowsProcessJobUnseenEscape,
    ::testing::Values(
        UnseenEscapeCase{"ItKillsItsAgent", WAIT_FOR("go0") ESCAPE("kill -9 \"$0\"") "; exec {sleep} 600", 1,
                         std::chrono::milliseconds(0)},
        UnseenEscapeCase{"TheAgentExitsJustAfter", WAIT_FOR("go0") ESCAPE("exit 0") "; exit 0", 1,
                         std::chrono::milliseconds(0)},
        UnseenEscapeCase{"TenWhileTheJobLooksThenTheAgentExits",
                         "i=0; while [ $i -lt 10 ]; do " WAIT_FOR("go$i") ESCAPE("exit 0") "; i=$((i+1)); done; exit 0",
                         10, std::chrono::milliseconds(100)},
        UnseenEscapeCase{"AtTheAgentsStartThenItExits", ESCAPE("exit 0") "; " WAIT_FOR("go0") "exit 0", 1,
                         std::chrono::milliseconds(0)}),
    [](const auto &info) { return std::string(info.param.name); });

#undef ESCAPE
#undef WAIT_FOR

// The application is the subreaper of everything it starts, also of
// children no job holds: their orphans come to it, nothing else waits for
// them, and they are reaped as soon as they end, while the children that
// QProcess started keep their own exit status for QProcess.
TEST(OrphanReaperTest, ReapsTheOrphansOfPlainChildrenAndLeavesQProcessItsOwn)
{
    orphan_reaper::start();
    constexpr int kChildren = 20;
    // A fifth of a second, told from every other sleeper by its digits.
    const std::string sleep = "0.2" + std::to_string(::getpid());
    std::vector<std::unique_ptr<QProcess>> children;
    for (int i = 0; i < kChildren; ++i) {
        auto child = std::make_unique<QProcess>();
        child->start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("sleep %1 & exit %2")
                                                                      .arg(QString::fromStdString(sleep))
                                                                      .arg(i % 7)});
        children.push_back(std::move(child));
    }
    for (int i = 0; i < kChildren; ++i) {
        QProcess &child = *children[std::size_t(i)];
        ASSERT_TRUE(waitUntil([&] { return child.state() == QProcess::NotRunning; }));
        EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << "child " << i;
        EXPECT_EQ(child.exitCode(), i % 7) << "child " << i;
    }
    // The sleepers end on their own, in real time; only the reaper can
    // collect them.
    EXPECT_TRUE(waitUntil([&] { return liveProcessesWithArgument(sleep).empty() && ownZombies() == 0; }))
        << ownZombies() << " zombies left";
}
