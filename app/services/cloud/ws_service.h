#pragma once

#include "core/broadcast.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/lifetime.h"
#include "models/agent_approval_item.h"
#include "models/agent_turn_state.h"
#include "models/computer_control_run_state.h"
#include "models/project_binding_proposal_item.h"
#include "models/push_message.h"
#include "services/cloud/session_link.h"

#include <QtCore/QList>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QUrl>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class ApiService;
class QNetworkAccessManager;
class QWebSocket;
struct ApiAnswer;


struct WsServiceOptions {
    // The current access token; the fallback token when none or when it
    // gives none.
    std::function<std::optional<QString>()> tokenProvider = {};
    // Tries to refresh the access token; true when it did.
    std::function<QCoro::Task<bool>()> refreshTokenProvider = {};
    // The HTTP client of the ticket request, not owned; the link's API
    // client makes its own when none is given.
    QNetworkAccessManager *client = nullptr;
    // Time-outs, heartbeat and reconnect waits; the system clock when none.
    Clock *clock = nullptr;
};

// The live link of one open chat session to the cloud: a one-time ticket
// bought with the access token, the WebSocket "/ws?ticket=…", an application
// ping every 20 s, and reconnects with a growing delay after any failure.
// What the cloud pushes about the session comes out on six streams whose
// listeners run on the event loop after the frame was handled; account-wide
// signals go to the process-wide buses.
class WsService final : public SessionLink {
public:
    // The ticket is bought through an API client of the link's own on the
    // base URL, which must be https (plain http only on loopback); anything
    // else raises ArgumentError.
    WsService(QString baseUrl, QString sessionId, QString fallbackToken, WsServiceOptions options = {});
    ~WsService() override;
    WsService(const WsService &) = delete;
    WsService &operator=(const WsService &) = delete;

    // Starts a new attempt, replacing any current socket; returns at once.
    // Does nothing after dispose().
    void connect() override;
    // Stops the link for good and closes the six streams.
    void dispose() override;

    Broadcast<WsStatus> &status() override { return m_status; }
    Broadcast<PushMessage> &messages() override { return m_messages; }
    Broadcast<AgentApprovalItem> &approvals() override { return m_approvals; }
    Broadcast<ComputerControlRunState> &computerControlStates() override { return m_computerControlStates; }
    Broadcast<ProjectBindingProposalItem> &projectBindingProposals() override { return m_projectBindingProposals; }
    Broadcast<AgentTurnState> &agentTurns() override { return m_agentTurns; }

    // The socket address for a ticket: the scheme turned into ws or wss,
    // "/ws" appended and the query replaced by the ticket alone.
    static QUrl cloudWsUrl(const QString &baseUrl, const QString &ticket);

private:
    QString currentToken() const;
    bool isStale(quint64 generation) const;
    QCoro::Task<ApiAnswer> requestTicket(const QString &token);
    QCoro::Task<void> connectWithTicket(quint64 generation);
    void connectTo(const QUrl &url, quint64 generation);
    void startHeartbeat();
    void stopHeartbeat();
    void onPongTimeout();
    void onError(quint64 generation);
    void onDone(quint64 generation);
    void disconnect();
    void scheduleReconnect();
    void onMessage(const QString &text);
    void handleFrame(const QString &type, const Json &frame);
    void sendFrame(const Json &frame);

    QString m_baseUrl;
    QString m_sessionId;
    QString m_fallbackToken;
    WsServiceOptions m_options;
    Clock *m_clock;
    std::unique_ptr<ApiService> m_api;

    quint64 m_generation = 0;
    int m_reconnectAttempt = 0;
    bool m_disposed = false;
    bool m_awaitingPong = false;
    bool m_closedByLink = false;

    QPointer<QWebSocket> m_socket;
    ClockTimer m_pingTimer;
    ClockTimer m_pongTimer;
    ClockTimer m_reconnectTimer;

    Broadcast<WsStatus> m_status{BroadcastDelivery::queued};
    Broadcast<PushMessage> m_messages{BroadcastDelivery::queued};
    Broadcast<AgentApprovalItem> m_approvals{BroadcastDelivery::queued};
    Broadcast<ComputerControlRunState> m_computerControlStates{BroadcastDelivery::queued};
    Broadcast<ProjectBindingProposalItem> m_projectBindingProposals{BroadcastDelivery::queued};
    Broadcast<AgentTurnState> m_agentTurns{BroadcastDelivery::queued};

    Lifetime m_lifetime;
};
