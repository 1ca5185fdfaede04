#pragma once

#include "core/json.h"
#include "core/lifetime.h"
#include "services/execution_host/execution_host_neighbours.h"
#include "services/execution_host/worker/worker_interrupt_request.h"

#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <optional>

class ExecutionHostState;
class WorkerFrameSink;

// Stops a running command on its kernel when the cloud asks, or when a new
// command replaces it. Every request ends in exactly one
// worker_interrupt_result frame.
class WorkerInterrupts {
public:
    // The state, sink and neighbours must outlive the handler.
    WorkerInterrupts(ExecutionHostState &state, WorkerFrameSink &link, ExecutionHostNeighbours neighbours);

    // Decides and sets the command's cancel flag without waiting; only the
    // kernel call waits. Never raises: a failure is logged and reported in
    // the result's "error".
    QCoro::Task<void> handleWorkerInterrupt(WorkerInterruptRequest request);

private:
    // Tells the kernel to stop; gives whether it did.
    QCoro::Task<bool> stopOnKernel(AiKernel kernel, QString sessionId, std::optional<KernelTurnHandle> turnHandle);
    static Json resultFrame(const QString &requestId, const QString &sessionId, const Json &identity, bool accepted,
                            const QString &error);

    ExecutionHostState &m_state;
    WorkerFrameSink &m_link;
    ExecutionHostNeighbours m_neighbours;
    Lifetime m_lifetime;
};
