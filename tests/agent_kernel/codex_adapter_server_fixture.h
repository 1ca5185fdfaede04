/*
 * Runs a CodexKernelAdapter against a scripted fake app server and collects what the adapter
 * reports. A test calls create() with the scenario that follows the handshake, usually starts a
 * turn, and then looks at the collected lists or at the lines the server read. The listeners are
 * attached in create(), before a turn can start, and fill the lists while the event loop runs.
 * TearDown disposes of the adapter while the server, log and clock still exist.
 */
#pragma once

#include "agent_kernel/codex/codex_kernel_adapter.h"
#include "agent_kernel/codex/memory_codex_thread_store.h"
#include "core/virtual_clock.h"
#include "services/agent_diagnostic_log_service.h"

#include "support/event_loop.h"
#include "support/fake_codex_app_server.h"
#include "support/temp_dir.h"

#include <QtCore/QProcessEnvironment>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

// An adapter that launches the fake app server with a scenario that follows
// the handshake, with its events, approval requests, account events and
// diagnostic records collected.
class CodexAdapterServerTest : public ::testing::Test {
protected:
    // Starts thread "th-1" and turn "tu-1" for session "session-1".
    static inline const QString kTurnStarted = QStringLiteral(
        R"({"expect":"thread/start"}
{"reply":{"result":{"thread":{"id":"th-1"}}}}
{"expect":"turn/start"}
{"reply":{"result":{"turn":{"id":"tu-1","status":"inProgress"}}}}
)");

    // Runs after a failed test too, and the adapter is null when create() was not reached. An
    // exception from dispose is swallowed, so it does not fail the test. The subscriptions go
    // last, so events sent during dispose are still collected.
    void TearDown() override
    {
        if (adapter) {
            try {
                waitForTask(adapter->dispose());
            } catch (...) {
            }
        }
        subscriptions.clear();
    }

    void create(const QString &scenario)
    {
        // The scenario has one JSON step per line. The handshake steps end with a line break, so
        // the test's own steps start on a fresh line and must not repeat the handshake.
        server = std::make_unique<FakeCodexAppServer>(
            QStringLiteral(R"({"expect":"initialize"}
{"reply":{"result":{"userAgent":"fake"}}}
{"expect":"initialized"}
)") + scenario);
        CodexProcessLauncher launcher;
        // Assigned as a whole, so entries the launcher held before are replaced, and the folders
        // named here lie inside the test's own.
        launcher.environment = {
            {QStringLiteral("KELVRA_CODEX_HOME"), folder.filePath(QStringLiteral("managed"))},
            {QStringLiteral("KELVRA_CODEX_LEGACY_HOME"), folder.filePath(QStringLiteral("legacy"))},
            {QStringLiteral("CODEX_HOME"), QString()},
            {QStringLiteral("XDG_DATA_HOME"), folder.filePath(QStringLiteral("data"))},
            {QStringLiteral("LOCALAPPDATA"), folder.filePath(QStringLiteral("data"))},
        };
        // The adapter starts the child itself instead of server->start(), so the variables that
        // tie the child to this server object have to be copied into the launcher's environment.
        const QProcessEnvironment environment = server->environment();
        for (const QString &name :
             {QStringLiteral("TOVIRA_FAKE_CODEX_SCENARIO"), QStringLiteral("TOVIRA_FAKE_CODEX_RECEIVED")})
            launcher.environment.insert(name, environment.value(name));
        launcher.executable = FakeCodexAppServer::program();
        log = std::make_unique<AgentDiagnosticLogService>(clock, EnvironmentMap{},
                                                          folder.filePath(QStringLiteral("logs")));
        // The adapter gets plain pointers to the log and the clock, so both must outlive it.
        adapter = std::make_unique<CodexKernelAdapter>(CodexKernelAdapterOptions{
            .diagnosticLog = log.get(), .launcher = launcher, .threadStore = store, .clock = &clock});
        subscriptions.push_back(adapter->events().listen([this](const KernelEvent &event) { events.push_back(event); }));
        subscriptions.push_back(adapter->approvalRequests().listen(
            [this](const KernelApprovalRequest &request) { approvals.push_back(request); }));
        subscriptions.push_back(
            adapter->accountEvents().listen([this](const CodexAccountEvent &event) { accountEvents.push_back(event); }));
        subscriptions.push_back(log->records().listen([this](const JsonObject &record) { records.push_back(record); }));
    }

    // Waits until the adapter hands out the turn. The scenario must answer the requests made on
    // the way, as kTurnStarted does, which leaves the turn in progress.
    KernelTurnHandle startTurn()
    {
        KernelTurnRequest turn;
        turn.sessionId = QStringLiteral("session-1");
        turn.commandId = QStringLiteral("cmd-1");
        turn.text = QStringLiteral("Hello");
        turn.workingDirectory = folder.filePath(QStringLiteral("work"));
        return waitForTask(adapter->startTurn(turn));
    }

    // The lines the app server read, parsed.
    std::vector<Json> received() const
    {
        // Parsing without exceptions turns a broken line into a discarded value that keeps its
        // place in the list, so indexes match the lines read.
        std::vector<Json> lines;
        for (const QString &line : server->received())
            lines.push_back(Json::parse(line.toStdString(), nullptr, false));
        return lines;
    }

    // The "result" of the answer to the server request `id`; null when none.
    Json answerTo(const Json &id) const
    {
        for (const Json &line : received()) {
            // Requests and notifications carry "method" and answers do not, which keeps apart a
            // request of the adapter's that uses the same id. Ids are compared as JSON, so 7 and
            // "7" differ. An answer with "error" has no "result" and reads as null, as if none had
            // come.
            if (line.is_object() && !line.contains("method") && line.value("id", Json()) == id)
                return line.value("result", Json());
        }
        return Json();
    }

    bool waitForAnswer(const Json &id) const
    {
        // Reads the server's lines anew on every check. An error answer or a null result does not
        // end the wait, so such answers have to be looked for in received().
        return waitUntil([&] { return !answerTo(id).is_null(); });
    }

    std::vector<Json> recordsOf(const char *event) const
    {
        std::vector<Json> found;
        for (const JsonObject &record : records) {
            // A record without "event" counts as having an empty one. The value comes back as
            // std::string, so the text is compared and not the pointer.
            if (record.json().value("event", "") == event)
                found.push_back(record.json());
        }
        return found;
    }

    // Members are destroyed from the last to the first, so the adapter goes before the log, server
    // and clock it uses. The lists below it go even earlier, which is why TearDown has to drop the
    // listeners that write to them.
    TempDir folder;
    VirtualClock clock;
    std::shared_ptr<MemoryCodexThreadStore> store = std::make_shared<MemoryCodexThreadStore>();
    std::unique_ptr<FakeCodexAppServer> server;
    std::unique_ptr<AgentDiagnosticLogService> log;
    std::unique_ptr<CodexKernelAdapter> adapter;
    std::vector<BroadcastSubscription> subscriptions;
    std::vector<KernelEvent> events;
    std::vector<KernelApprovalRequest> approvals;
    std::vector<CodexAccountEvent> accountEvents;
    std::vector<JsonObject> records;
};
