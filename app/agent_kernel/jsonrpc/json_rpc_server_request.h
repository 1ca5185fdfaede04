#pragma once

#include "core/json_object.h"
#include "core/json_value.h"

#include <QtCore/QString>

// A request from the agent to the client, answered under the same id.
struct JsonRpcServerRequest {
    // Kept exactly as received (number or text): the answer must carry the
    // same value.
    JsonValue id{};
    QString method{};
    // Empty when the message had no params or its params was not an object.
    JsonObject params{};

    friend bool operator==(const JsonRpcServerRequest &, const JsonRpcServerRequest &) = default;
};
