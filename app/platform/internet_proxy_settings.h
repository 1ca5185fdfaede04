#pragma once

// Only the standard library here: the Windows implementation is compiled by
// the cross compiler without Qt. Texts are UTF-8.
#include <optional>
#include <string>

// The proxy the current user set in the system's internet settings (on
// Windows the WinINet values of the user's "Internet Settings" registry
// key), read directly rather than through a child program, so that nothing
// waits on a process.
namespace internet_proxy_settings {

struct UserProxySettings {
    // ProxyEnable is the DWORD 1.
    bool enabled = false;
    // ProxyServer as stored: "host:port" or "http=...;https=...".
    std::string server{};
};

// None where the system keeps no such settings or they cannot be read.
std::optional<UserProxySettings> readUserProxySettings();

} // namespace internet_proxy_settings
