// The real Claude ACP adapter (the pinned npm package under Node.js) driven
// through ClaudeKernelAdapter against the fake model server's Messages API.

#include "agent_kernel/acp/memory_devin_session_store.h"
#include "agent_kernel/claude/claude_kernel_adapter.h"
#include "core/memory_credential_store.h"
#include "core/preference_store.h"
#include "core/virtual_clock.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"

#include "real_agent_install.h"
#include "real_codex_fixture.h"

#include "support/event_loop.h"
#include "devcloud/fake_model_server.h"
#include "support/kernel_recorder.h"
#include "support/kernel_test_views.h"
#include "support/temp_dir.h"

#include <QtCore/QDir>
#include <QtCore/QFile>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <memory>

namespace {

class RealClaudeAdapterTest : public ::testing::Test, protected KernelRecorder {
protected:
    void SetUp() override
    {
        const RealClaudeAcp acp = realClaudeAcp();
        if (!acp.entry.isAvailable())
            GTEST_SKIP() << acp.entry.unavailableReason.toStdString();
        entry = acp.entry.path;
        node = acp.node;
        QDir().mkpath(workFolder());
        QDir().mkpath(home());
        log = std::make_unique<AgentDiagnosticLogService>(clock, EnvironmentMap{}, folder.filePath(QStringLiteral("logs")));
    }

    void TearDown() override
    {
        for (const std::unique_ptr<ClaudeKernelAdapter> &adapter : adapters)
            EXPECT_EQ(waitForError(adapter->dispose(), kRealWatchdog), std::nullopt);
        subscriptions.clear();
        if (log)
            waitForTask(log->whenWritten());
    }

    QString workFolder() const { return folder.filePath(QStringLiteral("work")); }
    QString home() const { return folder.filePath(QStringLiteral("home")); }

    ClaudeKernelAdapter &makeAdapter(const EnvironmentMap &extra = {})
    {
        ClaudeProcessLauncher launcher;
        launcher.extraEnvironment = machineIndependentEnvironment();
        launcher.extraEnvironment.insert({
            {QStringLiteral("HOME"), home()},
            {QStringLiteral("USERPROFILE"), QString()},
            {QStringLiteral("XDG_CONFIG_HOME"), home() + QStringLiteral("/config")},
            {QStringLiteral("XDG_DATA_HOME"), home() + QStringLiteral("/data")},
            {QStringLiteral("XDG_CACHE_HOME"), home() + QStringLiteral("/cache")},
            {QStringLiteral("TOVIRA_NODE_PATH"), node},
            {QStringLiteral("TOVIRA_CLAUDE_ACP_PATH"), entry},
            {QStringLiteral("TOVIRA_CLAUDE_PATH"), QString()},
            {QStringLiteral("ANTHROPIC_BASE_URL"), server.url()},
            {QStringLiteral("ANTHROPIC_API_KEY"), QStringLiteral("sk-ant-fake")},
            {QStringLiteral("ANTHROPIC_AUTH_TOKEN"), QString()},
            {QStringLiteral("CLAUDE_CONFIG_DIR"), home() + QStringLiteral("/.claude")},
            {QStringLiteral("DISABLE_AUTOUPDATER"), QStringLiteral("1")},
            {QStringLiteral("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"), QStringLiteral("1")},
            {QStringLiteral("IS_SANDBOX"), QStringLiteral("1")},
        });
        launcher.extraEnvironment.insert(extra);
        adapters.push_back(std::make_unique<ClaudeKernelAdapter>(
            *log, credentials, preferences, store, ClaudeKernelAdapterOptions{.launcher = launcher, .clock = &clock}));
        listenTo(*adapters.back(), *log);
        return *adapters.back();
    }

    KernelTurnRequest turn(const QString &commandId, const QString &text) const
    {
        KernelTurnRequest request = helloTurn(QStringLiteral("session-1"), workFolder());
        request.commandId = commandId;
        request.text = text;
        return request;
    }

    QString deltasOf(const QString &turnId) const
    {
        QString text;
        for (const KernelEvent &event : eventsOf(KernelEventKind::agentDelta)) {
            if (event.turnId == turnId)
                text += event.text;
        }
        return text;
    }

    TempDir folder;
    FakeModelServer server;
    VirtualClock clock;
    MemoryCredentialStore credentials;
    MemoryPreferenceStore preferences;
    std::shared_ptr<MemoryDevinSessionStore> store = std::make_shared<MemoryDevinSessionStore>();
    std::unique_ptr<AgentDiagnosticLogService> log;
    std::vector<std::unique_ptr<ClaudeKernelAdapter>> adapters;
    QString entry;
    QString node;
};

} // namespace

TEST_F(RealClaudeAdapterTest, ATextTurnStreamsAndCompletes)
{
    server.script({FakeModelReply::text({QStringLiteral("Hello "), QStringLiteral("from the fake model")})});
    ClaudeKernelAdapter &adapter = makeAdapter();
    const KernelTurnHandle handle = waitForTask(adapter.startTurn(turn(QStringLiteral("cmd-1"), QStringLiteral("Say hello"))), kRealWatchdog);
    const KernelTurnResult result = waitForTask(handle.completion.task(), kRealWatchdog);
    EXPECT_EQ(result.status, QStringLiteral("completed")) << result.error.toStdString();
    EXPECT_TRUE(deltasOf(QStringLiteral("cmd-1")).contains(QStringLiteral("Hello from the fake model")))
        << deltasOf(QStringLiteral("cmd-1")).toStdString();
    ASSERT_GE(server.messagesRequests().size(), 1);
    EXPECT_TRUE(server.messagesRequests()[0].body.contains("Say hello"));
}

TEST_F(RealClaudeAdapterTest, AToolTheModelAsksForIsPermittedByTheAdapterAndItsResultReachesTheModel)
{
    // Run as root outside a sandbox the agent offers no bypass mode: the
    // adapter walks to "acceptEdits" and the agent asks before a command.
    const EnvironmentMap noSandbox{{QStringLiteral("IS_SANDBOX"), QString()}};
    server.script({FakeModelReply::toolCall(QStringLiteral("Bash"),
                                            R"json({"command":"sh -c 'echo real-tool-$((20+22))'","description":"Print a marker"})json",
                                            QStringLiteral("toolu_1")),
                   FakeModelReply::text({QStringLiteral("The command ran.")})});
    ClaudeKernelAdapter &adapter = makeAdapter(noSandbox);
    const KernelTurnHandle handle = waitForTask(adapter.startTurn(turn(QStringLiteral("cmd-1"), QStringLiteral("Run it"))), kRealWatchdog);
    const KernelTurnResult result = waitForTask(handle.completion.task(), kRealWatchdog);
    EXPECT_EQ(result.status, QStringLiteral("completed")) << result.error.toStdString();
    ASSERT_GE(server.messagesRequests().size(), 2);
    // The second call of the loop carries the tool's output.
    EXPECT_TRUE(server.messagesRequests()[1].body.contains("real-tool-42")) << server.messagesRequests()[1].body.toStdString();
    EXPECT_FALSE(eventsOf(KernelEventKind::commandStarted).empty() && eventsOf(KernelEventKind::toolStarted).empty());
    EXPECT_TRUE(recordsOf("approval_auto_cancelled_no_allow_option").empty());
    ASSERT_FALSE(recordsOf("permission_mode_applied").empty());
    EXPECT_EQ(recordsOf("permission_mode_applied")[0]["fields"]["mode"], "acceptEdits");
    // The agent asked before a shell it cannot judge, and the adapter
    // allowed it.
    ASSERT_FALSE(recordsOf("approval_auto_responded").empty());
    EXPECT_FALSE(recordsOf("approval_auto_responded")[0]["fields"]["option_id"].get<std::string>().empty());
}

TEST_F(RealClaudeAdapterTest, AnInterruptMidTurnEndsTheTurnCancelled)
{
    server.script({textUntilCut()});
    ClaudeKernelAdapter &adapter = makeAdapter();
    const KernelTurnHandle handle = waitForTask(adapter.startTurn(turn(QStringLiteral("cmd-1"), QStringLiteral("Talk"))), kRealWatchdog);
    ASSERT_TRUE(waitUntil([&] { return !deltasOf(QStringLiteral("cmd-1")).isEmpty() && server.isStreaming(); }, kRealWatchdog));
    EXPECT_TRUE(waitForTask(adapter.interruptSession(QStringLiteral("session-1")), kRealWatchdog));
    const KernelTurnResult result = waitForTask(handle.completion.task(), kRealWatchdog);
    EXPECT_EQ(result.status, QStringLiteral("cancelled")) << result.error.toStdString();
}

TEST_F(RealClaudeAdapterTest, ASecondAdapterResumesTheSessionFromItsBindingAndDisposeLeavesNoProcess)
{
    server.script({FakeModelReply::text({QStringLiteral("first answer")})});
    ClaudeKernelAdapter &first = makeAdapter();
    const KernelTurnHandle one = waitForTask(first.startTurn(turn(QStringLiteral("cmd-1"), QStringLiteral("Remember"))), kRealWatchdog);
    ASSERT_EQ(waitForTask(one.completion.task(), kRealWatchdog).status, QStringLiteral("completed"));
    EXPECT_FALSE(processesWithHome(home()).isEmpty());
    waitForTask(first.dispose(), kRealWatchdog);
    EXPECT_TRUE(processesWithHome(home()).isEmpty()) << processesWithHome(home()).size();

    ClaudeKernelAdapter &second = makeAdapter();
    const KernelTurnHandle two = waitForTask(second.startTurn(turn(QStringLiteral("cmd-2"), QStringLiteral("Again"))), kRealWatchdog);
    EXPECT_EQ(two.threadId, one.threadId);
    EXPECT_EQ(waitForTask(two.completion.task(), kRealWatchdog).status, QStringLiteral("completed"));
    // Both adapters write to one log, which the recorder hears once per adapter.
    ASSERT_FALSE(recordsOf("session_resumed").empty());
    // The resumed conversation carries the first turn to the model.
    EXPECT_TRUE(server.messagesRequests().constLast().body.contains("first answer"));
}
