// Sessions and turns: binding (resume, load, new), the permission mode, model
// and effort, how the prompt's answer ends a turn, and answers that come late.

#include "agent_kernel/claude/claude_kernel_adapter.h"

#include "claude_kernel_adapter_fixture.h"

#include <gtest/gtest.h>

namespace {

// Expected in two places: as the error of startTurn when a resume is refused, and as the result's
// error when the prompt itself is refused.
const char kClaudeSignInHintText[] =
    "Claude 未登录。请在设置 → Claude 中填写你自己的 Anthropic API key，或用 Anthropic Console 账号登录。";

// One answer to session/prompt and the result it must lead to.
struct ClaudeStopCase {
    const char *name;
    // The members of the prompt's answer besides "jsonrpc" and "id".
    const char *answer;
    // Also sets the number of error events: one if the error text is not empty, otherwise none.
    KernelTurnResult expected;
};

class ClaudeKernelAdapterStopReason : public ClaudeKernelAdapterTest, public ::testing::WithParamInterface<ClaudeStopCase> {};

} // namespace

// Binding goes from the gentlest step to the last resort: resume, then load, then new. Either
// error code moves it on. The new session starts in "default" and does not offer
// "bypassPermissions", so the adapter settles for "acceptEdits" and has to send it before the
// prompt.
TEST_F(ClaudeKernelAdapterTest, AFailedResumeFallsBackToLoadThenToANewSessionWhoseModeIsWalked)
{
    storeBinding(QStringLiteral("acp-old"));
    create(QStringLiteral(R"({"expect":"session/resume","params":{"cwd":"@CWD@","mcpServers":[],"sessionId":"acp-old"}}
{"reply":{"error":{"code":-32602,"message":"no such session"}}}
{"expect":"session/load","params":{"cwd":"@CWD@","mcpServers":[],"sessionId":"acp-old"}}
{"reply":{"error":{"code":-32603,"message":"cannot load"}}}
{"expect":"session/new","params":{"cwd":"@CWD@","mcpServers":[]}}
{"reply":{"result":{"sessionId":"acp-new","configOptions":[{"id":"mode","currentValue":"default","options":[{"value":"default"},{"value":"acceptEdits"},{"value":"plan"}]}]}}}
{"expect":"session/set_config_option","params":{"sessionId":"acp-new","configId":"mode","value":"acceptEdits"}}
{"reply":{"result":{}}}
)") + kClaudePromptAnswered);
    const KernelTurnHandle handle = waitForTask(adapter->startTurn(request()));
    EXPECT_EQ(handle.threadId, QStringLiteral("acp-new"));
    EXPECT_EQ(waitForTask(handle.completion.task()).status, QStringLiteral("completed"));
    // The stored binding must now name the new agent session, or the next start would try the dead
    // "acp-old" again.
    EXPECT_EQ(binding(), (DevinSessionBinding{QStringLiteral("session-1"), QStringLiteral("acp-new"), cwd()}));
    // One record for each failed attempt, in the order tried, so index 1 is the load.
    ASSERT_EQ(recordsOf("session_resume_failed").size(), 2u);
    EXPECT_EQ(recordsOf("session_resume_failed")[1]["fields"]["method"], "session/load");
    ASSERT_EQ(recordsOf("permission_mode_applied").size(), 1u);
    EXPECT_EQ(recordsOf("permission_mode_applied")[0]["fields"]["mode"], "acceptEdits");
}

TEST_F(ClaudeKernelAdapterTest, AResumedSessionAlreadyBypassingSendsNoModeAndLaterTurnsReuseIt)
{
    storeBinding(QStringLiteral("acp-old"));
    // One resume and two prompts are scripted. A second resume or a mode switch before the second
    // prompt would not match what the script expects next.
    create(QStringLiteral(R"({"expect":"session/resume"}
{"reply":{"result":{"configOptions":[{"id":"mode","currentValue":"bypassPermissions","options":[{"value":"bypassPermissions"},{"value":"acceptEdits"}]}]}}}
)") + kClaudePromptAnswered
           + kClaudePromptAnswered);
    for (int turn = 0; turn < 2; ++turn) {
        const KernelTurnHandle handle = waitForTask(adapter->startTurn(request()));
        EXPECT_EQ(handle.threadId, QStringLiteral("acp-old"));
        EXPECT_EQ(waitForTask(handle.completion.task()).status, QStringLiteral("completed"));
    }
    ASSERT_EQ(recordsOf("session_resumed").size(), 1u);
    EXPECT_EQ(recordsOf("session_resumed")[0]["fields"]["method"], "session/resume");
    // "bypassPermissions" was already the current value, so there was nothing to switch, although
    // "acceptEdits" was offered too.
    EXPECT_TRUE(received("session/set_config_option").empty());
}

// Code -32000 is a matter of the account, not of the session. Falling back to load or new would
// not help and could replace a binding that works again after signing in.
TEST_F(ClaudeKernelAdapterTest, AResumeRefusedForSignInFailsTheTurnWithTheHintAndKeepsTheBinding)
{
    storeBinding(QStringLiteral("acp-old"));
    create(QStringLiteral(R"({"expect":"session/resume"}
{"reply":{"error":{"code":-32000,"message":"Authentication required"}}}
)"));
    // The failure comes from startTurn itself and not from a handle's completion, which is why no
    // turnStarted event may exist either.
    EXPECT_EQ(waitForError(adapter->startTurn(request())), QString::fromUtf8(kClaudeSignInHintText));
    EXPECT_EQ(binding()->acpSessionId, QStringLiteral("acp-old"));
    EXPECT_TRUE(received("session/load").empty());
    EXPECT_TRUE(eventsOf(KernelEventKind::turnStarted).empty());
}

// The model is switched before the effort is checked, because the answer to the switch brings a
// new list of efforts. An effort missing from that list fails the start before any prompt is sent.
TEST_F(ClaudeKernelAdapterTest, ModelAndEffortAreSwitchedOnlyWhenTheyDifferAndAnEffortNotOfferedFailsFirst)
{
    // After the switch only "high" and "max" are offered. The first start uses up the model step
    // and fails on "medium"; the second one goes on from the effort step.
    create(kClaudeNewSession + QStringLiteral(R"({"expect":"session/set_config_option","params":{"sessionId":"acp-1","configId":"model","value":"opus"}}
{"reply":{"result":{"configOptions":[{"id":"model","currentValue":"opus","options":[{"value":"opus"}]},{"id":"effort","currentValue":"high","options":[{"value":"high"},{"value":"max"}]}]}}}
{"expect":"session/set_config_option","params":{"sessionId":"acp-1","configId":"effort","value":"max"}}
{"reply":{"result":{}}}
)") + kClaudePromptAnswered);
    KernelTurnRequest turn = request();
    // The spaces must be trimmed: the script expects the value "opus", and the error text names it
    // without them.
    turn.model = QStringLiteral(" opus ");
    // "medium" is offered before the switch, not after it.
    turn.reasoningEffort = QStringLiteral("medium");
    EXPECT_EQ(waitForError(adapter->startTurn(turn)),
              QStringLiteral("Claude model opus does not support reasoning effort: medium"));
    EXPECT_TRUE(received("session/prompt").empty());

    turn.reasoningEffort = QStringLiteral("max");
    // The model stays switched after the failed start, so this one sends only the effort. That
    // makes two config requests in all, one for the model and one for the effort.
    const KernelTurnHandle handle = waitForTask(adapter->startTurn(turn));
    EXPECT_EQ(waitForTask(handle.completion.task()).status, QStringLiteral("completed"));
    EXPECT_EQ(received("session/set_config_option").size(), 2u);
}

TEST_P(ClaudeKernelAdapterStopReason, TheAnswerOfThePromptEndsTheTurn)
{
    // The row's answer is a complete JSON object and is put in as the value of "reply", so a row
    // can hold a result or an error.
    create(kClaudeNewSession + QStringLiteral(R"({"expect":"session/prompt"}
{"reply":)") + QString::fromUtf8(GetParam().answer) + QStringLiteral("}\n"));
    const KernelTurnHandle handle = waitForTask(adapter->startTurn(request()));
    const KernelTurnResult result = waitForTask(handle.completion.task());
    EXPECT_EQ(result, GetParam().expected);
    ASSERT_EQ(eventsOf(KernelEventKind::turnCompleted).size(), 1u);
    EXPECT_EQ(eventsOf(KernelEventKind::turnCompleted)[0].status, GetParam().expected.status);
    EXPECT_EQ(eventsOf(KernelEventKind::error).size(), GetParam().expected.error.isEmpty() ? 0u : 1u);
}

// A missing reason counts as completed, like "end_turn" and "stop". "max_tokens" fails the turn
// and keeps the reason as its error. "Prompt Is Too Long" is recognised whatever its case, and its
// token count is dropped in favour of the fixed overflow text.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClaudeKernelAdapterStopReason,
    ::testing::Values(
        ClaudeStopCase{"EndTurn", R"({"result":{"stopReason":"end_turn"}})", {"completed", "", KernelFailureKind::none}},
        ClaudeStopCase{"Stop", R"({"result":{"stopReason":"stop"}})", {"completed", "", KernelFailureKind::none}},
        ClaudeStopCase{"NoReason", R"({"result":null})", {"completed", "", KernelFailureKind::none}},
        ClaudeStopCase{"Cancelled", R"({"result":{"stopReason":"cancelled"}})", {"cancelled", "", KernelFailureKind::none}},
        ClaudeStopCase{"MaxTokens", R"({"result":{"stopReason":"max_tokens"}})",
                 {"failed", "stopReason: max_tokens", KernelFailureKind::none}},
        ClaudeStopCase{"PromptTooLong", R"({"error":{"code":-32603,"message":"Prompt Is Too Long: 210000 tokens"}})",
                 {"failed", "context_window_full: Claude 会话上下文已满", KernelFailureKind::contextOverflow}},
        ClaudeStopCase{"SignIn", R"({"error":{"code":-32000,"message":"Please run /login"}})",
                 {"failed", kClaudeSignInHintText, KernelFailureKind::other}}),
    [](const ::testing::TestParamInfo<ClaudeStopCase> &info) { return std::string(info.param.name); });

TEST_F(ClaudeKernelAdapterTest, AFullContextMessageEndsTheTurnAndItsLateAnswerLeavesTheNextTurnAlone)
{
    // The first prompt is request 3 (after initialize and session/new).
    create(kClaudeNewSession + QStringLiteral(R"({"expect":"session/prompt"}
{"notify":{"method":"session/update","params":{"sessionId":"acp-1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"  API Error: 400 prompt is too long"}}}}}
{"expect":"session/cancel","params":{"sessionId":"acp-1"}}
{"expect":"session/prompt"}
{"reply":{"id":3,"result":{"stopReason":"end_turn"}}}
{"reply":{"result":{"stopReason":"max_tokens"}}}
)"));
    const KernelTurnHandle first = waitForTask(adapter->startTurn(request()));
    // The message text alone ends the turn, in spite of its leading spaces and before any answer
    // to the prompt. It must not appear as agent output too.
    EXPECT_EQ(waitForTask(first.completion.task()),
              (KernelTurnResult{"failed", "context_window_full: Claude 会话上下文已满", KernelFailureKind::contextOverflow}));
    EXPECT_TRUE(eventsOf(KernelEventKind::agentDelta).empty());

    KernelTurnRequest again = request();
    again.commandId = QStringLiteral("cmd-2");
    const KernelTurnHandle second = waitForTask(adapter->startTurn(again));
    // The first prompt's late "end_turn" must not complete the second turn.
    EXPECT_EQ(waitForTask(second.completion.task()),
              (KernelTurnResult{"failed", "stopReason: max_tokens", KernelFailureKind::none}));
    // One for each turn; a third would come from the late answer to request 3.
    EXPECT_EQ(eventsOf(KernelEventKind::turnCompleted).size(), 2u);
}

// The prompt is never answered here, so the turn can end only through stop().
TEST_F(ClaudeKernelAdapterTest, ASecondTurnWhileOneRunsFailsAndStopCancelsTheRunningOneWithoutEvents)
{
    create(kClaudeNewSession + QStringLiteral(R"({"expect":"session/prompt"}
)"));
    const KernelTurnHandle handle = waitForTask(adapter->startTurn(request()));
    EXPECT_EQ(waitForError(adapter->startTurn(request())), QStringLiteral("Claude session already has an active turn"));
    // Interrupting an unknown session reports false and must leave the running turn alone, which
    // the cancelled result below depends on.
    EXPECT_FALSE(waitForTask(adapter->interruptSession(QStringLiteral("other"))));
    // Counted just before the stop: the waiting caller gets its "cancelled" result, but no
    // turnCompleted event may follow.
    const std::size_t before = events.size();
    waitForTask(adapter->stop());
    EXPECT_EQ(waitForTask(handle.completion.task()), (KernelTurnResult{"cancelled", "", KernelFailureKind::none}));
    EXPECT_EQ(events.size(), before);
    // Bindings outlive a stop.
    EXPECT_EQ(binding()->acpSessionId, QStringLiteral("acp-1"));
}

// The agent answers session/close with an error. Forgetting must still succeed, because the local
// binding has to go whether or not the agent supports closing.
TEST_F(ClaudeKernelAdapterTest, ForgettingClosesTheAgentSessionAndDropsTheBinding)
{
    create(kClaudeNewSession + kClaudePromptAnswered + QStringLiteral(R"({"expect":"session/close","params":{"sessionId":"acp-1"}}
{"reply":{"error":{"code":-32601,"message":"Method not found"}}}
)"));
    const KernelTurnHandle handle = waitForTask(adapter->startTurn(request()));
    // The turn has to be over first, so that the close is the next message the script sees.
    waitForTask(handle.completion.task());
    waitForTask(adapter->forgetSession(QStringLiteral("session-1")));
    EXPECT_EQ(binding(), std::nullopt);
    // A session without a state still loses its binding, and the agent hears nothing.
    storeBinding(QStringLiteral("acp-9"));
    waitForTask(adapter->forgetSession(QStringLiteral("session-1")));
    EXPECT_EQ(binding(), std::nullopt);
    // Still one, from the first forget.
    EXPECT_EQ(received("session/close").size(), 1u);
}
