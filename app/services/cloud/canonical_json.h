#pragma once

#include "core/json.h"

#include <QtCore/QString>

#include <string>
#include <string_view>
#include <vector>

// The byte-exact JSON text that the cloud's encoder writes for the same
// value, so that both sides get the same hash: object keys sorted by UTF-16
// code units at every level, no whitespace, integral reals written as "1.0",
// and &, <, >, U+2028 and U+2029 escaped as \u sequences. A real that is not
// finite raises ArgumentError (JSON cannot carry it).
QString canonicalGoJson(const Json &value);

// Lower-case hex SHA-256 of the UTF-8 of the canonical text.
QString payloadSha256(const Json &value);

// One member of an object that canonicalObjectUtf8 writes: its key, and
// either its value or the canonical text already written for it.
struct CanonicalMember {
    std::string_view key;
    const Json *value = nullptr;
    std::string_view text;
};

// The canonical UTF-8 text of the object made of these members, the same as
// canonicalGoJson of that object gives, without first copying the values
// into one Json. For documents whose large parts are held elsewhere (the
// payloads of a sync batch).
std::string canonicalObjectUtf8(std::vector<CanonicalMember> members);
