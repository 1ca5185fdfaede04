// Stall recovery from Claude Code's transcript, and steering a running turn.

#include "agent_kernel/claude/claude_kernel_adapter.h"

#include "claude_kernel_adapter_fixture.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// One transcript ending and what the adapter must make of it. Whether expected is set decides both
// the agent's script and which half of the test body runs.
struct ClaudeStallCase {
    const char *name;
    // The transcript's last line; the turn began at the clock's start.
    const char *lastLine;
    // None: the turn stays active.
    std::optional<KernelTurnResult> expected;
    // The text expected as a single agentDelta event; nullptr means that no such event may come.
    const char *delta;
};

class ClaudeKernelAdapterStall : public ClaudeKernelAdapterTest, public ::testing::WithParamInterface<ClaudeStallCase> {};

} // namespace

// The clock is moved by hand. Nothing may happen at 1199 s; at 1200 s the first check reads the
// transcript. An end found there completes the turn and sends session/cancel, otherwise the agent
// is pinged and the turn goes on.
TEST_P(ClaudeKernelAdapterStall, ASilentTurnEndsAsItsTranscriptTells)
{
    // The prompt's answer comes only after the cancel, if at all. While the
    // transcript shows no end, each check makes sure the agent still answers.
    const QString stillAnswering = QStringLiteral(R"({"expect":"_tovira/ping"}
{"reply":{"error":{"code":-32601,"message":"Method not found"}}}
)");
    // With an expected result the script waits for the cancel, answers the prompt and then sends a
    // request of its own. Without one it answers two pings, one for each check below. An error
    // answer will do, because any answer shows that the agent is alive.
    create(kClaudeNewSession + QStringLiteral(R"({"expect":"session/prompt"}
)") + (GetParam().expected ? QStringLiteral(R"({"expect":"session/cancel","params":{"sessionId":"acp-1"}}
{"reply":{"result":{"stopReason":"cancelled"}}}
{"request":{"id":"after","method":"session/request_permission","params":{"sessionId":"acp-1","options":[]}}}
{"expectAnswer":{"result":{"outcome":{"outcome":"cancelled"}}}}
)")
                               : stillAnswering + stillAnswering));
    // The first line is a finished turn from an hour before the start. A reader that settled for
    // any end_turn in the file would wrongly end the rows that expect std::nullopt.
    folder.write(QStringLiteral("projects/some-project/acp-1.jsonl"),
                 QByteArray(R"({"timestamp":"2025-12-31T23:00:00Z","type":"assistant","message":{"stop_reason":"end_turn","content":"an earlier turn"}})")
                     + '\n' + GetParam().lastLine + '\n');
    const KernelTurnHandle handle = waitForTask(adapter->startTurn(request()));

    clock.advance(1199s);
    EXPECT_TRUE(recordsOf("turn_stall_suspected").empty());
    EXPECT_TRUE(recordsOf("turn_stall_recovered").empty());
    clock.advance(1s);
    if (!GetParam().expected) {
        // The record appears only after the ping's answer has come through the event loop. It must
        // be awaited before the clock moves: the next step of 120 s exceeds the 30 s after which
        // an unanswered ping gives the agent up.
        ASSERT_TRUE(waitUntil([&] { return recordsOf("turn_stall_suspected").size() == 1; }));
        clock.advance(120s);
        ASSERT_TRUE(waitUntil([&] { return recordsOf("turn_stall_suspected").size() == 2; }));
        // 1200 s + 120 s = 1320 s, or 22 minutes: the answer to the first ping did not count as
        // activity of the turn.
        EXPECT_EQ(recordsOf("turn_stall_suspected")[1]["fields"]["idle_minutes"], 22);
        EXPECT_FALSE(handle.completion.isCompleted());
        EXPECT_TRUE(received("session/cancel").empty());
        return;
    }
    EXPECT_EQ(waitForTask(handle.completion.task()), *GetParam().expected);
    ASSERT_EQ(recordsOf("turn_stall_recovered").size(), 1u);
    EXPECT_EQ(recordsOf("turn_stall_recovered")[0]["fields"]["idle_minutes"], 20);
    std::vector<QString> deltas;
    for (const KernelEvent &event : eventsOf(KernelEventKind::agentDelta))
        deltas.push_back(event.text);
    // The blocks "All " and "done" must arrive joined in one delta. In the failed rows the text
    // belongs to the result's error and must not show up as agent output as well.
    EXPECT_EQ(deltas, GetParam().delta ? std::vector<QString>{QString::fromUtf8(GetParam().delta)} : std::vector<QString>{});
    // The agent is told to stop, and its "cancelled" answer changes nothing.
    ASSERT_TRUE(waitForReceived("session/cancel"));
    // The answer to the agent's next request shows the "cancelled" was read.
    ASSERT_TRUE(waitUntil([&] { return agent->received().size() >= 5; }));
    // A second event here would mean that the late "cancelled" had ended the turn again.
    EXPECT_EQ(eventsOf(KernelEventKind::turnCompleted).size(), 1u);
    EXPECT_EQ(eventsOf(KernelEventKind::turnCompleted)[0].status, GetParam().expected->status);
}

// The two API error rows have no stop_reason, so their text alone ends the turn: "input is too
// long" becomes a context overflow, while other errors keep their text unchanged, leading space
// included. A user prompt or a "tool_use" stop as the last line means that work is still going on.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClaudeKernelAdapterStall,
    ::testing::Values(
        ClaudeStallCase{"Ended", R"({"timestamp":"2026-01-01T00:05:00Z","type":"assistant","message":{"stop_reason":"end_turn","content":[{"type":"text","text":"All "},{"type":"text","text":"done"}]}})",
                  KernelTurnResult{"completed", "", KernelFailureKind::none}, "All done"},
        ClaudeStallCase{"ContextFull", R"({"timestamp":"2026-01-01T00:05:00Z","type":"assistant","message":{"content":"API Error: 400 input is too long"}})",
                  KernelTurnResult{"failed", "context_window_full: Claude 会话上下文已满", KernelFailureKind::contextOverflow},
                  nullptr},
        ClaudeStallCase{"ApiError", R"({"timestamp":"2026-01-01T00:05:00Z","type":"assistant","message":{"content":" API Error: 500 boom"}})",
                  KernelTurnResult{"failed", " API Error: 500 boom", KernelFailureKind::none}, nullptr},
        ClaudeStallCase{"UserPromptLast", R"({"timestamp":"2026-01-01T00:05:00Z","type":"user","message":{"content":"and?"}})",
                  std::nullopt, nullptr},
        ClaudeStallCase{"NoFinalStop", R"({"timestamp":"2026-01-01T00:05:00Z","type":"assistant","message":{"stop_reason":"tool_use","content":"..."}})",
                  std::nullopt, nullptr}),
    [](const ::testing::TestParamInfo<ClaudeStallCase> &info) { return std::string(info.param.name); });

// The script still reads the ping but can no longer answer it. That separates a lost agent from a
// merely slow one, and only the lost one fails the turn.
TEST_F(ClaudeKernelAdapterTest, ASilentTurnWhoseAgentNoLongerAnswersFailsAndTheAgentIsGivenUp)
{
    // The agent's output closes while it lives on: nothing it does reaches
    // the adapter any more.
    create(kClaudeNewSession + QStringLiteral(R"({"expect":"session/prompt"}
{"closeOutput":true}
{"read":true}
{"hang":true}
)"));
    const KernelTurnHandle handle = waitForTask(adapter->startTurn(request()));
    clock.advance(1200s);
    ASSERT_TRUE(waitForReceived("_tovira/ping"));
    // No transcript was written, so this one read finds no end and the turn depends on the ping
    // alone.
    EXPECT_EQ(*transcriptReads, 1);
    EXPECT_FALSE(handle.completion.isCompleted());
    // 30 s without an answer to the ping are enough to give up the agent, at 1230 s in all. The
    // error still names the 20 minutes of silence that led to the check.
    clock.advance(30s);
    EXPECT_EQ(waitForTask(handle.completion.task()),
              (KernelTurnResult{QStringLiteral("failed"),
                                QStringLiteral("Claude agent stopped answering: silent for 20 minutes, and no answer to a check"),
                                KernelFailureKind::other}));
    EXPECT_EQ(recordsOf("turn_stall_agent_lost").size(), 1u);
    EXPECT_TRUE(recordsOf("turn_stall_suspected").empty());
    // The next start launches a new agent.
    waitForTask(adapter->start());
    EXPECT_EQ(agentStarts(), 2u);
}

TEST_F(ClaudeKernelAdapterTest, ATurnThatKeepsReceivingUpdatesIsNeverChecked)
{
    create(kClaudeNewSession + QStringLiteral(R"({"expect":"session/prompt"}
{"waitFor":"update"}
{"notify":{"method":"session/update","params":{"sessionId":"acp-1","update":{"sessionUpdate":"agent_thought_chunk","content":{"text":"still here"}}}}}
{"waitFor":"end"}
{"reply":{"result":{"stopReason":"end_turn"}}}
)"));
    const KernelTurnHandle handle = waitForTask(adapter->startTurn(request()));
    clock.advance(1100s);
    agent->release(QStringLiteral("update"));
    // The update must be handled while the clock stands at 1100 s. If the clock moved first, the
    // update would count from a later time and the sums below would be off.
    ASSERT_TRUE(waitUntil([&] { return !eventsOf(KernelEventKind::reasoningDelta).empty(); }));
    // The ticks up to 2280 s come less than 1200 s after the update.
    clock.advance(1190s);
    EXPECT_EQ(*transcriptReads, 0);
    // The tick at 2400 s comes 1300 s after it.
    clock.advance(110s);
    EXPECT_EQ(*transcriptReads, 1);
    agent->release(QStringLiteral("end"));
    EXPECT_EQ(waitForTask(handle.completion.task()).status, QStringLiteral("completed"));
}

// True is returned only for "injected". "queued" gives false, an error answer fails the task, and
// outside a turn the adapter returns false without asking the agent.
TEST_F(ClaudeKernelAdapterTest, SteeringTakesTheAgentsOutcomeOnlyDuringATurn)
{
    // The prompt is request 3 and stays open while the three steering requests come and go, so the
    // last reply has to name id 3 to end the turn. The file path given to steerSession travels as
    // a resource_link with a file URI.
    create(kClaudeNewSession + QStringLiteral(R"({"expect":"session/prompt"}
{"expect":"_session/steering","params":{"sessionId":"acp-1","prompt":[{"type":"text","text":"also this"},{"type":"resource_link","uri":"file:///w/a.txt","name":"a.txt"}],"_meta":{"steering":{"idleBehavior":"promptRequired"}}}}
{"reply":{"result":{"outcome":"injected"}}}
{"expect":"_session/steering"}
{"reply":{"result":{"outcome":"queued"}}}
{"expect":"_session/steering"}
{"reply":{"error":{"code":-32603,"message":"busy"}}}
{"reply":{"id":3,"result":{"stopReason":"end_turn"}}}
)"));
    EXPECT_FALSE(waitForTask(adapter->steerSession(QStringLiteral("session-1"), QStringLiteral("early"), {}, {})));
    const KernelTurnHandle handle = waitForTask(adapter->startTurn(request()));
    const QStringList files{QStringLiteral("/w/a.txt")};
    EXPECT_TRUE(waitForTask(adapter->steerSession(QStringLiteral("session-1"), QStringLiteral("also this"), {}, files)));
    EXPECT_FALSE(waitForTask(adapter->steerSession(QStringLiteral("session-1"), QStringLiteral("x"), {}, {})));
    EXPECT_EQ(waitForError(adapter->steerSession(QStringLiteral("session-1"), QStringLiteral("y"), {}, {})),
              QStringLiteral("DevinAcpError(-32603): busy"));
    EXPECT_EQ(waitForTask(handle.completion.task()).status, QStringLiteral("completed"));
    EXPECT_FALSE(waitForTask(adapter->steerSession(QStringLiteral("session-1"), QStringLiteral("late"), {}, {})));
    // One record for "injected" and one for "queued"; the request that failed leaves none.
    ASSERT_EQ(recordsOf("turn_steered").size(), 2u);
    EXPECT_EQ(recordsOf("turn_steered")[1]["fields"]["outcome"], "queued");
    // Three of the five calls reached the agent: "early" and "late" were not sent.
    EXPECT_EQ(received("_session/steering").size(), 3u);
}

TEST_F(ClaudeKernelAdapterTest, AnAgentThatDidNotAnnounceSteeringIsNeverSteered)
{
    // This script answers initialize itself. "supported" is the string "yes" and not the boolean
    // true, and that does not count as an announcement, even though a turn is running when
    // steering is tried.
    create(QStringLiteral(R"({"expect":"initialize"}
{"reply":{"result":{"protocolVersion":1,"_meta":{"steering":{"supported":"yes"}}}}}
)") + kClaudeNewSession + QStringLiteral(R"({"expect":"session/prompt"}
)"),
           false);
    waitForTask(adapter->startTurn(request()));
    EXPECT_FALSE(waitForTask(adapter->steerSession(QStringLiteral("session-1"), QStringLiteral("x"), {}, {})));
    EXPECT_TRUE(received("_session/steering").empty());
}
