#pragma once

#include "core/json.h"

#include <QtCore/QString>

#include <optional>
#include <string_view>

struct AccountSyncEvent;

// The lenient readers of event payloads: a payload is the server's view of
// an entity, whose fields may be missing or of another type; they give a
// default and never throw.
namespace sync_payload {

// The text form (untrimmed) of the value at the key when it is not null and
// not empty; else the same for the fallback key; else the default.
QString string(const Json &payload, std::string_view key, const QString &defaultValue = {},
               std::string_view fallbackKey = {});
// An integer unchanged, another number truncated toward zero, else the
// decimal text form; 0 when nothing fits (null included).
qint64 asInt(const Json &value);
qint64 asInt(const Json &payload, std::string_view key);
// A boolean unchanged; a number is true unless 0; "true"/"1" and
// "false"/"0" (trimmed, any case); anything else the default.
bool asBool(const Json &value, bool defaultValue = false);
// The same for the payload's member. Named apart: a key literal would
// otherwise convert to the bool default of the overload above.
bool asBoolAt(const Json &payload, std::string_view key, bool defaultValue = false);
// Epoch milliseconds: a number truncated, an ISO-8601 text converted; null,
// empty or unparsable text gives the fallback.
qint64 timestamp(const Json &value, qint64 fallback = 0);
qint64 timestamp(const Json &payload, std::string_view key, qint64 fallback = 0);
// None for null, a missing key or an empty text form; else asInt.
std::optional<qint64> nullableInt(const Json &payload, std::string_view key);
// The event's server time in epoch milliseconds, 0 when it does not parse:
// the updated_at of every row the event writes.
qint64 eventTime(const AccountSyncEvent &event);

} // namespace sync_payload
