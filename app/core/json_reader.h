#pragma once

#include "core/json.h"

#include <string_view>

namespace json {

// Reads JSON text into the very value the library's parser builds from it
// (the same types, key order and repeated-key rule), in about half its time:
// plain runs of a string are copied whole and nothing is kept for error
// messages. It takes only text it reads all the way: it gives false for
// anything else (invalid text, a byte order mark, nesting deeper than
// kMaxDepth, a number out of range), leaving the value unspecified, and the
// library's parser then reads that text and says what is wrong.
bool readWellFormed(std::string_view text, Json &value);

} // namespace json
