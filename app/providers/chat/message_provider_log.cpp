/*
 * Writes a caught failure to the console as a single warning, reduced to its type name, without
 * the failure's own message text.
 */
#include "providers/chat/message_provider_log.h"

#include "core/error_type_name.h"

#include <QtCore/QDebug>
#include <QtCore/QString>

namespace message_provider_log {

void warnFailure(const char *what, const std::exception_ptr &failure)
{
    qWarning().noquote() << QStringLiteral("[message-provider] %1: %2")
                                .arg(QString::fromLatin1(what), failureTypeName(failure));
}

} // namespace message_provider_log
