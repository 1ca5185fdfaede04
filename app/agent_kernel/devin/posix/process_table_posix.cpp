/*
 * Turns the text files under /proc into process entries, child lists and environments, keeping no
 * state between calls. File contents come through one helper that gives empty text on failure, so
 * a process that exits midway drops out of a listing instead of raising an error. A table is no
 * atomic snapshot: its entries are read one after another while processes come and go.
 */
#include "agent_kernel/devin/posix/process_table_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace process_table {

namespace {

// The whole of a small /proc file; empty when it cannot be read.
std::string readSmallFile(const std::string &path)
{
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buffer[4096];
    // One read may return less than the whole file, so reading goes on until end of file; an
    // interrupted read is retried, any other error keeps the text gathered so far.
    for (;;) {
        const ssize_t size = ::read(fd, buffer, sizeof buffer);
        if (size < 0 && errno == EINTR)
            continue;
        if (size <= 0)
            break;
        text.append(buffer, std::size_t(size));
    }
    ::close(fd);
    return text;
}

template<typename Each>
void forEachNumberedEntry(const char *folder, Each each)
{
    DIR *dir = ::opendir(folder);
    if (!dir)
        return;
    while (const dirent *item = ::readdir(dir)) {
        char *end = nullptr;
        const long number = std::strtol(item->d_name, &end, 10);
        // The number must be positive and use up the whole name, which leaves out "self" and
        // "12a".
        if (number > 0 && *end == '\0')
            each(number);
    }
    ::closedir(dir);
}

} // namespace

bool haveProcFileSystem()
{
    return ::access("/proc/self/stat", R_OK) == 0;
}

std::optional<ProcessEntry> readEntry(pid_t pid)
{
    const std::string text = readSmallFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name may itself hold spaces and parentheses: the fields
    // start after the last closing parenthesis.
    const std::size_t nameEnd = text.rfind(')');
    // Two characters on from the parenthesis is the state: in "7 (a) b) S 1 7" the last one is at
    // index 7, the S at 9.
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
    // Index 19 counts from the state, the line's third field, so this is field 22; together with
    // the pid it tells a process from a later one given the same id.
    entry.startTime = std::strtoull(fields[19].c_str(), nullptr, 10);
    return entry;
}

std::vector<ProcessEntry> readAllEntries()
{
    std::vector<ProcessEntry> entries;
    forEachNumberedEntry("/proc", [&](long pid) {
        if (auto entry = readEntry(pid_t(pid)))
            entries.push_back(*entry);
    });
    return entries;
}

std::vector<pid_t> ownChildren()
{
    std::vector<pid_t> children;
    bool listed = false;
    // Each thread lists the children it is the parent of; an adopted orphan
    // goes to whichever thread was alive to take it.
    forEachNumberedEntry("/proc/self/task", [&](long task) {
        const std::string path = "/proc/self/task/" + std::to_string(task) + "/children";
        // A thread can end after it was listed; its file is then skipped, and one readable list is
        // enough to avoid the full scan below.
        if (::access(path.c_str(), R_OK) != 0)
            return;
        listed = true;
        const std::string text = readSmallFile(path);
        const char *p = text.c_str();
        for (;;) {
            char *end = nullptr;
            const long pid = std::strtol(p, &end, 10);
            if (end == p)
                break;
            if (pid > 0)
                children.push_back(pid_t(pid));
            p = end;
        }
    });
    if (listed)
        return children;
    // Kernels built without the children lists: the whole table.
    const pid_t self = ::getpid();
    for (const ProcessEntry &entry : readAllEntries()) {
        if (entry.parent == self)
            children.push_back(entry.pid);
    }
    return children;
}

std::vector<std::string> environmentOf(pid_t pid)
{
    std::vector<std::string> entries;
    const std::string text = readSmallFile("/proc/" + std::to_string(pid) + "/environ");
    for (std::size_t at = 0; at < text.size();) {
        // Without a closing NUL, find gives npos and min cuts at the text's end, so the last
        // variable is kept.
        const std::size_t end = std::min(text.find('\0', at), text.size());
        entries.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return entries;
}

} // namespace process_table
