/*
 * Runs the cloud's HTTP client against fake servers in the same process, so a test can check both
 * what the caller gets and what reached the server. A test registers canned answers by method and
 * path, runs a request as a task and turns the event loop until it ends. Time comes from a virtual
 * clock that the test moves by hand, so a deadline needs no real waiting. Tables cover decoding,
 * retries, credentials by origin, address encoding and answer sizes, and single tests cover
 * connections, disposal and the token refresh.
 */
#include "services/cloud/api_service.h"

#include "core/errors.h"
#include "core/virtual_clock.h"
#include "services/account_sync/account_sync_http_exception.h"
#include "services/cloud/api_request_exception.h"

#include "support/deferred_value.h"
#include "support/event_loop.h"
#include "devcloud/fake_cloud.h"
#include "support/json_fixture.h"
#include "support/sent_requests.h"
#include "support/temp_dir.h"

#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

// The method is left at its default, which the tests rely on being GET.
ApiRequest getRequest(QStringList path)
{
    ApiRequest request;
    request.path = std::move(path);
    return request;
}

// Segments and not a finished path: the client encodes each one by itself and joins them.
const QStringList kProbe{QStringLiteral("api"), QStringLiteral("probe")};

// ---------------------------------------------------------------------------
// Answer decoding and the retry rule, through a real exchange.

enum class Outcome { object, apiError, formatError, generalError };

// One canned answer and what the client must make of it. The name is only printed and is no part
// of the test's name, so it may hold blanks.
struct DecodeCase {
    const char *name;
    int status;
    const char *body;
    const char *contentType;
    Outcome outcome;
    const char *expected; // the object's JSON, or the error's text form
    // What message() gives, which can differ from the text form above: an empty "error" member
    // leaves it empty while the text falls back to "HTTP 502". Read for apiError rows only, like
    // retryable.
    const char *apiMessage = "";
    bool retryable = false;
};

// GoogleTest finds this by the type's namespace and prints the name for a parameter instead of its
// raw bytes, so it must stay beside the type.
void PrintTo(const DecodeCase &c, std::ostream *os)
{
    *os << c.name;
}

class DecodeAnswer : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeAnswer, FollowsTheAnswerRules)
{
    const DecodeCase &c = GetParam();
    // The client gets a pointer to the clock, so the clock is declared first and outlives it.
    VirtualClock clock;
    FakeCloud cloud;
    ApiService api(cloud.url(), QString(), ApiServiceOptions{.clock = &clock});
    cloud.on("GET", "/api/probe", FakeResponse::text(c.status, c.body, c.contentType));

    // Each way the request can end has its own branch, and each branch first checks that the row
    // expected it. The handler for AppError stands last because it would also take classes derived
    // from it.
    try {
        const Json result = waitForTask(api.send(getRequest(kProbe)));
        ASSERT_EQ(c.outcome, Outcome::object) << "succeeded with " << result.dump();
        EXPECT_EQ(result, jsonFixture(c.expected));
    } catch (const ApiRequestException &error) {
        ASSERT_EQ(c.outcome, Outcome::apiError) << error.what();
        EXPECT_EQ(error.statusCode(), c.status);
        EXPECT_EQ(error.message(), QString::fromUtf8(c.apiMessage));
        EXPECT_EQ(error.text(), QString::fromUtf8(c.expected));
        EXPECT_EQ(error.retryable(), c.retryable);
    } catch (const FormatError &error) {
        ASSERT_EQ(c.outcome, Outcome::formatError) << error.what();
    } catch (const AppError &error) {
        ASSERT_EQ(c.outcome, Outcome::generalError) << error.what();
        // A derived error would also be caught here, so the exact type is compared: an answer with
        // "ok" false must give a plain AppError.
        EXPECT_EQ(typeid(error), typeid(AppError));
        EXPECT_EQ(error.message(), QString::fromUtf8(c.expected));
    }
}

constexpr const char *kJson = "application/json";

// A 2xx answer that is valid JSON but no object is wrapped as "raw". For an error status, "error"
// wins over "message" unless it is null, and a body that gives no text falls back to the status. A
// 409 is retryable for two exact texts only, so another case or a trailing blank makes it final.
// In a 2xx object only the boolean false in "ok" is a failure; its text is "reason", then "error",
// then operation_failed.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeAnswer,
    ::testing::Values(
        DecodeCase{"object", 200, R"({"a":1,"ok":true})", kJson, Outcome::object, R"({"a":1,"ok":true})"},
        DecodeCase{"list wrapped", 200, "[1,2]", kJson, Outcome::object, R"({"raw":[1,2]})"},
        DecodeCase{"text wrapped", 201, R"("done")", kJson, Outcome::object, R"({"raw":"done"})"},
        DecodeCase{"empty 2xx body", 200, "", kJson, Outcome::formatError, ""},
        DecodeCase{"invalid 2xx body", 200, "<html>ok</html>", "text/html", Outcome::formatError, ""},
        DecodeCase{"html 503", 503, "<html>busy</html>", "text/html", Outcome::apiError, "HTTP 503", "HTTP 503", true},
        DecodeCase{"empty 404", 404, "", kJson, Outcome::apiError, "HTTP 404", "HTTP 404", false},
        DecodeCase{"error before message", 400, R"({"error":"bad id","message":"m"})", kJson, Outcome::apiError,
                   "bad id", "bad id", false},
        DecodeCase{"message", 403, R"({"message":"forbidden"})", kJson, Outcome::apiError, "forbidden", "forbidden"},
        DecodeCase{"null error skipped", 500, R"({"error":null,"message":"m"})", kJson, Outcome::apiError, "m", "m",
                   true},
        DecodeCase{"empty error kept, text falls back", 502, R"({"error":""})", kJson, Outcome::apiError, "HTTP 502", "",
                   true},
        DecodeCase{"error object as text", 422, R"({"error":{"code":7}})", kJson, Outcome::apiError, R"({"code":7})",
                   R"({"code":7})"},
        DecodeCase{"non-object error body", 500, "[1]", kJson, Outcome::apiError, "HTTP 500", "HTTP 500", true},
        DecodeCase{"409 chunks missing", 409, R"({"error":"chunks missing"})", kJson, Outcome::apiError,
                   "chunks missing", "chunks missing", true},
        DecodeCase{"409 no longer pending", 409, R"({"message":"upload is no longer pending"})", kJson,
                   Outcome::apiError, "upload is no longer pending", "upload is no longer pending", true},
        DecodeCase{"409 other case", 409, R"({"error":"Chunks missing"})", kJson, Outcome::apiError, "Chunks missing",
                   "Chunks missing", false},
        DecodeCase{"409 with blank", 409, R"({"error":"chunks missing "})", kJson, Outcome::apiError,
                   "chunks missing ", "chunks missing ", false},
        DecodeCase{"409 other text", 409, R"({"error":"session busy"})", kJson, Outcome::apiError, "session busy",
                   "session busy", false},
        DecodeCase{"401 not retryable", 401, R"({"error":"unauthorized"})", kJson, Outcome::apiError, "unauthorized",
                   "unauthorized", false},
        DecodeCase{"429 retryable", 429, "{}", kJson, Outcome::apiError, "HTTP 429", "HTTP 429", true},
        DecodeCase{"ok false bare", 200, R"({"ok":false})", kJson, Outcome::generalError, "operation_failed"},
        DecodeCase{"ok false reason first", 200, R"({"ok":false,"error":"e","reason":"r"})", kJson,
                   Outcome::generalError, "r"},
        DecodeCase{"ok false error", 200, R"({"ok":false,"error":"e"})", kJson, Outcome::generalError, "e"},
        DecodeCase{"ok text false passes", 200, R"({"ok":"false"})", kJson, Outcome::object, R"({"ok":"false"})"},
        DecodeCase{"ok null passes", 200, R"({"ok":null})", kJson, Outcome::object, R"({"ok":null})"}));

// Answers built to hurt the decoder: nested past the parse's depth limit
// (refused before any value is built from them, with the reason), or not
// text at all.
struct HostileAnswerCase {
    // Printed for a failing row, so blanks are allowed.
    const char *name;
    int status;
    // The longest bodies are given as functions, so they are built when their test calls for them
    // and not when the table is set up.
    Deferred<QByteArray> body;
    const char *error; // the message, or the start of it; null: taken
};

void PrintTo(const HostileAnswerCase &c, std::ostream *os)
{
    *os << c.name;
}

// Depth 3 with brackets gives [[[]]]. With {"a": as the opening, the innermost member has no
// value, so the text is not valid JSON; the depth limit must stop the parser long before it gets
// there.
QByteArray nestedText(int depth, const char *open, const char *close)
{
    return QByteArray(open).repeated(depth) + QByteArray(close).repeated(depth);
}

class HostileAnswer : public ::testing::TestWithParam<HostileAnswerCase> {};

TEST_P(HostileAnswer, IsRefusedWithItsReason)
{
    const HostileAnswerCase &c = GetParam();
    VirtualClock clock;
    FakeCloud cloud;
    ApiService api(cloud.url(), QString(), ApiServiceOptions{.clock = &clock});
    cloud.on("GET", "/api/probe", FakeResponse::json(c.status, c.body()));

    // The outcome keeps the error as a value, so its text can be compared without a handler for
    // each type.
    const auto outcome = startTask(api.send(getRequest(kProbe)));
    ASSERT_TRUE(waitUntil([&] { return outcome->done; }));
    // An accepted body is a list at the top, so it must come back wrapped as "raw".
    if (!c.error) {
        ASSERT_FALSE(outcome->error) << errorMessage(outcome->error).toStdString();
        EXPECT_TRUE(json::member(*outcome->value, "raw"));
        return;
    }
    ASSERT_TRUE(outcome->error);
    // Only the start is compared, since the parser may add a position or details after it.
    EXPECT_TRUE(errorMessage(outcome->error).startsWith(QString::fromUtf8(c.error)))
        << errorMessage(outcome->error).toStdString();
}

// The first two rows stand on both sides of the limit: json::kMaxDepth levels pass, one more is
// refused. The row with status 500 shows that an unreadable body does not hide the status: the
// caller still sees HTTP 500 and not the parser's reason.
INSTANTIATE_TEST_SUITE_P(
    Table, HostileAnswer,
    ::testing::Values(
        HostileAnswerCase{"at the limit", 200, nestedText(json::kMaxDepth, "[", "]"), nullptr},
        HostileAnswerCase{"one level past the limit", 200, nestedText(json::kMaxDepth + 1, "[", "]"),
                          "nesting deeper than 512 levels"},
        HostileAnswerCase{"a deep member of an ordinary object", 200,
                          []() -> QByteArray { return R"({"ok":true,"items":)" + nestedText(100'000, R"({"a":)", "}") + "}"; },
                          "nesting deeper than 512 levels"},
        HostileAnswerCase{"deep without end", 200, []() -> QByteArray { return QByteArray("[").repeated(1'000'000); },
                          "nesting deeper than 512 levels"},
        HostileAnswerCase{"a deep refusal keeps its status", 500, []() -> QByteArray { return nestedText(100'000, "[", "]"); }, "HTTP 500"},
        HostileAnswerCase{"invalid UTF-8", 200, "{\"a\":\"\xFF\"}", "[json.exception.parse_error."}));

struct RetryCase {
    int status;
    const char *message;
    bool retryable;
};

TEST(ApiRequestExceptionTest, RetryRule)
{
    // 500 and 599 are the ends of the retryable server errors, and 499 lies just outside. Of the
    // other codes here only 408, 425 and 429 are retryable whatever the message, while 409 depends
    // on its exact text, including case and blanks.
    const RetryCase cases[] = {
        {408, "", true},  {425, "", true},  {429, "", true},  {500, "", true},  {503, "x", true}, {599, "", true},
        {400, "", false}, {401, "", false}, {403, "", false}, {404, "", false}, {426, "", false}, {499, "", false},
        {409, "chunks missing", true},  {409, "upload is no longer pending", true}, {409, "", false},
        {409, " chunks missing", false}, {409, "UPLOAD IS NO LONGER PENDING", false},
    };
    for (const RetryCase &c : cases) {
        const ApiRequestException error(c.status, QString::fromUtf8(c.message));
        EXPECT_EQ(error.retryable(), c.retryable) << c.status << " " << c.message;
    }
    // Without a message the text form is made from the status.
    EXPECT_EQ(ApiRequestException(418, QString()).text(), QStringLiteral("HTTP 418"));
    EXPECT_EQ(errorMessage(std::make_exception_ptr(ApiRequestException(418, QStringLiteral("teapot")))),
              QStringLiteral("teapot"));
}

TEST(HttpErrorTest, EveryHttpFailureIsAnHttpErrorWithItsStatusAndText)
{
    struct Case {
        // Held as exception pointers so that errors of different classes fit in one table.
        std::exception_ptr error;
        int status;
        const char *text;
    };
    const Case cases[] = {
        {std::make_exception_ptr(ApiRequestException(409, QStringLiteral("session busy"))), 409, "session busy"},
        {std::make_exception_ptr(ApiRequestException(502, QString())), 502, "HTTP 502"},
        {std::make_exception_ptr(HttpStatusError(404)), 404, "HTTP 404"},
        {std::make_exception_ptr(AccountSyncHttpException(503, QStringLiteral("busy"), QStringLiteral("try later"), true)),
         503, "try later"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        try {
            std::rethrow_exception(c.error);
        } catch (const HttpError &error) {
            EXPECT_EQ(error.statusCode(), c.status);
            // Through the base class an empty message reads "HTTP 502", while the decoding table
            // expects ApiRequestException's own message() to be empty in such a case.
            EXPECT_EQ(error.message(), QString::fromUtf8(c.text));
            EXPECT_STREQ(error.what(), c.text);
        } catch (...) {
            // Any other type is reported as a failure of this row, so the remaining rows still
            // run.
            ADD_FAILURE() << "not an HttpError";
        }
        EXPECT_EQ(errorMessage(c.error), QString::fromUtf8(c.text));
    }
}

// ---------------------------------------------------------------------------
// Providers and headers.

struct ProviderState {
    // The providers read these fields at the time of the call, so a test can change them between
    // two requests.
    std::optional<QString> token;
    std::optional<QString> account;
};

// The providers hold references to the state and the client a pointer to the clock, so both must
// outlive the client made from these options.
ApiServiceOptions providerOptions(ProviderState &state, VirtualClock &clock)
{
    return ApiServiceOptions{
        .userTokenProvider = [&state] { return state.token; },
        .accountIdProvider = [&state] { return state.account; },
        .clock = &clock,
    };
}

TEST(ApiServiceHeadersTest, TokensAreAskedOnEveryRequestAndBlanksFallBack)
{
    VirtualClock clock;
    FakeCloud cloud;
    ProviderState state;
    ApiService api(cloud.url(), QStringLiteral("fallback-token"), providerOptions(state, clock));
    cloud.on("GET", "/api/probe", FakeResponse::json(200, "{}"));

    // A token is sent without the blanks around it. One that is blank or absent gives way to the
    // token passed to the constructor.
    struct Row {
        std::optional<QString> token;
        QByteArray sent;
    };
    const Row rows[] = {
        {QStringLiteral(" user-1 "), "Bearer user-1"},
        {QStringLiteral("user-2"), "Bearer user-2"},
        {QStringLiteral("   "), "Bearer fallback-token"},
        {std::nullopt, "Bearer fallback-token"},
    };
    for (const Row &row : rows) {
        // The same client serves all the rows, so a token remembered from the row before would
        // show up in the header.
        state.token = row.token;
        waitForTask(api.send(getRequest(kProbe)));
        EXPECT_EQ(chosenHeaders(cloud.lastRequest()), (FakeHeaders{{"Authorization", row.sent},
                                                                   {"Content-Type", "application/json; charset=utf-8"},
                                                                   {"X-Kelvra-Distribution", "direct"}}));
    }
}

TEST(ApiServiceHeadersTest, HeaderSetsAndAccountCacheId)
{
    VirtualClock clock;
    ProviderState state;
    // Nothing is sent in this test, so the address needs no server behind it.
    ApiService api(QStringLiteral("https://cloud.example"), QString(), providerOptions(state, clock));

    // Both tokens empty: the header is still sent, as "Bearer " alone.
    EXPECT_EQ(api.headers(), (HttpHeaders{{"Authorization", "Bearer "},
                                          {"Content-Type", "application/json; charset=utf-8"},
                                          {"X-Kelvra-Distribution", "direct"}}));
    // The headers for files are the same set without the content type.
    EXPECT_EQ(api.fileRequestHeaders(), (HttpHeaders{{"Authorization", "Bearer "}, {"X-Kelvra-Distribution", "direct"}}));

    state.token = QStringLiteral("t");
    EXPECT_EQ(api.authToken(), QStringLiteral("t"));
    // The host's case and the written-out default port 443 make no difference: this is still the
    // client's own origin.
    EXPECT_EQ(api.fileRequestHeadersFor(QUrl(QStringLiteral("https://CLOUD.example:443/api/files/1"))),
              api.fileRequestHeaders());
    // The addresses differ from the client's in host, scheme, port, and a host name that merely
    // begins with the client's. A plain comparison of prefixes would let the last one through.
    // Each gets no header at all, not just no token.
    for (const char *foreign : {"https://cdn.example/x.png", "http://cloud.example/x", "https://cloud.example:8443/x",
                                "https://cloud.example.evil/x"})
        EXPECT_TRUE(api.fileRequestHeadersFor(QUrl(QString::fromUtf8(foreign))).isEmpty()) << foreign;

    EXPECT_EQ(api.accountCacheId(), QString());
    state.account = QStringLiteral("  Alice.Liu@Example.COM \n");
    // Blanks and line ends are trimmed and the case is folded, so different ways of typing one
    // account give one id.
    EXPECT_EQ(api.accountCacheId(), QStringLiteral("alice.liu@example.com"));
}

TEST(ApiServiceHeadersTest, TokenIsWithheldFromOtherHostsAndAcrossRedirects)
{
    VirtualClock clock;
    FakeCloud cloud;
    FakeCloud other; // another port on the same host is another origin
    ProviderState state{QStringLiteral("secret-token"), std::nullopt};
    ApiService api(cloud.url(), QString(), providerOptions(state, clock));

    other.on("GET", "/img.png", FakeResponse::text(200, "png-bytes", "image/png"));
    // An address on the cloud that leads to the other origin: the first request may carry the
    // token, the one that follows the redirect must not.
    cloud.on("GET", "/api/files/f1/thumbnail", FakeResponse::redirect(302, (other.url() + "/img.png").toUtf8()));
    cloud.on("GET", "/moved", FakeResponse::redirect(307, "/api/files/f1"));
    cloud.on("GET", "/api/files/f1", FakeResponse::text(200, "own-bytes", "image/png"));

    TempDir dir;
    // The bytes a download left at its target.
    const auto downloaded = [&](const QString &url) {
        // The target is the same each time, so a download has to replace what the one before left
        // there.
        const QString target = dir.filePath(QStringLiteral("got"));
        waitForTask(api.downloadBytes(url, target));
        return dir.read(QStringLiteral("got"));
    };
    // The first download asks the other origin directly, the second arrives there by the redirect.
    // That makes the two requests counted below, and neither may carry the client's headers.
    EXPECT_EQ(downloaded(other.url() + "/img.png"), QByteArray("png-bytes"));
    EXPECT_EQ(downloaded(cloud.url() + "/api/files/f1/thumbnail"), QByteArray("png-bytes"));
    ASSERT_EQ(other.requestCount(), 2);
    for (const FakeRequest &request : other.requests()) {
        EXPECT_FALSE(request.header("Authorization")) << request.path.toStdString();
        EXPECT_FALSE(request.header("X-Kelvra-Distribution"));
    }

    // A redirect that stays on the cloud keeps the file headers.
    EXPECT_EQ(downloaded(cloud.url() + "/moved"), QByteArray("own-bytes"));
    // The last request is the one after the redirect, so the token was sent again to the new path.
    EXPECT_EQ(cloud.lastRequest().header("Authorization"), QByteArray("Bearer secret-token"));
    EXPECT_FALSE(cloud.lastRequest().header("Content-Type"));
}

TEST(ApiServiceHeadersTest, TheClientsTokenGoesOnlyToItsOriginAndARequestsOwnBaseUrlTakesItsOwn)
{
    VirtualClock clock;
    FakeCloud cloud; // the client's configured address
    FakeCloud own;   // another origin, the base URL of a request of its own
    ProviderState state{QStringLiteral("client-token"), std::nullopt};
    ApiService api(cloud.url(), QString(), providerOptions(state, clock));
    // Both servers answer the same two routes, and each one's "moved" leads to the other, so a
    // case can cross between the origins in either direction.
    for (FakeCloud *server : {&cloud, &own}) {
        FakeCloud &elsewhere = server == &cloud ? own : cloud;
        server->on("GET", "/api/devices", FakeResponse::json(200, "{}"));
        server->on("GET", "/api/moved", FakeResponse::redirect(307, (elsewhere.url() + "/api/devices").toUtf8()));
    }
    const FakeHeaders jsonSet{{"Content-Type", "application/json; charset=utf-8"}, {"X-Kelvra-Distribution", "direct"}};
    // Puts the token in front of the common set. The position matters because the lists are
    // compared in order.
    const auto withToken = [&](const char *token) {
        return FakeHeaders{{"Authorization", QByteArray("Bearer ") + token}} + jsonSet;
    };
    // The slot marks where the client is to put the token. It stands between two other headers, so
    // the cases can tell whether its place is kept.
    const HttpHeaders exact{{"Content-Type", "application/json"}, authorizationSlot(), {"X-Peer", "1"}};
    // A literal value for Authorization in an exact list; the client must replace it with the
    // token that applies.
    const HttpHeaders forged{{"Authorization", "Bearer forged"}};

    // Where the request's base URL comes from: left unset, the second server, or set explicitly to
    // the client's own address.
    enum class Base { client, own, clientsOrigin };
    struct Case {
        const char *name;
        Base base;
        const char *token; // the request's own; none: nullptr
        const char *route;
        std::optional<HttpHeaders> exactHeaders;
        // The server that must answer /api/devices in the end, after any redirect.
        FakeCloud *reached;
        FakeHeaders received;
    };
    // A request's own token goes to whatever base URL it names. The client's token is added only
    // when the target has the client's origin, even if the request spelled that address out. A
    // redirect to another origin drops the whole set, and this holds even when it ends at the
    // client's own server, because the token belonged to the first address.
    const Case cases[] = {
        {"the client's route", Base::client, nullptr, "devices", std::nullopt, &cloud, withToken("client-token")},
        {"own token to the client", Base::client, "caller-token", "devices", std::nullopt, &cloud,
         withToken("caller-token")},
        {"own base URL, own token", Base::own, "caller-token", "devices", std::nullopt, &own, withToken("caller-token")},
        {"own base URL, no token of its own", Base::own, nullptr, "devices", std::nullopt, &own, jsonSet},
        {"own base URL at the client's origin", Base::clientsOrigin, nullptr, "devices", std::nullopt, &cloud,
         withToken("client-token")},
        {"redirected off the client's origin", Base::client, nullptr, "moved", std::nullopt, &own, {}},
        {"redirected off the own base URL to the client's", Base::own, "caller-token", "moved", std::nullopt, &cloud,
         {}},
        {"exact list, slot filled in its place", Base::client, nullptr, "devices", exact, &cloud,
         {{"Content-Type", "application/json"}, {"Authorization", "Bearer client-token"}, {"X-Peer", "1"}}},
        {"exact list, slot dropped without a token", Base::own, nullptr, "devices", exact, &own,
         {{"Content-Type", "application/json"}, {"X-Peer", "1"}}},
        {"exact list, a given value never sent", Base::own, "caller-token", "devices", forged, &own,
         {{"Authorization", "Bearer caller-token"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both records are emptied, so the count and the last request below belong to this case
        // alone.
        cloud.clearRequests();
        own.clearRequests();
        ApiRequest request;
        request.path = QStringList{QStringLiteral("api"), QString::fromLatin1(c.route)};
        // The slash at the end tests the joining: the request must still arrive as /api/devices,
        // without a doubled slash.
        if (c.base == Base::own)
            request.baseUrl = own.url() + QStringLiteral("/");
        else if (c.base == Base::clientsOrigin)
            request.baseUrl = cloud.url();
        if (c.token)
            request.token = QString::fromLatin1(c.token);
        request.exactHeaders = c.exactHeaders;
        waitForTask(api.fetch(request));
        // Only the final route is counted; in a redirected case the first request went to
        // /api/moved on the other server.
        ASSERT_EQ(c.reached->requests("GET", QStringLiteral("/api/devices")).size(), 1);
        EXPECT_EQ(chosenHeaders(c.reached->lastRequest()), c.received);
    }

    // An address the credentials must not go to is refused before sending,
    // and so is an empty one.
    for (const char *refused : {"http://cloud.example", ""}) {
        ApiRequest request;
        // An empty base URL is not the same as none: it is refused and does not fall back to the
        // client's address. The other one is plain http to a host that is not loopback.
        request.baseUrl = QString::fromUtf8(refused);
        request.token = QStringLiteral("caller-token");
        EXPECT_THROW(waitForTask(api.fetch(request)), ArgumentError) << refused;
    }
}

// ---------------------------------------------------------------------------
// Addresses.

struct PathCase {
    const char *name;
    // The id as a caller has it, not encoded.
    const char *id;
    const char *sentPath; // none: refused before sending
};

void PrintTo(const PathCase &c, std::ostream *os)
{
    *os << c.name;
}

class PathSegment : public ::testing::TestWithParam<PathCase> {};

TEST_P(PathSegment, AnIdIsOneEncodedSegment)
{
    const PathCase &c = GetParam();
    VirtualClock clock;
    FakeCloud cloud;
    ApiService api(cloud.url(), QString(), ApiServiceOptions{.clock = &clock});
    // An unencoded "?" in the id would cut the path off before /archive. This route answers such a
    // request as well, so the mistake shows in the comparison of paths.
    cloud.on("DELETE", "/api/sessions/*", FakeResponse::json(200, "{}"));
    cloud.on("DELETE", "/api/sessions/*/archive", FakeResponse::json(200, "{}"));

    ApiRequest request;
    request.method = "DELETE";
    request.path = QStringList{QStringLiteral("api"), QStringLiteral("sessions"), QString::fromUtf8(c.id),
                               QStringLiteral("archive")};
    if (!c.sentPath) {
        // The error alone does not prove that nothing was sent, so the next line also looks at
        // what reached the cloud.
        EXPECT_THROW(waitForTask(api.send(request)), ArgumentError);
        EXPECT_TRUE(requestsBeforeMarker(api, cloud).isEmpty());
        return;
    }
    waitForTask(api.send(request));
    ASSERT_EQ(cloud.requestCount(), 1);
    // The raw path is compared, because a decoded one would hide the difference between %2F and a
    // real slash.
    EXPECT_EQ(cloud.lastRequest().path, QByteArray(c.sentPath));
    EXPECT_TRUE(cloud.lastRequest().rawQuery.isEmpty());
}

// A percent sign is encoded itself, so 100%2F becomes 100%252F and is not taken for an encoded
// slash. Letters outside ASCII go out as their UTF-8 bytes, é as %C3%A9. The two dot segments are
// refused since encoding cannot protect them: URL parsers treat %2E like a dot and would still
// fold the path. An empty id would leave an empty segment.
INSTANTIATE_TEST_SUITE_P(
    Hostile, PathSegment,
    ::testing::Values(PathCase{"ordinary", "sess_01H-x.y~z", "/api/sessions/sess_01H-x.y~z/archive"},
                      PathCase{"slash", "a/../../admin", "/api/sessions/a%2F..%2F..%2Fadmin/archive"},
                      PathCase{"query and fragment", "a?x=1#f", "/api/sessions/a%3Fx%3D1%23f/archive"},
                      PathCase{"percent", "100%2F", "/api/sessions/100%252F/archive"},
                      PathCase{"space plus unicode", "é x+y", "/api/sessions/%C3%A9%20x%2By/archive"},
                      PathCase{"backslash semicolon", "a\\b;c", "/api/sessions/a%5Cb%3Bc/archive"},
                      PathCase{"dot dot", "..", nullptr}, PathCase{"dot", ".", nullptr},
                      PathCase{"empty", "", nullptr}));

TEST(ApiServiceAddressTest, QueryValuesAreEncodedComponents)
{
    VirtualClock clock;
    FakeCloud cloud;
    ApiService api(cloud.url(), QString(), ApiServiceOptions{.clock = &clock});
    cloud.on("GET", "/api/messages", FakeResponse::json(200, "{}"));

    ApiRequest request = getRequest({QStringLiteral("api"), QStringLiteral("messages")});
    // The value holds the characters that would split or end a query, and a plus, which many
    // servers read as a blank unless it is encoded.
    request.query = {{QStringLiteral("session_id"), QStringLiteral("a&b=c d+e#é")}, {QStringLiteral("limit"), QStringLiteral("100")}};
    waitForTask(api.send(request));
    EXPECT_EQ(cloud.lastRequest().rawQuery, QByteArray("session_id=a%26b%3Dc%20d%2Be%23%C3%A9&limit=100"));
    // The round trip: what the server decodes is the value that the caller gave.
    EXPECT_EQ(cloud.lastRequest().query(QStringLiteral("session_id")), QStringLiteral("a&b=c d+e#é"));

    // Addresses handed out as text follow the same rules as sent ones, so a slash in the file id
    // is encoded here too.
    EXPECT_EQ(api.getFileDownloadUrl(QStringLiteral("f/1"), QStringLiteral("s 1")),
              cloud.url() + QStringLiteral("/api/files/f%2F1?session_id=s%201"));
    EXPECT_EQ(api.getFileThumbnailUrl(QStringLiteral("f1"), QStringLiteral("s1")),
              cloud.url() + QStringLiteral("/api/files/f1/thumbnail?session_id=s1"));
}

TEST(ApiServiceAddressTest, ResolveServerUrl)
{
    VirtualClock clock;
    ApiService api(QStringLiteral("https://cloud.example"), QString(), ApiServiceOptions{.clock = &clock});
    struct Row {
        const char *input;
        const char *expected;
    };
    // Blank input stays empty. A path is put on the client's origin with or without a leading
    // slash, and an address starting with // takes the client's scheme. Complete addresses keep
    // their own host, with scheme and host in lower case. A loopback address may stay http.
    const Row rows[] = {
        {"", ""},
        {"  \t", ""},
        {" /api/files/f1/thumbnail?session_id=s1 ", "https://cloud.example/api/files/f1/thumbnail?session_id=s1"},
        {"thumbs/a b.png", "https://cloud.example/thumbs/a%20b.png"},
        {"HTTPS://CDN.Example.com/x.png", "https://cdn.example.com/x.png"},
        {"//cdn.example.com/x.png", "https://cdn.example.com/x.png"},
        {"http://127.0.0.1:9/x", "http://127.0.0.1:9/x"},
    };
    for (const Row &row : rows)
        EXPECT_EQ(api.resolveServerUrl(QString::fromUtf8(row.input)), QString::fromUtf8(row.expected)) << row.input;
    // The bracket of the IPv6 address is never closed, so the text cannot be parsed as an address
    // and is reported instead of being returned unchanged.
    EXPECT_THROW(api.resolveServerUrl(QStringLiteral("http://[::1/x")), FormatError);
}

TEST(ApiServiceAddressTest, BaseUrlMustBeHttpsExceptOnLoopback)
{
    VirtualClock clock;
    struct Row {
        const char *base;
        const char *kept; // none: refused
    };
    const Row rows[] = {
        {"https://cloud.example/", "https://cloud.example"},
        {"https://cloud.example/prefix", "https://cloud.example/prefix"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"http://localhost:3000", "http://localhost:3000"},
        {"http://[::1]:3000", "http://[::1]:3000"},
        {"http://cloud.example", nullptr},
        {"http://127.0.0.1.nip.io", nullptr},
        {"ftp://cloud.example", nullptr},
        {"cloud.example", nullptr},
        {"", nullptr},
    };
    for (const Row &row : rows) {
        if (!row.kept) {
            // The constructor itself checks the address, so no client with a refused one ever
            // exists.
            EXPECT_THROW(ApiService(QString::fromUtf8(row.base), QString(), ApiServiceOptions{.clock = &clock}),
                         ArgumentError)
                << row.base;
            continue;
        }
        const ApiService api(QString::fromUtf8(row.base), QString(), ApiServiceOptions{.clock = &clock});
        EXPECT_EQ(api.baseUrl(), QString::fromUtf8(row.kept));
    }
    EXPECT_TRUE(ApiService::builtInBaseUrl().startsWith(QStringLiteral("https://")));
}

// ---------------------------------------------------------------------------
// Deadlines, connections and the life of the client.

TEST(ApiServiceExchangeTest, TotalDeadlineOnTheClockAbortsTheRequest)
{
    VirtualClock clock;
    FakeCloud cloud;
    ApiService api(cloud.url(), QString(), ApiServiceOptions{.clock = &clock});
    // The body trickles in: an idle timer would never fire, the deadline does.
    cloud.on("GET", "/api/probe", FakeResponse::streamed(200, 100));

    ApiRequest request = getRequest(kProbe);
    request.timeout = 10s;
    const auto outcome = startTask(api.send(request));
    // The stream must be open before the test can write to it.
    ASSERT_TRUE(cloud.waitForStreams(1));
    cloud.stream(0).write("{\"a\":");
    // One second short of the limit.
    clock.advance(9s);
    cloud.stream(0).write("1");
    // A round trip through the same client turns the event loop, so an abort that came too early
    // would have shown itself before the next check.
    requestsBeforeMarker(api, cloud);
    EXPECT_FALSE(outcome->done);
    // 9 s + 1 s reaches the 10 s exactly, although a byte arrived in between: new data does not
    // extend the deadline.
    clock.advance(1s);
    ASSERT_TRUE(waitUntil([&] { return outcome->done; }));
    EXPECT_EQ(errorMessage(outcome->error), QStringLiteral("request timed out"));
    try {
        std::rethrow_exception(outcome->error);
    } catch (const TimeoutError &error) {
        // The error carries the limit that was set, not the time measured.
        EXPECT_EQ(error.duration(), std::chrono::microseconds(10s));
    }
    // The aborted request leaves no timer behind, and its connection is gone.
    EXPECT_EQ(clock.activeTimerCount(), 0);
    EXPECT_TRUE(waitUntil([&] { return cloud.openConnections() == 0; }));
}

TEST(ApiServiceExchangeTest, OwnConnectionRequestsBypassTheSharedClient)
{
    VirtualClock clock;
    FakeCloud cloud;
    QNetworkAccessManager shared;
    int sharedReplies = 0;
    // Counts the replies that the shared manager finished, which shows whether a request went
    // through it.
    QObject::connect(&shared, &QNetworkAccessManager::finished, [&](QNetworkReply *) { ++sharedReplies; });
    ApiService api(cloud.url(), QString(), ApiServiceOptions{.client = &shared, .clock = &clock});
    cloud.on("GET", "/api/probe", FakeResponse::json(200, R"({"n":1})"));

    ApiRequest request = getRequest(kProbe);
    waitForTask(api.send(request));
    EXPECT_EQ(sharedReplies, 1);
    // The shared connection is kept for the next request.
    EXPECT_EQ(cloud.openConnections(), 1);

    request.connection = ApiConnection::own;
    EXPECT_EQ(waitForTask(api.send(request)), jsonFixture(R"({"n":1})"));
    // Still one: the second request was answered without the shared manager taking part.
    EXPECT_EQ(sharedReplies, 1);
    // The one-off connection is closed after its answer.
    EXPECT_TRUE(waitUntil([&] { return cloud.openConnections() == 1; }));
    EXPECT_EQ(cloud.requestCount(), 2);
}

TEST(ApiServiceExchangeTest, DisposeFailsRequestsInFlightAndLaterOnes)
{
    VirtualClock clock;
    FakeCloud cloud;
    ApiService api(cloud.url(), QString(), ApiServiceOptions{.clock = &clock});
    // The server takes the request and never answers, so only the disposal can end it.
    cloud.on("GET", "/api/probe", FakeResponse::stalled());

    const auto outcome = startTask(api.send(getRequest(kProbe)));
    // Disposing before the request has arrived would test a request that was never in flight.
    ASSERT_TRUE(cloud.waitForRequests(1));
    api.dispose();
    ASSERT_TRUE(waitUntil([&] { return outcome->done; }));
    EXPECT_THROW(std::rethrow_exception(outcome->error), ConnectionError);

    // A disposed client refuses at once instead of opening a new connection.
    EXPECT_THROW(waitForTask(api.send(getRequest(kProbe))), ConnectionError);
    // The disposed client can no longer send the marker, so a second client does. The one request
    // found before it is the stalled one, which shows that the refused request never left.
    ApiService later(cloud.url(), QString(), ApiServiceOptions{.clock = &clock});
    EXPECT_EQ(requestsBeforeMarker(later, cloud).size(), 1);
}

TEST(ApiServiceExchangeTest, ConnectionFailuresAreNotAnswers)
{
    VirtualClock clock;
    FakeCloud cloud;
    ApiService api(cloud.url(), QString(), ApiServiceOptions{.clock = &clock});
    // The header promises 100 bytes, but the connection closes after the 5 of the body. The caller
    // must see a lost connection and not a format error about half an object.
    FakeResponse cutShort = FakeResponse::json(200, R"({"a":)");
    cutShort.contentLength = 100;
    cutShort.delivery = FakeResponse::Delivery::bodyThenClose;
    cloud.on("GET", "/api/cut", cutShort);
    // Here the connection closes without any answer.
    cloud.on("GET", "/api/closed", FakeResponse::closed());

    EXPECT_THROW(waitForTask(api.send(getRequest({QStringLiteral("api"), QStringLiteral("cut")}))), ConnectionError);
    EXPECT_THROW(waitForTask(api.send(getRequest({QStringLiteral("api"), QStringLiteral("closed")}))), ConnectionError);
}

// ---------------------------------------------------------------------------
// Answer size limits.

constexpr qint64 kRouteLimit = 256 * 1024;

// A body's real size and its declared size are given separately, so a row can leave out the length
// or declare one that the body does not keep to.
struct RouteLimitCase {
    const char *name;
    std::optional<qint64> size;          // none: a body without end
    std::optional<qint64> contentLength; // none: chunked
    // Rows that fit must have a size, because the test dereferences it to build the expected body.
    bool fits;
};

void PrintTo(const RouteLimitCase &c, std::ostream *os)
{
    *os << c.name;
}

class RouteAnswerLimit : public ::testing::TestWithParam<RouteLimitCase> {};

TEST_P(RouteAnswerLimit, TheReplyIsAbortedOnceTheBodyPassesTheLimit)
{
    const RouteLimitCase &c = GetParam();
    VirtualClock clock;
    FakeCloud cloud;
    ApiService api(cloud.url(), QString(), ApiServiceOptions{.clock = &clock});
    cloud.on("GET", "/api/probe", FakeResponse::generated(c.size, c.contentLength));
    ApiRequest request = getRequest(kProbe);
    // The limit is set on the request itself; the client's default has its own test further down.
    request.answerLimit = kRouteLimit;

    const auto outcome = startTask(api.fetch(request));
    ASSERT_TRUE(waitUntil([&] { return outcome->done; }));
    if (c.fits) {
        ASSERT_FALSE(outcome->error) << errorMessage(outcome->error).toStdString();
        // The whole body is compared, so a body cut at the limit would not pass as one that fits.
        EXPECT_EQ(outcome->value->body, QByteArray(*c.size, 'x'));
        return;
    }
    ASSERT_TRUE(outcome->error);
    try {
        std::rethrow_exception(outcome->error);
    } catch (const AnswerTooLargeError &error) {
        // 256 * 1024 = 262144.
        EXPECT_EQ(error.message(), QStringLiteral("answer larger than its limit of 262144 bytes"));
        // Held: the limit and about one reply buffer past it, never the
        // body's megabytes.
        EXPECT_LE(error.received(), 3 * kRouteLimit);
    } catch (const std::exception &error) {
        // Names the error that came instead; without this handler the exception would leave the
        // test body.
        ADD_FAILURE() << "not AnswerTooLargeError: " << error.what();
    }
    // The client hung up, so even a body without end stopped.
    ASSERT_TRUE(cloud.waitForStreams(1));
    // The server notices the closed connection only after a while, so the test waits for it.
    EXPECT_TRUE(waitUntil([&] { return !cloud.stream(0).isOpen(); }));
    // 64 MiB is a loose bound on purpose: the server can hand data to the socket buffers that the
    // client never reads. It only has to show that the sending stopped.
    EXPECT_LT(cloud.stream(0).bytesSent(), qint64(64) << 20);
}

// The limit itself still fits: 262144 bytes pass and 262145 do not, with a declared length as well
// as chunked. The last two rows never end, so they finish only if the client stops reading by
// itself.
INSTANTIATE_TEST_SUITE_P(
    Table, RouteAnswerLimit,
    ::testing::Values(RouteLimitCase{"declared, under", kRouteLimit - 1, kRouteLimit - 1, true},
                      RouteLimitCase{"declared, at", kRouteLimit, kRouteLimit, true},
                      RouteLimitCase{"declared, over", kRouteLimit + 1, kRouteLimit + 1, false},
                      RouteLimitCase{"chunked, under", kRouteLimit - 1, std::nullopt, true},
                      RouteLimitCase{"chunked, at", kRouteLimit, std::nullopt, true},
                      RouteLimitCase{"chunked, over", kRouteLimit + 1, std::nullopt, false},
                      RouteLimitCase{"chunked without end", std::nullopt, std::nullopt, false},
                      RouteLimitCase{"without end, declared as 1 GiB", std::nullopt, qint64(1) << 30, false}));

TEST(ApiServiceExchangeTest, ARequestWithoutALimitOfItsOwnTakesTheClients)
{
    VirtualClock clock;
    FakeCloud cloud;
    // The default limit for requests that bring none, small enough for a short body to pass it.
    ApiService api(cloud.url(), QString(), ApiServiceOptions{.clock = &clock, .answerLimits = {.routes = 1000}});
    // 8 + 2000 + 2 = 2010 bytes, over the client's 1000 and under the 4000 that the second request
    // allows itself.
    const QByteArray answer = R"({"pad":")" + QByteArray(2000, 'p') + R"("})";
    cloud.on("GET", "/api/probe", FakeResponse::json(200, answer));

    EXPECT_THROW(waitForTask(api.send(getRequest(kProbe))), AnswerTooLargeError);
    ApiRequest roomier = getRequest(kProbe);
    roomier.answerLimit = 4000;
    EXPECT_EQ(json::dump(waitForTask(api.send(roomier))), answer);
}

TEST(ApiServiceExchangeTest, RequestBodyAndMethodGoOutAsGiven)
{
    VirtualClock clock;
    FakeCloud cloud;
    ApiService api(cloud.url(), QStringLiteral("tok"), ApiServiceOptions{.clock = &clock});
    cloud.on("PATCH", "/api/projects/p1", FakeResponse::json(200, R"({"project":{}})"));

    // The members are set in an order that is not alphabetical, and the comparison below expects
    // the same order in the sent bytes. A JSON type that sorts its keys would put "archived"
    // first.
    Json body = Json::object();
    body["name"] = "n";
    body["pinned"] = true;
    // A member that is false must still be sent, not left out as if it were unset.
    body["archived"] = false;
    ApiRequest request;
    request.method = "PATCH";
    request.path = QStringList{QStringLiteral("api"), QStringLiteral("projects"), QStringLiteral("p1")};
    request.body = json::dump(body);
    // Extra headers are added after the usual set and do not replace it, unlike an exact list.
    request.extraHeaders = {{"X-Kelvra-Device-ID", "dev-1"}};
    waitForTask(api.send(request));

    const FakeRequest &sent = cloud.lastRequest();
    EXPECT_EQ(sent.method, QByteArray("PATCH"));
    EXPECT_EQ(sent.body, QByteArray(R"({"name":"n","pinned":true,"archived":false})"));
    EXPECT_EQ(chosenHeaders(sent), (FakeHeaders{{"Authorization", "Bearer tok"},
                                                {"Content-Type", "application/json; charset=utf-8"},
                                                {"X-Kelvra-Distribution", "direct"},
                                                {"X-Kelvra-Device-ID", "dev-1"}}));
}

TEST(ApiServiceTest, RefreshAuthTokenAsksTheProviderAndSwallowsItsFailure)
{
    VirtualClock clock;
    // Without a provider there is nothing to ask, and the answer is false. The temporary client
    // lives until the end of the full expression, so it is still there while the task runs.
    EXPECT_FALSE(waitForTask(ApiService(QStringLiteral("https://c.example"), QString(), ApiServiceOptions{.clock = &clock})
                                 .refreshAuthToken()));

    int calls = 0;
    bool fail = false;
    // The provider is a coroutine with captures by reference. They live in the lambda object and
    // not in the coroutine's frame, so that object must outlast each call, and the two variables
    // must outlast the client.
    ApiService api(QStringLiteral("https://c.example"), QString(),
                   ApiServiceOptions{.authRefreshProvider = [&]() -> QCoro::Task<bool> {
                                         ++calls;
                                         if (fail)
                                             throw StateError(QStringLiteral("refresh failed"));
                                         co_return true;
                                     },
                                     .clock = &clock});
    EXPECT_TRUE(waitForTask(api.refreshAuthToken()));
    fail = true;
    // The provider's exception does not reach the caller; it comes back as false, the same as
    // having no provider.
    EXPECT_FALSE(waitForTask(api.refreshAuthToken()));
    // Each refresh asked the provider anew: the first success was not remembered.
    EXPECT_EQ(calls, 2);
}

} // namespace
