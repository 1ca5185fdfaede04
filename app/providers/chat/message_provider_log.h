#pragma once

#include <exception>

namespace message_provider_log {

// The console line "[message-provider] " + what + ": " + the failure's type
// name.
void warnFailure(const char *what, const std::exception_ptr &failure);

} // namespace message_provider_log
