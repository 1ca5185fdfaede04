/*
 * Checks when a pull at the top of a list starts a refresh, and that no second one starts while
 * the first is running. RefreshFixture wraps a long list in a region whose refresh callback counts
 * its calls and waits on a Completer, so a test decides when a refresh ends. The table cases call
 * the region's scroll methods directly, while the wheel and touchpad tests send real Qt events to
 * the list's viewport. The distance to reach is 64.
 */
#include "widgets/silent_refresh_region.h"

#include "core/completer.h"

#include "support/event_loop.h"

#include <QtGui/QWheelEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QScrollBar>

#include <gtest/gtest.h>

#include <variant>
#include <vector>

namespace silent_refresh_tests {

// One scroll notification of the child list.
struct DragStart {};
struct Fling {};  // a scroll start that is not a drag
// A negative amount pulls beyond the top, a positive one pushes the other way.
struct Overscroll {
    qreal amount;
    bool byDrag = true;
};
// Moves the real scroll bar, as the region's idea of being at the top has to come from the list.
struct ScrollTo {
    int value;
};
struct End {};
// Ends the latest refresh; without this step it stays pending for the rest of the case.
struct FinishRefresh {};
using Step = std::variant<DragStart, Fling, Overscroll, ScrollTo, End, FinishRefresh>;

struct RefreshCase {
    const char *name;
    std::vector<Step> steps;
    int expectedRefreshes;
};

class RefreshFixture {
public:
    RefreshFixture()
    {
        m_list = new QListWidget;
        // Enough rows to overflow the 200 pixel high region, so that the list can be scrolled away
        // from the top.
        for (int i = 0; i < 200; ++i)
            m_list->addItem(QStringLiteral("item %1").arg(i));
        // The callback captures this, so the fixture must stay at one address for as long as the
        // region may call it.
        m_region = std::make_unique<SilentRefreshRegion>(
            [this]() -> QCoro::Task<void> {
                ++m_refreshes;
                // Each refresh gets a new Completer, since the previous one may already be
                // completed. pending() therefore refers to the latest refresh only.
                m_pending = Completer<void>();
                return m_pending.task();
            },
            m_list);
        m_region->resize(300, 200);
        m_region->show();
    }

    // The last branch takes whatever type is not named above it, today only FinishRefresh. A new
    // Step type needs a branch of its own, or it would complete the refresh.
    void run(const Step &step)
    {
        std::visit(
            [this](const auto &s) {
                using S = std::decay_t<decltype(s)>;
                if constexpr (std::is_same_v<S, DragStart>)
                    m_region->scrollStarted(true);
                else if constexpr (std::is_same_v<S, Fling>)
                    m_region->scrollStarted(false);
                else if constexpr (std::is_same_v<S, Overscroll>)
                    m_region->overscrolled(s.amount, s.byDrag);
                else if constexpr (std::is_same_v<S, ScrollTo>)
                    m_list->verticalScrollBar()->setValue(s.value);
                else if constexpr (std::is_same_v<S, End>)
                    m_region->scrollEnded();
                else
                    m_pending.complete();
            },
            step);
    }

    int refreshes() const { return m_refreshes; }
    SilentRefreshRegion &region() { return *m_region; }
    QListWidget &list() { return *m_list; }
    Completer<void> &pending() { return m_pending; }

private:
    QListWidget *m_list;
    std::unique_ptr<SilentRefreshRegion> m_region;
    int m_refreshes = 0;
    Completer<void> m_pending;
};

class SilentRefresh : public ::testing::TestWithParam<RefreshCase> {};

TEST_P(SilentRefresh, RefreshesOnceForAPullFarEnough)
{
    RefreshFixture fixture;
    for (const Step &step : GetParam().steps)
        fixture.run(step);
    EXPECT_EQ(fixture.refreshes(), GetParam().expectedRefreshes);
    // The pulled distance has to be back at 0 after the last step, whether or not the pull led to
    // a refresh.
    EXPECT_EQ(fixture.region().pulledDistance(), 0);
}

// Amounts add up within one drag: 40 + 23 = 63 falls short, 40 + 24 = 64 is enough. A new drag
// starts from 0, so 40 and 40 in two drags count as 40. Only the part pulled while the list is at
// the top counts: the drag that begins at 50 refreshes because it reaches 0 before pulling 70.
INSTANTIATE_TEST_SUITE_P(Cases, SilentRefresh, ::testing::Values(
    RefreshCase{"pull_63_does_not_refresh", {DragStart{}, Overscroll{-40}, Overscroll{-23}, End{}}, 0},
    RefreshCase{"pull_64_refreshes", {DragStart{}, Overscroll{-40}, Overscroll{-24}, End{}}, 1},
    RefreshCase{"two_pulls_during_one_refresh_start_one",
                {DragStart{}, Overscroll{-80}, End{}, DragStart{}, Overscroll{-80}, End{}}, 1},
    RefreshCase{"a_pull_after_the_refresh_ended_refreshes_again",
                {DragStart{}, Overscroll{-80}, End{}, FinishRefresh{}, DragStart{}, Overscroll{-80}, End{}}, 2},
    RefreshCase{"fling_reaching_the_top_never_refreshes", {Fling{}, Overscroll{-200, false}, End{}}, 0},
    RefreshCase{"pulling_up_does_not_count", {DragStart{}, Overscroll{80}, End{}}, 0},
    RefreshCase{"overscroll_away_from_the_top_does_not_count", {ScrollTo{50}, DragStart{}, Overscroll{-80}, End{}}, 0},
    RefreshCase{"drag_from_the_middle_reaching_the_top_then_70",
                {ScrollTo{50}, DragStart{}, ScrollTo{0}, Overscroll{-70}, End{}}, 1},
    RefreshCase{"a_new_drag_forgets_the_last_pull", {DragStart{}, Overscroll{-40}, DragStart{}, Overscroll{-40}, End{}}, 0}),
    [](const ::testing::TestParamInfo<RefreshCase> &info) { return std::string(info.param.name); });

// The event goes to the viewport, the widget that receives wheel input in a Qt scroll area.
// sendEvent() delivers it before returning, so results can be checked right away.
void sendWheel(QWidget *viewport, Qt::ScrollPhase phase, int pixelsDown)
{
    const QPointF position(viewport->width() / 2.0, viewport->height() / 2.0);
    QWheelEvent event(position, viewport->mapToGlobal(position), QPoint(0, pixelsDown), QPoint(0, pixelsDown * 8 / 1),
                      Qt::NoButton, Qt::NoModifier, phase, false);
    QApplication::sendEvent(viewport, &event);
}

// A mouse wheel: whole notches, no pixels, no phase.
void sendNotches(QWidget *viewport, int notchesUp)
{
    const QPointF position(viewport->width() / 2.0, viewport->height() / 2.0);
    QWheelEvent event(position, viewport->mapToGlobal(position), QPoint(), QPoint(0, 120 * notchesUp), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(viewport, &event);
}

TEST(SilentRefreshWheel, NotchesUpAtTheTopRefreshOnceThePullIsLongEnough)
{
    RefreshFixture fixture;
    QWidget *viewport = fixture.list().viewport();
    // One notch is half a pull; a notch down starts over.
    sendNotches(viewport, 1);
    sendNotches(viewport, -1);
    // The notch down has scrolled the list, so it is put back to the top. If the first notch still
    // counted, the next one would complete the pull and the check for 0 would fail.
    fixture.list().verticalScrollBar()->setValue(0);
    sendNotches(viewport, 1);
    EXPECT_EQ(fixture.refreshes(), 0);
    sendNotches(viewport, 1);
    EXPECT_EQ(fixture.refreshes(), 1);
    // More notches while it runs start nothing more.
    sendNotches(viewport, 2);
    EXPECT_EQ(fixture.refreshes(), 1);
    fixture.pending().complete();
    EXPECT_FALSE(fixture.region().isRefreshing());

    // Away from the top a notch scrolls the page and pulls nothing.
    fixture.list().verticalScrollBar()->setValue(fixture.list().verticalScrollBar()->maximum());
    // Two notches would be a full pull at the top, so the unchanged count shows that neither was
    // added.
    sendNotches(viewport, 1);
    sendNotches(viewport, 1);
    EXPECT_EQ(fixture.refreshes(), 1);
}

TEST(SilentRefreshTouchpad, AGestureAtTheTopRefreshes)
{
    RefreshFixture fixture;
    QWidget *viewport = fixture.list().viewport();
    sendWheel(viewport, Qt::ScrollBegin, 0);
    // 40 + 30 = 70 pixels, past the 64 needed.
    sendWheel(viewport, Qt::ScrollUpdate, 40);
    sendWheel(viewport, Qt::ScrollUpdate, 30);
    // The momentum after the fingers lift is not part of the drag.
    sendWheel(viewport, Qt::ScrollEnd, 0);
    // 100 pixels would be enough for another pull if momentum were counted.
    sendWheel(viewport, Qt::ScrollMomentum, 100);
    EXPECT_EQ(fixture.refreshes(), 1);
    EXPECT_TRUE(fixture.region().isRefreshing());
    fixture.pending().complete();
    EXPECT_FALSE(fixture.region().isRefreshing());
}

TEST(SilentRefreshFailure, AFailedRefreshFreesTheRegionForTheNextPull)
{
    RefreshFixture fixture;
    fixture.run(DragStart{});
    fixture.run(Overscroll{-64});
    fixture.run(End{});
    ASSERT_TRUE(fixture.region().isRefreshing());
    // The region must catch the error and end its refreshing state, or no later pull could start a
    // refresh.
    fixture.pending().completeError(std::runtime_error("offline"));
    EXPECT_FALSE(fixture.region().isRefreshing());
}

TEST(SilentRefreshLifetime, ARefreshEndingAfterTheRegionIsGoneTouchesNothing)
{
    auto fixture = std::make_unique<RefreshFixture>();
    fixture->run(DragStart{});
    fixture->run(Overscroll{-64});
    fixture->run(End{});
    // Copied before the reset, because the fixture's own Completer is destroyed with it.
    Completer<void> pending = fixture->pending();
    fixture.reset();
    pending.complete();  // resumes the region's coroutine after its region died
    SUCCEED();
}

} // namespace silent_refresh_tests
