#pragma once

#include "core/broadcast.h"
#include "core/clock.h"
#include "core/lifetime.h"
#include "models/computer_control_run_state.h"
#include "models/push_message.h"
#include "services/execution_host/execution_host_config.h"
#include "services/execution_host/execution_host_neighbours.h"
#include "services/execution_host/execution_host_state.h"
#include "services/execution_host/worker/worker_approvals.h"
#include "services/execution_host/worker/worker_computer_control.h"
#include "services/execution_host/worker/worker_command_protocol.h"
#include "services/execution_host/worker/worker_interrupts.h"
#include "services/execution_host/worker/worker_link.h"
#include "services/execution_host/agent_events/worker_receipt_service.h"
#include "services/execution_host/worker/worker_registration.h"
#include "services/execution_host/worker/worker_steering.h"

#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <memory>

class AgentDiagnosticLogService;
class ApiService;

struct ExecutionHostOptions {
    // The system clock when none; not owned.
    Clock *clock = nullptr;
    // The receipt queue's store and timing. The host fills in the worker
    // kind, its token and its log.
    WorkerReceiptServiceOptions receipts = {};
    WorkerRegistrationOptions registration = {};
};

// The execution host, one per process: makes the process a worker of the
// cloud account. It holds the shared host state and its collaborators (the
// worker link, registration and catalogues, the command protocol, receipts
// and interrupts) and runs their start, stop and dispose in order. It also
// carries the two local streams through which the desktop's own window sees
// live work.
class OpenCodeExecutionHostService {
public:
    static constexpr std::chrono::seconds kStartupRetryDelay{2};

    // The client and log must outlive the host. Starts nothing.
    OpenCodeExecutionHostService(ApiService &api, ExecutionHostConfig config, AgentDiagnosticLogService &diagnostics,
                                 ExecutionHostNeighbours neighbours, ExecutionHostOptions options = {});
    ~OpenCodeExecutionHostService();
    OpenCodeExecutionHostService(const OpenCodeExecutionHostService &) = delete;
    OpenCodeExecutionHostService &operator=(const OpenCodeExecutionHostService &) = delete;

    // Nothing while started or once disposed. Raises only the validation
    // error of a cloud machine's configuration; a desktop without a signed-in
    // user returns quietly. Any later failure is logged and the whole start
    // is tried again every 2 s until it succeeds, stop or dispose. A start
    // that stop or dispose overtakes while it waits leaves nothing behind.
    QCoro::Task<void> start();
    // Closes in order: timers, subscriptions, the link, the exec server of a
    // cloud machine, the OpenCode bindings, the ACP runtimes, the reply
    // relays, the skill materials and the computer-control broker; then waits until the
    // diagnostic log has written its records. Keeps the worker id, the
    // receipts and the command registries for a later start.
    QCoro::Task<void> stop();
    // Starts the same closing steps without waiting, disposes the receipt
    // queue, closes the local streams and makes the host inert for good.
    void dispose();

    Broadcast<PushMessage> &localAgentMessages() { return m_state.localAgentMessages(); }
    Broadcast<LocalAgentWorkState> &localAgentWorkStates() { return m_state.localAgentWorkStates(); }
    Broadcast<ComputerControlRunState> &computerControlStates() { return m_neighbours.computerControl->states(); }
    bool isSessionWorking(const QString &sessionId) const { return m_state.isSessionWorking(sessionId); }
    void publishLocalWorkState(const QString &sessionId, bool working, const QString &turnId,
                               const QString &finishedTurnId = {})
    {
        m_state.publishLocalWorkState(sessionId, working, turnId, finishedTurnId);
    }
    void publishLocalAgentMessage(const PushMessage &message) { m_state.publishLocalAgentMessage(message); }

    // The collaborators, for the services that join the host's protocol.
    ExecutionHostState &state() { return m_state; }
    WorkerLink &link() { return m_link; }
    WorkerRegistration &registration() { return m_registration; }
    WorkerCommandProtocol &commands() { return m_commands; }
    WorkerInterrupts &interrupts() { return m_interrupts; }
    WorkerSteering &steering() { return m_steering; }
    WorkerApprovals &approvals() { return m_approvals; }
    WorkerComputerControl &computerControl() { return m_computerControl; }
    WorkerReceiptService &receipts() { return *m_receipts; }
    bool isStartupRetryPending() const { return m_startupRetryTimer.isActive(); }

private:
    QCoro::Task<void> runStartSequence(quint64 generation);
    bool isCurrentStart(quint64 generation) const;
    void scheduleWorkerStartupRetry(const std::exception_ptr &failure);
    // Ends every start in progress and the timers and subscriptions that
    // starts make.
    void haltStarts();
    // Awaits one closing step of stop; a failing step is recorded and the
    // next one still runs.
    QCoro::Task<void> closeStep(QString step, QCoro::Task<void> task);
    // Starts one closing step of dispose, holding its service until it ends.
    void startClosing(QString step, std::shared_ptr<void> service, QCoro::Task<void> task);
    WorkerLinkHandlers linkHandlers();

    // First, so that the receipts, built before the state, can tell from
    // it whether the host still exists when they log.
    Lifetime m_lifetime;
    Clock &m_clock;
    AgentDiagnosticLogService &m_diagnostics;
    ExecutionHostNeighbours m_neighbours;
    std::shared_ptr<WorkerReceiptService> m_receipts;
    ExecutionHostState m_state;
    WorkerApprovals m_approvals;
    WorkerComputerControl m_computerControl;
    WorkerLink m_link;
    WorkerInterrupts m_interrupts;
    WorkerCommandProtocol m_commands;
    WorkerSteering m_steering;
    WorkerRegistration m_registration;
    ClockTimer m_startupRetryTimer;
    quint64 m_startGeneration = 0;
};
