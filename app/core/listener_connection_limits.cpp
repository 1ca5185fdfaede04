/*
 * Keeps one heap-allocated record per admitted socket in a hash; the record holds the idle timer
 * and the signal connections that tie the socket to this object. admit() creates it, and it goes
 * away through release(), the socket's destruction or the destructor. The size of the hash is the
 * number the cap is checked against.
 */
#include "core/listener_connection_limits.h"

#include <QtNetwork/QTcpSocket>

struct ListenerConnectionLimits::Connection {
    ClockTimer idle;
    bool busy = false;
    QMetaObject::Connection readyRead;
    QMetaObject::Connection disconnected;
    QMetaObject::Connection destroyed;

    // The handlers capture the limits object, so they must be cut before a record is deleted while
    // its socket lives on; otherwise a later signal would reach a destroyed object.
    void detach() const
    {
        QObject::disconnect(readyRead);
        QObject::disconnect(disconnected);
        QObject::disconnect(destroyed);
    }
};

ListenerConnectionLimits::ListenerConnectionLimits(int maxConnections, std::chrono::milliseconds idleLimit,
                                                   IdleTime idleTime, Clock &clock)
    : m_maxConnections(maxConnections)
    , m_idleLimit(idleLimit)
    , m_idleTime(idleTime)
    , m_clock(clock)
{
}

ListenerConnectionLimits::~ListenerConnectionLimits()
{
    for (Connection *connection : std::as_const(m_connections)) {
        connection->detach();
        delete connection;
    }
}

bool ListenerConnectionLimits::admit(QTcpSocket *socket)
{
    // With a cap of 2 and two entries in the hash, 2 >= 2 turns the third socket away.
    if (m_connections.size() >= m_maxConnections) {
        socket->abort();
        socket->deleteLater();
        return false;
    }
    auto *connection = new Connection;
    m_connections.insert(socket, connection);
    // A closed connection holds no descriptor any more, whenever its owner
    // deletes the socket.
    connection->disconnected = QObject::connect(socket, &QTcpSocket::disconnected, socket,
                                                [this, socket] { release(socket); });
    // The socket is already being destroyed here, so its pointer serves only as a key. If the
    // entry is gone, take() gives null and the delete does nothing.
    connection->destroyed = QObject::connect(socket, &QObject::destroyed, [this, socket] {
        delete m_connections.take(socket);
    });
    if (m_idleTime == IdleTime::sinceLastByte)
        connection->readyRead = QObject::connect(socket, &QTcpSocket::readyRead, socket,
                                                 [this, socket] { restartIdleTime(socket); });
    restartIdleTime(socket);
    return true;
}

void ListenerConnectionLimits::setBusy(QTcpSocket *socket, bool busy)
{
    Connection *connection = m_connections.value(socket);
    // An unchanged flag returns early, so repeating setBusy(false) does not prolong the idle time.
    if (!connection || connection->busy == busy)
        return;
    connection->busy = busy;
    if (busy)
        connection->idle.cancel();
    else
        restartIdleTime(socket);
}

void ListenerConnectionLimits::release(QTcpSocket *socket)
{
    Connection *connection = m_connections.take(socket);
    if (!connection)
        return;
    connection->detach();
    delete connection;
}

void ListenerConnectionLimits::restartIdleTime(QTcpSocket *socket)
{
    Connection *connection = m_connections.value(socket);
    if (!connection || connection->busy)
        return;
    // Aborted from the timer: the owner's disconnection handler may delete
    // the socket, which removes the entry and this timer with it.
    connection->idle = m_clock.singleShot(m_idleLimit, [socket] { socket->abort(); });
}
