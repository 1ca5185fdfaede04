#pragma once

#include "core/json_object.h"

#include <QtCore/QString>

// A notification from the Codex app server.
struct CodexRpcNotification {
    QString method{};
    // Empty when the message had no params or its params was not an object.
    JsonObject params{};

    friend bool operator==(const CodexRpcNotification &, const CodexRpcNotification &) = default;
};
