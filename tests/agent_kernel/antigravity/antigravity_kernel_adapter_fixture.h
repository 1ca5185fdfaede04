#pragma once

#include "agent_kernel/acp/memory_devin_session_store.h"
#include "agent_kernel/antigravity/antigravity_kernel_adapter.h"
#include "core/memory_credential_store.h"
#include "core/virtual_clock.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"

#include "support/event_loop.h"
#include "support/fake_acp_agent.h"
#include "support/kernel_recorder.h"
#include "support/kernel_test_views.h"
#include "support/temp_dir.h"

#include <QtCore/QDir>
#include <QtCore/QFile>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

// The handshake every start of the server begins with.
inline const QString kAgyHandshake = QStringLiteral(
    R"({"expect":"initialize","params":{"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false},"clientInfo":{"name":"tovira","title":"Tovira","version":"1.1.131"}}}
{"reply":{"result":{"protocolVersion":1,"agentInfo":{"name":"agy","version":"1.0"}}}}
)");

// A new ACP session "acp-1" in the turn's working folder, put in the "yolo"
// mode.
inline const QString kAgyNewSession = QStringLiteral(
    R"({"expect":"session/new","params":{"cwd":"@CWD@","mcpServers":[]}}
{"reply":{"result":{"sessionId":"acp-1"}}}
{"expect":"session/set_config_option","params":{"sessionId":"acp-1","configId":"mode","value":"yolo"}}
{"reply":{"result":{}}}
)");

// An adapter over the fake ACP agent (started as the Antigravity server) on
// a virtual clock, with what it publishes and its diagnostic records
// collected. The Gemini home and the temporary root lie in the test's
// folder (the launcher's files may be written before the adapter is made);
// no proxy is configured and no CLI credential is found. Scenarios
// may use "@CWD@" for the turn's working folder and "@TEMP@" for the
// system's temporary folder (the probes' folder).
class AntigravityKernelAdapterTest : public ::testing::Test, protected KernelRecorder {
protected:
    AntigravityKernelAdapterTest()
    {
        QDir().mkpath(cwd());
        launcher.extraEnvironment.insert(QStringLiteral("GEMINI_HOME"), folder.filePath(QStringLiteral("gemini")));
        launcher.extraEnvironment.insert(QStringLiteral("LOCALAPPDATA"), folder.filePath(QStringLiteral("local")));
        launcher.cliCredentialReader = [] { return std::optional<QByteArray>(); };
        launcher.serverLister = [] { return std::optional<QSet<qint64>>(QSet<qint64>{}); };
    }

    void TearDown() override { finishAdapterTest(adapter.get(), *this, log.get()); }

    QString cwd() const { return folder.filePath(QStringLiteral("work")); }

    QString fill(QString scenario) const
    {
        return scenario.replace(QStringLiteral("@CWD@"), cwd())
            .replace(QStringLiteral("@TEMP@"), QDir::toNativeSeparators(QDir::tempPath()));
    }

    // Each scenario is one start of the server, the handshake put first.
    void create(const QStringList &starts)
    {
        agent = std::make_unique<FakeAcpAgent>(fill(kAgyHandshake + starts.value(0)));
        for (int launch = 1; launch < starts.size(); ++launch)
            agent->setScenarioOfLaunch(launch, fill(kAgyHandshake + starts[launch]));
        launcher.extraEnvironment.insert(agent->variables());
        for (const char *name : {"TOVIRA_AGY_HTTPS_PROXY", "HTTPS_PROXY", "https_proxy"})
            launcher.extraEnvironment.insert(QString::fromLatin1(name), QString());
        launcher.extraEnvironment.insert(QStringLiteral("TOVIRA_AGY_ACP_PATH"), FakeAcpAgent::program());
        log = std::make_unique<AgentDiagnosticLogService>(clock, EnvironmentMap{}, folder.filePath(QStringLiteral("logs")));
        adapter = std::make_unique<AntigravityKernelAdapter>(
            *log, credentials, store, AntigravityKernelAdapterOptions{.launcher = launcher, .clock = &clock});
        listenTo(*adapter, *log);
    }

    // The server's own sign-in, as its files show it.
    void signInOnDisk(const char *authType = "oauth-personal") const
    {
        QDir().mkpath(launcher.serverFolder());
        QFile token(launcher.tokenPath());
        EXPECT_TRUE(token.open(QIODevice::WriteOnly));
        token.write(R"({"client_id":"client","refresh_token":"r"})");
        QFile settings(launcher.settingsPath());
        EXPECT_TRUE(settings.open(QIODevice::WriteOnly));
        settings.write(QByteArray(R"({"auth":{"type":")") + authType + "\"}}");
    }

    KernelTurnRequest request(const QString &sessionId = QStringLiteral("session-1")) const
    {
        return helloTurn(sessionId, cwd());
    }

    std::vector<Json> received(const char *method) const { return messagesWithMethod(agent->received(), method); }

    bool waitForReceived(const char *method, std::size_t count = 1)
    {
        return waitUntil([&] { return received(method).size() >= count; });
    }

    TempDir folder;
    VirtualClock clock;
    MemoryCredentialStore credentials;
    std::shared_ptr<MemoryDevinSessionStore> store = std::make_shared<MemoryDevinSessionStore>();
    AntigravityProcessLauncher launcher;
    std::unique_ptr<FakeAcpAgent> agent;
    std::unique_ptr<AgentDiagnosticLogService> log;
    std::unique_ptr<AntigravityKernelAdapter> adapter;
};
