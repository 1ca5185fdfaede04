// The window as a user handles it: started minimised and shown from the
// tray's menu, minimised and maximised by its own buttons; the
// sidebar hidden and shown from the title bar, and in a narrow window the
// drawer that holds it.

#include "journey_fixture.h"

#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMenu>

namespace {

class WindowJourney : public JourneyTest {
protected:
    // The tray icon's menu entry, as the desktop's tray opens the menu on a
    // right click.
    void chooseInTray(const QString &entry)
    {
        QMenu *menu = nullptr;
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            if (widget->objectName() == QLatin1String("trayMenu"))
                menu = qobject_cast<QMenu *>(widget);
        }
        ASSERT_NE(menu, nullptr) << "no tray menu";
        menu->popup(QPoint(10, 10));
        journey::chooseMenuEntry(entry);
    }

    bool windowShown() const { return window() && window()->isVisible(); }

    // A session made by a first message from the start canvas; its id.
    QString sendFirstMessage(const QString &text)
    {
        journey::sendFromComposer(text);
        QString id;
        EXPECT_TRUE(waitUntil(
            [&] {
                for (const Json &session : cloudSessions()) {
                    if (!cloudMessagesOf(json::text(session, "id")).empty())
                        id = json::text(session, "id");
                }
                return !id.isEmpty();
            },
            journey::kWatchdog));
        return id;
    }
};

} // namespace

TEST_F(WindowJourney, StartedMinimisedItShowsNoWindowUntilTheTrayShowsIt)
{
    startSignedIn();
    quitFromTray();

    startProgram({QStringLiteral("--minimized")});
    // The program is up and signed in, its window hidden.
    ASSERT_TRUE(waitUntil([&] { return screen() == QLatin1String("mainScreen"); }, journey::kWatchdog)) << screen().toStdString();
    EXPECT_FALSE(windowShown());
    chooseInTray(QStringLiteral("show"));
    EXPECT_TRUE(waitUntil([&] { return windowShown(); }, journey::kWatchdog));
    EXPECT_TRUE(waitForScreen(QStringLiteral("mainScreen")));
}

TEST_F(WindowJourney, TheWindowButtonsMinimiseMaximiseAndRestore)
{
    startSignedIn();
    auto *maximize = journey::waitFor<QAbstractButton>(QStringLiteral("window_maximize"));
    ASSERT_NE(maximize, nullptr);
    EXPECT_EQ(maximize->toolTip(), QStringLiteral("Maximize"));
    const QSize before = window()->size();

    journey::click(maximize);
    ASSERT_TRUE(waitUntil([&] { return window()->isMaximized(); }, journey::kWatchdog));
    EXPECT_TRUE(waitUntil([&] { return maximize->toolTip() == QLatin1String("Restore"); }, journey::kWatchdog))
        << maximize->toolTip().toStdString();
    journey::click(maximize);
    ASSERT_TRUE(waitUntil([&] { return !window()->isMaximized(); }, journey::kWatchdog));
    EXPECT_EQ(window()->size(), before);
    EXPECT_EQ(maximize->toolTip(), QStringLiteral("Maximize"));

    journey::click(QStringLiteral("window_minimize"));
    EXPECT_TRUE(waitUntil([&] { return window()->isMinimized(); }, journey::kWatchdog));
    EXPECT_TRUE(isRunning());
}

TEST_F(WindowJourney, TheTitleBarHidesAndShowsTheSidebarAndANarrowWindowHoldsItInADrawer)
{
    startSignedIn();
    const QString first = sendFirstMessage(QStringLiteral("The first one"));
    ASSERT_FALSE(first.isEmpty());
    journey::click(QStringLiteral("desktop_sidebar_new_session"));
    ASSERT_TRUE(waitUntil([&] { return cloudSessions().size() == 2; }, journey::kWatchdog));

    auto *toggle = journey::waitFor<QAbstractButton>(QStringLiteral("title_bar_toggle_sidebar"));
    ASSERT_NE(toggle, nullptr);
    EXPECT_EQ(toggle->toolTip(), QStringLiteral("Hide chat list"));
    journey::click(toggle);
    ASSERT_TRUE(journey::waitGone(QStringLiteral("desktop_session_sidebar")));
    EXPECT_EQ(toggle->toolTip(), QStringLiteral("Show chat list"));
    screenshot(QStringLiteral("sidebar_hidden"));

    // Hidden it stays, also after a restart.
    quitFromTray();
    startProgram();
    ASSERT_TRUE(waitForScreen(QStringLiteral("mainScreen")));
    ASSERT_NE(journey::waitFor(QStringLiteral("title_bar_toggle_sidebar")), nullptr);
    EXPECT_EQ(journey::visible(QStringLiteral("desktop_session_sidebar")), nullptr);
    journey::click(QStringLiteral("title_bar_toggle_sidebar"));
    ASSERT_NE(journey::waitFor(QStringLiteral("desktop_session_sidebar")), nullptr);

    // A narrow window: the sidebar leaves the row and the button opens it
    // in a drawer over the screen.
    ASSERT_TRUE(waitUntil(
        [&] {
            window()->resize(560, 700);
            return window()->width() == 560;
        },
        journey::kWatchdog));
    ASSERT_TRUE(journey::waitGone(QStringLiteral("desktop_session_sidebar")));
    journey::click(QStringLiteral("title_bar_toggle_sidebar"));
    ASSERT_NE(journey::waitFor(QStringLiteral("desktop_sidebar_drawer")), nullptr);
    screenshot(QStringLiteral("sidebar_drawer"));
    // A click on the shade beside it closes it.
    QWidget *scrim = journey::waitFor(QStringLiteral("desktop_drawer_scrim"));
    ASSERT_NE(scrim, nullptr);
    journey::click(scrim, QPoint(scrim->width() - 8, scrim->height() / 2));
    ASSERT_TRUE(journey::waitGone(QStringLiteral("desktop_sidebar_drawer")));

    // Choosing a session in the drawer shows it and closes the drawer.
    journey::click(QStringLiteral("title_bar_toggle_sidebar"));
    ASSERT_NE(journey::waitFor(QStringLiteral("desktop_sidebar_drawer")), nullptr);
    journey::clickSidebar(QStringLiteral("desktop_session_row_") + first);
    EXPECT_TRUE(journey::waitGone(QStringLiteral("desktop_sidebar_drawer")));
    EXPECT_TRUE(waitUntil([&] { return journey::threadTexts().contains(QStringLiteral("The first one")); },
                          journey::kWatchdog))
        << journey::threadTexts().join(QStringLiteral(" | ")).toStdString();
}
