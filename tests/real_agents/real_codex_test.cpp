#include "real_codex_fixture.h"

#include "agent_kernel/codex/codex_process_launcher.h"
#include "agent_kernel/codex/codex_protocol.h"
#include "agent_kernel/codex/codex_rpc_client.h"
#include "agent_kernel/codex/process_codex_rpc_transport.h"
#include "core/json.h"

#include "support/environment_override.h"
#include "support/json_fixture.h"

#include <QtCore/QFileInfo>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace {

std::string text(const Json &value, const char *key)
{
    const Json *member = json::member(value, key);
    return member && member->is_string() ? member->get<std::string>() : std::string();
}

// The real "codex app-server" started by our launcher and driven through our
// transport and client, with a Codex home and a working folder of the test.
class RealCodexTest : public RealCodexFixture {
protected:
    ~RealCodexTest() override
    {
        try {
            if (client)
                waitForTask(client->close(), kRealWatchdog);
        } catch (...) {
            ADD_FAILURE() << "closing the client failed: " << errorMessage(std::current_exception()).toStdString();
        }
    }

    // Starts the app server with the given config.toml and completes the
    // handshake.
    void start(const QByteArray &config = kQuietConfig)
    {
        const CodexProcessLauncher launcher = launcherWithConfig(config);
        client = std::make_unique<CodexRpcClient>(waitForTask(launcher.launch(), kRealWatchdog));
        subscriptions.push_back(client->notifications().listen(
            [this](const CodexRpcNotification &value) { notifications.push_back(value); }));
        subscriptions.push_back(client->serverRequests().listen(
            [this](const CodexRpcServerRequest &value) { serverRequests.push_back(value); }));
        waitForTask(client->initialize(QStringLiteral("0.1.0")), kRealWatchdog);
    }

    Json request(const char *method, const Json &params)
    {
        return waitForTask(client->request(QString::fromLatin1(method), JsonObject(params)), kRealWatchdog).json();
    }

    // Starts a thread in the working folder; gives its id.
    std::string startThread(const char *approvalPolicy = codex_protocol::value::approvalPolicyNever,
                            const char *sandbox = codex_protocol::value::sandboxDangerFullAccess)
    {
        const Json started = request(codex_protocol::method::threadStart,
                                     {{"cwd", workFolder().toStdString()},
                                      {"approvalPolicy", approvalPolicy},
                                      {"sandbox", sandbox}});
        const std::string id = text(started.value("thread", Json::object()), "id");
        EXPECT_FALSE(id.empty()) << started.dump();
        return id;
    }

    // Starts a turn with one text input; gives the turn's id.
    std::string startTurn(const std::string &threadId, const char *prompt)
    {
        const Json started = request(codex_protocol::method::turnStart,
                                     {{"threadId", threadId},
                                      {"input", Json::array({{{"type", "text"}, {"text", prompt}}})}});
        return text(started.value("turn", Json::object()), "id");
    }

    // The first notification with the method, after waiting for it.
    std::optional<CodexRpcNotification> waitForNotification(const char *method)
    {
        const QString name = QString::fromLatin1(method);
        std::optional<CodexRpcNotification> found;
        waitUntil(
            [&] {
                for (const CodexRpcNotification &notification : notifications) {
                    if (notification.method == name) {
                        found = notification;
                        return true;
                    }
                }
                return false;
            },
            kRealWatchdog);
        return found;
    }

    // The finished turn from "turn/completed"; fails the test without one.
    Json completedTurn()
    {
        const auto completed = waitForNotification(codex_protocol::notification::turnCompleted);
        if (!completed) {
            ADD_FAILURE() << "no turn/completed; stderr: " << client->stderrTail().toStdString();
            return Json::object();
        }
        return completed->params.json().value("turn", Json::object());
    }

    // The agent message deltas in the order they arrived.
    std::string deltas() const
    {
        std::string joined;
        for (const CodexRpcNotification &notification : notifications) {
            if (notification.method == QLatin1String(codex_protocol::notification::agentMessageDelta))
                joined += text(notification.params.json(), "delta");
        }
        return joined;
    }

    std::unique_ptr<CodexRpcClient> client;
    std::vector<BroadcastSubscription> subscriptions;
    std::vector<CodexRpcNotification> notifications;
    std::vector<CodexRpcServerRequest> serverRequests;
};

} // namespace

TEST_F(RealCodexTest, HandshakeThenAccountReadReportsNoSignIn)
{
    start();
    ASSERT_TRUE(client->isInitialized());

    const Json account = request(codex_protocol::method::accountRead, Json::object());
    EXPECT_TRUE(account.contains("account")) << account.dump();
    EXPECT_TRUE(account.value("account", Json()).is_null()) << account.dump();
    EXPECT_EQ(account.value("requiresOpenaiAuth", false), true) << account.dump();
}

TEST_F(RealCodexTest, ModelListGivesTheBuiltInCatalogueOffline)
{
    start();

    const Json models = request(codex_protocol::method::modelList,
                                {{"limit", codex_protocol::value::modelListLimit}, {"includeHidden", false}});
    const Json data = models.value("data", Json());
    ASSERT_TRUE(data.is_array()) << models.dump();
    ASSERT_FALSE(data.empty());
    for (const Json &model : data) {
        EXPECT_FALSE(text(model, "id").empty()) << model.dump();
        EXPECT_TRUE(model.value("supportedReasoningEfforts", Json()).is_array()) << model.dump();
    }
}

TEST_F(RealCodexTest, ThreadStartOpensAThreadInTheWorkingFolderUnderOurHome)
{
    FakeModelServer server;
    start(fakeProviderConfig(server));

    const Json started = request(codex_protocol::method::threadStart,
                                 {{"cwd", workFolder().toStdString()},
                                  {"approvalPolicy", codex_protocol::value::approvalPolicyNever},
                                  {"sandbox", codex_protocol::value::sandboxDangerFullAccess}});
    const Json thread = started.value("thread", Json::object());
    EXPECT_FALSE(text(thread, "id").empty()) << started.dump();
    EXPECT_EQ(text(started, "cwd"), workFolder().toStdString()) << started.dump();
    EXPECT_EQ(text(started, "model"), "fake-model") << started.dump();
    EXPECT_EQ(text(started, "modelProvider"), "fake") << started.dump();
    EXPECT_EQ(text(thread.value("status", Json::object()), "type"), "idle") << started.dump();
    // The transcript lies in the home the launcher handed to the child.
    const QString path = QString::fromStdString(text(thread, "path"));
    EXPECT_TRUE(path.startsWith(codexHome() + QLatin1Char('/'))) << path.toStdString();
    // Starting a thread does not call the model.
    EXPECT_TRUE(server.responsesRequests().isEmpty());
}

TEST_F(RealCodexTest, TextTurnStreamsTheFakeModelsDeltas)
{
    // Whatever the machine says about proxies and OpenAI, the child talks to
    // the fake model server directly with the test's key.
    const QByteArray deadEnd = "http://127.0.0.1:9";
    const EnvironmentOverride overrides[] = {
        {"HTTP_PROXY", deadEnd},       {"HTTPS_PROXY", deadEnd},    {"ALL_PROXY", deadEnd},
        {"http_proxy", deadEnd},       {"https_proxy", deadEnd},    {"all_proxy", deadEnd},
        {"NO_PROXY", "example.com"},   {"no_proxy", "example.com"}, {"OPENAI_BASE_URL", deadEnd + "/v1"},
        {"OPENAI_API_KEY", "machine-key"}, {"CODEX_API_KEY", "machine-key"}};
    FakeModelServer server;
    server.script({FakeModelReply::text({QStringLiteral("Hello"), QStringLiteral(", real"), QStringLiteral(" Codex.")})});
    start(fakeProviderConfig(server));
    const std::string threadId = startThread();

    const std::string turnId = startTurn(threadId, "Say hello");
    const Json turn = completedTurn();

    EXPECT_EQ(text(turn, "id"), turnId);
    EXPECT_EQ(text(turn, "status"), "completed") << turn.dump();
    EXPECT_EQ(deltas(), "Hello, real Codex.");
    ASSERT_EQ(server.responsesRequests().size(), 1);
    const FakeRequest call = server.responsesRequests().constFirst();
    EXPECT_EQ(call.header("Authorization").value_or(QByteArray()), "Bearer fake-key");
    const Json body = call.json();
    EXPECT_EQ(text(body, "model"), "fake-model");
    EXPECT_EQ(body.value("stream", false), true);
    EXPECT_NE(body.value("input", Json()).dump().find("Say hello"), std::string::npos) << body.dump();
}

TEST_F(RealCodexTest, EscalatedToolCallAsksForApprovalRunsAndFeedsTheOutputBack)
{
    FakeModelServer server;
    server.script({FakeModelReply::toolCall(
                       QStringLiteral("exec_command"),
                       R"({"cmd":"echo approved-run","sandbox_permissions":"require_escalated","justification":"the test asks"})"),
                   FakeModelReply::text({QStringLiteral("Ran"), QStringLiteral(" it.")})});
    start(fakeProviderConfig(server));
    const std::string threadId = startThread("on-request", "workspace-write");
    startTurn(threadId, "Run the command");

    ASSERT_TRUE(waitUntil([&] { return !serverRequests.empty(); }, kRealWatchdog)) << client->stderrTail().toStdString();
    const CodexRpcServerRequest approval = serverRequests.front();
    EXPECT_EQ(approval.method, QLatin1String(codex_protocol::server_request::commandExecutionRequestApproval));
    const Json decisions = approval.params.json().value("availableDecisions", Json());
    EXPECT_NE(decisions.dump().find("\"accept\""), std::string::npos) << approval.params.json().dump();
    // Nothing runs before the answer.
    EXPECT_EQ(server.responsesRequests().size(), 1);

    waitForTask(client->respond(approval.id, JsonValue(Json{{"decision", "accept"}})), kRealWatchdog);
    const Json turn = completedTurn();

    EXPECT_EQ(text(turn, "status"), "completed") << turn.dump();
    EXPECT_EQ(deltas(), "Ran it.");
    ASSERT_EQ(server.responsesRequests().size(), 2);
    // The second model call carries the command's output for the call.
    const std::string input = server.responsesRequests().at(1).json().value("input", Json()).dump();
    EXPECT_NE(input.find("function_call_output"), std::string::npos) << input;
    EXPECT_NE(input.find("call_1"), std::string::npos) << input;
    EXPECT_NE(input.find("approved-run"), std::string::npos) << input;
}

TEST_F(RealCodexTest, InterruptEndsASlowTurnAndDropsTheModelStream)
{
    FakeModelServer server;
    server.script({textUntilCut()});
    start(fakeProviderConfig(server));
    const std::string threadId = startThread();
    const std::string turnId = startTurn(threadId, "Talk slowly");
    ASSERT_TRUE(waitForNotification(codex_protocol::notification::agentMessageDelta));

    request(codex_protocol::method::turnInterrupt, {{"threadId", threadId}, {"turnId", turnId}});
    const Json turn = completedTurn();

    EXPECT_EQ(text(turn, "id"), turnId);
    EXPECT_EQ(text(turn, "status"), "interrupted") << turn.dump();
    EXPECT_TRUE(waitUntil([&] { return !server.isStreaming(); }, kRealWatchdog));
    EXPECT_EQ(server.responsesRequests().size(), 1);
}

TEST_F(RealCodexTest, ModelErrorStatusFailsTheTurnWithoutRetrying)
{
    FakeModelServer server;
    server.script({FakeModelReply::error(500)});
    start(fakeProviderConfig(server));
    const std::string threadId = startThread();
    startTurn(threadId, "Fail please");

    const Json turn = completedTurn();

    EXPECT_EQ(text(turn, "status"), "failed") << turn.dump();
    EXPECT_FALSE(text(turn.value("error", Json::object()), "message").empty()) << turn.dump();
    EXPECT_EQ(server.responsesRequests().size(), 1);
    EXPECT_TRUE(deltas().empty());
}
