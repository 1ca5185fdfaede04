#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QObject>
#include <QtCore/QString>

#include <functional>
#include <memory>

// One request as the broker's loopback server read it.
struct ComputerControlHttpRequest {
    // The exact upper-case method name.
    QByteArray method;
    QString path;
    QByteArray authorization;
    QByteArray body;
};

// The answer to one request, given once, now or after the handler awaited
// something. Answering after the connection went away does nothing.
class ComputerControlHttpReply {
public:
    virtual ~ComputerControlHttpReply() = default;
    // A JSON body with the content type "application/json; charset=utf-8";
    // the connection closes once it is sent. Raises StateError "Header
    // already sent" on a second call.
    virtual void send(int status, const QByteArray &jsonBody) = 0;
};

// The loopback HTTP server of the broker: one request per connection, a body
// whose declared length is surely over the limit refused before it is read.
class ComputerControlHttpServer {
public:
    using Handler = std::function<void(ComputerControlHttpRequest, std::shared_ptr<ComputerControlHttpReply>)>;

    // Declared bodies above maxBodyBytes get 400 with refusalBody unread.
    ComputerControlHttpServer(qint64 maxBodyBytes, QByteArray refusalBody, Handler handler);
    ~ComputerControlHttpServer();

    // Binds 127.0.0.1 on a port the system chooses; raises StateError.
    void listen();
    quint16 port() const;
    // Stops listening and drops open connections.
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};
