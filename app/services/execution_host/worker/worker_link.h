#pragma once

#include "core/clock.h"
#include "core/json.h"
#include "core/lifetime.h"
#include "services/execution_host/worker/worker_command.h"
#include "services/execution_host/worker/worker_frame_sink.h"
#include "services/execution_host/worker/worker_interrupt_request.h"

#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class ExecutionHostState;
class QWebSocket;

// What the link hands incoming frames to. Commands, steers and interrupts
// arrive read into their records (a command frame that is not run is logged
// by the link and goes nowhere); the other handlers get a copy of the
// frame's data object. Each returns at once; the work it starts runs beside
// the link, which reads the next frame straight away. A handler left empty
// drops its frames.
struct WorkerLinkHandlers {
    std::function<void(WorkerCommand command)> command = {};
    std::function<void(WorkerCommand steer)> steer = {};
    std::function<void(WorkerInterruptRequest request)> interrupt = {};
    std::function<void(const Json &data)> approvalDecision = {};
    std::function<void(const Json &data)> computerControlAction = {};
    // A cloud machine's storage report; started, not awaited.
    std::function<void()> reportStorage = {};
};

// The execution host's one WebSocket to the cloud, "/ws/worker": readiness
// and heartbeat frames listing the host's commands, acknowledgements and
// interrupt results out; commands, steers, interrupts, decisions, actions
// and heartbeat acknowledgements in. Any failure of the link leads back to
// a new attempt after 2 s for as long as the host is started; commands are
// not tied to the link.
class WorkerLink final : public WorkerFrameSink {
public:
    static constexpr std::chrono::seconds kOpenTimeout{15};
    static constexpr std::chrono::seconds kPingInterval{30};
    static constexpr std::chrono::seconds kHeartbeatInterval{20};
    static constexpr std::chrono::seconds kWatchdogInterval{15};
    // Inclusive, on the clock's monotonic scale.
    static constexpr std::chrono::seconds kHeartbeatAckLimit{70};
    static constexpr std::chrono::seconds kReconnectDelay{2};
    static constexpr std::chrono::seconds kStorageReportInterval{60};

    // The state must outlive the link.
    WorkerLink(ExecutionHostState &state, WorkerLinkHandlers handlers);
    ~WorkerLink() override;
    WorkerLink(const WorkerLink &) = delete;
    WorkerLink &operator=(const WorkerLink &) = delete;

    // The API base URL with its scheme changed (https to wss, http to ws,
    // the latter only for a loopback host; ArgumentError otherwise),
    // "/ws/worker" appended to its path and the query replaced by worker_id.
    static QUrl linkUrl(const QString &baseUrl, const QString &workerId);

    // One connection attempt; nothing while one is under way, when the host
    // is not started or is disposed, or without a worker id. A failed
    // attempt is logged and arms a reconnection; it never raises.
    QCoro::Task<void> connectWorkerSocket();
    // Closes the link and stops its timers without arming a reconnection;
    // a pending reconnection stays (stop and dispose cancel it).
    void closeWorkerSocket();
    // One reconnection 2 s ahead, replacing any armed one; nothing when the
    // host is not started or is disposed.
    void scheduleWorkerReconnect();
    void cancelReconnect();

    // False when there is no link; a send that fails arms a reconnection.
    bool sendWorkerSocket(const Json &frame);
    bool sendWorkerFrame(const QString &type, const Json &data) override;
    // worker_ready or worker_heartbeat with workerState().
    bool sendWorkerState(const QString &type);
    // {state_complete: true, active_commands: [...]}: the queued command
    // results, then the queued finalizations, then the registered commands,
    // one entry per command id in its first place with the last source's
    // lease and session.
    Json workerState() const;
    // Decodes and dispatches one incoming frame.
    void onWorkerSocketData(const QString &message);

    bool isConnecting() const { return m_connecting; }
    // A link is kept (it may have failed since).
    bool hasLink() const { return !m_socket.isNull(); }
    // The last sign of life, on the clock's monotonic scale.
    std::optional<std::chrono::microseconds> lastHeartbeatAckAt() const { return m_lastHeartbeatAckAt; }

private:
    struct Opening;
    struct Listener;

    void listen(QWebSocket *socket);
    // The socket closed itself for a message past its cap: the frame was
    // dropped, and the log says why the link ends.
    void logOversizedMessage(const QWebSocket &socket);
    // Reads a command or steer frame and hands it on, or logs why it is not
    // run.
    void dispatchCommand(const Json &data, WorkerCommandFrame frame,
                         const std::function<void(WorkerCommand)> &handler);
    void watchdogTick();
    void stopLinkTimers();
    void discardOpening();

    ExecutionHostState &m_state;
    WorkerLinkHandlers m_handlers;
    bool m_connecting = false;
    QPointer<QWebSocket> m_socket;
    std::shared_ptr<Opening> m_opening;
    std::unique_ptr<Listener> m_listener;
    ClockTimer m_pingTimer;
    ClockTimer m_heartbeatTimer;
    ClockTimer m_ackWatchdogTimer;
    ClockTimer m_reconnectTimer;
    ClockTimer m_storageReportTimer;
    std::optional<std::chrono::microseconds> m_lastHeartbeatAckAt;
    std::optional<Lifetime> m_lifetime{std::in_place};
};
