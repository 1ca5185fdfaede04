#pragma once

#include "agent_kernel/acp/devin_acp_error.h"
#include "agent_kernel/acp/devin_acp_notification.h"
#include "agent_kernel/acp/devin_acp_server_request.h"
#include "agent_kernel/acp/devin_acp_transport.h"
#include "agent_kernel/jsonrpc/json_rpc_connection.h"
#include "core/broadcast.h"
#include "core/clock.h"
#include "core/json_object.h"
#include "core/json_value.h"
#include "core/lifetime.h"

#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>

// The one Agent Client Protocol client of the application: JSON-RPC 2.0, one
// compact JSON object a line, over the standard streams of one agent process
// (Devin, Claude Code or Antigravity). Each kernel adapter makes one client
// for each agent process it starts and disposes of it when it stops that
// process.
//
// The client numbers its requests from 1, matches the agent's responses to
// them, publishes the agent's notifications and requests, and writes every
// message one after another in call order. It closes itself for good when
// the agent's output ends or the process exits, failing every waiting
// request; a closed client counts as not started. Failures are
// DevinAcpError, except a request's time-out, which is a TimeoutError
// "ACP request \"<method>\" timed out" carrying the time-out.
//
// The agent's standard error is not read here: an adapter that wants it
// listens to the transport's errorLines itself.
class DevinAcpClient {
public:
    static constexpr std::chrono::seconds kDefaultRequestTimeout{600};

    // Subscribes to the transport at once.
    explicit DevinAcpClient(std::shared_ptr<DevinAcpTransport> transport, Clock &clock = Clock::system());
    // Fails the requests still waiting with "ACP client disposed". The
    // transport is not closed here: dispose() does that, and a transport
    // dropped without a close ends its process tree.
    ~DevinAcpClient();
    DevinAcpClient(const DevinAcpClient &) = delete;
    DevinAcpClient &operator=(const DevinAcpClient &) = delete;

    // Delivered on the event loop after the current step, in the order the
    // agent wrote them; also after the client has closed, until dispose().
    // A value that arrives while a stream has no listener is dropped (an
    // agent request then stays unanswered): an adapter listens to both
    // before it sends its first request.
    Broadcast<DevinAcpNotification> &notifications() { return m_connection.notifications(); }
    Broadcast<DevinAcpServerRequest> &serverRequests() { return m_connection.serverRequests(); }
    // The reasons of the agent's output lines that were not messages (not
    // JSON, not valid UTF-8, too long...), delivered as the streams above.
    // Each is dropped alone: a request whose id such a line still shows
    // fails with "ACP answer could not be read: <reason>", the others wait
    // on.
    Broadcast<QString> &unreadableLines() { return m_unreadableLines; }

    // Sends one request and gives the response's "result", of any JSON type,
    // null included. A zero time-out waits without a limit; a negative one
    // fails with an ArgumentError before anything is written. On a closed
    // client it fails with "ACP client is closed", writes nothing and uses
    // up no id. A response that comes after the time-out is dropped.
    QCoro::Task<JsonValue> request(QString method, JsonObject params,
                                   std::chrono::microseconds timeout = kDefaultRequestTimeout);
    // Answer an agent's request under its id. On a closed client they write
    // nothing. They never fail: a write that fails means that the agent is
    // going, which its requests and isClosed() report; the failure is only
    // printed.
    QCoro::Task<void> respond(JsonValue id, JsonObject result);
    QCoro::Task<void> respondError(JsonValue id, qint64 code, QString message);
    // Sends "session/cancel", the one notification the client sends, with
    // the params. Written and failing as respond().
    QCoro::Task<void> notify(JsonObject params);

    // True once the agent's output ended, the process exited or the client
    // was disposed.
    bool isClosed() const { return m_closed; }

    // Closes the client and fails the waiting requests with "ACP client
    // disposed", stops listening, lets the queued writes reach the agent
    // (for at most 250 ms: an agent that does not read must not keep its
    // process alive), ends both streams and closes the transport. Fails with
    // the transport's close failure. Later calls do nothing.
    QCoro::Task<void> dispose();

private:
    void publishUnreadableLine(QString reason);
    void handleOutputEnd();
    void handleExit(int exitCode);

    Clock *m_clock;
    // Reset first in the destructor, so that waiters resumed there see the
    // client as gone.
    std::unique_ptr<Lifetime> m_lifetime;
    bool m_closed = false;
    bool m_disposed = false;
    // Never published directly: see publishUnreadableLine.
    Broadcast<QString> m_unreadableLines;
    // Last: its events reach the members above.
    JsonRpcConnection m_connection;
};
