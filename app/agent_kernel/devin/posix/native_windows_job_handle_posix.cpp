#include "agent_kernel/devin/native_windows_job_handle.h"

#include "agent_kernel/devin/posix/job_control_group_posix.h"
#include "agent_kernel/devin/posix/orphan_reaper_posix.h"
#include "agent_kernel/devin/posix/process_table_posix.h"

#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// There is no job object here. The agent becomes the leader of its own
// process group, and, where the system lets the application divide its own
// control group, it is born into a control group of its own
// (job_control_group): every process it starts is born there too, and none
// can leave it by clearing its environment, starting a session of its own
// or losing its parent. The group is then the job.
//
// Elsewhere the process group stands in for the job: killing it ends every
// process that stayed in it. Descendants that left it (setsid, a shell with
// job control) are found through their parent links. The agent itself is
// made a child subreaper before its program runs: a descendant whose parent
// exits becomes the agent's child, not the application's, so that whatever
// the agent's tree starts, at any moment of its life, stays linked to the
// agent for as long as the agent runs, however it left its session and its
// environment. Every process found is remembered, so that it stays a member
// once the agent itself is gone; an open job looks at its tree now and then
// (recordMembers) for that. The agent's end hands its children, also those
// no look ever saw, to the application (a child subreaper too): the
// application sees which of its children ended when orphans come to it, and
// keeps those orphans as the agent's tree, and so the orphans that such an
// orphan's end hands on (orphan_reaper::orphansOf). A descendant born and
// cut loose from every link between two looks stays a member that way. An
// orphan is also recognised by a marker variable in the agent's environment
// that every descendant inherits, unless it cleared it. Only the control
// group holds a descendant whose tree below such an orphan is cut from it
// between two looks (a process of it ends and hands its children to the
// application without an end of the application's own child).
//
// Once terminated, a job ends whatever it still finds each time it counts,
// so that processes forked while the close runs end too.

namespace {

using process_table::ProcessEntry;

const char kMarkerVariable[] = "TOVIRA_PROCESS_JOB";

[[noreturn]] void fail(const char *text, int code)
{
    throw std::runtime_error(std::string(text) + std::to_string(code));
}

// QProcess reports a start once exec closes the child's descriptors, a
// moment before the kernel lays out the new program's environment; until
// then the environment reads as empty. A prepared agent always carries the
// marker, so the wait ends as soon as the exec completes.
std::vector<std::string> environmentAfterExec(pid_t pid)
{
    constexpr int kAttempts = 500;
    const timespec pause{0, 1'000'000};
    std::vector<std::string> environment = process_table::environmentOf(pid);
    for (int attempt = 0; environment.empty() && attempt < kAttempts; ++attempt) {
        const auto entry = process_table::readEntry(pid);
        if (!entry || !entry->isAlive())
            break;
        ::nanosleep(&pause, nullptr);
        environment = process_table::environmentOf(pid);
    }
    return environment;
}

class ProcessGroupJobHandle final : public NativeWindowsJobHandle {
public:
    ~ProcessGroupJobHandle() override
    {
        if (!isClosed())
            killOnClose();
        if (m_leader > 0)
            orphan_reaper::release(m_leader);
        // Removed now, or once the killed processes are gone.
        if (m_group)
            job_control_group::remove(*m_group);
    }

    void enableKillOnClose() override { m_killOnClose = true; }

    void assignProcess(std::int64_t processId) override
    {
        if (processId <= 0)
            fail("OpenProcess failed for ACP: ", ESRCH);
        const pid_t pid = pid_t(processId);
        const pid_t group = ::getpgid(pid);
        if (group < 0)
            fail("OpenProcess failed for ACP: ", errno);
        // A process that shares another group (ours, most likely) cannot be
        // held: killing its group would kill far more than the agent.
        if (group != pid)
            fail("OpenProcess failed for ACP: ", EPERM);
        m_leader = pid;
        orphan_reaper::hold(pid);
        if (const auto entry = process_table::readEntry(pid))
            m_leaderStartTime = entry->startTime;
        m_group = job_control_group::adopt(pid);
        if (m_group)
            return;
        const std::string prefix = std::string(kMarkerVariable) + '=';
        for (const std::string &variable : environmentAfterExec(pid)) {
            if (variable.size() > prefix.size() && variable.compare(0, prefix.size(), prefix) == 0)
                m_marker = variable;
        }
    }

    std::uint32_t activeProcessCount() override
    {
        if (m_leader <= 0)
            return 0;
        orphan_reaper::reapNow();
        if (m_group) {
            const std::vector<pid_t> live = job_control_group::processes(*m_group);
            if (m_terminated && !live.empty())
                endGroup();
            return std::uint32_t(live.size());
        }
        if (!process_table::haveProcFileSystem()) {
            if (::kill(-m_leader, 0) == 0)
                return 1;
            if (errno == ESRCH)
                return 0;
            if (errno == EPERM)
                return 1;
            fail("QueryInformationJobObject failed: ", errno);
        }
        std::vector<ProcessEntry> live;
        for (const ProcessEntry &entry : collectTree()) {
            if (entry.isAlive())
                live.push_back(entry);
        }
        if (m_terminated && !live.empty())
            endTree(live);
        return std::uint32_t(live.size());
    }

    void recordMembers() override
    {
        if (m_leader > 0 && !m_group && !m_terminated && process_table::haveProcFileSystem())
            collectTree();
    }

    // Processes here cannot be given an exit code: they end by SIGKILL.
    void terminate(std::uint32_t) override
    {
        if (m_leader <= 0)
            return;
        m_terminated = true;
        const int error = m_group ? endGroup() : endTree(process_table::haveProcFileSystem() ? collectTree()
                                                                                             : std::vector<ProcessEntry>{});
        if (error != 0)
            fail("TerminateJobObject failed: ", error);
    }

protected:
    void closeHandle() override
    {
        killOnClose();
        // Empty once an orderly close has seen the last process go; else
        // removed later, once the killed processes are gone.
        if (m_group)
            job_control_group::remove(*m_group);
    }

private:
    int endGroup()
    {
        // Remembered first, so that the ends are reaped also where the
        // application cannot tell its orphans from QProcess's children.
        for (const pid_t pid : job_control_group::processes(*m_group)) {
            if (const auto entry = process_table::readEntry(pid); entry && pid != m_leader)
                orphan_reaper::expectEnd(pid, entry->startTime);
        }
        return job_control_group::killAll(*m_group);
    }

    // `tree` is collected before the kill: once the group dies, the escaped
    // descendants are reparented and no parent link leads to them any more.
    int endTree(const std::vector<ProcessEntry> &tree)
    {
        int error = 0;
        if (!groupIdWasReused()) {
            if (::kill(-m_leader, SIGKILL) != 0 && errno != ESRCH)
                error = errno;
        }
        for (const ProcessEntry &entry : tree) {
            if (entry.pid != m_leader)
                orphan_reaper::expectEnd(entry.pid, entry.startTime);
            if (entry.group == m_leader || !entry.isAlive())
                continue;
            if (::kill(entry.pid, SIGKILL) != 0 && errno != ESRCH && error == 0)
                error = errno;
        }
        return error;
    }

    // The processes of the tree, dead ones included: the group's members,
    // every member seen before, the orphans the application adopted from
    // the tree, with every process they started since.
    std::vector<ProcessEntry> collectTree()
    {
        // The orphans the application keeps as this tree, asked before the
        // table is read: one that comes later is found by the next call.
        std::map<pid_t, unsigned long long> adopted;
        for (const auto &[pid, startTime] : orphan_reaper::orphansOf(m_leader, m_leaderStartTime))
            adopted.emplace(pid, startTime);
        const std::vector<ProcessEntry> all = process_table::readAllEntries();
        std::map<pid_t, ProcessEntry> members;
        const bool reused = groupIdWasReused(all);
        const auto isIn = [](const std::map<pid_t, unsigned long long> &known, const ProcessEntry &entry) {
            const auto found = known.find(entry.pid);
            return found != known.end() && found->second == entry.startTime;
        };
        for (const ProcessEntry &entry : all) {
            if ((!reused && entry.group == m_leader) || isIn(m_seen, entry) || isIn(adopted, entry)
                || isOwnOrphan(entry))
                members.emplace(entry.pid, entry);
        }
        // Grow by parent links until nothing is added; a deep tree needs
        // one pass per level.
        for (bool grew = true; grew;) {
            grew = false;
            for (const ProcessEntry &entry : all) {
                if (members.count(entry.pid) == 0 && members.count(entry.parent) != 0) {
                    members.emplace(entry.pid, entry);
                    grew = true;
                }
            }
        }
        // Only the living are kept: an open job looks at its tree for as
        // long as the agent runs, and every process it ever started would
        // otherwise stay here.
        std::vector<ProcessEntry> tree;
        std::map<pid_t, unsigned long long> seen;
        for (const auto &[pid, entry] : members) {
            if (entry.isAlive())
                seen.emplace(pid, entry.startTime);
            tree.push_back(entry);
        }
        m_seen = std::move(seen);
        return tree;
    }

    // An orphan of this job's tree that the application adopted, known by
    // the marker it inherited.
    bool isOwnOrphan(const ProcessEntry &entry) const
    {
        if (m_marker.empty() || entry.parent != ::getpid() || entry.pid == m_leader)
            return false;
        const std::vector<std::string> environment = process_table::environmentOf(entry.pid);
        return std::find(environment.begin(), environment.end(), m_marker) != environment.end();
    }

    // After the whole group has exited, its id is free again: a process that
    // now runs under the leader's id with another start time leads someone
    // else's group.
    bool groupIdWasReused(const std::vector<ProcessEntry> &all) const
    {
        for (const ProcessEntry &entry : all) {
            if (entry.pid == m_leader)
                return m_leaderStartTime != 0 && entry.startTime != m_leaderStartTime;
        }
        return false;
    }
    bool groupIdWasReused() const
    {
        const auto entry = process_table::readEntry(m_leader);
        return entry && m_leaderStartTime != 0 && entry->startTime != m_leaderStartTime;
    }

    // What the kill-on-close limit does on Windows when the last handle goes.
    void killOnClose() noexcept
    {
        if (!m_killOnClose || m_leader <= 0)
            return;
        try {
            terminate(1);
        } catch (...) {
            // As on Windows, where the system ends the job when its last
            // handle goes and tells nobody how that went: the destructor
            // runs this and must not throw, and an orderly close has already
            // terminated the tree and waited for it, reporting the failure.
        }
    }

    pid_t m_leader = 0;
    unsigned long long m_leaderStartTime = 0;
    // The job's control group; none where the system offers none.
    std::optional<std::string> m_group;
    // "NAME=value" of the marker in the agent's environment; empty when the
    // agent was started without one, or the job has a control group.
    std::string m_marker;
    bool m_killOnClose = false;
    bool m_terminated = false;
    // Every live member seen so far, by start time.
    std::map<pid_t, unsigned long long> m_seen;
};

} // namespace

std::unique_ptr<NativeWindowsJobHandle> NativeWindowsJobHandle::create()
{
    orphan_reaper::start();
    orphan_reaper::reapNow();
    return std::make_unique<ProcessGroupJobHandle>();
}

void NativeWindowsJobHandle::prepareChild(QProcess &process)
{
    // Before the agent starts, so that nothing it starts can be orphaned
    // past the application.
    orphan_reaper::start();
    static unsigned long long startedAgents = 0;
    QProcessEnvironment environment = process.processEnvironment();
    if (environment.inheritsFromParent())
        environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(kMarkerVariable),
                       QString::number(::getpid()) + QLatin1Char('.') + QString::number(++startedAgents));
    process.setProcessEnvironment(environment);

    std::string groupProcesses;
    if (const auto group = job_control_group::prepare()) {
        groupProcesses = *group + "/cgroup.procs";
        // A child that never started, or that no job took, leaves its group
        // with its QProcess.
        QObject::connect(&process, &QObject::destroyed, [group = *group] { job_control_group::discard(group); });
    }

    // The agent is seen running, so that its end is seen too: what its
    // tree leaves behind then comes to the application as its orphans
    // (orphan_reaper::orphansOf).
    QObject::connect(&process, &QProcess::started, [] { orphan_reaper::noteChildren(); });

    const pid_t application = ::getpid();
    // Runs in the child between fork and exec: system calls only.
    process.setChildProcessModifier([application, groupProcesses] {
        ::setpgid(0, 0);
        bool grouped = false;
        if (!groupProcesses.empty()) {
            // "0" is the writer itself. Should the write fail, the job holds
            // the tree without the group.
            const int fd = ::open(groupProcesses.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd >= 0) {
                grouped = ::write(fd, "0", 1) == 1;
                ::close(fd);
            }
        }
#ifdef __linux__
        // Without a group the agent keeps its orphans as its own children
        // (the attribute survives the exec).
        if (!grouped)
            ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        // A new group no longer gets the terminal's signals, so tie the agent
        // to the application instead. The signal follows the thread that
        // started the child, which is the event loop's thread.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != application)
            ::_exit(127); // the application died before the tie was made
#else
        (void)application;
        (void)grouped;
#endif
    });
}
