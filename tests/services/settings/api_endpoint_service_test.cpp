/*
 * Checks how the service stores an API endpoint and talks to it. Address and model live in the
 * preference store and the key in the credential store, and reading moves a key found among the
 * preferences across. The connection test and the model list run against a fake endpoint, so the
 * tests can look at the exact requests, and a virtual clock makes the time limits pass at once.
 */
#include "services/settings/api_endpoint_service.h"

#include "core/errors.h"
#include "core/memory_credential_store.h"
#include "core/preference_store.h"
#include "core/virtual_clock.h"

#include "support/event_loop.h"
#include "devcloud/fake_cloud.h"
#include "support/text_fixture.h"

#include <QtNetwork/QTcpServer>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

// The key has the same name in both stores, which lets a test look for it in either.
const QString kAuthTokenKey = q("api_endpoint.auth_token");

// The service is declared last because it is built from the stores and the clock above it.
class ApiEndpointServiceTest : public ::testing::Test {
protected:
    VirtualClock clock;
    FakeCloud endpoint;
    MemoryPreferenceStore preferences;
    MemoryCredentialStore credentials;
    ApiEndpointService service{preferences, credentials, ApiEndpointServiceOptions{.clock = &clock}};

    // Shows a missing entry as "<absent>", so a deleted key can be told from one stored as empty
    // text.
    QString secureKey() const { return credentials.values().value(kAuthTokenKey, q("<absent>")); }
};

// What the two stores hold before reading, nullptr for no entry, and the key that must be read.
struct MigrationCase {
    const char *name;
    const char *secure;
    const char *plain;
    const char *read;
};

TEST_F(ApiEndpointServiceTest, AKeyLeftInThePreferenceFileMovesToTheCredentialStore)
{
    const MigrationCase cases[] = {
        {"plain only", nullptr, " sk-plain ", "sk-plain"},
        {"both: the secure key wins", "sk-secure", "sk-plain", "sk-secure"},
        {"secure only", " sk-secure ", nullptr, "sk-secure"},
        {"a blank secure entry is replaced", " ", "sk-plain", "sk-plain"},
        {"neither", nullptr, nullptr, ""},
    };
    for (const MigrationCase &c : cases) {
        SCOPED_TRACE(c.name);
        MemoryPreferenceStore prefs;
        MemoryCredentialStore secure;
        if (c.secure)
            secure.setValues({{kAuthTokenKey, q(c.secure)}});
        if (c.plain) {
            ASSERT_TRUE(prefs.setString(kAuthTokenKey, q(c.plain)));
        }
        // Address and model are padded as well, to show that reading trims them like the key.
        ASSERT_TRUE(prefs.setString(q("api_endpoint.base_url"), q(" https://gw.example ")));
        ASSERT_TRUE(prefs.setString(q("api_endpoint.model"), q(" m ")));
        ApiEndpointService migrating(prefs, secure, ApiEndpointServiceOptions{.clock = &clock});

        const ApiEndpointValues values = waitForTask(migrating.readStoredCurrent());
        EXPECT_EQ(values, (ApiEndpointValues{q("https://gw.example"), q(c.read), q("m")}));
        // Holds in all the cases, also where the secure key wins and the plain one is just
        // dropped.
        EXPECT_FALSE(prefs.contains(kAuthTokenKey)) << "no plain copy stays";
        // With no plain key nothing was moved, so the credential store is checked only when there
        // was one.
        if (c.plain && !QString::fromUtf8(c.read).isEmpty()) {
            EXPECT_EQ(secure.values().value(kAuthTokenKey).trimmed(), q(c.read));
        }
    }
}

TEST_F(ApiEndpointServiceTest, SavingTrimsKeepsTheKeySecretAndTellsWhetherItIsTheFirstBaseUrl)
{
    // All three slashes at the end go, not just one. The result is true because no address was
    // stored before.
    EXPECT_TRUE(waitForTask(service.save(q(" https://gw.example/v1/// "), q(" sk-1 "), q(" claude-x "))));
    EXPECT_EQ(preferences.string(q("api_endpoint.base_url")), q("https://gw.example/v1"));
    EXPECT_EQ(preferences.string(q("api_endpoint.model")), q("claude-x"));
    EXPECT_FALSE(preferences.contains(kAuthTokenKey));
    EXPECT_EQ(secureKey(), q("sk-1"));

    // A second save is not the first; an empty key deletes the stored one.
    EXPECT_FALSE(waitForTask(service.save(q("https://gw.example/v1"), q(" "), q("claude-x"))));
    // A key of blanks counts as empty, and the entry is removed rather than saved as empty text.
    EXPECT_EQ(secureKey(), q("<absent>"));
    EXPECT_EQ(waitForTask(service.readStoredCurrent()).authToken, QString());

    // A credential store that refuses the key leaves the endpoint as it was.
    credentials.setFailWrites(true);
    // The save must fail as a whole: the new address and model may not be stored beside the old
    // key.
    EXPECT_TRUE(waitForError(service.save(q("https://other.example"), q("sk-2"), q("m2"))));
    // Writes are allowed again before the read, so that the read cannot fail for the same reason.
    credentials.setFailWrites(false);
    EXPECT_EQ(waitForTask(service.readStoredCurrent()),
              (ApiEndpointValues{q("https://gw.example/v1"), QString(), q("claude-x")}));
}

// An address as typed and the form in which it is stored, nullptr when it must be refused.
struct BaseUrlCase {
    const char *text;
    const char *stored;
};

TEST_F(ApiEndpointServiceTest, OnlyAnHttpOrHttpsAddressWithAHostIsStoredOrSentTo)
{
    // Accepted addresses keep their spelling, such as "HTTPS" in capitals, and lose only blanks
    // and closing slashes. Empty text is accepted too and clears the stored address.
    const BaseUrlCase cases[] = {
        {"https://gw.example", "https://gw.example"},
        {" http://10.0.0.5:8080/anthropic/ ", "http://10.0.0.5:8080/anthropic"},
        {"HTTPS://gw.example/v1", "HTTPS://gw.example/v1"},
        {"", ""},
        {"file:///etc/passwd", nullptr},
        {"qrc:/models", nullptr},
        {"http://", nullptr},
        {"https:///path", nullptr},
        {"gw.example", nullptr},
        {"ftp://gw.example", nullptr},
        {"not a url at all", nullptr},
        {"http://exa mple.com", nullptr},
    };
    for (const BaseUrlCase &c : cases) {
        SCOPED_TRACE(c.text);
        MemoryPreferenceStore prefs;
        MemoryCredentialStore secure;
        // An address already in place, so a refused save can be seen to leave it alone.
        ASSERT_TRUE(prefs.setString(q("api_endpoint.base_url"), q("https://before.example")));
        ApiEndpointService saving(prefs, secure, ApiEndpointServiceOptions{.clock = &clock});
        const std::optional<QString> error = waitForError(saving.save(q(c.text), q("sk"), q("m")));
        if (c.stored) {
            EXPECT_EQ(error, std::nullopt);
            EXPECT_EQ(prefs.string(q("api_endpoint.base_url")), q(c.stored));
            continue;
        }
        EXPECT_EQ(error, q("请输入有效的 API 地址"));
        EXPECT_EQ(prefs.string(q("api_endpoint.base_url")), q("https://before.example"));
        // The key is not stored either when the address is refused.
        EXPECT_TRUE(secure.values().isEmpty());
        const int before = endpoint.requestCount();
        EXPECT_EQ(waitForError(saving.fetchModels(q(c.text), q("sk"))), q("请输入有效的 API 地址"));
        EXPECT_EQ(waitForError(saving.testConnection(q(c.text), q("sk"), q("m"))), q("请输入有效的 API 地址"));
        // An unchanged count shows that both calls refuse the address before anything is sent.
        EXPECT_EQ(endpoint.requestCount(), before);
    }
}

// An answer of the endpoint and the outcome it must give. The message is nullptr where the test
// works it out itself.
struct TestCase {
    const char *name;
    FakeResponse answer;
    bool success;
    const char *message;
};

TEST_F(ApiEndpointServiceTest, EveryAnswerToTheTestBecomesAFlagAndAMessage)
{
    const QString longBody = QString(120, u'x');
    // An error member decides before the status does, so a 200 with "quota" is a failure. Its
    // message is used if it has one, otherwise the error itself as compact JSON. A null error
    // counts as none, and then status and body are shown.
    const TestCase cases[] = {
        {"a reply", FakeResponse::json(200, R"({"content": [{"type": "text", "text": "OK"}]})"), true,
         "连接成功 ✓ 模型 claude-x 可用"},
        {"an empty content list is no success", FakeResponse::json(200, R"({"content": []})"), false,
         R"(HTTP 200：{"content": []})"},
        {"an error object with a message",
         FakeResponse::json(401, R"({"error": {"type": "auth", "message": "bad key"}})"), false, "失败：bad key"},
        {"an error text, whatever the status", FakeResponse::json(200, R"({"error": "quota"})"), false, "失败：quota"},
        {"an error object without a message", FakeResponse::json(400, R"({"error": {"code": 7}})"), false,
         R"(失败：{"code":7})"},
        {"a null error falls through", FakeResponse::json(500, R"({"error": null})"), false,
         R"(HTTP 500：{"error": null})"},
        {"no body", FakeResponse::text(502, ""), false, "HTTP 502：无响应（端点不通或超时）"},
        {"not JSON", FakeResponse::text(500, "<html>" + longBody.toUtf8()), false, nullptr},
    };
    for (const TestCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The base "/gw/" ends in a slash, and the request must still go to "/gw/v1/messages"
        // without a double one.
        endpoint.on("POST", q("/gw/v1/messages"), c.answer);
        const ApiEndpointTestResult result =
            waitForTask(service.testConnection(endpoint.url() + q("/gw/"), q("sk-1"), q("claude-x")));
        EXPECT_EQ(result.success, c.success);
        // The body is cut at 100 characters: "<html>" takes 6, which leaves 94 of the 120 x.
        const QString expected = c.message ? q(c.message) : q("HTTP 500：<html>") + longBody.left(94);
        // The result holds a message and its arguments, not finished text, so it is put into
        // Chinese before comparing.
        EXPECT_EQ(ToviraLocalizations::chinese().text(result.message, result.args), expected);
    }

    // The request does not depend on the answer, so looking at the last one is enough. The key
    // goes out in two headers, and the body is compared byte for byte.
    const FakeRequest &request = endpoint.lastRequest();
    EXPECT_EQ(request.header("Authorization"), QByteArray("Bearer sk-1"));
    EXPECT_EQ(request.header("x-api-key"), QByteArray("sk-1"));
    EXPECT_EQ(request.header("anthropic-version"), QByteArray("2023-06-01"));
    EXPECT_EQ(request.header("content-type"), QByteArray("application/json"));
    EXPECT_EQ(request.body,
              QByteArray(R"({"model":"claude-x","max_tokens":128,"messages":[{"role":"user","content":"Reply OK"}]})"));
}

TEST_F(ApiEndpointServiceTest, ASavedBaseEndingInV1IsTestedAtItsMessagesPath)
{
    // One empty object is enough for success: the content list must have an entry, but the entry
    // needs no text.
    endpoint.on("POST", q("/v1/messages"), FakeResponse::json(200, R"({"content": [{}]})"));
    waitForTask(service.save(endpoint.url() + q("/v1///"), q("sk"), q("m")));
    const ApiEndpointValues stored = waitForTask(service.readStoredCurrent());
    EXPECT_EQ(stored.baseUrl, endpoint.url() + q("/v1"));
    EXPECT_TRUE(waitForTask(service.testConnection(stored.baseUrl, stored.authToken, stored.model)).success);
    // The base already ends in "/v1", so the path must not become "/v1/v1/messages".
    EXPECT_EQ(endpoint.lastRequest().path, QByteArray("/v1/messages"));
}

TEST_F(ApiEndpointServiceTest, ATestThatGetsNoAnswerFailsAfterThirtySecondsAndARefusedConnectionFailsAtOnce)
{
    endpoint.on("POST", q("/v1/messages"), FakeResponse::stalled());
    auto testing = startTask(service.testConnection(endpoint.url(), q("sk"), q("m")));
    // The clock may move only once the request has arrived. Otherwise the time could pass before
    // the limit is running.
    ASSERT_TRUE(endpoint.waitForRequests(1));
    clock.advance(29s);
    drainEvents();
    // Still open after 29 s, so the next second is what ends it.
    EXPECT_FALSE(testing->done);
    clock.advance(1s);
    ASSERT_TRUE(waitUntil([&] { return testing->done; }));
    ASSERT_TRUE(testing->error);
    EXPECT_THROW(std::rethrow_exception(testing->error), TimeoutError);

    // A port nobody listens on.
    QTcpServer closed;
    // Listening on a free port and closing it again gives an address that refuses connections.
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const QString unreachable = q("http://127.0.0.1:") + QString::number(closed.serverPort());
    closed.close();
    EXPECT_TRUE(waitForError(service.testConnection(unreachable, q("sk"), q("m"))));
}

// The model ids joined by "|", or nullptr when an error is expected. An empty string means success
// with no models.
struct ModelsCase {
    const char *name;
    FakeResponse answer;
    const char *ids;
    const char *error;
};

TEST_F(ApiEndpointServiceTest, TheModelListIsReadFromAListOrItsDataMember)
{
    const QString longBody = QString(150, u'y');
    // Entries are objects with an id or plain values. An empty or missing id is skipped, the
    // number 7 becomes text, and repeats stay in their order.
    const ModelsCase cases[] = {
        {"data of objects and texts",
         FakeResponse::json(200, R"({"data": [{"id": "claude-a"}, "claude-b", {"id": ""}, 7]})"),
         "claude-a|claude-b|7", nullptr},
        {"a plain list, repeats kept", FakeResponse::json(200, R"(["m", "m", {"name": "x"}])"), "m|m", nullptr},
        {"an empty list", FakeResponse::json(200, "[]"), "", nullptr},
        {"unauthorised", FakeResponse::json(401, R"({"error": {"message": "bad key"}})"), nullptr, "HTTP 401"},
        {"an object without data", FakeResponse::json(200, R"({"models": []})"), nullptr,
         R"(解析模型列表失败：{"models": []})"},
        {"data that is not a list", FakeResponse::json(200, R"({"data": {}})"), nullptr,
         R"(解析模型列表失败：{"data": {}})"},
        {"not JSON", FakeResponse::text(200, longBody.toUtf8()), nullptr, nullptr},
    };
    for (const ModelsCase &c : cases) {
        SCOPED_TRACE(c.name);
        endpoint.on("GET", q("/v1/models"), c.answer);
        if (c.ids) {
            EXPECT_EQ(waitForTask(service.fetchModels(endpoint.url(), q("sk-1"))).join(u'|'), q(c.ids));
            continue;
        }
        // Text that is not JSON is quoted up to 100 characters, here 100 of the 150 y.
        const QString expected = c.error ? q(c.error) : q("解析模型列表失败：") + longBody.left(100);
        EXPECT_EQ(waitForError(service.fetchModels(endpoint.url(), q("sk-1"))), expected);
    }
    const FakeRequest &request = endpoint.lastRequest();
    EXPECT_EQ(request.header("Authorization"), QByteArray("Bearer sk-1"));
    EXPECT_EQ(request.header("x-api-key"), QByteArray("sk-1"));
    EXPECT_EQ(request.header("anthropic-version"), QByteArray("2023-06-01"));
    // A GET has no body, so it must not name a content type.
    EXPECT_FALSE(request.header("content-type"));
}

TEST_F(ApiEndpointServiceTest, TheModelListFailsAfterFifteenSecondsAndFollowsNoRedirect)
{
    endpoint.on("GET", q("/v1/models"), FakeResponse::stalled());
    auto listing = startTask(service.fetchModels(endpoint.url(), q("sk")));
    ASSERT_TRUE(endpoint.waitForRequests(1));
    // Half the time that the connection test is given.
    clock.advance(15s);
    ASSERT_TRUE(waitUntil([&] { return listing->done; }));
    ASSERT_TRUE(listing->error);
    EXPECT_THROW(std::rethrow_exception(listing->error), TimeoutError);

    // The key goes nowhere but to the address given.
    endpoint.on("GET", q("/gw/v1/models"), FakeResponse::redirect(302, endpoint.url().toUtf8() + "/elsewhere"));
    // The redirect is reported as an ordinary HTTP error, and the check below shows that its
    // target was not asked.
    EXPECT_EQ(waitForError(service.fetchModels(endpoint.url() + q("/gw"), q("sk"))), q("HTTP 302"));
    EXPECT_TRUE(endpoint.requests("GET", q("/elsewhere")).isEmpty());
}

TEST_F(ApiEndpointServiceTest, AnEndlessAnswerIsCutOffAtTheLimit)
{
    // A limit of 4096 lets the endless answer be cut off after a small amount of data.
    ApiEndpointService small(preferences, credentials,
                             ApiEndpointServiceOptions{.clock = &clock, .answerLimit = 4096});
    endpoint.on("GET", q("/v1/models"), FakeResponse::generated(std::nullopt));
    const std::optional<QString> error = waitForError(small.fetchModels(endpoint.url(), q("sk")));
    ASSERT_TRUE(error);
    // Only the beginning is compared, so whatever the message adds after it does not matter.
    EXPECT_TRUE(error->startsWith(q("answer larger than its limit"))) << str(*error);
}

} // namespace
