/*
 * Reads the current user's proxy switch and proxy server text from the registry into a
 * UserProxySettings. Only a key that cannot be opened gives nullopt. A switch value that is absent
 * or of another type reads as disabled, and an unreadable server text leaves that field at its
 * default.
 */
#include "platform/internet_proxy_settings.h"

#include <windows.h>

#include <string>

namespace internet_proxy_settings {

namespace {

std::string narrowText(const std::wstring &wide)
{
    if (wide.empty())
        return {};
    // The first call only measures. The length is passed explicitly, so the result counts no
    // terminator and the string gets exactly the converted bytes.
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), nullptr, 0, nullptr, nullptr);
    if (length <= 0)
        return {};
    std::string utf8(std::size_t(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), utf8.data(), length, nullptr, nullptr);
    return utf8;
}

bool readDword(HKEY key, const wchar_t *name, DWORD &value)
{
    DWORD type = 0;
    DWORD size = sizeof value;
    return RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE *>(&value), &size) == ERROR_SUCCESS
           && type == REG_DWORD;
}

bool readText(HKEY key, const wchar_t *name, std::wstring &value)
{
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ)
        return false;
    // The size is in bytes: 20 bytes give 10 characters plus one spare, so the second query may
    // write up to 22. A value that has outgrown this in the meantime fails the query and is
    // reported as unreadable.
    std::wstring buffer(size / sizeof(wchar_t) + 1, L'\0');
    DWORD read = DWORD(buffer.size() * sizeof(wchar_t));
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE *>(buffer.data()), &read) != ERROR_SUCCESS
        || type != REG_SZ)
        return false;
    buffer.resize(read / sizeof(wchar_t));
    // The stored value may or may not end in its terminator.
    while (!buffer.empty() && buffer.back() == L'\0')
        buffer.pop_back();
    value = buffer;
    return true;
}

} // namespace

std::optional<UserProxySettings> readUserProxySettings()
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0,
                      KEY_READ, &key)
        != ERROR_SUCCESS)
        return std::nullopt;
    UserProxySettings settings;
    DWORD enabled = 0;
    // Both conditions are needed: the value must be a readable DWORD and hold exactly 1.
    settings.enabled = readDword(key, L"ProxyEnable", enabled) && enabled == 1;
    std::wstring server;
    if (readText(key, L"ProxyServer", server))
        settings.server = narrowText(server);
    RegCloseKey(key);
    return settings;
}

} // namespace internet_proxy_settings
