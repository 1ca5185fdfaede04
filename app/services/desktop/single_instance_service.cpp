#include "services/desktop/single_instance_service.h"

#include "core/clock.h"
#include "core/completer.h"
#include "platform/loopback_listener_owner.h"

#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <chrono>
#include <memory>

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kConnectLimit = 800ms;
constexpr std::chrono::milliseconds kPingAnswerLimit = 800ms;
constexpr std::chrono::milliseconds kShowAnswerLimit = 1s;
// A request head larger than this is not one of ours.
constexpr qsizetype kRequestHeadLimit = 8 * 1024;
constexpr qsizetype kAnswerHeadLimit = 4 * 1024;

QByteArray instanceAnswer(int status)
{
    if (status == 200)
        return QByteArrayLiteral("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n"
                                 "Connection: close\r\n\r\nok");
    return QByteArrayLiteral("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

QByteArray instanceRequest(const char *method, const char *path, quint16 port)
{
    return QByteArray(method) + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port)
        + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// "HTTP/1.1 200 OK": the status is the second word of the status line; 0
// when the line is not there yet or is not an HTTP status line.
int answerStatus(const QByteArray &head)
{
    const qsizetype lineEnd = head.indexOf("\r\n");
    if (lineEnd < 0)
        return 0;
    const QList<QByteArray> words = head.left(lineEnd).split(' ');
    if (words.size() < 2 || !words[0].startsWith("HTTP/"))
        return 0;
    bool ok = false;
    const int status = words[1].toInt(&ok);
    return ok ? status : 0;
}

// Sends one request to the endpoint and gives the answer's status, or 0
// when the connection fails or the answer's status line does not arrive
// within the limits (one to open the connection, one for the answer).
QCoro::Task<int> askInstance(Clock &clock, quint16 port, const char *method, const char *path,
                             std::chrono::milliseconds answerLimit)
{
    // Deleted later: the answer may resume this coroutine inside one of the
    // socket's own signals.
    auto *raw = new QTcpSocket;
    const auto head = std::make_shared<QByteArray>();
    const Completer<int> answered;
    ClockTimer deadline = clock.singleShot(kConnectLimit, [answered] { answered.complete(0); });
    const QByteArray request = instanceRequest(method, path, port);
    QObject::connect(raw, &QTcpSocket::connected, raw, [raw, request, answered, &clock, &deadline, answerLimit] {
        raw->write(request);
        deadline = clock.singleShot(answerLimit, [answered] { answered.complete(0); });
    });
    QObject::connect(raw, &QTcpSocket::readyRead, raw, [raw, head, answered] {
        *head += raw->read(kAnswerHeadLimit);
        if (head->contains("\r\n") || head->size() >= kAnswerHeadLimit)
            answered.complete(answerStatus(*head));
    });
    QObject::connect(raw, &QTcpSocket::errorOccurred, raw, [head, answered] { answered.complete(answerStatus(*head)); });
    raw->connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    const int status = co_await answered;
    deadline.cancel();
    QObject::disconnect(raw, nullptr, nullptr, nullptr);
    raw->abort();
    raw->deleteLater();
    co_return status;
}

} // namespace

SingleInstanceService::SingleInstanceService(quint16 port)
    : m_port(port)
{
}

SingleInstanceService::~SingleInstanceService()
{
    delete m_server.data();
}

bool SingleInstanceService::start()
{
    if (m_server)
        return true;
    auto server = std::make_unique<QTcpServer>();
    if (!server->listen(QHostAddress(QHostAddress::LocalHost), m_port))
        return false;
    QTcpServer *listening = server.get();
    QObject::connect(listening, &QTcpServer::pendingConnectionAvailable, listening, [this, listening] {
        while (QTcpSocket *socket = listening->nextPendingConnection())
            handleConnection(socket);
    });
    m_server = server.release();
    return true;
}

QCoro::Task<void> SingleInstanceService::stop()
{
    // The server's connections are its children and go with it.
    delete m_server.data();
    co_return;
}

void SingleInstanceService::dispose()
{
    stop();
    m_showWindowRequests.close();
}

bool SingleInstanceService::isServing() const
{
    return m_server != nullptr;
}

void SingleInstanceService::handleConnection(QTcpSocket *socket)
{
    auto head = std::make_shared<QByteArray>();
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, head] {
        *head += socket->read(kRequestHeadLimit + 1 - head->size());
        const qsizetype end = head->indexOf("\r\n\r\n");
        if (end < 0 && head->size() <= kRequestHeadLimit)
            return;
        QByteArray answer = instanceAnswer(404);
        if (end >= 0) {
            const QList<QByteArray> words = head->left(head->indexOf("\r\n")).split(' ');
            if (words.size() == 3 && words[2].startsWith("HTTP/")) {
                // The path is the request URI's, without its query.
                QByteArray path = words[1];
                const qsizetype query = path.indexOf('?');
                if (query >= 0)
                    path.truncate(query);
                answer = handleRequest(words[0], path);
            }
        }
        QObject::disconnect(socket, &QTcpSocket::readyRead, nullptr, nullptr);
        socket->write(answer);
        socket->disconnectFromHost();
    });
}

QByteArray SingleInstanceService::handleRequest(const QByteArray &method, const QByteArray &path)
{
    if (method == "GET" && path == "/ping")
        return instanceAnswer(200);
    if (method == "POST" && path == "/show-window") {
        m_showWindowRequests.publish({});
        return instanceAnswer(200);
    }
    return instanceAnswer(404);
}

QCoro::Task<bool> SingleInstanceService::isInstanceRunning(Clock &clock, quint16 port)
{
    const int status = co_await askInstance(clock, port, "GET", "/ping", kPingAnswerLimit);
    // Another user's instance on this machine does not stop this user's.
    co_return status == 200 && loopbackListenerOwnedByCurrentUser(port);
}

QCoro::Task<void> SingleInstanceService::showExistingInstance(Clock &clock, quint16 port)
{
    co_await askInstance(clock, port, "POST", "/show-window", kShowAnswerLimit);
}
