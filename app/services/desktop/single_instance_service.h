#pragma once

#include "core/broadcast.h"

#include <QtCore/QByteArray>
#include <QtCore/QPointer>
#include <QtCore/QtGlobal>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <variant>

class Clock;
class ListenerConnectionLimits;
class QTcpServer;
class QTcpSocket;

// Keeps the program to one instance per user: the running instance serves a
// tiny HTTP endpoint on 127.0.0.1, and a second start asks it whether it
// runs, asks it to show its window, and exits. Which instance runs is the
// single-instance lock's to say (SingleInstanceLock); the endpoint only
// shows the window, and proves that it is this user's program.
//
// The endpoint: "GET /ping" answers 200 "ok"; "POST /show-window" publishes
// one show-window request and answers 200 "ok"; any other method or path
// answers 404 with no body. Request bodies are ignored. A ping that carries
// "X-Tovira-Instance-Challenge: <hex>" is answered with
// "X-Tovira-Instance-Proof: <hex HMAC-SHA256 of the challenge under the
// instance's key>", the key being the one in the lock file that only this
// user can read. A connection must deliver its request within a few
// seconds, and only a few are served at once.
class SingleInstanceService {
public:
    static constexpr quint16 kDefaultPort = 13940;
    static constexpr int kMaxConnections = 16;
    static constexpr std::chrono::seconds kRequestLimit{5};

    // `key`: the instance's key from its lock; empty answers no challenge.
    // The clock runs the connections' time limit.
    explicit SingleInstanceService(quint16 port = kDefaultPort, QByteArray key = {});
    SingleInstanceService(quint16 port, QByteArray key, Clock &clock);
    ~SingleInstanceService();
    SingleInstanceService(const SingleInstanceService &) = delete;
    SingleInstanceService &operator=(const SingleInstanceService &) = delete;

    // True when the server is bound (or already was); false when binding
    // failed (the port is taken, or the network stack refuses).
    bool start();
    // Closes the server, dropping open connections.
    QCoro::Task<void> stop();
    // stop(), then closes the show-window stream: a later request is still
    // answered "ok" and has no effect.
    void dispose();
    bool isServing() const;
    quint16 port() const { return m_port; }

    // One event per accepted "POST /show-window", delivered after the
    // handler added it.
    Broadcast<std::monostate> &showWindowRequests() { return m_showWindowRequests; }

    // The proof of a challenge under a key: lower-case hex HMAC-SHA256.
    static QByteArray proof(const QByteArray &key, const QByteArray &challenge);

    // With a key: true when the endpoint answers the ping with 200 and the
    // proof of a fresh challenge under that key. Without one (no lock to
    // read it from): true when a process of this user answers the ping with
    // 200. Each wait is bounded by 800 ms (to open the connection, then for
    // the answer's head).
    static QCoro::Task<bool> isInstanceRunning(Clock &clock, quint16 port = kDefaultPort, QByteArray key = {});
    // Asks the running instance to show its window; never fails.
    static QCoro::Task<void> showExistingInstance(Clock &clock, quint16 port = kDefaultPort);

private:
    void handleConnection(QTcpSocket *socket);
    // The answer to one request head: status line, headers and body.
    QByteArray handleRequest(const QByteArray &method, const QByteArray &path, const QByteArray &challenge);

    const quint16 m_port;
    const QByteArray m_key;
    Clock &m_clock;
    QPointer<QTcpServer> m_server;
    std::unique_ptr<ListenerConnectionLimits> m_limits;
    Broadcast<std::monostate> m_showWindowRequests{BroadcastDelivery::queued};
};
