#include "services/execution_host/opencode_execution_host_service.h"

#include "core/errors.h"

#include "support/agent_event_fixture.h"
#include "support/event_loop.h"
#include "support/fake_execution_host_neighbours.h"
#include "devcloud/fake_web_socket_endpoint.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

class ExecutionHostServiceTest : public ::testing::Test, public WorkerReceiptFixture {
protected:
    ExecutionHostServiceTest()
    {
        cloud.on("POST", QStringLiteral("/api/workers/register"), FakeResponse::json(200, R"({"ok":true})"));
        cloud.on("POST", QStringLiteral("/api/workers/kernel-catalogs"), FakeResponse::json(200, R"({"ok":true})"));
        m_records = log.records().listen([this](const JsonObject &record) { records.append(record.json()); });
    }

    std::unique_ptr<OpenCodeExecutionHostService> makeHost(ExecutionHostConfig config = {})
    {
        ExecutionHostOptions options;
        options.clock = &clock;
        options.receipts.createStore = [this] { return makeStore(); };
        options.receipts.random = [] { return 0.5; };
        options.registration.deviceId = []() -> QCoro::Task<QString> { co_return QStringLiteral("dev1"); };
        options.registration.deviceName = [] { return QStringLiteral("host-a"); };
        options.registration.appVersion = [] { return QStringLiteral("1.2.3"); };
        auto made = std::make_unique<OpenCodeExecutionHostService>(*api, std::move(config), log, fakes.neighbours(),
                                                                   std::move(options));
        made->state().consoleWriter = [this](const QString &line) { console.append(line); };
        return made;
    }

    QList<FakeRequest> registrations() const { return cloud.requests("POST", QStringLiteral("/api/workers/register")); }
    QStringList logLines() const
    {
        QStringList lines;
        for (const Json &record : records) {
            if (record["event"] == "runtime_log")
                lines.append(json::text(record["fields"], "message"));
        }
        return lines;
    }
    // The journal from the given entry on.
    QStringList journalFrom(qsizetype from) const { return fakes.journal->mid(from); }

    FakeWebSocketEndpoint endpoint{cloud, "/ws/worker"};
    FakeExecutionHostNeighbours fakes;
    QStringList console;
    QList<Json> records;
    std::unique_ptr<OpenCodeExecutionHostService> host = makeHost();

private:
    BroadcastSubscription m_records;
};

const QStringList kStopSteps{QStringLiteral("openCode.disposeBindings"), QStringLiteral("devin.stopRuntimes"),
                             QStringLiteral("claude.stopRuntimes"),      QStringLiteral("antigravity.stopRuntimes"),
                             QStringLiteral("replies.disposeRelays"),    QStringLiteral("skills.cleanupAll"),
                             QStringLiteral("broker.shutdown")};

} // namespace

TEST_F(ExecutionHostServiceTest, RunsAHealthCheckFromTheLinkToTheCloudAndKeepsItsReceiptsAcrossAStop)
{
    // The first result post is refused for now, so the receipt stays queued
    // across the stop.
    scriptResult({FakeResponse::json(503, R"({"error":"busy"})")});
    waitForTask(host->start());

    ASSERT_EQ(registrations().size(), 1);
    EXPECT_EQ(registrations()[0].json(),
              (Json{{"worker_id", "local_desktop_dev1"},
                    {"kind", "local_desktop"},
                    {"device_id", "dev1"},
                    {"display_name", "host-a"},
                    {"max_concurrent_turns", 10},
                    {"capabilities",
                     {{"opencode", true}, {"local_files", true}, {"windows_gui", true}, {"codex", false},
                      {"codex_signed_in", false}}},
                    {"app_version", "1.2.3"}}));
    ASSERT_TRUE(endpoint.waitForReceived(0, 1));
    EXPECT_EQ(endpoint.receivedJson(0)[0]["type"], "worker_ready");
    EXPECT_EQ(endpoint.handshake(0).query(QStringLiteral("worker_id")), QStringLiteral("local_desktop_dev1"));

    endpoint.sendJson(0, Json{{"type", "worker_command"},
                              {"data", {{"id", "c1"}, {"session_id", "s1"}, {"command", "health_check"}, {"lease_token", "l1"}}}});
    ASSERT_TRUE(waitUntil([&] { return !endpoint.receivedOfType(0, QStringLiteral("worker_command_ack")).isEmpty(); }));
    EXPECT_EQ(endpoint.receivedOfType(0, QStringLiteral("worker_command_ack"))[0]["data"],
              (Json{{"command_id", "c1"}, {"lease_token", "l1"}}));
    ASSERT_TRUE(waitForPosted(1));
    ASSERT_TRUE(waitUntil([&] { return host->receipts().pendingCommandResults().contains(QStringLiteral("c1")); }));

    DurableAgentEventCoordinator *queue = host->receipts().receiptQueue();
    const qsizetype beforeStop = fakes.journal->size();
    waitForTask(host->stop());
    EXPECT_EQ(journalFrom(beforeStop), kStopSteps);
    ASSERT_FALSE(records.isEmpty());
    EXPECT_EQ(records.back()["event"], "host_stopped");
    EXPECT_EQ(records.back()["fields"]["worker_id"], "local_desktop_dev1");
    EXPECT_TRUE(endpoint.waitForClosed(0));

    waitForTask(host->start());
    EXPECT_EQ(registrations().size(), 2);
    EXPECT_EQ(host->receipts().receiptQueue(), queue);
    EXPECT_TRUE(host->receipts().pendingCommandResults().contains(QStringLiteral("c1")));
    ASSERT_TRUE(advanceUntil([&] { return posted().size() == 2; }));
    const QList<PostedReceipt> results = posted(QStringLiteral("result"));
    ASSERT_EQ(results.size(), 2);
    EXPECT_EQ(results[1].body, (Json{{"status", "executed"}, {"result", "ok"}, {"lease_token", "l1"}}));
    EXPECT_TRUE(endpoint.waitForReceived(1, 1));
    // The answer to that post commits the receipt and empties the queue.
    ASSERT_TRUE(waitUntil([&] { return host->receipts().deliveredReceipts().contains(QStringLiteral("c1")); }));
    EXPECT_FALSE(host->receipts().pendingCommandResults().contains(QStringLiteral("c1")));
    EXPECT_TRUE(waitForTask(queue->waitUntilIdle()));
}

TEST_F(ExecutionHostServiceTest, ADesktopWithoutAUserStaysIdleAndACloudMachineNeedsItsVariables)
{
    signIn({}, {});
    waitForTask(host->start());
    EXPECT_EQ(cloud.requestCount(), 0);
    EXPECT_FALSE(host->isStartupRetryPending());
    EXPECT_TRUE(fakes.journal->isEmpty());

    ExecutionHostConfig config;
    config.kind = QStringLiteral("cloud_vm");
    config.workerId = QStringLiteral("w1");
    auto cloudHost = makeHost(config);
    EXPECT_EQ(waitForError(cloudHost->start()), QStringLiteral("KELVRA_EXECUTION_WORKER_TOKEN is required"));
    EXPECT_FALSE(cloudHost->isStartupRetryPending());
}

TEST_F(ExecutionHostServiceTest, AFailedRegistrationIsRetriedEveryTwoSecondsUntilStop)
{
    cloud.on("POST", QStringLiteral("/api/workers/register"), FakeResponse::json(500, R"({"error":"down"})"));
    waitForTask(host->start());
    EXPECT_EQ(registrations().size(), 1);
    EXPECT_TRUE(host->isStartupRetryPending());
    EXPECT_TRUE(logLines().contains(QStringLiteral(R"(worker startup failed: Bad state: worker register failed: 500 {"error":"down"})")));

    clock.advance(OpenCodeExecutionHostService::kStartupRetryDelay);
    ASSERT_TRUE(waitUntil([&] { return registrations().size() == 2 && host->isStartupRetryPending(); }));

    waitForTask(host->stop());
    clock.advance(std::chrono::seconds(10));
    drainEvents();
    EXPECT_EQ(registrations().size(), 2);
    EXPECT_EQ(endpoint.connectionCount(), 0);
}

TEST_F(ExecutionHostServiceTest, AStartOvertakenByStopLeavesNothingBehind)
{
    fakes.codex->resolveGate = Completer<void>();
    auto starting = startTask(host->start());
    ASSERT_TRUE(waitUntil([&] { return fakes.journal->contains(QStringLiteral("codex.resolveExecutable")); }));
    waitForTask(host->stop());

    fakes.codex->resolveGate->complete();
    ASSERT_TRUE(waitUntil([&] { return starting->done; }));
    clock.advance(WorkerRegistration::kCatalogRefreshInterval * 2);
    drainEvents();
    EXPECT_EQ(cloud.requestCount(), 0);
    EXPECT_EQ(endpoint.connectionCount(), 0);
    EXPECT_FALSE(host->isStartupRetryPending());
    // The Codex catalogue subscription went with the stop.
    fakes.preferences->updates.publish({KernelModelOption{QStringLiteral("gpt")}});
    drainEvents();
    EXPECT_EQ(cloud.requestCount(), 0);
}

TEST_F(ExecutionHostServiceTest, DisposeClosesEverythingAndMakesTheHostInert)
{
    waitForTask(host->start());
    ASSERT_TRUE(endpoint.waitForOpen(1));
    QList<LocalAgentWorkState> states;
    const BroadcastSubscription subscription =
        host->localAgentWorkStates().listen([&](const LocalAgentWorkState &s) { states.append(s); });
    const qsizetype before = fakes.journal->size();

    host->dispose();
    EXPECT_TRUE(endpoint.waitForClosed(0));
    const QStringList calls = journalFrom(before);
    for (const QString &step : kStopSteps)
        EXPECT_TRUE(calls.contains(step)) << step.toStdString();
    EXPECT_TRUE(calls.contains(QStringLiteral("openCode.stopAll")));
    EXPECT_EQ(calls.back(), QStringLiteral("openCode.dispose"));

    host->publishLocalWorkState(QStringLiteral("s1"), true, QStringLiteral("t1"));
    waitForTask(host->start());
    drainEvents();
    EXPECT_TRUE(states.isEmpty());
    EXPECT_EQ(registrations().size(), 1);
}
