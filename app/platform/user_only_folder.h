#pragma once

#include <filesystem>
#include <system_error>

// Creates the folder and its missing parents. Every folder this call creates,
// and the folder itself even when it existed, is open to the current user
// only (mode 0700 on POSIX; on Windows a protected access list that grants
// the current user alone). Parents that already existed keep their access.
// Gives the system's error when a folder could not be created or restricted.
std::error_code makeUserOnlyFolder(const std::filesystem::path &path);

// Whether an existing folder is this user's alone: a folder (not a link to
// one), owned by the current user, open to nobody else (on POSIX no group
// or other permission). Gives the reason when it is not. On Windows any
// folder of the user's profile counts.
std::error_code checkUserOnlyFolder(const std::filesystem::path &path);
