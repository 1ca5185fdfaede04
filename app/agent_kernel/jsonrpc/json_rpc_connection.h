#pragma once

#include "agent_kernel/jsonrpc/json_rpc_dialect.h"
#include "agent_kernel/jsonrpc/json_rpc_notification.h"
#include "agent_kernel/jsonrpc/json_rpc_pending_requests.h"
#include "agent_kernel/jsonrpc/json_rpc_server_request.h"
#include "agent_kernel/jsonrpc/json_rpc_stderr_tail.h"
#include "core/broadcast.h"
#include "core/clock.h"
#include "core/json_object.h"
#include "core/json_value.h"
#include "core/lifetime.h"
#include "core/serial_chain.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class JsonRpcTransport;
class QByteArrayView;
class QObject;
struct JsonRpcIncoming;

// The JSON-RPC plumbing an agent's client stands on: reads the transport's
// output lines into responses, notifications and server requests, writes
// messages one after another in call order, and keeps the pending requests
// and the tail of standard error. The client on top decides when it is
// closed and what each failure means; every failure the connection raises
// comes from the dialect's functions or the client's own errors.
class JsonRpcConnection {
public:
    // What the client hears besides the two message streams. Each runs
    // inside the transport's delivery; unset ones are ignored.
    struct Events {
        // An output line that is not a message (not JSON, not an object, not
        // valid UTF-8, too long...), with the reason. It is dropped alone;
        // when it still shows the id of a pending request, that request
        // fails with the dialect's unreadable-answer error first.
        std::function<void(const QString &reason)> invalidLine;
        // A non-blank standard-error line, trimmed, once the tail holds it.
        std::function<void(const QString &line)> errorLine;
        // An exit code the transport could not give.
        std::function<void(const QString &error)> streamFailed;
        std::function<void()> outputEnded;
        std::function<void(int exitCode)> exited;
    };

    JsonRpcConnection(std::shared_ptr<JsonRpcTransport> transport, const JsonRpcDialect &dialect, Events events,
                      Clock &clock = Clock::system());
    // Fails requests still pending with a StateError: a client fails them
    // with its own error before it lets the connection go.
    ~JsonRpcConnection();
    JsonRpcConnection(const JsonRpcConnection &) = delete;
    JsonRpcConnection &operator=(const JsonRpcConnection &) = delete;

    // Subscribes to the transport's streams and its exit, once. Apart from
    // the constructor, so that events arriving at once (an exit that already
    // happened) find the client whole.
    void start();
    // Hears nothing more from the transport: no lines, no exit.
    void stopListening();

    const std::shared_ptr<JsonRpcTransport> &transport() const { return m_transport; }

    // Delivered on the event loop after the current step, through
    // deliverLater. A value published while a stream has no listener is lost.
    Broadcast<JsonRpcNotification> &notifications() { return m_notifications; }
    Broadcast<JsonRpcServerRequest> &serverRequests() { return m_serverRequests; }

    // Runs a delivery (Broadcast::delivery) on the event loop after the
    // current step, after every delivery handed in before it: the client's
    // own streams go through here too, so that its listeners see messages
    // and failures in the order the lines came. One posted event carries
    // the deliveries handed in one after another, so a child that writes
    // thousands of lines wakes the loop once a read, not once a line. Once
    // other code has run (a request's waiter, an event of the client), the
    // next delivery takes a new posted event, so that it still comes after
    // whatever that code posted, as with one posted event per delivery.
    void deliverLater(std::function<void()> delivery);

    // One request under the next id; gives the response's "result" (null
    // when the dialect lets a response go without one). Params are left out
    // of the message when none are given. A zero time-out means none; the
    // dialect says when a time-out starts.
    QCoro::Task<JsonValue> request(QString method, std::optional<JsonObject> params,
                                   std::chrono::microseconds timeout);
    // Answers a server request under its id, unchanged.
    QCoro::Task<void> respond(JsonValue id, JsonValue result);
    QCoro::Task<void> respondError(JsonValue id, qint64 code, QString message);
    QCoro::Task<void> notify(QString method, std::optional<JsonObject> params);
    // Completes once every write handed in so far has ended.
    QCoro::Task<void> writesDrained();

    // Fails every pending request with the error, oldest first. A resumed
    // waiter may destroy the client: the caller touches nothing afterwards.
    void failPending(std::exception_ptr error);
    // The methods of the pending requests, oldest first.
    QStringList pendingMethods() const { return m_pending.methods(); }
    QString stderrTail() const { return m_stderrTail.text(); }

private:
    QCoro::Task<void> write(Json message);
    QCoro::Task<void> sendRequestLine(Json message, JsonRpcPendingRequests::Request request, QString method,
                                      std::chrono::microseconds writtenTimeout);
    QCoro::Task<void> watchExit(QCoro::Task<int> exitCode);
    void handleOutputLine(const QString &line);
    void refuseLine(const QString &reason, QByteArrayView bytes);
    void handleErrorLine(const QString &line);
    void settle(JsonRpcIncoming &response);
    std::function<std::exception_ptr()> timeoutError(const QString &method, std::chrono::microseconds timeout) const;
    Json envelope() const;

    std::shared_ptr<JsonRpcTransport> m_transport;
    JsonRpcDialect m_dialect;
    Events m_events;
    // Reset first in the destructor, so that waiters resumed there see the
    // connection as gone.
    std::unique_ptr<Lifetime> m_lifetime;

    using DeliveryBatch = std::vector<std::function<void()>>;
    struct Deliveries {
        // The batch whose posted event has not run and that later
        // deliveries may still join; none once sealed.
        std::shared_ptr<DeliveryBatch> open;
        void seal() { open.reset(); }
    };
    // Runs one of the client's events, then seals the open batch. The event
    // may destroy the connection.
    template<typename Event, typename... Args>
    void raise(const Event &event, const Args &...args);

    // Shared, so that a seal after code that may have destroyed the
    // connection touches nothing freed.
    std::shared_ptr<Deliveries> m_deliveries = std::make_shared<Deliveries>();
    // Posted batches die with the connection.
    std::unique_ptr<QObject> m_deliveryContext;

    // Never published directly: their values go through deliverLater.
    Broadcast<JsonRpcNotification> m_notifications;
    Broadcast<JsonRpcServerRequest> m_serverRequests;
    JsonRpcPendingRequests m_pending;
    JsonRpcStderrTail m_stderrTail;
    SerialChain m_writes;
    BroadcastSubscription m_outputSubscription;
    BroadcastSubscription m_errorSubscription;
    bool m_started = false;
    bool m_listening = false;
};
