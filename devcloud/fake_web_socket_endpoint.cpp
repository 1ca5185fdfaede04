/*
 * Plays the server end of WebSocket connections and keeps an entry for each upgrade request,
 * accepted or refused. The cloud hands over a request with its raw TCP socket; upgrade() records
 * it, then answers with an HTTP error or passes the socket to the Qt server. accept() later ties
 * the finished QWebSocket to the waiting entry, whose signal handlers update it and call the
 * listener. The public methods address an entry by its index, its place in order of arrival. The
 * destructor still calls into the cloud, so the cloud must outlive the endpoint.
 */
#include "devcloud/fake_web_socket_endpoint.h"

#include "devcloud/event_wait.h"
#include "devcloud/misuse_report.h"

#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtNetwork/QTcpSocket>
#include <QtWebSockets/QWebSocket>
#include <QtWebSockets/QWebSocketServer>

#include <nlohmann/json.hpp>

#include <map>

struct FakeWebSocketEndpoint::Impl {
    struct Connection {
        FakeRequest handshake;
        // Turns null by itself once the socket is deleted, while the entry stays, so frames and
        // close code can be read after the connection ends.
        QPointer<QWebSocket> socket;
        QList<QByteArray> received;
        bool open = false;
        int closeCode = 0;
    };

    QByteArray path;
    FakeCloud *cloud = nullptr;
    QWebSocketServer server{QStringLiteral("fake cloud"), QWebSocketServer::NonSecureMode};
    Scope scope = Scope::allUpgrades;
    HandshakeFilter filter;
    Listener listener;
    bool recording = true;
    // Entries are only ever appended, which keeps an index valid for the endpoint's life. Holding
    // them by pointer keeps a Connection's address fixed when the vector grows; the signal
    // handlers and the pending list rely on that.
    std::vector<std::unique_ptr<Connection>> connections;
    // Handshakes handed to the server whose sockets have not come out yet.
    std::vector<Connection *> pending;
    // Zero accepts; any other value is the HTTP status a handshake is refused with.
    int refuseStatus = 0;
    bool answerPings = true;

    Connection &at(int index) const
    {
        // The checked access throws std::out_of_range for an unknown index; a negative one becomes
        // a huge unsigned number and throws too.
        return *connections.at(std::size_t(index));
    }

    int indexOf(const Connection *entry) const
    {
        for (std::size_t i = 0; i < connections.size(); ++i) {
            if (connections[i].get() == entry)
                return int(i);
        }
        return -1;
    }

    // One frame as the cloud's faults for this endpoint say.
    void send(int index, const QByteArray &text)
    {
        const QPointer<QWebSocket> socket = at(index).socket;
        if (!socket)
            return;
        // Taken only once a live socket is known, so a send to a dead connection uses up no fault.
        const std::optional<FakeFault> fault = cloud ? cloud->takeFault("WS", path) : std::nullopt;
        if (!fault) {
            socket->sendTextMessage(QString::fromUtf8(text));
            return;
        }
        switch (fault->kind) {
        case FakeFault::Kind::fail:
            socket->close(QWebSocketProtocol::CloseCodeAbnormalDisconnection, QStringLiteral("injected failure"));
            return;
        case FakeFault::Kind::drop:
            return;
        case FakeFault::Kind::delay:
            // The socket is the timer's context, so the timer dies with it. Frames sent in the
            // meantime go out at once and can overtake this one.
            QTimer::singleShot(fault->delay, socket, [socket, text] {
                if (socket)
                    socket->sendTextMessage(QString::fromUtf8(text));
            });
            return;
        case FakeFault::Kind::duplicate:
            socket->sendTextMessage(QString::fromUtf8(text));
            socket->sendTextMessage(QString::fromUtf8(text));
            return;
        case FakeFault::Kind::oversized:
        case FakeFault::Kind::malformed:
            socket->sendTextMessage(QString::fromUtf8(fault->alteredBody(text)));
            return;
        }
    }

    void upgrade(QTcpSocket *socket, const FakeRequest &request)
    {
        auto connection = std::make_unique<Connection>();
        connection->handshake = request;
        Connection *entry = connection.get();
        connections.push_back(std::move(connection));
        // A wrong path wins over the set status, and the filter is asked only if neither refuses.
        // With path "/ws" and status 503, "/other" gets 404 and "/ws" gets 503.
        int status = request.path != path ? 404 : refuseStatus;
        if (status == 0 && filter)
            status = filter(request);
        if (status != 0) {
            socket->write("HTTP/1.1 " + QByteArray::number(status) + " Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            socket->flush();
            // Closes only after the bytes still waiting have been written, so the client can read
            // the status.
            socket->disconnectFromHost();
            return;
        }
        // Queued before the hand-over, so the entry is already there when the server announces the
        // socket.
        pending.push_back(entry);
        server.handleConnection(socket);
    }

    void accept()
    {
        // One signal may stand for several finished sockets, so the queue is drained. Each socket
        // takes the oldest waiting entry.
        while (QWebSocket *socket = server.nextPendingConnection()) {
            if (pending.empty()) {
                socket->abort();
                socket->deleteLater();
                continue;
            }
            Connection *entry = pending.front();
            pending.erase(pending.begin());
            entry->socket = socket;
            entry->open = true;
            const int index = indexOf(entry);
            QObject::connect(socket, &QWebSocket::textMessageReceived, socket, [this, entry, index](const QString &text) {
                const QByteArray utf8 = text.toUtf8();
                // Recorded before the pong and the listener, so a listener that looks at the
                // received frames finds this one among them.
                if (recording)
                    entry->received.push_back(utf8);
                if (answerPings) {
                    const auto frame = json::parse(utf8);
                    // The null default covers an object without "type", which then compares
                    // unequal to "ping". The pong goes through send(), so a scripted fault can hit
                    // it as well.
                    if (frame && frame->is_object() && frame->value("type", Json()) == "ping")
                        send(index, R"({"type":"pong"})");
                }
                if (listener.text)
                    listener.text(index, utf8);
            });
            QObject::connect(socket, &QWebSocket::binaryMessageReceived, socket,
                             [this, index](const QByteArray &bytes) {
                                 if (listener.binary)
                                     listener.binary(index, bytes);
                             });
            QObject::connect(socket, &QWebSocket::disconnected, socket, [this, entry, index] {
                entry->open = false;
                if (entry->socket)
                    entry->closeCode = int(entry->socket->closeCode());
                // With recording off at the close, frames kept from an earlier recording phase are
                // dropped too.
                if (!recording)
                    entry->received.clear();
                if (entry->socket)
                    entry->socket->deleteLater();
                if (listener.closed)
                    listener.closed(index);
            });
            if (listener.opened)
                listener.opened(index);
        }
    }
};

FakeWebSocketEndpoint::FakeWebSocketEndpoint(FakeCloud &cloud, const QByteArray &path, Scope scope)
    : m_cloud(cloud)
    , d(std::make_unique<Impl>())
{
    d->path = path;
    d->cloud = &cloud;
    d->scope = scope;
    // The handlers capture the Impl pointer, not the endpoint; the Impl stays at one address until
    // the destructor ends.
    QObject::connect(&d->server, &QWebSocketServer::newConnection, &d->server, [impl = d.get()] { impl->accept(); });
    FakeCloud::UpgradeHandler upgrade = [impl = d.get()](QTcpSocket *socket, const FakeRequest &request) {
        impl->upgrade(socket, request);
    };
    if (scope == Scope::ownPath)
        m_cloud.setUpgradeHandler(path, std::move(upgrade));
    else
        m_cloud.setUpgradeHandler(std::move(upgrade));
}

FakeWebSocketEndpoint::~FakeWebSocketEndpoint()
{
    // New upgrades are cut off first, since the cloud's handler holds a pointer to the Impl that
    // is about to go.
    if (d->scope == Scope::ownPath)
        m_cloud.setUpgradeHandler(d->path, {});
    else
        m_cloud.setUpgradeHandler({});
    d->listener = {};
    for (const auto &connection : d->connections) {
        if (connection->socket) {
            // Must come before abort(), whose disconnected signal would otherwise run the handler
            // in the middle of the teardown.
            QObject::disconnect(connection->socket, nullptr, nullptr, nullptr);
            connection->socket->abort();
            connection->socket->deleteLater();
        }
    }
    d->server.close();
}

int FakeWebSocketEndpoint::connectionCount() const
{
    // Counts refused handshakes too, so it can exceed the number of sockets ever opened.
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

int FakeWebSocketEndpoint::closeCode(int index) const
{
    return d->at(index).closeCode;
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
            reportMisuse(QStringLiteral("the client sent a frame that is not JSON: ") + QString::fromUtf8(text));
        // A frame that does not parse is kept as null, so positions here match those in
        // received().
        frames.push_back(parsed.value_or(Json()));
    }
    return frames;
}

QList<Json> FakeWebSocketEndpoint::receivedOfType(int index, const QString &type) const
{
    QList<Json> frames;
    for (const Json &frame : receivedJson(index)) {
        // The object check comes first because value() throws on arrays, strings and numbers.
        if (frame.is_object() && frame.value("type", Json()) == type.toStdString())
            frames.push_back(frame);
    }
    return frames;
}

void FakeWebSocketEndpoint::sendText(int index, const QByteArray &text)
{
    d->send(index, text);
}

void FakeWebSocketEndpoint::sendJson(int index, const Json &frame)
{
    sendText(index, json::dump(frame));
}

void FakeWebSocketEndpoint::setOutgoingFrameSize(int index, quint64 bytes)
{
    // Qt splits longer messages into several frames: with 4 bytes set, a 10-byte message leaves as
    // frames of 4, 4 and 2.
    if (QWebSocket *socket = d->at(index).socket)
        socket->setOutgoingFrameSize(bytes);
}

void FakeWebSocketEndpoint::sendBinary(int index, const QByteArray &bytes)
{
    // Goes straight to the socket, so scripted faults do not touch binary messages.
    if (const auto &socket = d->at(index).socket)
        socket->sendBinaryMessage(bytes);
}

void FakeWebSocketEndpoint::close(int index)
{
    // Starts the closing handshake; the entry counts as open until the socket reports that it has
    // disconnected.
    if (const auto &socket = d->at(index).socket)
        socket->close(QWebSocketProtocol::CloseCodeNormal);
}

void FakeWebSocketEndpoint::abort(int index)
{
    // Drops the connection without a closing handshake, unlike close().
    if (const auto &socket = d->at(index).socket)
        socket->abort();
}

void FakeWebSocketEndpoint::setHandshakeFilter(HandshakeFilter filter)
{
    d->filter = std::move(filter);
}

void FakeWebSocketEndpoint::setListener(Listener listener)
{
    // Handlers look the listener up at each event, so a new one also serves connections already
    // open, though it gets no opened call for them.
    d->listener = std::move(listener);
}

void FakeWebSocketEndpoint::setRecording(bool record)
{
    d->recording = record;
}

void FakeWebSocketEndpoint::refuseHandshakes(int status)
{
    // Affects later handshakes only; open connections carry on, and 0 accepts again.
    d->refuseStatus = status;
}

void FakeWebSocketEndpoint::setAnswerPings(bool answer)
{
    d->answerPings = answer;
}

bool FakeWebSocketEndpoint::waitForConnections(int count, std::chrono::milliseconds watchdog)
{
    // Satisfied by refused handshakes as well; waitForOpen() asks for live connections.
    return waitUntil([&] { return connectionCount() >= count; }, watchdog);
}

bool FakeWebSocketEndpoint::waitForOpen(int count, std::chrono::milliseconds watchdog)
{
    return waitUntil([&] { return openCount() >= count; }, watchdog);
}

bool FakeWebSocketEndpoint::waitForReceived(int index, int count, std::chrono::milliseconds watchdog)
{
    // The count is tested first, as at() would throw for a connection that has not arrived. Only
    // recorded frames count.
    return waitUntil([&] { return connectionCount() > index && d->at(index).received.size() >= count; }, watchdog);
}

bool FakeWebSocketEndpoint::waitForClosed(int index, std::chrono::milliseconds watchdog)
{
    // Also true for a refused handshake, or one whose socket has not come out yet, since an entry
    // starts as not open. Wait for the opening first when a real close is meant.
    return waitUntil([&] { return connectionCount() > index && !d->at(index).open; }, watchdog);
}
