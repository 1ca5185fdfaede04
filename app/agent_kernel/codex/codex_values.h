#pragma once

#include "core/json.h"

#include <QtCore/QString>

// Readers of the app server's values that never fail on a missing or
// mistyped member, shared by every part of the Codex kernel.
namespace codex_values {

// The trimmed text form; empty when absent or null.
QString text(const Json *value);
// The array, else an empty one.
Json list(const Json *value);
// The object, else an empty one.
Json map(const Json *value);

} // namespace codex_values
