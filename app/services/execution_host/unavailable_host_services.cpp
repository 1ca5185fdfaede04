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
    co_return {};
}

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

QCoro::Task<Json> UnavailableHostServices::workspaceListing(WorkerCommand)
{
    unavailableOnThisWorker("workspace listing");
    co_return {};
}

QCoro::Task<void> UnavailableHostServices::createWorkspaceFile(WorkerCommand)
{
    unavailableOnThisWorker("workspace file creation");
    co_return;
}

QCoro::Task<void> UnavailableHostServices::createWorkspaceFolder(WorkerCommand)
{
    unavailableOnThisWorker("workspace folder creation");
    co_return;
}

QCoro::Task<void> UnavailableHostServices::importWorkspaceFile(WorkerCommand)
{
    unavailableOnThisWorker("workspace file import");
    co_return;
}

QCoro::Task<Json> UnavailableHostServices::exportWorkspaceFile(WorkerCommand)
{
    unavailableOnThisWorker("workspace file export");
    co_return {};
}

QCoro::Task<Json> UnavailableHostServices::safeDeleteWorkspaceEntries(WorkerCommand)
{
    unavailableOnThisWorker("workspace deletion");
    co_return {};
}

QCoro::Task<void> UnavailableHostServices::reportCloudStorage()
{
    co_return;
}

QCoro::Task<QList<MaterializedCommandAttachment>>
UnavailableHostServices::materializeCommandAttachments(QString, QStringList, QString, QString)
{
    unavailableOnThisWorker("command attachments");
    co_return {};
}

QCoro::Task<void> UnavailableHostServices::flushOpenCodeOutbox(QString, QString, std::optional<QStringList>)
{
    co_return;
}
