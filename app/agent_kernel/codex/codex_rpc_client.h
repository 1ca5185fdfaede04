#pragma once

#include "agent_kernel/codex/codex_rpc_exception.h"
#include "agent_kernel/codex/codex_rpc_notification.h"
#include "agent_kernel/codex/codex_rpc_server_request.h"
#include "agent_kernel/codex/codex_rpc_transport.h"
#include "agent_kernel/jsonrpc/json_rpc_connection.h"
#include "core/broadcast.h"
#include "core/clock.h"
#include "core/json_object.h"
#include "core/json_value.h"
#include "core/lifetime.h"

#include <QtCore/QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <optional>

// The JSON-RPC peer of one Codex app-server process: numbers and tracks
// requests, matches responses, publishes notifications and server requests,
// answers server requests, and fails every pending request when the child
// exits or the client is closed. Every failure is a CodexRpcException.
//
// A failure (the child's exit, a broken output stream) does not close the
// client: it is reported on failures() and the owner decides what follows.
class CodexRpcClient {
public:
    explicit CodexRpcClient(std::shared_ptr<CodexRpcTransport> transport, Clock &clock = Clock::system());
    // Fails the pending requests with "Codex RPC client closed". The
    // transport is not closed here: close() does that.
    ~CodexRpcClient();
    CodexRpcClient(const CodexRpcClient &) = delete;
    CodexRpcClient &operator=(const CodexRpcClient &) = delete;

    // Delivered on the event loop after the current step. A value published
    // while a stream has no listener is lost.
    Broadcast<CodexRpcNotification> &notifications() { return m_connection.notifications(); }
    Broadcast<CodexRpcServerRequest> &serverRequests() { return m_connection.serverRequests(); }
    // Lines that are not messages (each dropped alone: a request whose id
    // such a line still shows fails with "Invalid Codex protocol message:
    // <reason>") and the child's standard-error lines.
    Broadcast<QString> &diagnostics() { return m_diagnostics; }
    // The child's exit, or an exit code the transport could not give.
    Broadcast<CodexRpcException> &failures() { return m_failures; }

    // The handshake, once: "initialize" as a plain request, then the
    // notification "initialized". After a failure a later call repeats both.
    QCoro::Task<void> initialize(QString clientVersion);
    // The time-out of a request that names none: an app server that never
    // answers (or answers on a line that cannot be read and shows no id)
    // must not keep its caller waiting for ever. The ACP client's default.
    static constexpr std::chrono::seconds kDefaultRequestTimeout{600};

    // One request with kDefaultRequestTimeout; gives the response's "result"
    // (null when absent). Params are left out of the message when none are
    // given.
    QCoro::Task<JsonValue> request(QString method, std::optional<JsonObject> params = std::nullopt);
    // The same with a time-out that starts once the request has been
    // written. A time-out that is not positive fails with an ArgumentError
    // before anything is written.
    QCoro::Task<JsonValue> requestWithTimeout(QString method, std::optional<JsonObject> params,
                                              std::chrono::microseconds timeout);
    // Answers a server request; the id is the request's, unchanged.
    QCoro::Task<void> respond(JsonValue id, JsonValue result);
    // Writes the notification "initialized".
    QCoro::Task<void> sendNotification();

    // The remembered standard-error lines joined with " | ".
    QString stderrTail() const { return m_connection.stderrTail(); }

    // Fails the pending requests with "Codex RPC client closed", stops
    // listening to the child, then closes the transport. Nothing is
    // published afterwards. A second call does nothing.
    QCoro::Task<void> close();

    bool isInitialized() const { return m_initialized; }
    bool isClosed() const { return m_closed; }

private:
    QCoro::Task<JsonValue> sendRequest(QString method, std::optional<JsonObject> params,
                                       std::optional<std::chrono::microseconds> timeout);
    // On the event loop, in order with the messages the connection delivers.
    void publishDiagnostic(QString text);
    void publishFailure(CodexRpcException failure);
    void handleStreamFailure(const QString &error);
    void handleExit(int exitCode);
    QStringList pendingMethods() const;

    // Reset first in the destructor, so that waiters resumed there see the
    // client as gone.
    std::unique_ptr<Lifetime> m_lifetime;

    // Never published directly: see publishDiagnostic and publishFailure.
    Broadcast<QString> m_diagnostics;
    Broadcast<CodexRpcException> m_failures;
    bool m_initialized = false;
    bool m_closed = false;
    // Last: its events reach the members above.
    JsonRpcConnection m_connection;
};
