#pragma once

#include "core/errors.h"

#include <QtCore/QString>

// A cloud answer outside 2xx. The message is the cloud's own text (possibly
// empty); the text form falls back to "HTTP <status>".
class ApiRequestException : public HttpError {
public:
    ApiRequestException(int statusCode, QString message);

    // The cloud's own text, possibly empty. It hides AppError::message(),
    // which (like text() and what()) gives the text form.
    const QString &message() const noexcept { return m_cloudMessage; }
    // Whether the same request may succeed later: 408, 425, 429, every
    // status from 500, and the two 409 answers of an upload whose chunks the
    // cloud still lacks.
    bool retryable() const noexcept;

    QString text() const { return AppError::message(); }

private:
    QString m_cloudMessage;
};

// A reply-rule read without a usable sign-in.
class ReplyRulesAuthException : public AppError {
public:
    ReplyRulesAuthException();
};

// A download answered with a status it does not accept ("HTTP 404"). Unlike
// ApiRequestException it carries no message of the cloud.
class HttpStatusError : public HttpError {
public:
    explicit HttpStatusError(int statusCode);
};

// The request got no complete HTTP answer: refused or dropped connection,
// an answer cut short, a closed client.
class ConnectionError : public AppError {
public:
    using AppError::AppError;
};

// An answer whose body, once decoded, grew past the limit of its request:
// the reply was aborted there, so no more than about `limit` bytes were held.
class AnswerTooLargeError : public AppError {
public:
    AnswerTooLargeError(qint64 limit, qint64 received);

    qint64 limit() const noexcept { return m_limit; }
    // The bytes taken in when the reply was aborted; more than the limit.
    qint64 received() const noexcept { return m_received; }

private:
    qint64 m_limit;
    qint64 m_received;
};
