#include "real_codex_fixture.h"

#include "agent_kernel/codex/codex_kernel_adapter.h"
#include "agent_kernel/codex/memory_codex_thread_store.h"
#include "core/clock.h"
#include "core/json.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"

#include "support/kernel_recorder.h"

#include <QtCore/QDir>
#include <QtCore/QFile>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include <signal.h>
#include <unistd.h>

namespace {

QCoro::Task<KernelTurnResult> completionOf(Completer<KernelTurnResult> completion)
{
    co_return co_await completion;
}

// The "output" text of the function call's output in a model call's input;
// empty when the input has none.
std::string callOutput(const Json &body, const char *callId)
{
    for (const Json &item : body.value("input", Json::array())) {
        const bool isOutput = item.is_object() && item.value("type", "") == "function_call_output";
        if (!isOutput || item.value("call_id", "") != callId)
            continue;
        const Json output = item.value("output", Json());
        return output.is_string() ? output.get<std::string>() : output.dump();
    }
    return {};
}

// The ids of this process's children whose command name is `name`.
std::vector<pid_t> childProcesses(const QByteArray &name)
{
    std::vector<pid_t> found;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool isNumber = false;
        const pid_t pid = entry.toInt(&isNumber);
        if (!isNumber)
            continue;
        QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        // "pid (comm) state ppid ..."; the name may hold blanks and brackets.
        const QByteArray stat = file.readAll();
        const qsizetype open = stat.indexOf('(');
        const qsizetype close = stat.lastIndexOf(')');
        if (open < 0 || close < open)
            continue;
        const QList<QByteArray> rest = stat.mid(close + 2).split(' ');
        if (stat.mid(open + 1, close - open - 1) == name && rest.size() > 1 && rest.at(1).toInt() == getpid())
            found.push_back(pid);
    }
    return found;
}

// Whole turns through our adapter over the real "codex app-server", on the
// system clock, with the adapter's events, approval requests and diagnostic
// records collected.
class RealCodexAdapterTest : public RealCodexFixture, protected KernelRecorder {
protected:
    void TearDown() override
    {
        if (adapter) {
            try {
                waitForTask(adapter->dispose(), kRealWatchdog);
            } catch (...) {
                ADD_FAILURE() << "disposing the adapter failed: "
                              << errorMessage(std::current_exception()).toStdString();
            }
        }
        subscriptions.clear();
    }

    // Disposes the adapter (its app server ends) and forgets what it sent;
    // the thread store and the Codex home stay.
    void discardAdapter()
    {
        waitForTask(adapter->dispose(), kRealWatchdog);
        subscriptions.clear();
        adapter.reset();
        log.reset();
        events.clear();
        approvals.clear();
        records.clear();
    }

    void create(const QByteArray &config)
    {
        log = std::make_unique<AgentDiagnosticLogService>(Clock::system(), EnvironmentMap{},
                                                          folder.filePath(QStringLiteral("logs")));
        adapter = std::make_unique<CodexKernelAdapter>(CodexKernelAdapterOptions{
            .diagnosticLog = log.get(), .launcher = launcherWithConfig(config), .threadStore = store});
        listenTo(*adapter, *log);
    }

    KernelTurnHandle startTurn(const QString &text)
    {
        KernelTurnRequest request;
        request.sessionId = QStringLiteral("session-1");
        request.commandId = QStringLiteral("cmd-1");
        request.text = text;
        request.workingDirectory = workFolder();
        return waitForTask(adapter->startTurn(request), kRealWatchdog);
    }

    KernelTurnResult resultOf(const KernelTurnHandle &handle,
                              std::chrono::milliseconds watchdog = kRealWatchdog)
    {
        return waitForTask(completionOf(handle.completion), watchdog);
    }

    QString deltas() const
    {
        QString joined;
        for (const KernelEvent &event : eventsOf(KernelEventKind::agentDelta))
            joined += event.text;
        return joined;
    }

    // Every event belongs to the session and to the handle's logical turn.
    void expectEventsOfTurn(const KernelTurnHandle &handle) const
    {
        for (const KernelEvent &event : events) {
            EXPECT_EQ(event.kernel, AiKernel::codex);
            EXPECT_EQ(event.sessionId, QStringLiteral("session-1")) << enumName(event.kind).toStdString();
            EXPECT_EQ(event.threadId, handle.threadId) << enumName(event.kind).toStdString();
            EXPECT_EQ(event.turnId, handle.turnId) << enumName(event.kind).toStdString();
        }
    }

    // After `first` ended badly, the session's next turn runs on its thread
    // again; the model answers it with "Back.".
    void expectNextTurnRecovers(const KernelTurnHandle &first)
    {
        events.clear();
        const KernelTurnHandle second = startTurn(QStringLiteral("Come back"));
        EXPECT_EQ(resultOf(second).status, QStringLiteral("completed"));
        EXPECT_EQ(second.threadId, first.threadId);
        EXPECT_EQ(deltas(), QStringLiteral("Back."));
        expectEventsOfTurn(second);
    }

    std::shared_ptr<MemoryCodexThreadStore> store = std::make_shared<MemoryCodexThreadStore>();
    std::unique_ptr<AgentDiagnosticLogService> log;
    std::unique_ptr<CodexKernelAdapter> adapter;
};

} // namespace

TEST_F(RealCodexAdapterTest, TextTurnStreamsDeltasAndCompletes)
{
    FakeModelServer server;
    server.script(
        {FakeModelReply::text({QStringLiteral("Hello"), QStringLiteral(", real"), QStringLiteral(" Codex.")})});
    create(fakeProviderConfig(server));

    const KernelTurnHandle handle = startTurn(QStringLiteral("Say hello"));
    EXPECT_FALSE(handle.threadId.isEmpty());
    EXPECT_FALSE(handle.turnId.isEmpty());
    const KernelTurnResult result = resultOf(handle);

    EXPECT_EQ(result.status, QStringLiteral("completed")) << result.error.toStdString();
    EXPECT_TRUE(result.error.isEmpty()) << result.error.toStdString();
    EXPECT_EQ(deltas(), QStringLiteral("Hello, real Codex."));
    const std::vector<KernelEvent> messages = eventsOf(KernelEventKind::agentMessage);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages.front().text, QStringLiteral("Hello, real Codex."));
    ASSERT_EQ(eventsOf(KernelEventKind::turnStarted).size(), 1u);
    EXPECT_EQ(events.front().kind, KernelEventKind::turnStarted);
    const std::vector<KernelEvent> completions = eventsOf(KernelEventKind::turnCompleted);
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions.front().status, QStringLiteral("completed"));
    EXPECT_EQ(events.back().kind, KernelEventKind::turnCompleted);
    EXPECT_TRUE(eventsOf(KernelEventKind::error).empty());
    expectEventsOfTurn(handle);
    EXPECT_FALSE(adapter->isSessionWorking(QStringLiteral("session-1")));
    const Json thread = waitForTask(adapter->readSessionStatus(QStringLiteral("session-1")), kRealWatchdog).json();
    EXPECT_EQ(thread.value("id", ""), handle.threadId.toStdString()) << thread.dump();
    EXPECT_EQ(thread.value("status", Json::object()).value("type", ""), "idle") << thread.dump();

    ASSERT_EQ(server.responsesRequests().size(), 1);
    const Json body = server.responsesRequests().constFirst().json();
    EXPECT_EQ(body.value("model", ""), "fake-model");
    EXPECT_NE(body.value("input", Json()).dump().find("Say hello"), std::string::npos) << body.dump();
}

// The adapter runs its threads with full access and the approval policy
// "never": a plain command runs at once, and a request for escalated
// permissions is refused by Codex itself, so no command approval ever reaches
// the adapter or the user. Either way the model's second call carries the
// call's output and the turn completes.
TEST_F(RealCodexAdapterTest, CommandTurnRunsOrRefusesTheCommandAndFeedsTheOutputBack)
{
    struct Case {
        const char *name;
        QByteArray arguments;
        bool runs;
    };
    // The shell computes the marker, so it is in the output only when the
    // command really ran.
    const Case cases[] = {
        {"plain", R"j({"cmd":"echo ran-$((40+2))"})j", true},
        {"escalated",
         R"j({"cmd":"echo ran-$((40+2))","sandbox_permissions":"require_escalated","justification":"the test asks"})j",
         false},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.name);
        // A thread of its own, so the model's input holds only this call.
        store = std::make_shared<MemoryCodexThreadStore>();
        FakeModelServer server;
        server.script({FakeModelReply::toolCall(QStringLiteral("exec_command"), row.arguments),
                       FakeModelReply::text({QStringLiteral("Done"), QStringLiteral(".")})});
        create(fakeProviderConfig(server));

        const KernelTurnHandle handle = startTurn(QStringLiteral("Run the command"));
        const KernelTurnResult result = resultOf(handle);

        EXPECT_EQ(result.status, QStringLiteral("completed")) << result.error.toStdString();
        EXPECT_EQ(deltas(), QStringLiteral("Done."));
        EXPECT_TRUE(approvals.empty());
        EXPECT_TRUE(eventsOf(KernelEventKind::approvalRequired).empty());
        const std::vector<KernelEvent> started = eventsOf(KernelEventKind::commandStarted);
        const std::vector<KernelEvent> completed = eventsOf(KernelEventKind::commandCompleted);
        if (row.runs) {
            ASSERT_EQ(started.size(), 1u);
            ASSERT_EQ(completed.size(), 1u);
            EXPECT_TRUE(started.front().text.contains(QStringLiteral("echo ran-")))
                << started.front().text.toStdString();
            EXPECT_EQ(completed.front().itemId, started.front().itemId);
            EXPECT_EQ(completed.front().status, QStringLiteral("completed"));
            EXPECT_TRUE(completed.front().text.contains(QStringLiteral("\nran-42")))
                << completed.front().text.toStdString();
        } else {
            EXPECT_TRUE(started.empty());
            EXPECT_TRUE(completed.empty());
        }
        expectEventsOfTurn(handle);

        ASSERT_EQ(server.responsesRequests().size(), 2);
        const std::string output = callOutput(server.responsesRequests().at(1).json(), "call_1");
        EXPECT_FALSE(output.empty());
        EXPECT_EQ(output.find("ran-42") != std::string::npos, row.runs) << output;

        discardAdapter();
    }
}

TEST_F(RealCodexAdapterTest, InterruptEndsASlowTurnInterruptedAndTheNextTurnRuns)
{
    FakeModelServer server;
    // The reply repeats for every later call.
    server.script({textUntilCut()});
    create(fakeProviderConfig(server));

    // Through the session, as the application interrupts, then through the
    // kernel interface with the handle's ids.
    for (const bool bySession : {true, false}) {
        SCOPED_TRACE(bySession ? "interruptSession" : "interruptTurn");
        events.clear();
        const KernelTurnHandle handle = startTurn(QStringLiteral("Talk slowly"));
        ASSERT_TRUE(waitUntil([&] { return !eventsOf(KernelEventKind::agentDelta).empty(); }, kRealWatchdog));

        if (bySession)
            EXPECT_TRUE(waitForTask(adapter->interruptSession(QStringLiteral("session-1")), kRealWatchdog));
        else
            waitForTask(adapter->interruptTurn(handle.threadId, handle.turnId), kRealWatchdog);
        const KernelTurnResult result = resultOf(handle);

        EXPECT_EQ(result.status, QStringLiteral("interrupted")) << result.error.toStdString();
        const std::vector<KernelEvent> completions = eventsOf(KernelEventKind::turnCompleted);
        ASSERT_EQ(completions.size(), 1u);
        EXPECT_EQ(completions.front().status, QStringLiteral("interrupted"));
        expectEventsOfTurn(handle);
        EXPECT_FALSE(adapter->isSessionWorking(QStringLiteral("session-1")));
        EXPECT_TRUE(waitUntil([&] { return !server.isStreaming(); }, kRealWatchdog));
    }
    EXPECT_EQ(server.responsesRequests().size(), 2);
}

TEST_F(RealCodexAdapterTest, FailingModelServerFailsTheTurnWithoutRetrying)
{
    FakeModelServer server;
    server.script({FakeModelReply::error(500)});
    create(fakeProviderConfig(server));
    const KernelTurnHandle handle = startTurn(QStringLiteral("Fail please"));

    const KernelTurnResult result = resultOf(handle);

    EXPECT_EQ(result.status, QStringLiteral("failed"));
    EXPECT_FALSE(result.error.isEmpty());
    // The caller classifies the text; the adapter names no kind.
    EXPECT_EQ(result.failureKind, KernelFailureKind::none);
    const std::vector<KernelEvent> completions = eventsOf(KernelEventKind::turnCompleted);
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions.front().status, QStringLiteral("failed"));
    EXPECT_EQ(completions.front().text, result.error);
    const std::vector<KernelEvent> errors = eventsOf(KernelEventKind::error);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.front().status, QStringLiteral("failed"));
    EXPECT_TRUE(deltas().isEmpty());
    expectEventsOfTurn(handle);
    EXPECT_EQ(server.responsesRequests().size(), 1);
}

TEST_F(RealCodexAdapterTest, UserInputRequestIsPublishedAndAnsweredThroughRespondToApproval)
{
    FakeModelServer server;
    server.script({FakeModelReply::toolCall(
                       QStringLiteral("request_user_input"),
                       R"({"questions":[{"id":"color","header":"Color","question":"Which color?",)"
                       R"("options":[{"label":"Blue","description":"The sky"},)"
                       R"({"label":"Red","description":"The fire"}]}]})"),
                   FakeModelReply::text({QStringLiteral("Blue"), QStringLiteral(" it is.")})});
    // In the default collaboration mode the tool is offered only with this.
    create(fakeProviderConfig(server, "\n[features]\ndefault_mode_request_user_input = true\n"));

    const KernelTurnHandle handle = startTurn(QStringLiteral("Ask me"));
    ASSERT_TRUE(waitUntil([&] { return !approvals.empty(); }, kRealWatchdog));
    const KernelApprovalRequest approval = approvals.front();
    EXPECT_EQ(approval.kind, KernelApprovalKind::userInput);
    EXPECT_EQ(approval.kernel, AiKernel::codex);
    EXPECT_EQ(approval.sessionId, QStringLiteral("session-1"));
    EXPECT_EQ(approval.threadId, handle.threadId);
    EXPECT_EQ(approval.turnId, handle.turnId);
    EXPECT_EQ(approval.title, QStringLiteral("需要确认"));
    EXPECT_EQ(approval.detail, QStringLiteral("Which color?"));
    const std::vector<KernelEvent> required = eventsOf(KernelEventKind::approvalRequired);
    ASSERT_EQ(required.size(), 1u);
    EXPECT_EQ(required.front().text, QStringLiteral("Which color?"));
    // The model waits for the answer.
    EXPECT_EQ(server.responsesRequests().size(), 1);
    EXPECT_FALSE(handle.completion.isCompleted());

    waitForTask(adapter->respondToApproval(approval.engineRequestKey,
                                           JsonObject(Json{{"answers", {{"color", {{"answers", {"Blue"}}}}}}})),
                kRealWatchdog);
    const KernelTurnResult result = resultOf(handle);

    EXPECT_EQ(result.status, QStringLiteral("completed")) << result.error.toStdString();
    EXPECT_EQ(deltas(), QStringLiteral("Blue it is."));
    expectEventsOfTurn(handle);
    ASSERT_EQ(server.responsesRequests().size(), 2);
    const std::string input = server.responsesRequests().at(1).json().value("input", Json()).dump();
    EXPECT_NE(input.find("function_call_output"), std::string::npos) << input;
    EXPECT_NE(input.find("Blue"), std::string::npos) << input;
    // A second answer to the same request is refused.
    EXPECT_EQ(waitForError(adapter->respondToApproval(approval.engineRequestKey, JsonObject(Json::object()))),
              std::optional<QString>(QStringLiteral("Unknown Codex approval request")));
}

TEST_F(RealCodexAdapterTest, ANewAdapterResumesTheSessionsThreadWithItsHistory)
{
    FakeModelServer server;
    server.script({FakeModelReply::text({QStringLiteral("Noted.")}), FakeModelReply::text({QStringLiteral("Kiwi.")})});
    create(fakeProviderConfig(server));
    const KernelTurnHandle first = startTurn(QStringLiteral("Remember the word kiwi"));
    ASSERT_EQ(resultOf(first).status, QStringLiteral("completed"));
    discardAdapter();

    // As after a restart of the application: a new adapter and app server,
    // the same thread store and Codex home.
    create(fakeProviderConfig(server));
    const KernelTurnHandle second = startTurn(QStringLiteral("Which word?"));
    const KernelTurnResult result = resultOf(second);

    EXPECT_EQ(result.status, QStringLiteral("completed")) << result.error.toStdString();
    EXPECT_EQ(second.threadId, first.threadId);
    EXPECT_NE(second.turnId, first.turnId);
    EXPECT_EQ(deltas(), QStringLiteral("Kiwi."));
    EXPECT_EQ(recordsOf("thread_resume_completed").size(), 1u);
    expectEventsOfTurn(second);
    ASSERT_EQ(server.responsesRequests().size(), 2);
    const std::string input = server.responsesRequests().at(1).json().value("input", Json()).dump();
    EXPECT_NE(input.find("Remember the word kiwi"), std::string::npos) << input;
    EXPECT_NE(input.find("Noted."), std::string::npos) << input;
    EXPECT_NE(input.find("Which word?"), std::string::npos) << input;
}

TEST_F(RealCodexAdapterTest, SteerMidTurnReachesTheModelWithinTheSameTurn)
{
    FakeModelServer server;
    server.script({textUntilCut(),
                   FakeModelReply::text({QStringLiteral("Bye.")})});
    create(fakeProviderConfig(server));
    const KernelTurnHandle handle = startTurn(QStringLiteral("Talk slowly"));
    ASSERT_TRUE(waitUntil([&] { return !eventsOf(KernelEventKind::agentDelta).empty(); }, kRealWatchdog));

    EXPECT_TRUE(waitForTask(adapter->steerSession(QStringLiteral("session-1"), QStringLiteral("cmd-2"), {},
                                                  QStringLiteral("Also say bye")),
                            kRealWatchdog));
    const KernelTurnResult result = resultOf(handle);

    EXPECT_EQ(result.status, QStringLiteral("completed")) << result.error.toStdString();
    EXPECT_EQ(recordsOf("turn_steer_accepted").size(), 1u);
    EXPECT_TRUE(deltas().endsWith(QStringLiteral("Bye."))) << deltas().toStdString();
    EXPECT_EQ(eventsOf(KernelEventKind::turnCompleted).size(), 1u);
    expectEventsOfTurn(handle);
    ASSERT_EQ(server.responsesRequests().size(), 2);
    EXPECT_EQ(server.responsesRequests().at(0).json().value("input", Json()).dump().find("Also say bye"),
              std::string::npos);
    const std::string input = server.responsesRequests().at(1).json().value("input", Json()).dump();
    EXPECT_NE(input.find("Also say bye"), std::string::npos) << input;
}

TEST_F(RealCodexAdapterTest, TurnSettingsInstructionsAndToolsReachTheModelCall)
{
    FakeModelServer server;
    create(fakeProviderConfig(server));
    KernelTurnRequest request;
    request.sessionId = QStringLiteral("session-1");
    request.commandId = QStringLiteral("cmd-1");
    request.text = QStringLiteral("Hello");
    request.workingDirectory = workFolder();
    request.model = QStringLiteral("other-fake-model");
    request.reasoningEffort = QStringLiteral("high");
    const KernelTurnHandle handle = waitForTask(adapter->startTurn(request), kRealWatchdog);

    EXPECT_EQ(resultOf(handle).status, QStringLiteral("completed"));
    ASSERT_EQ(server.responsesRequests().size(), 1);
    const Json body = server.responsesRequests().constFirst().json();
    EXPECT_EQ(body.value("model", ""), "other-fake-model");
    EXPECT_EQ(body.value("reasoning", Json::object()).value("effort", ""), "high");
    std::vector<std::string> tools;
    for (const Json &tool : body.value("tools", Json::array())) {
        if (tool.is_object() && tool.value("name", Json()).is_string())
            tools.push_back(tool["name"].get<std::string>());
    }
    for (const char *name :
         {"kelvra_send_file", "kelvra_delete", "kelvra_find_projects", "kelvra_propose_project_binding"})
        EXPECT_NE(std::find(tools.begin(), tools.end(), name), tools.end()) << name;
    EXPECT_NE(body.value("input", Json()).dump().find("You are the AI engine inside Tovira"), std::string::npos);
}

QCoro::Task<JsonObject> answerFindProjects(CodexDynamicToolCall call, std::vector<CodexDynamicToolCall> *calls)
{
    calls->push_back(call);
    co_return CodexKernelAdapter::dynamicToolSuccess(QStringLiteral("candidate-7 tovira-app"));
}

// The model calls one of the adapter's tools; Codex hands the call to the
// session's handler through the adapter and the answer goes back to the model.
TEST_F(RealCodexAdapterTest, DynamicToolCallReachesTheSessionsHandlerAndItsAnswerTheModel)
{
    for (const bool withHandler : {true, false}) {
        SCOPED_TRACE(withHandler ? "handler" : "no handler");
        store = std::make_shared<MemoryCodexThreadStore>();
        FakeModelServer server;
        server.script({FakeModelReply::toolCall(QStringLiteral("kelvra_find_projects"), R"({"query":"tovira"})"),
                       FakeModelReply::text({QStringLiteral("Found.")})});
        create(fakeProviderConfig(server));
        std::vector<CodexDynamicToolCall> calls;
        if (withHandler) {
            adapter->registerDynamicToolHandler(QStringLiteral("session-1"), [&calls](CodexDynamicToolCall call) {
                return answerFindProjects(std::move(call), &calls);
            });
        }

        const KernelTurnHandle handle = startTurn(QStringLiteral("Find my project"));
        const KernelTurnResult result = resultOf(handle);

        EXPECT_EQ(result.status, QStringLiteral("completed")) << result.error.toStdString();
        EXPECT_EQ(deltas(), QStringLiteral("Found."));
        if (withHandler) {
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls.front().sessionId, QStringLiteral("session-1"));
            EXPECT_EQ(calls.front().callId, QStringLiteral("call_1"));
            EXPECT_EQ(calls.front().tool, QStringLiteral("kelvra_find_projects"));
            EXPECT_EQ(calls.front().arguments.json(), Json({{"query", "tovira"}}));
            EXPECT_EQ(recordsOf("dynamic_tool_completed").size(), 1u);
        } else {
            EXPECT_EQ(recordsOf("dynamic_tool_unavailable").size(), 1u);
        }
        expectEventsOfTurn(handle);
        ASSERT_EQ(server.responsesRequests().size(), 2);
        const std::string output = callOutput(server.responsesRequests().at(1).json(), "call_1");
        EXPECT_NE(output.find(withHandler ? "candidate-7 tovira-app" : "Tovira tool is unavailable"), std::string::npos)
            << output;

        discardAdapter();
    }
}

TEST_F(RealCodexAdapterTest, StopMidTurnFailsTheTurnAndTheNextTurnRunsOnANewAppServer)
{
    FakeModelServer server;
    server.script({textUntilCut(),
                   FakeModelReply::text({QStringLiteral("Back.")})});
    create(fakeProviderConfig(server));
    const KernelTurnHandle first = startTurn(QStringLiteral("Talk slowly"));
    ASSERT_TRUE(waitUntil([&] { return !eventsOf(KernelEventKind::agentDelta).empty(); }, kRealWatchdog));

    waitForTask(adapter->stop(), kRealWatchdog);
    const KernelTurnResult stopped = resultOf(first);

    EXPECT_EQ(stopped, (KernelTurnResult{QStringLiteral("failed"), QStringLiteral("Codex App Server stopped"),
                                         KernelFailureKind::none}));
    EXPECT_TRUE(eventsOf(KernelEventKind::turnCompleted).empty());
    EXPECT_FALSE(adapter->isSessionWorking(QStringLiteral("session-1")));
    EXPECT_TRUE(childProcesses("codex").empty());
    EXPECT_TRUE(waitUntil([&] { return !server.isStreaming(); }, kRealWatchdog));

    expectNextTurnRecovers(first);
}

TEST_F(RealCodexAdapterTest, AppServerCrashMidTurnFailsTheTurnAndTheNextTurnRecovers)
{
    FakeModelServer server;
    server.script({textUntilCut(),
                   FakeModelReply::text({QStringLiteral("Back.")})});
    create(fakeProviderConfig(server));
    const KernelTurnHandle first = startTurn(QStringLiteral("Talk slowly"));
    ASSERT_TRUE(waitUntil([&] { return !eventsOf(KernelEventKind::agentDelta).empty(); }, kRealWatchdog));
    const std::vector<pid_t> children = childProcesses("codex");
    ASSERT_EQ(children.size(), 1u);

    ASSERT_EQ(::kill(children.front(), SIGKILL), 0);
    const KernelTurnResult crashed = resultOf(first);

    EXPECT_EQ(crashed.status, QStringLiteral("failed"));
    EXPECT_FALSE(crashed.error.isEmpty());
    const std::vector<KernelEvent> errors = eventsOf(KernelEventKind::error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors.front().status, QStringLiteral("failed"));
    EXPECT_EQ(errors.front().text, crashed.error);
    // The failure's error event names no thread.
    for (const KernelEvent &event : events) {
        EXPECT_EQ(event.sessionId, QStringLiteral("session-1"));
        EXPECT_EQ(event.turnId, first.turnId);
    }
    EXPECT_EQ(recordsOf("transport_failed").size(), 1u);
    EXPECT_FALSE(adapter->isSessionWorking(QStringLiteral("session-1")));

    expectNextTurnRecovers(first);
}

// Two sessions share the one app server; each sees only its own thread's
// events.
TEST_F(RealCodexAdapterTest, TwoSessionsRunTurnsAtOnceAndKeepTheirEventsApart)
{
    FakeModelServer server;
    server.script({FakeModelReply::slowText({QStringLiteral("Both"), QStringLiteral(" ran.")}, 100ms)});
    create(fakeProviderConfig(server));

    KernelTurnRequest one;
    one.sessionId = QStringLiteral("session-1");
    one.commandId = QStringLiteral("cmd-1");
    one.text = QStringLiteral("First");
    one.workingDirectory = workFolder();
    KernelTurnRequest two = one;
    two.sessionId = QStringLiteral("session-2");
    two.commandId = QStringLiteral("cmd-2");
    two.text = QStringLiteral("Second");
    const auto startedOne = startTask(adapter->startTurn(one));
    const auto startedTwo = startTask(adapter->startTurn(two));
    ASSERT_TRUE(waitUntil([&] { return startedOne->done && startedTwo->done; }, kRealWatchdog));
    ASSERT_FALSE(startedOne->error);
    ASSERT_FALSE(startedTwo->error);
    const KernelTurnHandle first = *startedOne->value;
    const KernelTurnHandle second = *startedTwo->value;

    EXPECT_EQ(resultOf(first).status, QStringLiteral("completed"));
    EXPECT_EQ(resultOf(second).status, QStringLiteral("completed"));
    EXPECT_NE(first.threadId, second.threadId);
    for (const auto &[session, handle] : {std::pair{QStringLiteral("session-1"), first},
                                          std::pair{QStringLiteral("session-2"), second}}) {
        SCOPED_TRACE(session.toStdString());
        QString text;
        int completions = 0;
        for (const KernelEvent &event : events) {
            if (event.sessionId != session)
                continue;
            EXPECT_EQ(event.threadId, handle.threadId);
            EXPECT_EQ(event.turnId, handle.turnId);
            if (event.kind == KernelEventKind::agentDelta)
                text += event.text;
            if (event.kind == KernelEventKind::turnCompleted)
                ++completions;
        }
        EXPECT_EQ(text, QStringLiteral("Both ran."));
        EXPECT_EQ(completions, 1);
    }
    EXPECT_TRUE(eventsOf(KernelEventKind::error).empty());
    EXPECT_EQ(server.responsesRequests().size(), 2);
}
