/*
 * Writes a caught exception to the warning log as one line holding the caller's label and the
 * exception's type name. The exception is rethrown to learn its dynamic type, and its message text
 * is left out of the log.
 */
#include "services/chat/message_provider_log.h"

#include <QtCore/QDebug>
#include <QtCore/QString>

#include <cxxabi.h>
#include <cstdlib>
#include <typeinfo>

namespace {

QString typeNameOf(const std::type_info &type)
{
    int status = 0;
    char *const demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    const QString name = QString::fromUtf8(status == 0 && demangled ? demangled : type.name());
    // The demangler returns malloc memory, or null on failure, which free accepts.
    std::free(demangled);
    return name;
}

QString failureTypeName(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &error) {
        return typeNameOf(typeid(error));
    } catch (...) {
        return QStringLiteral("unknown");
    }
}

} // namespace

namespace message_provider_log {

void warnFailure(const char *what, const std::exception_ptr &failure)
{
    qWarning().noquote() << QStringLiteral("[message-provider] %1: %2")
                                .arg(QString::fromLatin1(what), failureTypeName(failure));
}

} // namespace message_provider_log
