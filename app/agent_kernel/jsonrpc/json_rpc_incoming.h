#pragma once

#include "agent_kernel/jsonrpc/json_rpc_dialect.h"
#include "core/json_object.h"
#include "core/json_value.h"

#include <QtCore/QString>

// One line from the agent, read as the dialect says. The line is parsed once
// and the message is taken apart: its params, id and result move into the
// fields below, nothing is copied or written back to text.
struct JsonRpcIncoming {
    enum class Kind {
        // A blank line, or a message the dialect drops without a word.
        skipped,
        // Not a message; `reason` says why.
        invalid,
        notification,
        serverRequest,
        // The answer to request `requestId`: `value` is its "result", or its
        // "error" member when `isError`.
        response,
    };

    Kind kind = Kind::skipped;
    QString reason{};
    QString method{};
    JsonValue id{};
    JsonObject params{};
    qint64 requestId = 0;
    bool isError = false;
    JsonValue value{};

    static JsonRpcIncoming read(const QString &line, const JsonRpcDialect &dialect);
    // The same for a parsed message that is a JSON object.
    static JsonRpcIncoming fromMessage(Json message, const JsonRpcDialect &dialect);
};
