/*
 * Follows approval requests from a kernel to the cloud and the answers back. A request is posted
 * to the fake cloud, kept as pending under the id the cloud returns, and ended by a decision
 * frame, by a failed forwarding or by the settling of its command. Codex and Devin have a fake
 * kernel and a pending count each, and they expect answers of different shapes. The tests share
 * the host's state, so a command must be made active with runCommand before a request can be
 * forwarded. Most tests call the handlers directly; the last two go through the broadcasts, and
 * the very last through the worker link.
 */
#include "services/execution_host/worker/worker_approvals.h"

#include "core/errors.h"
#include "services/execution_host/opencode_execution_host_service.h"

#include "support/event_loop.h"
#include "support/execution_host_test_options.h"
#include "support/fake_execution_host_neighbours.h"
#include "devcloud/fake_web_socket_endpoint.h"
#include "support/text_fixture.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// A kernel whose remote sessions the test names; it records each answer.
class FakeApprovalKernel final : public HostApprovalKernel {
public:
    // Publishing hands the request over at once, but forwarding it to the cloud takes longer, so
    // tests that publish wait for the pending count to change.
    Broadcast<KernelApprovalRequest> requests{BroadcastDelivery::synchronous};
    QSet<QString> remoteSessions;
    QList<std::pair<QString, Json>> answers;
    std::optional<QString> answerFailure;

    Broadcast<KernelApprovalRequest> &approvalRequests() override { return requests; }
    bool isRemoteSession(const QString &sessionId) override { return remoteSessions.contains(sessionId); }
    // The key and the response are taken by value, so the coroutine frame owns them for as long as
    // it lives.
    QCoro::Task<void> respondToApproval(QString engineRequestKey, JsonObject response) override
    {
        // The failure is thrown before the answer is recorded, so the answers list holds only
        // those the kernel accepted.
        if (answerFailure)
            throw StateError(*answerFailure);
        answers.append({engineRequestKey, response.json()});
        co_return;
    }
};

// The session is fixed to s1, the one runCommand activates and both fake kernels call remote.
KernelApprovalRequest approvalRequest(KernelApprovalKind kind, const char *key = "req-1", Json payload = Json::object())
{
    KernelApprovalRequest request;
    request.engineRequestKey = q(key);
    request.kind = kind;
    request.sessionId = q("s1");
    request.title = q("Run tests");
    request.detail = q("npm test");
    request.payload = JsonObject(std::move(payload));
    return request;
}

// A null status or result leaves its key out of the frame instead of sending a null:
// decisionFrame("7", "approved") gives {"approval_id":"7","status":"approved"}.
Json decisionFrame(const char *approvalId, Json status, Json result = nullptr)
{
    Json data{{"approval_id", approvalId}};
    if (!status.is_null())
        data["status"] = std::move(status);
    if (!result.is_null())
        data["result"] = std::move(result);
    return data;
}

// Sets up a host that is not started, with session s1 remote in both kernels and a cloud that
// gives each approval the id 7. No command is active at first; each test decides when to call
// runCommand.
class WorkerApprovalsTest : public ::testing::Test, public WorkerReceiptFixture {
public:
    WorkerApprovalsTest()
    {
        ExecutionHostNeighbours neighbours = fakes.neighbours();
        neighbours.codexApprovals = codex;
        neighbours.devinApprovals = devin;
        host = std::make_unique<OpenCodeExecutionHostService>(*api, ExecutionHostConfig{}, log, neighbours,
                                                              executionHostTestOptions(*this, &clock));
        host->state().consoleWriter = [this](const QString &line) { console.append(line); };
        // Set by hand because the host is not started here; the forwarding test expects it in both
        // the header and the body of the post.
        host->state().workerId = q("w1");
        codex->remoteSessions.insert(q("s1"));
        devin->remoteSessions.insert(q("s1"));
        acceptApprovals("7");
    }

    // The id as JSON: a number or a quoted text.
    void acceptApprovals(const char *id)
    {
        // The id is spliced in unquoted, so "7" yields the number 7. A further call changes the
        // answer for the requests that follow, which is how a test gives two entries different
        // ids.
        cloud.on("POST", q("/api/workers/agent-approvals"),
                 FakeResponse::json(200, QByteArray(R"({"approval":{"id":)") + id + "}}"));
    }

    // Makes the command the session's active command and its execution.
    void runCommand(const QString &commandId)
    {
        // The command is registered twice: as the active command of the session, which gives a
        // request its command id and lease, and as an execution, whose outcome tells whether the
        // command has settled.
        host->state().activateSessionCommand(q("s1"), ActiveCommandContext{commandId, q("lease-1")});
        auto execution = std::make_shared<WorkerCommandExecution>();
        execution->commandId = commandId;
        execution->leaseToken = q("lease-1");
        execution->sessionId = q("s1");
        host->state().executions.insert(commandId, execution);
    }

    WorkerApprovals &approvals() { return host->approvals(); }
    QList<FakeRequest> forwarded() const { return cloud.requests("POST", q("/api/workers/agent-approvals")); }

    std::shared_ptr<FakeApprovalKernel> codex = std::make_shared<FakeApprovalKernel>();
    std::shared_ptr<FakeApprovalKernel> devin = std::make_shared<FakeApprovalKernel>();
    FakeExecutionHostNeighbours fakes;
    // Declared after the kernels and the neighbours, so the host is destroyed before them.
    std::unique_ptr<OpenCodeExecutionHostService> host;
    QStringList console;
};

} // namespace

TEST_F(WorkerApprovalsTest, ForwardsOnlyRequestsOfRemoteSessionsWithAnActiveCommand)
{
    // The session is remote but has no active command yet.
    waitForTask(approvals().handleCodexApprovalRequest(approvalRequest(KernelApprovalKind::commandExecution)));
    runCommand(q("c1"));
    // Now the reverse: the command is active, but the kernel no longer calls the session remote.
    codex->remoteSessions.clear();
    waitForTask(approvals().handleCodexApprovalRequest(approvalRequest(KernelApprovalKind::commandExecution)));
    // Checked once for both requests: neither was posted, and neither was left waiting for a
    // decision that could not come.
    EXPECT_TRUE(forwarded().isEmpty());
    EXPECT_EQ(approvals().pendingCodexCount(), 0);

    codex->remoteSessions.insert(q("s1"));
    waitForTask(approvals().handleCodexApprovalRequest(
        approvalRequest(KernelApprovalKind::fileChange, "req-2", Json{{"path", "a.txt"}})));
    ASSERT_EQ(forwarded().size(), 1);
    const FakeRequest posted = forwarded()[0];
    EXPECT_EQ(posted.header("X-Kelvra-Worker-ID"), std::optional<QByteArray>("w1"));
    // Compared byte for byte, so the order of the fields counts as well as their values.
    EXPECT_EQ(posted.body, QByteArray(R"({"worker_id":"w1","command_id":"c1","lease_token":"lease-1",)"
                                      R"("session_id":"s1","engine_request_key":"req-2","request_type":"fileChange",)"
                                      R"("title":"Run tests","detail":"npm test","payload":{"path":"a.txt"}})"));
    // The cloud has only taken the request in; the kernel hears nothing until a decision arrives.
    EXPECT_EQ(approvals().pendingCodexCount(), 1);
    EXPECT_TRUE(codex->answers.isEmpty());

    // Numeric ids are read as text.
    waitForTask(approvals().handleCodexApprovalDecision(decisionFrame("7", "approved")));
    ASSERT_EQ(codex->answers.size(), 1);
    // The kernel is answered under its own key, req-2, and not under the cloud's id 7, which only
    // serves to find the entry.
    EXPECT_EQ(codex->answers[0], std::pair(q("req-2"), Json{{"decision", "accept"}}));
    EXPECT_EQ(approvals().pendingCodexCount(), 0);
}

TEST_F(WorkerApprovalsTest, AFailedForwardingRefusesTheKernelAtOnce)
{
    runCommand(q("c1"));
    // Each row is one way the forwarding can fail: an HTTP error, an id of blanks, which counts as
    // missing, and a success without an approval object. Without an id no decision could be
    // matched to the request later, so the kernel must not be left waiting.
    const struct {
        const char *name;
        FakeResponse answer;
        const char *logged;
    } cases[] = {
        {"server error", FakeResponse::json(500, R"({"error":"down"})"), "approval sync failed: HTTP 500"},
        {"no id", FakeResponse::json(200, R"({"approval":{"id":"  "}})"),
         "FormatException: approval response is missing id"},
        {"no approval", FakeResponse::json(200, R"({"ok":true})"), "FormatException: approval response is missing id"},
    };
    for (const auto &c : cases) {
        codex->answers.clear();
        devin->answers.clear();
        console.clear();
        cloud.on("POST", q("/api/workers/agent-approvals"), c.answer);
        waitForTask(approvals().handleCodexApprovalRequest(approvalRequest(KernelApprovalKind::userInput)));
        waitForTask(approvals().handleDevinApprovalRequest(approvalRequest(KernelApprovalKind::unknown, "d-1")));
        // Waited for, so the test does not depend on whether the refusal is delivered before or
        // after the handler's task ends.
        ASSERT_TRUE(waitUntil([&] { return codex->answers.size() == 1 && devin->answers.size() == 1; })) << c.name;
        // The refusal follows the kind of request: user input is refused with an empty set of
        // answers, where a command would get a decline.
        EXPECT_EQ(codex->answers[0], std::pair(q("req-1"), Json{{"answers", Json::object()}})) << c.name;
        EXPECT_EQ(devin->answers[0], std::pair(q("d-1"), Json{{"approved", false}})) << c.name;
        EXPECT_TRUE(console.join(u'\n').contains(q("Codex approval delivery failed: ") + q(c.logged))) << c.name;
        EXPECT_TRUE(console.join(u'\n').contains(q("Devin approval delivery failed: ") + q(c.logged))) << c.name;
        // Neither count can be negative, so a sum of zero means that both are empty.
        EXPECT_EQ(approvals().pendingCodexCount() + approvals().pendingDevinCount(), 0);
    }
}

TEST_F(WorkerApprovalsTest, CodexAnswersFollowTheKindAndTheDecision)
{
    const Json permissions{{"permissions", {{"network", true}}}};
    // An empty result stands for none. Approved permissions are echoed from the payload, refused
    // or absent ones become an empty object, and the scope is the turn in each case. A result that
    // is given wins over the decision: the refused user input still passes on q1. A dynamic tool
    // gets success false even when approved.
    const struct {
        KernelApprovalKind kind;
        Json payload;
        bool approved;
        Json result;
        Json answer;
    } cases[] = {
        {KernelApprovalKind::commandExecution, {}, true, {}, {{"decision", "accept"}}},
        {KernelApprovalKind::commandExecution, {}, false, {}, {{"decision", "decline"}}},
        {KernelApprovalKind::fileChange, {}, false, {}, {{"decision", "decline"}}},
        {KernelApprovalKind::unknown, {}, true, {}, {{"decision", "accept"}}},
        {KernelApprovalKind::permissions, permissions, true, {}, {{"permissions", {{"network", true}}}, {"scope", "turn"}}},
        {KernelApprovalKind::permissions, permissions, false, {}, {{"permissions", Json::object()}, {"scope", "turn"}}},
        {KernelApprovalKind::permissions, {}, true, {}, {{"permissions", Json::object()}, {"scope", "turn"}}},
        {KernelApprovalKind::userInput, {}, true, {}, {{"answers", Json::object()}}},
        {KernelApprovalKind::userInput, {}, false, {{"answers", {{"q1", "yes"}}}}, {{"answers", {{"q1", "yes"}}}}},
        {KernelApprovalKind::dynamicTool, {}, true, {}, {{"success", false}, {"contentItems", Json::array()}}},
    };
    for (const auto &c : cases) {
        // A row without a payload holds a JSON null, which is turned into the empty object that
        // approvalRequest uses by default.
        const KernelApprovalRequest request = approvalRequest(c.kind, "k", c.payload.is_null() ? Json::object() : c.payload);
        EXPECT_EQ(WorkerApprovals::codexApprovalResponse(request, c.approved, JsonObject(c.result)).json(), c.answer)
            << enumName(c.kind).toStdString() << ' ' << c.approved;
    }

    // Only the exact text "approved" approves; a result object passes
    // unchanged, anything else is no result.
    runCommand(q("c1"));
    // The last row shows that a result object outranks the status: a rejected decision carrying
    // acceptForSession reaches the kernel as acceptForSession. In the row before the last two, the
    // null status makes a frame with no status at all, which declines.
    const struct {
        Json status;
        Json result;
        Json answer;
    } decisions[] = {
        {"approved", nullptr, {{"decision", "accept"}}},
        {"Approved", nullptr, {{"decision", "decline"}}},
        {"rejected", nullptr, {{"decision", "decline"}}},
        {nullptr, nullptr, {{"decision", "decline"}}},
        {"approved", "not an object", {{"decision", "accept"}}},
        {"rejected", {{"decision", "acceptForSession"}}, {{"decision", "acceptForSession"}}},
    };
    for (const auto &d : decisions) {
        codex->answers.clear();
        // Each round uses the same key and the same cloud id 7 again, which works because the
        // decision of the round before has removed its entry.
        waitForTask(approvals().handleCodexApprovalRequest(approvalRequest(KernelApprovalKind::commandExecution)));
        waitForTask(approvals().handleCodexApprovalDecision(decisionFrame("7", d.status, d.result)));
        ASSERT_EQ(codex->answers.size(), 1) << d.status;
        EXPECT_EQ(codex->answers[0].second, d.answer) << d.status;
    }

    // A Devin decision ignores the result.
    waitForTask(approvals().handleDevinApprovalRequest(approvalRequest(KernelApprovalKind::commandExecution, "d-1")));
    // The frame goes in through the Codex handler and still reaches the Devin kernel: no Codex
    // entry with id 7 is pending any more, but a Devin one is.
    waitForTask(approvals().handleCodexApprovalDecision(decisionFrame("7", "approved", {{"decision", "decline"}})));
    ASSERT_EQ(devin->answers.size(), 1);
    EXPECT_EQ(devin->answers[0], std::pair(q("d-1"), Json{{"approved", true}}));
}

TEST_F(WorkerApprovalsTest, ADecisionThatOvertakesTheCloudsAnswerIsAppliedWhenTheEntryIsStored)
{
    runCommand(q("c1"));
    // The decision arrives on the link while the cloud is still answering
    // the forwarding request.
    cloud.onRequest("POST", q("/api/workers/agent-approvals"), [this](const FakeRequest &) {
        // Started from within the cloud's request handler, before the response is returned, so no
        // entry with the id ap-7 can exist yet. The decision has to be held until the entry is
        // stored.
        startTask(approvals().handleCodexApprovalDecision(decisionFrame("ap-7", "approved")));
        return FakeResponse::json(200, R"({"approval":{"id":"ap-7"}})");
    });
    waitForTask(approvals().handleCodexApprovalRequest(approvalRequest(KernelApprovalKind::commandExecution)));
    ASSERT_TRUE(waitUntil([&] { return codex->answers.size() == 1; }));
    EXPECT_EQ(codex->answers[0], std::pair(q("req-1"), Json{{"decision", "accept"}}));
    // The held decision settles the entry, so nothing is left pending for a second frame.
    EXPECT_EQ(approvals().pendingCodexCount(), 0);

    // Kept for 60 s only: a later entry with that id waits for its own
    // decision.
    waitForTask(approvals().handleCodexApprovalDecision(decisionFrame("ap-8", "approved")));
    // The host runs on the fixture's clock, so 61 s pass without waiting and the decision held for
    // ap-8 is just past its limit.
    clock.advance(61s);
    acceptApprovals("\"ap-8\"");
    waitForTask(approvals().handleCodexApprovalRequest(approvalRequest(KernelApprovalKind::commandExecution, "req-2")));
    // Gives an answer sent by mistake the chance to arrive; without it the checks below could pass
    // too early.
    drainEvents();
    // The one answer is still that for req-1 from the first half of the test.
    EXPECT_EQ(codex->answers.size(), 1);
    EXPECT_EQ(approvals().pendingCodexCount(), 1);
}

TEST_F(WorkerApprovalsTest, PendingApprovalsAreRefusedWhenTheirCommandSettles)
{
    runCommand(q("c1"));
    // The host is not started in this test, so the approvals must be subscribed by hand before
    // anything is published; otherwise the requests and the settled commands would reach no one.
    approvals().subscribe();
    acceptApprovals("\"ap-c\"");
    codex->requests.publish(approvalRequest(KernelApprovalKind::commandExecution, "req-c"));
    ASSERT_TRUE(waitUntil([&] { return approvals().pendingCodexCount() == 1; }));
    // Changed only once the Codex entry is stored under ap-c; any earlier and that request could
    // be given ap-d as well.
    acceptApprovals("\"ap-d\"");
    devin->requests.publish(approvalRequest(KernelApprovalKind::commandExecution, "req-d"));
    ASSERT_TRUE(waitUntil([&] { return approvals().pendingDevinCount() == 1; }));

    // A settled command touches only its own approvals: "other" leaves both entries of c1 pending.
    host->state().commandSettled().publish(q("other"));
    drainEvents();
    EXPECT_TRUE(codex->answers.isEmpty());
    // One event refuses the pending entries of both kernels, each in its own form.
    host->state().commandSettled().publish(q("c1"));
    ASSERT_TRUE(waitUntil([&] { return codex->answers.size() == 1 && devin->answers.size() == 1; }));
    EXPECT_EQ(codex->answers[0], std::pair(q("req-c"), Json{{"decision", "decline"}}));
    EXPECT_EQ(devin->answers[0], std::pair(q("req-d"), Json{{"approved", false}}));
    EXPECT_EQ(approvals().pendingCodexCount() + approvals().pendingDevinCount(), 0);

    // A command that settled while the cloud answered is refused at once.
    (*host->state().executions.find(q("c1")))->outcome = ExecutionHostCommandOutcome{};
    // Command c1 is still the active one of the session, and no settled event is published this
    // time. The outcome set on its execution is the only sign that it is over, and an entry stored
    // now would wait for an event that has already passed.
    waitForTask(approvals().handleCodexApprovalRequest(approvalRequest(KernelApprovalKind::fileChange, "req-late")));
    // Two answers in all, as the refusal of req-c is still in the list at index 0.
    ASSERT_TRUE(waitUntil([&] { return codex->answers.size() == 2; }));
    EXPECT_EQ(codex->answers[1], std::pair(q("req-late"), Json{{"decision", "decline"}}));
    EXPECT_EQ(approvals().pendingCodexCount(), 0);
}

TEST_F(WorkerApprovalsTest, AFailingDecisionFromTheLinkIsRecordedInTheDiagnosticLog)
{
    // The endpoint and the cloud's answers must be in place before the host starts, since the
    // start registers the worker and opens the link.
    FakeWebSocketEndpoint endpoint{cloud, "/ws/worker"};
    cloud.on("POST", q("/api/workers/register"), FakeResponse::json(200, R"({"ok":true})"));
    cloud.on("POST", q("/api/workers/kernel-catalogs"), FakeResponse::json(200, R"({"ok":true})"));
    waitForTask(host->start());
    ASSERT_TRUE(endpoint.waitForReceived(0, 1));
    runCommand(q("c1"));
    // No call of subscribe() is needed here: starting the host has connected the broadcasts.
    codex->requests.publish(approvalRequest(KernelApprovalKind::commandExecution));
    ASSERT_TRUE(waitUntil([&] { return approvals().pendingCodexCount() == 1; }));

    // Set only after the request is pending, so that it is the decision that fails and not the
    // forwarding.
    codex->answerFailure = q("Unknown Codex approval request");
    // Sent over the link, so no caller in the test awaits the handler and could catch its error;
    // the diagnostic log is where the failure shows.
    endpoint.sendJson(0, Json{{"type", "worker_approval_decision"}, {"data", decisionFrame("7", "approved")}});
    ASSERT_TRUE(waitUntil([&] { return !diagnostics(q("worker_approval_decision_failed")).isEmpty(); }));
    EXPECT_EQ(diagnostics(q("worker_approval_decision_failed"))[0]["fields"]["error"],
              "Unknown Codex approval request");
    // The entry is gone although the kernel turned the answer down, so sending the same decision
    // again would find nothing to answer.
    EXPECT_EQ(approvals().pendingCodexCount(), 0);
    // Stopped while the endpoint still exists: it is local to this test, whereas the host belongs
    // to the fixture and outlives it.
    waitForTask(host->stop());
}
