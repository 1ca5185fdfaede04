// Turns: the prompt and its blocks, the model, how the agent's answer ends
// the turn, a full context window, interrupts, stop and dispose.

#include "agent_kernel/devin/devin_kernel_adapter.h"

#include "models/turn_failure_reason.h"

#include "devin_kernel_adapter_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// For turns that are to end normally. It does not check the prompt's parameters; a test that cares
// about them looks at what the agent received.
const QString kPromptAnswered = QStringLiteral(R"({"expect":"session/prompt"}
{"reply":{"result":{"stopReason":"end_turn"}}}
)");

// One answer to session/prompt and the turn result it must lead to.
struct StopCase {
    // Used as the test's name suffix, so only letters, digits and underscores are allowed.
    const char *name;
    // The members of the prompt's answer besides "jsonrpc" and "id".
    const char *answer;
    // Status, error text and failure kind, in this order. The events of the turn are checked
    // against the first two as well.
    KernelTurnResult expected;
};

class DevinKernelAdapterStopReason : public DevinKernelAdapterTest, public ::testing::WithParamInterface<StopCase> {};

} // namespace

// The scenario puts session/set_config_option before the prompt, so a prompt sent before the model
// was selected would not match it. The blocks are compared as one JSON array, which fixes their
// order too.
TEST_F(DevinKernelAdapterTest, ThePromptSendsTheTextThenImagesThenFileLinksAfterSelectingTheModel)
{
    create(kDevinNewSession + QStringLiteral(R"({"expect":"session/set_config_option","params":{"sessionId":"acp-1","configId":"model","value":"swe-1-6"}}
{"reply":{"result":{}}}
)") + kPromptAnswered);
    // The type follows from the file's extension, in any case: b.JPG is image/jpeg, and the bmp
    // falls back to application/octet-stream. The contents are three plain letters, so "png"
    // becomes the base64 text cG5n without padding. The missing and the empty file produce no
    // block, which leaves six images out of eight paths.
    const QStringList images{folder.write(QStringLiteral("i/a.png"), "png"),  folder.write(QStringLiteral("i/b.JPG"), "jpg"),
                             folder.write(QStringLiteral("i/c.jpeg"), "jpe"), folder.write(QStringLiteral("i/d.gif"), "gif"),
                             folder.write(QStringLiteral("i/e.webp"), "web"), folder.write(QStringLiteral("i/f.bmp"), "bmp"),
                             folder.filePath(QStringLiteral("i/missing.png")), folder.write(QStringLiteral("i/empty.png"), "")};
    KernelTurnRequest turn = request();
    // The blanks are cut off, and the effort "default" adds no suffix, so the agent is asked for
    // "swe-1-6". Any other effort is appended, as the "m-high" of the next test shows.
    turn.model = QStringLiteral(" swe-1-6 ");
    turn.reasoningEffort = QStringLiteral("default");
    turn.imagePaths = images;
    // The blank path is dropped and the others are trimmed. In the link the backslashes become
    // slashes and each part is percent-encoded: "C:" gives C%3A, "a b" gives a%20b, "r&d #1.txt"
    // gives r%26d%20%231.txt. An unencoded # would start a fragment and cut the path short. The
    // name stays readable.
    turn.filePaths = {QStringLiteral("  "), QStringLiteral(" C:\\Users\\a b\\x.txt "), QStringLiteral("/srv/data/r&d #1.txt")};
    // The builder is given the agent's session id, so it can only run once the session is open:
    // "Hello" becomes "Hello in acp-1".
    turn.contextTextBuilder = [](QString nativeSessionId, QString text) -> QCoro::Task<QString> {
        co_return text + QStringLiteral(" in ") + nativeSessionId;
    };
    const KernelTurnHandle handle = waitForTask(adapter->startTurn(turn));
    EXPECT_EQ(handle.threadId, QStringLiteral("acp-1"));
    EXPECT_EQ(handle.turnId, QStringLiteral("cmd-1"));
    EXPECT_EQ(waitForTask(handle.completion.task()).status, QStringLiteral("completed"));

    ASSERT_EQ(received("session/prompt").size(), 1u);
    EXPECT_EQ(received("session/prompt")[0]["params"], jsonFixture(R"({"sessionId":"acp-1","prompt":[
        {"type":"text","text":"Hello in acp-1"},
        {"type":"image","data":"cG5n","mimeType":"image/png"},
        {"type":"image","data":"anBn","mimeType":"image/jpeg"},
        {"type":"image","data":"anBl","mimeType":"image/jpeg"},
        {"type":"image","data":"Z2lm","mimeType":"image/gif"},
        {"type":"image","data":"d2Vi","mimeType":"image/webp"},
        {"type":"image","data":"Ym1w","mimeType":"application/octet-stream"},
        {"type":"resource_link","uri":"file:///C%3A/Users/a%20b/x.txt","name":"x.txt"},
        {"type":"resource_link","uri":"file:///srv/data/r%26d%20%231.txt","name":"r&d #1.txt"}]})"));
    ASSERT_EQ(eventsOf(KernelEventKind::turnStarted).size(), 1u);
    const KernelEvent started = eventsOf(KernelEventKind::turnStarted)[0];
    EXPECT_EQ(started.kernel, AiKernel::devin);
    EXPECT_EQ(started.sessionId, QStringLiteral("session-1"));
    EXPECT_EQ(started.threadId, QStringLiteral("acp-1"));
    EXPECT_EQ(started.turnId, QStringLiteral("cmd-1"));
}

// Selecting the model comes before anything that shows the turn as started, so a refusal leaves no
// prompt at the agent and no turnStarted event, only the error of startTurn.
TEST_F(DevinKernelAdapterTest, AModelTheAgentRefusesFailsTheTurnBeforeThePrompt)
{
    create(kDevinNewSession + QStringLiteral(R"({"expect":"session/set_config_option"}
{"reply":{"error":{"code":-32602,"message":"unknown model"}}}
)"));
    KernelTurnRequest turn = request();
    turn.model = QStringLiteral("m");
    turn.reasoningEffort = QStringLiteral("high");
    // The exception itself is kept, because the text alone would not show the reason attached to
    // it.
    std::exception_ptr refused;
    // An expired test watchdog is passed on; caught with the rest, it would be taken for the
    // agent's refusal.
    try {
        waitForTask(adapter->startTurn(turn));
    } catch (const WatchdogExpired &) {
        throw;
    } catch (...) {
        refused = std::current_exception();
    }
    ASSERT_TRUE(refused);
    EXPECT_EQ(errorMessage(refused), QStringLiteral("Unable to select Devin model: m-high"));
    // The turn's failure names the refused model for the chat to explain.
    try {
        // An exception_ptr cannot be looked into, so it is thrown again to get at the object it
        // holds.
        std::rethrow_exception(refused);
    } catch (const std::exception &failure) {
        const TurnFailureReason *reason = TurnFailureReason::of(failure);
        ASSERT_NE(reason, nullptr);
        EXPECT_EQ(reason->reasonCode(), QStringLiteral("model_unavailable"));
        EXPECT_EQ(reason->reasonParameters().json(), (Json{{"model", "m-high"}}));
    }
    ASSERT_EQ(recordsOf("set_config_failed").size(), 1u);
    // The agent's own words go to the record, while the error of startTurn names only the model.
    EXPECT_EQ(recordsOf("set_config_failed")[0]["fields"],
              Json({{"configId", "model"}, {"error", "DevinAcpError(-32602): unknown model"}}));
    EXPECT_TRUE(received("session/prompt").empty());
    EXPECT_TRUE(eventsOf(KernelEventKind::turnStarted).empty());
}

TEST_P(DevinKernelAdapterStopReason, TheAnswerDecidesTheTurnsResultAndItsEvents)
{
    const StopCase &row = GetParam();
    create(kDevinNewSession + QStringLiteral(R"({"expect":"session/prompt"}
{"reply":%1}
)").arg(QString::fromUtf8(row.answer)));
    KernelTurnRequest turn = request();
    // A blank command id cannot serve as the turn's id, so one beginning with "devin-" is made up.
    // The events must carry that same id.
    turn.commandId = QStringLiteral("  ");
    const KernelTurnHandle handle = waitForTask(adapter->startTurn(turn));
    EXPECT_TRUE(handle.turnId.startsWith(QStringLiteral("devin-")));
    EXPECT_EQ(waitForTask(handle.completion.task()), row.expected);
    // This test sets no model, so the agent's configuration must be left alone.
    EXPECT_TRUE(received("session/set_config_option").empty());

    const std::vector<KernelEvent> completed = eventsOf(KernelEventKind::turnCompleted);
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0].status, row.expected.status);
    EXPECT_EQ(completed[0].text, row.expected.error);
    EXPECT_EQ(completed[0].turnId, handle.turnId);
    EXPECT_EQ(completed[0].sessionId, QStringLiteral("session-1"));
    const std::vector<KernelEvent> errors = eventsOf(KernelEventKind::error);
    // A turn that ends with an error text reports it twice, in an error event and in
    // turnCompleted. A cancelled or completed turn has no text and raises no error event.
    ASSERT_EQ(errors.size(), row.expected.error.isEmpty() ? 0u : 1u);
    if (!errors.empty()) {
        EXPECT_EQ(errors[0].text, row.expected.error);
    }
}

// An answer without a usable reason, such as the plain string "done" or an empty object, counts as
// completed, while a reason outside the known ones fails the turn and is quoted in its error. The
// last two rows share code -32603, so a full context window is recognised by its message: "Prompt
// is too long" gives contextOverflow, "boom" gives other.
INSTANTIATE_TEST_SUITE_P(
    Cases, DevinKernelAdapterStopReason,
    ::testing::Values(
        StopCase{"EndTurn", R"({"result":{"stopReason":"end_turn"}})", {"completed", "", KernelFailureKind::none}},
        StopCase{"Stop", R"({"result":{"stopReason":"stop"}})", {"completed", "", KernelFailureKind::none}},
        StopCase{"Completed", R"({"result":{"stopReason":"completed"}})", {"completed", "", KernelFailureKind::none}},
        StopCase{"NotAnObject", R"({"result":"done"})", {"completed", "", KernelFailureKind::none}},
        StopCase{"NoReason", R"({"result":{}})", {"completed", "", KernelFailureKind::none}},
        StopCase{"Cancelled", R"({"result":{"stopReason":"cancelled"}})", {"cancelled", "", KernelFailureKind::none}},
        StopCase{"MaxTokens", R"({"result":{"stopReason":"max_tokens"}})",
                 {"failed", "stopReason: max_tokens", KernelFailureKind::none}},
        StopCase{"FullContextWindow", R"({"error":{"code":-32603,"message":"Prompt is too long"}})",
                 {"failed", "context_window_full: Devin 会话上下文已满", KernelFailureKind::contextOverflow}},
        StopCase{"OtherFailure", R"({"error":{"code":-32603,"message":"boom"}})",
                 {"failed", "DevinAcpError(-32603): boom", KernelFailureKind::other}}),
    [](const ::testing::TestParamInfo<StopCase> &info) { return std::string(info.param.name); });

// The agent reports the full window as ordinary message text. That ends turn cmd-1 as failed and
// makes the adapter cancel the prompt. The agent's answer to request 3 arrives only while request
// 4 is running; it must be matched by its id and dropped, or it would end cmd-2 as cancelled.
TEST_F(DevinKernelAdapterTest, AFullContextWindowEndsTheTurnAndOnlyItsOwnLateAnswerIsDropped)
{
    // The prompts are requests 3 and 4.
    create(kDevinNewSession + QStringLiteral(R"({"expect":"session/prompt"}
{"notify":{"method":"session/update","params":{"sessionId":"acp-1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Context window is full."}}}}}
{"expect":"session/cancel","params":{"sessionId":"acp-1"}}
{"expect":"session/prompt"}
{"send":{"jsonrpc":"2.0","id":3,"result":{"stopReason":"cancelled"}}}
{"notify":{"method":"session/update","params":{"sessionId":"acp-1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"marker"}}}}}
{"waitFor":"second"}
{"reply":{"result":{"stopReason":"end_turn"}}}
)"));
    const KernelTurnHandle first = waitForTask(adapter->startTurn(request()));
    EXPECT_EQ(waitForTask(first.completion.task()),
              (KernelTurnResult{QStringLiteral("failed"), QStringLiteral("context_window_full: Devin 会话上下文已满"),
                                KernelFailureKind::contextOverflow}));
    // The notice became the turn's failure, so it must not also appear as reply text.
    EXPECT_TRUE(eventsOf(KernelEventKind::agentDelta).empty());

    KernelTurnRequest next = request();
    next.commandId = QStringLiteral("cmd-2");
    const KernelTurnHandle second = waitForTask(adapter->startTurn(next));
    // The agent's lines are read in order, so once the marker is here the late answer before it
    // has been handled too. Without this wait the next check could pass too early.
    ASSERT_TRUE(waitUntil([&] { return eventsOf(KernelEventKind::agentDelta).size() == 1; }));
    // The first prompt's "cancelled" came before the marker.
    EXPECT_FALSE(second.completion.isCompleted());
    agent->release(QStringLiteral("second"));
    EXPECT_EQ(waitForTask(second.completion.task()).status, QStringLiteral("completed"));

    const std::vector<KernelEvent> completed = eventsOf(KernelEventKind::turnCompleted);
    // Two completions and no more: the late "cancelled" added none.
    ASSERT_EQ(completed.size(), 2u);
    EXPECT_EQ(completed[0].turnId, QStringLiteral("cmd-1"));
    EXPECT_EQ(completed[0].status, QStringLiteral("failed"));
    EXPECT_EQ(completed[1].turnId, QStringLiteral("cmd-2"));
    EXPECT_EQ(completed[1].status, QStringLiteral("completed"));
}

// An interrupt only sends session/cancel; the turn ends when the agent answers its prompt.
// initialize and session/new took the ids 1 and 2, and a cancel takes none, which is why the
// second prompt is request 4.
TEST_F(DevinKernelAdapterTest, InterruptsCancelTheAgentSessionAndTheAgentEndsTheTurn)
{
    // The prompts are requests 3 and 4.
    create(kDevinNewSession + QStringLiteral(R"({"expect":"session/prompt"}
{"expect":"session/cancel","params":{"sessionId":"acp-1"}}
{"send":{"jsonrpc":"2.0","id":3,"result":{"stopReason":"cancelled"}}}
{"expect":"session/prompt"}
{"expect":"session/cancel","params":{"sessionId":"acp-1"}}
{"send":{"jsonrpc":"2.0","id":4,"result":{"stopReason":"cancelled"}}}
)"));
    // No turn is running, so there is nothing to cancel and the answer is false.
    EXPECT_FALSE(waitForTask(adapter->interruptSession(QStringLiteral("session-1"))));
    const KernelTurnHandle first = waitForTask(adapter->startTurn(request()));
    // The blanks around the session id are ignored.
    EXPECT_TRUE(waitForTask(adapter->interruptSession(QStringLiteral(" session-1 "))));
    EXPECT_EQ(waitForTask(first.completion.task()).status, QStringLiteral("cancelled"));
    EXPECT_FALSE(waitForTask(adapter->interruptSession(QStringLiteral("session-1"))));

    KernelTurnRequest next = request();
    next.commandId = QStringLiteral("cmd-2");
    const KernelTurnHandle second = waitForTask(adapter->startTurn(next));
    // A thread the adapter does not run is ignored. Nothing is returned here, so the count of two
    // cancels at the end is what proves it.
    waitForTask(adapter->interruptTurn(QStringLiteral("acp-other"), QString()));
    waitForTask(adapter->interruptTurn(second.threadId, second.turnId));
    EXPECT_EQ(waitForTask(second.completion.task()).status, QStringLiteral("cancelled"));
    EXPECT_EQ(received("session/cancel").size(), 2u);
}

// Stopping settles the turn's completion without publishing anything. The binding outlives the
// agent, so the next turn launches a second agent and continues "acp-1" there.
TEST_F(DevinKernelAdapterTest, StopEndsTheRunningTurnCancelledWithoutEventsAndTheAdapterStartsAgain)
{
    create(kDevinNewSession + QStringLiteral(R"({"expect":"session/prompt"}
)"));
    // A new agent knows no session: the stored binding is loaded there.
    agent->setScenarioOfLaunch(1, fill(kDevinHandshake + QStringLiteral(R"({"expect":"session/load","params":{"sessionId":"acp-1","cwd":"@CWD@","mcpServers":[]}}
{"reply":{"result":{}}}
)") + kPromptAnswered));
    const KernelTurnHandle handle = waitForTask(adapter->startTurn(request()));
    // Taken after the start, so that the events of the start itself are not counted against
    // stop().
    const std::size_t before = events.size();

    waitForTask(adapter->stop());
    // Checked without waiting: the completion has to be settled by the time stop() returns.
    ASSERT_TRUE(handle.completion.isCompleted());
    EXPECT_EQ(handle.completion.result(),
              (KernelTurnResult{QStringLiteral("cancelled"), QString(), KernelFailureKind::none}));
    // Lets queued work run first; an event published late would otherwise be missed by the count.
    drainEvents();
    EXPECT_EQ(events.size(), before);
    EXPECT_FALSE(waitForTask(adapter->interruptSession(QStringLiteral("session-1"))));

    KernelTurnRequest next = request();
    next.commandId = QStringLiteral("cmd-2");
    const KernelTurnHandle resumed = waitForTask(adapter->startTurn(next));
    EXPECT_EQ(resumed.threadId, QStringLiteral("acp-1"));
    EXPECT_EQ(waitForTask(resumed.completion.task()).status, QStringLiteral("completed"));
    EXPECT_EQ(agent->launches().size(), 2);
}

TEST_F(DevinKernelAdapterTest, NothingIsEmittedAfterDisposeAndTheAdapterStaysDown)
{
    create(kDevinNewSession + QStringLiteral(R"({"expect":"session/prompt"}
{"waitFor":"late"}
{"notify":{"method":"session/update","params":{"sessionId":"acp-1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"late"}}}}}
)"));
    const KernelTurnHandle handle = waitForTask(adapter->startTurn(request()));
    // The agent must have read the prompt and stand at its gate, so that the message is still to
    // come when the adapter is disposed.
    ASSERT_TRUE(waitForReceived("session/prompt"));
    const std::size_t before = events.size();
    waitForTask(adapter->dispose());
    agent->release(QStringLiteral("late"));
    // dispose() has already settled the turn, so the late message can neither change the result
    // nor add an event.
    EXPECT_EQ(handle.completion.result().status, QStringLiteral("cancelled"));
    drainEvents();
    EXPECT_EQ(events.size(), before);
    EXPECT_TRUE(adapter->events().isClosed());
    // Unlike after stop(), a new turn does not launch another agent but fails.
    EXPECT_EQ(waitForError(adapter->startTurn(request())), QStringLiteral("Devin kernel has been disposed"));
}

namespace {

// One way for a prompt's answer to get lost, and the failure the turn must end with.
struct LostAnswerCase {
    const char *name;
    // What the agent does once it has read the prompt.
    const char *afterPrompt;
    // The agent closes its output and no answer can come: the watchdog must
    // find it.
    bool silent;
    // The full error text of the turn, compared exactly.
    const char *error;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// bytes of the struct.
void PrintTo(const LostAnswerCase &row, std::ostream *out)
{
    *out << row.name;
}

class DevinKernelAdapterLostAnswer : public DevinKernelAdapterTest,
                                     public ::testing::WithParamInterface<LostAnswerCase> {};

} // namespace

// A prompt whose answer cannot be read, or never comes because the agent's
// output closed while it lives on, ends its turn with a failure that says so.
TEST_P(DevinKernelAdapterLostAnswer, EndsTheTurnWithAClearFailure)
{
    create(kDevinNewSession + QStringLiteral("{\"expect\":\"session/prompt\"}\n") + QString::fromUtf8(GetParam().afterPrompt));
    const KernelTurnHandle handle = waitForTask(adapter->startTurn(request()));
    if (GetParam().silent) {
        // The watchdog works in two steps: after the stall limit it sends a probe, and only when
        // that stays unanswered for the probe's timeout does it give the agent up. The probe has
        // to arrive before the clock moves again, and until then the turn stays open.
        clock.advance(AcpStallWatchdog::kStallLimit);
        ASSERT_TRUE(waitForReceived(AcpStallWatchdog::kProbeMethod));
        EXPECT_FALSE(handle.completion.isCompleted());
        clock.advance(AcpStallWatchdog::kProbeTimeout);
    }
    EXPECT_EQ(waitForTask(handle.completion.task()),
              (KernelTurnResult{QStringLiteral("failed"), QString::fromUtf8(GetParam().error), KernelFailureKind::other}));
    if (GetParam().silent) {
        ASSERT_EQ(recordsOf("turn_stall_agent_lost").size(), 1u);
        // The idle time is the 20 minutes that the error text names too.
        EXPECT_EQ(recordsOf("turn_stall_agent_lost")[0]["fields"]["idle_minutes"], 20);
        // The lost agent was given up: the next start launches a new one.
        waitForTask(adapter->start());
        EXPECT_EQ(agent->launches().size(), 2);
    } else {
        // An unreadable answer ends the turn at once, without the clock being moved, and leaves
        // one record of the line.
        ASSERT_EQ(recordsOf("unreadable_line").size(), 1u);
    }
}

// The first two agents do answer, but with a line the JSON parser rejects: one is not valid UTF-8,
// the other holds 1e999, which is well-formed but beyond the range of a double (about 1.8e308).
// The third closes its output, still reads one line, which is the probe, and then hangs, so no
// exit of the process can end the turn.
INSTANTIATE_TEST_SUITE_P(
    Cases, DevinKernelAdapterLostAnswer,
    ::testing::Values(
        LostAnswerCase{"InvalidUtf8", R"({"replyRaw":"{\"jsonrpc\":\"2.0\",\"id\":@ID@,\"result\":{\"stopReason\":\"end_turn\u00ff\"}}"}
)",
                       false, "DevinAcpError(-32700): ACP answer could not be read: malformed UTF-8 input"},
        LostAnswerCase{"NumberOutOfRange", R"({"replyRaw":"{\"jsonrpc\":\"2.0\",\"id\":@ID@,\"result\":{\"n\":1e999}}"}
)",
                       false,
                       "DevinAcpError(-32700): ACP answer could not be read: [json.exception.out_of_range.406] number "
                       "overflow parsing '1e999'"},
        LostAnswerCase{"OutputClosed", R"({"closeOutput":true}
{"read":true}
{"hang":true}
)",
                       true, "Devin agent stopped answering: silent for 20 minutes, and no answer to a check"}),
    [](const auto &info) { return std::string(info.param.name); });
