#include "platform/forced_process_kill.h"

#include <windows.h>

#include <tlhelp32.h>

#include <cstddef>
#include <vector>

namespace {

bool terminateProcess(DWORD processId)
{
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, processId);
    if (!process)
        return false;
    const bool ended = TerminateProcess(process, 1) != 0;
    CloseHandle(process);
    return ended;
}

// The creation time of a running process; false when it is gone or cannot be
// asked.
bool creationTimeOf(DWORD processId, ULONGLONG &created)
{
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
    if (!process)
        return false;
    FILETIME creation{};
    FILETIME exit{};
    FILETIME kernel{};
    FILETIME user{};
    DWORD exitCode = 0;
    const bool running = GetExitCodeProcess(process, &exitCode) != 0 && exitCode == STILL_ACTIVE
                         && GetProcessTimes(process, &creation, &exit, &kernel, &user) != 0;
    CloseHandle(process);
    if (!running)
        return false;
    created = (ULONGLONG(creation.dwHighDateTime) << 32) | creation.dwLowDateTime;
    return true;
}

struct Entry {
    DWORD processId;
    DWORD parentId;
};

std::vector<Entry> processTable()
{
    std::vector<Entry> entries;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return entries;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
        entries.push_back(Entry{entry.th32ProcessID, entry.th32ParentProcessID});
    CloseHandle(snapshot);
    return entries;
}

} // namespace

bool forceKillProcess(std::int64_t processId)
{
    if (processId <= 0)
        return false;
    return terminateProcess(static_cast<DWORD>(processId));
}

bool forceKillProcessTree(std::int64_t processId)
{
    if (processId <= 0)
        return false;
    const auto root = static_cast<DWORD>(processId);
    ULONGLONG rootCreated = 0;
    if (!creationTimeOf(root, rootCreated))
        return false;

    // Parent ids outlive their processes: a process counts as a descendant
    // only when it was created after the parent it names, so that a process
    // whose parent id was reused is left alone.
    const std::vector<Entry> table = processTable();
    struct Found {
        DWORD processId;
        ULONGLONG created;
    };
    std::vector<Found> tree{Found{root, rootCreated}};
    const auto inTree = [&tree](DWORD processId) {
        for (const Found &found : tree) {
            if (found.processId == processId)
                return true;
        }
        return false;
    };
    for (std::size_t at = 0; at < tree.size(); ++at) {
        for (const Entry &entry : table) {
            if (entry.parentId != tree[at].processId || inTree(entry.processId))
                continue;
            ULONGLONG created = 0;
            if (creationTimeOf(entry.processId, created) && created >= tree[at].created)
                tree.push_back(Found{entry.processId, created});
        }
    }
    // The root first, so that it starts nothing more.
    bool ended = false;
    for (const Found &found : tree) {
        if (terminateProcess(found.processId))
            ended = true;
    }
    return ended;
}
