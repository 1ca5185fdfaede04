// The kernel-fixes self-test passing from end to end: the real Claude ACP
// adapter (the pinned npm package under Node.js) runs the probe turn against
// the development cloud's model gateway, the turn's tool writes the output
// file, and the reply reaches the local view and the cloud's copy of the
// probe session; afterwards the account is as it was.

#include "services/self_test/desktop_kernel_fixes_smoke.h"

#include "agent_kernel/claude/claude_account.h"
#include "core/credential_store.h"
#include "services/cloud/auth_service.h"
#include "services/self_test/self_test_desktop_login.h"

#include "real_agent_install.h"
#include "real_codex_fixture.h"

#include "support/dev_cloud_process.h"
#include "support/event_loop.h"
#include "support/map_keychain.h"
#include "support/self_test_login_options.h"
#include "support/temp_dir.h"

#include <QtCore/QDir>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

class RealKernelFixesSmokeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        acp = realClaudeAcp();
        if (!acp.entry.isAvailable())
            GTEST_SKIP() << acp.entry.unavailableReason.toStdString();
        ASSERT_TRUE(cloud.start()) << cloud.error().toStdString();
        std::unique_ptr<SelfTestDesktopLogin> first = login();
        ASSERT_EQ(waitForTask(first->auth().login(cloud.account(), cloud.password()), kRealWatchdog), std::nullopt);
        // The key the gateway takes; a stored key is how Claude Code counts
        // as signed in here.
        waitForTask(first->credentials().write(QString::fromLatin1(ClaudeAccount::kApiKeyEntry),
                                               QStringLiteral("sk-ant-fake")));
        first->dispose();
    }

    std::unique_ptr<SelfTestDesktopLogin> login()
    {
        return std::make_unique<SelfTestDesktopLogin>(selfTestLoginOptions(folder, cloud.url(), keychain));
    }

    DesktopKernelFixSmokeSetup setup()
    {
        const QString home = folder.filePath(QStringLiteral("home"));
        QDir().mkpath(home);
        DesktopKernelFixSmokeSetup made;
        made.cloudBaseUrl = cloud.url();
        made.login = [this] { return login(); };
        made.claudeLauncher.extraEnvironment = machineIndependentEnvironment();
        made.claudeLauncher.extraEnvironment.insert({
            {QStringLiteral("HOME"), home},
            {QStringLiteral("USERPROFILE"), QString()},
            {QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config")},
            {QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data")},
            {QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/cache")},
            {QStringLiteral("TOVIRA_NODE_PATH"), acp.node},
            {QStringLiteral("TOVIRA_CLAUDE_ACP_PATH"), acp.entry.path},
            {QStringLiteral("TOVIRA_CLAUDE_PATH"), QString()},
            {QStringLiteral("ANTHROPIC_BASE_URL"), cloud.url()},
            {QStringLiteral("ANTHROPIC_AUTH_TOKEN"), QString()},
            // Empty, it would make Claude Code keep its backups in the
            // test's working folder.
            {QStringLiteral("CLAUDE_CONFIG_DIR"), home + QStringLiteral("/.claude")},
            {QStringLiteral("DISABLE_AUTOUPDATER"), QStringLiteral("1")},
            {QStringLiteral("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"), QStringLiteral("1")},
            {QStringLiteral("IS_SANDBOX"), QStringLiteral("1")},
        });
        made.agentEventDatabase = folder.filePath(QStringLiteral("support/agent_events.db"));
        return made;
    }

    void scriptModel(const Json &replies)
    {
        const DevCloudAnswer scripted =
            cloud.admin("POST", QStringLiteral("/devcloud/model-script"), Json{{"replies", replies}});
        ASSERT_EQ(scripted.status, 200) << scripted.body.toStdString();
    }

    Json asAccount(const QByteArray &method, const QString &path)
    {
        return cloud.sendAs(json::text(cloud.signIn(), "token"), method, path).json();
    }

    RealClaudeAcp acp;
    TempDir folder;
    DevCloudProcess cloud;
    std::shared_ptr<MapKeychain> keychain = std::make_shared<MapKeychain>();
};

} // namespace

TEST_F(RealKernelFixesSmokeTest, AToolUsingTurnPassesEveryCheckAndLeavesTheAccountAsItWas)
{
    // The turn runs in the scratch folder, so a relative command reaches
    // its files.
    const Json command{{"command", "cat input.txt > output.txt"}, {"description", "Copy the marker"}};
    scriptModel(Json::array({Json{{"kind", "tool_call"}, {"name", "Bash"}, {"arguments", command.dump()},
                                  {"call_id", "toolu_1"}},
                             Json{{"kind", "text"}, {"deltas", Json::array({"TOVIRA_KIRO", "_KEY_OK"})}}}));

    const Json document = waitForTask(runDesktopKernelFixSmokeDocument(setup()), 4 * kRealWatchdog);

    QStringList keys;
    for (const auto &[key, value] : document.items())
        keys << QString::fromStdString(key);
    EXPECT_EQ(keys, (QStringList{"ok", "configured_endpoint", "saved_endpoint_key", "saved_claude_key",
                                 "claude_signed_in", "claude_model_count", "selected_model", "desktop_signed_in",
                                 "new_session_inherits_model", "claude_turn_completed", "claude_tools_verified",
                                 "local_render_verified", "production_message_verified", "account_default_restored",
                                 "isolated_session_count", "isolated_sessions_cleaned", "stage", "finished_at"}))
        << document.dump(2);
    EXPECT_EQ(document["ok"], true) << document.dump(2);
    EXPECT_EQ(document["stage"], "claude_tools_and_sync");
    EXPECT_EQ(document["saved_claude_key"], true);
    EXPECT_EQ(document["claude_turn_completed"], true);
    EXPECT_EQ(document["claude_tools_verified"], true);
    EXPECT_EQ(document["local_render_verified"], true);
    EXPECT_EQ(document["production_message_verified"], true);
    EXPECT_EQ(document["account_default_restored"], true);
    EXPECT_EQ(document["isolated_session_count"], 2);
    EXPECT_EQ(document["isolated_sessions_cleaned"], true);

    EXPECT_TRUE(asAccount("GET", QStringLiteral("/api/sessions"))["sessions"].empty());
    const Json restored = asAccount("GET", QStringLiteral("/api/agent-default"))["profile"];
    EXPECT_EQ(restored["kernel_type"], "codex") << restored.dump(2);
}

// The tool did its work, but the reply is not the marker: the run fails on
// the checks it missed and still cleans up after itself.
TEST_F(RealKernelFixesSmokeTest, AReplyOtherThanTheMarkerFailsTheRenderChecksOnly)
{
    const Json command{{"command", "cat input.txt > output.txt"}, {"description", "Copy the marker"}};
    scriptModel(Json::array({Json{{"kind", "tool_call"}, {"name", "Bash"}, {"arguments", command.dump()},
                                  {"call_id", "toolu_1"}},
                             Json{{"kind", "text"}, {"deltas", Json::array({"Done."})}}}));

    const Json document = waitForTask(runDesktopKernelFixSmokeDocument(setup()), 4 * kRealWatchdog);

    EXPECT_EQ(document["ok"], false) << document.dump(2);
    EXPECT_EQ(document["stage"], "claude_tools_and_sync");
    EXPECT_EQ(document["claude_turn_completed"], true);
    EXPECT_EQ(document["claude_tools_verified"], true);
    EXPECT_EQ(document["local_render_verified"], false);
    EXPECT_EQ(document["production_message_verified"], false);
    EXPECT_EQ(document["error"], "Bad state: Claude tool/render/production verification failed");
    EXPECT_EQ(document["account_default_restored"], true);
    EXPECT_EQ(document["isolated_sessions_cleaned"], true);
    EXPECT_TRUE(asAccount("GET", QStringLiteral("/api/sessions"))["sessions"].empty());
}
