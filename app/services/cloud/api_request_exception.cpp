#include "services/cloud/api_request_exception.h"

namespace {

QString statusText(int statusCode)
{
    return QStringLiteral("HTTP ") + QString::number(statusCode);
}

} // namespace

ApiRequestException::ApiRequestException(int statusCode, QString message)
    : m_statusCode(statusCode)
    , m_message(std::move(message))
    , m_text(text().toStdString())
{
}

bool ApiRequestException::retryable() const noexcept
{
    switch (m_statusCode) {
    case 408:
    case 425:
    case 429:
        return true;
    case 409:
        // Compared exactly: these are the cloud's fixed texts for an upload
        // that can be resumed.
        return m_message == QLatin1String("chunks missing") || m_message == QLatin1String("upload is no longer pending");
    default:
        return m_statusCode >= 500;
    }
}

QString ApiRequestException::text() const
{
    return m_message.isEmpty() ? statusText(m_statusCode) : m_message;
}

ReplyRulesAuthException::ReplyRulesAuthException()
    : AppError(QStringLiteral("login_required"))
{
}

HttpStatusError::HttpStatusError(int statusCode)
    : AppError(statusText(statusCode))
    , m_statusCode(statusCode)
{
}
