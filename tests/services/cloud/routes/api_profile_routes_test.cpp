#include "services/cloud/routes/api_profile_routes.h"

#include "core/errors.h"
#include "core/virtual_clock.h"
#include "services/cloud/api_request_exception.h"
#include "services/cloud/api_service.h"

#include "support/counting_network_client.h"
#include "support/event_loop.h"
#include "support/fake_cloud.h"
#include "support/json_fixture.h"

#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <functional>

namespace {

template<typename T>
QCoro::Task<void> discard(QCoro::Task<T> task)
{
    co_await task;
}

QCoro::Task<void> discard(QCoro::Task<void> task)
{
    co_await task;
}

using RouteCall = std::function<QCoro::Task<void>(ApiService &)>;

KernelModelOption sampleOption()
{
    KernelModelOption option;
    option.id = QStringLiteral("swe-1");
    option.displayName = QStringLiteral("SWE 1");
    option.description = QStringLiteral("fast");
    option.defaultReasoningEffort = QStringLiteral("medium");
    option.supportedReasoningEfforts = {QStringLiteral("low"), QStringLiteral("medium")};
    option.inputModalities = {QStringLiteral("text")};
    option.isDefault = true;
    return option;
}

struct RouteCase {
    const char *name;
    RouteCall call;
    const char *method;
    const char *path;  // as sent, percent-encoded
    const char *body;  // the exact JSON text; "" for no body
    bool ownConnection;
};

void PrintTo(const RouteCase &c, std::ostream *os)
{
    *os << c.name;
}

class ProfileRoute : public ::testing::TestWithParam<RouteCase> {
protected:
    ProfileRoute()
        : api(cloud.url(), QString(),
              ApiServiceOptions{.userTokenProvider = [] { return std::optional<QString>(QStringLiteral("tok")); },
                                .client = &shared,
                                .clock = &clock})
    {
    }

    VirtualClock clock;
    FakeCloud cloud;
    CountingNetworkClient shared;
    const int &sharedReplies = shared.finishedReplies;
    ApiService api;
};

TEST_P(ProfileRoute, SendsItsRequest)
{
    const RouteCase &c = GetParam();
    cloud.on(c.method, QString::fromUtf8(c.path), FakeResponse::json(200, "{}"));

    waitForTask(c.call(api));

    ASSERT_EQ(cloud.requestCount(), 1);
    const FakeRequest &request = cloud.lastRequest();
    EXPECT_EQ(request.method, QByteArray(c.method));
    EXPECT_EQ(request.path, QByteArray(c.path));
    EXPECT_EQ(request.rawQuery, QByteArray());
    // Byte comparison: the keys must go out in their documented order.
    EXPECT_EQ(request.body, QByteArray(c.body));
    EXPECT_EQ(request.header("Authorization"), QByteArray("Bearer tok"));
    EXPECT_EQ(request.header("Content-Type"), QByteArray("application/json; charset=utf-8"));
    EXPECT_EQ(request.header("X-Kelvra-Distribution"), QByteArray("direct"));
    EXPECT_EQ(sharedReplies, c.ownConnection ? 0 : 1);
}

TEST_P(ProfileRoute, GivesUpAfterFifteenSeconds)
{
    const RouteCase &c = GetParam();
    cloud.on(c.method, QString::fromUtf8(c.path), FakeResponse::stalled());

    const auto outcome = startTask(c.call(api));
    ASSERT_TRUE(cloud.waitForRequests(1));
    clock.advance(14999ms);
    drainEvents();
    EXPECT_FALSE(outcome->done);
    clock.advance(1ms);
    ASSERT_TRUE(waitUntil([&] { return outcome->done; }));
    EXPECT_THROW(std::rethrow_exception(outcome->error), TimeoutError);
}

INSTANTIATE_TEST_SUITE_P(
    Routes, ProfileRoute,
    ::testing::Values(
        RouteCase{"GetSessionProfile",
                  [](ApiService &api) { return discard(getSessionAgentProfile(api, QStringLiteral("s/1"))); }, "GET",
                  "/api/sessions/s%2F1/agent-profile", "", true},
        RouteCase{"UpdateSessionProfile",
                  [](ApiService &api) {
                      return discard(updateSessionAgentProfile(
                          api, QStringLiteral("s1"), AiKernel::codex, QStringLiteral(" codex "),
                          QStringLiteral(" gpt-5 "), {.reasoningEffort = QStringLiteral(" high "), .revision = 7}));
                  },
                  "PUT", "/api/sessions/s1/agent-profile",
                  R"({"kernel_type":"codex","model_source":"codex","model_id":"gpt-5","reasoning_effort":"high","revision":7})",
                  true},
        RouteCase{"UpdateSessionProfileWithoutEffortOrRevision",
                  [](ApiService &api) {
                      return discard(updateSessionAgentProfile(api, QStringLiteral("s1"), AiKernel::kelvra,
                                                               QStringLiteral("kelvra"), QStringLiteral("m1")));
                  },
                  "PUT", "/api/sessions/s1/agent-profile",
                  R"({"kernel_type":"kelvra","model_source":"kelvra","model_id":"m1","reasoning_effort":""})", true},
        RouteCase{"GetAccountDefault", [](ApiService &api) { return discard(getAccountAgentDefault(api)); }, "GET",
                  "/api/agent-default", "", true},
        RouteCase{"UpdateAccountDefault",
                  [](ApiService &api) {
                      return discard(updateAccountAgentDefault(api, AiKernel::claudeCode, QStringLiteral("claude_code "),
                                                               QStringLiteral(" opus"), QStringLiteral(""), 3));
                  },
                  "PUT", "/api/agent-default",
                  R"({"kernel_type":"claude_code","model_source":"claude_code","model_id":"opus","reasoning_effort":"","revision":3})",
                  true},
        RouteCase{"UpdateAccountDefaultWithoutRevision",
                  [](ApiService &api) {
                      return discard(updateAccountAgentDefault(api, AiKernel::antigravity, QStringLiteral("antigravity"),
                                                               QStringLiteral("g"), QStringLiteral("low")));
                  },
                  "PUT", "/api/agent-default",
                  R"({"kernel_type":"antigravity","model_source":"antigravity","model_id":"g","reasoning_effort":"low"})",
                  true},
        RouteCase{"PublishKernelCatalog",
                  [](ApiService &api) {
                      return discard(upsertWorkerKernelCatalog(api, QStringLiteral(" w1 "), AiKernel::devin,
                                                               QStringLiteral(" logged_in "), {sampleOption()}));
                  },
                  "POST", "/api/workers/kernel-catalogs",
                  R"({"worker_id":"w1","kernel_type":"devin","runtime_version":"","auth_state":"logged_in","catalog":[)"
                  R"({"id":"swe-1","display_name":"SWE 1","description":"fast","default_reasoning_effort":"medium",)"
                  R"("supported_reasoning_efforts":["low","medium"],"input_modalities":["text"],"is_default":true,"hidden":false}]})",
                  true},
        RouteCase{"PublishEmptyKernelCatalog",
                  [](ApiService &api) {
                      return discard(upsertWorkerKernelCatalog(api, QStringLiteral("w1"), AiKernel::codex,
                                                               QStringLiteral("logged_out"), {}));
                  },
                  "POST", "/api/workers/kernel-catalogs",
                  R"({"worker_id":"w1","kernel_type":"codex","runtime_version":"","auth_state":"logged_out","catalog":[]})",
                  true},
        RouteCase{"GetToviraModels", [](ApiService &api) { return discard(getToviraModels(api)); }, "GET",
                  "/api/llm/models", "", false},
        RouteCase{"ReportRuntimeUpdate",
                  [](ApiService &api) {
                      return discard(reportCodexRuntimeUpdate(
                          api, {.deviceId = QStringLiteral(" d1 "), .version = QStringLiteral(" 0.5.0 "),
                                .platform = QStringLiteral(" Linux "), .state = QStringLiteral("Failed"),
                                .errorCode = QStringLiteral(" E_HASH "), .clientVersion = QStringLiteral(" 1.2 ")}));
                  },
                  "POST", "/api/runtime/codex/report",
                  R"({"device_id":"d1","version":"0.5.0","platform":"linux","state":"failed","error_code":"E_HASH","client_version":"1.2"})",
                  false},
        RouteCase{"ReportRuntimeUpdateWithoutErrorCode",
                  [](ApiService &api) {
                      return discard(reportCodexRuntimeUpdate(
                          api, {.deviceId = QStringLiteral("d1"), .version = QStringLiteral("0.5.0"),
                                .platform = QStringLiteral("windows"), .state = QStringLiteral(" INSTALLED "),
                                .errorCode = QStringLiteral("  ")}));
                  },
                  "POST", "/api/runtime/codex/report",
                  R"({"device_id":"d1","version":"0.5.0","platform":"windows","state":"installed"})", false},
        RouteCase{"UploadClientDiagnostics",
                  [](ApiService &api) {
                      const JsonObject report(jsonFixture(R"({"report_id":"r1","kind":"crash","n":1.0})"));
                      return discard(uploadClientDiagnostics(api, QStringLiteral(" d1 "), {report}));
                  },
                  "POST", "/api/v1/client-diagnostics",
                  R"({"device_id":"d1","reports":[{"report_id":"r1","kind":"crash","n":1.0}]})", false},
        RouteCase{"DeleteStreamSession",
                  [](ApiService &api) {
                      return discard(deleteDiagnosticStreamSession(api, QStringLiteral(" session_stream_smoke_7 ")));
                  },
                  "DELETE", "/api/diagnostics/stream-sessions/session_stream_smoke_7", "", false}),
    [](const ::testing::TestParamInfo<RouteCase> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Answers.

struct RoutesFixture : ::testing::Test {
    RoutesFixture()
        : api(cloud.url(), QString(),
              ApiServiceOptions{.userTokenProvider = [this] { return token; }, .clock = &clock})
    {
    }

    std::optional<QString> token = QStringLiteral("tok");
    VirtualClock clock;
    FakeCloud cloud;
    ApiService api;
};

using ProfileAnswerTest = RoutesFixture;

TEST_F(ProfileAnswerTest, ReadReturnsCatalogsAndSaveReadsOnlyTheProfile)
{
    const QByteArray answer = R"({"profile":{"session_id":"s1","kernel_type":"codex","model_source":"codex",
        "model_id":"gpt-5","reasoning_effort":"high","revision":8},
        "catalogs":{"codex":{"auth_state":"logged_in","catalog":[{"id":"gpt-5"}]}}})";
    cloud.on("GET", "/api/sessions/s1/agent-profile", FakeResponse::json(200, answer));
    cloud.on("PUT", "/api/sessions/s1/agent-profile", FakeResponse::json(200, answer));

    const SessionAgentProfileState read = waitForTask(getSessionAgentProfile(api, QStringLiteral("s1")));
    EXPECT_EQ(read.sessionId, QStringLiteral("s1"));
    EXPECT_EQ(read.kernel, AiKernel::codex);
    EXPECT_EQ(read.modelId, QStringLiteral("gpt-5"));
    EXPECT_EQ(read.reasoningEffort, QStringLiteral("high"));
    EXPECT_EQ(read.revision, 8);
    ASSERT_TRUE(read.codexCatalog.has_value());
    EXPECT_TRUE(read.codexCatalog->isSignedIn());

    const SessionAgentProfileState saved = waitForTask(updateSessionAgentProfile(
        api, QStringLiteral("s1"), AiKernel::codex, QStringLiteral("codex"), QStringLiteral("gpt-5")));
    SessionAgentProfileState expected = read;
    expected.codexCatalog.reset();
    EXPECT_EQ(saved, expected);
}

TEST_F(ProfileAnswerTest, AccountDefaultReadsProfileAndCatalogs)
{
    const QByteArray answer = R"({"profile":{"kernel_type":"devin","model_source":"devin","model_id":"swe-1",
        "reasoning_effort":"","revision":2},"catalogs":{"devin":{"auth_state":"logged_out","catalog":[]}}})";
    cloud.on("GET", "/api/agent-default", FakeResponse::json(200, answer));
    cloud.on("PUT", "/api/agent-default", FakeResponse::json(200, answer));

    const AccountAgentDefaultState read = waitForTask(getAccountAgentDefault(api));
    EXPECT_EQ(read.kernel, AiKernel::devin);
    EXPECT_EQ(read.modelId, QStringLiteral("swe-1"));
    EXPECT_EQ(read.revision, 2);
    EXPECT_TRUE(read.devinCatalog.has_value());
    EXPECT_EQ(waitForTask(updateAccountAgentDefault(api, AiKernel::devin, QStringLiteral("devin"),
                                                    QStringLiteral("swe-1"), QString(), 1)),
              read);
}

TEST_F(ProfileAnswerTest, StaleRevisionRaisesTheCloudsConflict)
{
    cloud.on("PUT", "/api/sessions/s1/agent-profile",
             FakeResponse::json(409, R"({"error":"session AI profile changed on another device"})"));

    try {
        waitForTask(updateSessionAgentProfile(api, QStringLiteral("s1"), AiKernel::codex, QStringLiteral("codex"),
                                              QStringLiteral("gpt-5"), {.revision = 4}));
        FAIL() << "the save passed";
    } catch (const ApiRequestException &error) {
        EXPECT_EQ(error.statusCode(), 409);
        EXPECT_EQ(error.message(), QStringLiteral("session AI profile changed on another device"));
        // Repeating the same stale save cannot succeed; the caller rereads.
        EXPECT_FALSE(error.retryable());
    }
    EXPECT_EQ(cloud.lastRequest().json()["revision"], 4);
}

TEST_F(ProfileAnswerTest, ModelListIsTrimmedDeduplicatedAndKeepsFirstOrder)
{
    struct Case {
        const char *answer;
        QStringList expected;
    };
    const Case cases[] = {
        {R"({"models":["gpt-a"," gpt-a ","","gpt-b"]})", {QStringLiteral("gpt-a"), QStringLiteral("gpt-b")}},
        {R"({"models":[" b ",null,"a","b"]})", {QStringLiteral("b"), QStringLiteral("a")}},
        {R"({})", {}},
        {R"({"models":"gpt-a"})", {}},
    };
    for (const Case &c : cases) {
        cloud.on("GET", "/api/llm/models", FakeResponse::json(200, c.answer));
        EXPECT_EQ(waitForTask(getToviraModels(api)), c.expected) << c.answer;
    }
}

TEST_F(ProfileAnswerTest, DiagnosticsResultJoinsAcceptedAndDuplicateIds)
{
    struct Case {
        const char *answer;
        QSet<QString> expected;
    };
    const Case cases[] = {
        {R"({"accepted":["r1"],"duplicate":[" r2 ",""]})", {QStringLiteral("r1"), QStringLiteral("r2")}},
        {R"({"accepted":"r1","duplicate":["r2"]})", {QStringLiteral("r2")}},
        {R"({"ok":true})", {}},
    };
    const JsonObject report(jsonFixture(R"({"report_id":"r1"})"));
    for (const Case &c : cases) {
        cloud.on("POST", "/api/v1/client-diagnostics", FakeResponse::json(200, c.answer));
        EXPECT_EQ(waitForTask(uploadClientDiagnostics(api, QStringLiteral("d1"), {report})), c.expected) << c.answer;
    }
}

// ---------------------------------------------------------------------------
// Calls that end before any request.

TEST(ProfileRoutesWithoutRequestTest, RefuseOrSkipBeforeSending)
{
    const JsonObject report(jsonFixture(R"({"report_id":"r1"})"));
    const CodexRuntimeUpdateReport runtimeReport{.deviceId = QStringLiteral("d1"), .version = QStringLiteral("1"),
                                                 .platform = QStringLiteral("linux"), .state = QStringLiteral("ok")};
    struct Case {
        const char *name;
        std::optional<QString> userToken;
        QString fallbackToken;
        RouteCall call;
        const char *error; // "" when the call completes
    };
    const Case cases[] = {
        // The fallback token does not count, and the 401 comes before the
        // empty list is looked at.
        {"DiagnosticsWithoutUser", std::nullopt, QStringLiteral("fb"),
         [](ApiService &api) { return discard(uploadClientDiagnostics(api, QStringLiteral("d1"), {})); },
         "account required"},
        {"DiagnosticsWithoutReports", QStringLiteral("tok"), QString(),
         [](ApiService &api) { return discard(uploadClientDiagnostics(api, QStringLiteral("d1"), {})); }, ""},
        {"DiagnosticsWithBlankDevice", QStringLiteral("tok"), QString(),
         [&](ApiService &api) { return discard(uploadClientDiagnostics(api, QStringLiteral("  "), {report})); }, ""},
        {"RuntimeReportWithoutAnyToken", QStringLiteral("  "), QStringLiteral(" "),
         [&](ApiService &api) { return discard(reportCodexRuntimeUpdate(api, runtimeReport)); }, ""},
        {"DeleteOtherSession", QStringLiteral("tok"), QString(),
         [](ApiService &api) { return discard(deleteDiagnosticStreamSession(api, QStringLiteral("s_stream_smoke_1"))); },
         "sessionId: must begin with \"session_stream_smoke_\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VirtualClock clock;
        FakeCloud cloud;
        const std::optional<QString> userToken = c.userToken;
        ApiService api(cloud.url(), c.fallbackToken,
                       ApiServiceOptions{.userTokenProvider = [userToken] { return userToken; }, .clock = &clock});
        const std::optional<QString> error = waitForError(c.call(api));
        EXPECT_EQ(error.value_or(QString()), QString::fromUtf8(c.error));
        drainEvents();
        EXPECT_EQ(cloud.requestCount(), 0);
    }
}

TEST(ProfileRoutesWithoutRequestTest, ErrorKindsBeforeSending)
{
    VirtualClock clock;
    FakeCloud cloud;
    ApiService api(cloud.url(), QStringLiteral("fb"), ApiServiceOptions{.clock = &clock});
    try {
        waitForTask(uploadClientDiagnostics(api, QStringLiteral("d1"), {}));
        FAIL() << "the upload passed";
    } catch (const ApiRequestException &error) {
        EXPECT_EQ(error.statusCode(), 401);
    }
    EXPECT_THROW(waitForTask(deleteDiagnosticStreamSession(api, QStringLiteral("sess_1"))), ArgumentError);
    // The runtime report goes out on the fallback token alone.
    cloud.on("POST", "/api/runtime/codex/report", FakeResponse::json(200, "{}"));
    waitForTask(reportCodexRuntimeUpdate(api, {.deviceId = QStringLiteral("d1"), .version = QStringLiteral("1"),
                                               .platform = QStringLiteral("linux"), .state = QStringLiteral("ok")}));
    ASSERT_EQ(cloud.requestCount(), 1);
    EXPECT_EQ(cloud.lastRequest().header("Authorization"), QByteArray("Bearer fb"));
}

} // namespace
