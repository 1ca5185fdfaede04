#pragma once

#include "core/broadcast.h"

#include <QtCore/QPointer>
#include <QtCore/QtGlobal>

#include <qcoro/qcorotask.h>

#include <variant>

class Clock;
class QTcpServer;
class QTcpSocket;

// Keeps the program to one instance per user: the running instance serves a
// tiny HTTP endpoint on 127.0.0.1, and a second start asks it whether it
// runs, asks it to show its window, and exits.
//
// The endpoint: "GET /ping" answers 200 "ok"; "POST /show-window" publishes
// one show-window request and answers 200 "ok"; any other method or path
// answers 404 with no body. Request bodies are ignored; there is no
// authentication, so an endpoint only counts as this program's instance when
// its listener belongs to the same OS user.
class SingleInstanceService {
public:
    static constexpr quint16 kDefaultPort = 13940;

    explicit SingleInstanceService(quint16 port = kDefaultPort);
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

    // True when a process of this user answers the ping with 200 within
    // 800 ms (to open the connection, then for the answer's head).
    static QCoro::Task<bool> isInstanceRunning(Clock &clock, quint16 port = kDefaultPort);
    // Asks the running instance to show its window; never fails.
    static QCoro::Task<void> showExistingInstance(Clock &clock, quint16 port = kDefaultPort);

private:
    void handleConnection(QTcpSocket *socket);
    // The answer to one request head: status line and body.
    QByteArray handleRequest(const QByteArray &method, const QByteArray &path);

    const quint16 m_port;
    QPointer<QTcpServer> m_server;
    Broadcast<std::monostate> m_showWindowRequests{BroadcastDelivery::queued};
};
