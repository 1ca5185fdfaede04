/*
 * Drives one Devin turn against a fake agent process, then restarts the session, checking what the
 * process was given and what was stored. A written scenario fixes the messages the agent expects
 * and answers. Environment overrides lead the kernel to that agent, so they are set before the
 * kernel is made. The turn leaves a binding in the in-memory preferences, and the restart takes it
 * away again.
 */
#include "services/execution_host/replies/acp_reply_kernel.h"

#include "core/memory_credential_store.h"
#include "core/preference_store.h"
#include "core/virtual_clock.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"

#include "agent_kernel/devin/devin_kernel_adapter_fixture.h"
#include "support/environment_override.h"
#include "support/event_loop.h"
#include "support/fake_acp_agent.h"
#include "support/kernel_test_views.h"
#include "support/scripted_agent_kernel.h"
#include "support/temp_dir.h"
#include "support/text_fixture.h"

#include <QtCore/QDir>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <list>

// The host's Devin kernel over the fake ACP agent, started as the Devin CLI
// through the process environment: each chat session gets its own agent,
// which sees the session in its environment and keeps its binding under the
// session's own key.
TEST(AcpReplyKernelTest, ADevinSessionRunsItsOwnAgentWithTheSessionEnvironmentAndScopedBinding)
{
    TempDir folder;
    const QString cwd = folder.filePath(QStringLiteral("work"));
    QDir().mkpath(cwd);
    QString scenario = kDevinHandshake + kDevinNewSession + QStringLiteral(R"({"expect":"session/prompt"}
{"reply":{"result":{"stopReason":"end_turn"}}}
)");
    // replace() edits the scenario in place, so the folder the agent expects in the handshake is
    // the one the turn is started with below.
    FakeAcpAgent agent(scenario.replace(QStringLiteral("@CWD@"), cwd));
    EnvironmentOverride appData("APPDATA", folder.filePath(QStringLiteral("appdata")).toUtf8());
    EnvironmentOverride devinPath("KELVRA_DEVIN_PATH", FakeAcpAgent::program().toUtf8());
    // A std::list never moves its elements as it grows, so each constData() pointer handed to an
    // override stays valid. The names are declared first and therefore outlive the overrides that
    // were given them.
    std::list<QByteArray> names;
    std::list<EnvironmentOverride> agentVariables;
    const EnvironmentMap variables = agent.variables();
    for (auto it = variables.cbegin(); it != variables.cend(); ++it) {
        names.push_back(it.key().toUtf8());
        agentVariables.emplace_back(names.back().constData(), it.value().toUtf8());
    }

    VirtualClock clock;
    MemoryCredentialStore credentials;
    MemoryPreferenceStore preferences;
    AgentDiagnosticLogService log(clock, EnvironmentMap{}, folder.filePath(QStringLiteral("logs")));
    const std::shared_ptr<SessionScopedKernel> kernel = AcpReplyKernel::makeSessionScopedKernel(
        AiKernel::devin, std::make_shared<ScriptedAgentKernel>(AiKernel::devin),
        AcpSessionKernelServices{&log, &credentials, &preferences, &clock});

    // Two waits are needed: the first ends when the turn has started and yields the handle, the
    // second when the agent's end_turn reply has completed it.
    const KernelTurnHandle handle = waitForTask(kernel->startTurn(helloTurn(QStringLiteral("s1"), cwd)));
    EXPECT_EQ(waitForTask(handle.completion.task()).status, q("completed"));
    ASSERT_EQ(agent.launches().size(), 1);
    const Json environment = agent.launches()[0]["environment"];
    EXPECT_EQ(environment.value("TOVIRA_SESSION_ID", ""), "s1");
    EXPECT_EQ(environment.value("DEVIN_PERMISSION_MODE", ""), "dangerous");
    // Comparing the whole key list also proves that the session left exactly one binding under
    // this prefix.
    EXPECT_EQ(preferences.keys(QStringLiteral("tovira.devin_session_bindings")),
              QStringList{q("tovira.devin_session_bindings.czE")});
    EXPECT_EQ(waitForTask(AcpReplyKernel::storedAcpSessionId(preferences, AiKernel::devin, QStringLiteral("s1"))),
              q("acp-1"));

    // A restart ends the agent and forgets its binding.
    waitForTask(kernel->restartSession(QStringLiteral("s1")));
    EXPECT_EQ(waitForTask(AcpReplyKernel::storedAcpSessionId(preferences, AiKernel::devin, QStringLiteral("s1"))),
              QString());
    // The runtimes stop before the check for leftover child processes, and the log is flushed
    // last, while its folder still exists.
    waitForTask(kernel->stopRuntimes());
    EXPECT_TRUE(waitUntilChildrenReaped());
    waitForTask(log.whenWritten());
}
