/*
 * Creates a folder path for the current user alone, and separately checks that an existing folder
 * is so restricted. Creation walks the path one component at a time, then sets the mode of the
 * last folder only; the check changes nothing.
 */
#include "platform/user_only_folder.h"

#include <cerrno>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

std::error_code lastError()
{
    return std::error_code(errno, std::generic_category());
}

} // namespace

std::error_code makeUserOnlyFolder(const std::filesystem::path &path)
{
    if (path.empty())
        return std::make_error_code(std::errc::invalid_argument);
    std::filesystem::path current;
    for (const std::filesystem::path &part : path.lexically_normal()) {
        // A trailing slash yields an empty last part, which names no folder.
        if (part.empty())
            continue;
        // For /a/b the steps are /, /a and /a/b; those already there answer EEXIST and are passed
        // over.
        current /= part;
        if (::mkdir(current.c_str(), 0700) == 0 || errno == EEXIST)
            continue;
        return lastError();
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return lastError();
    if (!S_ISDIR(info.st_mode))
        return std::make_error_code(std::errc::not_a_directory);
    // mkdir's mode passes through the umask; chmod sets it exactly, and
    // narrows a folder that existed before.
    if (::chmod(path.c_str(), 0700) != 0)
        return lastError();
    return {};
}

std::error_code checkUserOnlyFolder(const std::filesystem::path &path)
{
    struct stat info {};
    // lstat: a link is refused, never followed.
    if (::lstat(path.c_str(), &info) != 0)
        return lastError();
    if (S_ISLNK(info.st_mode) || !S_ISDIR(info.st_mode))
        return std::make_error_code(std::errc::not_a_directory);
    // Mode 0750 is refused because 0750 & 077 leaves 050; 0700 leaves 0 and passes.
    if (info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)
        return std::make_error_code(std::errc::permission_denied);
    return {};
}
