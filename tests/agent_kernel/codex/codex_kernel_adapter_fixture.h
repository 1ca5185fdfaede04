#pragma once

#include "isolated_codex_launcher.h"

#include "agent_kernel/codex/codex_kernel_adapter.h"
#include "agent_kernel/codex/memory_codex_thread_store.h"
#include "core/virtual_clock.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"

#include "support/event_loop.h"
#include "support/fake_codex_app_server.h"
#include "support/json_fixture.h"
#include "support/kernel_recorder.h"
#include "support/temp_dir.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

// The handshake every scenario of a fresh app server begins with.
inline const QString kHandshake = QStringLiteral(
    R"({"expect":"initialize","params":{"clientInfo":{"name":"kelvra","title":"Tovira","version":"1.1.59"},"capabilities":{"experimentalApi":true}}}
{"reply":{"result":{"userAgent":"fake"}}}
{"expect":"initialized"}
)");

// An adapter over the fake app server on a virtual clock, with its events,
// approval requests and diagnostic records collected. Scenarios may use
// "@CWD@" for the turn's working folder.
class CodexKernelAdapterTest : public ::testing::Test, protected KernelRecorder {
protected:
    void TearDown() override
    {
        if (adapter) {
            EXPECT_EQ(waitForError(adapter->dispose()), std::nullopt);
        }
        subscriptions.clear();
        // A test may have destroyed the adapter before it could wait for them.
        if (log)
            waitForTask(log->whenWritten());
    }

    QString cwd() const { return folder.filePath(QStringLiteral("work")); }

    QString fill(QString scenario) const { return scenario.replace(QStringLiteral("@CWD@"), cwd()); }

    void create(const QString &scenario, bool handshake = true)
    {
        server = std::make_unique<FakeCodexAppServer>(fill(handshake ? kHandshake + scenario : scenario));
        CodexProcessLauncher launcher = isolatedLauncher(folder);
        launcher.environment.insert(server->variables());
        launcher.executable = FakeCodexAppServer::program();
        log = std::make_unique<AgentDiagnosticLogService>(clock, EnvironmentMap{},
                                                          folder.filePath(QStringLiteral("logs")));
        adapter = std::make_unique<CodexKernelAdapter>(CodexKernelAdapterOptions{
            .diagnosticLog = log.get(), .launcher = launcher, .threadStore = store, .clock = &clock});
        listenTo(*adapter, *log);
    }

    KernelTurnRequest request(const QString &sessionId = QStringLiteral("session-1")) const
    {
        KernelTurnRequest turn;
        turn.sessionId = sessionId;
        turn.commandId = QStringLiteral("cmd-1");
        turn.text = QStringLiteral("Hello");
        turn.workingDirectory = cwd();
        return turn;
    }

    // Lines the app server received whose method is `method`.
    std::vector<Json> received(const char *method) const
    {
        std::vector<Json> lines;
        for (const QString &line : server->received()) {
            const Json message = Json::parse(line.toStdString(), nullptr, false);
            if (message.is_object() && message.value("method", "") == method)
                lines.push_back(message);
        }
        return lines;
    }

    bool waitForReceived(const char *method, std::size_t count)
    {
        return waitUntil([&] { return received(method).size() >= count; });
    }

    // Runs the request of codex_scenario::roundTrip. Once it is answered the
    // app server has read every line sent before it, and the adapter has
    // handled everything written before the answer: what did not happen by
    // then does not happen.
    void settle() { waitForTask(adapter->listModels()); }

    // Waits for the adapter to schedule its `count`-th capacity retry and
    // moves the virtual clock by the delay that retry waits: the retry then
    // goes out.
    bool passCapacityRetryDelay(std::size_t count)
    {
        const char *scheduled = "turn_capacity_retry_scheduled";
        if (!waitUntil([&] { return recordsOf(scheduled).size() >= count; }))
            return false;
        const Json delay = recordsOf(scheduled)[count - 1]["fields"]["delay_ms"];
        if (!delay.is_number_integer())
            return false;
        clock.advance(std::chrono::milliseconds(delay.get<qint64>()));
        return true;
    }

    TempDir folder;
    VirtualClock clock;
    std::shared_ptr<MemoryCodexThreadStore> store = std::make_shared<MemoryCodexThreadStore>();
    std::unique_ptr<FakeCodexAppServer> server;
    std::unique_ptr<AgentDiagnosticLogService> log;
    std::unique_ptr<CodexKernelAdapter> adapter;
};
