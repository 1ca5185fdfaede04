/*
 * Makes or adopts a per-user folder under a shared temporary root, then checks what is really
 * there. A folder that already existed goes through the same type, owner and mode tests as a new
 * one, and the path is returned even beside an error.
 */
#include "platform/private_temp_folder.h"

#include <cerrno>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

std::error_code privateTempLastError()
{
    return std::error_code(errno, std::generic_category());
}

} // namespace

PrivateTempFolder preparePrivateTempFolder(const std::filesystem::path &tempRoot, const std::string &name)
{
    const std::filesystem::path path = tempRoot / (name + '-' + std::to_string(::geteuid()));
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return {path, privateTempLastError()};
    struct stat info {};
    // lstat: a link planted under the name is refused, never followed.
    if (::lstat(path.c_str(), &info) != 0)
        return {path, privateTempLastError()};
    if (S_ISLNK(info.st_mode) || !S_ISDIR(info.st_mode))
        return {path, std::make_error_code(std::errc::not_a_directory)};
    if (info.st_uid != ::geteuid())
        return {path, std::make_error_code(std::errc::permission_denied)};
    // An older folder of the user's own with mode 0755 is narrowed here rather than refused.
    if ((info.st_mode & 0777) != 0700 && ::chmod(path.c_str(), 0700) != 0)
        return {path, privateTempLastError()};
    return {path, {}};
}
