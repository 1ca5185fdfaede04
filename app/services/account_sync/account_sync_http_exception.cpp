#include "services/account_sync/account_sync_http_exception.h"

AccountSyncHttpException::AccountSyncHttpException(int statusCode, QString code, QString message, bool retryable)
    : HttpError(statusCode, std::move(message))
    , m_code(std::move(code))
    , m_retryable(retryable)
{
}
