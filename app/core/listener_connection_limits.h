#pragma once

#include "core/clock.h"

#include <QtCore/QHash>

#include <chrono>

class QTcpSocket;

// What the clients of one listener can hold: at most `maxConnections` open
// at once, and none left idle past `idleLimit`. Every listener of the
// program has one, so that idle or hostile local clients cannot take all of
// the process's descriptors (and with them every file the program opens).
//
// A connection beyond the cap is aborted as soon as it is accepted. A
// connection is idle unless its owner marks it busy (an answer under way);
// its idle time runs from its acceptance and, under `sinceLastByte`, starts
// again with every byte that arrives. Past the limit it is aborted, which
// its owner sees as a disconnection.
class ListenerConnectionLimits {
public:
    enum class IdleTime {
        // A request that must arrive whole soon after the connection opens.
        sinceAccepted,
        // A connection that may wait between requests or pieces of one.
        sinceLastByte,
    };

    ListenerConnectionLimits(int maxConnections, std::chrono::milliseconds idleLimit, IdleTime idleTime,
                             Clock &clock = Clock::system());
    ~ListenerConnectionLimits();
    ListenerConnectionLimits(const ListenerConnectionLimits &) = delete;
    ListenerConnectionLimits &operator=(const ListenerConnectionLimits &) = delete;

    // Takes a socket just accepted. False when the listener is full: the
    // socket has been aborted and will be deleted, and the caller must not
    // use it.
    [[nodiscard]] bool admit(QTcpSocket *socket);
    // A busy connection is never closed as idle; once it is no longer busy
    // its idle time starts afresh.
    void setBusy(QTcpSocket *socket, bool busy);
    // Stops counting a socket handed elsewhere (an upgraded WebSocket link
    // with its own keep-alive).
    void release(QTcpSocket *socket);

    int openConnections() const { return int(m_connections.size()); }
    int maxConnections() const { return m_maxConnections; }

private:
    struct Connection;
    void restartIdleTime(QTcpSocket *socket);

    int m_maxConnections;
    std::chrono::milliseconds m_idleLimit;
    IdleTime m_idleTime;
    Clock &m_clock;
    QHash<QTcpSocket *, Connection *> m_connections;
};
