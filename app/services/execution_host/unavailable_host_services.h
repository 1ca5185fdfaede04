#pragma once

#include "services/execution_host/execution_host_neighbours.h"
#include "services/execution_host/replies/reply_dispatch_neighbours.h"

// What the execution host gets in place of the services this worker does
// not have yet: cloud recovery, update staging and the storage report (the
// session workspace's folders, file commands, attachments, uploads and
// outboxes are real; the composition root joins the two).
// They hold nothing: reads give nothing, clean-ups and shutdowns have
// nothing to do, and every operation that needs the missing service raises
// "<operation> is not available on this worker", so a command that needs
// one fails with that text.
class UnavailableHostServices final {
public:
    // Cloud recovery and update staging.
    QCoro::Task<QString> handleCloudRecovery(QString action);
    QCoro::Task<QString> stageNativeUpdate(WorkerCommand command);
    QCoro::Task<void> reportCloudStorage();
};
