#pragma once

#include "core/lifetime.h"
#include "services/execution_host/execution_host_command_outcome.h"
#include "services/execution_host/execution_host_neighbours.h"
#include "services/execution_host/worker/worker_command.h"
#include "services/execution_host/worker_command_execution.h"

#include <QtCore/QHash>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <memory>

class ExecutionHostState;
class WorkerCommandProtocol;
class WorkerFrameSink;

// New user input for a session whose agent is still working, sent as a
// worker_steer frame. Each steer is a command of its own (acknowledged,
// settled once, its result delivered as a command-result receipt). Its input
// goes into the running turn where the kernel takes it (Codex, Claude Code,
// the platform kernel); otherwise it runs as a new reply of the session once
// the session is free, after an Antigravity turn was interrupted for it.
//
// Steers that run as new replies wait in one first-in-first-out line per
// session and start one at a time: the next one starts only after the
// reply of the one before has ended.
class WorkerSteering {
public:
    // How often a waiting steer looks again; also the longest it takes to
    // notice a cancel request or the host's disposal.
    static constexpr std::chrono::milliseconds kFallbackPoll{250};

    // The state, sink and command protocol must outlive the steering.
    WorkerSteering(ExecutionHostState &state, WorkerFrameSink &link, WorkerCommandProtocol &commands,
                   ExecutionHostNeighbours neighbours);
    ~WorkerSteering();
    WorkerSteering(const WorkerSteering &) = delete;
    WorkerSteering &operator=(const WorkerSteering &) = delete;

    // Handles one steer and ends once its result is committed or has
    // failed. Never raises: every failure is logged.
    QCoro::Task<void> handleWorkerSteer(WorkerCommand steer);
    // FormatError "steer text or attachment is required" without either.
    QCoro::Task<ExecutionHostCommandOutcome> steerActiveTurn(WorkerCommand steer, QString storageMode);
    // Stops the session's running Antigravity command for a steer that names
    // its turn (or no turn).
    QCoro::Task<void> interruptActiveTurnForSteer(QString sessionId, QString turnId);
    // Runs the input as a reply of the session once it is this steer's turn
    // in the session's line and no other command is active there.
    QCoro::Task<ExecutionHostCommandOutcome> runSteerFallback(WorkerCommand steer, QString storageMode);

    // The steers of the session waiting for, or running, their reply.
    QStringList fallbackLine(const QString &sessionId) const { return m_fallbackLines.value(sessionId); }

private:
    QCoro::Task<ExecutionHostCommandOutcome> settle(std::shared_ptr<WorkerCommandExecution> execution,
                                                    WorkerCommand steer);
    QCoro::Task<void> deliverResult(std::shared_ptr<WorkerCommandExecution> execution);
    QCoro::Task<ExecutionHostCommandOutcome> waitAndRunReply(WorkerCommand steer, QString storageMode);
    // Logs a failed delivery; forgets the execution once its receipt is
    // queued or delivered.
    void afterDelivery(const std::shared_ptr<WorkerCommandExecution> &execution, const std::exception_ptr &failure);
    bool isCancelled(const QString &commandId) const;
    void leaveLine(const QString &sessionId, const QString &commandId);

    ExecutionHostState &m_state;
    WorkerFrameSink &m_link;
    WorkerCommandProtocol &m_commands;
    ExecutionHostNeighbours m_neighbours;
    QHash<QString, QStringList> m_fallbackLines;
    Lifetime m_lifetime;
};
