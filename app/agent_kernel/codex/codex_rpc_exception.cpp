/*
 * Turns each kind of Codex RPC failure into one exception type made of a message, an optional code
 * and JSON data. The factories for the client's own failures leave the code empty and put boolean
 * flags into the data, which callers later query through hasFlag. Errors sent by the peer keep the
 * peer's data, so the same query reads whatever members the peer set.
 */
#include "agent_kernel/codex/codex_rpc_exception.h"

#include <nlohmann/json.hpp>

namespace {

// Written by the factories and read by isTransportFailure(), so both sides have to use this one
// key.
constexpr char kTransportFailure[] = "transport_failure";

} // namespace

CodexRpcException::CodexRpcException(QString message, std::optional<qint64> code, JsonValue data)
    : AppError(std::move(message))
    , m_code(code)
    , m_data(std::move(data))
{
}

bool CodexRpcException::hasFlag(std::string_view key) const
{
    const Json *flag = json::member(m_data.json(), key);
    // Strict on type: a missing member, the number 1 and the text "true" all count as false.
    return flag && flag->is_boolean() && flag->get<bool>();
}

bool CodexRpcException::isTransportFailure() const
{
    return hasFlag(kTransportFailure);
}

CodexRpcException CodexRpcException::clientClosed()
{
    Json data = Json::object();
    data[kTransportFailure] = true;
    data["client_closed"] = true;
    return CodexRpcException(QStringLiteral("Codex RPC client closed"), std::nullopt, JsonValue(std::move(data)));
}

CodexRpcException CodexRpcException::deadlineExceeded(const QString &method)
{
    Json data = Json::object();
    // The transport flag is left out on purpose of meaning: one late answer does not say that the
    // stream is broken, so isTransportFailure() stays false.
    data["request_timeout"] = true;
    return CodexRpcException(QStringLiteral("Codex RPC deadline exceeded: ") + method, std::nullopt,
                             JsonValue(std::move(data)));
}

CodexRpcException CodexRpcException::writeFailed(const QString &reason)
{
    Json data = Json::object();
    data[kTransportFailure] = true;
    return CodexRpcException(QStringLiteral("Codex protocol write failed: ") + reason, std::nullopt,
                             JsonValue(std::move(data)));
}

CodexRpcException CodexRpcException::streamFailed(const QString &reason)
{
    Json data = Json::object();
    data[kTransportFailure] = true;
    return CodexRpcException(QStringLiteral("Codex protocol stream failed: ") + reason, std::nullopt,
                             JsonValue(std::move(data)));
}

CodexRpcException CodexRpcException::unreadableAnswer(const QString &reason)
{
    Json data = Json::object();
    data["invalid_message"] = true;
    return CodexRpcException(QStringLiteral("Invalid Codex protocol message: ") + reason, std::nullopt,
                             JsonValue(std::move(data)));
}

CodexRpcException CodexRpcException::processExited(int exitCode, const QString &stderrTail,
                                                   const QStringList &pendingMethods)
{
    QString message = QStringLiteral("Codex App Server exited with code ") + QString::number(exitCode);
    Json data = Json::object();
    data[kTransportFailure] = true;
    data["exit_code"] = exitCode;
    // Exit code 3 with the tail "a | b" gives "Codex App Server exited with code 3: a | b". With
    // an empty tail the message ends after the number and the data has no "stderr_tail" member.
    if (!stderrTail.isEmpty()) {
        message += QStringLiteral(": ") + stderrTail;
        data["stderr_tail"] = json::fromString(stderrTail);
    }
    if (!pendingMethods.isEmpty())
        data["pending_methods"] = json::fromStringList(pendingMethods);
    return CodexRpcException(std::move(message), std::nullopt, JsonValue(std::move(data)));
}

CodexRpcException CodexRpcException::fromErrorObject(const Json &error)
{
    std::optional<qint64> code;
    // Non-negative integers can be stored unsigned, so they are compared with INT64_MAX before the
    // conversion. 9223372036854775808 is one too large and leaves the code empty instead of
    // wrapping to a negative number.
    if (const Json *value = json::member(error, "code")) {
        // An integer only: a code given as text or as a real is no code.
        if (value->is_number_integer()
            && (value->is_number_unsigned() ? value->get<std::uint64_t>() <= std::uint64_t(INT64_MAX) : true))
            code = value->get<qint64>();
    }
    // Stays in place when the message is absent, null or has no text form.
    QString message = QStringLiteral("Codex request failed");
    if (const Json *value = json::member(error, "message"); value && !value->is_null())
        message = json::asTextForm(*value).value_or(message);
    const Json *data = json::member(error, "data");
    return CodexRpcException(std::move(message), code, data ? JsonValue(*data) : JsonValue());
}
