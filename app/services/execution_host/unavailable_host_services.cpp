#include "services/execution_host/unavailable_host_services.h"

#include "core/errors.h"

#include <QtCore/QSet>

namespace {

[[noreturn]] void unavailableOnThisWorker(const char *operation)
{
    throw UnsupportedOperationError(QString::fromLatin1(operation)
                                    + QStringLiteral(" is not available on this worker"));
}

} // namespace

QList<KernelModelOption> UnavailableHostServices::combineCodexModelOptions(const QList<KernelModelOption> &listed,
                                                                         const QList<KernelModelOption> &stored)
{
    QList<KernelModelOption> combined;
    QSet<QString> ids;
    for (const QList<KernelModelOption> *options : {&listed, &stored}) {
        for (const KernelModelOption &option : *options) {
            if (option.hidden || option.id.trimmed().isEmpty() || ids.contains(option.id))
                continue;
            ids.insert(option.id);
            combined.append(option);
        }
    }
    return combined;
}

QCoro::Task<void> UnavailableHostServices::saveClaudeModelOptions(QList<KernelModelOption>)
{
    co_return;
}

QCoro::Task<void> UnavailableHostServices::saveAntigravityModelOptions(QList<KernelModelOption>)
{
    co_return;
}

QCoro::Task<void> UnavailableHostServices::cleanupStale()
{
    co_return;
}

QCoro::Task<void> UnavailableHostServices::cleanupAll()
{
    co_return;
}

QCoro::Task<void> UnavailableHostServices::start(QString, QString, QString, QString, QString)
{
    unavailableOnThisWorker("Computer control");
    co_return;
}

QCoro::Task<void> UnavailableHostServices::finish(QString, bool)
{
    co_return;
}

// Without a run there is nothing an action could apply to.
QCoro::Task<void> UnavailableHostServices::handleWorkerAction(Json)
{
    co_return;
}

QCoro::Task<void> UnavailableHostServices::shutdown()
{
    co_return;
}

QCoro::Task<QString> UnavailableHostServices::storageModeAtCommandStart(QString)
{
    co_return QString();
}

QCoro::Task<ExecutionHostCommandOutcome> UnavailableHostServices::handleUploadedFile(QString, Json, qint64, QString,
                                                                                    QString, QString)
{
    unavailableOnThisWorker("file_uploaded");
    co_return {};
}

QCoro::Task<QString> UnavailableHostServices::handleCloudRecovery(QString)
{
    unavailableOnThisWorker("cloud recovery");
    co_return {};
}

QCoro::Task<QString> UnavailableHostServices::stageNativeUpdate(Json)
{
    unavailableOnThisWorker("native update");
    co_return {};
}

QCoro::Task<Json> UnavailableHostServices::workspaceListing(QString, Json)
{
    unavailableOnThisWorker("workspace listing");
    co_return {};
}

QCoro::Task<void> UnavailableHostServices::createWorkspaceFile(QString, Json)
{
    unavailableOnThisWorker("workspace file creation");
    co_return;
}

QCoro::Task<void> UnavailableHostServices::createWorkspaceFolder(QString, Json)
{
    unavailableOnThisWorker("workspace folder creation");
    co_return;
}

QCoro::Task<void> UnavailableHostServices::importWorkspaceFile(QString, Json, QString, QString)
{
    unavailableOnThisWorker("workspace file import");
    co_return;
}

QCoro::Task<Json> UnavailableHostServices::exportWorkspaceFile(QString, Json, QString, QString)
{
    unavailableOnThisWorker("workspace file export");
    co_return {};
}

QCoro::Task<Json> UnavailableHostServices::safeDeleteWorkspaceEntries(QString, Json)
{
    unavailableOnThisWorker("workspace deletion");
    co_return {};
}

QString UnavailableHostServices::workspaceRootForSession(const QString &)
{
    unavailableOnThisWorker("session workspace");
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

QString UnavailableHostServices::projectPathForSession(const QString &)
{
    unavailableOnThisWorker("session workspace");
}

QCoro::Task<void> UnavailableHostServices::flushOpenCodeOutbox(QString, QString, std::optional<QStringList>)
{
    co_return;
}
