#pragma once

#include "agent_kernel/codex/codex_adapter_diagnostics.h"
#include "agent_kernel/codex/codex_process_launcher.h"
#include "core/broadcast.h"
#include "core/clock.h"
#include "core/completer.h"
#include "core/errors.h"
#include "core/json_value.h"
#include "core/lifetime.h"
#include "core/single_flight.h"

#include <QtCore/QSet>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class CodexRpcClient;
class CodexRpcException;
struct JsonRpcNotification;
using CodexRpcNotification = JsonRpcNotification;
struct JsonRpcServerRequest;
using CodexRpcServerRequest = JsonRpcServerRequest;

// What the connection hands on to its owner. Each runs on the event loop,
// never while the connection is being destroyed.
struct CodexAppServerHandlers {
    std::function<void(const CodexRpcNotification &)> notification;
    std::function<void(const CodexRpcServerRequest &)> serverRequest;
    // The client reported its own failure: its child exited or its output
    // broke.
    std::function<void(const std::shared_ptr<CodexRpcClient> &, const CodexRpcException &)> transportFailure;
    // The current client was retired: what its app server knew is gone.
    std::function<void()> clientRetired;
    // Every heartbeat interval while an app server runs.
    std::function<void()> heartbeat;
};

// A turn start let in past the runtime-maintenance gate. It counts until it
// is released or destroyed; dispose waits for every one. It may outlive the
// connection.
class CodexTurnAdmission {
public:
    CodexTurnAdmission() = default;
    CodexTurnAdmission(CodexTurnAdmission &&other) noexcept;
    CodexTurnAdmission &operator=(CodexTurnAdmission &&other) noexcept;
    CodexTurnAdmission(const CodexTurnAdmission &) = delete;
    CodexTurnAdmission &operator=(const CodexTurnAdmission &) = delete;
    ~CodexTurnAdmission() { release(); }

    // Once; later calls do nothing.
    void release();

private:
    friend class CodexAppServerConnection;
    struct State {
        int count = 0;
        QSet<QString> sessions;
        // Completed when the count drops to zero.
        std::optional<Completer<void>> ended;
    };

    CodexTurnAdmission(std::shared_ptr<State> state, QString sessionId);

    std::shared_ptr<State> m_state;
    QString m_sessionId;
};

// The connection of the Codex kernel to its one shared app server, and the
// kernel's lifecycle around it: the launch and handshake (once for
// concurrent callers), closing, the retirement of a failed client, the
// runtime-maintenance gate that holds new starts, the admitted turn starts,
// disposal, and the heartbeat timer. It knows nothing of turns or threads;
// what the app server says goes to the handlers.
class CodexAppServerConnection {
public:
    using ClientPointer = std::shared_ptr<CodexRpcClient>;
    using ClientOperation = std::function<QCoro::Task<JsonValue>(ClientPointer client)>;

    static constexpr char kClientVersion[] = "1.1.59";
    static constexpr std::chrono::seconds kHeartbeatInterval{30};

    CodexAppServerConnection(CodexProcessLauncher launcher, Clock &clock, CodexAdapterDiagnostics diagnostics,
                             CodexAppServerHandlers handlers);
    ~CodexAppServerConnection();
    CodexAppServerConnection(const CodexAppServerConnection &) = delete;
    CodexAppServerConnection &operator=(const CodexAppServerConnection &) = delete;

    // "Codex kernel has been disposed".
    static StateError disposedError();
    // Raises disposedError once the token's owner is gone: the check of a
    // coroutine of the kernel's parts after each wait.
    static void requireAlive(const LifetimeToken &alive);

    CodexProcessLauncher &launcher() { return m_launcher; }

    // ---- The client ---------------------------------------------------------

    // Launches the app server and shakes hands, once for concurrent callers.
    // Waits out runtime maintenance and a running client retirement first.
    QCoro::Task<void> start();
    // The current client; null when none runs.
    const ClientPointer &client() const { return m_client; }
    // The current open client, else "Codex App Server is not running".
    ClientPointer requireClient() const;
    // Not disposed and `client` still current, else the state error.
    void requireCurrentClient(const ClientPointer &client) const;
    // Starts, runs the operation, and after a transport failure retires the
    // client and runs it once more on a new app server.
    QCoro::Task<JsonValue> withTransportRetry(ClientOperation operation);
    // Waits for a running retirement, stops listening and the heartbeat, and
    // closes the client. The connection can start again.
    QCoro::Task<void> close();
    // The pending retirement of the current client (when it is `client`),
    // or the one already pending, or a finished one.
    Completer<void> retire(ClientPointer client);

    // ---- Runtime maintenance ------------------------------------------------

    QCoro::Task<void> waitForRuntimeMaintenance();
    bool isHeldForMaintenance() const { return m_maintenanceHold.has_value(); }
    // A launch or handshake is under way.
    bool isStarting() const { return m_starting.isRunning(); }
    void holdForMaintenance();
    // Releases the hold and every waiter on it.
    void endRuntimeMaintenance();

    // ---- Admission and disposal ---------------------------------------------

    CodexTurnAdmission admit(const QString &sessionId);
    bool isAdmitting(const QString &sessionId) const { return m_admissions->sessions.contains(sessionId); }
    bool hasAdmissions() const { return m_admissions->count > 0; }
    // Completes once every admission has ended.
    QCoro::Task<void> admissionsEnded();

    void markDisposed() { m_disposed = true; }
    bool isDisposed() const { return m_disposed; }

private:
    QCoro::Task<void> launch();
    void subscribe(const ClientPointer &client);
    void cancelSubscriptions();
    // Waits for the running retirement, if any. Touches nothing of this
    // object after the wait: the caller checks its lifetime.
    QCoro::Task<void> waitForRetirement();
    QCoro::Task<void> runRetirement(ClientPointer client,
                                    std::shared_ptr<std::vector<BroadcastSubscription>> subscriptions,
                                    Completer<void> done);
    // Closes a client that is given up; a failure is recorded while the
    // owner lives. Static: it may run after the connection is gone.
    static QCoro::Task<void> closeGivenUp(ClientPointer client, LifetimeToken owner,
                                          CodexAdapterDiagnostics diagnostics);

    CodexProcessLauncher m_launcher;
    Clock &m_clock;
    CodexAdapterDiagnostics m_diagnostics;
    CodexAppServerHandlers m_handlers;

    ClientPointer m_client;
    SingleFlight<void> m_starting;
    std::optional<Completer<void>> m_retirement;
    // Notifications, server requests, failures, diagnostics, in that order.
    std::vector<BroadcastSubscription> m_subscriptions;
    ClockTimer m_heartbeat;
    std::optional<Completer<void>> m_maintenanceHold;
    std::shared_ptr<CodexTurnAdmission::State> m_admissions = std::make_shared<CodexTurnAdmission::State>();
    bool m_disposed = false;

    // Last: destroyed first, so that work resumed during the destruction
    // sees the connection as gone.
    Lifetime m_lifetime;
};
