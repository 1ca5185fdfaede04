/*
 * Turns the upgrade requests of a fake cloud into WebSocket connections that a test can read and
 * steer. The constructor installs a handler on the cloud; each handshake gets an entry, then is
 * either refused on the raw TCP socket or passed to a QWebSocketServer. When the server has a
 * finished socket, accept pairs it with the oldest waiting entry and starts recording its text
 * frames. The public methods find entries by index, and the wait methods give waitUntil a
 * condition over those same entries.
 */
#include "support/fake_web_socket_endpoint.h"

#include "support/event_loop.h"

#include <QtCore/QPointer>
#include <QtNetwork/QTcpSocket>
#include <QtWebSockets/QWebSocket>
#include <QtWebSockets/QWebSocketServer>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <map>

struct FakeWebSocketEndpoint::Impl {
    // Entries are not removed when a socket closes, so indexes stay fixed and the handshake and
    // frames can still be read afterwards.
    struct Connection {
        FakeRequest handshake;
        // Becomes null once Qt deletes the socket, which is why the sending methods test it first.
        QPointer<QWebSocket> socket;
        QList<QByteArray> received;
        bool open = false;
    };

    QByteArray path;
    QWebSocketServer server{QStringLiteral("fake cloud"), QWebSocketServer::NonSecureMode};
    // Each entry has its own allocation, so the raw pointers in pending and in the socket
    // callbacks stay valid while the vector grows.
    std::vector<std::unique_ptr<Connection>> connections;
    // Handshakes handed to the server whose sockets have not come out yet.
    std::vector<Connection *> pending;
    int refuseStatus = 0;
    bool answerPings = true;

    Connection &at(int index) const
    {
        // Throws std::out_of_range for an index without an entry. A negative index ends there too,
        // since the cast turns it into a huge number.
        return *connections.at(std::size_t(index));
    }

    void upgrade(QTcpSocket *socket, const FakeRequest &request)
    {
        auto connection = std::make_unique<Connection>();
        connection->handshake = request;
        Connection *entry = connection.get();
        connections.push_back(std::move(connection));
        if (refuseStatus != 0 || request.path != path) {
            // A wrong path takes precedence over the configured status: with refuseStatus 503, a
            // request for another path still gets 404.
            const int status = request.path != path ? 404 : refuseStatus;
            socket->write("HTTP/1.1 " + QByteArray::number(status) + " Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            socket->flush();
            socket->disconnectFromHost();
            return;
        }
        // Queued before the server takes the socket, so the entry is already waiting when accept
        // runs.
        pending.push_back(entry);
        server.handleConnection(socket);
    }

    void accept()
    {
        // Drains the server, since more than one socket may be ready by the time this runs.
        while (QWebSocket *socket = server.nextPendingConnection()) {
            // Without a waiting entry there is no handshake to attach the socket to, so it is
            // dropped.
            if (pending.empty()) {
                socket->abort();
                socket->deleteLater();
                continue;
            }
            Connection *entry = pending.front();
            pending.erase(pending.begin());
            entry->socket = socket;
            entry->open = true;
            QObject::connect(socket, &QWebSocket::textMessageReceived, socket, [this, entry](const QString &text) {
                // Recorded before the ping check, so pings also appear in received and count
                // towards waitForReceived.
                entry->received.push_back(text.toUtf8());
                if (!answerPings)
                    return;
                const auto frame = json::parse(text.toUtf8());
                if (frame && frame->is_object() && frame->value("type", Json()) == "ping")
                    entry->socket->sendTextMessage(QStringLiteral(R"({"type":"pong"})"));
            });
            QObject::connect(socket, &QWebSocket::disconnected, socket, [entry] {
                // Deletion is deferred because this runs inside a signal of the very socket being
                // deleted.
                entry->open = false;
                if (entry->socket)
                    entry->socket->deleteLater();
            });
        }
    }
};

FakeWebSocketEndpoint::FakeWebSocketEndpoint(FakeCloud &cloud, const QByteArray &path)
    : m_cloud(cloud)
    , d(std::make_unique<Impl>())
{
    d->path = path;
    QObject::connect(&d->server, &QWebSocketServer::newConnection, &d->server, [impl = d.get()] { impl->accept(); });
    m_cloud.setUpgradeHandler([impl = d.get()](QTcpSocket *socket, const FakeRequest &request) { impl->upgrade(socket, request); });
}

FakeWebSocketEndpoint::~FakeWebSocketEndpoint()
{
    // The handler holds a raw pointer to the Impl, so it is removed before the Impl goes away.
    m_cloud.setUpgradeHandler({});
    for (const auto &connection : d->connections) {
        if (connection->socket) {
            // The callbacks point into entries that are about to be freed. Disconnecting first
            // keeps the abort, and anything before the deferred deletion, from reaching them.
            QObject::disconnect(connection->socket, nullptr, nullptr, nullptr);
            connection->socket->abort();
            connection->socket->deleteLater();
        }
    }
    d->server.close();
}

int FakeWebSocketEndpoint::connectionCount() const
{
    return int(d->connections.size());
}

int FakeWebSocketEndpoint::openCount() const
{
    int count = 0;
    for (const auto &connection : d->connections)
        count += connection->open ? 1 : 0;
    return count;
}

const FakeRequest &FakeWebSocketEndpoint::handshake(int index) const
{
    return d->at(index).handshake;
}

bool FakeWebSocketEndpoint::isOpen(int index) const
{
    return d->at(index).open;
}

QList<QByteArray> FakeWebSocketEndpoint::received(int index) const
{
    return d->at(index).received;
}

QList<Json> FakeWebSocketEndpoint::receivedJson(int index) const
{
    QList<Json> frames;
    for (const QByteArray &text : d->at(index).received) {
        const auto parsed = json::parse(text);
        if (!parsed)
            ADD_FAILURE() << "the client sent a frame that is not JSON: " << text.toStdString();
        // An unreadable frame still takes its place as a null value, so positions match those in
        // received.
        frames.push_back(parsed.value_or(Json()));
    }
    return frames;
}

QList<Json> FakeWebSocketEndpoint::receivedOfType(int index, const QString &type) const
{
    QList<Json> frames;
    for (const Json &frame : receivedJson(index)) {
        // Frames that are not objects are skipped, and an object without a "type" compares as null
        // and does not match.
        if (frame.is_object() && frame.value("type", Json()) == type.toStdString())
            frames.push_back(frame);
    }
    return frames;
}

void FakeWebSocketEndpoint::sendText(int index, const QByteArray &text)
{
    if (const auto &socket = d->at(index).socket)
        socket->sendTextMessage(QString::fromUtf8(text));
}

void FakeWebSocketEndpoint::sendJson(int index, const Json &frame)
{
    sendText(index, json::dump(frame));
}

void FakeWebSocketEndpoint::setOutgoingFrameSize(int index, quint64 bytes)
{
    if (QWebSocket *socket = d->at(index).socket)
        socket->setOutgoingFrameSize(bytes);
}

void FakeWebSocketEndpoint::sendBinary(int index, const QByteArray &bytes)
{
    if (const auto &socket = d->at(index).socket)
        socket->sendBinaryMessage(bytes);
}

void FakeWebSocketEndpoint::close(int index)
{
    if (const auto &socket = d->at(index).socket)
        socket->close(QWebSocketProtocol::CloseCodeNormal);
}

void FakeWebSocketEndpoint::abort(int index)
{
    if (const auto &socket = d->at(index).socket)
        socket->abort();
}

void FakeWebSocketEndpoint::refuseHandshakes(int status)
{
    d->refuseStatus = status;
}

void FakeWebSocketEndpoint::setAnswerPings(bool answer)
{
    d->answerPings = answer;
}

bool FakeWebSocketEndpoint::waitForConnections(int count, std::chrono::milliseconds watchdog)
{
    return waitUntil([&] { return connectionCount() >= count; }, watchdog);
}

bool FakeWebSocketEndpoint::waitForOpen(int count, std::chrono::milliseconds watchdog)
{
    return waitUntil([&] { return openCount() >= count; }, watchdog);
}

bool FakeWebSocketEndpoint::waitForReceived(int index, int count, std::chrono::milliseconds watchdog)
{
    // The count is checked first, because at would throw while the connection has not arrived.
    return waitUntil([&] { return connectionCount() > index && d->at(index).received.size() >= count; }, watchdog);
}

bool FakeWebSocketEndpoint::waitForClosed(int index, std::chrono::milliseconds watchdog)
{
    // An entry starts out not open, so a refused handshake satisfies this on arrival, as does one
    // whose socket has not come out yet. Wait for the opening first when the test is about a later
    // drop.
    return waitUntil([&] { return connectionCount() > index && !d->at(index).open; }, watchdog);
}
