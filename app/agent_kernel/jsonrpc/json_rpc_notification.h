#pragma once

#include "core/json_object.h"

#include <QtCore/QString>

// A notification from the agent: a message with a method and no id.
struct JsonRpcNotification {
    QString method{};
    // Empty when the message had no params or its params was not an object.
    JsonObject params{};

    friend bool operator==(const JsonRpcNotification &, const JsonRpcNotification &) = default;
};
