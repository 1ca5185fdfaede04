/*
 * Checks how the shell chooses its columns from the window width, and how the screen state runs
 * its timed work: update checks, the update prompt, file panel refreshes and read marks. The timed
 * tests share a fixture whose fake services hold a virtual clock, so hours pass without waiting. A
 * test starts the state, moves the clock or publishes on a fake stream, drains the event loop and
 * then reads counters kept by the fakes. Draining has to come before the reading, since work set
 * off by a timer or a signal may finish only in later events.
 */
#include "providers/shell/tovira_shell_screen_state.h"

#include "core/preference_store.h"
#include "providers/shell/tovira_shell_layout.h"

#include "support/event_loop.h"
#include "support/fake_shell_services.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// One window width and the geometry expected for it.
struct ShellGeometryCase {
    int width;
    bool narrow;
    bool sidebarInRow;
    bool filePanelShown;
    int sidebarWidth;
    int filePanelWidth;
};

class ShellGeometryTable : public ::testing::TestWithParam<ShellGeometryCase> {};

TEST_P(ShellGeometryTable, BreakpointsDecideDrawerFilePanelAndWidths)
{
    const ShellGeometryCase &row = GetParam();
    // All three flags are true so that the width alone decides; a false one would hide a column
    // and mask the breakpoint.
    const ToviraShellGeometry geometry = ToviraShellGeometry::forWidth(row.width, true, true, true);
    EXPECT_EQ(geometry.narrow, row.narrow);
    EXPECT_EQ(geometry.sidebarInRow, row.sidebarInRow);
    EXPECT_EQ(geometry.filePanelShown, row.filePanelShown);
    EXPECT_EQ(geometry.sidebarWidth, row.sidebarWidth);
    EXPECT_EQ(geometry.filePanelWidth, row.filePanelWidth);
    // The table has no drawer column because only the upper limit holds for all its rows; exact
    // drawer widths are checked in the next test.
    EXPECT_LE(geometry.drawerWidth, 280);
}

// The rows come in pairs around each breakpoint: 639 and 640 swap the drawer for a sidebar in the
// row, 959 and 960 let the file panel in, 1179 and 1180 widen the columns from 228 and 292 to 248
// and 320. The boundary value itself belongs to the wider layout.
INSTANTIATE_TEST_SUITE_P(Widths, ShellGeometryTable,
                         ::testing::Values(ShellGeometryCase{639, true, false, false, 228, 292},
                                           ShellGeometryCase{640, false, true, false, 228, 292},
                                           ShellGeometryCase{959, false, true, false, 228, 292},
                                           ShellGeometryCase{960, false, true, true, 228, 292},
                                           ShellGeometryCase{1179, false, true, true, 228, 292},
                                           ShellGeometryCase{1180, false, true, true, 248, 320}));

TEST(ShellGeometry, HiddenSidebarAndNoSelectionKeepColumnsOutAndTheDrawerIsAFractionOfANarrowWindow)
{
    // A width of 1400 leaves room for both columns, so a missing one is due to the single false
    // flag. Either of the last two flags is enough to keep the file panel out.
    EXPECT_FALSE(ToviraShellGeometry::forWidth(1400, false, true, true).sidebarInRow);
    EXPECT_FALSE(ToviraShellGeometry::forWidth(1400, true, true, false).filePanelShown);
    EXPECT_FALSE(ToviraShellGeometry::forWidth(1400, true, false, true).filePanelShown);
    // The drawer takes 85 percent of the window up to 280: 300 gives 255, while 600 would give 510
    // and is cut to 280.
    EXPECT_EQ(ToviraShellGeometry::forWidth(300, true, false, true).drawerWidth, 255);
    EXPECT_EQ(ToviraShellGeometry::forWidth(600, true, false, true).drawerWidth, 280);
}

class ShellScreenTimersTest : public ::testing::Test {
protected:
    ShellScreenTimersTest()
    {
        services.stored = {shellTestSession(QStringLiteral("s1"), QStringLiteral("2026-01-03T10:00:00Z")),
                           shellTestSession(QStringLiteral("s2"), QStringLiteral("2026-01-02T10:00:00Z"))};
    }

    void start()
    {
        // Counted relative to the earlier starts, because the layout test starts a second state on
        // the same services.
        const int starts = services.syncStarts;
        state = std::make_unique<ToviraShellScreenState>(services);
        state->initState();
        ASSERT_TRUE(waitUntil([&] { return services.syncStarts == starts + 1; }));
        drainEvents();
    }

    void advance(std::chrono::seconds by)
    {
        services.virtualClock.advance(by);
        drainEvents();
    }

    FakeShellUpdateService &updates() { return services.updateService; }

    // Declared before the state so that it is destroyed after it; the state is built on these
    // services.
    FakeShellServices services;
    std::unique_ptr<ToviraShellScreenState> state;
};

TEST_F(ShellScreenTimersTest, UpdateChecksRunAfterTenSecondsThenEverySixHoursSpacedByFiveMinutesUnlessForced)
{
    start();
    // Stopping at 9 seconds and then adding one pins the delay to exactly ten.
    advance(9s);
    EXPECT_EQ(updates().checks, 0);
    advance(1s);
    EXPECT_EQ(updates().checks, 1);

    // A return to the foreground within five minutes of a check does not
    // check again; an update signal for this system does.
    state->didChangeAppLifecycleState(ShellLifecycle::inactive);
    state->didChangeAppLifecycleState(ShellLifecycle::resumed);
    drainEvents();
    EXPECT_EQ(updates().checks, 1);
    services.updateSignals.publish(ClientUpdateSignal{QStringLiteral("other-os")});
    drainEvents();
    EXPECT_EQ(updates().checks, 1);

    // A forced check shortly before the six-hour timer keeps the timer from
    // checking again.
    advance(21600s - 10s - 100s);
    // The clock stands at 21500 seconds after start: 10 up to the first check and 21490 since.
    services.updateSignals.publish(ClientUpdateSignal{QStringLiteral("linux")});
    drainEvents();
    EXPECT_EQ(updates().checks, 2);
    // At 21600 the timer is due, but the last check is only 100 seconds old, less than the 300
    // required, so it is skipped.
    advance(100s);
    EXPECT_EQ(updates().checks, 2);
    // This reaches 43200. The timer counts from start-up: counted from the first check at 10
    // seconds, its second period would end at 43210 and the third check would be missing.
    advance(21600s);
    EXPECT_EQ(updates().checks, 3);

    // A failing check is only recorded; nothing stops for it.
    updates().checkFails = true;
    // The third check has only just run, so nothing but a forced check gets past the spacing here.
    services.updateSignals.publish(ClientUpdateSignal{QStringLiteral("linux")});
    drainEvents();
    EXPECT_EQ(updates().checks, 4);
    EXPECT_FALSE(state->updateDialogShowing());

    state->dispose();
    // Twelve hours cover two timer periods, so a timer that outlived dispose() would raise the
    // count.
    advance(2 * 21600s);
    EXPECT_EQ(updates().checks, 4);
}

TEST_F(ShellScreenTimersTest, PromptWaitsWhileAnAgentWorksAndShowsWhenTheLastOneStops)
{
    start();
    // Two sessions are at work so that the test can tell one of them stopping from none being
    // left.
    services.host()->workStates.publish(LocalAgentWorkState{.sessionId = QStringLiteral("s2"), .working = true});
    services.host()->workStates.publish(LocalAgentWorkState{.sessionId = QStringLiteral("s1"), .working = true});
    updates().checkFinds = true;
    advance(10s);
    EXPECT_EQ(updates().checks, 1);
    EXPECT_EQ(updates().dialogsShown, 0);

    services.host()->workStates.publish(LocalAgentWorkState{.sessionId = QStringLiteral("s2"), .working = false});
    drainEvents();
    EXPECT_EQ(updates().dialogsShown, 0);
    // The clock has not moved since the check, so the prompt comes from the update found then,
    // which was kept while the agents worked.
    services.host()->workStates.publish(LocalAgentWorkState{.sessionId = QStringLiteral("s1"), .working = false});
    drainEvents();
    EXPECT_EQ(updates().dialogsShown, 1);
    EXPECT_TRUE(state->updateDialogShowing());
    EXPECT_TRUE(updates().visible);

    // One prompt at a time, however often the state is heard.
    updates().become(ShellUpdateState::readyToInstall);
    drainEvents();
    EXPECT_EQ(updates().dialogsShown, 1);

    updates().closeDialog();
    drainEvents();
    EXPECT_FALSE(state->updateDialogShowing());
    EXPECT_FALSE(updates().visible);

    // The settings page showing the same dialog holds the prompt back.
    updates().visible = true;
    updates().become(ShellUpdateState::available);
    drainEvents();
    EXPECT_EQ(updates().dialogsShown, 1);
}

TEST_F(ShellScreenTimersTest, LayoutPreferencesAreRestoredToggledAndStoredAndTheFilePanelRefreshesOnlyWhenShown)
{
    // Stored before start() because the state takes its layout from the preferences while
    // starting.
    ASSERT_TRUE(services.preferenceStore.setBoolean(QStringLiteral("kelvra.desktop.session_sidebar_visible"), false));
    start();
    EXPECT_FALSE(state->layout().sidebarVisible());
    EXPECT_FALSE(state->layout().filePanelVisible());

    int refreshes = 0;
    QObject::connect(state.get(), &ToviraShellScreenState::filePanelRefreshDue, [&] { ++refreshes; });
    advance(20s);
    EXPECT_EQ(refreshes, 0);

    // A narrow window opens the drawer and stores nothing.
    EXPECT_TRUE(state->toggleSidebar(639));
    EXPECT_FALSE(state->layout().sidebarVisible());
    // The return value tells the caller to open the drawer. From 640 on the sidebar is a column,
    // so its visibility flips and is stored instead.
    EXPECT_FALSE(state->toggleSidebar(640));
    EXPECT_TRUE(state->layout().sidebarVisible());
    EXPECT_EQ(services.preferenceStore.boolean(QStringLiteral("kelvra.desktop.session_sidebar_visible")), true);

    state->toggleFilePanel();
    EXPECT_EQ(services.preferenceStore.boolean(QStringLiteral("kelvra.desktop.file_panel_visible")), true);
    // Showing the panel refreshes it at once, with no events drained in between; the 20-second
    // period follows from there.
    EXPECT_EQ(refreshes, 1);
    advance(20s);
    EXPECT_EQ(refreshes, 2);

    // A new screen of the same account comes back as it was left.
    state.reset();
    start();
    EXPECT_TRUE(state->layout().sidebarVisible());
    EXPECT_TRUE(state->layout().filePanelVisible());
}

TEST_F(ShellScreenTimersTest, BackgroundStopsReadMarksAndResumeMarksTheSelectedSessionRead)
{
    services.stored[0].unreadCount = 2;
    services.stored[0].latestIncomingSeq = 5;
    start();
    int backgrounded = 0;
    QObject::connect(state.get(), &ToviraShellScreenState::backgrounded, [&] { ++backgrounded; });
    state->didChangeAppLifecycleState(ShellLifecycle::hidden);
    EXPECT_FALSE(state->appActive());
    EXPECT_EQ(backgrounded, 1);

    // Start-up may already have marked s1 read, so earlier calls are dropped and only those made
    // in the background count.
    services.calls.clear();
    // Read through 5 with 7 as the latest leaves two unread in s1; the count has to stay until the
    // user is back.
    services.reads.publish(SessionReadState{.sessionId = QStringLiteral("s1"), .readThroughSeq = 5,
                                            .latestIncomingSeq = 7, .unreadCount = 2});
    drainEvents();
    EXPECT_FALSE(services.calls.join(' ').contains("markRead"));
    EXPECT_EQ(state->workspace().session(QStringLiteral("s1"))->unreadCount, 2);

    state->didChangeAppLifecycleState(ShellLifecycle::resumed);
    drainEvents();
    EXPECT_TRUE(state->appActive());
    EXPECT_TRUE(services.calls.join(' ').contains("markRead s1"));
}

} // namespace
