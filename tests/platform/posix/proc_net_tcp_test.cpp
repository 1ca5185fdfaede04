/*
 * Checks how the owner of a loopback listener is found: first the search of /proc/net/tcp text for
 * a port's listening row and its uid, then the whole lookup against a socket that this process
 * opens. The table cases need no socket, so they can hold rows of other users and a broken line.
 */
#include "platform/loopback_listener_owner.h"
#include "platform/posix/proc_net_tcp.h"

#include <QtNetwork/QTcpServer>

#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Port 13940 is 3674 in hex.
const QByteArray kTable = QByteArrayLiteral(
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:3674 00000000:0000 01 00000000:00000000 00:00000000 00000000  1001        0 11 1\n"
    "   1: 0200007F:3674 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1002        0 12 1\n"
    "   2: 0100007F:3674 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1003        0 13 1\n"
    "   3: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1004        0 14 1\n"
    "   4: garbage\n");

struct ListenerCase {
    const char *name;
    QByteArray table;
    quint16 port;
    std::optional<uint> uid;
};

class LoopbackListenerUid : public ::testing::TestWithParam<ListenerCase> {};

TEST_P(LoopbackListenerUid, FindsTheListeningSocketOnLoopbackOrTheWildcard)
{
    EXPECT_EQ(loopbackListenerUid(GetParam().table, GetParam().port), GetParam().uid);
}

// 1F90 is port 8080. Nothing matches port 443, so that search also has to get past the garbage
// row.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoopbackListenerUid,
    ::testing::Values(
        // An established connection on the port and a listener on another
        // loopback address are not the endpoint.
        ListenerCase{"loopbackListener", kTable, 13940, 1003u},
        ListenerCase{"wildcardListener", kTable, 8080, 1004u},
        ListenerCase{"noListener", kTable, 443, std::nullopt},
        ListenerCase{"tcp6Wildcard",
                     QByteArrayLiteral("sl local rem st\n 0: 00000000000000000000000000000000:3674 "
                                       "00000000000000000000000000000000:0000 0A 0:0 0:0 0 77 0 9 1\n"),
                     13940, 77u},
        ListenerCase{"empty", QByteArray(), 13940, std::nullopt}),
    [](const ::testing::TestParamInfo<ListenerCase> &info) { return std::string(info.param.name); });

TEST(LoopbackListenerOwnerTest, ARealListenerOfThisProcessBelongsToThisUser)
{
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress(QHostAddress::LocalHost), 0));
    EXPECT_TRUE(loopbackListenerOwnedByCurrentUser(server.serverPort()));
    // Kept before close, after which serverPort returns 0.
    const quint16 port = server.serverPort();
    server.close();
    EXPECT_FALSE(loopbackListenerOwnedByCurrentUser(port));
}

} // namespace
