#pragma once

#include "agent_kernel/acp/memory_devin_session_store.h"
#include "agent_kernel/claude/claude_kernel_adapter.h"
#include "agent_kernel/claude/claude_transcript.h"
#include "core/memory_credential_store.h"
#include "core/preference_store.h"
#include "core/virtual_clock.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"

#include "support/event_loop.h"
#include "support/fake_acp_agent.h"
#include "support/json_fixture.h"
#include "support/kernel_recorder.h"
#include "support/kernel_test_views.h"
#include "support/temp_dir.h"

#include <QtCore/QDir>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

// The handshake every scenario of a fresh agent begins with; the agent
// announces steering.
inline const QString kClaudeHandshake = QStringLiteral(
    R"({"expect":"initialize","params":{"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false},"clientInfo":{"name":"tovira","title":"Tovira","version":"1.1.126"}}}
{"reply":{"result":{"protocolVersion":1,"agentInfo":{"name":"claude-agent-acp","version":"0.101.0"},"_meta":{"steering":{"supported":true}}}}}
)");

// A new agent session "acp-1" in the turn's working folder, already in the
// bypass mode, with a model and an effort option.
inline const QString kClaudeNewSession = QStringLiteral(
    R"({"expect":"session/new","params":{"cwd":"@CWD@","mcpServers":[]}}
{"reply":{"result":{"sessionId":"acp-1","configOptions":[{"id":"mode","currentValue":"bypassPermissions","options":[{"value":"default"},{"value":"bypassPermissions"}]},{"id":"model","currentValue":"default","options":[{"value":"default","name":"Default"},{"value":"opus","name":"Opus"}]},{"id":"effort","currentValue":"medium","options":[{"value":"low"},{"value":"medium"},{"value":"high"}]}]}}}
)");

inline const QString kClaudePromptAnswered = QStringLiteral(R"({"expect":"session/prompt"}
{"reply":{"result":{"stopReason":"end_turn"}}}
)");

// An adapter over the fake ACP agent (started as Node.js with an adapter
// entry) on a virtual clock, with what it publishes and its diagnostic
// records collected. Scenarios may use "@CWD@" for the turn's working folder.
// No API key and no base URL are stored unless a test puts them there.
class ClaudeKernelAdapterTest : public ::testing::Test, protected KernelRecorder {
protected:
    ClaudeKernelAdapterTest() { QDir().mkpath(cwd()); }

    void TearDown() override { finishAdapterTest(adapter.get(), *this, log.get()); }

    QString cwd() const { return folder.filePath(QStringLiteral("work")); }
    QString projectsRoot() const { return folder.filePath(QStringLiteral("projects")); }

    QString fill(QString scenario) const { return scenario.replace(QStringLiteral("@CWD@"), cwd()); }

    void create(const QString &scenario, bool handshake = true)
    {
        agent = std::make_unique<FakeAcpAgent>(fill(handshake ? kClaudeHandshake + scenario : scenario));
        ClaudeProcessLauncher launcher;
        launcher.extraEnvironment = agent->variables();
        QDir().mkpath(folder.filePath(QStringLiteral("empty-path")));
        launcher.extraEnvironment.insert(QStringLiteral("PATH"), folder.filePath(QStringLiteral("empty-path")));
        launcher.extraEnvironment.insert(QStringLiteral("HOME"), folder.filePath(QStringLiteral("home")));
        launcher.extraEnvironment.insert(QStringLiteral("USERPROFILE"), QString());
        launcher.extraEnvironment.insert(QStringLiteral("APPDATA"), QString());
        launcher.extraEnvironment.insert(QStringLiteral("TOVIRA_CLAUDE_PATH"), QString());
        launcher.extraEnvironment.insert(QStringLiteral("TOVIRA_NODE_PATH"), FakeAcpAgent::program());
        launcher.extraEnvironment.insert(QStringLiteral("TOVIRA_CLAUDE_ACP_PATH"),
                                         folder.write(QStringLiteral("acp/dist/index.js"), "//"));
        log = std::make_unique<AgentDiagnosticLogService>(clock, EnvironmentMap{}, folder.filePath(QStringLiteral("logs")));
        const QString root = projectsRoot();
        ClaudeKernelAdapterOptions options{.launcher = launcher, .clock = &clock, .fetchGatewayModels = gatewayModels};
        options.transcriptReader = [root, reads = transcriptReads](QString acpSessionId, DateTime since) {
            ++*reads;
            return claude_kernel::readEndedTurnFromTranscript(std::move(acpSessionId), since, root);
        };
        adapter = std::make_unique<ClaudeKernelAdapter>(*log, credentials, preferences, store, options);
        listenTo(*adapter, *log);
    }

    // The adapter's entry script, as the fake agent sees it in its arguments.
    QString entry() const { return folder.filePath(QStringLiteral("acp/dist/index.js")); }

    KernelTurnRequest request(const QString &sessionId = QStringLiteral("session-1")) const
    {
        return helloTurn(sessionId, cwd());
    }

    void storeBinding(const QString &acpSessionId)
    {
        waitForTask(store->write(DevinSessionBinding{QStringLiteral("session-1"), acpSessionId, cwd()}));
    }

    std::optional<DevinSessionBinding> binding() { return waitForTask(store->read(QStringLiteral("session-1"))); }

    std::vector<Json> received(const char *method) const { return messagesWithMethod(agent->received(), method); }

    bool waitForReceived(const char *method, std::size_t count = 1)
    {
        return waitUntil([&] { return received(method).size() >= count; });
    }

    // The agent starts recorded so far (not the command-line runs).
    std::size_t agentStarts() const
    {
        std::size_t starts = 0;
        for (const Json &launch : agent->launches())
            starts += launch.value("mode", Json()) == Json("agent") ? 1 : 0;
        return starts;
    }

    TempDir folder;
    VirtualClock clock;
    MemoryCredentialStore credentials;
    MemoryPreferenceStore preferences;
    std::shared_ptr<MemoryDevinSessionStore> store = std::make_shared<MemoryDevinSessionStore>();
    std::unique_ptr<FakeAcpAgent> agent;
    std::unique_ptr<AgentDiagnosticLogService> log;
    std::unique_ptr<ClaudeKernelAdapter> adapter;
    // The gateway's model list, when a test sets it before create().
    std::function<QCoro::Task<QStringList>(QString baseUrl, QString apiKey)> gatewayModels;
    // How often a stall check read the transcript: counted when the check
    // begins, inside the tick that starts it.
    std::shared_ptr<int> transcriptReads = std::make_shared<int>(0);
};
