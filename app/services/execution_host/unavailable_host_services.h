#pragma once

#include "services/execution_host/execution_host_neighbours.h"
#include "services/execution_host/replies/reply_dispatch_neighbours.h"

// What the execution host gets in place of the services this worker does
// not have yet: uploaded-file turns and the outbox (the session workspace's
// folders, file commands, attachments and a cloud machine's upkeep are real;
// the composition root joins them).
// They hold nothing: reads give nothing, clean-ups and shutdowns have
// nothing to do, and every operation that needs the missing service raises
// "<operation> is not available on this worker", so a command that needs
// one fails with that text.
class UnavailableHostServices final {
public:
    // Uploaded-file turns and the outbox.
    QCoro::Task<ExecutionHostCommandOutcome> handleUploadedFile(WorkerCommand command, QString storageMode);
    QCoro::Task<void> flushOpenCodeOutbox(QString sessionId, QString projectFolder,
                                          std::optional<QStringList> entryIds);
};
