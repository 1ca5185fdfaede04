#include "platform/generic_credential.h"

// There is no Windows credential store here.
std::optional<std::string> readWindowsGenericCredential(const std::string &)
{
    return std::nullopt;
}
