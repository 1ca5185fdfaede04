#pragma once

#include "core/json.h"
#include "core/json_object.h"
#include "core/lifetime.h"
#include "services/execution_host/execution_host_command_outcome.h"
#include "services/execution_host/execution_host_neighbours.h"
#include "services/execution_host/worker/worker_command.h"
#include "services/execution_host/worker_command_execution.h"

#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <optional>

class ExecutionHostState;
class WorkerFrameSink;
class WorkerInterrupts;

// What the host does with one worker_command frame: it recognises a
// repeated delivery, acknowledges the command, never runs a command twice,
// replays the stored receipt of a command that already finished, stops the
// commands a new one replaces, runs the command through the command switch,
// turns every failure into an outcome and hands the outcome to the receipts.
// It registers each command in flight in the host state, whose registries
// interrupts, steering and the turn runners read and update.
//
// A turn reply without a valid assignment generation is refused when it
// arrives, with a failed command result: its finalization could never be
// built, so it must not run.
class WorkerCommandProtocol {
public:
    static constexpr std::chrono::seconds kReplacementDeadline{30};
    static constexpr std::chrono::seconds kReplacementInterruptLimit{10};
    static constexpr std::chrono::milliseconds kReplacementPoll{25};

    // The state, sink and interrupts must outlive the protocol.
    WorkerCommandProtocol(ExecutionHostState &state, WorkerFrameSink &link, WorkerInterrupts &interrupts,
                          ExecutionHostNeighbours neighbours);
    ~WorkerCommandProtocol();
    WorkerCommandProtocol(const WorkerCommandProtocol &) = delete;
    WorkerCommandProtocol &operator=(const WorkerCommandProtocol &) = delete;

    // Handles one command and ends when it has run and its receipt is
    // committed or has failed. From the frame's arrival until the command is
    // registered and acknowledged nothing yields to the event loop, so a
    // second delivery of the same command always sees the first. Never
    // raises: every failure is logged.
    QCoro::Task<void> handleWorkerCommand(WorkerCommand command);

    // A failure that left a command as its outcome: interrupted "Agent task
    // cancelled before model execution" for KernelTurnCancelledException,
    // else failed with the failure's text form.
    static ExecutionHostCommandOutcome failedOutcome(const std::exception_ptr &failure);

    // Interrupts the running commands this one replaces (params
    // "replaced_commands" of this worker) and waits them out, at most 30 s.
    QCoro::Task<void> awaitReplacedCommands(WorkerCommand command);
    // worker_command_ack with the execution's id and lease.
    void acknowledge(const WorkerCommandExecution &execution);
    // Removes the registry entry only while it is still this execution.
    void forget(const std::shared_ptr<WorkerCommandExecution> &execution);
    // A finalization or command result of the id is queued or delivered.
    bool hasReceipt(const QString &commandId) const;
    // The host state's finishCommandWork.
    void finishLocalCommandWork(const QString &sessionId, const QString &commandId);
    // The command switch on the command's name, matched exactly; an unknown
    // name raises UnsupportedOperationError "Unsupported execution command:
    // <name>".
    QCoro::Task<ExecutionHostCommandOutcome> handleCommand(WorkerCommand command, QString storageMode);

private:
    struct Admission;

    // The steps before anything yields; none when the frame ends there.
    std::optional<Admission> admit(WorkerCommand command);
    // Runs an accepted command, or settles a refused one without running
    // it, and delivers its receipt.
    QCoro::Task<void> runAccepted(Admission admission);
    QCoro::Task<ExecutionHostCommandOutcome> runBody(Admission admission);
    QCoro::Task<void> replayResult(Admission admission);
    QCoro::Task<void> replayFinalization(Admission admission);

    ExecutionHostState &m_state;
    WorkerFrameSink &m_link;
    WorkerInterrupts &m_interrupts;
    ExecutionHostNeighbours m_neighbours;
    Lifetime m_lifetime;
};
