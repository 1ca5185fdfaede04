/*
 * Sorts failures of the Antigravity server into kinds and gives each kind its user message. The
 * adapter asks isAuthError() and isRecoverable() first to choose between a sign-in message, a
 * retry and giving up. When it gives up, from() turns the failure into the error that is shown,
 * picking the kind from the failure's text and, failing that, from its code.
 */
#include "agent_kernel/antigravity/antigravity_connection_error.h"

#include "agent_kernel/acp/devin_acp_error.h"
#include "core/json.h"

#include <nlohmann/json.hpp>

#include <initializer_list>

namespace {

bool agyContainsAny(const QString &lowered, std::initializer_list<const char *> words)
{
    for (const char *word : words) {
        if (lowered.contains(QLatin1String(word)))
            return true;
    }
    return false;
}

QString agyConnectionErrorText(const QString &kind, const QString &detail)
{
    const QString message = AntigravityConnectionError::messageOf(kind);
    if (detail.trimmed().isEmpty())
        return message;
    return message + QStringLiteral("（") + detail + QStringLiteral("）");
}

} // namespace

// The base class is initialised before the members, so the text is built while kind and detail
// still hold their values; the moves come afterwards.
AntigravityConnectionError::AntigravityConnectionError(QString kind, QString detail)
    : AppError(agyConnectionErrorText(kind, detail))
    , m_kind(std::move(kind))
    , m_detail(std::move(detail))
{
}

QString AntigravityConnectionError::messageOf(const QString &kind)
{
    if (kind == QLatin1String("auth"))
        return QStringLiteral("Google 登录已失效，请在 Antigravity 中重新登录你的 Google 账号");
    if (kind == QLatin1String("tls"))
        return QStringLiteral("连接 Google 失败，请检查网络或系统代理后重试");
    if (kind == QLatin1String("region"))
        return QStringLiteral("当前网络所在地区不支持 Antigravity，请切换到支持地区的代理节点后重试");
    if (kind == QLatin1String("internal"))
        return QStringLiteral("Antigravity ACP 返回内部错误，请稍后重试");
    return QStringLiteral("Antigravity 连接失败，请稍后重试");
}

bool AntigravityConnectionError::isAuthError(const DevinAcpError &error)
{
    return error.code() == DevinAcpError::kAgentErrorCode
           || error.rpcMessage().toLower().contains(QStringLiteral("authentication required"));
}

bool AntigravityConnectionError::isRecoverable(const std::exception_ptr &failure)
{
    const auto speaksOfTheConnection = [](const QString &text) {
        return agyContainsAny(text.toLower(), {"ssl", "tls", "eof", "socket", "connection"});
    };
    try {
        // Rethrowing is how the type held by an exception_ptr is found; each handler below answers
        // for one type.
        std::rethrow_exception(failure);
    } catch (const TimeoutError &) {
        return true;
    } catch (const DevinAcpError &error) {
        const qint64 code = error.code();
        return code == -32603 || code == DevinAcpError::kTransportClosedCode
               || code == DevinAcpError::kProcessExitedCode || speaksOfTheConnection(error.rpcMessage());
    } catch (...) {
        // Socket and TLS failures reach here as texts.
        return speaksOfTheConnection(errorMessage(failure));
    }
}

AntigravityConnectionError AntigravityConnectionError::from(const std::exception_ptr &failure)
{
    QString detail;
    std::optional<qint64> acpCode;
    try {
        std::rethrow_exception(failure);
    } catch (const AntigravityConnectionError &error) {
        // Passing it on unchanged keeps a kind such as "auth", which the classification below does
        // not produce.
        return error;
    } catch (const DevinAcpError &error) {
        acpCode = error.code();
        // The error's data joins the detail because the telling words may stand there and not in
        // the message.
        const QString data = error.data() ? json::asTextForm(error.data()->json()).value_or(QString()) : QString();
        detail = QString(error.message() + QLatin1Char(' ') + data).trimmed();
    } catch (...) {
        detail = errorMessage(failure);
    }
    const QString lowered = detail.toLower();
    QString kind = QStringLiteral("network");
    // The order decides when several signs are present: words come before the code. Code -32603
    // with "TLS handshake failed" becomes "tls", and the same code without such words becomes
    // "internal". With neither, the kind stays "network".
    if (agyContainsAny(lowered, {"not currently available in your location", "not eligible"}))
        kind = QStringLiteral("region");
    else if (agyContainsAny(lowered, {"ssl", "tls", "eof", "handshake", "socket"}))
        kind = QStringLiteral("tls");
    else if (acpCode && *acpCode == -32603)
        kind = QStringLiteral("internal");
    return AntigravityConnectionError(kind, detail);
}
