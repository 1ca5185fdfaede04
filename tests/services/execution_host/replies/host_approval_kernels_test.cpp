// The approval seams of the host's kernels: CodexReplyKernel over the Codex
// adapter and AcpReplyKernel over Devin's session-scoped kernel, each handed
// to the host as the composition root hands them, with a reply turn of the
// cloud running on it.

#include "services/execution_host/replies/acp_reply_kernel.h"
#include "services/execution_host/replies/codex_reply_kernel.h"

#include "reply_host_fixture.h"

#include "agent_kernel/codex/codex_kernel_adapter.h"
#include "agent_kernel/codex/codex_kernel_manager.h"
#include "agent_kernel/codex/memory_codex_thread_store.h"
#include "agent_kernel/session_scoped_kernel.h"

#include "support/fake_codex_app_server.h"
#include "support/scripted_session_kernel.h"
#include "support/text_fixture.h"

namespace {

// One cloud decision and what each kernel must make of it: a JSON answer for Codex, a yes or no
// for Devin. Both tests walk the same list, so the two kernels are held to the same reading of the
// status.
struct DecisionCase {
    const char *status;
    Json codexAnswer;
    bool devinApproved;
};

// Only the exact text "approved" approves.
const DecisionCase kDecisions[] = {
    {"approved", Json{{"decision", "accept"}}, true},
    {"rejected", Json{{"decision", "decline"}}, false},
    {"Approved", Json{{"decision", "decline"}}, false},
};

// Builds the frame body the cloud sends for a decision. The approval id is the one the cloud gave
// when the request was posted, not the agent's own request key.
Json decision(const QString &approvalId, const char *status)
{
    return Json{{"approval_id", approvalId.toStdString()}, {"status", status}};
}

class HostApprovalKernelsTest : public ReplyHostFixture {
protected:
    HostApprovalKernelsTest()
    {
        // One answer for each entry of kDecisions, used in order: the first posted approval
        // becomes "ap-1", the third "ap-3". A fourth decision would need a fourth answer here.
        QList<FakeResponse> approvals;
        for (int n = 1; n <= 3; ++n)
            approvals.append(FakeResponse::json(200, QByteArray(R"({"approval":{"id":"ap-)") + QByteArray::number(n)
                                                         + R"("}})"));
        cloud.onSequence("POST", q("/api/workers/agent-approvals"), approvals);
    }

    // The approval requests posted to the cloud so far, oldest first. It is read afresh on each
    // call, so the tests can poll its size while the host works.
    QList<Json> forwarded() const
    {
        QList<Json> bodies;
        for (const FakeRequest &request : cloud.requests("POST", q("/api/workers/agent-approvals")))
            bodies.append(request.json());
        return bodies;
    }
};

// The Codex adapter over the fake app server: a turn whose agent asks three
// times with a request the adapter does not answer itself.
class CodexApprovalsTest : public HostApprovalKernelsTest {
protected:
    // The host stops first, so that it no longer runs turns on the adapter when that is disposed.
    // The manager is null if create() was not reached.
    void TearDown() override
    {
        stopHost();
        if (manager)
            waitForTask(manager->adapter().dispose());
    }

    // Writes the app server's script, then builds the adapter, the manager and the reply kernel on
    // top of it. The reply kernel is built on *manager, so the manager has to exist first and stay
    // alive while the kernel is in use.
    void create()
    {
        QString scenario = QStringLiteral(
            R"({"expect":"initialize"}
{"reply":{"result":{"userAgent":"fake"}}}
{"expect":"initialized"}
{"expect":"thread/start"}
{"reply":{"result":{"thread":{"id":"th-1"}}}}
{"expect":"turn/start"}
{"reply":{"result":{"turn":{"id":"tu-1","status":"inProgress"}}}}
)");
        // Request ids 21, 22 and 23. Each is followed by a read, so the next request goes out only
        // once the script has taken a message from the adapter. arg() fills both places, giving id
        // 21 and item "x21".
        for (int id = 21; id < 24; ++id) {
            scenario += QStringLiteral(
                            R"({"send":{"id":%1,"method":"item/custom/requestApproval","params":{"threadId":"th-1","turnId":"tu-1","itemId":"x%1"}}}
{"read":true}
)")
                            .arg(id);
        }
        // Comes after the third read, so the turn cannot complete before the earlier script steps
        // are done.
        scenario += QStringLiteral(
            R"({"send":{"method":"turn/completed","params":{"threadId":"th-1","turn":{"id":"tu-1","status":"completed"}}}}
)");
        server = std::make_unique<FakeCodexAppServer>(scenario);
        CodexProcessLauncher launcher;
        launcher.executable = FakeCodexAppServer::program();
        launcher.environment = server->variables();
        // All four variables name one folder under the test's own directory, which keeps the
        // values of the machine running the test out of the launch.
        for (const char *home : {"KELVRA_CODEX_HOME", "KELVRA_CODEX_LEGACY_HOME", "XDG_DATA_HOME", "LOCALAPPDATA"})
            launcher.environment.insert(QString::fromLatin1(home), dir.filePath(q("codex")));
        launcher.environment.insert(q("CODEX_HOME"), QString());
        auto adapter = std::make_unique<CodexKernelAdapter>(
            CodexKernelAdapterOptions{.diagnosticLog = &log, .launcher = launcher, .threadStore = threads, .clock = &clock});
        manager = std::make_unique<CodexKernelManager>(std::move(adapter), log, clock);
        // Shares the thread store with the adapter, so both see the same threads.
        codex = std::make_shared<CodexReplyKernel>(*manager, threads);
    }

    // The app server's answer to its request `id`, or null.
    Json answerTo(int id) const
    {
        // Searches everything the server has received, as answers are mixed with the adapter's own
        // requests. Lines that do not parse or are not objects are skipped, because value() throws
        // on other JSON types.
        for (const QString &line : server->received()) {
            const std::optional<Json> message = json::parse(line.toUtf8());
            // Requiring "result" keeps out the adapter's own requests, which could carry the same
            // id, and error answers.
            if (message && message->is_object() && message->value("id", Json()) == Json(id) && message->contains("result"))
                return (*message)["result"];
        }
        return nullptr;
    }

    std::shared_ptr<MemoryCodexThreadStore> threads = std::make_shared<MemoryCodexThreadStore>();
    std::unique_ptr<FakeCodexAppServer> server;
    std::unique_ptr<CodexKernelManager> manager;
    std::shared_ptr<CodexReplyKernel> codex;
};

} // namespace

TEST_F(CodexApprovalsTest, ARequestOfAWorkerRunTurnReachesTheCloudAndTheDecisionReachesTheAgent)
{
    create();
    ReplyDispatchServices services;
    services.codex = codex;
    startHost(std::move(services), codex);
    sendReply("c1", "codex", "Do it");

    // Follows the script's ids, and the approval number comes from it: request 21 is the first, so
    // asked is 1 and the decision below names "ap-1".
    int id = 21;
    for (const DecisionCase &c : kDecisions) {
        SCOPED_TRACE(c.status);
        const qsizetype asked = id - 20;
        // The agent asks one request at a time, so the count stands still at this value until the
        // decision is sent.
        ASSERT_TRUE(waitUntil([&] { return forwarded().size() == asked; }));
        const Json body = forwarded().constLast();
        EXPECT_EQ(body["command_id"], "c1");
        EXPECT_EQ(body["session_id"], "s1");
        // The number 21 is forwarded as the text "21".
        EXPECT_EQ(body["engine_request_key"], std::to_string(id));
        EXPECT_EQ(body["request_type"], "unknown");

        sendFrame("worker_approval_decision", decision(q("ap-") + QString::number(asked), c.status));
        // Waits for the answer under this request's own id, so an answer to an earlier request
        // cannot satisfy it.
        ASSERT_TRUE(waitUntil([&] { return !answerTo(id).is_null(); }));
        EXPECT_EQ(answerTo(id), c.codexAnswer);
        ++id;
    }

    // With all three answers given, the script completes the turn and the host reports the end to
    // the cloud.
    ASSERT_TRUE(waitUntil([&] { return !posted(q("finalize")).isEmpty(); }));
    EXPECT_EQ(posted(q("finalize"))[0].body["state"], "completed");
    // The session counts as remote only while its turn runs, so the mark must be gone by now.
    EXPECT_FALSE(manager->isRemoteSession(q("s1")));
}

TEST_F(HostApprovalKernelsTest, ADevinRequestOfAWorkerRunTurnReachesTheCloudAndTheDecisionReachesItsSessionAgent)
{
    // Devin's own adapter answers every permission request itself, so the
    // session's agent here is scripted; the test makes it ask.
    QList<std::shared_ptr<ScriptedSessionKernel>> agents;
    // Keeps every agent it makes, so the test can reach the one the session got. The list is
    // captured by reference and must outlive the kernel's use of this function.
    SessionScopedKernel::SessionKernelFactory create = [&agents](QString) {
        agents.append(std::make_shared<ScriptedSessionKernel>(AiKernel::devin, ScriptedAgentKernel::TurnScript()));
        return agents.last();
    };
    SessionScopedKernel::DisposeKernel dispose = [](SessionScopedKernel::KernelPointer k) { return k->dispose(); };
    SessionScopedKernel::ForgetSession forget = [](SessionScopedKernel::KernelPointer k, QString id) {
        return k->forgetSession(id);
    };
    SessionScopedKernel::RemoveBinding remove = [this](QString id) {
        return AcpReplyKernel::removeScopedBinding(preferences, AiKernel::devin, id);
    };
    auto scoped = std::make_shared<SessionScopedKernel>(std::make_shared<ScriptedAgentKernel>(AiKernel::devin), create,
                                                        dispose, forget, remove, log);
    const auto devin = std::make_shared<AcpReplyKernel>(AiKernel::devin, scoped);
    ReplyDispatchServices services;
    services.codex = std::make_shared<FakeReplyCodexKernel>();
    services.devin = devin;
    startHost(std::move(services), {}, devin);
    sendReply("c1", "devin", "Do it");
    // The size is checked first, so agents[0] is read only once it exists. Requiring exactly one
    // agent also shows that the turn did not create a second.
    ASSERT_TRUE(waitUntil([&] { return agents.size() == 1 && agents[0]->scripted.turns.size() == 1; }));
    ScriptedAgentKernel &agent = agents[0]->scripted;

    // Counts from 0 for the agent's key and from 1 for the cloud's id: the first round asks as
    // "perm-0" and is decided as "ap-1". The two differ, so mixing them up would fail the test.
    qsizetype asked = 0;
    for (const DecisionCase &c : kDecisions) {
        SCOPED_TRACE(c.status);
        KernelApprovalRequest request;
        request.engineRequestKey = q("perm-") + QString::number(asked);
        request.kernel = AiKernel::devin;
        request.kind = KernelApprovalKind::permissions;
        request.sessionId = q("s1");
        request.title = q("Run tests");
        agent.ask(request);
        ++asked;
        // The decision must wait for the post, because the approval id it names comes from the
        // cloud's answer to that post.
        ASSERT_TRUE(waitUntil([&] { return forwarded().size() == asked; }));
        EXPECT_EQ(forwarded().constLast()["request_type"], "permissions");
        EXPECT_EQ(forwarded().constLast()["command_id"], "c1");

        sendFrame("worker_approval_decision", decision(q("ap-") + QString::number(asked), c.status));
        ASSERT_TRUE(waitUntil([&] { return agent.approvalAnswers.size() == asked; }));
        // The answer reaches the session's own agent under its own key.
        EXPECT_EQ(agent.approvalAnswers.constLast(),
                  std::pair(request.engineRequestKey, Json{{"approved", c.devinApproved}}));
    }

    // The scripted agent does not end its turn by itself, so the test completes it by hand after
    // the last decision.
    agent.turns[0].handle.completion.complete(KernelTurnResult{q("completed"), {}, KernelFailureKind::none});
    ASSERT_TRUE(waitUntil([&] { return !posted(q("finalize")).isEmpty(); }));
    EXPECT_FALSE(devin->isRemoteSession(q("s1")));
    // Stops the host while the local agent list, which the factory still refers to, is alive.
    stopHost();
}
