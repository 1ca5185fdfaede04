// The kernel-fixes self-test passing as the built program: the loopback
// build signed in through the keychain, the saved Claude key stored through
// the program's own stores, the real Claude ACP adapter (the pinned npm
// package under Node.js) started by the program with the environment it
// passes on, its model the development cloud's scripted gateway.

#include "real_agent_install.h"
#include "real_codex_fixture.h"

#include "support/event_loop.h"
#include "support/kernel_fixes_program.h"
#include "support/temp_dir.h"

#include <QtCore/QDir>

#include <gtest/gtest.h>

namespace {

class RealKernelFixesLoopbackProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        acp = realClaudeAcp();
        if (!acp.entry.isAvailable())
            GTEST_SKIP() << acp.entry.unavailableReason.toStdString();
        const QString started = program.start();
        ASSERT_TRUE(started.isEmpty()) << started.toStdString();
        const QString signedIn = program.storeDesktopLogin();
        ASSERT_TRUE(signedIn.isEmpty()) << signedIn.toStdString();
        // A stored key is how Claude Code counts as signed in here, and the
        // key the gateway takes.
        const QString keyStored =
            storeKernelFixesConfiguration(program, {QStringLiteral("claude-key"), QStringLiteral("sk-ant-fake")});
        ASSERT_TRUE(keyStored.isEmpty()) << keyStored.toStdString();
    }

    // What the program passes on to Claude Code: the installed adapter, the
    // cloud's gateway as its model server, a home of the run's own (so that
    // whatever it leaves running can be found), nothing of the machine's
    // proxies or Claude settings.
    QList<std::pair<QString, QString>> claudeVariables()
    {
        QList<std::pair<QString, QString>> variables;
        const EnvironmentMap independent = machineIndependentEnvironment();
        for (auto it = independent.cbegin(); it != independent.cend(); ++it)
            variables.append({it.key(), it.value()});
        QDir().mkpath(claudeHome);
        variables.append({{QStringLiteral("HOME"), claudeHome},
                          {QStringLiteral("TOVIRA_NODE_PATH"), acp.node},
                          {QStringLiteral("TOVIRA_CLAUDE_ACP_PATH"), acp.entry.path},
                          {QStringLiteral("TOVIRA_CLAUDE_PATH"), QString()},
                          {QStringLiteral("ANTHROPIC_BASE_URL"), LoopbackProgram::cloudUrl()},
                          {QStringLiteral("ANTHROPIC_AUTH_TOKEN"), QString()},
                          // Empty, it would make Claude Code keep its backups
                          // in the program's working folder.
                          {QStringLiteral("CLAUDE_CONFIG_DIR"), claudeHome + QStringLiteral("/.claude")},
                          {QStringLiteral("DISABLE_AUTOUPDATER"), QStringLiteral("1")},
                          {QStringLiteral("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"), QStringLiteral("1")},
                          {QStringLiteral("IS_SANDBOX"), QStringLiteral("1")}});
        return variables;
    }

    void scriptModel(const Json &replies)
    {
        const DevCloudAnswer scripted =
            program.cloud().admin("POST", QStringLiteral("/devcloud/model-script"), Json{{"replies", replies}});
        ASSERT_EQ(scripted.status, 200) << scripted.body.toStdString();
    }

    RealClaudeAcp acp;
    TempDir folder;
    QString claudeHome = folder.filePath(QStringLiteral("claude-home"));
    LoopbackProgram program;
};

} // namespace

TEST_F(RealKernelFixesLoopbackProgramTest, AToolUsingTurnPassesEveryCheckAndLeavesTheAccountAsItWas)
{
    // The turn runs in the scratch folder, so a relative command reaches
    // its files.
    const Json command{{"command", "cat input.txt > output.txt"}, {"description", "Copy the marker"}};
    scriptModel(Json::array({Json{{"kind", "tool_call"}, {"name", "Bash"}, {"arguments", command.dump()},
                                  {"call_id", "toolu_1"}},
                             Json{{"kind", "text"}, {"deltas", Json::array({"TOVIRA_KIRO", "_KEY_OK"})}}}));

    const ProgramRun run = runKernelFixesProgram(program, claudeVariables());

    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    ASSERT_TRUE(run.document) << run.output.toStdString();
    Json document = kernelFixesDocumentWithoutEndTime(*run.document);
    // The count is the adapter's list as this version of Claude Code gives
    // it; the choice among them is the test's.
    EXPECT_GT(json::integerOr(document, "claude_model_count", 0), 0) << run.document->dump(2);
    document["claude_model_count"] = 0;
    const Json expected{{"ok", true},
                        {"configured_endpoint", ""},
                        {"saved_endpoint_key", false},
                        {"saved_claude_key", true},
                        {"claude_signed_in", true},
                        {"claude_model_count", 0},
                        {"selected_model", "sonnet"},
                        {"desktop_signed_in", true},
                        {"new_session_inherits_model", true},
                        {"claude_turn_completed", true},
                        {"claude_tools_verified", true},
                        {"local_render_verified", true},
                        {"production_message_verified", true},
                        {"account_default_restored", true},
                        {"isolated_session_count", 2},
                        {"isolated_sessions_cleaned", true},
                        {"stage", "claude_tools_and_sync"},
                        {"finished_at", ""}};
    EXPECT_EQ(document, expected) << run.document->dump(2);

    EXPECT_TRUE(asKernelFixesAccount(program, "GET", QStringLiteral("/api/sessions"))["sessions"].empty());
    const Json restored = asKernelFixesAccount(program, "GET", QStringLiteral("/api/agent-default"))["profile"];
    EXPECT_EQ(restored["kernel_type"], "codex") << restored.dump(2);
    // Claude Code ran with the home the program passed on (it keeps its
    // state there), and ends with the program; a moment for its last
    // children to go.
    EXPECT_FALSE(QDir(claudeHome).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
    EXPECT_TRUE(waitUntil([&] { return processesWithHome(claudeHome).isEmpty(); }, std::chrono::seconds(10)));
}
