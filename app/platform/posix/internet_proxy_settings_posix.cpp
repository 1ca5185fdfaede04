#include "platform/internet_proxy_settings.h"

namespace internet_proxy_settings {

// The desktop environments here keep no proxy in one well-known place; the
// proxy variables of the environment are read by the callers themselves.
std::optional<UserProxySettings> readUserProxySettings()
{
    return std::nullopt;
}

} // namespace internet_proxy_settings
