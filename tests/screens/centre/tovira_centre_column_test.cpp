/*
 * Checks how the centre column arranges its parts as the chat state changes. A rig builds the
 * state, a window and the column around plain widgets; each test then alters the scripted source
 * and calls notify, which is what makes the column look again. The tests cover the swap between
 * start canvas and thread, the thinking dots driven by the virtual clock, the approval cards
 * through a failed and an accepted decision, and the panel's height limit. Approval decisions stay
 * pending until the test completes the matching answer.
 */
#include "screens/centre/tovira_centre_column.h"

#include "core/completer.h"
#include "core/virtual_clock.h"
#include "l10n/tovira_localizations_context.h"
#include "providers/centre/tovira_centre_state.h"
#include "screens/centre/pending_approval_panel.h"
#include "screens/centre/start_canvas.h"
#include "screens/centre/working_thinking_indicator.h"
#include "support/event_loop.h"
#include "support/scripted_centre_source.h"
#include "support/widget_test_environment.h"

#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTextEdit>

#include <gtest/gtest.h>

#include <stdexcept>
#include <variant>

namespace {

AgentApprovalItem columnApproval(const QString &id, const QString &title, const QString &detail)
{
    AgentApprovalItem item;
    item.id = id;
    item.title = title;
    item.detail = detail;
    return item;
}

PushMessage columnChatMessage()
{
    PushMessage message;
    message.id = QStringLiteral("m1");
    message.renderTarget = QStringLiteral("chat");
    message.content = QStringLiteral("hello");
    return message;
}

// A column in a window of a given height, with stand-ins for the thread pane
// and the composer (the column only places them).
struct CentreColumnRig {
    VirtualClock clock;
    ToviraLocalizationsContext l10n;
    // Borrowed: the state's inputs take ownership in build. Null when the rig is built without a
    // session, as is the thread widget.
    ScriptedCentreSource *source = nullptr;
    QStringList filled;
    std::unique_ptr<ToviraCentreState> state;
    // Declared after the state, localizations and clock, so the window and the column inside it
    // are destroyed before the objects the column was given.
    std::unique_ptr<QWidget> window;
    ToviraCentreColumn *column = nullptr;
    QWidget *thread = nullptr;
    QTextEdit *composer = nullptr;
    // Stands in for the editing banner and the inline error line.
    QLabel *notes = nullptr;

    void build(bool withSession, int height = 700)
    {
        ToviraCentreState::Inputs inputs;
        if (withSession) {
            auto owned = std::make_unique<ScriptedCentreSource>();
            source = owned.get();
            inputs.source = std::move(owned);
        }
        // The composer is read when the hook runs, not when it is stored. It is created further
        // down, so the hook must not run until build has got past that point.
        inputs.fillPrompt = [this](const QString &prompt) {
            filled << prompt;
            composer->setPlainText(prompt);
        };
        state = std::make_unique<ToviraCentreState>(std::move(inputs));
        window = std::make_unique<QWidget>();
        window->resize(760, height);
        if (withSession) {
            thread = new QLabel(QStringLiteral("thread"));
            thread->setObjectName(QStringLiteral("thread_stand_in"));
        }
        composer = new QTextEdit;
        composer->setObjectName(QStringLiteral("composer_stand_in"));
        composer->setFixedHeight(90);
        notes = new QLabel(QStringLiteral("editing banner / inline error"));
        notes->setObjectName(QStringLiteral("notes_stand_in"));
        column = new ToviraCentreColumn(*state, thread, notes, composer, l10n, clock, window.get());
        column->setGeometry(window->rect());
        // A child widget reports itself visible only when its window is shown, so the visibility
        // checks need this. Running the events afterwards lets the first layout settle.
        window->show();
        QApplication::processEvents();
    }
};

TEST(ToviraCentreColumnTest, WithoutASessionShowsTheCanvasAndTheComposerAndNoApprovals)
{
    CentreColumnRig rig;
    rig.build(false);
    EXPECT_TRUE(rig.column->startCanvas()->isVisible());
    EXPECT_TRUE(rig.composer->isVisible());
    EXPECT_FALSE(rig.column->approvalPanel()->isVisible());
    EXPECT_FALSE(rig.column->thinkingIndicator()->isVisible());

    // A chip fills the composer; nothing is sent (the stand-in has no send).
    rig.column->startCanvas()->chips()[0]->click();
    EXPECT_EQ(rig.composer->toPlainText(), QStringLiteral("帮我根据这些资料生成一份 PPT 大纲和初稿。"));
    saveScreenshot(rig.window.get(), QStringLiteral("start_canvas"));
}

TEST(ToviraCentreColumnTest, SwapsTheCanvasForTheThreadAndShowsThinkingWhileTheAgentWorks)
{
    CentreColumnRig rig;
    rig.build(true);
    // A session without messages or a working agent still shows the canvas.
    EXPECT_TRUE(rig.column->startCanvas()->isVisible());
    EXPECT_FALSE(rig.thread->isVisible());

    // Typing alone is enough to bring up the thread; the message list is still empty here.
    rig.source->typing = true;
    rig.source->notify();
    EXPECT_FALSE(rig.column->startCanvas()->isVisible());
    EXPECT_TRUE(rig.thread->isVisible());
    WorkingThinkingIndicator *thinking = rig.column->thinkingIndicator();
    ASSERT_TRUE(thinking->isVisible());
    // One reading before the clock moves and one after each 300 ms step: 1 at the start, 2 at 300
    // ms, 3 at 600 ms, and back to 1 at 900 ms.
    QList<int> dots{thinking->dotCount()};
    for (int step = 0; step < 3; ++step) {
        rig.clock.advance(std::chrono::milliseconds(300));
        dots << thinking->dotCount();
    }
    EXPECT_EQ(dots, (QList<int>{1, 2, 3, 1}));

    rig.source->typing = false;
    // The message arrives together with the end of typing, so the thread has a reason to stay once
    // the indicator goes.
    rig.source->messages = {columnChatMessage()};
    rig.source->notify();
    EXPECT_TRUE(rig.thread->isVisible());
    EXPECT_FALSE(thinking->isVisible());
}

TEST(ToviraCentreColumnTest, ApprovalCardsShowTheirTextsAndHoldTheirButtonsWhileADecisionRuns)
{
    CentreColumnRig rig;
    rig.build(true);
    rig.source->messages = {columnChatMessage()};
    // The second approval has neither title nor detail, to show the fallback title and the card
    // without a detail box.
    rig.source->approvals = {
        columnApproval(QStringLiteral("a1"), QStringLiteral("运行命令"), QStringLiteral("npm run build && rm -rf dist/cache")),
        columnApproval(QStringLiteral("a2"), QString(), QString())};
    rig.source->notify();
    QApplication::processEvents();

    PendingApprovalPanel *panel = rig.column->approvalPanel();
    ASSERT_TRUE(panel->isVisible());
    // Below the editing banner and the inline error, above the composer.
    EXPECT_LE(rig.notes->geometry().bottom(), panel->geometry().top());
    EXPECT_LE(panel->geometry().bottom(), rig.composer->geometry().top());
    ApprovalCard *first = panel->cardFor(QStringLiteral("a1"));
    ApprovalCard *untitled = panel->cardFor(QStringLiteral("a2"));
    ASSERT_TRUE(first && untitled);
    ASSERT_NE(first->detailBox(), nullptr);
    EXPECT_EQ(first->detailBox()->objectName(), QStringLiteral("approval-detail-a1"));
    EXPECT_EQ(untitled->findChild<QLabel *>(QStringLiteral("approval-title"))->text(), QStringLiteral("需要确认"));
    EXPECT_EQ(untitled->detailBox(), nullptr);
    saveScreenshot(first, QStringLiteral("approval_card"));

    first->allowButton()->click();
    // Read straight after the click, with no events run between: the card must lock its buttons
    // before the decision has an answer. The other card stays usable.
    EXPECT_FALSE(first->allowButton()->isEnabled());
    EXPECT_FALSE(first->denyButton()->isEnabled());
    EXPECT_TRUE(untitled->allowButton()->isEnabled());
    first->denyButton()->click();  // disabled: no second, opposite decision
    EXPECT_EQ(rig.source->decisions.size(), 1);

    // Fails the first decision. The buttons come back so the user can decide again, and the card
    // must be the same object, since the test goes on using its pointer.
    rig.source->answers[0].completeError(std::runtime_error("offline"));
    EXPECT_TRUE(waitUntil([&] { return first->allowButton()->isEnabled(); }));
    EXPECT_TRUE(first->denyButton()->isEnabled());
    EXPECT_EQ(panel->cardFor(QStringLiteral("a1")), first);

    // Accepted this time: the chat state drops the item, and the card goes.
    first->denyButton()->click();
    // The item leaves the list before notify, which is when the panel drops the card. From then on
    // the pointer to the first card must not be used.
    rig.source->approvals.removeFirst();
    rig.source->answers[1].complete();
    rig.source->notify();
    EXPECT_EQ(panel->cardFor(QStringLiteral("a1")), nullptr);
    EXPECT_EQ(rig.source->decisions.last(), std::make_pair(QStringLiteral("a1"), false));
}

// A window height and the tallest panel allowed in it. 252 is 42% of 600 while 340 is only 34% of
// 1000, so the bound does not grow in step with the window.
struct PanelHeightCase {
    int windowHeight;
    int maxPanel;
};

class ApprovalPanelHeight : public ::testing::TestWithParam<PanelHeightCase> {};

TEST_P(ApprovalPanelHeight, ThreeLongApprovalsStayWithinTheWindowShare)
{
    CentreColumnRig rig;
    rig.build(true, GetParam().windowHeight);
    QString detail;
    // Forty lines in each of three cards ask for far more height than either window allows, so the
    // limits have to act.
    for (int line = 0; line < 40; ++line)
        detail += QStringLiteral("line %1 of a long command output\n").arg(line);
    for (const char *id : {"a1", "a2", "a3"})
        rig.source->approvals << columnApproval(QString::fromUtf8(id), QStringLiteral("写入文件"), detail);
    rig.source->messages = {columnChatMessage()};
    rig.source->notify();
    QApplication::processEvents();
    PendingApprovalPanel *panel = rig.column->approvalPanel();
    EXPECT_LE(panel->height(), GetParam().maxPanel);
    // Guards the bound above, which a collapsed panel would also meet.
    EXPECT_GT(panel->height(), 0);
    // The limit comes from the function itself, so this checks that the card obeys it, not what
    // its value is.
    const int detailLimit = approvalDetailMaxHeight(GetParam().windowHeight);
    EXPECT_LE(panel->cardFor(QStringLiteral("a1"))->detailBox()->height(), detailLimit);
}

INSTANTIATE_TEST_SUITE_P(Windows, ApprovalPanelHeight,
                         ::testing::Values(PanelHeightCase{600, 252}, PanelHeightCase{1000, 340}));

} // namespace
