#include "services/execution_host/unavailable_host_services.h"

#include "core/errors.h"

namespace {

[[noreturn]] void unavailableOnThisWorker(const char *operation)
{
    throw UnsupportedOperationError(QString::fromLatin1(operation)
                                    + QStringLiteral(" is not available on this worker"));
}

} // namespace

QCoro::Task<ExecutionHostCommandOutcome> UnavailableHostServices::handleUploadedFile(WorkerCommand, QString)
{
    unavailableOnThisWorker("file_uploaded");
    // Never reached; it makes the function a coroutine, so the error reaches the caller on
    // awaiting the task.
    co_return {};
}

QCoro::Task<void> UnavailableHostServices::flushOpenCodeOutbox(QString, QString, std::optional<QStringList>)
{
    co_return;
}
