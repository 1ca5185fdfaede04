#pragma once

#include "core/errors.h"

#include <QtCore/QString>

// An error answer of the account-sync routes: the HTTP status, with the code,
// message and retry flag that the cloud's error body gave. Its text form
// (message()) is the cloud's message, else its code, else "HTTP <status>".
class AccountSyncHttpException : public HttpError {
public:
    AccountSyncHttpException(int statusCode, QString code, QString message, bool retryable);

    const QString &code() const noexcept { return m_code; }
    // The cloud's own message, trimmed; possibly empty.
    const QString &serverMessage() const noexcept { return m_serverMessage; }
    bool retryable() const noexcept { return m_retryable; }

private:
    QString m_code;
    QString m_serverMessage;
    bool m_retryable;
};
