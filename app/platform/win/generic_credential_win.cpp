/*
 * Reads the stored bytes of a generic entry in the Windows credential store, looked up by a UTF-8
 * target name.
 */
#include "platform/generic_credential.h"

#include <windows.h>
#include <wincred.h>

#include <string>

std::optional<std::string> readWindowsGenericCredential(const std::string &target)
{
    const int length = MultiByteToWideChar(CP_UTF8, 0, target.data(), int(target.size()), nullptr, 0);
    // An empty target stops here too, as it converts to length 0.
    if (length <= 0)
        return std::nullopt;
    std::wstring wide(std::size_t(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, target.data(), int(target.size()), wide.data(), length);
    PCREDENTIALW credential = nullptr;
    if (!CredReadW(wide.c_str(), CRED_TYPE_GENERIC, 0, &credential))
        return std::nullopt;
    // An entry with an empty blob gives none, like a missing entry. The bytes are copied before
    // CredFree releases them.
    std::optional<std::string> blob;
    if (credential->CredentialBlobSize > 0 && credential->CredentialBlob)
        blob.emplace(reinterpret_cast<const char *>(credential->CredentialBlob), credential->CredentialBlobSize);
    CredFree(credential);
    return blob;
}
