#pragma once

#include "agent_kernel/kernel_turn.h"
#include "core/json.h"
#include "services/execution_host/execution_host_command_outcome.h"
#include "services/execution_host/worker/worker_command.h"

#include <QtCore/QString>

#include <optional>

// One worker command id in flight, owned by the host's `executions`
// registry. The command protocol, the interrupts, steering and the turn
// runners share it and change its flags in place.
struct WorkerCommandExecution {
    QString commandId{};
    // The lease of the dispatch this execution answers.
    QString leaseToken{};
    QString sessionId{};
    // The params' turn_id, trimmed; empty for commands without a turn.
    QString turnId{};
    qint64 assignmentGeneration = 0;
    // The params' kernel_type as received, not normalised.
    QString kernelType{};
    // The command's model source; its finalization names usage by it.
    QString modelSource{};
    // A reply with a cloud turn: it ends in a turn finalization.
    bool turnReply = false;
    // Counted as local work of its session.
    bool running = false;
    // Set just before the command switch runs.
    bool kernelStarted = false;
    // Set by an interrupt or a steer; never cleared.
    bool cancelRequested = false;
    std::optional<ExecutionHostCommandOutcome> outcome{};
    // Its turn's end is stored (ExecutionHostState::recordTurnEnd); a later
    // word on the same end is left to the finalization.
    bool turnEndRecorded = false;
    // Recorded by the turn runners while a kernel turn is in progress.
    std::optional<KernelTurnHandle> turnHandle{};

    // A new execution of the command: its identifiers, turn, assignment
    // generation and kernel type; every flag clear, no outcome.
    static WorkerCommandExecution of(const WorkerCommand &command);

    // {session_id, command_id, turn_id (only when not empty),
    // assignment_generation (only when above 0)}: what an interrupt must name.
    Json interruptIdentity() const;
};

// The one agent command running in a session.
struct ActiveCommandContext {
    QString commandId{};
    QString leaseToken{};

    friend bool operator==(const ActiveCommandContext &, const ActiveCommandContext &) = default;
};
