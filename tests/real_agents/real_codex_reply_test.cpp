#include "real_codex_fixture.h"

#include "agent_kernel/codex/codex_kernel_adapter.h"
#include "agent_kernel/codex/codex_kernel_manager.h"
#include "agent_kernel/codex/memory_codex_thread_store.h"
#include "core/preference_store.h"
#include "services/chat/reply_archive_service.h"
#include "services/execution_host/replies/codex_reply_kernel.h"
#include "services/execution_host/opencode_execution_host_service.h"
#include "services/execution_host/replies/reply_dispatch_service.h"

#include "support/agent_event_fixture.h"
#include "support/fake_execution_host_neighbours.h"
#include "support/fake_reply_neighbours.h"
#include "support/execution_host_test_options.h"
#include "devcloud/fake_web_socket_endpoint.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

// A reply command from the fake cloud's worker link, run as a whole turn on
// the real Codex program against the fake model server.
class RealCodexReplyTest : public RealCodexFixture, public WorkerReceiptFixture {
protected:
    void TearDown() override
    {
        if (host) {
            try {
                waitForTask(host->stop(), kRealWatchdog);
            } catch (...) {
                ADD_FAILURE() << "stopping the host failed: " << errorMessage(std::current_exception()).toStdString();
            }
            host.reset();
        }
        if (manager)
            waitForTask(manager->adapter().dispose(), kRealWatchdog);
    }

    void create(const QByteArray &config)
    {
        auto adapter = std::make_unique<CodexKernelAdapter>(CodexKernelAdapterOptions{
            .diagnosticLog = &log, .launcher = launcherWithConfig(config), .threadStore = store});
        manager = std::make_unique<CodexKernelManager>(std::move(adapter), log, Clock::system());
        ReplyDispatchServices services;
        services.codex = std::make_shared<CodexReplyKernel>(*manager, store);
        services.workspace = workspace;
        services.preferences = &preferences;
        services.archiveFolders = &archiveFolders;
        ExecutionHostNeighbours neighbours = fakes.neighbours();
        neighbours.replies = std::make_shared<ReplyDispatchService>(services);
        host = std::make_unique<OpenCodeExecutionHostService>(*api, ExecutionHostConfig{}, log, neighbours,
                                                              executionHostTestOptions(*this));
        host->state().consoleWriter = [](const QString &) {};
        m_messages = host->localAgentMessages().listen([this](const PushMessage &m) { local.append(m); });
    }

    std::shared_ptr<MemoryCodexThreadStore> store = std::make_shared<MemoryCodexThreadStore>();
    std::shared_ptr<FakeReplyWorkspace> workspace =
        std::make_shared<FakeReplyWorkspace>(folder.filePath(QStringLiteral("projects")));
    MemoryPreferenceStore preferences;
    ReplyArchiveFolders archiveFolders{Clock::system()};
    FakeExecutionHostNeighbours fakes;
    FakeWebSocketEndpoint endpoint{cloud, "/ws/worker"};
    std::unique_ptr<CodexKernelManager> manager;
    std::unique_ptr<OpenCodeExecutionHostService> host;
    QList<PushMessage> local;

private:
    BroadcastSubscription m_messages;
};

} // namespace

TEST_F(RealCodexReplyTest, AReplyCommandRunsAWholeTurnAndFinalizesWithTheModelsText)
{
    cloud.on("POST", QStringLiteral("/api/workers/register"), FakeResponse::json(200, R"({"ok":true})"));
    cloud.on("POST", QStringLiteral("/api/workers/kernel-catalogs"), FakeResponse::json(200, R"({"ok":true})"));
    FakeModelServer server;
    server.script({FakeModelReply::text({QStringLiteral("Hello"), QStringLiteral(" from"), QStringLiteral(" Codex.")})});
    create(fakeProviderConfig(server));

    waitForTask(host->start(), kRealWatchdog);
    ASSERT_TRUE(endpoint.waitForReceived(0, 1));
    endpoint.sendJson(0, Json{{"type", "worker_command"},
                              {"data",
                               {{"id", "c1"},
                                {"session_id", "s1"},
                                {"command", "reply"},
                                {"lease_token", "l1"},
                                {"kernel_type", "codex"},
                                {"execution_assignment_generation", 1},
                                {"params", {{"turn_id", "t1"}, {"text", "Say hello"}}}}}});
    ASSERT_TRUE(waitUntil([&] { return !posted(QStringLiteral("finalize")).isEmpty(); }, kRealWatchdog));

    const PostedReceipt finalization = posted(QStringLiteral("finalize")).constFirst();
    EXPECT_EQ(finalization.commandId, QStringLiteral("c1"));
    EXPECT_EQ(finalization.body["state"], "completed") << finalization.body.dump();
    EXPECT_EQ(finalization.body["final_text"], "Hello from Codex.");

    QString streamed;
    QStringList finals;
    for (const PushMessage &m : local) {
        if (m.msgType == u"stream" && m.eventType == u"agent_delta")
            streamed += m.content;
        if (m.msgType == u"text" && m.isFinal)
            finals.append(m.content);
    }
    EXPECT_EQ(streamed, QStringLiteral("Hello from Codex."));
    EXPECT_EQ(finals, QStringList{QStringLiteral("Hello from Codex.")});
    ASSERT_EQ(server.responsesRequests().size(), 1);
    EXPECT_FALSE(manager->isRemoteSession(QStringLiteral("s1")));
}
