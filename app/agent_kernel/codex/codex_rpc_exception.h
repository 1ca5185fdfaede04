#pragma once

#include "core/errors.h"
#include "core/json_value.h"

#include <optional>
#include <string_view>

// The one error of the Codex RPC client: a failure the app server reported
// for a request, or one the client made itself (the child exited, the client
// closed, a request timed out, a write failed). Its text is the message alone.
class CodexRpcException : public AppError {
public:
    CodexRpcException(QString message, std::optional<qint64> code = std::nullopt, JsonValue data = JsonValue());

    // The JSON-RPC error code, when the peer gave an integer one.
    const std::optional<qint64> &code() const noexcept { return m_code; }
    // The peer's error data, or the client's own flag map; null when none.
    const JsonValue &data() const noexcept { return m_data; }

    // True when data is an object whose member is JSON true.
    bool hasFlag(std::string_view key) const;
    // The child or the stream failed, or the client was closed. A request
    // time-out is not a transport failure.
    bool isTransportFailure() const;

    // The client's own failures.
    static CodexRpcException clientClosed();
    static CodexRpcException deadlineExceeded(const QString &method);
    static CodexRpcException writeFailed(const QString &reason);
    static CodexRpcException streamFailed(const QString &reason);
    // The answer to a request came on a line that could not be read. Not a
    // transport failure: the app server goes on, and so do its other
    // requests.
    static CodexRpcException unreadableAnswer(const QString &reason);
    // Pending methods are the distinct methods still waiting, in the order
    // they were sent (the caller keeps at most eight).
    static CodexRpcException processExited(int exitCode, const QString &stderrTail, const QStringList &pendingMethods);
    // From the "error" object of a response.
    static CodexRpcException fromErrorObject(const Json &error);

private:
    std::optional<qint64> m_code;
    JsonValue m_data;
};
