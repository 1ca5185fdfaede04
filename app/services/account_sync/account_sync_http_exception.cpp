#include "services/account_sync/account_sync_http_exception.h"

AccountSyncHttpException::AccountSyncHttpException(int statusCode, QString code, QString message, bool retryable)
    : AppError(std::move(message))
    , m_statusCode(statusCode)
    , m_code(std::move(code))
    , m_retryable(retryable)
{
}
