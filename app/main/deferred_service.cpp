#include "main/deferred_service.h"

#include "core/error_type_name.h"

#include <QtCore/QTextStream>

QCoro::Task<void> runDeferredService(QString name, QCoro::Task<void> start)
{
    try {
        co_await std::move(start);
    } catch (...) {
        // Standard output, as every start-up line of the program.
        QTextStream(stdout) << QStringLiteral("[startup] ") << name << QStringLiteral(" failed: ")
                            << currentErrorTypeName() << Qt::endl;
    }
}
