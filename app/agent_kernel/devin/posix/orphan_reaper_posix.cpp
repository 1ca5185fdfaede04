#include "agent_kernel/devin/posix/orphan_reaper_posix.h"

#include "agent_kernel/devin/posix/process_table_posix.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QSocketNotifier>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

// Which ended children are someone else's to collect: QProcess starts its
// children with a process file descriptor (pidfd) and collects each through
// it, keeping the descriptor open until then. An ended child for which the
// application holds no such descriptor is waited for by nobody, and is
// reaped here. Where the system has no process file descriptors, QProcess
// tracks its children in its own tables, which cannot be read from outside:
// then only the processes that jobs ended are reaped.

namespace orphan_reaper {

namespace {

// A process by its id and start time.
using ProcessKey = std::pair<pid_t, unsigned long long>;

// A child of the application as the last look saw it.
struct Child {
    unsigned long long startTime = 0;
    // Its end was seen (and passed on to the orphans that came with it).
    bool ended = false;
    // The programs the application started whose trees it is part of: its
    // own for such a program, those it came from for an orphan.
    std::set<ProcessKey> roots;
};

struct State {
    int wakeRead = -1;
    int wakeWrite = -1;
    QSocketNotifier *notifier = nullptr;
    // Whether QProcess's children are known by their descriptors.
    bool pidfdsTellChildren = false;
    bool confirmed = false;
    std::multiset<pid_t> held;
    std::map<pid_t, unsigned long long> expected;
    std::map<pid_t, Child> children;
    // Orphans that came with no end seen: the child whose end brought them
    // may still have been exiting, and is then seen ended by a look soon
    // after. Orphans of the application's other children, which come with
    // no end of its own child, stay of no tree.
    std::vector<ProcessKey> unexplained;
    std::chrono::steady_clock::time_point unexplainedSince{};
};

// How long an exiting child takes from handing its children on to being
// seen ended, with room to spare.
constexpr std::chrono::milliseconds kExitSettling{200};

State &state()
{
    static State instance;
    return instance;
}

// Set once the handler is in place; read by the handler only.
int g_wakeWrite = -1;
struct sigaction g_previous {};

void onChildSignal(int signal, siginfo_t *info, void *context)
{
    const int savedErrno = errno;
    if (g_wakeWrite >= 0) {
        const char byte = 0;
        // A full pipe already holds a wake-up: nothing is lost.
        (void)!::write(g_wakeWrite, &byte, 1);
    }
    errno = savedErrno;
    // Whoever handled the signal before keeps getting it.
    if (g_previous.sa_flags & SA_SIGINFO) {
        if (g_previous.sa_sigaction)
            g_previous.sa_sigaction(signal, info, context);
    } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
        g_previous.sa_handler(signal);
    }
}

bool systemHasPidfds()
{
#ifdef __linux__
    // The probe QProcess's own start-up makes: waiting on a descriptor that
    // is not open fails with EBADF only where waiting on descriptors exists.
    constexpr int kWaitOnPidfd = 3; // P_PIDFD
    siginfo_t info{};
    errno = 0;
    return ::waitid(idtype_t(kWaitOnPidfd), INT_MAX, &info, WEXITED | WNOHANG) == -1 && errno == EBADF;
#else
    return false;
#endif
}

// The processes the application holds a process file descriptor for.
std::set<pid_t> processesWithDescriptors()
{
    std::set<pid_t> pids;
    DIR *dir = ::opendir("/proc/self/fd");
    if (!dir)
        return pids;
    while (const dirent *item = ::readdir(dir)) {
        if (item->d_name[0] == '.')
            continue;
        const std::string link = std::string("/proc/self/fd/") + item->d_name;
        char target[64];
        const ssize_t size = ::readlink(link.c_str(), target, sizeof target - 1);
        if (size <= 0)
            continue;
        target[size] = '\0';
        // "anon_inode:[pidfd]", or "pidfd:[…]" on newer kernels.
        if (!std::strstr(target, "pidfd"))
            continue;
        const std::string infoPath = std::string("/proc/self/fdinfo/") + item->d_name;
        const int fd = ::open(infoPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        char text[512];
        const ssize_t length = ::read(fd, text, sizeof text - 1);
        ::close(fd);
        if (length <= 0)
            continue;
        text[length] = '\0';
        if (const char *line = std::strstr(text, "Pid:")) {
            const long pid = std::strtol(line + 4, nullptr, 10);
            if (pid > 0)
                pids.insert(pid_t(pid));
        }
    }
    ::closedir(dir);
    return pids;
}

} // namespace

void start()
{
    State &s = state();
    if (s.wakeRead >= 0)
        return;
#ifdef __linux__
    // Without it (kernels before 3.4) jobs still end what stays connected
    // to their agents.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
    s.pidfdsTellChildren = systemHasPidfds();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    s.wakeRead = fds[0];
    s.wakeWrite = fds[1];
    g_wakeWrite = fds[1];
    struct sigaction action {};
    action.sa_sigaction = onChildSignal;
    action.sa_flags = SA_SIGINFO | SA_RESTART | SA_NOCLDSTOP;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGCHLD, &action, &g_previous);
    if (QCoreApplication::instance()) {
        // Lives as long as the application: orphans can come at any time.
        s.notifier = new QSocketNotifier(qintptr(s.wakeRead), QSocketNotifier::Read);
        QObject::connect(s.notifier, &QSocketNotifier::activated, s.notifier, [] {
            char buffer[64];
            while (::read(state().wakeRead, buffer, sizeof buffer) > 0) {
            }
            reapNow();
        });
    }
}

void noteChildren()
{
    State &s = state();
    std::map<pid_t, process_table::ProcessEntry> now;
    for (const pid_t pid : process_table::ownChildren()) {
        if (const auto entry = process_table::readEntry(pid))
            now.emplace(pid, *entry);
    }
    // The trees that lost a member to an end since the last look: their
    // orphans are what came since.
    std::set<ProcessKey> orphaning;
    for (auto it = s.children.begin(); it != s.children.end();) {
        const auto seen = now.find(it->first);
        const bool gone = seen == now.end() || seen->second.startTime != it->second.startTime;
        if (!it->second.ended && (gone || !seen->second.isAlive())) {
            it->second.ended = true;
            orphaning.insert(it->second.roots.begin(), it->second.roots.end());
        }
        it = gone ? s.children.erase(it) : std::next(it);
    }
    std::vector<pid_t> came;
    for (const auto &[pid, entry] : now) {
        if (s.children.count(pid) == 0)
            came.push_back(pid);
    }
    if (came.empty() && s.unexplained.empty())
        return;
    // Programs the application started hold a descriptor of QProcess's;
    // one that has already ended brought its orphans along.
    std::optional<std::set<pid_t>> withDescriptors;
    if (s.pidfdsTellChildren && !came.empty())
        withDescriptors = processesWithDescriptors();
    std::vector<pid_t> orphans;
    for (const pid_t pid : came) {
        const process_table::ProcessEntry &entry = now.at(pid);
        Child child{entry.startTime, !entry.isAlive(), {}};
        if (withDescriptors && withDescriptors->count(pid) != 0) {
            child.roots.insert({pid, entry.startTime});
            if (child.ended)
                orphaning.insert({pid, entry.startTime});
        } else if (withDescriptors) {
            orphans.push_back(pid);
        }
        s.children.emplace(pid, std::move(child));
    }
    const auto time = std::chrono::steady_clock::now();
    if (!s.unexplained.empty() && (!orphaning.empty() || time - s.unexplainedSince > kExitSettling)) {
        for (const auto &[pid, startTime] : s.unexplained) {
            const auto it = s.children.find(pid);
            if (it != s.children.end() && it->second.startTime == startTime && it->second.roots.empty())
                it->second.roots = orphaning;
        }
        s.unexplained.clear();
    }
    for (const pid_t pid : orphans) {
        Child &child = s.children.at(pid);
        child.roots = orphaning;
        if (orphaning.empty()) {
            if (s.unexplained.empty())
                s.unexplainedSince = time;
            s.unexplained.push_back({pid, child.startTime});
        }
    }
}

std::vector<std::pair<pid_t, unsigned long long>> orphansOf(pid_t root, unsigned long long startTime)
{
    noteChildren();
    std::vector<std::pair<pid_t, unsigned long long>> found;
    for (const auto &[pid, child] : state().children) {
        if (child.roots.count({root, startTime}) != 0 && !(pid == root && child.startTime == startTime))
            found.emplace_back(pid, child.startTime);
    }
    return found;
}

void reapNow()
{
    noteChildren();
    State &s = state();
    std::optional<std::set<pid_t>> withDescriptors;
    for (const pid_t pid : process_table::ownChildren()) {
        const auto entry = process_table::readEntry(pid);
        if (!entry || entry->state != 'Z' || s.held.count(pid) != 0)
            continue;
        const auto expected = s.expected.find(pid);
        bool reap = expected != s.expected.end() && expected->second == entry->startTime;
        if (!reap && s.pidfdsTellChildren) {
            if (!withDescriptors)
                withDescriptors = processesWithDescriptors();
            reap = withDescriptors->count(pid) == 0;
        }
        if (reap && ::waitpid(pid, nullptr, WNOHANG) == pid && expected != s.expected.end())
            s.expected.erase(expected);
    }
    // Expected ends of processes that are gone, or were someone else's.
    for (auto it = s.expected.begin(); it != s.expected.end();) {
        const auto entry = process_table::readEntry(it->first);
        const bool gone = !entry || entry->startTime != it->second;
        it = gone ? s.expected.erase(it) : std::next(it);
    }
}

void expectEnd(pid_t pid, unsigned long long startTime)
{
    state().expected[pid] = startTime;
}

void hold(pid_t pid)
{
    State &s = state();
    s.held.insert(pid);
    // The first agent held is a child that QProcess started: it must have
    // its descriptor, or QProcess keeps its children in some other way and
    // no ended child can safely be taken for an orphan.
    const auto entry = process_table::readEntry(pid);
    if (s.pidfdsTellChildren && !s.confirmed && entry && entry->parent == ::getpid()) {
        s.confirmed = true;
        if (processesWithDescriptors().count(pid) == 0)
            s.pidfdsTellChildren = false;
    }
}

void release(pid_t pid)
{
    State &s = state();
    if (const auto it = s.held.find(pid); it != s.held.end())
        s.held.erase(it);
}

} // namespace orphan_reaper
