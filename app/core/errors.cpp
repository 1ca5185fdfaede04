#include "core/errors.h"

#include <QtCore/QDebug>

AppError::AppError(QString message)
    : m_message(std::move(message))
    , m_utf8(m_message.toStdString())
{
}

HttpError::HttpError(int statusCode, QString message)
    : AppError(std::move(message))
    , m_statusCode(statusCode)
{
}

QString HttpError::statusText(int statusCode)
{
    return QStringLiteral("HTTP ") + QString::number(statusCode);
}

TimeoutError::TimeoutError(QString message, std::chrono::microseconds duration)
    : AppError(std::move(message))
    , m_duration(duration)
{
}

FileSystemError::FileSystemError(QString message, QString path)
    : AppError(std::move(message))
    , m_path(std::move(path))
{
}

QString errorMessage(const std::exception &error)
{
    if (const auto *app = dynamic_cast<const AppError *>(&error))
        return app->message();
    return QString::fromUtf8(error.what());
}

QString errorMessage(const std::exception_ptr &error)
{
    if (!error)
        return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return errorMessage(e);
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

void printFailure(const QString &prefix, const std::exception_ptr &failure)
{
    qWarning().noquote() << QString(prefix + errorMessage(failure));
}
