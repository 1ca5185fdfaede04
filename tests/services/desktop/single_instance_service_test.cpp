#include "services/desktop/single_instance_service.h"

#include "core/virtual_clock.h"
#include "support/event_loop.h"

#include "support/temp_dir.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFileInfo>
#include <QtNetwork/QLocalServer>
#include <QtNetwork/QLocalSocket>

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// The endpoint's socket in a folder of the test's own.
QString endpointIn(const TempDir &folder)
{
    return SingleInstanceService::endpointPath(folder.path(), 13940);
}

// One raw exchange with the endpoint: the whole answer as the server wrote
// it before closing.
QByteArray rawExchange(const QString &path, const QByteArray &request)
{
    QLocalSocket socket;
    socket.connectToServer(path);
    EXPECT_TRUE(waitUntil([&] { return socket.state() == QLocalSocket::ConnectedState; }));
    socket.write(request);
    QByteArray answer;
    waitUntil([&] {
        answer += socket.readAll();
        return socket.state() == QLocalSocket::UnconnectedState;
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
    TempDir folder;
    SingleInstanceService service(endpointIn(folder));
    ASSERT_TRUE(service.start());
    int shown = 0;
    const BroadcastSubscription subscription =
        service.showWindowRequests().listen([&](const std::monostate &) { ++shown; });
    const QByteArray answer = rawExchange(service.path(), QByteArray(GetParam().request));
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
    TempDir folder;
    const QString path = endpointIn(folder);
    EXPECT_FALSE(waitForTask(SingleInstanceService::isInstanceRunning(clock, path)));

    SingleInstanceService first(path);
    ASSERT_TRUE(first.start());
    // Listens once; a second start keeps the endpoint.
    ASSERT_TRUE(first.start());
    // Open to this user alone.
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 077, 0u);

    int shown = 0;
    const BroadcastSubscription subscription =
        first.showWindowRequests().listen([&](const std::monostate &) { ++shown; });
    EXPECT_TRUE(waitForTask(SingleInstanceService::isInstanceRunning(clock, path)));
    EXPECT_TRUE(waitForTask(SingleInstanceService::showExistingInstance(clock, path)));
    EXPECT_TRUE(waitForTask(SingleInstanceService::showExistingInstance(clock, path)));
    EXPECT_TRUE(waitUntil([&] { return shown == 2; }));

    // After disposal a request is still answered and changes nothing.
    first.showWindowRequests().close();
    EXPECT_TRUE(waitForTask(SingleInstanceService::showExistingInstance(clock, path)));
    waitForTask(first.stop());
    EXPECT_FALSE(waitForTask(SingleInstanceService::isInstanceRunning(clock, path)));
    EXPECT_EQ(shown, 2);
}

// The lock says no instance runs: a socket file an ended instance left is
// taken over, not a reason to run without the endpoint.
TEST(SingleInstanceServiceTest, TheEndpointReplacesWhatAnEndedInstanceLeft)
{
    SystemClock clock;
    TempDir folder;
    const QString path = endpointIn(folder);
    folder.write(QFileInfo(path).fileName(), "");
    SingleInstanceService instance(path);
    ASSERT_TRUE(instance.start());
    EXPECT_TRUE(waitForTask(SingleInstanceService::isInstanceRunning(clock, path)));
}

TEST(SingleInstanceServiceTest, IdleConnectionsAreClosedAndOnlyAFewAreServedAtOnce)
{
    VirtualClock clock;
    TempDir folder;
    SingleInstanceService service(endpointIn(folder), clock);
    ASSERT_TRUE(service.start());
    std::vector<std::unique_ptr<QLocalSocket>> idle;
    for (int i = 0; i <= SingleInstanceService::kMaxConnections; ++i) {
        idle.push_back(std::make_unique<QLocalSocket>());
        idle.back()->connectToServer(service.path());
    }
    const auto closed = [&] {
        return std::count_if(idle.begin(), idle.end(),
                             [](const auto &socket) { return socket->state() == QLocalSocket::UnconnectedState; });
    };
    // One past the cap is closed, whichever the service took last.
    ASSERT_TRUE(waitUntil([&] { return closed() == 1; }));
    // A trickle of bytes does not keep a connection: its request has a
    // few seconds from the connection on.
    for (const auto &socket : idle) {
        if (socket->state() == QLocalSocket::ConnectedState)
            socket->write("GET /pi");
    }
    clock.advance(SingleInstanceService::kRequestLimit);
    EXPECT_TRUE(waitUntil([&] { return closed() == qsizetype(idle.size()); }));
    EXPECT_TRUE(rawExchange(service.path(), "GET /ping HTTP/1.1\r\n\r\n").startsWith("HTTP/1.1 200 "));
}

TEST(SingleInstanceServiceTest, AnEndpointThatNeverAnswersIsNotARunningInstanceNorShowsAWindow)
{
    VirtualClock clock;
    TempDir folder;
    QLocalServer silent;
    ASSERT_TRUE(silent.listen(endpointIn(folder)));
    auto running = startTask(SingleInstanceService::isInstanceRunning(clock, silent.fullServerName()));
    ASSERT_TRUE(waitUntil([&] { return silent.hasPendingConnections(); }));
    clock.advance(799ms);
    EXPECT_FALSE(running->done);
    clock.advance(1ms);
    ASSERT_TRUE(waitUntil([&] { return running->done; }));
    EXPECT_FALSE(running->value.value_or(true));

    // The show request is asked again until the limit, then reported as
    // not shown.
    auto shown = startTask(SingleInstanceService::showExistingInstance(clock, silent.fullServerName()));
    EXPECT_TRUE(waitUntil([&] {
        clock.advance(100ms);
        return shown->done;
    }));
    EXPECT_FALSE(shown->value.value_or(true));
}

} // namespace
