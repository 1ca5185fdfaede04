/*
 * Builds the application's exceptions and turns failures into text. A stored failure is rethrown
 * in describeFailure to reach its object, which then goes to the overload taking a std::exception.
 * errorTextForm puts a kind's name before the message for three types and leaves the others to
 * errorMessage.
 */
#include "core/errors.h"

#include <QtCore/QDebug>

namespace {

// The text `describe` gives for the failure; "" for none, "unknown error"
// for something thrown that is not an exception.
template<typename Describe>
QString describeFailure(const std::exception_ptr &error, Describe describe)
{
    // Rethrowing a null pointer is undefined behaviour, so this test must come first.
    if (!error)
        return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return describe(e);
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

} // namespace

// m_message is declared before m_utf8, so it is ready when m_utf8 is built from it; the parameter
// has been moved from by then. what() points into m_utf8 and stays valid only while the exception
// lives.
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
    // The lambda picks the overload: Describe could not be deduced from the bare name of an
    // overloaded function.
    return describeFailure(error, [](const std::exception &e) { return errorMessage(e); });
}

QString errorTextForm(const std::exception &error)
{
    if (const auto *state = dynamic_cast<const StateError *>(&error))
        return QStringLiteral("Bad state: ") + state->message();
    if (const auto *format = dynamic_cast<const FormatError *>(&error))
        return QStringLiteral("FormatException: ") + format->message();
    if (const auto *unsupported = dynamic_cast<const UnsupportedOperationError *>(&error))
        return QStringLiteral("Unsupported operation: ") + unsupported->message();
    return errorMessage(error);
}

QString errorTextForm(const std::exception_ptr &error)
{
    return describeFailure(error, [](const std::exception &e) { return errorTextForm(e); });
}

void printFailure(const QString &prefix, const std::exception_ptr &failure)
{
    qWarning().noquote() << QString(prefix + errorMessage(failure));
}
