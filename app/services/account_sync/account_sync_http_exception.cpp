/*
 * Builds the error raised for a refused sync request and chooses its text.
 */
#include "services/account_sync/account_sync_http_exception.h"

namespace {

QString accountSyncErrorText(int statusCode, const QString &code, const QString &message)
{
    if (!message.isEmpty())
        return message;
    return code.isEmpty() ? HttpError::statusText(statusCode) : code;
}

} // namespace

// The base is initialised before the members, so both strings are read before they are moved from.
AccountSyncHttpException::AccountSyncHttpException(int statusCode, QString code, QString message, bool retryable)
    : HttpError(statusCode, accountSyncErrorText(statusCode, code, message))
    , m_code(std::move(code))
    , m_serverMessage(std::move(message))
    , m_retryable(retryable)
{
}
