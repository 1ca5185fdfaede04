/*
 * Collects the ids of the processes whose executable name equals the given UTF-8 name, by walking
 * a snapshot of the system. An empty list means that nothing matched or that the name was empty or
 * could not be converted; nullopt means the process list could not be read.
 */
#include "platform/running_processes.h"

#include <windows.h>
#include <tlhelp32.h>

#include <string>

std::optional<std::vector<std::int64_t>> runningProcessIds(const std::string &imageName)
{
    const int length = MultiByteToWideChar(CP_UTF8, 0, imageName.data(), int(imageName.size()), nullptr, 0);
    if (length <= 0)
        return std::vector<std::int64_t>{};
    std::wstring wanted(std::size_t(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, imageName.data(), int(imageName.size()), wanted.data(), length);

    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return std::nullopt;
    std::vector<std::int64_t> ids;
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the structure's size is set beforehand.
    entry.dwSize = sizeof entry;
    if (!Process32FirstW(snapshot, &entry)) {
        // The error is read before CloseHandle, which may overwrite it.
        const bool empty = GetLastError() == ERROR_NO_MORE_FILES;
        CloseHandle(snapshot);
        if (!empty)
            return std::nullopt;
        return ids;
    }
    do {
        // The whole name must match, ignoring case: app.exe matches APP.EXE but not myapp.exe.
        if (CompareStringOrdinal(entry.szExeFile, -1, wanted.c_str(), -1, TRUE) == CSTR_EQUAL)
            ids.push_back(std::int64_t(entry.th32ProcessID));
    } while (Process32NextW(snapshot, &entry));
    CloseHandle(snapshot);
    return ids;
}
