/*
 * Keeps the client of one running agent together with its subscriptions, and carries requests,
 * cancellation and shutdown between an adapter and that client. replace() puts a client in place
 * and joins its streams to the adapter's listeners; initialize() then greets the agent, and a
 * failed greeting takes the client out again through closeFailed(). A client given up normally
 * ends in endClient(), which leaves a completer in m_clientEnds for close() to wait on. A
 * coroutine may resume after the connection is destroyed, so one that needs a member after a wait
 * takes a LifetimeToken first and tests it.
 */
#include "agent_kernel/acp/acp_agent_connection.h"

#include "agent_kernel/acp/acp_settled.h"
#include "agent_kernel/acp/devin_acp_client.h"
#include "core/completer.h"
#include "core/errors.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"
#include "services/diagnostics/detached_task.h"

#include <nlohmann/json.hpp>

#include <optional>

// The log and the clock are kept by reference, so both must outlive the connection.
AcpAgentConnection::AcpAgentConnection(AgentDiagnosticLogService &log, Clock &clock, QString component,
                                       QString kernelName, QString closeFailedEvent)
    : m_log(log)
    , m_clock(clock)
    , m_component(std::move(component))
    , m_kernelName(std::move(kernelName))
    , m_closeFailedEvent(std::move(closeFailedEvent))
{
}

// The lifetime goes first, so that the work the client's end resumes sees
// the connection gone; then the subscriptions; then the client, whose end
// fails its waiting requests and ends the agent.
AcpAgentConnection::~AcpAgentConnection() = default;

bool AcpAgentConnection::isLive() const
{
    return m_client && !m_client->isClosed();
}

std::shared_ptr<DevinAcpClient> AcpAgentConnection::rpc() const
{
    if (!isLive())
        throw StateError(m_kernelName + QStringLiteral(" ACP client is not started"));
    return m_client;
}

QCoro::Task<JsonValue> AcpAgentConnection::request(const QString &method, const Json &params,
                                                   std::chrono::microseconds timeout) const
{
    // The temporary share from rpc() ends with this statement, so a pending task does not keep the
    // client alive. This is no coroutine: the StateError for a missing client leaves the call
    // itself, which is why settledRequest() wraps the call in a try.
    return rpc()->request(method, JsonObject(params), timeout);
}

QCoro::Task<AcpSettled> AcpAgentConnection::settledRequest(QString method, Json params,
                                                           std::chrono::microseconds timeout) const
{
    // A missing client raises at once, before there is a task to settle.
    std::optional<QCoro::Task<JsonValue>> sent;
    try {
        sent.emplace(request(method, params, timeout));
    } catch (...) {
        co_return AcpSettled{.failure = std::current_exception()};
    }
    co_return co_await settleAcpRequest(std::move(*sent));
}

// The strings are taken by value because configId is read again after the wait, when a caller's
// reference could have ended.
QCoro::Task<AcpSettled> AcpAgentConnection::setConfigOption(QString acpSessionId, QString configId, QString value,
                                                            std::chrono::microseconds timeout)
{
    const LifetimeToken alive = m_lifetime.token();
    const Json params{{"sessionId", json::fromString(acpSessionId)},
                      {"configId", json::fromString(configId)},
                      {"value", json::fromString(value)}};
    const AcpSettled settled = co_await settledRequest(QStringLiteral("session/set_config_option"), params, timeout);
    // The failure goes back to the caller either way; only the record needs the connection, whose
    // members are gone once `alive` is false.
    if (settled.failure && alive)
        record(QStringLiteral("set_config_failed"),
               Json{{"configId", json::fromString(configId)}, {"error", json::fromString(errorMessage(settled.failure))}});
    co_return settled;
}

void AcpAgentConnection::record(const QString &event, const Json &fields)
{
    m_log.record(m_component, event, fields, {});
}

void AcpAgentConnection::replace(const std::shared_ptr<DevinAcpTransport> &transport, AcpAgentListeners listeners)
{
    // The new client is in place before the old one starts to end, so work resumed by that end
    // already finds the new one in m_client.
    const std::shared_ptr<DevinAcpClient> previous =
        std::exchange(m_client, std::make_shared<DevinAcpClient>(transport, m_clock));
    m_subscriptions.clear();
    // A QCoro task runs up to its first wait as it is created, so the old client's end is in
    // m_clientEnds before replace() returns, and a close() right after it waits for that end too.
    if (previous)
        startDetached(m_log, m_lifetime.token(), m_component, m_closeFailedEvent, endClient(previous));

    std::function<void(const QString &)> errorLine = std::move(listeners.errorLine);
    if (!errorLine)
        errorLine = [this](const QString &line) { record(QStringLiteral("stderr"), Json{{"line", json::fromString(line)}}); };
    m_subscriptions.push_back(transport->errorLines().listen(std::move(errorLine)));
    // Each dropped alone; one that still shows a request's id fails that
    // request.
    m_subscriptions.push_back(m_client->unreadableLines().listen([this](const QString &reason) {
        record(QStringLiteral("unreadable_line"), Json{{"reason", json::fromString(reason)}});
    }));
    m_subscriptions.push_back(m_client->notifications().listen(
        [onUpdate = std::move(listeners.sessionUpdate),
         onOther = std::move(listeners.notification)](const JsonRpcNotification &notification) {
            if (notification.method == QLatin1String("session/update")) {
                // Without a sessionUpdate listener the update is dropped here; it does not fall
                // through to onOther.
                if (onUpdate)
                    onUpdate(AcpSessionUpdate::fromParams(notification.params.json()));
            } else if (onOther) {
                onOther(notification);
            }
        }));
    // A strong share in the lambda would hold the client for as long as the subscription lasts,
    // beside the one in m_client. The serverRequest listener has no fallback, unlike the others,
    // so the adapter must supply it.
    const std::weak_ptr<DevinAcpClient> weak = m_client;
    m_subscriptions.push_back(m_client->serverRequests().listen(
        [onRequest = std::move(listeners.serverRequest), weak](const JsonRpcServerRequest &request) {
            onRequest(weak, request);
        }));
}

QCoro::Task<JsonValue> AcpAgentConnection::initialize(bool fileSystem, QString clientVersion,
                                                      std::chrono::microseconds timeout)
{
    const LifetimeToken alive = m_lifetime.token();
    if (!m_client)
        throw StateError(m_kernelName + QStringLiteral(" ACP client is not started"));
    const Json params{
        {"protocolVersion", 1},
        {"clientCapabilities",
         {{"fs", {{"readTextFile", fileSystem}, {"writeTextFile", fileSystem}}}, {"terminal", false}}},
        {"clientInfo", {{"name", "tovira"}, {"title", "Tovira"}, {"version", json::fromString(clientVersion)}}},
    };
    // Remembers which client was greeted, so that closeFailed() can tell it from one put in place
    // during the wait.
    const std::weak_ptr<DevinAcpClient> client = m_client;
    QCoro::Task<JsonValue> initializing = m_client->request(QStringLiteral("initialize"), JsonObject(params), timeout);
    const AcpSettled initialized = co_await settleAcpRequest(std::move(initializing));
    if (!initialized.failure)
        co_return initialized.result;
    // Closing comes before the rethrow, so the caller sees the failure only once the client has
    // been given up. If the connection is gone, its members must not be touched and only the
    // failure passes on.
    if (alive) {
        QCoro::Task<void> closing = closeFailed(client);
        co_await std::move(closing);
    }
    std::rethrow_exception(initialized.failure);
}

QCoro::Task<void> AcpAgentConnection::closeFailed(std::weak_ptr<DevinAcpClient> client)
{
    const LifetimeToken alive = m_lifetime.token();
    // An expired pointer locks to null, which never equals the non-null m_client; so when the
    // failed client was replaced, its successor is left running.
    if (!m_client || m_client != client.lock())
        co_return;
    m_subscriptions.clear();
    // Taken out before the wait, so that a second closeFailed() for the same client returns at
    // once.
    const std::shared_ptr<DevinAcpClient> failed = std::exchange(m_client, nullptr);
    std::exception_ptr closeFailure;
    try {
        co_await endClient(failed);
    } catch (...) {
        closeFailure = std::current_exception();
    }
    if (closeFailure && alive)
        record(m_closeFailedEvent, Json{{"error", json::fromString(errorMessage(closeFailure))}});
}

void AcpAgentConnection::sendCancel(const QString &acpSessionId)
{
    if (!isLive())
        return;
    startDetached(m_log, m_lifetime.token(), m_component, QStringLiteral("cancel_failed"),
                  m_client->notify(JsonObject(Json{{"sessionId", json::fromString(acpSessionId)}})));
}

QCoro::Task<void> AcpAgentConnection::close(QList<Completer<KernelTurnResult>> runningTurns)
{
    const LifetimeToken alive = m_lifetime.token();
    // Listeners and client are given up before any turn completes, since a waiter resumed by
    // complete() may look at the connection and must find it already stopped.
    m_subscriptions.clear();
    const std::shared_ptr<DevinAcpClient> client = std::exchange(m_client, nullptr);
    for (const Completer<KernelTurnResult> &completion : runningTurns)
        completion.complete(KernelTurnResult{QStringLiteral("cancelled"), QString(), KernelFailureKind::none});
    // A completed turn's waiter may have dropped the connection.
    const std::vector<Completer<void>> earlierEnds = alive ? m_clientEnds : std::vector<Completer<void>>();
    // endClient() changes m_clientEnds, so once the connection is gone the client is disposed
    // directly. The local share keeps the client valid in both cases.
    if (client) {
        QCoro::Task<void> ending = alive ? endClient(client) : client->dispose();
        co_await std::move(ending);
    }
    // Their failures were recorded by whoever began them.
    for (const Completer<void> &ended : earlierEnds) {
        const Completer<void> waiting = ended;
        co_await waiting;
    }
}

QCoro::Task<void> AcpAgentConnection::endClient(std::shared_ptr<DevinAcpClient> client)
{
    std::erase_if(m_clientEnds, [](const Completer<void> &ended) { return ended.isCompleted(); });
    // Copies of a Completer share one completion, so completing this local one also releases
    // whoever waits on the copy in the list.
    const Completer<void> ended;
    m_clientEnds.push_back(ended);
    std::exception_ptr failure;
    try {
        co_await client->dispose();
    } catch (...) {
        // Held back until the completer has completed; raised from here, it would leave a waiting
        // close() without its signal.
        failure = std::current_exception();
    }
    // Only the completer is touched: the connection may be gone by now.
    ended.complete();
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<void> disposeAcpAdapter(QCoro::Task<void> stopping, LifetimeToken alive, std::function<void()> closeStreams)
{
    std::exception_ptr failure;
    try {
        co_await std::move(stopping);
    } catch (...) {
        failure = std::current_exception();
    }
    // Reached after a failed stop as well, so the streams close either way. The test comes after
    // the wait because the adapter may have gone during it.
    if (alive)
        closeStreams();
    if (failure)
        std::rethrow_exception(failure);
}
