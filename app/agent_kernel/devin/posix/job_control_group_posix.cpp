#include "agent_kernel/devin/posix/job_control_group_posix.h"

#include "agent_kernel/devin/posix/process_table_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace job_control_group {

namespace {

const char kNamePrefix[] = "tovira-job-";
// A tree of groups that a process of a job made below the job's own group
// is walked only this far.
constexpr int kMaxDepth = 16;
constexpr std::size_t kMaxGroups = 1024;

struct State {
    bool enabled = true;
    bool located = false;
    // The application's own group, where job groups are made; empty when
    // there is none to use.
    std::string parent;
    // "tovira-job-<pid>-<start time>-": the prefix of this process's groups.
    std::string ownPrefix;
    unsigned long long made = 0;
    std::set<std::string> prepared;
    // Groups to remove once they are empty.
    std::set<std::string> leftOver;
};

State &state()
{
    static State instance;
    return instance;
}

// The mount point fields of /proc/self/mountinfo write blanks and a few
// other bytes as three octal digits after a backslash.
std::string unescapeMountField(const std::string &field)
{
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos) {
                out += char(std::strtol(digits.c_str(), nullptr, 8));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

// The folder of the application's own cgroup v2 group; empty when there is
// none.
std::string ownGroupFolder()
{
    std::string relative;
    {
        std::ifstream file("/proc/self/cgroup");
        std::string line;
        while (std::getline(file, line)) {
            if (line.rfind("0::", 0) == 0)
                relative = line.substr(3);
        }
    }
    if (relative.empty() || relative.front() != '/')
        return {};
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line)) {
        const std::size_t separator = line.find(" - ");
        if (separator == std::string::npos)
            continue;
        std::istringstream tail(line.substr(separator + 3));
        std::string type;
        tail >> type;
        if (type != "cgroup2")
            continue;
        std::istringstream head(line.substr(0, separator));
        std::string id, parentId, device, root, mountPoint;
        head >> id >> parentId >> device >> root >> mountPoint;
        root = unescapeMountField(root);
        mountPoint = unescapeMountField(mountPoint);
        if (root != "/" && relative.rfind(root, 0) != 0)
            continue;
        const std::string inside = root == "/" ? relative : relative.substr(root.size());
        std::string folder = mountPoint + (inside == "/" ? std::string() : inside);
        while (folder.size() > 1 && folder.back() == '/')
            folder.pop_back();
        const std::string procs = folder + "/cgroup.procs";
        if (::access(folder.c_str(), W_OK) == 0 && ::access(procs.c_str(), W_OK) == 0)
            return folder;
    }
    return {};
}

bool writeText(const std::string &path, const char *text)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const std::size_t length = std::strlen(text);
    const bool written = ::write(fd, text, length) == ssize_t(length);
    const int error = errno;
    ::close(fd);
    errno = error;
    return written;
}

std::vector<std::string> subgroups(const std::string &group)
{
    std::vector<std::string> folders;
    DIR *dir = ::opendir(group.c_str());
    if (!dir)
        return folders;
    while (const dirent *item = ::readdir(dir)) {
        if (item->d_name[0] == '.')
            continue;
        const std::string path = group + '/' + item->d_name;
        struct stat info {};
        if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            folders.push_back(path);
    }
    ::closedir(dir);
    return folders;
}

// The group and the groups below it, the deepest first.
std::vector<std::string> groupTree(const std::string &group)
{
    std::vector<std::string> tree;
    std::vector<std::pair<std::string, int>> pending{{group, 0}};
    while (!pending.empty() && tree.size() < kMaxGroups) {
        auto [folder, depth] = pending.back();
        pending.pop_back();
        tree.push_back(folder);
        if (depth < kMaxDepth) {
            for (std::string &below : subgroups(folder))
                pending.emplace_back(std::move(below), depth + 1);
        }
    }
    // Folders come after the folder above them: reversed, below comes first.
    return {tree.rbegin(), tree.rend()};
}

bool removeTree(const std::string &group)
{
    bool removed = true;
    for (const std::string &folder : groupTree(group)) {
        if (::rmdir(folder.c_str()) != 0 && errno != ENOENT)
            removed = false;
    }
    return removed;
}

void retryLeftOver()
{
    auto &leftOver = state().leftOver;
    for (auto it = leftOver.begin(); it != leftOver.end();)
        it = removeTree(*it) ? leftOver.erase(it) : std::next(it);
}

// Groups of an earlier run of the application that ended without closing
// its jobs (it crashed, or was killed): where a job object would have ended
// their processes with the application, they are ended now.
void endGroupsOfEndedRuns(const std::string &parent)
{
    for (const std::string &folder : subgroups(parent)) {
        const std::string name = folder.substr(folder.rfind('/') + 1);
        if (name.rfind(kNamePrefix, 0) != 0)
            continue;
        char *end = nullptr;
        const long owner = std::strtol(name.c_str() + sizeof kNamePrefix - 1, &end, 10);
        if (owner <= 0 || *end != '-')
            continue;
        const unsigned long long started = std::strtoull(end + 1, &end, 10);
        if (*end != '-')
            continue;
        const auto entry = process_table::readEntry(pid_t(owner));
        if (entry && entry->startTime == started)
            continue;
        killAll(folder);
        if (!removeTree(folder))
            state().leftOver.insert(folder);
    }
}

const std::string &parentFolder()
{
    State &s = state();
    if (!s.located) {
        s.located = true;
        s.parent = ownGroupFolder();
        const auto self = process_table::readEntry(::getpid());
        s.ownPrefix = std::string(kNamePrefix) + std::to_string(::getpid()) + '-'
                      + std::to_string(self ? self->startTime : 0) + '-';
        if (!s.parent.empty()) {
            endGroupsOfEndedRuns(s.parent);
            // In a group the service manager made for this run: the ones it
            // made for runs that died are beside it.
            const std::string name = s.parent.substr(s.parent.rfind('/') + 1);
            if (name.rfind(kNamePrefix, 0) == 0)
                endGroupsOfEndedRuns(s.parent.substr(0, s.parent.rfind('/')));
        }
    }
    return s.parent;
}

} // namespace

std::optional<std::string> prepare()
{
    State &s = state();
    if (!s.enabled || parentFolder().empty())
        return std::nullopt;
    retryLeftOver();
    const std::string group = s.parent + '/' + s.ownPrefix + std::to_string(++s.made);
    if (::mkdir(group.c_str(), 0755) != 0) {
        // Not ours to divide after all: the jobs hold their trees without.
        if (errno == EACCES || errno == EPERM || errno == EROFS || errno == ENOENT || errno == ENOTDIR)
            s.parent.clear();
        return std::nullopt;
    }
    s.prepared.insert(group);
    return group;
}

std::optional<std::string> jobGroupOf(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/cgroup");
    std::string line;
    std::string relative;
    while (std::getline(file, line)) {
        if (line.rfind("0::", 0) == 0)
            relative = line.substr(3);
    }
    // Job groups are made directly in the application's group, so the last
    // component names one.
    const std::string name = relative.substr(relative.rfind('/') + 1);
    if (name.rfind(kNamePrefix, 0) != 0 || parentFolder().empty())
        return std::nullopt;
    return parentFolder() + '/' + name;
}

std::optional<std::string> adopt(pid_t pid)
{
    State &s = state();
    if (s.prepared.empty())
        return std::nullopt;
    const auto group = jobGroupOf(pid);
    if (!group || s.prepared.erase(*group) == 0)
        return std::nullopt;
    return group;
}

void discard(const std::string &group)
{
    State &s = state();
    if (s.prepared.erase(group) == 0)
        return;
    if (!removeTree(group))
        s.leftOver.insert(group);
}

std::vector<pid_t> processes(const std::string &group)
{
    std::vector<pid_t> pids;
    for (const std::string &folder : groupTree(group)) {
        std::ifstream file(folder + "/cgroup.procs");
        long pid = 0;
        while (file >> pid) {
            if (pid > 0)
                pids.push_back(pid_t(pid));
        }
    }
    return pids;
}

int killAll(const std::string &group)
{
    // One step that also catches processes forked while it runs.
    if (writeText(group + "/cgroup.kill", "1") || ::access(group.c_str(), F_OK) != 0)
        return 0;
    // Kernels before 5.14: frozen, the group's processes cannot fork while
    // they are killed one by one; a killed process dies frozen or not.
    const bool frozen = writeText(group + "/cgroup.freeze", "1");
    int error = 0;
    for (const pid_t pid : processes(group)) {
        if (::kill(pid, SIGKILL) != 0 && errno != ESRCH && error == 0)
            error = errno;
    }
    if (frozen)
        writeText(group + "/cgroup.freeze", "0");
    return error;
}

bool remove(const std::string &group)
{
    if (removeTree(group))
        return true;
    state().leftOver.insert(group);
    return false;
}

void setEnabled(bool enabled)
{
    state().enabled = enabled;
}

bool available()
{
    return state().enabled && !parentFolder().empty();
}

void relocate()
{
    state().located = false;
}

std::string delegatedGroupName()
{
    parentFolder();
    return state().ownPrefix + "scope.scope";
}

} // namespace job_control_group
