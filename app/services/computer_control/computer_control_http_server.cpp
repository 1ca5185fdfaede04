#include "services/computer_control/computer_control_http_server.h"

#include "core/errors.h"

#include <QtCore/QPointer>
#include <QtHttpServer/QAbstractHttpServer>
#include <QtHttpServer/QHttpServerRequest>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <optional>

namespace {

// Headers of the first request that have not ended by this size are refused
// as well: a client may not make the server hold without limit.
constexpr qsizetype kCcMaxHeaderBytes = 64 * 1024;

QByteArray ccMethodName(QHttpServerRequest::Method method)
{
    switch (method) {
    case QHttpServerRequest::Method::Get: return "GET";
    case QHttpServerRequest::Method::Put: return "PUT";
    case QHttpServerRequest::Method::Delete: return "DELETE";
    case QHttpServerRequest::Method::Post: return "POST";
    case QHttpServerRequest::Method::Head: return "HEAD";
    case QHttpServerRequest::Method::Options: return "OPTIONS";
    case QHttpServerRequest::Method::Patch: return "PATCH";
    case QHttpServerRequest::Method::Connect: return "CONNECT";
    case QHttpServerRequest::Method::Trace: return "TRACE";
    default: return "UNKNOWN";
    }
}

QByteArray ccRawAnswer(int status, const QByteArray &reason, const QByteArray &body)
{
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason
        + "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The declared length of the request in `head`, when its headers are
// complete: none while they are not, -1 when they declare none.
std::optional<qint64> ccDeclaredLength(const QByteArray &head, bool *tooLong)
{
    const qsizetype end = head.indexOf("\r\n\r\n");
    if (end < 0) {
        *tooLong = head.size() > kCcMaxHeaderBytes;
        return std::nullopt;
    }
    *tooLong = end > kCcMaxHeaderBytes;
    qint64 declared = -1;
    for (const QByteArray &line : head.left(end).split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon < 0)
            continue;
        const QByteArray name = line.left(colon).trimmed().toLower();
        if (name == "content-length") {
            bool ok = false;
            const qint64 value = line.mid(colon + 1).trimmed().toLongLong(&ok);
            // An unreadable length is as suspicious as a huge one.
            declared = ok && value >= 0 ? value : std::numeric_limits<qint64>::max();
        } else if (name == "transfer-encoding") {
            // A chunked body announces no length: it cannot be checked
            // before it is read, and the component never sends one.
            declared = std::numeric_limits<qint64>::max();
        }
    }
    return declared;
}

class CcGuardedTcpServer final : public QTcpServer {
public:
    CcGuardedTcpServer(qint64 maxBodyBytes, QByteArray refusalBody)
        : m_maxBodyBytes(maxBodyBytes)
        , m_refusal(ccRawAnswer(400, "Bad Request", refusalBody))
    {
    }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new QTcpSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        // Connected before the HTTP server connects its own reader, so this
        // one sees every byte first and can refuse before the body is read.
        QObject::connect(socket, &QIODevice::readyRead, socket, [this, socket] { inspect(socket); });
        addPendingConnection(socket);
    }

private:
    void inspect(QTcpSocket *socket)
    {
        if (socket->property("ccHeadChecked").toBool())
            return;
        const QByteArray head = socket->peek(kCcMaxHeaderBytes + 4);
        bool tooLong = false;
        const std::optional<qint64> declared = ccDeclaredLength(head, &tooLong);
        if (!tooLong && !declared)
            return;
        if (!tooLong && *declared <= m_maxBodyBytes) {
            socket->setProperty("ccHeadChecked", true);
            return;
        }
        // Nobody else reads this connection again; what is buffered and what
        // still comes is dropped.
        QObject::disconnect(socket, &QIODevice::readyRead, nullptr, nullptr);
        socket->readAll();
        QObject::connect(socket, &QIODevice::readyRead, socket, [socket] { socket->readAll(); });
        socket->write(m_refusal);
        socket->disconnectFromHost();
    }

    qint64 m_maxBodyBytes;
    QByteArray m_refusal;
};

QByteArray ccReasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 409: return "Conflict";
    default: return "Status";
    }
}

// Written straight to the connection: the toolkit's responder keeps a
// reference to the request, which does not outlive handleRequest(), and the
// answer often comes after an awaited cloud post.
class CcHttpReply final : public ComputerControlHttpReply {
public:
    explicit CcHttpReply(QTcpSocket *socket)
        : m_socket(socket)
    {
    }

    void send(int status, const QByteArray &jsonBody) override
    {
        if (m_sent)
            throw StateError(QStringLiteral("Header already sent"));
        m_sent = true;
        if (!m_socket)
            return;
        m_socket->write(ccRawAnswer(status, ccReasonPhrase(status), jsonBody));
        m_socket->disconnectFromHost();
    }

private:
    QPointer<QTcpSocket> m_socket;
    bool m_sent = false;
};

class CcHttpServer final : public QAbstractHttpServer {
public:
    explicit CcHttpServer(ComputerControlHttpServer::Handler handler)
        : m_handler(std::move(handler))
    {
    }

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override
    {
        ComputerControlHttpRequest record;
        record.method = ccMethodName(request.method());
        record.path = request.url().path();
        record.authorization = request.value("authorization");
        record.body = request.body();
        auto reply = std::make_shared<CcHttpReply>(socket);
        m_handler(std::move(record), std::move(reply));
        return true;
    }

    void missingHandler(const QHttpServerRequest &, QTcpSocket *) override {}

private:
    ComputerControlHttpServer::Handler m_handler;
};

} // namespace

struct ComputerControlHttpServer::Impl {
    qint64 maxBodyBytes;
    QByteArray refusalBody;
    Handler handler;
    std::unique_ptr<CcHttpServer> http;
    CcGuardedTcpServer *tcp = nullptr;
};

ComputerControlHttpServer::ComputerControlHttpServer(qint64 maxBodyBytes, QByteArray refusalBody, Handler handler)
    : m_impl(std::make_unique<Impl>(Impl{maxBodyBytes, std::move(refusalBody), std::move(handler), nullptr, nullptr}))
{
}

ComputerControlHttpServer::~ComputerControlHttpServer()
{
    close();
}

void ComputerControlHttpServer::listen()
{
    if (m_impl->http)
        return;
    auto http = std::make_unique<CcHttpServer>(m_impl->handler);
    auto *tcp = new CcGuardedTcpServer(m_impl->maxBodyBytes, m_impl->refusalBody);
    if (!tcp->listen(QHostAddress::LocalHost, 0)) {
        const QString reason = tcp->errorString();
        delete tcp;
        throw StateError(QStringLiteral("computer control server could not listen: ") + reason);
    }
    // The HTTP server owns the listener and with it every connection, so
    // closing drops them all.
    tcp->setParent(http.get());
    http->bind(tcp);
    m_impl->tcp = tcp;
    m_impl->http = std::move(http);
}

quint16 ComputerControlHttpServer::port() const
{
    return m_impl->tcp ? m_impl->tcp->serverPort() : 0;
}

void ComputerControlHttpServer::close()
{
    m_impl->tcp = nullptr;
    m_impl->http.reset();
}
