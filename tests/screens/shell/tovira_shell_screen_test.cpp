/*
 * Drives the main screen with its sidebar and title bar over fake services, and checks both what
 * they show and what a click changes. Four of the tests build a ShellWindow, which starts a state
 * on made-up sessions and shows a screen on it; the last one puts a title bar alone in a plain
 * host widget. A test changes the fakes or publishes a signal, lets the event loop run, and then
 * reads the widgets; in the other direction it clicks and reads the state or the recorded service
 * calls. Sidebar parts are addressed by string keys, and a part that is not shown has an empty
 * rectangle.
 */
#include "screens/shell/tovira_shell_screen.h"

#include "l10n/tovira_localizations_context.h"
#include "providers/shell/tovira_shell_screen_state.h"
#include "screens/shell/desktop_title_bar.h"
#include "screens/shell/shell_sidebar.h"
#include "screens/shell/shell_sidebar_clicks.h"
#include "screens/shell/shell_sidebar_model.h"
#include "widgets/session_working_indicator.h"

#include "support/event_loop.h"
#include "support/fake_shell_services.h"
#include "support/widget_test_environment.h"

#include <QtCore/QTimeZone>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

#include <gtest/gtest.h>

namespace shell_screen_tests {

// Builds a repeatable list from the index alone, so a test can name a session by its id, "s0" to
// "s(count-1)". With a count of 3, s0 belongs to a project, s1 to a local folder and s2 to
// neither, which covers the three bindings with the smallest list.
QList<PushSession> shellScreenSessions(int count)
{
    QList<PushSession> sessions;
    for (int i = 0; i < count; ++i) {
        PushSession session = shellTestSession(QStringLiteral("s%1").arg(i),
                                               QStringLiteral("2026-01-01T10:00:00Z"), i % 7 == 3 ? i : 0);
        // Each session is one hour older than the one before it, so s0 is the latest. For a count
        // of 3 the times are 03:00, 02:00 and 01:00 on the first day; for 300, s0 lands 300 hours
        // on, at noon on 13 January.
        session.lastActive = QDateTime(QDate(2026, 1, 1), QTime(0, 0), QTimeZone::utc())
                                 .addSecs(3600LL * (count - i))
                                 .toString(Qt::ISODate);
        // The modulus repeats the groups, so that a long list has several sessions in each.
        // Indexes 0, 3, 6, 9 give p0, p3, p6, p0, that is three projects; indexes 1, 4, 7, 10, 13
        // give folders 1, 4, 2, 0, 3, that is five.
        if (i % 3 == 0) {
            session.conversationProjectId = QStringLiteral("p%1").arg(i % 9);
            session.conversationProjectName = QStringLiteral("项目 %1").arg(i % 9);
        } else if (i % 3 == 1) {
            session.bindingType = QStringLiteral("local_project");
            session.bindingProjectPath = QStringLiteral("/home/me/folder%1").arg(i % 5);
        }
        sessions.push_back(session);
    }
    return sessions;
}

// The fields are destroyed in reverse order: the screen goes first, while the state it was given
// still exists, and the state goes before the services it refers to. Moving a field changes that
// order.
struct ShellWindow {
    FakeShellServices services;
    ToviraLocalizationsContext l10n;
    std::unique_ptr<ToviraShellScreenState> state;
    std::unique_ptr<ToviraShellScreen> screen;

    explicit ShellWindow(int sessionCount, int width = 1000)
    {
        services.stored = shellScreenSessions(sessionCount);
        state = std::make_unique<ToviraShellScreenState>(services);
        state->initState();
        // An EXPECT, because the ASSERT macros return from the function and cannot be used in a
        // constructor. The wait lets the state's asynchronous start get as far as the account sync
        // before a screen is put on it.
        EXPECT_TRUE(waitUntil([&] { return services.syncStarts == 1; }));
        screen = std::make_unique<ToviraShellScreen>(l10n);
        screen->setState(state.get());
        screen->resize(width, 700);
        screen->show();
        drainEvents();
    }

    // Returns null when no child of that type has the name, so a caller that dereferences the
    // result relies on the widget being there.
    template<typename T>
    T *find(const QString &name) const
    {
        return screen->findChild<T *>(name);
    }
};

// Takes nine pictures, three list sizes at three widths, and compares none of them; apart from the
// check in the ShellWindow constructor it passes as long as nothing crashes.
TEST(ToviraShellScreenTest, ScreenshotsAtThreeWidthsWithNoneAFewAndManySessions)
{
    for (int count : {0, 3, 300}) {
        for (int width : {600, 1000, 1400}) {
            ShellWindow window(count, width);
            // Only the short list gets a working session and a draft, so its pictures also show
            // those two marks.
            if (count == 3) {
                window.services.host()->workStates.publish(
                    LocalAgentWorkState{.sessionId = QStringLiteral("s1"), .working = true});
                window.state->setDraftSessionIds({QStringLiteral("s2")});
                drainEvents();
            }
            // At this width the sidebar lives in the drawer, which starts closed; without opening
            // it the picture would show no sessions.
            if (width == 600)
                window.screen->openDrawer();
            drainEvents();
            saveScreenshot(window.screen.get(), QStringLiteral("main_%1_sessions_%2").arg(count).arg(width));
        }
    }
}

TEST(ToviraShellScreenTest, RowsShowWorkingDraftAndBadgeAndClicksReachTheState)
{
    ShellWindow window(3);
    // Changing the store alone does not reach the state. The published notice makes it read the
    // sessions again, and since that happens asynchronously the test waits for the new count to
    // arrive.
    window.services.stored[2].unreadCount = 120;
    window.services.changes.publish(AccountSyncNotice{});
    ASSERT_TRUE(waitUntil([&] { return window.state->workspace().session("s2")->unreadCount == 120; }));
    window.services.host()->workStates.publish(LocalAgentWorkState{.sessionId = QStringLiteral("s1"), .working = true});
    window.state->setDraftSessionIds({QStringLiteral("s2")});
    drainEvents();

    ShellSidebar &sidebar = *window.screen->sidebar();
    const ShellSidebarItem *working = sidebar.itemOfKey(QStringLiteral("desktop_session_row_s1"));
    ASSERT_NE(working, nullptr);
    // Asks the indicator which content belongs to these flags instead of naming one, so the check
    // holds for whichever form it takes. The spinning check below likewise expects the list to
    // spin only if that form is the ring.
    EXPECT_NE(SessionWorkingIndicator::contentFor(working->look.row.working, working->look.row.queued),
              SessionWorkingIndicator::Content::nothing);
    EXPECT_FALSE(sidebar.list()->rectOfKey(QStringLiteral("desktop_session_working_s1")).isEmpty());
    EXPECT_EQ(sidebar.list()->isSpinning(),
              SessionWorkingIndicator::contentFor(true, false) == SessionWorkingIndicator::Content::spinningRing);
    EXPECT_FALSE(sidebar.list()->rectOfKey(QStringLiteral("desktop_session_draft_s2")).isEmpty());
    EXPECT_TRUE(sidebar.list()->rectOfKey(QStringLiteral("desktop_session_draft_s1")).isEmpty());
    // The stored count of 120 is above what the badge spells out, so it reads "99+".
    EXPECT_EQ(sidebar.itemOfKey(QStringLiteral("desktop_session_row_s2"))->look.row.badgeText(), "99+");
    EXPECT_FALSE(sidebar.list()->rectOfKey(QStringLiteral("desktop_session_unread_s2")).isEmpty());
    saveScreenshot(window.find<QWidget>(QStringLiteral("desktop_session_sidebar")), QStringLiteral("sidebar_rows"));

    // Selecting the session also takes its unread badge away, which the empty rectangle shows.
    ASSERT_TRUE(clickSidebarKey(sidebar, QStringLiteral("desktop_session_row_s2")));
    EXPECT_EQ(window.state->workspace().selectedSessionId(), "s2");
    EXPECT_TRUE(sidebar.list()->rectOfKey(QStringLiteral("desktop_session_unread_s2")).isEmpty());

    // A group collapses from its toggle and opens again.
    const QString key = sidebar.groups().first().key;
    ASSERT_TRUE(clickSidebarKey(sidebar, QStringLiteral("project_toggle_") + key));
    EXPECT_TRUE(sidebar.isCollapsed(key));
    ASSERT_TRUE(clickSidebarKey(sidebar, QStringLiteral("project_toggle_") + key));
    EXPECT_FALSE(sidebar.isCollapsed(key));

    // The fake dialog's answer has to be in place before the click that opens the settings.
    window.services.dialogBox.settingsAnswer =
        ShellSessionSettingsAnswer{.action = ShellSessionSettingsAnswer::Action::archive};
    ASSERT_TRUE(clickSidebarKey(sidebar, QStringLiteral("desktop_session_settings_s2")));
    // The recorded call holds the session id and the flag, 1 for archived. It is waited for
    // because the answer is handled after the click has returned.
    ASSERT_TRUE(waitUntil([&] { return window.services.calls.contains("setSessionArchived s2 1"); }));
}

TEST(ToviraShellScreenTest, EmptyListShowsSkeletonWhileLoadingAndTheHintAfter)
{
    ShellWindow window(0);
    ShellSidebar &sidebar = *window.screen->sidebar();
    // By now the constructor has waited for the start, so an empty list counts as loaded and shows
    // the hint.
    EXPECT_NE(sidebar.itemOfKey(QStringLiteral("desktop_session_empty_hint")), nullptr);
    // Sets the loading flag directly in the workspace, so the skeleton stays up for as long as the
    // test needs it.
    window.state->workspace().apply({.loadingSessions = true});
    drainEvents();
    EXPECT_NE(sidebar.itemOfKey(QStringLiteral("desktop-session-skeleton")), nullptr);
    EXPECT_EQ(sidebar.itemOfKey(QStringLiteral("desktop_session_empty_hint")), nullptr);
    saveScreenshot(&sidebar, QStringLiteral("sidebar_skeleton"));
}

TEST(ToviraShellScreenTest, TitleBarControlsToggleTheColumnsAndFollowTheWindowsMaximisedState)
{
    ShellWindow window(3, 1200);
    QWidget *sidebarSlot = window.find<QWidget>(QStringLiteral("desktop_sidebar_slot"));
    QWidget *filePanel = window.find<QWidget>(QString::fromLatin1(ToviraShellScreen::kFilePanelSlotName));
    QWidget *centre = window.find<QWidget>(QString::fromLatin1(ToviraShellScreen::kCentreSlotName));
    ASSERT_NE(centre, nullptr);
    EXPECT_TRUE(sidebarSlot->isVisible());
    EXPECT_EQ(sidebarSlot->width(), 248);
    EXPECT_FALSE(filePanel->isVisible());

    window.find<QPushButton>(QStringLiteral("title_bar_toggle_file_panel"))->click();
    drainEvents();
    EXPECT_TRUE(filePanel->isVisible());
    EXPECT_EQ(filePanel->width(), 320);
    window.find<QPushButton>(QStringLiteral("title_bar_toggle_sidebar"))->click();
    drainEvents();
    EXPECT_FALSE(sidebarSlot->isVisible());
    // Hiding the sidebar in a wide window is remembered as a preference; the button's tooltip
    // turns into the one for expanding.
    EXPECT_EQ(window.services.preferenceStore.boolean("kelvra.desktop.session_sidebar_visible"), false);
    EXPECT_EQ(window.find<QPushButton>(QStringLiteral("title_bar_toggle_sidebar"))->toolTip(), "展开会话栏");

    // The slots take the other views' widgets.
    auto *thread = new QWidget();
    thread->setObjectName(QStringLiteral("thread_view"));
    window.screen->setCentreWidget(thread);
    EXPECT_EQ(window.screen->centreWidget(), thread);
    // The widget was created without a parent; setting it puts it inside a slot whose own parent
    // is the screen, hence the two steps up.
    EXPECT_EQ(thread->parentWidget()->parentWidget(), window.screen.get());

    // A narrow window puts the sidebar in a drawer, closed on a selection.
    window.screen->resize(620, 700);
    drainEvents();
    window.find<QPushButton>(QStringLiteral("title_bar_toggle_sidebar"))->click();
    drainEvents();
    EXPECT_TRUE(window.screen->isDrawerOpen());
    // The preference was false from the wide toggle. Opening the drawer with the same button must
    // leave it so; a toggle that wrote it here would have made it true.
    EXPECT_EQ(window.services.preferenceStore.boolean("kelvra.desktop.session_sidebar_visible"), false);
    ASSERT_TRUE(clickSidebarKey(*window.screen->sidebar(), QStringLiteral("desktop_session_row_s1")));
    EXPECT_FALSE(window.screen->isDrawerOpen());
    EXPECT_EQ(window.state->workspace().selectedSessionId(), "s1");
}

TEST(ToviraShellScreenTest, TitleBarScreenshotsMaximisedAndNormalAndItsNarrowForms)
{
    ToviraLocalizationsContext l10n;
    QWidget host;
    host.resize(1000, 60);
    // The host owns the bar. No layout places it, so the test sets its geometry by hand and has to
    // do so again whenever the width changes.
    auto *bar = new DesktopTitleBar(l10n, &host);
    bar->setGeometry(0, 0, 1000, 48);
    PushSession session = shellTestSession(QStringLiteral("s1"), QStringLiteral("2026-01-01T10:00:00Z"));
    session.bindingType = QStringLiteral("local_project");
    session.bindingProjectPath = QStringLiteral("/home/me/molvek");
    ComputerControlRunState run;
    run.status = QStringLiteral("controlling");
    bar->setInputs({.title = session.title(), .session = session, .sidebarVisible = true, .filePanelVisible = false,
                    .computerControlRun = run, .hasComputerControlAction = true});
    host.show();
    drainEvents();
    EXPECT_NE(host.findChild<QPushButton *>(QStringLiteral("computer_control_takeover")), nullptr);
    EXPECT_TRUE(host.findChild<QWidget *>(QStringLiteral("title_bar_session_title"))->isVisible());
    saveScreenshot(bar, QStringLiteral("title_bar_normal"));

    QStringList actions;
    QObject::connect(bar, &DesktopTitleBar::computerControlAction, [&](const QString &action) { actions << action; });
    host.findChild<QPushButton *>(QStringLiteral("computer_control_stop"))->click();
    EXPECT_EQ(actions, QStringList{"stop"});

    auto *maximize = host.findChild<CaptionButton *>(QStringLiteral("window_maximize"));
    EXPECT_EQ(maximize->toolTip(), "最大化");
    // The bar is told nothing about this; its button has to notice the change of the window it
    // sits in. Clicking the button later restores the window, and the tooltip turns back.
    host.showMaximized();
    drainEvents();
    EXPECT_EQ(maximize->toolTip(), "还原");
    bar->setGeometry(0, 0, host.width(), 48);
    saveScreenshot(bar, QStringLiteral("title_bar_maximized"));
    maximize->click();
    drainEvents();
    EXPECT_EQ(maximize->toolTip(), "最大化");

    // Narrow: only the name, no file panel button; a stopping run has no
    // buttons; a finished run no chip.
    run.status = QStringLiteral("stopping");
    bar->setInputs({.title = session.title(), .session = session, .computerControlRun = run,
                    .hasComputerControlAction = true});
    bar->setGeometry(0, 0, 470, 48);
    drainEvents();
    EXPECT_FALSE(host.findChild<QWidget *>(QStringLiteral("title_bar_session_title"))->isVisible());
    EXPECT_FALSE(host.findChild<QWidget *>(QStringLiteral("title_bar_toggle_file_panel"))->isVisible());
    // The buttons of a stopping run are removed, not hidden, so the lookup itself gives null,
    // while the status text stays.
    EXPECT_EQ(host.findChild<QPushButton *>(QStringLiteral("computer_control_stop")), nullptr);
    EXPECT_EQ(host.findChild<QLabel *>(QStringLiteral("computer_control_status_text"))->text(), "正在停止…");
    run.status = QStringLiteral("finished");
    bar->setInputs({.title = session.title(), .session = std::nullopt, .computerControlRun = run,
                    .hasComputerControlAction = true});
    drainEvents();
    EXPECT_FALSE(host.findChild<QWidget *>(QStringLiteral("desktop_computer_control_chip"))->isVisible());
    // Without a session the button is disabled as well, independent of its being hidden at this
    // width.
    EXPECT_FALSE(host.findChild<QWidget *>(QStringLiteral("title_bar_toggle_file_panel"))->isEnabled());
}

} // namespace shell_screen_tests
