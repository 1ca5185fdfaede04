#include "services/self_test/desktop_kernel_fixes_smoke.h"

#include "agent_kernel/claude/claude_account.h"
#include "agent_kernel/claude/claude_kernel_adapter.h"
#include "core/credential_store.h"
#include "core/virtual_clock.h"
#include "models/session_agent_profile_state.h"
#include "services/cloud/auth_service.h"
#include "services/self_test/self_test_desktop_login.h"
#include "services/settings/api_endpoint_service.h"

#include "support/dev_cloud_process.h"
#include "support/event_loop.h"
#include "support/fake_acp_agent.h"
#include "support/json_fixture.h"
#include "support/map_keychain.h"
#include "support/self_test_login_options.h"
#include "support/temp_dir.h"

#include <QtCore/QDir>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace std::chrono_literals;

KernelModelOption kernelFixModel(const char *id, bool isDefault = false)
{
    KernelModelOption model;
    model.id = QString::fromLatin1(id);
    model.isDefault = isDefault;
    return model;
}

struct ProbeModelCase {
    const char *name;
    QList<KernelModelOption> models;
    const char *expected;
};

class KernelFixProbeModelChoice : public ::testing::TestWithParam<ProbeModelCase> {};

TEST_P(KernelFixProbeModelChoice, PrefersSonnetThenTheDefaultThenTheFirst)
{
    EXPECT_EQ(selectKernelFixProbeModel(GetParam().models).id, QString::fromLatin1(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KernelFixProbeModelChoice,
    ::testing::Values(
        ProbeModelCase{"SonnetOverAMarkedDefault", {kernelFixModel("default", true), kernelFixModel("sonnet")}, "sonnet"},
        ProbeModelCase{"TheMarkedDefault", {kernelFixModel("opus"), kernelFixModel("haiku", true)}, "haiku"},
        ProbeModelCase{"TheFirstWithoutADefault", {kernelFixModel("opus"), kernelFixModel("haiku")}, "opus"},
        ProbeModelCase{"SonnetOnlyByItsExactId", {kernelFixModel("claude-sonnet-4"), kernelFixModel("Sonnet")},
                       "claude-sonnet-4"},
        ProbeModelCase{"TheProgramsOwnFallbackList", ClaudeKernelAdapter::fallbackModels(), "sonnet"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(KernelFixProbeModelChoiceTest, AnEmptyListFails)
{
    EXPECT_THROW(selectKernelFixProbeModel({}), StateError);
}

struct DefaultRestoreCase {
    const char *name;
    AiKernel kernel;
    const char *model;
    const char *effort;
    bool restore;
};

class KernelFixDefaultRestore : public ::testing::TestWithParam<DefaultRestoreCase> {};

// Only the test's own change is undone: a default the user moved meanwhile
// stays as the user left it.
TEST_P(KernelFixDefaultRestore, OnlyWhenTheDefaultStillShowsTheProbe)
{
    AccountAgentDefaultState current;
    current.kernel = GetParam().kernel;
    current.modelId = QString::fromLatin1(GetParam().model);
    current.reasoningEffort = QString::fromLatin1(GetParam().effort);
    EXPECT_EQ(kernelFixDefaultNeedsRestore(current, QStringLiteral("sonnet")), GetParam().restore);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KernelFixDefaultRestore,
    ::testing::Values(DefaultRestoreCase{"TheProbesChoice", AiKernel::claudeCode, "sonnet", "", true},
                      DefaultRestoreCase{"AnotherModel", AiKernel::claudeCode, "opus", "", false},
                      DefaultRestoreCase{"AnEffortChosenSince", AiKernel::claudeCode, "sonnet", "high", false},
                      DefaultRestoreCase{"AnotherKernelWithTheSameModelName", AiKernel::codex, "sonnet", "", false},
                      DefaultRestoreCase{"TheModelInAnotherCase", AiKernel::claudeCode, "Sonnet", "", false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(KernelFixResultPathTest, AVariableSetEvenEmptyIsTakenAsItStands)
{
    EXPECT_EQ(desktopKernelFixResultPath({{QStringLiteral("KELVRA_HEADLESS_RESULT_PATH"), QString()}}), QString());
    EXPECT_EQ(desktopKernelFixResultPath({{QStringLiteral("KELVRA_HEADLESS_RESULT_PATH"), QStringLiteral(" a.json ")}}),
              QStringLiteral(" a.json "));
    const QString fallback = desktopKernelFixResultPath({});
    EXPECT_TRUE(fallback.endsWith(QStringLiteral("/tovira-kernel-fixes.json"))) << fallback.toStdString();
    EXPECT_TRUE(fallback.startsWith(QDir::tempPath())) << fallback.toStdString();
}

// The whole test over the development cloud as a real server and the fake
// ACP agent as Claude Code, with a stored sign-in of the test's own.
class DesktopKernelFixSmokeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(cloud.start()) << cloud.error().toStdString();
        // Signed in once, as the program would have left it on this desktop.
        std::unique_ptr<SelfTestDesktopLogin> first = login();
        ASSERT_EQ(waitForTask(first->auth().login(cloud.account(), cloud.password())), std::nullopt);
        first->dispose();
    }

    std::unique_ptr<SelfTestDesktopLogin> login()
    {
        return std::make_unique<SelfTestDesktopLogin>(selfTestLoginOptions(folder, cloud.url(), keychain));
    }

    // A stored Claude key signs Claude Code in; the agent that lists models
    // answers nothing, so the adapter falls back to its fixed list.
    void storeClaudeKey(const QString &key)
    {
        std::unique_ptr<SelfTestDesktopLogin> stores = login();
        waitForTask(stores->credentials().write(QString::fromLatin1(ClaudeAccount::kApiKeyEntry), key));
    }

    DesktopKernelFixSmokeSetup setup(Clock &clock)
    {
        DesktopKernelFixSmokeSetup made;
        made.cloudBaseUrl = cloud.url();
        made.clock = &clock;
        made.login = [this] { return login(); };
        made.claudeLauncher.extraEnvironment = agent.variables();
        for (const auto &[name, value] :
             {std::pair{"PATH", folder.filePath(QStringLiteral("empty-path"))},
              std::pair{"HOME", folder.filePath(QStringLiteral("home"))},
              std::pair{"APPDATA", QString()},
              std::pair{"TOVIRA_CLAUDE_PATH", QString()},
              std::pair{"TOVIRA_NODE_PATH", FakeAcpAgent::program()},
              std::pair{"TOVIRA_CLAUDE_ACP_PATH", folder.write(QStringLiteral("acp/dist/index.js"), "//")}})
            made.claudeLauncher.extraEnvironment.insert(QString::fromLatin1(name), value);
        made.agentEventDatabase = folder.filePath(QStringLiteral("support/agent_events.db"));
        return made;
    }

    Json profileOf(const QString &path)
    {
        const Json signedIn = cloud.signIn();
        return cloud.sendAs(json::text(signedIn, "token"), "GET", path).json()["profile"];
    }

    TempDir folder;
    DevCloudProcess cloud;
    std::shared_ptr<MapKeychain> keychain = std::make_shared<MapKeychain>();
    // An agent that refuses to start: the model list is the adapter's own.
    FakeAcpAgent agent{QStringLiteral(R"({"expect":"initialize"}
{"reply":{"error":{"code":-32603,"message":"no agent here"}}}
)")};
};

TEST_F(DesktopKernelFixSmokeTest, ASignedOutClaudeEndsBeforeAnyCloudChange)
{
    agent.setCliScenario({folder.filePath(QStringLiteral("acp/dist/index.js")), QStringLiteral("--cli"),
                          QStringLiteral("auth"), QStringLiteral("status"), QStringLiteral("--json")},
                         QStringLiteral(R"([{"print":"{\"loggedIn\": false}"}])"));
    const Json document = waitForTask(runDesktopKernelFixSmokeDocument(setup(Clock::system())), 60s);

    EXPECT_EQ(jsonKeys(document),
              (QStringList{"ok", "configured_endpoint", "saved_endpoint_key", "saved_claude_key", "claude_signed_in",
                           "error", "isolated_session_count", "isolated_sessions_cleaned", "stage", "finished_at"}))
        << document.dump(2);
    EXPECT_EQ(document["ok"], false);
    EXPECT_EQ(document["claude_signed_in"], false);
    EXPECT_EQ(document["stage"], "claude_account");
    EXPECT_EQ(document["error"], "Bad state: Claude sign-in unavailable");
    EXPECT_EQ(document["isolated_session_count"], 0);
    EXPECT_EQ(document["isolated_sessions_cleaned"], true);
}

// The cloud fails to show the new session's profile: the run ends in the
// carry-over stage, both probe sessions go, and the account default the
// probe moved is put back; the stored keys never reach the document.
TEST_F(DesktopKernelFixSmokeTest, ACarryOverFailureStillDeletesBothProbesAndRestoresTheDefault)
{
    storeClaudeKey(QStringLiteral("sk-ant-secret-key"));
    {
        std::unique_ptr<SelfTestDesktopLogin> stores = login();
        ApiEndpointService endpoint(stores->preferences(), stores->credentials());
        waitForTask(endpoint.save(QStringLiteral("https://models.example.test/v1"), QStringLiteral("endpoint-secret"),
                                  QStringLiteral("m")));
    }
    cloud.addFault(QStringLiteral("GET /api/sessions/*/agent-profile=fail:500"));
    const Json document = waitForTask(runDesktopKernelFixSmokeDocument(setup(Clock::system())), 60s);

    EXPECT_EQ(jsonKeys(document),
              (QStringList{"ok", "configured_endpoint", "saved_endpoint_key", "saved_claude_key", "claude_signed_in",
                           "claude_model_count", "selected_model", "desktop_signed_in", "error",
                           "account_default_restored", "isolated_session_count", "isolated_sessions_cleaned", "stage",
                           "finished_at"}))
        << document.dump(2);
    EXPECT_EQ(document["ok"], false);
    EXPECT_EQ(document["configured_endpoint"], "https://models.example.test/v1");
    EXPECT_EQ(document["saved_endpoint_key"], true);
    EXPECT_EQ(document["saved_claude_key"], true);
    EXPECT_EQ(document["claude_model_count"], 4);
    EXPECT_EQ(document["selected_model"], "sonnet");
    EXPECT_EQ(document["stage"], "last_selected_model");
    EXPECT_EQ(document["account_default_restored"], true);
    EXPECT_EQ(document["isolated_session_count"], 2);
    EXPECT_EQ(document["isolated_sessions_cleaned"], true);
    EXPECT_FALSE(QString::fromStdString(document.dump()).contains(QStringLiteral("secret"))) << document.dump(2);

    const Json sessions = cloud.sendAs(json::text(cloud.signIn(), "token"), "GET", QStringLiteral("/api/sessions")).json();
    EXPECT_TRUE(sessions["sessions"].empty()) << sessions.dump(2);
    const Json restored = profileOf(QStringLiteral("/api/agent-default"));
    EXPECT_EQ(restored["kernel_type"], "codex") << restored.dump(2);
    EXPECT_EQ(restored["model_id"], "");
}

TEST_F(DesktopKernelFixSmokeTest, TheOuterDeadlineFailsInTheStageItReached)
{
    storeClaudeKey(QStringLiteral("sk-ant-key"));
    // The agent that lists the models never answers its greeting.
    agent.setScenarioOfLaunch(0, QStringLiteral(R"({"expect":"initialize"})"));
    VirtualClock clock;
    DesktopKernelFixSmokeSetup made = setup(clock);
    // Short of the greeting's own limit, so only the deadline falls due.
    made.deadline = 10s;
    auto result = std::make_shared<std::optional<Json>>();
    auto keepResult = [](QCoro::Task<Json> task, std::shared_ptr<std::optional<Json>> into) -> QCoro::Task<void> {
        *into = co_await std::move(task);
    };
    QCoro::Task<void> running = keepResult(runDesktopKernelFixSmokeDocument(std::move(made)), result);

    ASSERT_TRUE(waitUntil([&] { return !agent.received().isEmpty(); }, 30s));
    clock.advance(10s);
    // The clean-up's own waits for the agent to end run on the same clock.
    ASSERT_TRUE(waitUntil(
        [&] {
            clock.advance(1s);
            return result->has_value();
        },
        30s));
    const Json &document = **result;
    EXPECT_EQ(jsonKeys(document),
              (QStringList{"ok", "configured_endpoint", "saved_endpoint_key", "saved_claude_key", "claude_signed_in",
                           "error", "isolated_session_count", "isolated_sessions_cleaned", "stage", "finished_at"}))
        << document.dump(2);
    EXPECT_EQ(document["stage"], "claude_account");
    EXPECT_EQ(document["claude_signed_in"], true);
    EXPECT_TRUE(json::text(document, "error").contains(QStringLiteral("kernel-fixes self-test ran out of time")))
        << document.dump(2);
}

} // namespace
