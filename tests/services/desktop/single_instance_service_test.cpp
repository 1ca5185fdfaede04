#include "services/desktop/single_instance_service.h"

#include "core/virtual_clock.h"
#include "support/event_loop.h"

#include <QtCore/QCoreApplication>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// A free loopback port: bound once, then released for the service.
quint16 freeLoopbackPort()
{
    QTcpServer probe;
    EXPECT_TRUE(probe.listen(QHostAddress(QHostAddress::LocalHost), 0));
    return probe.serverPort();
}

// One raw exchange with the endpoint: the whole answer as the server wrote
// it before closing.
QByteArray rawExchange(quint16 port, const QByteArray &request)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    EXPECT_TRUE(waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }));
    socket.write(request);
    QByteArray answer;
    waitUntil([&] {
        answer += socket.readAll();
        return socket.state() == QAbstractSocket::UnconnectedState;
    });
    return answer + socket.readAll();
}

struct RouteCase {
    const char *request;
    const char *statusLine;
    const char *body;
    int showRequests;
};

class SingleInstanceRoutes : public ::testing::TestWithParam<RouteCase> {};

TEST_P(SingleInstanceRoutes, AnswersOnlyTheTwoRoutesWithExactMethodAndPath)
{
    SingleInstanceService service(freeLoopbackPort());
    ASSERT_TRUE(service.start());
    int shown = 0;
    const BroadcastSubscription subscription =
        service.showWindowRequests().listen([&](const std::monostate &) { ++shown; });
    const QByteArray answer = rawExchange(service.port(), QByteArray(GetParam().request));
    EXPECT_TRUE(answer.startsWith(GetParam().statusLine)) << answer.toStdString();
    EXPECT_TRUE(answer.endsWith(QByteArray(QByteArray("\r\n\r\n") + GetParam().body))) << answer.toStdString();
    // The event was queued before the answer was written.
    QCoreApplication::processEvents();
    EXPECT_EQ(shown, GetParam().showRequests);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SingleInstanceRoutes,
    ::testing::Values(RouteCase{"GET /ping HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 ", "ok", 0},
                      RouteCase{"POST /show-window HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.1 200 ", "ok", 1},
                      RouteCase{"POST /show-window?x=1 HTTP/1.1\r\n\r\n", "HTTP/1.1 200 ", "ok", 1},
                      RouteCase{"GET /show-window HTTP/1.1\r\n\r\n", "HTTP/1.1 404 ", "", 0},
                      RouteCase{"POST /ping HTTP/1.1\r\n\r\n", "HTTP/1.1 404 ", "", 0},
                      RouteCase{"HEAD /ping HTTP/1.1\r\n\r\n", "HTTP/1.1 404 ", "", 0},
                      RouteCase{"GET /ping/ HTTP/1.1\r\n\r\n", "HTTP/1.1 404 ", "", 0},
                      RouteCase{"get /ping HTTP/1.1\r\n\r\n", "HTTP/1.1 404 ", "", 0},
                      RouteCase{"nonsense\r\n\r\n", "HTTP/1.1 404 ", "", 0}));

TEST(SingleInstanceServiceTest, ASecondStartAsksTheFirstToShowItsWindowOncePerRequest)
{
    SystemClock clock;
    const quint16 port = freeLoopbackPort();
    EXPECT_FALSE(waitForTask(SingleInstanceService::isInstanceRunning(clock, port)));

    SingleInstanceService first(port);
    ASSERT_TRUE(first.start());
    // Binds once; a second start keeps the server.
    ASSERT_TRUE(first.start());
    SingleInstanceService second(port);
    EXPECT_FALSE(second.start());

    int shown = 0;
    const BroadcastSubscription subscription =
        first.showWindowRequests().listen([&](const std::monostate &) { ++shown; });
    EXPECT_TRUE(waitForTask(SingleInstanceService::isInstanceRunning(clock, port)));
    waitForTask(SingleInstanceService::showExistingInstance(clock, port));
    waitForTask(SingleInstanceService::showExistingInstance(clock, port));
    EXPECT_TRUE(waitUntil([&] { return shown == 2; }));

    // After disposal a request is still answered and changes nothing.
    first.showWindowRequests().close();
    waitForTask(SingleInstanceService::showExistingInstance(clock, port));
    waitForTask(first.stop());
    EXPECT_FALSE(waitForTask(SingleInstanceService::isInstanceRunning(clock, port)));
    EXPECT_EQ(shown, 2);
    // Nobody listens any more: showing never fails.
    waitForTask(SingleInstanceService::showExistingInstance(clock, port));
}

// With the key of the lock, only an endpoint that proves it holds that key
// is the running instance: another program of this user answering "ok", or
// an instance with another key, is not.
TEST(SingleInstanceServiceTest, AnInstanceIsOnlyOneThatProvesItHoldsTheLocksKey)
{
    SystemClock clock;
    const QByteArray key(64, 'a');
    SingleInstanceService instance(freeLoopbackPort(), key);
    ASSERT_TRUE(instance.start());
    EXPECT_TRUE(waitForTask(SingleInstanceService::isInstanceRunning(clock, instance.port(), key)));
    EXPECT_FALSE(waitForTask(SingleInstanceService::isInstanceRunning(clock, instance.port(), QByteArray(64, 'b'))));

    QTcpServer impostor;
    ASSERT_TRUE(impostor.listen(QHostAddress(QHostAddress::LocalHost), 0));
    QObject::connect(&impostor, &QTcpServer::newConnection, [&] {
        QTcpSocket *socket = impostor.nextPendingConnection();
        socket->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Tovira-Instance-Proof: 00\r\n\r\nok");
        socket->disconnectFromHost();
    });
    EXPECT_FALSE(waitForTask(SingleInstanceService::isInstanceRunning(clock, impostor.serverPort(), key)));

    // The proof is the challenge's HMAC under the key, nothing else.
    const QByteArray answer = rawExchange(instance.port(), "GET /ping HTTP/1.1\r\nX-Tovira-Instance-Challenge: c1\r\n\r\n");
    const QByteArray proofLine = "X-Tovira-Instance-Proof: " + SingleInstanceService::proof(key, "c1") + "\r\n";
    EXPECT_TRUE(answer.contains(proofLine))
        << answer.toStdString();
}

TEST(SingleInstanceServiceTest, IdleConnectionsAreClosedAndOnlyAFewAreServedAtOnce)
{
    VirtualClock clock;
    SingleInstanceService service(freeLoopbackPort(), {}, clock);
    ASSERT_TRUE(service.start());
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    for (int i = 0; i <= SingleInstanceService::kMaxConnections; ++i) {
        idle.push_back(std::make_unique<QTcpSocket>());
        idle.back()->connectToHost(QHostAddress(QHostAddress::LocalHost), service.port());
    }
    // One past the cap is closed, whichever the service took last.
    const auto open = [&] {
        return std::count_if(idle.begin(), idle.end(),
                             [](const auto &socket) { return socket->state() == QAbstractSocket::ConnectedState; });
    };
    const auto closed = [&] {
        return std::count_if(idle.begin(), idle.end(),
                             [](const auto &socket) { return socket->state() == QAbstractSocket::UnconnectedState; });
    };
    ASSERT_TRUE(waitUntil([&] { return closed() == 1 && open() == SingleInstanceService::kMaxConnections; }));
    // A trickle of bytes does not keep a connection: its request has a
    // few seconds from the connection on.
    for (const auto &socket : idle) {
        if (socket->state() == QAbstractSocket::ConnectedState)
            socket->write("GET /pi");
    }
    clock.advance(SingleInstanceService::kRequestLimit);
    EXPECT_TRUE(waitUntil([&] {
        return std::all_of(idle.begin(), idle.end(),
                           [](const auto &socket) { return socket->state() == QAbstractSocket::UnconnectedState; });
    }));
    EXPECT_TRUE(rawExchange(service.port(), "GET /ping HTTP/1.1\r\n\r\n").startsWith("HTTP/1.1 200 "));
}

TEST(SingleInstanceServiceTest, AListenerThatNeverAnswersIsNotARunningInstance)
{
    VirtualClock clock;
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress(QHostAddress::LocalHost), 0));
    auto running = startTask(SingleInstanceService::isInstanceRunning(clock, silent.serverPort()));
    ASSERT_TRUE(waitUntil([&] { return silent.hasPendingConnections(); }));
    clock.advance(799ms);
    EXPECT_FALSE(running->done);
    clock.advance(1ms);
    ASSERT_TRUE(waitUntil([&] { return running->done; }));
    EXPECT_FALSE(running->value.value_or(true));
}

TEST(SingleInstanceServiceTest, AnotherProgramAnsweringWithoutOkIsNotARunningInstance)
{
    SystemClock clock;
    QTcpServer other;
    ASSERT_TRUE(other.listen(QHostAddress(QHostAddress::LocalHost), 0));
    QObject::connect(&other, &QTcpServer::newConnection, [&] {
        QTcpSocket *socket = other.nextPendingConnection();
        socket->write("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
        socket->disconnectFromHost();
    });
    EXPECT_FALSE(waitForTask(SingleInstanceService::isInstanceRunning(clock, other.serverPort())));
}

} // namespace
