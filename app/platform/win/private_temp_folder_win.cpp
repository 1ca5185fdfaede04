#include "platform/private_temp_folder.h"

#include "platform/user_only_folder.h"

#include <windows.h>

PrivateTempFolder preparePrivateTempFolder(const std::filesystem::path &tempRoot, const std::string &name)
{
    const std::filesystem::path path = tempRoot / name;
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    // A junction or link planted under the name is refused, never followed.
    if (attributes != INVALID_FILE_ATTRIBUTES
        && ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) || !(attributes & FILE_ATTRIBUTE_DIRECTORY)))
        return {path, std::make_error_code(std::errc::not_a_directory)};
    return {path, makeUserOnlyFolder(path)};
}
