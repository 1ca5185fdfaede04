#include "core/errors.h"

AppError::AppError(QString message)
    : m_message(std::move(message))
    , m_utf8(m_message.toStdString())
{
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
