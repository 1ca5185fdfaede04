/*
 * Keeps one WebSocket to the cloud open, reports the host's state over it and passes incoming
 * frames to the handlers. A connection attempt lives in an Opening until the socket is open; the
 * socket then moves to m_socket and a Listener takes over its signals. Errors, closed sockets,
 * failed sends and late heartbeat acknowledgements all lead to a delayed reconnect, whose attempt
 * first closes the old socket. The started and disposed flags of the host state decide whether an
 * attempt may go on. Since an attempt waits in the middle, it checks after the wait that the link
 * still exists.
 */
#include "services/execution_host/worker/worker_link.h"

#include "core/errors.h"
#include "core/ordered_map.h"
#include "core/with_timeout.h"
#include "services/cloud/api_service.h"
#include "services/cloud/web_socket_limits.h"
#include "services/diagnostics/detached_task.h"
#include "services/execution_host/execution_host_state.h"
#include "services/execution_host/agent_events/worker_receipt_service.h"

#include <QtNetwork/QNetworkRequest>
#include <QtCore/QUrlQuery>
#include <QtWebSockets/QWebSocket>

#include <nlohmann/json.hpp>

namespace {

#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
const auto kSocketErrorSignal = &QWebSocket::errorOccurred;
#else
// Before Qt 6.5 the signal shares its name with the getter error(), so the overload is picked by
// its argument.
const auto kSocketErrorSignal = qOverload<QAbstractSocket::SocketError>(&QWebSocket::error);
#endif

Json activeCommandEntry(const QString &commandId, const QString &leaseToken, const QString &sessionId)
{
    Json entry = Json::object();
    entry["command_id"] = json::fromString(commandId);
    entry["lease_token"] = json::fromString(leaseToken);
    entry["session_id"] = json::fromString(sessionId);
    return entry;
}

void addReceipts(OrderedMap<Json> &entries, const OrderedMap<DurableAgentEventJob> &pending)
{
    for (const QString &commandId : pending.keys()) {
        const DurableAgentEventJob *job = pending.find(commandId);
        const Json *request = json::member(job->payload.json(), "request");
        // The lease comes from the request stored in the job; a job without one is still listed,
        // with an empty lease.
        const QString lease = request ? json::textForm(*request, "lease_token") : QString();
        entries.insert(commandId, activeCommandEntry(commandId, lease, job->sessionId));
    }
}

} // namespace

// One connection attempt until its socket has opened, failed or been closed.
struct WorkerLink::Opening {
    // Becomes null by itself when the socket is deleted elsewhere.
    QPointer<QWebSocket> socket;
    Completer<void> opened;
    // Carries the attempt's signal connections; destroying it ends them.
    std::unique_ptr<QObject> context = std::make_unique<QObject>();
};

// The listener of the kept link; destroying it ends its connections.
struct WorkerLink::Listener {
    QObject context;
    // Set by whichever comes first, an error or the disconnect; afterwards the listener ignores
    // messages and further signals.
    bool ended = false;
};

WorkerLink::WorkerLink(ExecutionHostState &state, WorkerLinkHandlers handlers)
    : m_state(state)
    , m_handlers(std::move(handlers))
{
}

WorkerLink::~WorkerLink()
{
    // First: an attempt that the teardown ends must find the link gone.
    m_lifetime.reset();
    // Goes before the socket is aborted, so that the resulting disconnect cannot schedule a
    // reconnect on an object being destroyed.
    m_listener.reset();
    discardOpening();
    if (QWebSocket *socket = m_socket) {
        socket->abort();
        socket->deleteLater();
    }
}

QUrl WorkerLink::linkUrl(const QString &baseUrl, const QString &workerId)
{
    QUrl url(baseUrl, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https")) {
        url.setScheme(QStringLiteral("wss"));
    } else if (scheme == QLatin1String("http") && ApiService::isLoopbackHost(url.host())) {
        url.setScheme(QStringLiteral("ws"));
    } else {
        throw ArgumentError(QStringLiteral("worker link needs an https base URL (plain http only on loopback)"));
    }
    // Trailing slashes are cut before the suffix is added: "/api//" gives "/api/ws/worker" and "/"
    // gives "/ws/worker".
    QString path = url.path();
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    url.setPath(path + QStringLiteral("/ws/worker"));
    QUrlQuery query;
    // Encoded beforehand because QUrlQuery leaves a plus sign as it is: "a+b" must travel as
    // "a%2Bb", or a server may read the plus as a space.
    query.addQueryItem(QStringLiteral("worker_id"), QString::fromLatin1(QUrl::toPercentEncoding(workerId)));
    url.setQuery(query.query(QUrl::FullyEncoded), QUrl::StrictMode);
    url.setFragment(QString());
    return url;
}

QCoro::Task<void> WorkerLink::connectWorkerSocket()
{
    // m_connecting allows one attempt at a time; a call during a running attempt returns without
    // effect.
    if (m_connecting || !m_state.started || m_state.disposed || m_state.workerId.isEmpty())
        co_return;
    const LifetimeToken alive = m_lifetime->token();
    m_connecting = true;
    std::exception_ptr failure;
    try {
        // The previous socket, its listener and its timers go first, so the new attempt starts
        // without leftovers. The URL is built inside the try block too, so an unsuitable base URL
        // is logged and retried like a network failure.
        closeWorkerSocket();
        QNetworkRequest request(linkUrl(m_state.api.baseUrl(), m_state.workerId));
        request.setRawHeader("Authorization", m_state.authorization());
        request.setRawHeader("X-Kelvra-Worker-ID", m_state.workerId.toUtf8());

        auto opening = std::make_shared<Opening>();
        auto *socket = new QWebSocket;
        limitIncomingMessages(*socket);
        opening->socket = socket;
        // Copies of the completer complete the same wait, so the lambdas need no pointer to the
        // Opening.
        const Completer<void> opened = opening->opened;
        QObject::connect(socket, &QWebSocket::connected, opening->context.get(), [opened] { opened.complete(); });
        QObject::connect(socket, kSocketErrorSignal, opening->context.get(),
                         [opened, socket](QAbstractSocket::SocketError) {
                             opened.completeError(StateError(socket->errorString()));
                         });
        // Without this, a connection closed before it opened, with no error signal, would be
        // noticed only at the timeout.
        QObject::connect(socket, &QWebSocket::disconnected, opening->context.get(), [opened] {
            opened.completeError(StateError(QStringLiteral("the connection closed before it opened")));
        });
        // Stored before the socket opens, so that closing or destroying the link can find the
        // attempt and end its wait.
        m_opening = opening;
        socket->open(request);
        QCoro::Task<void> open = withTimeout(m_state.clock, kOpenTimeout, opened.task(),
                                             QStringLiteral("worker WebSocket did not open in time"));
        co_await std::move(open);
        if (!alive)
            co_return;
        // The host may have stopped during the wait; the fresh socket is then dropped and no timer
        // is started.
        if (!m_state.started || m_state.disposed) {
            discardOpening();
            m_connecting = false;
            co_return;
        }
        // Ends the attempt's signal connections before the listener makes its own, so later errors
        // have one receiver.
        opening->context.reset();
        m_opening.reset();
        m_socket = socket;
        m_pingTimer = m_state.clock.periodic(kPingInterval, [this] {
            if (QWebSocket *kept = m_socket)
                kept->ping();
        });
        // Opening counts as an acknowledgement, which gives the first heartbeat the full limit
        // before the watchdog complains.
        m_lastHeartbeatAckAt = m_state.clock.monotonic();
        m_state.log(QStringLiteral("worker WebSocket connected worker_id=") + m_state.workerId);
        // Listening starts before the first frame is sent, so a reply or an error that follows
        // worker_ready is handled.
        listen(socket);
        sendWorkerState(QStringLiteral("worker_ready"));
        m_heartbeatTimer =
            m_state.clock.periodic(kHeartbeatInterval, [this] { sendWorkerState(QStringLiteral("worker_heartbeat")); });
        m_ackWatchdogTimer = m_state.clock.periodic(kWatchdogInterval, [this] { watchdogTick(); });
        if (m_state.isCloudMachine() && m_handlers.reportStorage) {
            m_storageReportTimer = m_state.clock.periodic(kStorageReportInterval, [this] { m_handlers.reportStorage(); });
            // The timer fires only after a full interval, so the first storage report is made at
            // once.
            m_handlers.reportStorage();
        }
    } catch (...) {
        // Handled after the lifetime check, because logging and reconnecting need members.
        failure = std::current_exception();
    }
    if (!alive)
        co_return;
    if (failure) {
        discardOpening();
        // An attempt that stop or dispose ended is no failure of the link.
        if (m_state.started && !m_state.disposed) {
            m_state.log(QStringLiteral("worker WebSocket connect failed: ") + errorTextForm(failure));
            scheduleWorkerReconnect();
        }
    }
    m_connecting = false;
}

void WorkerLink::listen(QWebSocket *socket)
{
    m_listener = std::make_unique<Listener>();
    // The lambdas may hold this plain pointer because their connections belong to the listener's
    // own context and end with it.
    Listener *listener = m_listener.get();
    QObject *context = &listener->context;
    QObject::connect(socket, &QWebSocket::textMessageReceived, context, [this, listener](const QString &message) {
        if (!listener->ended)
            onWorkerSocketData(message);
    });
    // The listener ends at its first error or at the end of the link; the
    // end of a socket that has failed is not a second cause.
    QObject::connect(socket, kSocketErrorSignal, context, [this, listener, socket](QAbstractSocket::SocketError) {
        if (std::exchange(listener->ended, true))
            return;
        logOversizedMessage(*socket);
        m_state.log(QStringLiteral("worker WebSocket error: ") + socket->errorString());
        scheduleWorkerReconnect();
    });
    QObject::connect(socket, &QWebSocket::disconnected, context, [this, listener, socket] {
        if (std::exchange(listener->ended, true))
            return;
        logOversizedMessage(*socket);
        m_state.log(QStringLiteral("worker WebSocket closed"));
        scheduleWorkerReconnect();
    });
}

void WorkerLink::logOversizedMessage(const QWebSocket &socket)
{
    // An empty reason means that size was not the cause, and nothing is logged.
    const QString reason = oversizedMessageReason(socket);
    if (!reason.isEmpty())
        m_state.log(QStringLiteral("worker WebSocket message rejected: ") + reason);
}

void WorkerLink::discardOpening()
{
    // The member is emptied first: completing the wait below can resume connectWorkerSocket, whose
    // failure path calls this method again and must then find nothing to discard.
    const std::shared_ptr<Opening> opening = std::exchange(m_opening, nullptr);
    if (!opening)
        return;
    // Dropped before the abort, so that the socket's own disconnect signal does not complete the
    // wait with a different message.
    opening->context.reset();
    if (QWebSocket *socket = opening->socket) {
        socket->abort();
        socket->deleteLater();
    }
    // Ends a waiting attempt right away instead of leaving it to the timeout.
    opening->opened.completeError(StateError(QStringLiteral("the worker link was closed")));
}

void WorkerLink::stopLinkTimers()
{
    // The ping timer is not among these: it runs until closeWorkerSocket, as the old socket also
    // stays until then.
    m_heartbeatTimer.cancel();
    m_ackWatchdogTimer.cancel();
    m_storageReportTimer.cancel();
}

void WorkerLink::closeWorkerSocket()
{
    stopLinkTimers();
    m_pingTimer.cancel();
    m_lastHeartbeatAckAt.reset();
    if (m_listener) {
        // The listener is detached before the socket closes, so a deliberate close is not taken
        // for a lost link and does not bring a reconnect.
        if (QWebSocket *socket = m_socket)
            QObject::disconnect(socket, nullptr, &m_listener->context, nullptr);
        m_listener.reset();
    }
    discardOpening();
    if (QWebSocket *socket = m_socket) {
        // Cleared before close(), so code that runs during the close already finds no link.
        m_socket = nullptr;
        socket->close();
        socket->deleteLater();
    }
}

void WorkerLink::scheduleWorkerReconnect()
{
    if (!m_state.started || m_state.disposed)
        return;
    // Heartbeat and watchdog rest during the delay; otherwise each watchdog tick would ask for
    // another reconnect. The next successful attempt starts them again.
    stopLinkTimers();
    m_reconnectTimer = m_state.clock.singleShot(kReconnectDelay, [this] {
        startDetached(m_state.diagnostics, m_lifetime->token(), QString::fromLatin1(ExecutionHostState::kComponent),
                      QStringLiteral("worker_link_reconnect_failed"), connectWorkerSocket());
    });
}

void WorkerLink::cancelReconnect()
{
    // Stops only a delay still running; an attempt already under way is ended through
    // closeWorkerSocket.
    m_reconnectTimer.cancel();
}

void WorkerLink::watchdogTick()
{
    const bool open = m_socket && m_socket->state() == QAbstractSocket::ConnectedState;
    // No recorded acknowledgement counts as a late one. A socket that is not connected leads to
    // the same log line and reconnect.
    const bool acknowledged =
        m_lastHeartbeatAckAt && m_state.clock.monotonic() - *m_lastHeartbeatAckAt <= kHeartbeatAckLimit;
    if (open && acknowledged)
        return;
    m_state.log(QStringLiteral("worker WebSocket heartbeat acknowledgement timed out"));
    scheduleWorkerReconnect();
}

bool WorkerLink::sendWorkerSocket(const Json &frame)
{
    QWebSocket *socket = m_socket;
    // Without a socket the caller just gets false; a reconnect is requested only when an existing
    // socket fails to send.
    if (!socket)
        return false;
    const QString text = json::dumpText(frame);
    // Qt reports a send it could not make as nothing sent; a frame is never
    // empty.
    if (socket->state() != QAbstractSocket::ConnectedState || socket->sendTextMessage(text) <= 0) {
        scheduleWorkerReconnect();
        return false;
    }
    return true;
}

bool WorkerLink::sendWorkerFrame(const QString &type, const Json &data)
{
    Json frame = Json::object();
    frame["type"] = json::fromString(type);
    frame["data"] = data;
    return sendWorkerSocket(frame);
}

bool WorkerLink::sendWorkerState(const QString &type)
{
    return sendWorkerFrame(type, workerState());
}

Json WorkerLink::workerState() const
{
    // Keyed by command id, so a command with a pending receipt that is also registered as an
    // execution appears once. Pending receipts are listed because their commands are not yet
    // settled with the cloud.
    OrderedMap<Json> entries;
    addReceipts(entries, m_state.receipts.pendingCommandResults());
    addReceipts(entries, m_state.receipts.pendingFinalizations());
    for (const QString &commandId : m_state.executions.keys()) {
        const WorkerCommandExecution &execution = **m_state.executions.find(commandId);
        entries.insert(commandId, activeCommandEntry(commandId, execution.leaseToken, execution.sessionId));
    }
    Json commands = Json::array();
    for (const QString &commandId : entries.keys())
        commands.push_back(*entries.find(commandId));
    Json data = Json::object();
    data["state_complete"] = true;
    data["active_commands"] = std::move(commands);
    return data;
}

void WorkerLink::dispatchCommand(const Json &data, WorkerCommandFrame frame,
                                 const std::function<void(WorkerCommand)> &handler)
{
    std::variant<WorkerCommand, WorkerCommand::Rejection> read = WorkerCommand::fromFrame(data, frame);
    if (const auto *rejected = std::get_if<WorkerCommand::Rejection>(&read)) {
        // A rejected frame is only logged here; no answer goes back over the link.
        m_state.log(rejected->reason);
        return;
    }
    if (handler)
        handler(std::get<WorkerCommand>(std::move(read)));
}

void WorkerLink::onWorkerSocketData(const QString &message)
{
    QString error;
    const std::optional<Json> frame = json::parse(message, &error);
    if (!frame) {
        m_state.log(QStringLiteral("worker WebSocket message rejected: ") + error);
        return;
    }
    if (!frame->is_object())
        return;
    const QString type = json::text(*frame, "type");
    // Handled before the data check, so an acknowledgement needs no "data" object.
    if (type == QLatin1String("worker_heartbeat_ack")) {
        m_lastHeartbeatAckAt = m_state.clock.monotonic();
        return;
    }
    const Json *data = json::member(*frame, "data");
    if (!data || !data->is_object())
        return;
    const Json copy = *data;
    if (type == QLatin1String("worker_approval_decision")) {
        if (m_handlers.approvalDecision)
            m_handlers.approvalDecision(copy);
    } else if (type == QLatin1String("worker_computer_control_action")) {
        if (m_handlers.computerControlAction)
            m_handlers.computerControlAction(copy);
    } else if (type == QLatin1String("worker_interrupt")) {
        if (m_handlers.interrupt)
            m_handlers.interrupt(WorkerInterruptRequest::fromJson(copy));
    } else if (type == QLatin1String("worker_steer")) {
        // Logged before the frame is validated, so a rejected one leaves its command id in the log
        // as well.
        m_state.log(QStringLiteral("worker steer frame received command_id=") + json::textForm(copy, "id"));
        dispatchCommand(copy, WorkerCommandFrame::steer, m_handlers.steer);
    } else if (type == QLatin1String("worker_command")) {
        m_state.log(QStringLiteral("worker command frame received command_id=") + json::textForm(copy, "id"));
        dispatchCommand(copy, WorkerCommandFrame::command, m_handlers.command);
    }
}
