#pragma once

#include <QtCore/QString>

#include <chrono>
#include <exception>
#include <string>

// The failures that clients, stores and kernels raise besides the cloud's own
// error type. Each carries the message a user or a log line sees.
class AppError : public std::exception {
public:
    explicit AppError(QString message);

    const QString &message() const noexcept { return m_message; }
    const char *what() const noexcept override { return m_utf8.c_str(); }

private:
    QString m_message;
    std::string m_utf8;
};

// A bad argument: nothing was sent or changed.
class ArgumentError : public AppError {
public:
    using AppError::AppError;
};

// An answer, file or archive without an expected member or with invalid JSON.
class FormatError : public AppError {
public:
    using AppError::AppError;
};

// An operation not allowed in the present state, or a command that ended
// failed, cancelled or expired.
class StateError : public AppError {
public:
    using AppError::AppError;
};

// An operation this build or this kind of worker does not offer.
class UnsupportedOperationError : public AppError {
public:
    using AppError::AppError;
};

// An HTTP exchange answered with a status the caller does not accept. Every
// failure of that kind derives from it, so that one catch reads the status.
class HttpError : public AppError {
public:
    HttpError(int statusCode, QString message);

    int statusCode() const noexcept { return m_statusCode; }

    // "HTTP <status>": the text of a refusal that brings no text of its own.
    static QString statusText(int statusCode);

private:
    int m_statusCode;
};

class TimeoutError : public AppError {
public:
    TimeoutError(QString message, std::chrono::microseconds duration);

    std::chrono::microseconds duration() const noexcept { return m_duration; }

private:
    std::chrono::microseconds m_duration;
};

// A failure of the file system (create, write, rename, delete).
class FileSystemError : public AppError {
public:
    FileSystemError(QString message, QString path);

    const QString &path() const noexcept { return m_path; }

private:
    QString m_path;
};

// The message of any exception, for logs and error texts.
QString errorMessage(const std::exception_ptr &error);
QString errorMessage(const std::exception &error);

// The text under which a failure is reported to the cloud and kept in the
// delivery queues: "Bad state: " before the message of a StateError,
// "FormatException: " before that of a FormatError, "Unsupported operation: "
// before that of an UnsupportedOperationError, and the failure's own text for
// every other failure.
QString errorTextForm(const std::exception_ptr &error);
QString errorTextForm(const std::exception &error);

// Writes "<prefix><message>" to the console as a warning: for a failure that
// is handled where it is caught, yet must not pass unseen, in code that has
// no diagnostic log at hand.
void printFailure(const QString &prefix, const std::exception_ptr &failure);
