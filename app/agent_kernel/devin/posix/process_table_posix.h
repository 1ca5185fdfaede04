#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

// The system's process table as /proc shows it, for the process jobs and the
// reaping of orphans.
namespace process_table {

struct ProcessEntry {
    pid_t pid = 0;
    pid_t parent = 0;
    pid_t group = 0;
    char state = '?';
    // Ticks since boot; tells a process from a later one with the same id.
    unsigned long long startTime = 0;

    bool isAlive() const { return state != 'Z' && state != 'X' && state != 'x'; }
};

bool haveProcFileSystem();

std::optional<ProcessEntry> readEntry(pid_t pid);
std::vector<ProcessEntry> readAllEntries();

// The children of this process, zombies included, whichever of its threads
// they belong to.
std::vector<pid_t> ownChildren();

// The NUL-separated "NAME=value" entries the process was started with.
std::vector<std::string> environmentOf(pid_t pid);

} // namespace process_table
