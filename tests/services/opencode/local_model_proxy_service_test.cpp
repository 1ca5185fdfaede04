/*
 * Runs a local HTTP proxy in front of a fake upstream and checks which requests it forwards, how
 * it rewrites them and what it answers by itself. The main fixture registers canned upstream
 * answers and configures the proxy with a client token; a test then sends through
 * QNetworkAccessManager or writes raw bytes to a socket, and compares the client's answer with
 * what the upstream recorded. The upstream's request count shows whether a refused request was
 * held back. A second fixture caps the connections and moves a virtual clock to reach the time
 * limits. The proxy must be configured before its base URL is read, because that throws while
 * nothing listens.
 */
#include "services/opencode/local_model_proxy_service.h"

#include "core/errors.h"
#include "core/virtual_clock.h"

#include "devcloud/fake_cloud.h"
#include "support/event_loop.h"
#include "support/text_fixture.h"

#include <QtCore/QRegularExpression>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <gtest/gtest.h>

namespace {

// Holds what was read out of a reply, so it stays usable after the reply is deleted. A status of 0
// means no HTTP status arrived, since the missing attribute converts to 0.
struct ModelProxyAnswer {
    int status = 0;
    QByteArray body;
    QList<QNetworkReply::RawHeaderPair> headers;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;

    std::optional<QByteArray> header(const QByteArray &name) const
    {
        for (const auto &[key, value] : headers) {
            if (key.toLower() == name.toLower())
                return value;
        }
        return std::nullopt;
    }
};

class LocalModelProxyServiceTest : public ::testing::Test {
protected:
    // The two routes answer with different bodies, so a test can tell from the body alone which
    // one was reached.
    void SetUp() override
    {
        upstream.on("POST", q("/v1/chat/completions"), FakeResponse::json(200, R"({"ok":true})"));
        upstream.on("POST", q("/v1/messages"), FakeResponse::json(200, R"({"ok":"messages"})"));
        proxy.configure(token, cloudConfig());
    }

    LocalModelProxyConfig cloudConfig() const
    {
        // The first flag picks how the key goes upstream: false sends it as a bearer
        // authorization, true in x-api-key. The second lets the command context headers be added.
        // The base ends in a slash on purpose of coverage: /proxy/messages must still arrive as
        // /v1/messages, without a doubled slash.
        return LocalModelProxyConfig{upstream.url() + q("/v1/"), q("upstream-key"), false, true};
    }

    // The path must bring its own /proxy prefix, because the one in the base URL is cut off. That
    // lets a test address paths outside it, such as /proxyx/messages. The caller has to release
    // the reply with deleteLater.
    QNetworkReply *send(const QByteArray &method, const QString &path, const QList<std::pair<QByteArray, QByteArray>> &headers,
                        const QByteArray &body = "{}")
    {
        QNetworkRequest request(QUrl(proxy.baseUrl().chopped(int(qstrlen("/proxy"))) + path));
        // Keeps the client on HTTP/1.1, the version the raw requests in these tests are written
        // in.
        request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
        for (const auto &[name, value] : headers)
            request.setRawHeader(name, value);
        // A GET goes out without a body, so the body argument has no effect for it.
        return method == "GET" ? client.get(request) : client.sendCustomRequest(request, method, body);
    }

    // Sends a request and blocks until the reply has finished, then copies its parts out before
    // scheduling its deletion. Tests that must look at a reply while it is still arriving use send
    // instead.
    ModelProxyAnswer call(const QByteArray &method, const QString &path,
                     const QList<std::pair<QByteArray, QByteArray>> &headers, const QByteArray &body = "{}")
    {
        QNetworkReply *reply = send(method, path, headers, body);
        // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot stand
        // in a function that returns one. After a timeout the lines below still run, on an
        // unfinished reply.
        EXPECT_TRUE(waitUntil([&] { return reply->isFinished(); }, 30s));
        ModelProxyAnswer answer;
        answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        answer.body = reply->readAll();
        answer.headers = reply->rawHeaderPairs();
        answer.error = reply->error();
        reply->deleteLater();
        return answer;
    }

    QList<std::pair<QByteArray, QByteArray>> bearer() const { return {{"authorization", "Bearer " + token.toUtf8()}}; }

    quint16 proxyPort() const { return quint16(QUrl(proxy.baseUrl()).port()); }

    // Sends the bytes as they are ("<token>" stands for the client token)
    // and gives the answer's status, or 0 when the connection ends without
    // one. Only the bytes given are sent: a body the head announces and the
    // bytes leave out is never sent.
    int rawStatus(QByteArray request)
    {
        request.replace("<token>", token.toUtf8());
        QTcpSocket socket;
        socket.connectToHost(QHostAddress(QHostAddress::LocalHost), proxyPort());
        EXPECT_TRUE(waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }));
        socket.write(request);
        QByteArray answer;
        // The status line is enough, so the wait ends at the first line break. A closed connection
        // ends it too, so that a request dropped without an answer does not wait for the timeout.
        waitUntil([&] {
            answer += socket.readAll();
            return answer.contains("\r\n") || socket.state() == QAbstractSocket::UnconnectedState;
        });
        // "HTTP/1.1 404 Not Found" splits into words whose second is 404. Without a line break
        // indexOf gives -1, left(-1) is empty, the split yields a single empty word and the result
        // is 0.
        const QList<QByteArray> words = answer.left(answer.indexOf("\r\n")).split(' ');
        return words.size() >= 2 && words[0].startsWith("HTTP/1.1") ? words[1].toInt() : 0;
    }

    // The order of these members matters: the proxy is built from the clock, so the clock must
    // come first. Destruction runs backwards, so the client goes before the proxy, and the proxy
    // before the upstream and the clock.
    VirtualClock clock;
    FakeCloud upstream;
    LocalModelProxyService proxy{clock};
    const QString token = LocalModelProxyService::makeClientToken();
    QNetworkAccessManager client;
};

TEST_F(LocalModelProxyServiceTest, ClientTokensAre43UrlSafeCharactersAndNeverRepeat)
{
    const QString other = LocalModelProxyService::makeClientToken();
    EXPECT_EQ(token.size(), 43);
    EXPECT_NE(token, other);
    // The pattern has no +, / or =, so a token can stand in a URL or a header field without
    // escaping.
    EXPECT_TRUE(QRegularExpression(q("^[A-Za-z0-9_-]{43}$")).match(token).hasMatch()) << str(token);
}

// One way of presenting a credential and the status it must get. An empty header name means that
// no credential field is sent at all.
struct ProxyAuthorizationCase {
    const char *name;
    // "<token>" stands for the client token.
    const char *header;
    const char *value;
    int status;
};

class ProxyAuthorization : public LocalModelProxyServiceTest,
                           public ::testing::WithParamInterface<ProxyAuthorizationCase> {};

TEST_P(ProxyAuthorization, OnlyTheExactTokenInEitherHeaderIsLetThrough)
{
    // The token is drawn anew for each fixture object, while the table of cases is fixed
    // beforehand, so the placeholder can be filled in only here.
    QByteArray value = QByteArray(GetParam().value).replace("<token>", token.toUtf8());
    // This case needs the token itself altered, which the placeholder cannot express, so the value
    // in its row is ignored.
    if (QByteArray(GetParam().name) == "WrongCase")
        value = "Bearer " + token.toUpper().toUtf8();
    const int before = upstream.requestCount();
    QList<std::pair<QByteArray, QByteArray>> headers;
    if (*GetParam().header)
        headers.append(std::pair<QByteArray, QByteArray>(GetParam().header, value));
    const ModelProxyAnswer answer = call("POST", q("/proxy/chat/completions"), headers);
    EXPECT_EQ(answer.status, GetParam().status);
    // Ties the status to the forwarding: a 200 must have cost exactly one upstream request, a 403
    // none.
    EXPECT_EQ(upstream.requestCount() - before, GetParam().status == 200 ? 1 : 0);
    if (GetParam().status != 200) {
        EXPECT_TRUE(answer.body.isEmpty());
    }
}

// KeyAsBearer carries the right token in authorization but without the "Bearer " prefix and is
// still refused: the bare form counts only in x-api-key.
INSTANTIATE_TEST_SUITE_P(Cases, ProxyAuthorization,
                         ::testing::Values(ProxyAuthorizationCase{"Bearer", "authorization", "Bearer <token>", 200},
                                           ProxyAuthorizationCase{"ApiKey", "x-api-key", "<token>", 200},
                                           ProxyAuthorizationCase{"WrongCase", "authorization", "", 403},
                                           ProxyAuthorizationCase{"KeyAsBearer", "authorization", "<token>", 403},
                                           ProxyAuthorizationCase{"Missing", "", "", 403},
                                           ProxyAuthorizationCase{"Another", "x-api-key", "someone-elses-token", 403}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(LocalModelProxyServiceTest, NothingListensBeforeTheFirstConfigurationOrAfterDispose)
{
    LocalModelProxyService fresh(clock);
    EXPECT_FALSE(fresh.isListening());
    // The inner catch checks the message and throws again, so that EXPECT_THROW still sees the
    // exception and checks its type.
    EXPECT_THROW(
        {
            try {
                fresh.baseUrl();
            } catch (const StateError &error) {
                EXPECT_EQ(error.message(), q("model proxy is not running"));
                throw;
            }
        },
        StateError);

    // Read before dispose, since the base URL cannot be asked for once nothing listens.
    const QString before = proxy.baseUrl();
    proxy.dispose();
    EXPECT_FALSE(proxy.isListening());
    // A later configuration listens anew; the server's token is its own
    // and works again.
    proxy.configure(token, cloudConfig());
    // Listening anew changes the address, so a base URL kept from before dispose must not be used
    // again.
    EXPECT_NE(proxy.baseUrl(), before);
    EXPECT_EQ(call("POST", q("/proxy/chat/completions"), bearer()).status, 200);
}

TEST_F(LocalModelProxyServiceTest, AForgottenTokenIsRefused)
{
    // Only the token goes: the listener stays up, which is why the client gets a 403 and not a
    // failed connection.
    proxy.forget(token);
    EXPECT_EQ(call("POST", q("/proxy/chat/completions"), bearer()).status, 403);
}

TEST_F(LocalModelProxyServiceTest, OnlyPostsUnderTheProxyPathAreForwardedWithTheirQuery)
{
    // Three ways to miss the route with a valid token: the wrong method, the prefix with nothing
    // after it, and a longer first segment that merely begins with the same letters. All are
    // answered with 404.
    EXPECT_EQ(call("GET", q("/proxy/models"), bearer()).status, 404);
    EXPECT_EQ(call("POST", q("/proxy"), bearer()).status, 404);
    EXPECT_EQ(call("POST", q("/proxyx/messages"), bearer()).status, 404);
    EXPECT_EQ(upstream.requestCount(), 0);

    const ModelProxyAnswer answer = call("POST", q("/proxy/messages?beta=true"), bearer());
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"({"ok":"messages"})");
    ASSERT_EQ(upstream.requestCount(), 1);
    // The /proxy prefix gives way to the path of the configured base, so /proxy/messages becomes
    // /v1/messages; the query travels on unchanged.
    EXPECT_EQ(upstream.lastRequest().path, "/v1/messages");
    EXPECT_EQ(upstream.lastRequest().rawQuery, "beta=true");
}

TEST_F(LocalModelProxyServiceTest, TheClientsCredentialsAndRoutingHeadersNeverReachTheUpstream)
{
    // The blanks around both values are deliberate: they must be trimmed, as the upstream is
    // expected to see "cmd-1" and "lease-1".
    proxy.setKelvraCommandContext(token, q(" cmd-1 "), q(" lease-1 "));
    // Mixes fields that must be replaced, dropped or kept. The forged command id gives way to the
    // configured one, and an unknown name under the x-kelvra prefix is dropped. The spellings with
    // underscores are dropped as well, because some servers treat an underscore and a hyphen in a
    // field name as the same.
    const ModelProxyAnswer answer = call("POST", q("/proxy/chat/completions"),
                                    {{"x-api-key", token.toUtf8()},
                                     {"authorization", "Bearer " + token.toUtf8()},
                                     {"X-Kelvra-Command-ID", "forged"},
                                     {"x-kelvra-anything", "forged"},
                                     {"X_Kelvra_Command_Lease", "forged"},
                                     {"x_api_key", "forged"},
                                     {"anthropic-version", "2023-06-01"},
                                     {"Content-Type", "application/json"}});
    ASSERT_EQ(answer.status, 200);
    const FakeRequest &sent = upstream.lastRequest();
    EXPECT_EQ(sent.header("authorization"), QByteArray("Bearer upstream-key"));
    EXPECT_EQ(sent.header("x-api-key"), std::nullopt);
    EXPECT_EQ(sent.header("x-kelvra-command-id"), QByteArray("cmd-1"));
    EXPECT_EQ(sent.header("x-kelvra-command-lease"), QByteArray("lease-1"));
    EXPECT_EQ(sent.header("x-kelvra-anything"), std::nullopt);
    EXPECT_EQ(sent.header("x_kelvra_command_lease"), std::nullopt);
    EXPECT_EQ(sent.header("x_api_key"), std::nullopt);
    EXPECT_EQ(sent.header("anthropic-version"), QByteArray("2023-06-01"));
    EXPECT_EQ(sent.header("content-type"), QByteArray("application/json"));
    EXPECT_EQ(sent.body, "{}");
}

TEST_F(LocalModelProxyServiceTest, EachServersTokenHasItsOwnUpstreamAndCommandContext)
{
    // The user's own endpoint: its key in x-api-key, no command context.
    FakeCloud endpoint;
    endpoint.on("POST", q("/v1/messages"), FakeResponse::json(200, R"({"from":"endpoint"})"));
    const QString other = LocalModelProxyService::makeClientToken();
    // The flags are the reverse of those in cloudConfig: the key travels in x-api-key and no
    // command context is added.
    proxy.configure(other, LocalModelProxyConfig{endpoint.url() + q("/v1"), q("endpoint-key"), true, false});
    proxy.setKelvraCommandContext(token, q("cmd-1"), q("lease-1"));
    // The second token gets a context although its configuration does not forward one, so the
    // missing header below is due to the flag and not to an absent context.
    proxy.setKelvraCommandContext(other, q("cmd-2"), q("lease-2"));

    EXPECT_EQ(call("POST", q("/proxy/messages"), {{"x-api-key", other.toUtf8()}}).body, R"({"from":"endpoint"})");
    ASSERT_EQ(endpoint.requestCount(), 1);
    EXPECT_EQ(endpoint.lastRequest().header("x-api-key"), QByteArray("endpoint-key"));
    EXPECT_EQ(endpoint.lastRequest().header("authorization"), std::nullopt);
    EXPECT_EQ(endpoint.lastRequest().header("x-kelvra-command-id"), std::nullopt);

    // Clearing the other server's context leaves this one's.
    proxy.clearKelvraCommandContext(other);
    EXPECT_EQ(call("POST", q("/proxy/messages"), bearer()).status, 200);
    EXPECT_EQ(upstream.lastRequest().header("x-kelvra-command-id"), QByteArray("cmd-1"));

    // A context without a lease is none.
    proxy.setKelvraCommandContext(token, q("cmd-3"), q(" "));
    EXPECT_EQ(call("POST", q("/proxy/messages"), bearer()).status, 200);
    // The earlier cmd-1 must not linger either: setting a context with a blank lease takes the
    // place of the old one, and neither header is sent.
    EXPECT_EQ(upstream.lastRequest().header("x-kelvra-command-id"), std::nullopt);
    EXPECT_EQ(upstream.lastRequest().header("x-kelvra-command-lease"), std::nullopt);
}

TEST_F(LocalModelProxyServiceTest, ABodyOfEightMebibytesPassesAndOneByteMoreIsRefused)
{
    const QByteArray limit(LocalModelProxyService::kRequestBodyLimit, 'a');
    // Stops the test on failure, because the checks after it count on this request having reached
    // the upstream.
    ASSERT_EQ(call("POST", q("/proxy/chat/completions"), bearer(), limit).status, 200);
    ASSERT_EQ(upstream.requestCount(), 1);
    EXPECT_EQ(upstream.lastRequest().body.size(), limit.size());

    // The refusal uses the same 502 as an unreachable upstream, so the status alone does not tell
    // them apart. The count staying at 1 shows that the larger body was not forwarded.
    const ModelProxyAnswer refused = call("POST", q("/proxy/chat/completions"), bearer(), limit + 'a');
    EXPECT_EQ(refused.status, 502);
    EXPECT_TRUE(refused.body.isEmpty());
    EXPECT_EQ(upstream.requestCount(), 1);
}

// What a local program holding the token (or not) may try. None of it
// reaches the upstream, which would take it with the account's credential.
struct HostileRequestCase {
    const char *name;
    // "<token>" stands for the client token.
    const char *request;
    int status;
};

// GoogleTest finds this overload through the argument's type and uses it to describe a failing
// row; without it the struct would be printed as raw bytes.
void PrintTo(const HostileRequestCase &row, std::ostream *out)
{
    *out << row.name;
}

class ProxyHostileRequests : public LocalModelProxyServiceTest,
                             public ::testing::WithParamInterface<HostileRequestCase> {};

// The requests go out over a bare socket, so no client library can resolve the dots or reject the
// malformed fields first. An expected status other than 0 also means that the proxy must answer,
// not just drop the connection.
TEST_P(ProxyHostileRequests, AreRefusedWithoutReachingTheUpstream)
{
    EXPECT_EQ(rawStatus(QByteArray(GetParam().request)), GetParam().status);
    EXPECT_EQ(upstream.requestCount(), 0);
}

// A macro, because the parts are joined as adjacent string literals at compile time. Extra fields
// land between Authorization and Content-Length and must bring their own line ends. The length of
// 2 matches the body "{}".
#define PROXY_POST(path, fields) "POST " path " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer <token>\r\n" fields \
                                 "Content-Length: 2\r\n\r\n{}"

// Paths that could climb out of the prefix get 404, malformed or ambiguous heads 400, a missing
// token 403. EncodedTwice needs two rounds of decoding: %252e becomes %2e and then a dot.
// LengthAndChunked is ambiguous because the macro adds a Content-Length beside the chunked coding.
// The last two rows announce 9 * 1024 * 1024 = 9437184 bytes and send none, so the proxy must
// decide from the head alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyHostileRequests,
    ::testing::Values(
        HostileRequestCase{"DotDot", PROXY_POST("/proxy/../../admin/delete-account", ""), 404},
        HostileRequestCase{"EncodedDotDot", PROXY_POST("/proxy/%2e%2e/%2e%2e/admin/delete-account", ""), 404},
        HostileRequestCase{"MixedCaseEncodedDotDotSlash", PROXY_POST("/proxy/chat/%2E%2e/%2E%2e/admin", ""), 404},
        HostileRequestCase{"DotDotAtTheEnd", PROXY_POST("/proxy/chat/..", ""), 404},
        HostileRequestCase{"DotAtTheEnd", PROXY_POST("/proxy/chat/.", ""), 404},
        HostileRequestCase{"EncodedSlashes", PROXY_POST("/proxy/..%2F..%2Fadmin", ""), 404},
        HostileRequestCase{"EncodedTwice", PROXY_POST("/proxy/%252e%252e/%252e%252e/admin", ""), 404},
        HostileRequestCase{"WithAParameter", PROXY_POST("/proxy/..;/..;/admin", ""), 404},
        HostileRequestCase{"Backslashes", PROXY_POST("/proxy/..\\..\\admin", ""), 404},
        HostileRequestCase{"OverlongUtf8Dots", PROXY_POST("/proxy/%c0%ae%c0%ae/%c0%ae%c0%ae/admin", ""), 404},
        HostileRequestCase{"FullWidthDots", PROXY_POST("/proxy/%ef%bc%8e%ef%bc%8e/admin", ""), 404},
        HostileRequestCase{"IdeographicDots", PROXY_POST("/proxy/%e3%80%82%e3%80%82/admin", ""), 404},
        HostileRequestCase{"DotsWithATrailingBlank", PROXY_POST("/proxy/..%20/..%20/admin", ""), 404},
        HostileRequestCase{"BareCrInAValue", PROXY_POST("/proxy/messages", "X-Note: a\rAuthorization: Bearer x\r\n"), 400},
        HostileRequestCase{"FoldedLine", PROXY_POST("/proxy/messages", "X-Note: a\r\n x-api-key: y\r\n"), 400},
        HostileRequestCase{"BareLfBetweenFields", PROXY_POST("/proxy/messages", "X-Note: a\nX-Kelvra-Command-ID: c\r\n"), 400},
        HostileRequestCase{"BlankBeforeTheColon", PROXY_POST("/proxy/messages", "X-Note : a\r\n"), 400},
        HostileRequestCase{"LengthAndChunked", PROXY_POST("/proxy/messages", "Transfer-Encoding: chunked\r\n"), 400},
        // The head alone: the body is never sent, and need not be.
        HostileRequestCase{"NineMebibytesWithoutAToken",
                           "POST /proxy/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Length: 9437184\r\n\r\n", 403},
        HostileRequestCase{"NineMebibytesOnAPathOutside",
                           "POST /proxy/../admin HTTP/1.1\r\nAuthorization: Bearer <token>\r\n"
                           "Content-Length: 9437184\r\n\r\n",
                           404}),
    [](const auto &info) { return std::string(info.param.name); });

#undef PROXY_POST

// A NUL cannot stand in a C string literal: the same shape, built.
TEST_F(LocalModelProxyServiceTest, ANulInAFieldValueIsRefused)
{
    // The NUL is added as a single char because a QByteArray made from a C string ends at the
    // first NUL, which would cut the request short.
    const QByteArray request = QByteArray("POST /proxy/messages HTTP/1.1\r\nAuthorization: Bearer <token>\r\nX-Note: a")
                               + '\0' + QByteArray("b\r\nContent-Length: 2\r\n\r\n{}");
    EXPECT_EQ(rawStatus(request), 400);
    EXPECT_EQ(upstream.requestCount(), 0);
}

TEST_F(LocalModelProxyServiceTest, FieldsOfTheClientsHopStayBehindAndOtherFieldsPass)
{
    // X-Hop-Secret belongs to this hop only because the Connection field names it; Keep-Alive, TE
    // and Upgrade are hop fields by the HTTP standard.
    EXPECT_EQ(rawStatus("POST /proxy/messages HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer <token>\r\n"
                        "Connection: keep-alive, X-Hop-Secret\r\nX-Hop-Secret: s\r\nKeep-Alive: timeout=5\r\n"
                        "TE: trailers\r\nUpgrade: h2c\r\nX-Kept: 1\r\nContent-Length: 2\r\n\r\n{}"),
              200);
    ASSERT_EQ(upstream.requestCount(), 1);
    const FakeRequest &sent = upstream.lastRequest();
    for (const char *name : {"x-hop-secret", "keep-alive", "te", "upgrade"})
        EXPECT_EQ(sent.header(name), std::nullopt) << name;
    // An unknown field that Connection does not name must pass, which shows that the proxy does
    // not simply drop what it does not know.
    EXPECT_EQ(sent.header("x-kept"), QByteArray("1"));
    EXPECT_EQ(sent.path, "/v1/messages");
    EXPECT_EQ(sent.body, "{}");
}

// A proxy that takes at most kCap connections, on the virtual clock.
class LocalModelProxyServiceLimitsTest : public ::testing::Test {
protected:
    // Small, so that a test can fill the listener with a handful of sockets.
    static constexpr int kCap = 4;

    void SetUp() override
    {
        upstream.on("POST", q("/v1/chat/completions"), FakeResponse::json(200, R"({"ok":true})"));
        proxy.configure(token, LocalModelProxyConfig{upstream.url() + q("/v1/"), q("upstream-key"), false, false});
        // Kept for the tests that open bare sockets and need the port without the URL.
        port = quint16(QUrl(proxy.baseUrl()).port());
    }

    // A request with the token; its status.
    int post()
    {
        // A manager of its own for each call makes the request open a new connection, so it has to
        // find room under the cap instead of reusing an earlier one.
        QNetworkAccessManager client;
        QNetworkRequest request(QUrl(proxy.baseUrl() + q("/chat/completions")));
        request.setRawHeader("authorization", "Bearer " + token.toUtf8());
        QNetworkReply *reply = client.post(request, QByteArray("{}"));
        EXPECT_TRUE(waitUntil([&] { return reply->isFinished(); }));
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        reply->deleteLater();
        return status;
    }

    VirtualClock clock;
    FakeCloud upstream;
    LocalModelProxyService proxy{clock, kCap};
    const QString token = LocalModelProxyService::makeClientToken();
    quint16 port = 0;
};

TEST_F(LocalModelProxyServiceLimitsTest, ConnectionsBeyondTheCapAreClosedAndIdleOnesGoAfterTheLimit)
{
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    // The loop runs to kCap inclusive and opens 4 + 1 = 5 connections, one more than the proxy
    // takes.
    for (int i = 0; i <= kCap; ++i) {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress(QHostAddress::LocalHost), port);
        idle.push_back(std::move(socket));
    }
    // One past the cap is closed (whichever the proxy took last); the
    // others stay while they may.
    const auto count = [&](QAbstractSocket::SocketState state) {
        return std::count_if(idle.begin(), idle.end(), [state](const auto &socket) { return socket->state() == state; });
    };
    // Both counts are needed: a socket still connecting is in neither state, so 1 closed and 4
    // connected means that all five have settled.
    ASSERT_TRUE(waitUntil([&] {
        return count(QAbstractSocket::UnconnectedState) == 1
               && count(QAbstractSocket::ConnectedState) == kCap;
    }));
    // Gives a further, unwanted close the chance to show before the count is taken again.
    drainEvents();
    EXPECT_EQ(count(QAbstractSocket::ConnectedState), kCap);

    // The idle limit passes on the virtual clock, without real waiting. The sockets have sent
    // nothing, so all that are left must be closed.
    clock.advance(LocalModelProxyService::kRequestIdleLimit);
    EXPECT_TRUE(waitUntil([&] {
        return std::all_of(idle.begin(), idle.end(),
                           [](const auto &socket) { return socket->state() == QAbstractSocket::UnconnectedState; });
    }));
    // The proxy serves again.
    EXPECT_EQ(post(), 200);
}

// Bytes a client sends past its request while the answer is pending stay
// with the client: the proxy stops reading, so the sender's side fills up.
TEST_F(LocalModelProxyServiceTest, BytesPastTheRequestAreNotTakenWhileItIsForwarded)
{
    upstream.on("POST", q("/v1/messages"), FakeResponse::stalled());
    QTcpSocket socket;
    socket.connectToHost(QHostAddress(QHostAddress::LocalHost), proxyPort());
    ASSERT_TRUE(waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }));
    socket.write("POST /proxy/messages HTTP/1.1\r\nAuthorization: Bearer " + token.toUtf8()
                 + "\r\nContent-Length: 2\r\n\r\n{}");
    // The flood may start only once the upstream has the request; before that the proxy still has
    // reason to read from the client.
    ASSERT_TRUE(waitUntil([&] { return upstream.requestCount() == 1; }));
    constexpr qint64 kFlood = qint64(64) * 1024 * 1024;
    const QByteArray piece(1024 * 1024, 'x');
    // Writing to a QTcpSocket only queues the data, so the loop does not block. bytesToWrite then
    // tells how much the system has not yet accepted.
    for (qint64 written = 0; written < kFlood; written += piece.size())
        socket.write(piece);
    // Let both sides move what they will; a proxy that read on would take
    // it all, leaving nothing to write here.
    waitUntil([&] { return socket.bytesToWrite() < kFlood / 2; }, 1s);
    // More than 32 of the 64 MiB must still be queued here. The other half leaves room for what
    // the socket buffers on both sides take in even when nobody reads.
    EXPECT_GT(socket.bytesToWrite(), kFlood / 2);
}

// Clients that trickle their heads in cannot hold the listener: the whole
// head must arrive within the deadline, and while the listener is full the
// oldest connection without a head makes room for a new one.
TEST_F(LocalModelProxyServiceLimitsTest, TricklingHeadsNeitherShutOutRequestsNorOutstayTheDeadline)
{
    std::vector<std::unique_ptr<QTcpSocket>> slow;
    for (int i = 0; i < kCap; ++i) {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress(QHostAddress::LocalHost), port);
        // Waiting for each connection before opening the next keeps them in a known order of age.
        ASSERT_TRUE(waitUntil([&] { return socket->state() == QAbstractSocket::ConnectedState; }));
        // A request line without the blank line that ends a head, so the proxy cannot start on the
        // request.
        socket->write("POST /proxy/chat/completions HTTP/1.1\r\n");
        slow.push_back(std::move(socket));
    }
    drainEvents();
    // A byte now and then keeps none of them idle.
    clock.advance(LocalModelProxyService::kHeadDeadline / 2);
    for (auto &socket : slow)
        socket->write("X-Slow: 1\r\n");
    // Lets the proxy take in the new bytes before the next request arrives.
    drainEvents();

    // All four places are held by unfinished heads, so this fifth connection succeeds only if one
    // of them gives way.
    EXPECT_EQ(post(), 200);

    // The two halves add up to the whole deadline since the connections opened. The line sent
    // halfway must not have started it afresh, so the remaining slow clients are closed now.
    clock.advance(LocalModelProxyService::kHeadDeadline / 2);
    EXPECT_TRUE(waitUntil([&] {
        return std::all_of(slow.begin(), slow.end(),
                           [](const auto &socket) { return socket->state() == QAbstractSocket::UnconnectedState; });
    }));
}

TEST_F(LocalModelProxyServiceTest, StreamedAnswersPassChunkByChunkReframed)
{
    FakeResponse events = FakeResponse::streamed(200);
    events.headers = {{"Content-Type", "text/event-stream"}};
    upstream.on("POST", q("/v1/chat/completions"), events);
    QNetworkReply *reply = send("POST", q("/proxy/chat/completions"), bearer());
    // The stream handle exists only once the proxy's request has reached the upstream.
    ASSERT_TRUE(upstream.waitForStreams(1));
    FakeStream stream = upstream.stream(0);
    stream.write("data: {\"n\":1}\n\n");
    // The first event is at the client while the upstream still sends.
    ASSERT_TRUE(waitUntil([&] { return reply->bytesAvailable() > 0; }));
    // An open stream with data already at the client rules out a proxy that collects the whole
    // answer before passing it on.
    EXPECT_TRUE(stream.isOpen());
    EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    EXPECT_EQ(reply->rawHeader("content-type"), "text/event-stream");
    QByteArray received = reply->readAll();
    stream.write("data: {\"n\":2}\n\n");
    stream.finish();
    ASSERT_TRUE(waitUntil([&] { return reply->isFinished(); }));
    // Joined with the part read earlier, because the check is on the bytes and their order, not on
    // where the chunks were cut.
    received += reply->readAll();
    EXPECT_EQ(reply->error(), QNetworkReply::NoError);
    EXPECT_EQ(received, "data: {\"n\":1}\n\ndata: {\"n\":2}\n\n");
    reply->deleteLater();
}

TEST_F(LocalModelProxyServiceTest, UpstreamErrorsPassThroughAndAnUnreachableUpstreamIs502)
{
    // Takes the place of the 200 answer that SetUp registered for the same route.
    upstream.on("POST", q("/v1/chat/completions"), FakeResponse::json(429, R"({"error":"slow down"})"));
    const ModelProxyAnswer limited = call("POST", q("/proxy/chat/completions"), bearer());
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(limited.body, R"({"error":"slow down"})");

    // Port 0 lets the system pick a free port. Closing the server again leaves an address where
    // nothing listens, and the port must be read first because a closed server reports 0.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 port = closed.serverPort();
    closed.close();
    // Configuring a token a second time replaces its upstream; the listener and the token stay in
    // use.
    proxy.configure(token, LocalModelProxyConfig{q("http://127.0.0.1:%1/v1").arg(port), q("k"), false, false});
    const ModelProxyAnswer unreachable = call("POST", q("/proxy/chat/completions"), bearer());
    EXPECT_EQ(unreachable.status, 502);
    EXPECT_TRUE(unreachable.body.isEmpty());
}

} // namespace
