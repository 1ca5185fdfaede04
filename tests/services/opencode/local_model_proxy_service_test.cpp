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

#include <gtest/gtest.h>

namespace {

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
    void SetUp() override
    {
        upstream.on("POST", q("/v1/chat/completions"), FakeResponse::json(200, R"({"ok":true})"));
        upstream.on("POST", q("/v1/messages"), FakeResponse::json(200, R"({"ok":"messages"})"));
        proxy.configure(token, cloudConfig());
    }

    LocalModelProxyConfig cloudConfig() const
    {
        return LocalModelProxyConfig{upstream.url() + q("/v1/"), q("upstream-key"), false, true};
    }

    QNetworkReply *send(const QByteArray &method, const QString &path, const QList<std::pair<QByteArray, QByteArray>> &headers,
                        const QByteArray &body = "{}")
    {
        QNetworkRequest request(QUrl(proxy.baseUrl().chopped(int(qstrlen("/proxy"))) + path));
        request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
        for (const auto &[name, value] : headers)
            request.setRawHeader(name, value);
        return method == "GET" ? client.get(request) : client.sendCustomRequest(request, method, body);
    }

    ModelProxyAnswer call(const QByteArray &method, const QString &path,
                     const QList<std::pair<QByteArray, QByteArray>> &headers, const QByteArray &body = "{}")
    {
        QNetworkReply *reply = send(method, path, headers, body);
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
    EXPECT_TRUE(QRegularExpression(q("^[A-Za-z0-9_-]{43}$")).match(token).hasMatch()) << str(token);
}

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
    QByteArray value = QByteArray(GetParam().value).replace("<token>", token.toUtf8());
    if (QByteArray(GetParam().name) == "WrongCase")
        value = "Bearer " + token.toUpper().toUtf8();
    const int before = upstream.requestCount();
    QList<std::pair<QByteArray, QByteArray>> headers;
    if (*GetParam().header)
        headers.append(std::pair<QByteArray, QByteArray>(GetParam().header, value));
    const ModelProxyAnswer answer = call("POST", q("/proxy/chat/completions"), headers);
    EXPECT_EQ(answer.status, GetParam().status);
    EXPECT_EQ(upstream.requestCount() - before, GetParam().status == 200 ? 1 : 0);
    if (GetParam().status != 200) {
        EXPECT_TRUE(answer.body.isEmpty());
    }
}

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

    const QString before = proxy.baseUrl();
    proxy.dispose();
    EXPECT_FALSE(proxy.isListening());
    // A later configuration listens anew; the server's token is its own
    // and works again.
    proxy.configure(token, cloudConfig());
    EXPECT_NE(proxy.baseUrl(), before);
    EXPECT_EQ(call("POST", q("/proxy/chat/completions"), bearer()).status, 200);
}

TEST_F(LocalModelProxyServiceTest, AForgottenTokenIsRefused)
{
    proxy.forget(token);
    EXPECT_EQ(call("POST", q("/proxy/chat/completions"), bearer()).status, 403);
}

TEST_F(LocalModelProxyServiceTest, OnlyPostsUnderTheProxyPathAreForwardedWithTheirQuery)
{
    EXPECT_EQ(call("GET", q("/proxy/models"), bearer()).status, 404);
    EXPECT_EQ(call("POST", q("/proxy"), bearer()).status, 404);
    EXPECT_EQ(call("POST", q("/proxyx/messages"), bearer()).status, 404);
    EXPECT_EQ(upstream.requestCount(), 0);

    const ModelProxyAnswer answer = call("POST", q("/proxy/messages?beta=true"), bearer());
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"({"ok":"messages"})");
    ASSERT_EQ(upstream.requestCount(), 1);
    EXPECT_EQ(upstream.lastRequest().path, "/v1/messages");
    EXPECT_EQ(upstream.lastRequest().rawQuery, "beta=true");
}

TEST_F(LocalModelProxyServiceTest, TheClientsCredentialsAndRoutingHeadersNeverReachTheUpstream)
{
    proxy.setKelvraCommandContext(token, q(" cmd-1 "), q(" lease-1 "));
    const ModelProxyAnswer answer = call("POST", q("/proxy/chat/completions"),
                                    {{"x-api-key", token.toUtf8()},
                                     {"authorization", "Bearer " + token.toUtf8()},
                                     {"X-Kelvra-Command-ID", "forged"},
                                     {"x-kelvra-anything", "forged"},
                                     {"anthropic-version", "2023-06-01"},
                                     {"Content-Type", "application/json"}});
    ASSERT_EQ(answer.status, 200);
    const FakeRequest &sent = upstream.lastRequest();
    EXPECT_EQ(sent.header("authorization"), QByteArray("Bearer upstream-key"));
    EXPECT_EQ(sent.header("x-api-key"), std::nullopt);
    EXPECT_EQ(sent.header("x-kelvra-command-id"), QByteArray("cmd-1"));
    EXPECT_EQ(sent.header("x-kelvra-command-lease"), QByteArray("lease-1"));
    EXPECT_EQ(sent.header("x-kelvra-anything"), std::nullopt);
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
    proxy.configure(other, LocalModelProxyConfig{endpoint.url() + q("/v1"), q("endpoint-key"), true, false});
    proxy.setKelvraCommandContext(token, q("cmd-1"), q("lease-1"));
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
    EXPECT_EQ(upstream.lastRequest().header("x-kelvra-command-id"), std::nullopt);
    EXPECT_EQ(upstream.lastRequest().header("x-kelvra-command-lease"), std::nullopt);
}

TEST_F(LocalModelProxyServiceTest, ABodyOfEightMebibytesPassesAndOneByteMoreIsRefused)
{
    const QByteArray limit(LocalModelProxyService::kRequestBodyLimit, 'a');
    ASSERT_EQ(call("POST", q("/proxy/chat/completions"), bearer(), limit).status, 200);
    ASSERT_EQ(upstream.requestCount(), 1);
    EXPECT_EQ(upstream.lastRequest().body.size(), limit.size());

    const ModelProxyAnswer refused = call("POST", q("/proxy/chat/completions"), bearer(), limit + 'a');
    EXPECT_EQ(refused.status, 502);
    EXPECT_TRUE(refused.body.isEmpty());
    EXPECT_EQ(upstream.requestCount(), 1);
}

TEST_F(LocalModelProxyServiceTest, StreamedAnswersPassChunkByChunkReframed)
{
    FakeResponse events = FakeResponse::streamed(200);
    events.headers = {{"Content-Type", "text/event-stream"}};
    upstream.on("POST", q("/v1/chat/completions"), events);
    QNetworkReply *reply = send("POST", q("/proxy/chat/completions"), bearer());
    ASSERT_TRUE(upstream.waitForStreams(1));
    FakeStream stream = upstream.stream(0);
    stream.write("data: {\"n\":1}\n\n");
    // The first event is at the client while the upstream still sends.
    ASSERT_TRUE(waitUntil([&] { return reply->bytesAvailable() > 0; }));
    EXPECT_TRUE(stream.isOpen());
    EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    EXPECT_EQ(reply->rawHeader("content-type"), "text/event-stream");
    QByteArray received = reply->readAll();
    stream.write("data: {\"n\":2}\n\n");
    stream.finish();
    ASSERT_TRUE(waitUntil([&] { return reply->isFinished(); }));
    received += reply->readAll();
    EXPECT_EQ(reply->error(), QNetworkReply::NoError);
    EXPECT_EQ(received, "data: {\"n\":1}\n\ndata: {\"n\":2}\n\n");
    reply->deleteLater();
}

TEST_F(LocalModelProxyServiceTest, UpstreamErrorsPassThroughAndAnUnreachableUpstreamIs502)
{
    upstream.on("POST", q("/v1/chat/completions"), FakeResponse::json(429, R"({"error":"slow down"})"));
    const ModelProxyAnswer limited = call("POST", q("/proxy/chat/completions"), bearer());
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(limited.body, R"({"error":"slow down"})");

    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 port = closed.serverPort();
    closed.close();
    proxy.configure(token, LocalModelProxyConfig{q("http://127.0.0.1:%1/v1").arg(port), q("k"), false, false});
    const ModelProxyAnswer unreachable = call("POST", q("/proxy/chat/completions"), bearer());
    EXPECT_EQ(unreachable.status, 502);
    EXPECT_TRUE(unreachable.body.isEmpty());
}

} // namespace
