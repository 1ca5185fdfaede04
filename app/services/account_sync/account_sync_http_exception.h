#pragma once

#include "core/errors.h"

#include <QtCore/QString>

// An error answer of the account-sync routes: the HTTP status, with the code,
// message and retry flag that the cloud's error body gave.
class AccountSyncHttpException : public AppError {
public:
    AccountSyncHttpException(int statusCode, QString code, QString message, bool retryable);

    int statusCode() const noexcept { return m_statusCode; }
    const QString &code() const noexcept { return m_code; }
    bool retryable() const noexcept { return m_retryable; }

private:
    int m_statusCode;
    QString m_code;
    bool m_retryable;
};
