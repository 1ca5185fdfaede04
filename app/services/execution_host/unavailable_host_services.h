#pragma once

#include "core/broadcast.h"
#include "services/execution_host/execution_host_neighbours.h"
#include "services/execution_host/replies/reply_dispatch_neighbours.h"

// What the execution host gets in place of the services this worker does
// not have yet: the computer-control broker, uploaded-file turns, cloud
// recovery, update staging and the outbox (the session workspace's folders
// and storage gate are real; the composition root joins the two).
// They hold nothing: reads give nothing, clean-ups and shutdowns have
// nothing to do, and every operation that needs the missing service raises
// "<operation> is not available on this worker", so a command that needs
// one fails with that text.
class UnavailableHostServices final : public HostComputerControlBroker {
public:
    // Computer control: no run.
    Broadcast<ComputerControlRunState> &states() override { return m_computerControlStates; }
    std::optional<ComputerControlRunState> activeRun() const override { return std::nullopt; }
    QCoro::Task<void> start(QString commandId, QString entrypointFile, QString leaseToken, QString sessionId,
                            QString workerId) override;
    QCoro::Task<void> finish(QString commandId, bool success) override;
    QCoro::Task<void> handleWorkerAction(Json action) override;
    QCoro::Task<void> shutdown() override;

    // Uploaded-file turns, cloud recovery, update staging and the outbox.
    QCoro::Task<ExecutionHostCommandOutcome> handleUploadedFile(WorkerCommand command, QString storageMode);
    QCoro::Task<QString> handleCloudRecovery(QString action);
    QCoro::Task<QString> stageNativeUpdate(WorkerCommand command);
    QCoro::Task<void> reportCloudStorage();
    QCoro::Task<void> flushOpenCodeOutbox(QString sessionId, QString projectFolder,
                                          std::optional<QStringList> entryIds);

private:
    Broadcast<ComputerControlRunState> m_computerControlStates{BroadcastDelivery::synchronous};
};
