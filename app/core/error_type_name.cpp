/*
 * Turns runtime type information into readable type names, for a stored failure or for the
 * exception now being handled.
 */
#include "core/error_type_name.h"

#include <cxxabi.h>

#include <cstdlib>

QString demangledTypeName(const std::type_info &type)
{
    int status = 0;
    char *demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    QString name = QString::fromUtf8(status == 0 && demangled ? demangled : type.name());
    // The demangler allocates with malloc, so free() must release it, after name has made its
    // copy; null is fine.
    std::free(demangled);
    return name;
}

QString failureTypeName(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &error) {
        return demangledTypeName(typeid(error));
    } catch (...) {
        return QStringLiteral("unknown");
    }
}

QString currentErrorTypeName()
{
    const std::type_info *type = abi::__cxa_current_exception_type();
    if (!type)
        return QStringLiteral("Error");
    const QString name = demangledTypeName(*type);
    const qsizetype scope = name.lastIndexOf(QLatin1String("::"));
    // "account_sync::SyncApplyError" gives scope 12, so the text from 14 on remains:
    // "SyncApplyError".
    return scope < 0 ? name : name.mid(scope + 2);
}
