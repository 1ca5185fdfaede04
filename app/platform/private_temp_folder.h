#pragma once

#include <filesystem>
#include <string>
#include <system_error>

// A folder of the current user's own under the shared temporary location,
// for files whose names others could guess: "<temp>/<name>-<user id>" on
// POSIX (mode 0700), "<temp>\<name>" on Windows (whose temporary folder is
// the user's already; the folder's access list grants the user alone).
// Refused (an error) when the folder is a link, is not a folder, or belongs
// to another user: someone else made it first.
struct PrivateTempFolder {
    std::filesystem::path path;
    std::error_code error;
};

PrivateTempFolder preparePrivateTempFolder(const std::filesystem::path &tempRoot, const std::string &name);
