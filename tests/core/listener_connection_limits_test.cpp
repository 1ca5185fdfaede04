/*
 * Checks the limits on a listener's connections: how many may be open at once, and how long one
 * may stay idle. Real sockets connect over the loopback address, while idle time runs on a
 * VirtualClock that the test moves by hand. Socket events still need the event loop, so the tests
 * use waitUntil for things that must happen and drainEvents before checking that something did
 * not.
 */
#include "core/listener_connection_limits.h"

#include "core/virtual_clock.h"

#include "support/event_loop.h"

#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using IdleTime = ListenerConnectionLimits::IdleTime;

// A listener with the limits, and clients of the test's own; the server's
// side of each connection is kept in accepted order.
class LimitedListener {
public:
    LimitedListener(int maxConnections, IdleTime idleTime)
        : limits(maxConnections, std::chrono::seconds(10), idleTime, clock)
    {
        // Port 0 lets the system choose a free port, which connect() then asks the server for.
        EXPECT_TRUE(server.listen(QHostAddress(QHostAddress::LocalHost), 0));
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            // One newConnection signal can stand for several waiting connections, so the queue is
            // emptied each time.
            while (QTcpSocket *socket = server.nextPendingConnection()) {
                if (limits.admit(socket))
                    accepted.push_back(socket);
            }
        });
    }

    QTcpSocket &connect()
    {
        // Each socket has its own allocation, so the references handed out stay valid when the
        // vector grows.
        clients.push_back(std::make_unique<QTcpSocket>());
        clients.back()->connectToHost(QHostAddress(QHostAddress::LocalHost), server.serverPort());
        return *clients.back();
    }

    static bool closed(const QTcpSocket &socket) { return socket.state() == QAbstractSocket::UnconnectedState; }

    // Must stay declared before limits, which is built with it: members are initialised in this
    // order and destroyed in reverse.
    VirtualClock clock;
    ListenerConnectionLimits limits;
    QTcpServer server;
    std::vector<QTcpSocket *> accepted;
    std::vector<std::unique_ptr<QTcpSocket>> clients;
};

TEST(ListenerConnectionLimitsTest, ConnectionsPastTheCapAreClosedAtOnceAndFreeTheirPlaceWhenTheyGo)
{
    LimitedListener listener(2, IdleTime::sinceLastByte);
    QTcpSocket &first = listener.connect();
    listener.connect();
    QTcpSocket &third = listener.connect();
    ASSERT_TRUE(waitUntil([&] { return LimitedListener::closed(third); }));
    ASSERT_TRUE(waitUntil([&] { return listener.accepted.size() == 2; }));
    EXPECT_EQ(listener.limits.openConnections(), 2);

    // A connection that ends makes room for the next.
    first.disconnectFromHost();
    ASSERT_TRUE(waitUntil([&] { return listener.limits.openConnections() == 1; }));
    QTcpSocket &fourth = listener.connect();
    ASSERT_TRUE(waitUntil([&] { return listener.accepted.size() == 3; }));
    drainEvents();
    EXPECT_FALSE(LimitedListener::closed(fourth));
}

struct IdleCase {
    const char *name;
    IdleTime idleTime;
    // Whether a byte sent halfway through gives the connection its time
    // anew.
    bool bytesExtend;
};

void PrintTo(const IdleCase &row, std::ostream *out)
{
    *out << row.name;
}

class IdleConnections : public ::testing::TestWithParam<IdleCase> {};

TEST_P(IdleConnections, CloseAfterTheLimitUnlessBusy)
{
    LimitedListener listener(4, GetParam().idleTime);
    QTcpSocket &quiet = listener.connect();
    QTcpSocket &talking = listener.connect();
    QTcpSocket &busy = listener.connect();
    ASSERT_TRUE(waitUntil([&] { return listener.accepted.size() == 3; }));
    // Index 2 is the server's side of busy, the third client to connect.
    listener.limits.setBusy(listener.accepted[2], true);

    // 6 + 4 seconds reach the ten-second limit exactly. By then quiet has used up its time, while
    // the byte sent at 6 leaves talking another six seconds if bytes extend it.
    listener.clock.advance(std::chrono::seconds(6));
    talking.write("x");
    // The byte has to arrive before the clock moves on, or it would count as sent at 10 seconds.
    ASSERT_TRUE(waitUntil([&] { return listener.accepted[1]->bytesAvailable() > 0; }));
    listener.clock.advance(std::chrono::seconds(4));
    EXPECT_TRUE(waitUntil([&] { return LimitedListener::closed(quiet); }));
    drainEvents();
    EXPECT_EQ(LimitedListener::closed(talking), !GetParam().bytesExtend);
    EXPECT_FALSE(LimitedListener::closed(busy));

    // Once no longer busy, a connection has the whole limit again.
    listener.limits.setBusy(listener.accepted[2], false);
    // Nine seconds after the busy state ends the connection is still open and the tenth closes it,
    // although 20 seconds have passed since it was accepted.
    listener.clock.advance(std::chrono::seconds(9));
    drainEvents();
    EXPECT_FALSE(LimitedListener::closed(busy));
    listener.clock.advance(std::chrono::seconds(1));
    EXPECT_TRUE(waitUntil([&] { return LimitedListener::closed(busy); }));
}

INSTANTIATE_TEST_SUITE_P(Cases, IdleConnections,
                         ::testing::Values(IdleCase{"SinceLastByte", IdleTime::sinceLastByte, true},
                                           IdleCase{"SinceAccepted", IdleTime::sinceAccepted, false}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
