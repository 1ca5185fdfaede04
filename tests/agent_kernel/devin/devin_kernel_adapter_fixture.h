#pragma once

#include "agent_kernel/acp/memory_devin_session_store.h"
#include "agent_kernel/devin/devin_kernel_adapter.h"
#include "core/memory_credential_store.h"
#include "core/virtual_clock.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"

#include "support/environment_override.h"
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

// The handshake every scenario of a fresh agent begins with.
inline const QString kDevinHandshake = QStringLiteral(
    R"({"expect":"initialize","params":{"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":true,"writeTextFile":true},"terminal":false},"clientInfo":{"name":"tovira","title":"Tovira","version":"1.1.126"}}}
{"reply":{"result":{"protocolVersion":1,"agentInfo":{"name":"devin","version":"2.0"},"authMethods":[{"id":"devin-web"},{"id":"devin-browser"}]}}}
)");

// A new agent session "acp-1" in the turn's working folder, without
// configuration options or modes.
inline const QString kDevinNewSession = QStringLiteral(
    R"({"expect":"session/new","params":{"cwd":"@CWD@","mcpServers":[]}}
{"reply":{"result":{"sessionId":"acp-1"}}}
)");

// An adapter over the fake ACP agent (started as the Devin CLI) on a virtual
// clock, with what it publishes and its diagnostic records collected. The
// agent's process and the file system run on real time. Scenarios may use
// "@CWD@" for the turn's working folder. The Devin CLI's credentials file lies in
// the test's folder, and no API key is stored, unless a test puts one there.
class DevinKernelAdapterTest : public ::testing::Test, protected KernelRecorder {
protected:
    DevinKernelAdapterTest() { QDir().mkpath(cwd()); }

    void TearDown() override { finishAdapterTest(adapter.get(), *this, log.get()); }

    QString cwd() const { return folder.filePath(QStringLiteral("work")); }
    QString credentialsFile() const { return folder.filePath(QStringLiteral("appdata/devin/credentials.toml")); }

    QString fill(QString scenario) const { return scenario.replace(QStringLiteral("@CWD@"), cwd()); }

    void create(const QString &scenario, bool handshake = true)
    {
        agent = std::make_unique<FakeAcpAgent>(fill(handshake ? kDevinHandshake + scenario : scenario));
        DevinProcessLauncher launcher;
        launcher.extraEnvironment = agent->variables();
        launcher.extraEnvironment.insert(QStringLiteral("KELVRA_DEVIN_PATH"), FakeAcpAgent::program());
        log = std::make_unique<AgentDiagnosticLogService>(clock, EnvironmentMap{}, folder.filePath(QStringLiteral("logs")));
        adapter = std::make_unique<DevinKernelAdapter>(*log, credentials, store,
                                                       DevinKernelAdapterOptions{.launcher = launcher, .clock = &clock});
        listenTo(*adapter, *log);
    }

    KernelTurnRequest request(const QString &sessionId = QStringLiteral("session-1")) const
    {
        return helloTurn(sessionId, cwd());
    }

    void storeBinding(const QString &acpSessionId)
    {
        waitForTask(store->write(DevinSessionBinding{QStringLiteral("session-1"), acpSessionId, cwd()}));
    }

    // The messages the agent read whose method is `method`.
    std::vector<Json> received(const char *method) const { return messagesWithMethod(agent->received(), method); }

    bool waitForReceived(const char *method, std::size_t count = 1)
    {
        return waitUntil([&] { return received(method).size() >= count; });
    }

    TempDir folder;
    EnvironmentOverride appData{"APPDATA", folder.filePath(QStringLiteral("appdata")).toUtf8()};
    VirtualClock clock;
    MemoryCredentialStore credentials;
    std::shared_ptr<MemoryDevinSessionStore> store = std::make_shared<MemoryDevinSessionStore>();
    std::unique_ptr<FakeAcpAgent> agent;
    std::unique_ptr<AgentDiagnosticLogService> log;
    std::unique_ptr<DevinKernelAdapter> adapter;
};
