#include "agent_kernel/devin/native_windows_job_handle.h"

#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

// There is no job object here. The agent becomes the leader of its own
// process group, and the group stands in for the job: killing the group ends
// every process that stayed in it. Descendants that left the group (setsid,
// a shell with job control) are found through their parent links, and are
// killed and counted one by one.
//
// A descendant whose parent exits would be handed to init, and the parent
// links to the agent would break. The application is therefore a child
// subreaper: such orphans become its own children. Which job an orphan came
// from is told by a marker variable that the agent's environment carries and
// every descendant inherits, the way a job object holds every process started
// inside it. The orphans that a job ends are reaped by the job, since nothing
// else waits for them; QProcess waits only for the children it started.

namespace {

const char kMarkerVariable[] = "TOVIRA_PROCESS_JOB";

[[noreturn]] void fail(const char *text, int code)
{
    throw std::runtime_error(std::string(text) + std::to_string(code));
}

struct ProcessEntry {
    pid_t pid = 0;
    pid_t parent = 0;
    pid_t group = 0;
    char state = '?';
    // Ticks since boot; tells a process from a later one with the same id.
    unsigned long long startTime = 0;

    bool isAlive() const { return state != 'Z' && state != 'X' && state != 'x'; }
};

bool haveProcFileSystem()
{
    return ::access("/proc/self/stat", R_OK) == 0;
}

std::optional<ProcessEntry> readEntry(pid_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    char buffer[1024];
    const ssize_t size = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (size <= 0)
        return std::nullopt;
    buffer[size] = '\0';
    // The command name may itself hold spaces and parentheses: the fields
    // start after the last closing parenthesis.
    const std::string text(buffer, std::size_t(size));
    const std::size_t nameEnd = text.rfind(')');
    if (nameEnd == std::string::npos || nameEnd + 2 >= text.size())
        return std::nullopt;
    std::vector<std::string> fields;
    std::size_t at = nameEnd + 2;
    while (at < text.size() && fields.size() < 20) {
        const std::size_t end = text.find(' ', at);
        fields.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    // state ppid pgrp ... starttime is the 20th field after the name.
    if (fields.size() < 20 || fields[0].empty())
        return std::nullopt;
    ProcessEntry entry;
    entry.pid = pid;
    entry.state = fields[0][0];
    entry.parent = pid_t(std::strtol(fields[1].c_str(), nullptr, 10));
    entry.group = pid_t(std::strtol(fields[2].c_str(), nullptr, 10));
    entry.startTime = std::strtoull(fields[19].c_str(), nullptr, 10);
    return entry;
}

std::vector<ProcessEntry> readAllEntries()
{
    std::vector<ProcessEntry> entries;
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return entries;
    while (const dirent *item = ::readdir(proc)) {
        char *end = nullptr;
        const long pid = std::strtol(item->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        if (auto entry = readEntry(pid_t(pid)))
            entries.push_back(*entry);
    }
    ::closedir(proc);
    return entries;
}

// The NUL-separated "NAME=value" entries the process was started with.
std::vector<std::string> environmentOf(pid_t pid)
{
    std::vector<std::string> entries;
    const std::string path = "/proc/" + std::to_string(pid) + "/environ";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return entries;
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t size = ::read(fd, buffer, sizeof buffer);
        if (size < 0 && errno == EINTR)
            continue;
        if (size <= 0)
            break;
        text.append(buffer, std::size_t(size));
    }
    ::close(fd);
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\0', at), text.size());
        entries.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return entries;
}

// QProcess reports a start once exec closes the child's descriptors, a
// moment before the kernel lays out the new program's environment; until
// then the environment reads as empty. A prepared agent always carries the
// marker, so the wait ends as soon as the exec completes.
std::vector<std::string> environmentAfterExec(pid_t pid)
{
    constexpr int kAttempts = 500;
    const timespec pause{0, 1'000'000};
    std::vector<std::string> environment = environmentOf(pid);
    for (int attempt = 0; environment.empty() && attempt < kAttempts; ++attempt) {
        const auto entry = readEntry(pid);
        if (!entry || !entry->isAlive())
            break;
        ::nanosleep(&pause, nullptr);
        environment = environmentOf(pid);
    }
    return environment;
}

// Orphans are handed to the nearest subreaper above them; from the first
// job on, that is the application.
void becomeSubreaper()
{
#ifdef __linux__
    static const bool done = [] {
        // Without it (kernels before 3.4) jobs still end what stays
        // connected to the agent.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        return true;
    }();
    (void)done;
#endif
}

// The agents held by open jobs: children of the application that QProcess
// waits for, never taken for orphans of another job nor reaped here.
std::set<pid_t> &jobLeaders()
{
    static std::set<pid_t> leaders;
    return leaders;
}

// Ended orphans that were not yet reaped, by start time: a job that is
// dropped kills without waiting for the deaths, so the next job reaps them.
std::map<pid_t, unsigned long long> &unreapedOrphans()
{
    static std::map<pid_t, unsigned long long> orphans;
    return orphans;
}

// Reaps the process when it is a dead child of the application, still the
// same process as seen before. True when it needs no more waiting for: it is
// reaped, or gone, or someone else's.
bool reapIfOrphanedZombie(pid_t pid, unsigned long long startTime)
{
    if (jobLeaders().count(pid) != 0)
        return true;
    const auto entry = readEntry(pid);
    if (!entry || entry->startTime != startTime)
        return true;
    if (entry->state != 'Z' || entry->parent != ::getpid())
        return false;
    return ::waitpid(pid, nullptr, WNOHANG) != 0;
}

void reapUnreapedOrphans()
{
    auto &orphans = unreapedOrphans();
    for (auto it = orphans.begin(); it != orphans.end();)
        it = reapIfOrphanedZombie(it->first, it->second) ? orphans.erase(it) : std::next(it);
}

class ProcessGroupJobHandle final : public NativeWindowsJobHandle {
public:
    ~ProcessGroupJobHandle() override
    {
        if (!isClosed())
            killOnClose();
        if (m_leader > 0)
            jobLeaders().erase(m_leader);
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
        jobLeaders().insert(pid);
        if (const auto entry = readEntry(pid))
            m_leaderStartTime = entry->startTime;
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
        if (!haveProcFileSystem()) {
            if (::kill(-m_leader, 0) == 0)
                return 1;
            if (errno == ESRCH)
                return 0;
            if (errno == EPERM)
                return 1;
            fail("QueryInformationJobObject failed: ", errno);
        }
        std::uint32_t count = 0;
        for (const ProcessEntry &entry : collectTree())
            count += entry.isAlive() ? 1 : 0;
        return count;
    }

    // Processes here cannot be given an exit code: they end by SIGKILL.
    void terminate(std::uint32_t) override
    {
        if (m_leader <= 0)
            return;
        // Collect first: once the group dies, the escaped descendants are
        // reparented and no parent link leads to them any more.
        const bool haveProc = haveProcFileSystem();
        std::vector<ProcessEntry> tree;
        if (haveProc)
            tree = collectTree();
        int error = 0;
        if (!haveProc || !groupIdWasReused()) {
            if (::kill(-m_leader, SIGKILL) != 0 && errno != ESRCH)
                error = errno;
        }
        for (const ProcessEntry &entry : tree) {
            if (entry.pid != m_leader)
                unreapedOrphans().emplace(entry.pid, entry.startTime);
            if (entry.group == m_leader || !entry.isAlive())
                continue;
            if (::kill(entry.pid, SIGKILL) != 0 && errno != ESRCH && error == 0)
                error = errno;
        }
        if (error != 0)
            fail("TerminateJobObject failed: ", error);
    }

protected:
    void closeHandle() override { killOnClose(); }

private:
    // The processes of the tree, dead ones included: the group's members,
    // the tracked escaped descendants and the orphans the application
    // adopted from the tree, with every process they started since. Reaps
    // the dead ones that are the application's to reap.
    std::vector<ProcessEntry> collectTree()
    {
        reapUnreapedOrphans();
        const std::vector<ProcessEntry> all = readAllEntries();
        std::map<pid_t, ProcessEntry> members;
        const bool reused = groupIdWasReused(all);
        for (const ProcessEntry &entry : all) {
            const auto escaped = m_escaped.find(entry.pid);
            const bool tracked = escaped != m_escaped.end() && escaped->second == entry.startTime;
            if ((!reused && entry.group == m_leader) || tracked || isOwnOrphan(entry))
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
        std::vector<ProcessEntry> tree;
        for (const auto &[pid, entry] : members) {
            if (entry.group != m_leader && entry.isAlive())
                m_escaped[pid] = entry.startTime;
            // A dead member is read again: its parent may have died after
            // the snapshot read it, handing it to the application.
            if (!entry.isAlive() && pid != m_leader && reapIfOrphanedZombie(pid, entry.startTime))
                unreapedOrphans().erase(pid);
            tree.push_back(entry);
        }
        return tree;
    }

    // An orphan of this job's tree that the application adopted.
    bool isOwnOrphan(const ProcessEntry &entry) const
    {
        if (m_marker.empty() || entry.parent != ::getpid() || jobLeaders().count(entry.pid) != 0)
            return false;
        const std::vector<std::string> environment = environmentOf(entry.pid);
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
        const auto entry = readEntry(m_leader);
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
    // "NAME=value" of the marker in the agent's environment; empty when the
    // agent was started without one.
    std::string m_marker;
    bool m_killOnClose = false;
    std::map<pid_t, unsigned long long> m_escaped;
};

} // namespace

std::unique_ptr<NativeWindowsJobHandle> NativeWindowsJobHandle::create()
{
    becomeSubreaper();
    reapUnreapedOrphans();
    return std::make_unique<ProcessGroupJobHandle>();
}

void NativeWindowsJobHandle::prepareChild(QProcess &process)
{
    // Before the agent starts, so that nothing it starts can be orphaned
    // past the application.
    becomeSubreaper();
    static unsigned long long startedAgents = 0;
    QProcessEnvironment environment = process.processEnvironment();
    if (environment.inheritsFromParent())
        environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(kMarkerVariable),
                       QString::number(::getpid()) + QLatin1Char('.') + QString::number(++startedAgents));
    process.setProcessEnvironment(environment);

    const pid_t application = ::getpid();
    // Runs in the child between fork and exec: system calls only.
    process.setChildProcessModifier([application] {
        ::setpgid(0, 0);
#ifdef __linux__
        // A new group no longer gets the terminal's signals, so tie the agent
        // to the application instead. The signal follows the thread that
        // started the child, which is the event loop's thread.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != application)
            ::_exit(127); // the application died before the tie was made
#else
        (void)application;
#endif
    });
}
