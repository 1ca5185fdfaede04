#pragma once

#include "core/json.h"
#include "devcloud/fake_cloud.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

#include <chrono>
#include <functional>
#include <memory>

// A WebSocket endpoint of a FakeCloud ("/ws", the session link, unless
// another path is given, such as the worker link's "/ws/worker"), scripted frame by
// frame: it records the handshake and every text frame each client sends,
// and the test sends frames, closes or drops a socket, refuses handshakes
// and stops answering pings. Connections are numbered from 0 in the order
// their handshakes arrived, refused ones included.
class FakeWebSocketEndpoint {
public:
    enum class Scope {
        // Takes every upgrade of the cloud; other paths are refused with 404
        // (and counted as connections).
        allUpgrades,
        // Takes the upgrades of its own path only, beside other endpoints.
        ownPath,
    };

    // Takes over the cloud's upgrade requests for as long as it lives.
    explicit FakeWebSocketEndpoint(FakeCloud &cloud, const QByteArray &path = "/ws", Scope scope = Scope::allUpgrades);
    ~FakeWebSocketEndpoint();
    FakeWebSocketEndpoint(const FakeWebSocketEndpoint &) = delete;
    FakeWebSocketEndpoint &operator=(const FakeWebSocketEndpoint &) = delete;

    // Handshakes arrived (accepted or refused).
    int connectionCount() const;
    // Connections whose socket is open now.
    int openCount() const;
    const FakeRequest &handshake(int index) const;
    bool isOpen(int index) const;
    // The close code the connection ended with, as its socket reports it
    // (the client's when the client closed it); 0 while it is open.
    int closeCode(int index) const;

    // The text frames the client sent on a connection, in order.
    QList<QByteArray> received(int index) const;
    // The same, parsed; a frame that is not JSON fails the test.
    QList<Json> receivedJson(int index) const;
    // Frames whose "type" is the given text.
    QList<Json> receivedOfType(int index, const QString &type) const;

    // Sent as the cloud's faults for "WS" and this path say (delayed,
    // dropped, twice, oversized, malformed, or the socket closed instead).
    void sendText(int index, const QByteArray &text);
    // Text messages on the connection go out in frames of up to this many
    // bytes (512 KiB until set).
    void setOutgoingFrameSize(int index, quint64 bytes);
    void sendJson(int index, const Json &frame);
    void sendBinary(int index, const QByteArray &bytes);
    // A close frame, as a server ends a session.
    void close(int index);
    // The connection dropped without a close frame.
    void abort(int index);

    // Answer later handshakes with this HTTP status instead of upgrading
    // (0 accepts again).
    void refuseHandshakes(int status);
    // Whether a {"type":"ping"} frame gets {"type":"pong"} at once; on by
    // default.
    void setAnswerPings(bool answer);

    // Decides each handshake of the path: 0 accepts, an HTTP status refuses.
    // Runs after refuseHandshakes.
    using HandshakeFilter = std::function<int(const FakeRequest &handshake)>;
    void setHandshakeFilter(HandshakeFilter filter);
    // Told of every connection that opened, every text frame and every
    // close, with the connection's index.
    struct Listener {
        std::function<void(int index)> opened;
        std::function<void(int index, const QByteArray &text)> text;
        std::function<void(int index, const QByteArray &bytes)> binary;
        std::function<void(int index)> closed;
    };
    void setListener(Listener listener);
    // Whether received frames are kept (on by default); a long-running
    // server turns it off and forgets closed connections' frames.
    void setRecording(bool record);

    bool waitForConnections(int count, std::chrono::milliseconds watchdog = std::chrono::seconds(10));
    bool waitForOpen(int count, std::chrono::milliseconds watchdog = std::chrono::seconds(10));
    bool waitForReceived(int index, int count, std::chrono::milliseconds watchdog = std::chrono::seconds(10));
    bool waitForClosed(int index, std::chrono::milliseconds watchdog = std::chrono::seconds(10));

    struct Impl;

private:
    FakeCloud &m_cloud;
    std::unique_ptr<Impl> d;
};
