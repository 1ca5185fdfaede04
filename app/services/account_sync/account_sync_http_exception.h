#pragma once

#include "core/errors.h"

#include <QtCore/QString>

// An error answer of the account-sync routes: the HTTP status, with the code,
// message and retry flag that the cloud's error body gave.
class AccountSyncHttpException : public HttpError {
public:
    AccountSyncHttpException(int statusCode, QString code, QString message, bool retryable);

    const QString &code() const noexcept { return m_code; }
    bool retryable() const noexcept { return m_retryable; }

private:
    QString m_code;
    bool m_retryable;
};
