#pragma once

#include "core/json.h"
#include "core/lifetime.h"
#include "services/execution_host/execution_host_neighbours.h"

#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <optional>

class ExecutionHostState;
class WorkerFrameSink;

// The merged target of a request: its top-level identity keys laid under
// those of its `target` object. FormatError "interrupt target must be an
// object" for a target that is not one, and "interrupt target conflicts
// with <key>" when both sides carry a key with different trimmed texts (null
// counts as the text "null").
Json executionHostInterruptTarget(const Json &request);
// The identity to report: a matching execution's identity, with the
// target's command_id, turn_id and assignment_generation laid over it as
// the cloud sent them.
Json executionHostInterruptIdentity(const Json &target, const std::optional<Json> &matchedCommand = std::nullopt);
// Whether the target names the identity: session and command id must be
// given and equal; turn id and generation must be given and equal wherever
// either side has them.
bool executionHostInterruptMatches(const Json &target, const Json &identity);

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
    QCoro::Task<void> handleWorkerInterrupt(Json data);

private:
    // Tells the kernel to stop; gives whether it did.
    QCoro::Task<bool> stopOnKernel(QString kernelWireName, QString sessionId,
                                   std::optional<KernelTurnHandle> turnHandle);
    static Json resultFrame(const QString &requestId, const QString &sessionId, const Json &identity, bool accepted,
                            const QString &error);

    ExecutionHostState &m_state;
    WorkerFrameSink &m_link;
    ExecutionHostNeighbours m_neighbours;
    Lifetime m_lifetime;
};
