/*
 * Builds the errors of cloud exchanges, each handing its text form to the base at construction,
 * and judges from status and cloud text whether a failed request merits another try.
 */
#include "services/cloud/api_request_exception.h"

// The base is initialised first and only copies the message, so the later move into m_cloudMessage
// still finds it whole; an empty message stays empty there.
ApiRequestException::ApiRequestException(int statusCode, QString message)
    : HttpError(statusCode, message.isEmpty() ? statusText(statusCode) : message)
    , m_cloudMessage(std::move(message))
{
}

bool ApiRequestException::retryable() const noexcept
{
    switch (statusCode()) {
    case 408:
    case 425:
    case 429:
        return true;
    case 409:
        // Compared exactly: these are the cloud's fixed texts for an upload
        // that can be resumed.
        return m_cloudMessage == QLatin1String("chunks missing")
               || m_cloudMessage == QLatin1String("upload is no longer pending");
    // For example, 503 gives true and 404 gives false.
    default:
        return statusCode() >= 500;
    }
}

ReplyRulesAuthException::ReplyRulesAuthException()
    : AppError(QStringLiteral("login_required"))
{
}

HttpStatusError::HttpStatusError(int statusCode)
    : HttpError(statusCode, statusText(statusCode))
{
}

AnswerTooLargeError::AnswerTooLargeError(qint64 limit, qint64 received)
    : AppError(QStringLiteral("answer larger than its limit of %1 bytes").arg(limit))
    , m_limit(limit)
    , m_received(received)
{
}
