#pragma once

#include "core/broadcast.h"
#include "core/clock.h"

#include <QtCore/QByteArray>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QtGlobal>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <variant>

class QLocalServer;
class QLocalSocket;

// Keeps the program to one instance per user: the running instance serves a
// tiny endpoint on a local socket in the user's own runtime folder (open to
// this user alone, so neither another user nor a web page can reach it),
// and a second start asks it whether it runs, asks it to show its window,
// and exits. Which instance runs is the single-instance lock's to say
// (SingleInstanceLock); the endpoint lies beside the lock.
//
// Requests and answers are HTTP/1.1 heads: "GET /ping" answers 200 "ok";
// "POST /show-window" publishes one show-window request and answers 200
// "ok"; any other method or path answers 404 with no body. Request bodies
// are ignored. A connection must deliver its request within a few seconds,
// and only a few are served at once.
class SingleInstanceService {
public:
    // Names the endpoint (and the lock) of one installation's instances;
    // tests move it so that they never meet a running program.
    static constexpr quint16 kDefaultPort = 13940;
    static constexpr int kMaxConnections = 16;
    static constexpr std::chrono::seconds kRequestLimit{5};
    // How long a second start keeps asking a busy instance to show itself.
    static constexpr std::chrono::seconds kShowLimit{3};

    // The endpoint's socket file in a runtime folder.
    static QString endpointPath(const QString &folder, quint16 port);

    // The clock runs the connections' time limit.
    explicit SingleInstanceService(QString path, Clock &clock = Clock::system());
    ~SingleInstanceService();
    SingleInstanceService(const SingleInstanceService &) = delete;
    SingleInstanceService &operator=(const SingleInstanceService &) = delete;

    // True when the endpoint listens (or already did); false when it
    // cannot. A socket file left at the path by an instance that ended is
    // replaced: the caller holds the lock, so no live instance serves it.
    bool start();
    // Closes the endpoint, dropping open connections.
    QCoro::Task<void> stop();
    // stop(), then closes the show-window stream: a later request is still
    // answered "ok" and has no effect.
    void dispose();
    bool isServing() const;
    const QString &path() const { return m_path; }

    // One event per accepted "POST /show-window", delivered after the
    // handler added it.
    Broadcast<std::monostate> &showWindowRequests() { return m_showWindowRequests; }

    // True when the endpoint at the path answers the ping with 200; each
    // wait is bounded by 800 ms (to connect, then for the answer's head).
    static QCoro::Task<bool> isInstanceRunning(Clock &clock, QString path);
    // Asks the running instance to show its window. True once it answered
    // 200; asks again while it is busy, for at most kShowLimit.
    static QCoro::Task<bool> showExistingInstance(Clock &clock, QString path);

private:
    void handleConnection(QLocalSocket *socket);
    // The answer to one request head: status line, headers and body.
    QByteArray handleRequest(const QByteArray &method, const QByteArray &path);

    const QString m_path;
    Clock &m_clock;
    QPointer<QLocalServer> m_server;
    int m_connections = 0;
    Broadcast<std::monostate> m_showWindowRequests{BroadcastDelivery::queued};
};
