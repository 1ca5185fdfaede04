#include "services/desktop/single_instance_service.h"

#include "core/completer.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtNetwork/QLocalServer>
#include <QtNetwork/QLocalSocket>

#include <memory>

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kConnectLimit = 800ms;
constexpr std::chrono::milliseconds kPingAnswerLimit = 800ms;
constexpr std::chrono::milliseconds kShowAnswerLimit = 1s;
// Between two show requests to an instance that did not answer.
constexpr std::chrono::milliseconds kShowRetryPause = 200ms;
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

QByteArray instanceRequest(const char *method, const char *path)
{
    return QByteArray(method) + ' ' + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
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

// Sends one request to the endpoint and gives the answer's status; 0 when
// the connection fails or the answer's head does not arrive within the
// limits (one to connect, one for the answer).
QCoro::Task<int> askInstance(Clock &clock, QString path, const char *method, const char *target,
                             std::chrono::milliseconds answerLimit)
{
    // Deleted later: the answer may resume this coroutine inside one of the
    // socket's own signals.
    auto *raw = new QLocalSocket;
    const auto head = std::make_shared<QByteArray>();
    const Completer<int> answered;
    ClockTimer deadline = clock.singleShot(kConnectLimit, [answered] { answered.complete(0); });
    const QByteArray request = instanceRequest(method, target);
    QObject::connect(raw, &QLocalSocket::connected, raw, [raw, request, answered, &clock, &deadline, answerLimit] {
        raw->write(request);
        deadline = clock.singleShot(answerLimit, [answered] { answered.complete(0); });
    });
    QObject::connect(raw, &QLocalSocket::readyRead, raw, [raw, head, answered] {
        *head += raw->read(kAnswerHeadLimit - head->size());
        if (head->contains("\r\n\r\n") || head->size() >= kAnswerHeadLimit)
            answered.complete(answerStatus(*head));
    });
    QObject::connect(raw, &QLocalSocket::errorOccurred, raw,
                     [head, answered] { answered.complete(answerStatus(*head)); });
    raw->connectToServer(path);
    const int status = co_await answered;
    deadline.cancel();
    QObject::disconnect(raw, nullptr, nullptr, nullptr);
    raw->abort();
    raw->deleteLater();
    co_return status;
}

} // namespace

QString SingleInstanceService::endpointPath(const QString &folder, quint16 port)
{
    return QDir(folder).filePath(QStringLiteral("tovira-instance-%1.sock").arg(port));
}

SingleInstanceService::SingleInstanceService(QString path, Clock &clock)
    : m_path(std::move(path))
    , m_clock(clock)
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
    auto server = std::make_unique<QLocalServer>();
    // Open to this user alone, inside a folder that is this user's alone.
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(m_path)) {
        // What an ended instance left: the lock says none serves it.
        if (server->serverError() != QAbstractSocket::AddressInUseError || !QLocalServer::removeServer(m_path)
            || !server->listen(m_path))
            return false;
    }
    QLocalServer *listening = server.get();
    QObject::connect(listening, &QLocalServer::newConnection, listening, [this, listening] {
        while (QLocalSocket *socket = listening->nextPendingConnection()) {
            if (m_connections >= kMaxConnections) {
                socket->abort();
                socket->deleteLater();
                continue;
            }
            handleConnection(socket);
        }
    });
    m_server = server.release();
    return true;
}

QCoro::Task<void> SingleInstanceService::stop()
{
    // The server's connections are its children and go with it.
    delete m_server.data();
    m_connections = 0;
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

void SingleInstanceService::handleConnection(QLocalSocket *socket)
{
    ++m_connections;
    auto head = std::make_shared<QByteArray>();
    // A request must arrive whole soon after the connection opens; a
    // trickle of bytes does not keep it.
    auto limit = std::make_shared<ClockTimer>(m_clock.singleShot(kRequestLimit, [socket = QPointer(socket)] {
        if (socket)
            socket->abort();
    }));
    QPointer<QLocalServer> server = m_server;
    QObject::connect(socket, &QObject::destroyed, [this, server, limit] {
        limit->cancel();
        // Connections that go with the server were counted by it.
        if (server)
            --m_connections;
    });
    QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket, head] {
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
        QObject::disconnect(socket, &QLocalSocket::readyRead, nullptr, nullptr);
        socket->write(answer);
        socket->disconnectFromServer();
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

QCoro::Task<bool> SingleInstanceService::isInstanceRunning(Clock &clock, QString path)
{
    co_return co_await askInstance(clock, std::move(path), "GET", "/ping", kPingAnswerLimit) == 200;
}

QCoro::Task<bool> SingleInstanceService::showExistingInstance(Clock &clock, QString path)
{
    const Stopwatch asking(clock);
    while (true) {
        if (co_await askInstance(clock, path, "POST", "/show-window", kShowAnswerLimit) == 200)
            co_return true;
        if (asking.elapsed() + kShowRetryPause >= kShowLimit)
            co_return false;
        co_await clock.sleep(kShowRetryPause);
    }
}
