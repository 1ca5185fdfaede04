/*
 * Checks the logic behind the chat thread: line estimates, the window of items shown, paging back
 * through history, and the rules for jumping to the newest message. No widget or real frame takes
 * part. A rig hands the code hooks that record calls and a frame source that moves on when the
 * test draws, so a coroutine can be stopped between two steps and its state read there. Paging
 * tests follow one path: give items, scroll to the top, draw a frame, signal that the staged page
 * is laid out, draw again. The order of these calls matters, because a phase is left on the event
 * it waits for.
 */
#include "screens/thread/pre_rendered_chat_document.h"

#include "core/completer.h"
#include "models/push_message.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace {

// --- estimates ---

struct LineEstimateCase {
    const char *name;
    QString text;
    int columns;
    // The count after clamping, so blank text gives 1 rather than 0.
    int expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failure
// messages instead of the bytes of the struct.
void PrintTo(const LineEstimateCase &row, std::ostream *out)
{
    *out << row.name;
}

class EstimateVisualTextLines : public ::testing::TestWithParam<LineEstimateCase> {};

TEST_P(EstimateVisualTextLines, CountsWidthAndLinesWithinTheBounds)
{
    EXPECT_EQ(estimateVisualTextLines(GetParam().text, GetParam().columns), GetParam().expected);
}

// Widths round up: 84 units fill one line and 85 need two. The emoji must take more than one unit,
// since 1 + 83 would be 84 and still fit on one line, yet two are expected. The caps are separate:
// 168000 letters would wrap to 2000 lines but stop at 1000, and 20000 line breaks followed by a
// letter make 20001 lines but stop at 10000.
INSTANTIATE_TEST_SUITE_P(Cases, EstimateVisualTextLines, ::testing::Values(
    LineEstimateCase{"blank_counts_one", QStringLiteral("  \n "), 84, 1},
    LineEstimateCase{"short_line", QStringLiteral("abc"), 84, 1},
    LineEstimateCase{"exactly_full_line", QString(84, QLatin1Char('a')), 84, 1},
    LineEstimateCase{"one_over", QString(85, QLatin1Char('a')), 84, 2},
    // 50 Chinese characters and 50 letters: 150 units.
    LineEstimateCase{"chinese_counts_double", QString(50, QChar(0x4E2D)) + QString(50, QLatin1Char('a')), 84, 2},
    LineEstimateCase{"astral_code_point_is_one", QString::fromUcs4(U"\U0001F600") + QString(83, QLatin1Char('a')), 84, 2},
    LineEstimateCase{"empty_lines_count", QStringLiteral("a\n\nb"), 84, 3},
    LineEstimateCase{"line_capped_at_1000", QString(84 * 2000, QLatin1Char('a')), 84, 1000},
    LineEstimateCase{"sum_capped_at_10000", QString(20000, QLatin1Char('\n')) + QLatin1Char('x'), 84, 10000}),
    [](const auto &info) { return std::string(info.param.name); });

// Leaves type, stage, sender and file fields at their defaults; a test that needs another kind of
// message sets them afterwards.
PushMessage threadTestMessage(const QString &id, const QString &content)
{
    PushMessage message;
    message.id = id;
    message.sessionId = QStringLiteral("s1");
    message.content = content;
    return message;
}

TEST(EstimateDesktopMessageLines, AddsTwoLinesAndCountsFilesByKind)
{
    // 150 units at 84 columns: 2 lines, plus 2.
    EXPECT_EQ(estimateDesktopMessageLines(threadTestMessage(
                  QStringLiteral("a"), QString(50, QChar(0x4E2D)) + QString(50, QLatin1Char('a')))), 4);
    // Command output is set in a monospace font, 96 to the line.
    PushMessage command = threadTestMessage(QStringLiteral("c"), QString(90, QLatin1Char('x')));
    // 90 letters fit on one line of 96, giving 1 + 2 = 3. With any stage that is set at 84 columns
    // the same text wraps, giving 2 + 2 = 4.
    command.stage = QStringLiteral("command_output");
    EXPECT_EQ(estimateDesktopMessageLines(command), 3);
    command.stage = QStringLiteral("commentary");
    EXPECT_EQ(estimateDesktopMessageLines(command), 4);

    // The long content is a decoy: 5000 letters would count as 60 + 2 lines, but a file is given a
    // fixed height that ignores its text.
    PushMessage file = threadTestMessage(QStringLiteral("f"), QString(5000, QLatin1Char('x')));
    file.msgType = QStringLiteral("file");
    file.fileId = QStringLiteral("file-1");
    file.fileName = QStringLiteral("notes.txt");
    EXPECT_EQ(estimateDesktopMessageLines(file), 5);
    // Changing nothing but the file name moves the estimate from 5 to 14, so the name alone
    // decides here whether the file counts as an image.
    file.fileName = QStringLiteral("photo.png");
    EXPECT_EQ(estimateDesktopMessageLines(file), 14);
}

// --- the window ---

// Frames drawn by hand: every waiter resumes when the test draws one.
struct HandDrawnFrames {
    std::vector<Completer<void>> waiting;
    QCoro::Task<void> next()
    {
        // The copy in the list and this local one refer to the same completion, which is how
        // draw() wakes a coroutine that holds its own handle.
        const Completer<void> frame;
        waiting.push_back(frame);
        co_await frame;
    }
    void draw()
    {
        // The list is taken over before anything is completed. A resumed coroutine may call next()
        // at once, which would grow the vector under the loop; instead its new frame waits for the
        // following draw().
        auto due = std::move(waiting);
        // A moved-from vector has an unspecified content, so it is emptied explicitly before new
        // waiters arrive.
        waiting.clear();
        for (const Completer<void> &frame : due)
            frame.complete();
    }
};

// Connects a document to plain members that a test can set or read. The hooks capture the rig's
// address, so it must stay where it was built. The document is declared last and thus destroyed
// first, while the frames and counters its hooks use still exist.
struct DocumentRig {
    HandDrawnFrames frames;
    bool hasMore = false;
    int loads = 0;
    // May be completed before the load starts, which then does not wait, or while the load is
    // waiting for it.
    Completer<bool> loaderAnswer;
    std::function<void()> beforeAnswer;
    QStringList failures;
    int redraws = 0;
    std::unique_ptr<PreRenderedChatDocument> document;

    DocumentRig()
    {
        PreRenderedChatDocument::Hooks hooks;
        hooks.loadOlder = [this]() -> QCoro::Task<bool> {
            ++loads;
            // The handle is copied into the coroutine frame, so the wait itself no longer goes
            // through the rig.
            const Completer<bool> answer = loaderAnswer;
            co_return co_await answer;
        };
        hooks.hasMore = [this] { return hasMore; };
        hooks.nextFrame = [this] { return frames.next(); };
        hooks.redraw = [this] { ++redraws; };
        hooks.reportFailure = [this](const QString &text) { failures << text; };
        document = std::make_unique<PreRenderedChatDocument>(std::move(hooks));
    }
};

// Builds items oldest first with keys numbered from first. Two calls with overlapping ranges give
// equal keys for the shared items, which is what lets the document find its anchor again in a new
// list. At the default 5 lines, 20 items use up a budget of 100.
QList<ChatDocumentItem> chatDocumentItems(int first, int count, int lines = 5)
{
    QList<ChatDocumentItem> items;
    for (int i = first; i < first + count; ++i)
        items.append(ChatDocumentItem{QStringLiteral("m%1").arg(i), lines});
    return items;
}

struct WindowCase {
    const char *name;
    QList<ChatDocumentItem> initial;
    QList<ChatDocumentItem> next;  // given after the first
    // An index into the second list, not the first; the key below proves that it points at the
    // expected item.
    int expectedStart;
    QString expectedStartKey;  // empty: no item
};

void PrintTo(const WindowCase &row, std::ostream *out)
{
    *out << row.name;
}

class ChatDocumentWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(ChatDocumentWindow, AnchorsOnItsOldestItem)
{
    DocumentRig rig;
    // The first list sets the anchor and the second has to be placed against it. Cases that give
    // the same list twice check that repeating it moves nothing.
    rig.document->setItems(GetParam().initial);
    rig.document->setItems(GetParam().next);
    EXPECT_EQ(rig.document->start(), GetParam().expectedStart);
    const auto &items = rig.document->items();
    // An empty list also reports start 0, so the emptiness test must come before the index.
    EXPECT_EQ(items.isEmpty() ? QString() : items[rig.document->start()].key, GetParam().expectedStartKey);
}

// The newest item needs 150 lines and exceeds the budget of 100 alone. It still has to be shown,
// with none of the ten small ones before it.
QList<ChatDocumentItem> withHugeNewest()
{
    QList<ChatDocumentItem> items = chatDocumentItems(0, 10);
    items.append(ChatDocumentItem{QStringLiteral("huge"), 150});
    return items;
}

// With older items added, the first list m50 to m89 starts at index 20, which is m70; in the
// longer list m70 sits at index 70 and the window follows it there. With the anchor gone, m20 was
// the start but the second list begins at m21, so the newest 20 of its 60 items are chosen: index
// 40, m61.
INSTANTIATE_TEST_SUITE_P(Cases, ChatDocumentWindow, ::testing::Values(
    WindowCase{"empty_list", {}, {}, 0, {}},
    // 20 items of 5 lines fill the budget of 100.
    WindowCase{"budget_from_newest_end", chatDocumentItems(0, 100), chatDocumentItems(0, 100), 80, QStringLiteral("m80")},
    WindowCase{"huge_newest_alone", withHugeNewest(), withHugeNewest(), 10, QStringLiteral("huge")},
    WindowCase{"appended_item_keeps_start", chatDocumentItems(20, 40), chatDocumentItems(20, 41), 20, QStringLiteral("m40")},
    WindowCase{"older_items_keep_the_anchor", chatDocumentItems(50, 40), chatDocumentItems(0, 90), 70, QStringLiteral("m70")},
    WindowCase{"anchor_gone_chooses_again", chatDocumentItems(0, 40), chatDocumentItems(21, 60), 40, QStringLiteral("m61")},
    WindowCase{"emptied_then_anchored_afresh", chatDocumentItems(0, 40), {}, 0, {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ChatDocumentWindow, AnAppendedMessageWhileShowing40To60IsShown)
{
    DocumentRig rig;
    rig.document->setItems(chatDocumentItems(0, 60));
    ASSERT_EQ(rig.document->start(), 40);
    rig.document->setItems(chatDocumentItems(0, 61));
    EXPECT_EQ(rig.document->start(), 40);
    // 61 - 40 = 21 items are built, one more than the budget picks by itself: the window grows at
    // its newest end rather than letting go of m40.
    EXPECT_EQ(rig.document->items().size() - rig.document->firstBuilt(), 21);
}

// --- paging ---

TEST(ChatDocumentPaging, RevealsAStagedPageAfterItWasLaidOutAndWaitsForTheReaderToLeaveTheTop)
{
    // Walks one load through its phases: fetching, preRendering, committing and back to idle. The
    // older items are already in the list here, so the page comes from there.
    DocumentRig rig;
    rig.document->setItems(chatDocumentItems(0, 100));
    ASSERT_EQ(rig.document->start(), 80);

    // The argument is the distance in pixels from the oldest end; 0 means the reader is at the
    // very top.
    rig.document->handleScroll(0);
    EXPECT_TRUE(rig.document->isLoading());
    EXPECT_EQ(rig.document->phase(), HistoryPagePhase::fetching);
    rig.frames.draw();
    // The older page is laid out off screen, not shown yet.
    EXPECT_EQ(rig.document->phase(), HistoryPagePhase::preRendering);
    // Another 100 lines, that is 20 items before index 80, are staged. They are built but start()
    // has not moved, so what is shown stays put while they are laid out.
    EXPECT_EQ(rig.document->stagedStart(), 60);
    EXPECT_EQ(rig.document->start(), 80);
    EXPECT_EQ(rig.document->firstBuilt(), 60);

    // A ready signal of an old generation changes nothing.
    rig.document->handleStagedPageReady(rig.document->stageGeneration() - 1);
    EXPECT_EQ(rig.document->start(), 80);
    // The generation must match the current stage, otherwise a late signal could reveal a page
    // whose layout is not finished.
    rig.document->handleStagedPageReady(rig.document->stageGeneration());
    EXPECT_EQ(rig.document->phase(), HistoryPagePhase::committing);
    EXPECT_EQ(rig.document->start(), 60);
    EXPECT_FALSE(rig.document->stagedStart());
    // The commit stays busy over the next frames, so the test draws two before it expects idle.
    rig.frames.draw();
    rig.frames.draw();
    EXPECT_EQ(rig.document->phase(), HistoryPagePhase::idle);
    EXPECT_FALSE(rig.document->isLoading());

    // Still at the top: not armed until the reader went more than 96 px away.
    rig.document->handleScroll(0);
    // 96 is exactly the limit and does not count as having left the top, so the return to 1 starts
    // nothing. 97 does, and the next approach loads again.
    rig.document->handleScroll(96);
    rig.document->handleScroll(1);
    EXPECT_FALSE(rig.document->isLoading());
    rig.document->handleScroll(97);
    rig.document->handleScroll(1);
    EXPECT_TRUE(rig.document->isLoading());
}

TEST(ChatDocumentPaging, AtTheOldestItemAsksTheLoaderAndStagesWhatItAdded)
{
    DocumentRig rig;
    rig.hasMore = true;
    // Ten items are 50 lines, less than the budget, so the window already begins at index 0 and
    // older messages can come from the loader alone.
    rig.document->setItems(chatDocumentItems(100, 10));
    ASSERT_EQ(rig.document->start(), 0);

    rig.document->handleScroll(0);
    // The loader is asked after the fetching frame, not within the scroll call.
    rig.frames.draw();
    ASSERT_EQ(rig.loads, 1);
    // The provider added 50 older messages before answering.
    rig.document->setItems(chatDocumentItems(50, 60));
    EXPECT_EQ(rig.document->start(), 50) << "the anchor keeps the window on the same messages";
    rig.loaderAnswer.complete(true);
    rig.frames.draw();
    EXPECT_EQ(rig.document->phase(), HistoryPagePhase::preRendering);
    // m100 moved to index 50 when the older messages came, and a page of 20 items before it starts
    // at 30.
    EXPECT_EQ(rig.document->stagedStart(), 30);
}

struct LoaderEndCase {
    const char *name;
    bool hasMore;
    std::optional<bool> answer;  // none: the loader throws
    int expectedLoads;
    int expectedFailures;
};

void PrintTo(const LoaderEndCase &row, std::ostream *out)
{
    *out << row.name;
}

class ChatDocumentLoadEnd : public ::testing::TestWithParam<LoaderEndCase> {};

TEST_P(ChatDocumentLoadEnd, EndsIdleWithNothingStaged)
{
    DocumentRig rig;
    rig.hasMore = GetParam().hasMore;
    if (!GetParam().answer) {
        // The throwing loader needs hooks of its own. They write to the same rig, so the
        // expectations below are shared by both branches.
        PreRenderedChatDocument::Hooks hooks;
        hooks.loadOlder = [&rig]() -> QCoro::Task<bool> {
            ++rig.loads;
            throw std::runtime_error("page failed");
            // Never reached, but it makes the lambda a coroutine: the exception is kept in the
            // task and surfaces where the document awaits it, not at the call.
            co_return false;
        };
        hooks.hasMore = [] { return true; };
        hooks.nextFrame = [&rig] { return rig.frames.next(); };
        hooks.reportFailure = [&rig](const QString &text) { rig.failures << text; };
        rig.document = std::make_unique<PreRenderedChatDocument>(std::move(hooks));
    } else {
        rig.loaderAnswer.complete(*GetParam().answer);
    }
    // 25 lines fit into the window whole, so scrolling to the top can be served by the loader
    // alone.
    rig.document->setItems(chatDocumentItems(0, 5));
    rig.document->handleScroll(0);
    rig.frames.draw();
    rig.frames.draw();
    EXPECT_EQ(rig.loads, GetParam().expectedLoads);
    EXPECT_EQ(rig.failures.size(), GetParam().expectedFailures);
    EXPECT_FALSE(rig.document->isLoading());
    EXPECT_EQ(rig.document->phase(), HistoryPagePhase::idle);
    EXPECT_FALSE(rig.document->stagedStart());
}

INSTANTIATE_TEST_SUITE_P(Cases, ChatDocumentLoadEnd, ::testing::Values(
    LoaderEndCase{"no_more_history_never_loads", false, false, 0, 0},
    LoaderEndCase{"loader_found_nothing", true, false, 1, 0},
    LoaderEndCase{"loader_threw", true, std::nullopt, 1, 1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ChatDocumentPaging, AStagedPageWhoseAnchorDisappearsIsDroppedAndItsLoadEnds)
{
    DocumentRig rig;
    rig.document->setItems(chatDocumentItems(0, 100));
    rig.document->handleScroll(0);
    rig.frames.draw();
    ASSERT_EQ(rig.document->stagedStart(), 60);
    // The staged page's first item (m60) is gone.
    QList<ChatDocumentItem> items = chatDocumentItems(61, 39);
    // The shown window's own start, m80, is still in the list; just the staged page lost its first
    // item. The load must end inside this call, with no frame drawn and no ready signal.
    rig.document->setItems(items);
    EXPECT_FALSE(rig.document->stagedStart());
    EXPECT_FALSE(rig.document->isLoading());
    EXPECT_EQ(rig.document->phase(), HistoryPagePhase::idle);
}

TEST(ChatDocumentPaging, DisposingTheDocumentEndsAWaitingLoad)
{
    DocumentRig rig;
    rig.document->setItems(chatDocumentItems(0, 100));
    rig.document->handleScroll(0);
    rig.frames.draw();
    ASSERT_TRUE(rig.document->stagedStart());
    // Earlier steps may already have redrawn, so the count is compared with its value just before
    // the document goes away.
    const int redraws = rig.redraws;
    rig.document.reset();
    // Gives a coroutine still waiting for a frame the chance to run after the document's end.
    rig.frames.draw();
    EXPECT_EQ(rig.redraws, redraws) << "nothing of the dead document is redrawn";
}

// --- following ---

struct FollowCase {
    const char *name;
    bool hasClients;
    bool loadingOlder;
    bool scrolledAway;
    bool scrolling;
    qreal offset;
    bool expected;
};

void PrintTo(const FollowCase &row, std::ostream *out)
{
    *out << row.name;
}

class ShouldAutoFollowThread : public ::testing::TestWithParam<FollowCase> {};

TEST_P(ShouldAutoFollowThread, FollowsOnlyNearTheNewestEnd)
{
    const FollowCase &row = GetParam();
    EXPECT_EQ(shouldAutoFollowThread(row.hasClients, row.loadingOlder, row.scrolledAway, row.scrolling, 0, row.offset),
              row.expected);
}

// Without a view the offset is not looked at, so 900 still follows. An ongoing scroll wins over
// that: its row has no view either, yet does not follow.
INSTANTIATE_TEST_SUITE_P(Cases, ShouldAutoFollowThread, ::testing::Values(
    FollowCase{"at_the_end", true, false, false, false, 0, true},
    FollowCase{"within_160", true, false, false, false, 160, true},
    FollowCase{"beyond_160", true, false, false, false, 160.5, false},
    FollowCase{"no_view_yet", false, false, false, false, 900, true},
    FollowCase{"loading_older", true, true, false, false, 0, false},
    FollowCase{"scrolled_away", true, false, true, false, 0, false},
    FollowCase{"while_scrolling", false, false, false, true, 0, false}),
    [](const auto &info) { return std::string(info.param.name); });

struct GeometryCase {
    const char *name;
    qreal value;
    qreal maximum;
    qreal offset;
    qreal fromOldest;
    bool jump;
    bool scrolledAway;
};

void PrintTo(const GeometryCase &row, std::ostream *out)
{
    *out << row.name;
}

class ThreadScrollGeometryCases : public ::testing::TestWithParam<GeometryCase> {};

// The bar's value grows towards the newest end while the list's offset grows away from it, so
// offset = maximum - value: 970 of 1000 is an offset of 30. The last check turns the offset back
// into the same value.
TEST_P(ThreadScrollGeometryCases, MapsTheScrollBarOntoTheReversedList)
{
    const GeometryCase &row = GetParam();
    const ThreadScrollGeometry geometry{row.value, row.maximum};
    EXPECT_NEAR(geometry.offset(), row.offset, 1e-9);
    EXPECT_NEAR(geometry.distanceFromOldestEnd(), row.fromOldest, 1e-9);
    EXPECT_EQ(threadNeedsJumpToLatest(geometry), row.jump);
    EXPECT_EQ(threadScrolledAwayAfterUserScroll(geometry), row.scrolledAway);
    EXPECT_NEAR(ThreadScrollGeometry::valueForOffset(row.maximum, geometry.offset()), row.value, 1e-9);
}

// Two thresholds are pinned: the jump button appears from half a pixel on, while the reader counts
// as scrolled away at 30 px but not yet at 24.
INSTANTIATE_TEST_SUITE_P(Cases, ThreadScrollGeometryCases, ::testing::Values(
    GeometryCase{"at_newest_end", 1000, 1000, 0, 1000, false, false},
    GeometryCase{"just_off_newest", 999.6, 1000, 0.4, 999.6, false, false},
    GeometryCase{"half_pixel_jumps", 999.5, 1000, 0.5, 999.5, true, false},
    GeometryCase{"24_is_near", 976, 1000, 24, 976, true, false},
    GeometryCase{"30_is_away", 970, 1000, 30, 970, true, true},
    GeometryCase{"at_oldest_end", 0, 1000, 1000, 0, true, true},
    GeometryCase{"short_thread", 0, 0, 0, 0, false, false}),
    [](const auto &info) { return std::string(info.param.name); });

struct FollowRig {
    HandDrawnFrames frames;
    ThreadScrollGeometry geometry{500, 1000};
    bool active = true;
    int jumps = 0;
    ThreadAutoScrollCoordinator coordinator{[this] { return frames.next(); }};

    // The lookups read the rig when they are called, not when they are made, so a test can change
    // geometry or active between scheduling and drawing.
    ThreadAutoScrollCoordinator::Lookups lookups()
    {
        ThreadAutoScrollCoordinator::Lookups lookups;
        lookups.geometry = [this] { return std::optional<ThreadScrollGeometry>(geometry); };
        lookups.isActive = [this] { return active; };
        lookups.loadingOlder = [] { return false; };
        lookups.scrolledAway = [] { return false; };
        lookups.scrolling = [] { return false; };
        lookups.jumpToLatest = [this] { ++jumps; };
        return lookups;
    }
};

TEST(ThreadAutoScrollCoordinator, AForcedRequestUpgradesAPendingOneAndJumpsFarAway)
{
    FollowRig rig;  // 500 px from the newest end
    rig.coordinator.schedule(QStringLiteral("s1"), false, rig.lookups());
    rig.coordinator.schedule(QStringLiteral("s1"), true, rig.lookups());
    // An unforced request that comes later must not weaken the forced one already waiting.
    rig.coordinator.schedule(QStringLiteral("s1"), false, rig.lookups());
    EXPECT_TRUE(rig.coordinator.isForced(QStringLiteral("s1")));
    EXPECT_EQ(rig.frames.waiting.size(), 1u) << "one callback per session";
    rig.frames.draw();
    // 500 px is far beyond the 160 px within which an unforced request follows, so this jump comes
    // from the force.
    EXPECT_EQ(rig.jumps, 1);
    EXPECT_FALSE(rig.coordinator.isPending(QStringLiteral("s1")));
}

TEST(ThreadAutoScrollCoordinator, AnUnforcedRequestFollowsThePolicyAfterTheFrame)
{
    FollowRig rig;
    rig.coordinator.schedule(QStringLiteral("s1"), false, rig.lookups());
    rig.frames.draw();
    EXPECT_EQ(rig.jumps, 0) << "500 px away";

    rig.geometry = ThreadScrollGeometry{900, 1000};
    rig.coordinator.schedule(QStringLiteral("s1"), false, rig.lookups());
    rig.frames.draw();
    EXPECT_EQ(rig.jumps, 1) << "100 px away";

    // Even a forced request is dropped when its session is no longer the selected one by the time
    // the frame arrives.
    rig.active = false;
    rig.coordinator.schedule(QStringLiteral("s1"), true, rig.lookups());
    rig.frames.draw();
    EXPECT_EQ(rig.jumps, 1) << "another session is selected";
}

} // namespace
