/*
 * Gathers what is needed to find installed programs on Windows: file names, the lookup tool, root
 * folder variables and the install folders recorded in the registry. For the last, it walks the
 * subkeys of the uninstall keys, reads each InstallLocation and returns the non-empty ones in
 * UTF-8. A missing key or unusable record shortens the list instead of failing the call.
 */
#include "platform/installed_programs.h"

#include <windows.h>

#include <string>
#include <vector>

namespace {

std::string narrow(const std::wstring &wide)
{
    if (wide.empty())
        return {};
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), nullptr, 0, nullptr, nullptr);
    if (length <= 0)
        return {};
    std::string utf8(std::size_t(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), utf8.data(), length, nullptr, nullptr);
    return utf8;
}

// The text value of one uninstall record; only plain text values (REG_SZ)
// count, as the records' own tools list them.
bool readInstallLocation(HKEY record, std::wstring &location)
{
    DWORD type = 0;
    DWORD size = 0;
    // Without a buffer the call gives only the type and the size in bytes.
    if (RegQueryValueExW(record, L"InstallLocation", nullptr, &type, nullptr, &size) != ERROR_SUCCESS
        || type != REG_SZ || size == 0)
        return false;
    // The extra character makes up for the division rounding down: 7 bytes give 7 / 2 + 1 = 4
    // characters, room for 8 bytes.
    std::wstring buffer(size / sizeof(wchar_t) + 1, L'\0');
    DWORD read = DWORD(buffer.size() * sizeof(wchar_t));
    // The value may change between the two calls, so the type is tested again; one that has
    // outgrown the buffer fails here and is skipped.
    if (RegQueryValueExW(record, L"InstallLocation", nullptr, &type, reinterpret_cast<BYTE *>(buffer.data()), &read)
            != ERROR_SUCCESS
        || type != REG_SZ)
        return false;
    // The size is in bytes, terminator included if stored: C:\A with its terminator is 10 bytes,
    // so 5 characters, and the loop below drops the last.
    buffer.resize(read / sizeof(wchar_t));
    // The stored value may or may not end in its terminator.
    while (!buffer.empty() && buffer.back() == L'\0')
        buffer.pop_back();
    location = buffer;
    return true;
}

// Appends to the list, so the results of earlier calls stay in front; a key that cannot be opened
// adds nothing.
void collectLocations(HKEY root, const wchar_t *path, std::vector<std::string> &locations)
{
    HKEY records = nullptr;
    if (RegOpenKeyExW(root, path, 0, KEY_READ, &records) != ERROR_SUCCESS)
        return;
    for (DWORD index = 0;; ++index) {
        // Key names are at most 255 characters.
        wchar_t name[256];
        // The call overwrites this with the length of the name it found, so it has to be set back
        // to the full 256 for each subkey.
        DWORD nameLength = DWORD(sizeof name / sizeof name[0]);
        const LONG status = RegEnumKeyExW(records, index, name, &nameLength, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS)
            break;
        if (status != ERROR_SUCCESS)
            continue;
        HKEY record = nullptr;
        if (RegOpenKeyExW(records, name, 0, KEY_READ, &record) != ERROR_SUCCESS)
            continue;
        std::wstring location;
        if (readInstallLocation(record, location) && !location.empty())
            locations.push_back(narrow(location));
        RegCloseKey(record);
    }
    RegCloseKey(records);
}

} // namespace

namespace installed_programs {

std::string executableFileName(const std::string &name)
{
    return name + ".exe";
}

std::vector<std::string> commandFileNames(const std::string &name)
{
    return {name + ".exe", name + ".cmd", name};
}

std::string commandLookupProgram()
{
    return "where.exe";
}

std::vector<std::string> uninstallInstallLocations()
{
    std::vector<std::string> locations;
    // The user's own records come first, then the machine's, then those of 32-bit programs on
    // 64-bit Windows. Duplicates stay: a folder recorded under two keys is listed twice.
    collectLocations(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall", locations);
    collectLocations(HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall", locations);
    collectLocations(HKEY_LOCAL_MACHINE, L"Software\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
                     locations);
    return locations;
}

std::vector<std::string> programRootVariables()
{
    return {"LOCALAPPDATA", "ProgramFiles(x86)", "ProgramFiles"};
}

} // namespace installed_programs
