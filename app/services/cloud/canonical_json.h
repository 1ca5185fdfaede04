#pragma once

#include "core/json.h"

#include <QtCore/QString>

// The byte-exact JSON text that the cloud's encoder writes for the same
// value, so that both sides get the same hash: object keys sorted by UTF-16
// code units at every level, no whitespace, integral reals written as "1.0",
// and &, <, >, U+2028 and U+2029 escaped as \u sequences. A real that is not
// finite raises ArgumentError (JSON cannot carry it).
QString canonicalGoJson(const Json &value);

// Lower-case hex SHA-256 of the UTF-8 of the canonical text.
QString payloadSha256(const Json &value);
