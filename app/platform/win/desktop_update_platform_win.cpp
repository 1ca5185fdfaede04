/*
 * Chooses the Windows update profile and the PowerShell program to use. The program is looked up
 * by full path under the SystemRoot folder; the bare name is the fallback when the variable or the
 * file is missing.
 */
#include "platform/desktop_update_platform.h"

#include <windows.h>

#include <string>

namespace {

std::string utf8FromWide(const std::wstring &wide)
{
    if (wide.empty())
        return {};
    // This call only measures. The length is passed explicitly, so no terminator is counted; a
    // failed conversion ends as an empty text.
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), int(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string text(size_t(size > 0 ? size : 0), '\0');
    if (size > 0)
        WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), int(wide.size()), text.data(), size, nullptr, nullptr);
    return text;
}

std::wstring trimmedSystemRoot()
{
    wchar_t buffer[MAX_PATH];
    const DWORD length = GetEnvironmentVariableW(L"SystemRoot", buffer, MAX_PATH);
    // With too small a buffer the call returns the size it needs, so MAX_PATH or more means the
    // buffer holds no usable value.
    if (length == 0 || length >= MAX_PATH)
        return {};
    std::wstring root(buffer, length);
    const auto first = root.find_first_not_of(L" \t\r\n");
    if (first == std::wstring::npos)
        return {};
    const auto last = root.find_last_not_of(L" \t\r\n");
    return root.substr(first, last - first + 1);
}

} // namespace

DesktopUpdateProfile desktopUpdateProfile()
{
    return DesktopUpdateProfile::windows();
}

std::string desktopUpdateInterpreter()
{
    const std::wstring root = trimmedSystemRoot();
    if (!root.empty()) {
        const std::wstring path = root + L"\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
        const DWORD attributes = GetFileAttributesW(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY))
            return utf8FromWide(path);
    }
    return "powershell.exe";
}
