/*
 * Tests a scripted HTTP server and the WebSocket endpoint on top of it through real local sockets,
 * so that requests are parsed from actual bytes. A test scripts the routes and limits it needs,
 * sends, and then compares the answers and the requests the server recorded. The client sockets
 * are asynchronous: their state changes while a wait or drainEvents runs the event loop, so a
 * check made without one may see an old state. Idle time comes from a virtual clock that moves
 * when the test advances it.
 */
#include "devcloud/fake_cloud.h"
#include "devcloud/fake_web_socket_endpoint.h"

#include "core/virtual_clock.h"
#include "core/sha256.h"

#include "support/event_loop.h"

#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpSocket>
#include <QtWebSockets/QWebSocket>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

// Sends raw bytes on one connection and gives everything answered until
// `answers` complete answers (by their final "}" body) have arrived.
QByteArray exchangeRaw(const FakeCloud &cloud, const QByteArray &bytes, int answers)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, cloud.port());
    EXPECT_TRUE(waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }));
    socket.write(bytes);
    QByteArray received;
    waitUntil([&] {
        received += socket.readAll();
        // A counted blank line proves only that a head is in; the body may still be on its way, so
        // the closing brace is awaited too. This holds for answers with a JSON object as body.
        return received.count("\r\n\r\n") >= answers && received.endsWith('}');
    });
    return received;
}

// A route that takes small bodies refuses a large one from its head; a
// route given a larger limit takes it, and a chunked body is refused as
// soon as it grows past its route's limit.
TEST(FakeCloudTest, BodiesPastTheirRoutesLimitAreRefusedFromTheHead)
{
    FakeCloud cloud;
    cloud.setDefaultBodyLimit(1024);
    cloud.setBodyLimit("PUT", QStringLiteral("/api/chunks/*"), 4096);
    cloud.on("POST", QStringLiteral("/api/login"), FakeResponse::json(200, R"({"ok":true})"));
    cloud.on("PUT", QStringLiteral("/api/chunks/*"), FakeResponse::json(200, R"({"ok":true})"));
    const auto status = [](const QByteArray &answer) { return answer.left(answer.indexOf("\r\n")).split(' ').value(1); };

    // Only the head is sent: the answer needs nothing more.
    EXPECT_EQ(status(exchangeRaw(cloud, "POST /api/login HTTP/1.1\r\nContent-Length: 67108864\r\n\r\n", 1)), "413");
    EXPECT_EQ(status(exchangeRaw(cloud, "POST /api/login HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", 1)), "200");
    // 3000 bytes are over the default of 1024 but under this route's 4096, so the wildcard limit
    // must be the one applied.
    EXPECT_EQ(status(exchangeRaw(cloud, "PUT /api/chunks/1 HTTP/1.1\r\nContent-Length: 3000\r\n\r\n"
                                            + QByteArray(3000, 'a'), 1)),
              "200");
    EXPECT_EQ(status(exchangeRaw(cloud, "PUT /api/chunks/1 HTTP/1.1\r\nContent-Length: 5000\r\n\r\n", 1)), "413");
    // The chunk size is hexadecimal: 800 is 2048 bytes, over the 1024 limit. No closing zero chunk
    // is sent, so the refusal has to come before the body ends.
    EXPECT_EQ(status(exchangeRaw(cloud, "POST /api/login HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n"
                                            + QByteArray(2048, 'a') + "\r\n", 1)),
              "413");
}

TEST(FakeCloudTest, ParsesPipelinedAndChunkedRequestsAndAnswersInOrder)
{
    FakeCloud cloud;
    cloud.onSequence("POST", QStringLiteral("/api/items/*"),
                     {FakeResponse::json(201, R"({"n":1})"), FakeResponse::json(200, R"({"n":2})")});

    // Four requests in one write. %2F must not split the path segment the wildcard matches, the
    // chunks of 3 and 2 bytes join to abcde, and ;ext=1 is a chunk extension that belongs neither
    // to the size nor to the body.
    const QByteArray requests = "POST /api/items/a%2Fb?x=1&y=%20 HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"
                                "POST /api/items/c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                                "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\n\r\n"
                                "POST /api/items/d HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"
                                "GET /elsewhere HTTP/1.1\r\nHost: h\r\n\r\n";
    const QByteArray answers = exchangeRaw(cloud, requests, 4);

    ASSERT_EQ(cloud.requestCount(), 4);
    // path and rawQuery stay percent-encoded as sent; query() decodes, so %20 becomes a space.
    EXPECT_EQ(cloud.request(0).path, QByteArray("/api/items/a%2Fb"));
    EXPECT_EQ(cloud.request(0).rawQuery, QByteArray("x=1&y=%20"));
    EXPECT_EQ(cloud.request(0).query(QStringLiteral("y")), QStringLiteral(" "));
    EXPECT_EQ(cloud.request(0).body, QByteArray("hello"));
    EXPECT_EQ(cloud.request(1).body, QByteArray("abcde"));
    EXPECT_EQ(cloud.requests("POST", QStringLiteral("/api/items/*")).size(), 3);

    // The sequence's last answer repeats; unscripted routes answer 404.
    const qsizetype first = answers.indexOf("HTTP/1.1 201");
    const qsizetype second = answers.indexOf("HTTP/1.1 200", first);
    // Starts one past the second answer, or the search would find that one again. An answer that
    // is missing gives -1 and breaks the ordering check.
    const qsizetype third = answers.indexOf("HTTP/1.1 200", second + 1);
    const qsizetype fourth = answers.indexOf("HTTP/1.1 404", third);
    EXPECT_TRUE(first >= 0 && second > first && third > second && fourth > third) << answers.toStdString();
    EXPECT_TRUE(answers.endsWith(R"({"error":"not found"})"));
}

// A large body arriving piece by piece is read as it comes, each byte once:
// 64 MiB sent in 16 KiB pieces arrives whole and is answered while the
// watchdog of an ordinary wait runs (gathering it anew at every piece took
// minutes, and held every other connection up meanwhile).
struct LargeBodyCase {
    const char *name;
    bool chunked;
};

void PrintTo(const LargeBodyCase &row, std::ostream *out)
{
    *out << row.name;
}

class FakeCloudLargeBodies : public ::testing::TestWithParam<LargeBodyCase> {};

TEST_P(FakeCloudLargeBodies, AreReadAsTheyArriveAndArriveWhole)
{
    // 64 MiB is exactly 4096 pieces of 16 KiB, so written lands on kBody and the equality test for
    // the last piece can hold.
    constexpr qint64 kBody = 64LL * 1024 * 1024;
    constexpr qint64 kPiece = 16 * 1024;
    FakeCloud cloud;
    cloud.on("POST", QStringLiteral("/api/exports"), FakeResponse::json(200, R"({"ok":true})"));
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, cloud.port());
    ASSERT_TRUE(waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }));
    socket.write(GetParam().chunked ? QByteArray("POST /api/exports HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n")
                                    : "POST /api/exports HTTP/1.1\r\nHost: h\r\nContent-Length: "
                                          + QByteArray::number(kBody) + "\r\n\r\n");
    Sha256 sent;
    qint64 written = 0;
    QByteArray answer;
    const bool answered = waitUntil(
        [&] {
            // Writes more only when less than one piece is waiting in the socket, so the client
            // does not queue the whole body and the event loop gets to run while it is sent.
            while (written < kBody && socket.bytesToWrite() < kPiece) {
                // The letter changes from piece to piece, from a to z and round again, so that a
                // lost piece or two swapped neighbours alter the hash.
                const QByteArray piece(kPiece, char('a' + (written / kPiece) % 26));
                sent.addData(piece);
                // 16384 is 4000 in hexadecimal, so a chunk reads 4000, line break, the piece, line
                // break.
                socket.write(GetParam().chunked ? QByteArray::number(kPiece, 16) + "\r\n" + piece + "\r\n" : piece);
                written += kPiece;
                // The zero chunk ends the body. It goes out once, as the loop is not entered again
                // after written reaches kBody.
                if (written == kBody && GetParam().chunked)
                    socket.write("0\r\n\r\n");
            }
            answer += socket.readAll();
            return answer.contains("\r\n\r\n");
        },
        60s);
    ASSERT_TRUE(answered) << written << " bytes sent";
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 200 "));
    ASSERT_EQ(cloud.requestCount(), 1);
    EXPECT_EQ(cloud.request(0).body.size(), kBody);
    EXPECT_EQ(sha256Hex(cloud.request(0).body), sent.hexResult());
}

INSTANTIATE_TEST_SUITE_P(Cases, FakeCloudLargeBodies,
                         ::testing::Values(LargeBodyCase{"ContentLength", false}, LargeBodyCase{"Chunked", true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(FakeCloudTest, ConnectionsPastTheCapAreClosedAndIdleOnesGoWhileAnswersInProgressStay)
{
    // Declared before the cloud, which is given its address, so that it outlives it.
    VirtualClock clock;
    FakeCloud cloud;
    cloud.setConnectionLimits(3, std::chrono::seconds(30), &clock);
    cloud.on("GET", QStringLiteral("/api/held"), FakeResponse::stalled());
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (int i = 0; i < 4; ++i) {
        sockets.push_back(std::make_unique<QTcpSocket>());
        sockets.back()->connectToHost(QHostAddress::LocalHost, cloud.port());
    }
    const auto closed = [](const std::unique_ptr<QTcpSocket> &socket) {
        return socket->state() == QAbstractSocket::UnconnectedState;
    };
    // One past the cap is closed, whichever the server took last.
    const auto open = [&] {
        return std::count_if(sockets.begin(), sockets.end(), [](const std::unique_ptr<QTcpSocket> &socket) {
            return socket->state() == QAbstractSocket::ConnectedState;
        });
    };
    ASSERT_TRUE(waitUntil([&] { return open() == 3 && std::count_if(sockets.begin(), sockets.end(), closed) == 1; }));
    ASSERT_TRUE(waitUntil([&] { return cloud.openConnections() == 3; }));
    // One waits for an answer that does not come: it is not idle.
    QTcpSocket *waiting = std::find_if(sockets.begin(), sockets.end(), [&](const auto &socket) { return !closed(socket); })->get();
    waiting->write("GET /api/held HTTP/1.1\r\nHost: h\r\n\r\n");
    // Without this wait the clock could advance before the server has read the request, and the
    // connection would still count as idle.
    ASSERT_TRUE(cloud.waitForRequests(1));

    clock.advance(std::chrono::seconds(30));
    EXPECT_TRUE(waitUntil([&] { return open() == 1; }));
    // Lets a close that is still under way arrive, so that the next check cannot pass merely
    // because it came too soon.
    drainEvents();
    EXPECT_EQ(waiting->state(), QAbstractSocket::ConnectedState);
    EXPECT_EQ(cloud.openConnections(), 1);
}

TEST(FakeCloudTest, WebSocketEndpointRecordsFramesAnswersPingsAndRefusesOnRequest)
{
    FakeCloud cloud;
    FakeWebSocketEndpoint endpoint(cloud);
    QWebSocket client;
    QList<QString> heard;
    QObject::connect(&client, &QWebSocket::textMessageReceived, [&](const QString &text) { heard.push_back(text); });
    bool ended = false;
    QObject::connect(&client, &QWebSocket::disconnected, [&] { ended = true; });

    client.open(QUrl(cloud.url().replace(QStringLiteral("http://"), QStringLiteral("ws://")) + QStringLiteral("/ws?ticket=t%201")));
    ASSERT_TRUE(endpoint.waitForOpen(1));
    EXPECT_EQ(endpoint.handshake(0).query(QStringLiteral("ticket")), QStringLiteral("t 1"));
    // The endpoint can count the connection as open before the client has read the handshake
    // answer, so the client's own state is awaited before it sends.
    ASSERT_TRUE(waitUntil([&] { return client.state() == QAbstractSocket::ConnectedState; }));

    client.sendTextMessage(QStringLiteral(R"({"type":"ping"})"));
    client.sendTextMessage(QStringLiteral(R"({"type":"ack","message_id":"m1"})"));
    ASSERT_TRUE(endpoint.waitForReceived(0, 2));
    // Two frames went out and one came back: the ping is answered, the ack is only recorded.
    ASSERT_TRUE(waitUntil([&] { return heard.size() == 1; }));
    EXPECT_EQ(heard[0], QStringLiteral(R"({"type":"pong"})"));
    EXPECT_EQ(endpoint.receivedOfType(0, QStringLiteral("ack")).value(0).value("message_id", ""), "m1");

    // Once the endpoint has the ping, a pong would already be on its way
    // ahead of the frame sent next.
    endpoint.setAnswerPings(false);
    client.sendTextMessage(QStringLiteral(R"({"type":"ping"})"));
    ASSERT_TRUE(endpoint.waitForReceived(0, 3));
    endpoint.sendJson(0, Json{{"type", "connected"}});
    // At least two, not exactly two, so that an unwanted pong shows up as a difference in the next
    // comparison and not as a timeout.
    ASSERT_TRUE(waitUntil([&] { return heard.size() >= 2; }));
    EXPECT_EQ(heard, (QList<QString>{QStringLiteral(R"({"type":"pong"})"), QStringLiteral(R"({"type":"connected"})")}));

    endpoint.close(0);
    EXPECT_TRUE(waitUntil([&] { return ended; }));
    EXPECT_TRUE(endpoint.waitForClosed(0));

    endpoint.refuseHandshakes(403);
    QWebSocket refused;
    bool refusedEnded = false;
    QObject::connect(&refused, &QWebSocket::disconnected, [&] { refusedEnded = true; });
    refused.open(QUrl(cloud.url().replace(QStringLiteral("http://"), QStringLiteral("ws://")) + QStringLiteral("/ws?ticket=x")));
    // Refused attempts count as connections as well, and the first client is still in the count
    // though closed; hence 2, while openCount is 0.
    ASSERT_TRUE(endpoint.waitForConnections(2));
    EXPECT_TRUE(waitUntil([&] { return refusedEnded; }));
    EXPECT_EQ(endpoint.openCount(), 0);
}

} // namespace
