/*
 * Checks what the centre area shows and how it handles approval decisions, along with the panel
 * heights and the thinking dots. ScriptedCentreSource plays the chat: a test edits its messages,
 * typing flag or approvals, calls notify to make the state look again, and settles decisions
 * through its answers. The state takes ownership of the source, so a test keeps a plain reference
 * or pointer that is good only while the state lives.
 */
#include "providers/centre/tovira_centre_state.h"

#include "core/completer.h"
#include "core/errors.h"
#include "support/event_loop.h"
#include "support/scripted_centre_source.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <variant>

namespace {

// The render target doubles as the id, so messages with different targets also have different ids.
PushMessage centreMessage(const char *renderTarget)
{
    PushMessage message;
    message.id = QString::fromUtf8(renderTarget);
    message.renderTarget = QString::fromUtf8(renderTarget);
    return message;
}

AgentApprovalItem centreApproval(const char *id)
{
    AgentApprovalItem item;
    item.id = QString::fromUtf8(id);
    item.title = QStringLiteral("Run rm -rf build?");
    return item;
}

struct HeightCase {
    int windowHeight;
    int panel;
    int detail;
};

class ApprovalHeightClamp : public ::testing::TestWithParam<HeightCase> {};

TEST_P(ApprovalHeightClamp, TakesAShareOfTheWindowKeptBetweenItsBounds)
{
    EXPECT_EQ(approvalPanelMaxHeight(GetParam().windowHeight), GetParam().panel);
    EXPECT_EQ(approvalDetailMaxHeight(GetParam().windowHeight), GetParam().detail);
}

// The rows fit a panel share of 42% kept between 220 and 340, and a detail share of 20% kept
// between 96 and 180. A height of 600 gives 252 and 120; 400 would give 168 and 80 and is raised
// to 220 and 96; 1000 would give 420 and 200 and is cut to 340 and 180.
INSTANTIATE_TEST_SUITE_P(Cases, ApprovalHeightClamp, ::testing::Values(
    HeightCase{0, 220, 96},
    HeightCase{400, 220, 96},
    HeightCase{600, 252, 120},
    HeightCase{800, 336, 160},
    HeightCase{1000, 340, 180},
    HeightCase{2400, 340, 180}));

struct DotCase {
    int millis;
    int dots;
};

class ThinkingDots : public ::testing::TestWithParam<DotCase> {};

TEST_P(ThinkingDots, CountOneToThreeInEachThirdOfThePeriodAndStartAgain)
{
    EXPECT_EQ(thinkingDotCount(std::chrono::milliseconds(GetParam().millis)), GetParam().dots);
}

// The period is 900 ms in thirds of 300, with rows on both sides of each edge. 1250 is 350 into
// the second period and gives 2; 9650 is ten periods plus 650 and gives 3.
INSTANTIATE_TEST_SUITE_P(Cases, ThinkingDots, ::testing::Values(
    DotCase{0, 1}, DotCase{299, 1}, DotCase{300, 2}, DotCase{599, 2}, DotCase{600, 3}, DotCase{899, 3},
    DotCase{900, 1}, DotCase{1250, 2}, DotCase{9000 + 650, 3}));

TEST(ToviraCentreStateTest, ShowsTheCanvasUntilSomethingIsSaidOrTheAgentWorks)
{
    // Without a source there is no session, yet the queries must still answer: the start canvas,
    // no thinking and an empty list.
    ToviraCentreState none({});
    EXPECT_FALSE(none.hasSession());
    EXPECT_TRUE(none.showsStartCanvas());
    EXPECT_FALSE(none.showsThinking());
    EXPECT_TRUE(none.pendingApprovals().isEmpty());

    auto owned = std::make_unique<ScriptedCentreSource>();
    ScriptedCentreSource &source = *owned;
    source.messages = {centreMessage("activity")};
    ToviraCentreState::Inputs inputs;
    inputs.source = std::move(owned);
    ToviraCentreState state(std::move(inputs));
    int changes = 0;
    QObject::connect(&state, &ToviraCentreState::changed, [&] { ++changes; });
    EXPECT_TRUE(state.showsStartCanvas()) << "an activity line alone is no chat";

    // Typing alone is enough to end the canvas, as the only message is still the activity line.
    source.typing = true;
    source.notify();
    EXPECT_FALSE(state.showsStartCanvas());
    EXPECT_TRUE(state.showsThinking());

    // Both edits are made before one notify, so the chat message takes over from typing as the
    // reason to hide the canvas and it does not return in between.
    source.typing = false;
    source.messages << centreMessage("chat");
    source.notify();
    EXPECT_FALSE(state.showsStartCanvas());
    EXPECT_FALSE(state.showsThinking());
    const int before = changes;
    source.notify();
    EXPECT_EQ(changes, before) << "an unchanged chat state redraws nothing";
}

TEST(ToviraCentreStateTest, HoldsBothButtonsOfADecisionInFlightAndFreesThemWhenItFails)
{
    auto owned = std::make_unique<ScriptedCentreSource>();
    ScriptedCentreSource &source = *owned;
    source.approvals = {centreApproval("a1"), centreApproval("a2")};
    // Declared before the state because its callbacks capture them by reference, so they must
    // outlive it.
    QStringList failures;
    int taken = 0;
    ToviraCentreState::Inputs inputs;
    inputs.source = std::move(owned);
    inputs.decisionFailed = [&](const QString &error) { failures << error; };
    inputs.decisionTaken = [&] { ++taken; };
    ToviraCentreState state(std::move(inputs));

    state.decide(source.approvals[0], true);
    state.decide(source.approvals[0], false);  // a double click, the other button
    state.decide(source.approvals[1], false);
    // Three presses send two decisions. The guard is held per approval id: the second press on a1
    // is dropped although it gives the other answer, while a2 goes through independently.
    ASSERT_EQ(source.decisions.size(), 2);
    EXPECT_EQ(source.decisions[0], std::make_pair(QStringLiteral("a1"), true));
    EXPECT_EQ(source.decisions[1], std::make_pair(QStringLiteral("a2"), false));
    EXPECT_TRUE(state.isDeciding(QStringLiteral("a1")));
    EXPECT_TRUE(state.isDeciding(QStringLiteral("a2")));

    // The answers line up with the decisions by index, so the first belongs to a1 and the second
    // to a2.
    source.answers[0].completeError(std::runtime_error("502 from the cloud"));
    EXPECT_TRUE(waitUntil([&] { return !state.isDeciding(QStringLiteral("a1")); }));
    ASSERT_EQ(failures.size(), 1);
    EXPECT_TRUE(failures[0].contains(QStringLiteral("502 from the cloud")));
    EXPECT_EQ(taken, 0);
    EXPECT_EQ(state.pendingApprovals().size(), 2) << "a failed decision leaves its card";
    state.decide(source.approvals[0], false);
    EXPECT_EQ(source.decisions.size(), 3) << "the card can be answered again";

    // Success: the chat state drops the item, and its guard goes with it.
    source.approvals.removeFirst();
    source.notify();
    source.answers[1].complete();
    EXPECT_TRUE(waitUntil([&] { return !state.isDeciding(QStringLiteral("a2")); }));
    EXPECT_TRUE(failures.size() == 1);
    EXPECT_EQ(taken, 1) << "a taken decision ends the failure told before";
}

TEST(ToviraCentreStateTest, ADecisionAnsweredAfterTheStateIsGoneTouchesNothing)
{
    auto owned = std::make_unique<ScriptedCentreSource>();
    ScriptedCentreSource *source = owned.get();
    source->approvals = {centreApproval("a1")};
    std::vector<Completer<void>> answers;
    bool failed = false;
    {
        ToviraCentreState::Inputs inputs;
        inputs.source = std::move(owned);
        inputs.decisionFailed = [&](const QString &) { failed = true; };
        ToviraCentreState state(std::move(inputs));
        state.decide(source->approvals[0], true);
        // The source dies with the state at the end of this block, so copies of the completers are
        // kept outside it to give the late answer.
        answers = source->answers;
    }
    answers[0].completeError(std::runtime_error("late"));
    // Gives queued continuations a chance to run; without it the flag could still be false merely
    // because nothing had run yet.
    QCoreApplication::processEvents();
    EXPECT_FALSE(failed);
}

TEST(ToviraCentreStateTest, AChipFillsTheComposerWithItsPromptAndNeverSends)
{
    QStringList filled;
    ToviraCentreState::Inputs inputs;
    inputs.fillPrompt = [&](const QString &prompt) { filled << prompt; };
    ToviraCentreState state(std::move(inputs));
    state.pressPromptChip(3, ToviraLocalizations());
    // This index fills nothing, so three presses leave two prompts. The other two press the same
    // chip and differ only in the language of the text.
    state.pressPromptChip(7, ToviraLocalizations());
    state.pressPromptChip(3, ToviraLocalizations::english());
    EXPECT_EQ(filled, (QStringList{QStringLiteral("帮我分析这个 Excel 表格，找出关键结论。"),
                                   QStringLiteral("Analyze this Excel spreadsheet and find the key conclusions.")}));
}

} // namespace
