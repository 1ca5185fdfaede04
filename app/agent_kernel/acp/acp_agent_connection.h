#pragma once

#include "agent_kernel/acp/acp_session_update.h"
#include "agent_kernel/acp/acp_settled.h"
#include "agent_kernel/acp/devin_acp_transport.h"
#include "agent_kernel/kernel_turn.h"
#include "core/broadcast.h"
#include "core/completer.h"
#include "core/json.h"
#include "core/json_value.h"
#include "core/lifetime.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

class AgentDiagnosticLogService;
class Clock;
class DevinAcpClient;
struct JsonRpcNotification;
struct JsonRpcServerRequest;

// What an ACP adapter hears from its agent. The listeners run on the event
// loop while the connection is in place; they are dropped with it.
struct AcpAgentListeners {
    // Absent: each line is recorded as "stderr".
    std::function<void(const QString &line)> errorLine{};
    // Each "session/update", read into its record once here.
    std::function<void(const AcpSessionUpdate &update)> sessionUpdate{};
    // Every other notification; absent: ignored.
    std::function<void(const JsonRpcNotification &notification)> notification{};
    // Given the client the request came on, held weakly: an answer written
    // after the agent was replaced goes nowhere.
    std::function<void(const std::weak_ptr<DevinAcpClient> &client, const JsonRpcServerRequest &request)>
        serverRequest{};
};

// The client of an ACP adapter's running agent and its subscriptions: what
// the Devin, Claude Code and Antigravity adapters share of starting,
// greeting, cancelling and stopping their agent. Everything else about a
// kernel stays in its adapter.
//
// Holds the one strong share of the client between calls, so that dropping
// the adapter (and this with it) ends the agent and fails its waiting
// requests. Work resumed after it is gone touches nothing of it.
class AcpAgentConnection {
public:
    // `kernelName` begins the "<kernel> ACP client is not started" failure;
    // `closeFailedEvent` names the record of a client whose close failed.
    AcpAgentConnection(AgentDiagnosticLogService &log, Clock &clock, QString component, QString kernelName,
                       QString closeFailedEvent);
    ~AcpAgentConnection();
    AcpAgentConnection(const AcpAgentConnection &) = delete;
    AcpAgentConnection &operator=(const AcpAgentConnection &) = delete;

    bool hasClient() const { return static_cast<bool>(m_client); }
    // A client is in place and has not closed.
    bool isLive() const;
    // The live client, else the StateError "<kernel> ACP client is not
    // started".
    std::shared_ptr<DevinAcpClient> rpc() const;
    // A request on the live client; the task holds no share of it.
    QCoro::Task<JsonValue> request(const QString &method, const Json &params, std::chrono::microseconds timeout) const;
    // The same, with the answer or the failure as a value, a missing client
    // included: it never raises.
    QCoro::Task<AcpSettled> settledRequest(QString method, Json params, std::chrono::microseconds timeout) const;
    // "session/set_config_option" for one option of an agent session: the
    // answer or the failure as a value, a missing client included. A failure
    // is recorded ("set_config_failed"), never raised.
    QCoro::Task<AcpSettled> setConfigOption(QString acpSessionId, QString configId, QString value,
                                            std::chrono::microseconds timeout);

    // Puts a client on the newly launched agent's transport in place and
    // listens to it. A client it replaces has closed already; what is left
    // of it (job and pipes) is ended in the background.
    void replace(const std::shared_ptr<DevinAcpTransport> &transport, AcpAgentListeners listeners);
    // Sends "initialize" (protocol 1, the client's name and version, file
    // access as offered, no terminal) on the client in place, without
    // holding it across the wait. On failure that client, when still in
    // place, is closed before the failure passes on.
    QCoro::Task<JsonValue> initialize(bool fileSystem, QString clientVersion, std::chrono::microseconds timeout);
    // Closes the client after a start failed, when it is still the one in
    // place; a failure to close is recorded, not raised.
    QCoro::Task<void> closeFailed(std::weak_ptr<DevinAcpClient> client);
    std::weak_ptr<DevinAcpClient> current() const { return m_client; }

    // "session/cancel" for the agent session, in the background; nothing
    // without a live client.
    void sendCancel(const QString &acpSessionId);

    // Stops listening and gives up the client; the turns that were running
    // complete "cancelled" (without events: the caller who stops knows), and
    // then the client is closed. The client's end finishes even when a
    // completed turn's waiter drops the adapter. Completes once the ends of
    // the clients given up before (replaced, failed to start, closed by an
    // earlier close) have finished too, so that a dispose leaves no agent
    // still ending behind it.
    QCoro::Task<void> close(QList<Completer<KernelTurnResult>> runningTurns);

private:
    void record(const QString &event, const Json &fields);
    // Disposes a client given up, counted among the ends a close waits for.
    QCoro::Task<void> endClient(std::shared_ptr<DevinAcpClient> client);

    AgentDiagnosticLogService &m_log;
    Clock &m_clock;
    const QString m_component;
    const QString m_kernelName;
    const QString m_closeFailedEvent;
    std::shared_ptr<DevinAcpClient> m_client;
    // After the client: cancelled before it goes.
    std::vector<BroadcastSubscription> m_subscriptions;
    // One for each client end begun; completed ones are dropped as new ones
    // begin.
    std::vector<Completer<void>> m_clientEnds;
    // Last: destroyed first.
    Lifetime m_lifetime;
};

// An ACP adapter's dispose around its own stop: once the stop has ended, the
// adapter's streams are closed (only while the adapter lives, told by
// `alive`), then the stop's failure passes on.
QCoro::Task<void> disposeAcpAdapter(QCoro::Task<void> stopping, LifetimeToken alive,
                                    std::function<void()> closeStreams);
