/*
 * Keeps one chat session linked to the cloud over a WebSocket and turns its frames into typed
 * events. connect() starts an attempt: a POST fetches a ticket, the ticket goes into the socket's
 * URL, and connectTo opens the socket and starts the heartbeat. Text frames run through onMessage
 * and handleFrame to the link's own streams or to shared buses. Failures that allow a retry meet
 * in scheduleReconnect, whose timer calls connect() again. A generation number tells the current
 * attempt from older ones, and a lifetime token tells callbacks whether the object still exists.
 */
#include "services/cloud/ws_service.h"

#include "core/errors.h"
#include "models/client_update_signal.h"
#include "models/session_agent_profile_state.h"
#include "models/session_read_state.h"
#include "services/account_sync/session_agent_profile_sync_service.h"
#include "services/cloud/api_request.h"
#include "services/cloud/api_service.h"
#include "services/cloud/client_update_signal_bus.h"
#include "services/cloud/routes/api_route.h"
#include "services/cloud/session_read_bus.h"
#include "services/cloud/web_socket_limits.h"

#include <QtCore/QLoggingCategory>

#include <QtWebSockets/QWebSocket>

#include <nlohmann/json.hpp>

#include <algorithm>

using namespace std::chrono_literals;

namespace {

Q_LOGGING_CATEGORY(lcWsService, "tovira.cloud.session_link")

constexpr auto kTicketTimeout = 10s;
constexpr auto kPingInterval = 20s;
// Must stay shorter than the ping interval: each ping cancels the running wait, so a longer one
// would never run out.
constexpr auto kPongWait = 10s;
constexpr int kMaxReconnectSeconds = 15;

// The values that the stream-like frames lack: event type and render target;
// the message type is the frame's own type, and the sender and session id are
// the same for all three.
struct StreamDefaults {
    const char *type;
    const char *eventType;
    const char *renderTarget;
};

constexpr StreamDefaults kStreamDefaults[] = {
    {"stream", "agent_delta", "chat"},
    {"stream_error", "status", "activity"},
    {"heartbeat", "telemetry", "hidden"},
};

const StreamDefaults *streamDefaultsFor(const QString &type)
{
    for (const StreamDefaults &defaults : kStreamDefaults) {
        if (type == QLatin1String(defaults.type))
            return &defaults;
    }
    // Null tells handleFrame that the type is not stream-like, and it goes on to the next case.
    return nullptr;
}

void setIfMissing(Json &object, const char *key, const Json &value)
{
    const auto it = object.find(key);
    // An explicit null counts as missing and is replaced; an empty string stays.
    if (it == object.end() || it->is_null())
        object[key] = value;
}

QString replaceFirst(QString text, const QString &from, const QString &to)
{
    // Changes the first match alone; a text without a match comes back as it was.
    const qsizetype at = text.indexOf(from);
    if (at >= 0)
        text.replace(at, from.size(), to);
    return text;
}

} // namespace

QString wsStatusName(WsStatus status)
{
    switch (status) {
    case WsStatus::connecting:
        return QStringLiteral("connecting");
    case WsStatus::connected:
        return QStringLiteral("connected");
    case WsStatus::disconnected:
        return QStringLiteral("disconnected");
    case WsStatus::error:
        return QStringLiteral("error");
    case WsStatus::failed:
        return QStringLiteral("failed");
    }
    return {};
}

// Members are initialised in the order the class declares them, not in the order of this list, so
// m_options must be declared before m_clock, and m_baseUrl, m_options and m_clock before m_api.
// The client gets an empty token because each ticket request carries its own.
WsService::WsService(QString baseUrl, QString sessionId, QString fallbackToken, WsServiceOptions options)
    : m_baseUrl(std::move(baseUrl))
    , m_sessionId(std::move(sessionId))
    , m_fallbackToken(std::move(fallbackToken))
    , m_options(std::move(options))
    , m_clock(m_options.clock ? m_options.clock : &Clock::system())
    , m_api(std::make_unique<ApiService>(m_baseUrl, QString(),
                                         ApiServiceOptions{.client = m_options.client, .clock = m_clock}))
{
}

WsService::~WsService()
{
    dispose();
}

QUrl WsService::cloudWsUrl(const QString &baseUrl, const QString &ticket)
{
    QString text = replaceFirst(baseUrl, QStringLiteral("https://"), QStringLiteral("wss://"));
    text = replaceFirst(text, QStringLiteral("http://"), QStringLiteral("ws://"));
    QUrl url(text + QStringLiteral("/ws"));
    // The ticket is encoded before it joins the query, so that a "&" in it goes out as %26 and
    // cannot begin another parameter.
    url.setQuery(QStringLiteral("ticket=") + QString::fromLatin1(QUrl::toPercentEncoding(ticket)),
                 QUrl::TolerantMode);
    return url;
}

void WsService::connect()
{
    if (m_disposed)
        return;
    // Raised before disconnect(), so that the late end of the old socket, or an older ticket
    // request still running, is already recognised as stale.
    const quint64 generation = ++m_generation;
    disconnect();
    m_status.publish(WsStatus::connecting);
    connectWithTicket(generation);
}

void WsService::dispose()
{
    if (m_disposed)
        return;
    // Set first, so that isStale() and scheduleReconnect() turn away whatever the steps below set
    // off.
    m_disposed = true;
    stopHeartbeat();
    m_reconnectTimer.cancel();
    m_pongTimer.cancel();
    if (QWebSocket *socket = m_socket) {
        m_socket = nullptr;
        // All signals are cut before close(), so the end of this socket runs none of the link's
        // handlers.
        QObject::disconnect(socket, nullptr, nullptr, nullptr);
        socket->close();
        socket->deleteLater();
    }
    // Pending ticket requests fail now and, finding the link disposed, end
    // without a trace.
    m_api->dispose();
    m_status.close();
    m_messages.close();
    m_approvals.close();
    m_computerControlStates.close();
    m_projectBindingProposals.close();
    m_agentTurns.close();
}

QString WsService::currentToken() const
{
    std::optional<QString> token;
    if (m_options.tokenProvider)
        token = m_options.tokenProvider();
    // The fallback serves when no value was obtained. An empty string from the provider is a
    // value, and connectWithTicket then publishes failed.
    return token.value_or(m_fallbackToken).trimmed();
}

bool WsService::isStale(quint64 generation) const
{
    // A disposed link counts as stale even for its current generation.
    return m_disposed || generation != m_generation;
}

QCoro::Task<ApiAnswer> WsService::requestTicket(const QString &token)
{
    Json body = Json::object();
    body["session_id"] = m_sessionId.toStdString();
    body["role"] = "mobile";
    const QStringList path{QStringLiteral("api"), QStringLiteral("auth"), QStringLiteral("ws-ticket")};
    ApiRequest request = api_routes::routeRequest("POST", path, body, kTicketTimeout);
    // The ticket route reads exactly these.
    request.exactHeaders = HttpHeaders{{"Content-Type", "application/json"}, authorizationSlot()};
    request.token = token;
    return m_api->fetch(std::move(request));
}

QCoro::Task<void> WsService::connectWithTicket(quint64 generation)
{
    // The object may be gone after each co_await, so alive is tested before a member is touched;
    // isStale() reads members and must come second.
    const LifetimeToken alive = m_lifetime.token();
    try {
        const QString token = currentToken();
        if (token.isEmpty()) {
            if (!isStale(generation))
                m_status.publish(WsStatus::failed);
            co_return;
        }
        ApiAnswer answer = co_await requestTicket(token);
        if (!alive)
            co_return;
        // A 401 earns one refresh and one more request. A second 401, or a refresh that fails,
        // falls through to the status check below, so refreshes cannot go round in a loop.
        if (answer.statusCode == 401 && m_options.refreshTokenProvider && !isStale(generation)) {
            // The copy lives in this coroutine's frame, so the provider and its captures stay
            // valid while the refresh runs, even if the link is destroyed meanwhile.
            const auto refresh = m_options.refreshTokenProvider;
            QCoro::Task<bool> refreshing = refresh();
            const bool refreshed = co_await std::move(refreshing);
            if (!alive)
                co_return;
            if (refreshed) {
                // Read again, because the local token is still the refused one.
                const QString fresh = currentToken();
                if (!fresh.isEmpty() && !isStale(generation)) {
                    answer = co_await requestTicket(fresh);
                    if (!alive)
                        co_return;
                }
            }
        }
        if (isStale(generation))
            co_return;
        // A 401 books no retry, while any other status, say 503, publishes error and books one.
        if (answer.statusCode != 200) {
            if (answer.statusCode == 401) {
                m_status.publish(WsStatus::failed);
            } else {
                m_status.publish(WsStatus::error);
                scheduleReconnect();
            }
            co_return;
        }
        const std::optional<Json> decoded = json::parse(answer.body);
        // This throw and the next land in the catch below, so an unusable answer is handled like a
        // failed request.
        if (!decoded)
            throw FormatError(QStringLiteral("websocket ticket answer is not JSON"));
        const QString ticket = decoded->is_object() ? json::textForm(*decoded, "ticket") : QString();
        if (ticket.isEmpty())
            throw StateError(QStringLiteral("websocket ticket missing"));
        if (isStale(generation))
            co_return;
        connectTo(cloudWsUrl(m_baseUrl, ticket), generation);
    } catch (...) {
        // The failure of an attempt the link has given up is nobody's
        // concern; the current one reports it and tries again.
        if (!alive || isStale(generation))
            co_return;
        m_status.publish(WsStatus::error);
        scheduleReconnect();
    }
}

void WsService::connectTo(const QUrl &url, quint64 generation)
{
    if (isStale(generation))
        return;
    disconnect();
    auto *socket = new QWebSocket;
    // Set before open(), so the cap holds from the first frame.
    limitIncomingMessages(*socket);
    // A replaced socket is deleted later and may still report its end after
    // the link itself is gone.
    const LifetimeToken alive = m_lifetime.token();
    QObject::connect(socket, &QWebSocket::textMessageReceived, socket, [this, alive](const QString &text) {
        if (alive)
            onMessage(text);
    });
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    const auto errorSignal = &QWebSocket::errorOccurred;
#else
    const auto errorSignal = qOverload<QAbstractSocket::SocketError>(&QWebSocket::error);
#endif
    // Qt may report one failure more than once (a refused handshake gives
    // two); the link treats a socket's first error as its error.
    QObject::connect(socket, errorSignal, socket,
                     [this, alive, generation, reported = false](QAbstractSocket::SocketError) mutable {
                         if (!alive || std::exchange(reported, true))
                             return;
                         onError(generation);
                     });
    QObject::connect(socket, &QWebSocket::disconnected, socket, [this, alive, generation, socket] {
        if (!alive)
            return;
        // A message past the cap was dropped, and the socket closed itself.
        const QString oversized = oversizedMessageReason(*socket);
        // A socket that has already been replaced logs nothing.
        if (!oversized.isEmpty() && generation == m_generation)
            qCWarning(lcWsService).noquote() << "Session link of" << m_sessionId << "closed:" << oversized;
        onDone(generation);
    });
    m_socket = socket;
    // Only starts the handshake; a refusal arrives later through the handlers above.
    socket->open(url);
    // Reset as soon as the socket exists, before any frame has arrived.
    m_reconnectAttempt = 0;
    // disconnect() above raised this flag. Left up, it would make the loss of the new socket look
    // like a close the link asked for, and no reconnect would follow.
    m_closedByLink = false;
    m_status.publish(WsStatus::connected);
    startHeartbeat();
}

void WsService::startHeartbeat()
{
    stopHeartbeat();
    // The first ping leaves 20 s after the start, so a silent peer is noticed after 30 s at the
    // earliest.
    m_pingTimer = m_clock->periodic(kPingInterval, [this] {
        sendFrame(Json{{"type", "ping"}});
        m_awaitingPong = true;
        m_pongTimer.cancel();
        m_pongTimer = m_clock->singleShot(kPongWait, [this] { onPongTimeout(); });
    });
}

void WsService::stopHeartbeat()
{
    m_pingTimer.cancel();
    m_pongTimer.cancel();
    m_awaitingPong = false;
}

void WsService::onPongTimeout()
{
    // A pong clears the flag, so a timeout that still fires after it does nothing.
    if (!m_awaitingPong || m_disposed)
        return;
    m_status.publish(WsStatus::disconnected);
    // The generation is unchanged here, so it is the flag raised by disconnect() that keeps onDone
    // from reporting the same loss again.
    disconnect();
    scheduleReconnect();
}

void WsService::onError(quint64 generation)
{
    if (generation != m_generation)
        return;
    m_status.publish(WsStatus::error);
    scheduleReconnect();
}

void WsService::onDone(quint64 generation)
{
    if (generation != m_generation)
        return;
    // The link asked for this close: the flag is spent, and neither a status nor a retry follows.
    if (m_closedByLink) {
        m_closedByLink = false;
        return;
    }
    m_status.publish(WsStatus::disconnected);
    stopHeartbeat();
    scheduleReconnect();
}

void WsService::disconnect()
{
    stopHeartbeat();
    // Raised before close(), so that an end reported during that call already finds it.
    m_closedByLink = true;
    QWebSocket *socket = m_socket;
    if (!socket)
        return;
    m_socket = nullptr;
    // No more frames from a socket the link has let go of; its end still
    // reaches onDone, which the flag or the generation turns away.
    QObject::disconnect(socket, &QWebSocket::textMessageReceived, nullptr, nullptr);
    socket->close();
    // The object lives on until control is back in the event loop, so a call made from one of its
    // own signals stays valid.
    socket->deleteLater();
}

void WsService::scheduleReconnect()
{
    if (m_disposed)
        return;
    const int attempt = ++m_reconnectAttempt;
    // The delay grows by two seconds: 2, 4, 6 and so on to 14, then the eighth attempt's 16 is cut
    // to 15. connectTo sets the count back to zero, so it covers the failures since the last
    // socket was created.
    const int seconds = std::clamp(2 * attempt, 1, kMaxReconnectSeconds);
    // An error and the socket's end may both ask for a reconnect; cancelling first leaves one
    // booked.
    m_reconnectTimer.cancel();
    m_reconnectTimer = m_clock->singleShot(std::chrono::seconds(seconds), [this] { connect(); });
}

void WsService::sendFrame(const Json &frame)
{
    // Without a socket the frame is dropped; nothing is queued for the next one.
    if (m_socket)
        m_socket->sendTextMessage(json::dumpText(frame));
}

void WsService::onMessage(const QString &text)
{
    try {
        const std::optional<Json> frame = json::parse(text);
        // Text that is not a JSON object, or has no string "type", is ignored without a message;
        // only exceptions are printed.
        if (!frame || !frame->is_object())
            return;
        const Json *type = json::member(*frame, "type");
        if (!type || !type->is_string())
            return;
        handleFrame(QString::fromStdString(type->get<std::string>()), *frame);
    } catch (...) {
        // The frame is dropped; the link carries on.
        printFailure(QStringLiteral("[ws] frame dropped: "), std::current_exception());
    }
}

void WsService::handleFrame(const QString &type, const Json &frame)
{
    if (type == QLatin1String("pong")) {
        m_awaitingPong = false;
        m_pongTimer.cancel();
        return;
    }
    if (type == QLatin1String("connected")) {
        // The cloud has joined the link to the session: from here on its
        // news of the session come over it. Told again, so that what was
        // read before the join is read once more.
        m_status.publish(WsStatus::connected);
        return;
    }

    // The frames below need an object under "data"; "pong" and "connected" are handled above,
    // since they must work without one.
    const Json *data = json::member(frame, "data");
    if (!data || !data->is_object())
        return;

    if (type == QLatin1String("message")) {
        const PushMessage message = PushMessage::fromJson(*data, *m_clock);
        m_messages.publish(message);
        // The ack comes after the publish, so a message whose decoding throws is left
        // unacknowledged, as is one without an id.
        if (!message.id.isEmpty())
            sendFrame(Json{{"type", "ack"}, {"message_id", message.id.toStdString()}});
    } else if (const StreamDefaults *defaults = streamDefaultsFor(type)) {
        // A copy is filled because the frame is const. A "heartbeat" without an event type gets
        // "telemetry"; one that brings its own keeps it.
        Json filled = *data;
        setIfMissing(filled, "msg_type", defaults->type);
        setIfMissing(filled, "event_type", defaults->eventType);
        setIfMissing(filled, "render_target", defaults->renderTarget);
        setIfMissing(filled, "sender", "pc");
        setIfMissing(filled, "session_id", m_sessionId.toStdString());
        m_messages.publish(PushMessage::fromJson(filled, *m_clock));
    } else if (type == QLatin1String("agent_approval_required") || type == QLatin1String("agent_approval_resolved")) {
        m_approvals.publish(AgentApprovalItem::fromJson(*data));
    } else if (type == QLatin1String("computer_control_state")) {
        m_computerControlStates.publish(ComputerControlRunState::fromJson(*data));
    } else if (type == QLatin1String("project_binding_proposal") || type == QLatin1String("project_binding_resolved")) {
        m_projectBindingProposals.publish(ProjectBindingProposalItem::fromJson(*data));
    } else if (type == QLatin1String("session_read_updated")) {
        // Read marks go to the process-wide bus, not to a stream of this link, so listeners
        // elsewhere hear them too.
        SessionReadBus::publish(SessionReadState::fromJson(*data));
    } else if (type == QLatin1String("session_agent_profile_updated")) {
        SessionAgentProfileSyncService::publish(SessionAgentProfileState::fromProfileJson(*data));
    } else if (type == QLatin1String("client_update_available")) {
        // When fromJson yields no signal, nothing is published.
        if (const auto signal = ClientUpdateSignal::fromJson(*data))
            ClientUpdateSignalBus::publish(*signal);
    } else if (type == QLatin1String("codex_runtime_update_available")) {
        if (const auto signal = CodexRuntimeUpdateSignal::fromJson(*data))
            CodexRuntimeUpdateSignalBus::publish(*signal);
    } else if (type == QLatin1String("agent_turn_state")) {
        const AgentTurnState state = AgentTurnState::fromJson(*data);
        // A state that names another session is dropped.
        if (state.sessionId == m_sessionId)
            m_agentTurns.publish(state);
    }
}
