#pragma once

#include "core/json.h"
#include "support/fake_cloud.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

#include <chrono>
#include <memory>

// A WebSocket endpoint of a FakeCloud ("/ws", the session link, unless
// another path is given, such as the worker link's "/ws/worker"), scripted frame by
// frame: it records the handshake and every text frame each client sends,
// and the test sends frames, closes or drops a socket, refuses handshakes
// and stops answering pings. Connections are numbered from 0 in the order
// their handshakes arrived, refused ones included.
class FakeWebSocketEndpoint {
public:
    // Takes over the cloud's upgrade requests for as long as it lives.
    // Handshakes to any other path are refused with 404.
    explicit FakeWebSocketEndpoint(FakeCloud &cloud, const QByteArray &path = "/ws");
    ~FakeWebSocketEndpoint();
    FakeWebSocketEndpoint(const FakeWebSocketEndpoint &) = delete;
    FakeWebSocketEndpoint &operator=(const FakeWebSocketEndpoint &) = delete;

    // Handshakes arrived (accepted or refused).
    int connectionCount() const;
    // Connections whose socket is open now.
    int openCount() const;
    const FakeRequest &handshake(int index) const;
    bool isOpen(int index) const;

    // The text frames the client sent on a connection, in order.
    QList<QByteArray> received(int index) const;
    // The same, parsed; a frame that is not JSON fails the test.
    QList<Json> receivedJson(int index) const;
    // Frames whose "type" is the given text.
    QList<Json> receivedOfType(int index, const QString &type) const;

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

    bool waitForConnections(int count, std::chrono::milliseconds watchdog = std::chrono::seconds(10));
    bool waitForOpen(int count, std::chrono::milliseconds watchdog = std::chrono::seconds(10));
    bool waitForReceived(int index, int count, std::chrono::milliseconds watchdog = std::chrono::seconds(10));
    bool waitForClosed(int index, std::chrono::milliseconds watchdog = std::chrono::seconds(10));

    struct Impl;

private:
    FakeCloud &m_cloud;
    std::unique_ptr<Impl> d;
};
