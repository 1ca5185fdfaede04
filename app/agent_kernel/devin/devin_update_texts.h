#pragma once

#include "core/json.h"

#include <QtCore/QString>

// The texts the Devin adapter takes from the agent's "session/update"
// notifications. Absent and mistyped values read as empty text; none of
// them fails.
namespace devin_update_texts {

// A content value: an object's "text"; for a list, the "text" of each
// object element, run together; any other value's text form.
QString contentText(const Json *content);

// A plan's entries, one line each: "[<status>] <content>", or the content
// alone without a status.
QString planText(const Json *entries);

// The text of a "tool_call_update": the non-empty texts of its
// {"type": "content", "content": {...}} elements, run together; without
// any, its "rawOutput" as text (compact JSON for an object or a list).
QString toolCallUpdateText(const Json &update);

} // namespace devin_update_texts
