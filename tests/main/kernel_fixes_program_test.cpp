// The kernel-fixes self-test as the built program runs it: the loopback
// build against the development cloud, signed in through the keychain, its
// configuration stored through the program's own stores, Claude Code played
// by the fake ACP agent. The cloud fails to show the new session's profile,
// so the run ends in the carry-over stage and must still undo what it did.

#include "core/json.h"

#include "support/dev_cloud_process.h"
#include "support/fake_acp_agent.h"
#include "support/loopback_program.h"
#include "support/temp_dir.h"

#include <QtCore/QRegularExpression>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// The stored keys; the document, compared whole, shows neither.
const QString kKernelFixProgramClaudeKey = QStringLiteral("sk-ant-program-secret");
const QString kKernelFixProgramEndpointKey = QStringLiteral("endpoint-program-secret");

class KernelFixesLoopbackProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const QString started = program.start();
        ASSERT_TRUE(started.isEmpty()) << started.toStdString();
        const QString signedIn = program.storeDesktopLogin();
        ASSERT_TRUE(signedIn.isEmpty()) << signedIn.toStdString();
    }

    void storeConfiguration(const QStringList &arguments)
    {
        const ProgramRun written =
            program.runHelper(QStringLiteral(TOVIRA_KERNEL_FIXES_CONFIGURATION_WRITER), arguments, {});
        ASSERT_EQ(written.exitCode, 0) << written.output.toStdString();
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

    Json asAccount(const QByteArray &method, const QString &path)
    {
        DevCloudProcess &cloud = program.cloud();
        return cloud.sendAs(json::text(cloud.signIn(), "token"), method, path).json();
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
    // catalogue fetch from it fails at once.
    storeConfiguration({QStringLiteral("endpoint"), QStringLiteral("http://127.0.0.1:9/v1"),
                        kKernelFixProgramEndpointKey, QStringLiteral("m")});
    storeConfiguration({QStringLiteral("claude-key"), kKernelFixProgramClaudeKey});
    const QString resultPath = folder.filePath(QStringLiteral("results/kernel-fixes.json"));
    QList<std::pair<QString, QString>> variables = fakeClaudeVariables();
    variables.append({{QStringLiteral("KELVRA_HEADLESS_SMOKE_TEST"), QStringLiteral("desktop_kernel_fixes")},
                      {QStringLiteral("KELVRA_HEADLESS_RESULT_PATH"), resultPath}});

    const ProgramRun run = program.run(variables, resultPath);

    EXPECT_EQ(run.exitCode, 1) << run.output.toStdString();
    ASSERT_TRUE(run.document) << run.output.toStdString();
    Json document = *run.document;
    const QString finishedAt = json::text(document, "finished_at");
    EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(\d{3})?Z$)"))
                    .match(finishedAt)
                    .hasMatch())
        << finishedAt.toStdString();
    document["finished_at"] = "";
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
    EXPECT_EQ(document, expected) << run.document->dump(2);

    const Json sessions = asAccount("GET", QStringLiteral("/api/sessions"));
    EXPECT_TRUE(sessions["sessions"].empty()) << sessions.dump(2);
    const Json restored = asAccount("GET", QStringLiteral("/api/agent-default"))["profile"];
    EXPECT_EQ(restored["kernel_type"], "codex") << restored.dump(2);
    EXPECT_EQ(restored["model_id"], "");
}

} // namespace
