#include "services/execution_host/unavailable_host_services.h"

#include "core/errors.h"

namespace {

[[noreturn]] void unavailableOnThisWorker(const char *operation)
{
    throw UnsupportedOperationError(QString::fromLatin1(operation)
                                    + QStringLiteral(" is not available on this worker"));
}

} // namespace

QCoro::Task<QString> UnavailableHostServices::handleCloudRecovery(QString)
{
    unavailableOnThisWorker("cloud recovery");
    co_return {};
}

QCoro::Task<QString> UnavailableHostServices::stageNativeUpdate(WorkerCommand)
{
    unavailableOnThisWorker("native update");
    co_return {};
}

QCoro::Task<void> UnavailableHostServices::reportCloudStorage()
{
    co_return;
}
