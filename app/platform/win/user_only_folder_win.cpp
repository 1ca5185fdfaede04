/*
 * Creates a folder, with any missing parents, that grants access to the current user alone. The
 * user's SID is read from the process token and put into a one-entry access list, which is
 * attached to each folder created on the way down. The target then gets the same list explicitly,
 * which covers the case that it already existed. Failures come back as error codes, and folders
 * created before a failure stay.
 */
#include "platform/user_only_folder.h"

#include <windows.h>

#include <aclapi.h>

#include <vector>

namespace {

std::error_code lastError()
{
    return std::error_code(static_cast<int>(::GetLastError()), std::system_category());
}

// The current user's SID, in a buffer that owns it.
std::vector<unsigned char> currentUserSid(std::error_code &error)
{
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        error = lastError();
        return {};
    }
    // The first query is expected to fail and only reports the size needed. A size still at 0
    // means that not even this worked.
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size == 0 || !::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        // The error is taken before CloseHandle can overwrite it.
        error = lastError();
        ::CloseHandle(token);
        return {};
    }
    ::CloseHandle(token);
    // The SID pointer leads into this buffer, so the SID is copied out to give the caller bytes
    // that stand on their own.
    const auto *user = reinterpret_cast<const TOKEN_USER *>(buffer.data());
    const DWORD sidLength = ::GetLengthSid(user->User.Sid);
    std::vector<unsigned char> sid(sidLength);
    if (!::CopySid(sidLength, sid.data(), user->User.Sid)) {
        error = lastError();
        return {};
    }
    return sid;
}

// An access list with one entry: full control for the user, inherited by
// everything created inside.
std::vector<unsigned char> userOnlyAcl(PSID sid, std::error_code &error)
{
    // ACCESS_ALLOWED_ACE already contains the first DWORD of the SID, which GetLengthSid counts
    // again, hence the subtraction. For a SID of 28 bytes this is 8 + 12 + 28 - 4 = 44.
    const DWORD size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid) - sizeof(DWORD);
    std::vector<unsigned char> buffer(size);
    auto *acl = reinterpret_cast<PACL>(buffer.data());
    if (!::InitializeAcl(acl, size, ACL_REVISION)
        || !::AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, GENERIC_ALL, sid)) {
        error = lastError();
        return {};
    }
    return buffer;
}

} // namespace

std::error_code makeUserOnlyFolder(const std::filesystem::path &path)
{
    if (path.empty())
        return std::make_error_code(std::errc::invalid_argument);
    std::error_code error;
    std::vector<unsigned char> sid = currentUserSid(error);
    if (error)
        return error;
    std::vector<unsigned char> aclBuffer = userOnlyAcl(sid.data(), error);
    if (error)
        return error;
    auto *acl = reinterpret_cast<PACL>(aclBuffer.data());

    SECURITY_DESCRIPTOR descriptor;
    // The descriptor only points to the list, so aclBuffer must outlive its last use. The
    // protected flag keeps entries of the parent folder from being inherited.
    if (!::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION)
        || !::SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE)
        || !::SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
        return lastError();
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), &descriptor, FALSE};

    std::filesystem::path current;
    // For C:\data\tmp the parts are the drive, the root, data and tmp. The first two are skipped,
    // then C:\data and C:\data\tmp are created in turn. A trailing separator yields an empty part.
    for (const std::filesystem::path &part : path.lexically_normal()) {
        if (part.empty())
            continue;
        current /= part;
        // A drive or share root cannot be created and needs no entry here.
        if (!current.has_relative_path())
            continue;
        // A parent that already exists keeps its own access list; only folders created here get
        // the new one.
        if (::CreateDirectoryW(current.c_str(), &attributes) || ::GetLastError() == ERROR_ALREADY_EXISTS)
            continue;
        return lastError();
    }
    // ERROR_ALREADY_EXISTS is also reported for a plain file of that name, so the final path is
    // checked to be a directory.
    const DWORD attributesFound = ::GetFileAttributesW(path.c_str());
    if (attributesFound == INVALID_FILE_ATTRIBUTES)
        return lastError();
    if (!(attributesFound & FILE_ATTRIBUTE_DIRECTORY))
        return std::make_error_code(std::errc::not_a_directory);
    // A folder that existed keeps an inherited access list until it is
    // replaced by the protected one.
    std::wstring name = path.wstring();
    // This function returns its error code directly instead of setting the last error. It takes a
    // writable name, hence the string copy.
    const DWORD set = ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                              nullptr, acl, nullptr);
    if (set != ERROR_SUCCESS)
        return std::error_code(static_cast<int>(set), std::system_category());
    return {};
}

std::error_code checkUserOnlyFolder(const std::filesystem::path &path)
{
    std::error_code error;
    if (!std::filesystem::is_directory(path, error))
        return error ? error : std::make_error_code(std::errc::not_a_directory);
    return {};
}
