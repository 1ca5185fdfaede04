#pragma once

#include "core/errors.h"
#include "core/json_value.h"

#include <QtCore/QString>

#include <optional>

// The failure of an ACP call: an error the agent answered with, or one the
// client raised itself (closed, transport ended, disposed, agent exited).
// Its text, message() and what(), is "DevinAcpError(<code>): <message>".
// A request that runs out of time fails with a TimeoutError instead.
class DevinAcpError : public AppError {
public:
    // An error answer whose "error" member is not an object, and one whose
    // object has no numeric code.
    static constexpr qint64 kAgentErrorCode = -32000;
    // A request on a closed client.
    static constexpr qint64 kClientClosedCode = -32001;
    // The agent's output ended, or the client was disposed.
    static constexpr qint64 kTransportClosedCode = -32002;
    // The agent process exited.
    static constexpr qint64 kProcessExitedCode = -32003;
    // The answer came on a line that could not be read (JSON-RPC's parse
    // error).
    static constexpr qint64 kUnreadableAnswerCode = -32700;

    DevinAcpError(qint64 code, QString message, std::optional<JsonValue> data = std::nullopt);

    qint64 code() const noexcept { return m_code; }
    // The message alone, without the code.
    const QString &rpcMessage() const noexcept { return m_rpcMessage; }
    // The error's "data" member; none when it had none.
    const std::optional<JsonValue> &data() const noexcept { return m_data; }

    // The agent wants the user signed in: the message, lower-cased, speaks of
    // "log in", "login" or "authenticate".
    bool isAuthRequired() const;
    // The Devin agent's own kind of error: the text form of the member of
    // an object `data` whose name ends in "errorKind" (the agent keeps it
    // under a key of its own namespace); empty when there is none.
    QString errorKind() const;
    // The agent session is open in another process.
    bool isSessionLocked() const;

    // From the "error" member of a response: an object gives its numeric
    // "code" truncated (kAgentErrorCode when absent or not a number), its
    // "message" ("unknown error" when absent or null) and its "data"; any
    // other value gives kAgentErrorCode and the value's text form ("null"
    // for null).
    static DevinAcpError fromErrorMember(const Json &error);

    static DevinAcpError clientClosed();
    static DevinAcpError transportClosed();
    static DevinAcpError disposed();
    // The same text for all three ACP kernels.
    static DevinAcpError processExited(int exitCode);
    static DevinAcpError unreadableAnswer(const QString &reason);

private:
    qint64 m_code;
    QString m_rpcMessage;
    std::optional<JsonValue> m_data;
};
