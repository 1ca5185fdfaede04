// The kernel-fixes self-test as the built program runs it: the loopback
// build against the development cloud, signed in through the keychain, its
// configuration stored through the program's own stores, Claude Code played
// by the fake ACP agent. The cloud fails to show the new session's profile,
// so the run ends in the carry-over stage and must still undo what it did.

#include "support/fake_acp_agent.h"
#include "support/kernel_fixes_program.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace {

class KernelFixesLoopbackProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const QString started = program.start();
        ASSERT_TRUE(started.isEmpty()) << started.toStdString();
        const QString signedIn = program.storeDesktopLogin();
        ASSERT_TRUE(signedIn.isEmpty()) << signedIn.toStdString();
    }

    // Claude Code is the fake agent, which refuses its greeting: the model
    // list is the program's own fallback list.
    QList<std::pair<QString, QString>> fakeClaudeVariables()
    {
        QList<std::pair<QString, QString>> variables;
        const EnvironmentMap agentVariables = agent.variables();
        for (auto it = agentVariables.cbegin(); it != agentVariables.cend(); ++it)
            variables.append({it.key(), it.value()});
        variables.append({{QStringLiteral("PATH"), folder.filePath(QStringLiteral("empty-path"))},
                          {QStringLiteral("TOVIRA_CLAUDE_PATH"), QString()},
                          {QStringLiteral("TOVIRA_NODE_PATH"), FakeAcpAgent::program()},
                          {QStringLiteral("TOVIRA_CLAUDE_ACP_PATH"),
                           folder.write(QStringLiteral("acp/dist/index.js"), "//")}});
        return variables;
    }

    TempDir folder;
    LoopbackProgram program{{QStringLiteral("--fault"), QStringLiteral("GET /api/sessions/*/agent-profile=fail:500")}};
    FakeAcpAgent agent{QStringLiteral(R"({"expect":"initialize"}
{"reply":{"error":{"code":-32603,"message":"no agent here"}}}
)")};
};

TEST_F(KernelFixesLoopbackProgramTest, ACarryOverFailureWritesItsDocumentAndLeavesTheAccountAsItWas)
{
    // An endpoint nobody listens on: the program reads it, and Claude Code's
    // catalogue fetch from it fails at once. The keys are secrets: the
    // document, compared whole, shows neither.
    const QString endpointStored = storeKernelFixesConfiguration(
        program, {QStringLiteral("endpoint"), QStringLiteral("http://127.0.0.1:9/v1"),
                  QStringLiteral("endpoint-program-secret"), QStringLiteral("m")});
    ASSERT_TRUE(endpointStored.isEmpty()) << endpointStored.toStdString();
    const QString keyStored =
        storeKernelFixesConfiguration(program, {QStringLiteral("claude-key"), QStringLiteral("sk-ant-program-secret")});
    ASSERT_TRUE(keyStored.isEmpty()) << keyStored.toStdString();

    const ProgramRun run = runKernelFixesProgram(program, fakeClaudeVariables());

    EXPECT_EQ(run.exitCode, 1) << run.output.toStdString();
    ASSERT_TRUE(run.document) << run.output.toStdString();
    const Json expected{{"ok", false},
                        {"configured_endpoint", "http://127.0.0.1:9/v1"},
                        {"saved_endpoint_key", true},
                        {"saved_claude_key", true},
                        {"claude_signed_in", true},
                        {"claude_model_count", 4},
                        {"selected_model", "sonnet"},
                        {"desktop_signed_in", true},
                        {"error", "injected failure"},
                        {"account_default_restored", true},
                        {"isolated_session_count", 2},
                        {"isolated_sessions_cleaned", true},
                        {"stage", "last_selected_model"},
                        {"finished_at", ""}};
    EXPECT_EQ(kernelFixesDocumentWithoutEndTime(*run.document), expected) << run.document->dump(2);

    const Json sessions = asKernelFixesAccount(program, "GET", QStringLiteral("/api/sessions"));
    EXPECT_TRUE(sessions["sessions"].empty()) << sessions.dump(2);
    const Json restored = asKernelFixesAccount(program, "GET", QStringLiteral("/api/agent-default"))["profile"];
    EXPECT_EQ(restored["kernel_type"], "codex") << restored.dump(2);
    EXPECT_EQ(restored["model_id"], "");
}

} // namespace
