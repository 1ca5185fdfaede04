#include "services/desktop/single_instance_service.h"

#include "core/clock.h"
#include "core/completer.h"
#include "core/listener_connection_limits.h"
#include "core/secure_random.h"
#include "platform/loopback_listener_owner.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QMessageAuthenticationCode>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <openssl/crypto.h>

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
// A challenge is 16 random bytes in hex; anything much longer is not ours.
constexpr qsizetype kChallengeLimit = 128;
const QByteArray kChallengeHeader = QByteArrayLiteral("x-tovira-instance-challenge");
const QByteArray kProofHeader = QByteArrayLiteral("x-tovira-instance-proof");

QByteArray instanceAnswer(int status, const QByteArray &proof = {})
{
    if (status == 200) {
        QByteArray answer = QByteArrayLiteral("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n");
        if (!proof.isEmpty())
            answer += "X-Tovira-Instance-Proof: " + proof + "\r\n";
        return answer + "Connection: close\r\n\r\nok";
    }
    return QByteArrayLiteral("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

QByteArray instanceRequest(const char *method, const char *path, quint16 port, const QByteArray &challenge)
{
    QByteArray request = QByteArray(method) + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port)
                         + "\r\nContent-Length: 0\r\nConnection: close\r\n";
    if (!challenge.isEmpty())
        request += "X-Tovira-Instance-Challenge: " + challenge + "\r\n";
    return request + "\r\n";
}

// The value of a header field in a request or answer head (the lines after
// the first), compared without case; empty when absent.
QByteArray instanceHeaderValue(const QByteArray &head, const QByteArray &lowerName)
{
    const QList<QByteArray> lines = head.split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == lowerName)
            return line.mid(colon + 1).trimmed();
    }
    return {};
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

struct InstanceAnswer {
    int status = 0;
    QByteArray proof;
};

// Sends one request to the endpoint and gives the answer's status and proof;
// status 0 when the connection fails or the answer's head does not arrive
// within the limits (one to open the connection, one for the answer).
QCoro::Task<InstanceAnswer> askInstance(Clock &clock, quint16 port, const char *method, const char *path,
                                        std::chrono::milliseconds answerLimit, QByteArray challenge)
{
    // Deleted later: the answer may resume this coroutine inside one of the
    // socket's own signals.
    auto *raw = new QTcpSocket;
    const auto head = std::make_shared<QByteArray>();
    const Completer<InstanceAnswer> answered;
    const auto answer = [head] {
        const qsizetype end = head->indexOf("\r\n\r\n");
        return InstanceAnswer{answerStatus(*head), end < 0 ? QByteArray() : instanceHeaderValue(head->left(end), kProofHeader)};
    };
    ClockTimer deadline = clock.singleShot(kConnectLimit, [answered] { answered.complete({}); });
    const QByteArray request = instanceRequest(method, path, port, challenge);
    QObject::connect(raw, &QTcpSocket::connected, raw, [raw, request, answered, &clock, &deadline, answerLimit] {
        raw->write(request);
        deadline = clock.singleShot(answerLimit, [answered] { answered.complete({}); });
    });
    QObject::connect(raw, &QTcpSocket::readyRead, raw, [raw, head, answered, answer] {
        *head += raw->read(kAnswerHeadLimit - head->size());
        if (head->contains("\r\n\r\n") || head->size() >= kAnswerHeadLimit)
            answered.complete(answer());
    });
    QObject::connect(raw, &QTcpSocket::errorOccurred, raw, [answered, answer] { answered.complete(answer()); });
    raw->connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    const InstanceAnswer result = co_await answered;
    deadline.cancel();
    QObject::disconnect(raw, nullptr, nullptr, nullptr);
    raw->abort();
    raw->deleteLater();
    co_return result;
}

bool sameProof(const QByteArray &given, const QByteArray &expected)
{
    return !expected.isEmpty() && given.size() == expected.size()
           && CRYPTO_memcmp(given.constData(), expected.constData(), size_t(expected.size())) == 0;
}

} // namespace

SingleInstanceService::SingleInstanceService(quint16 port, QByteArray key)
    : SingleInstanceService(port, std::move(key), Clock::system())
{
}

SingleInstanceService::SingleInstanceService(quint16 port, QByteArray key, Clock &clock)
    : m_port(port)
    , m_key(std::move(key))
    , m_clock(clock)
{
}

SingleInstanceService::~SingleInstanceService()
{
    delete m_server.data();
}

QByteArray SingleInstanceService::proof(const QByteArray &key, const QByteArray &challenge)
{
    return QMessageAuthenticationCode::hash(challenge, key, QCryptographicHash::Sha256).toHex();
}

bool SingleInstanceService::start()
{
    if (m_server)
        return true;
    auto server = std::make_unique<QTcpServer>();
    if (!server->listen(QHostAddress(QHostAddress::LocalHost), m_port))
        return false;
    m_limits = std::make_unique<ListenerConnectionLimits>(kMaxConnections, kRequestLimit,
                                                          ListenerConnectionLimits::IdleTime::sinceAccepted, m_clock);
    QTcpServer *listening = server.get();
    QObject::connect(listening, &QTcpServer::pendingConnectionAvailable, listening, [this, listening] {
        while (QTcpSocket *socket = listening->nextPendingConnection()) {
            if (m_limits->admit(socket))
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
    m_limits.reset();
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
                answer = handleRequest(words[0], path, instanceHeaderValue(head->left(end), kChallengeHeader));
            }
        }
        QObject::disconnect(socket, &QTcpSocket::readyRead, nullptr, nullptr);
        socket->write(answer);
        socket->disconnectFromHost();
    });
}

QByteArray SingleInstanceService::handleRequest(const QByteArray &method, const QByteArray &path,
                                                const QByteArray &challenge)
{
    if (method == "GET" && path == "/ping") {
        if (m_key.isEmpty() || challenge.isEmpty() || challenge.size() > kChallengeLimit)
            return instanceAnswer(200);
        return instanceAnswer(200, proof(m_key, challenge));
    }
    if (method == "POST" && path == "/show-window") {
        m_showWindowRequests.publish({});
        return instanceAnswer(200);
    }
    return instanceAnswer(404);
}

QCoro::Task<bool> SingleInstanceService::isInstanceRunning(Clock &clock, quint16 port, QByteArray key)
{
    const QByteArray challenge = key.isEmpty() ? QByteArray() : secureRandomBytes(16).toHex();
    const InstanceAnswer answer = co_await askInstance(clock, port, "GET", "/ping", kPingAnswerLimit, challenge);
    if (answer.status != 200)
        co_return false;
    if (!key.isEmpty())
        co_return sameProof(answer.proof, proof(key, challenge));
    // Another user's instance on this machine does not stop this user's.
    co_return loopbackListenerOwnedByCurrentUser(port);
}

QCoro::Task<void> SingleInstanceService::showExistingInstance(Clock &clock, quint16 port)
{
    co_await askInstance(clock, port, "POST", "/show-window", kShowAnswerLimit, {});
}
