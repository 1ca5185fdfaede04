/*
 * Builds the exception for a failed ACP call, either from the "error" member of an agent's answer
 * or from a fixed code and text for a failure on the client's side. Both ways end in the one
 * constructor, which composes the AppError text and keeps code, message and data apart. Sign-in is
 * later judged from the message and a locked session from the data, neither from the code.
 */
#include "agent_kernel/acp/devin_acp_error.h"

#include <nlohmann/json.hpp>


namespace {

QString acpErrorText(qint64 code, const QString &message)
{
    return QStringLiteral("DevinAcpError(%1): %2").arg(code).arg(message);
}

// A number's value truncated toward zero; none for anything else (a code
// given as text included), and for a number no integer holds.
std::optional<qint64> truncatedCode(const Json *code)
{
    if (!code || !code->is_number())
        return std::nullopt;
    return json::asIntegerTruncating(*code);
}

} // namespace

// The base class is initialised before the members, so the text is composed while message still
// holds its value; the move into m_rpcMessage comes after.
DevinAcpError::DevinAcpError(qint64 code, QString message, std::optional<JsonValue> data)
    : AppError(acpErrorText(code, message))
    , m_code(code)
    , m_rpcMessage(std::move(message))
    , m_data(std::move(data))
{
}

bool DevinAcpError::isAuthRequired() const
{
    const QString lower = m_rpcMessage.toLower();
    return lower.contains(QStringLiteral("log in")) || lower.contains(QStringLiteral("login"))
           || lower.contains(QStringLiteral("authenticate"));
}

QString DevinAcpError::errorKind() const
{
    if (!m_data || !m_data->json().is_object())
        return {};
    // The first member with the suffix decides, even when its value has no text form. The match is
    // case-sensitive: "x.errorKind" counts, "x.errorkind" does not.
    for (const auto &[key, value] : m_data->json().items()) {
        if (std::string_view(key).ends_with("errorKind"))
            return json::asTextForm(value).value_or(QString());
    }
    return {};
}

bool DevinAcpError::isSessionLocked() const
{
    return errorKind() == QStringLiteral("session_locked");
}

DevinAcpError DevinAcpError::fromErrorMember(const Json &error)
{
    if (!error.is_object())
        return DevinAcpError(kAgentErrorCode, json::asTextForm(error).value_or(QStringLiteral("null")));
    // A code of -32602.9 gives -32602, while the text "-32602" gives kAgentErrorCode.
    const qint64 code = truncatedCode(json::member(error, "code")).value_or(kAgentErrorCode);
    QString message = json::presentTextForm(error, "message").value_or(QStringLiteral("unknown error"));
    const Json *data = json::member(error, "data");
    return DevinAcpError(code, std::move(message), data ? std::optional<JsonValue>(JsonValue(*data)) : std::nullopt);
}

DevinAcpError DevinAcpError::clientClosed()
{
    return DevinAcpError(kClientClosedCode, QStringLiteral("ACP client is closed"));
}

DevinAcpError DevinAcpError::transportClosed()
{
    return DevinAcpError(kTransportClosedCode, QStringLiteral("ACP transport closed"));
}

DevinAcpError DevinAcpError::disposed()
{
    return DevinAcpError(kTransportClosedCode, QStringLiteral("ACP client disposed"));
}

DevinAcpError DevinAcpError::processExited(int exitCode)
{
    return DevinAcpError(kProcessExitedCode, QStringLiteral("devin acp exited (code %1)").arg(exitCode));
}

DevinAcpError DevinAcpError::unreadableAnswer(const QString &reason)
{
    return DevinAcpError(kUnreadableAnswerCode, QStringLiteral("ACP answer could not be read: ") + reason);
}
