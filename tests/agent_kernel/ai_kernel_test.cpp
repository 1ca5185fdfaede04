/*
 * Fixes the names and positions of the enumerations around the AI kernels. Wire names are read
 * leniently and written in one form, while value names and positions are compared exactly.
 * Reordering or renaming a listed value therefore fails a test.
 */
#include "agent_kernel/ai_kernel.h"

#include "agent_kernel/kernel_account.h"
#include "agent_kernel/kernel_approval_request.h"
#include "agent_kernel/kernel_event.h"
#include "agent_kernel/kernel_turn.h"

#include "support/json_fixture.h"
#include "support/text_fixture.h"

#include <gtest/gtest.h>

TEST(AiKernelTest, FromWireNameTrimsLowerCasesAndFallsBackToKelvra)
{
    // Only case and surrounding whitespace are forgiven: " Claude_Code " is found, but
    // "claudecode" lacks the underscore and falls back like any unknown name.
    const Json cases = jsonFixture(R"([
        [" Claude_Code ", "claude_code"],
        ["claude_code", "claude_code"],
        ["CODEX", "codex"],
        ["\tdevin\n", "devin"],
        ["Antigravity", "antigravity"],
        ["kelvra", "kelvra"],
        ["claudecode", "kelvra"],
        ["claudeCode", "kelvra"],
        ["claude-code", "kelvra"],
        ["", "kelvra"],
        ["   ", "kelvra"],
        ["opencode", "kelvra"]
    ])");
    for (const Json &row : cases) {
        SCOPED_TRACE(row.dump());
        EXPECT_EQ(str(AiKernelLabel::wireName(AiKernelLabel::fromWireName(qs(row[0])))), str(qs(row[1])));
    }
}

TEST(AiKernelTest, WireNamesFollowTheFixedOrderAndReadBack)
{
    // The position in this list is the numeric value of the enumerator, so the order matters as
    // much as the names.
    const QStringList expected{"kelvra", "codex", "claude_code", "devin", "antigravity"};
    for (int index = 0; index < expected.size(); ++index) {
        const auto kernel = AiKernel(index);
        EXPECT_EQ(str(AiKernelLabel::wireName(kernel)), str(expected.at(index)));
        EXPECT_EQ(AiKernelLabel::fromWireName(expected.at(index)), kernel);
    }
}

// Diagnostic records write the value names, and the positions are used as
// indexes; a reordered or renamed value shows up here.
TEST(AiKernelTest, EnumerationsKeepTheirOrderNamesAndTextForms)
{
    // The first argument only supplies the enumeration type; the values come from casting 0 up to
    // count - 1.
    const auto names = [](auto first, int count) {
        QStringList list;
        for (int i = 0; i < count; ++i)
            list.push_back(enumName(decltype(first)(i)));
        return list.join(QLatin1Char(','));
    };
    // The counts are given by hand: a value appended at the end goes unnoticed until its count and
    // text are extended here.
    EXPECT_EQ(str(names(AiKernel{}, 5)), "kelvra,codex,claudeCode,devin,antigravity");
    EXPECT_EQ(str(names(KernelEventKind{}, 15)),
              "turnStarted,agentDelta,agentMessage,reasoningDelta,planDelta,commandStarted,commandOutput,"
              "commandCompleted,fileChange,diffUpdated,toolStarted,toolCompleted,approvalRequired,error,"
              "turnCompleted");
    EXPECT_EQ(str(names(KernelApprovalKind{}, 6)),
              "commandExecution,fileChange,permissions,userInput,dynamicTool,unknown");
    EXPECT_EQ(str(names(KernelFailureKind{}, 4)), "none,contextOverflow,cancelled,other");
    EXPECT_EQ(str(names(KernelAccountState{}, 5)), "unavailable,signedOut,signingIn,signedIn,error");

    // enumText puts the type's name before the value, which enumName leaves out.
    EXPECT_EQ(str(enumText(AiKernel::claudeCode)), "AiKernel.claudeCode");
    EXPECT_EQ(str(enumText(KernelEventKind::turnStarted)), "KernelEventKind.turnStarted");
    EXPECT_EQ(str(enumText(KernelApprovalKind::dynamicTool)), "KernelApprovalKind.dynamicTool");
    EXPECT_EQ(str(enumText(KernelFailureKind::contextOverflow)), "KernelFailureKind.contextOverflow");
    EXPECT_EQ(str(enumText(KernelAccountState::signedOut)), "KernelAccountState.signedOut");
}
