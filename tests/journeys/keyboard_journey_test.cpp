// The window as a user works it with the keyboard and through a call: the
// gate takes typing after a sign-out, Tab shows where the focus is and never
// lands on a window button, Enter accepts a form, and the voice call page
// keeps the window's own buttons.

#include "journey_fixture.h"

#include <QtGui/QImage>
#include <QtGui/QWindow>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>

namespace {

class KeyboardJourney : public JourneyTest {
protected:
    // Keys as the keyboard sends them: to the active window, whichever of
    // its widgets has the focus.
    static void pressKey(QWidget *window, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        ASSERT_NE(window, nullptr);
        ASSERT_NE(window->windowHandle(), nullptr);
        QTest::keyClick(window->windowHandle(), key, modifiers);
    }
    static void typeKeys(QWidget *window, const QString &text)
    {
        for (const QChar c : text)
            QTest::keyClick(window->windowHandle(), c.toLatin1());
    }
    static bool isWindowButton(const QWidget *widget)
    {
        return widget
               && (widget->objectName().startsWith(QLatin1String("window_"))
                   || (widget->objectName().startsWith(QLatin1String("settings"))
                       && widget->objectName().endsWith(QLatin1String("Button"))
                       && (widget->objectName().contains(QLatin1String("Minimize"))
                           || widget->objectName().contains(QLatin1String("Maximize"))
                           || widget->objectName().contains(QLatin1String("Close")))));
    }
};

} // namespace

TEST_F(KeyboardJourney, TheGateTakesTypingAfterASignOut)
{
    startSignedIn();
    journey::click(QStringLiteral("openSettingsButton"));
    journey::click(QStringLiteral("settingsNav-account"));
    journey::click(QStringLiteral("logoutRow"));
    ASSERT_TRUE(waitForScreen(QStringLiteral("requiredLoginScreen")));
    auto *account = qobject_cast<QLineEdit *>(journey::waitFor(QStringLiteral("accountInput")));
    ASSERT_NE(account, nullptr);
    account->clear();
    typeKeys(window(), QStringLiteral("me@example.com"));
    EXPECT_EQ(account->text(), QStringLiteral("me@example.com")) << "the typing went nowhere";
    // Tab goes on to the password.
    pressKey(window(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), journey::visible(QStringLiteral("passwordInput")));
}

TEST_F(KeyboardJourney, TabShowsWhereTheFocusIsAndNeverStopsOnAWindowButton)
{
    startSignedIn();
    journey::sendFromComposer(QStringLiteral("Something to look at"));
    ASSERT_TRUE(waitUntil([&] { return cloudSessions().size() == 1; }, journey::kWatchdog));
    QWidget *main = window();
    // Focus away from the composer's field, on a button, as after a click
    // elsewhere: then Tab moves it on, and the user must see where.
    journey::click(QStringLiteral("openSettingsButton"));
    journey::click(QStringLiteral("settingsBackButton"));
    ASSERT_TRUE(journey::waitGone(QStringLiteral("desktopSettingsScreen")));
    for (int step = 0; step < 30; ++step) {
        const QImage before = main->grab().toImage();
        pressKey(main, Qt::Key_Tab);
        QWidget *focused = QApplication::focusWidget();
        ASSERT_NE(focused, nullptr) << "step " << step;
        EXPECT_FALSE(isWindowButton(focused)) << focused->objectName().toStdString();
        if (step == 0 || step == 5) {
            EXPECT_NE(main->grab().toImage(), before)
                << "the focus on " << focused->objectName().toStdString() << " cannot be seen";
            screenshot(QStringLiteral("focus_after_tab_%1").arg(step));
        }
    }

    // In the settings, after a dialog closed, Space does not minimise.
    journey::click(QStringLiteral("openSettingsButton"));
    journey::click(QStringLiteral("settingsNav-general"));
    journey::click(journey::waitFor(QStringLiteral("languageRow")));
    QDialog *dialog = journey::waitForDialog(QStringLiteral("settingsDialog"));
    ASSERT_NE(dialog, nullptr);
    journey::key(dialog, Qt::Key_Escape);
    ASSERT_TRUE(journey::waitGone(QStringLiteral("settingsDialog")));
    EXPECT_FALSE(isWindowButton(QApplication::focusWidget()))
        << QApplication::focusWidget()->objectName().toStdString();
    pressKey(main, Qt::Key_Space);
    EXPECT_FALSE(main->isMinimized());
    EXPECT_TRUE(main->isVisible());
}

TEST_F(KeyboardJourney, EnterInAFormAcceptsIt)
{
    startSignedIn();
    // A new project, named and made with Enter.
    journey::click(QStringLiteral("desktop_sidebar_new_project"));
    QDialog *made = journey::waitForDialog(QStringLiteral("newProjectDialog"));
    ASSERT_NE(made, nullptr);
    journey::type(QStringLiteral("new_project_name"), QStringLiteral("Keyed"));
    pressKey(made, Qt::Key_Return);
    ASSERT_TRUE(journey::waitGone(QStringLiteral("newProjectDialog")));
    QString headerKey;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const journey::SidebarLine &line : journey::sidebarLines()) {
                if (line.key.startsWith(QLatin1String("project_header_")) && line.text == QLatin1String("Keyed"))
                    headerKey = line.key;
            }
            return !headerKey.isEmpty();
        },
        journey::kWatchdog));

    // Renamed with Enter: the typed name is kept, not thrown away.
    const QString group = headerKey.mid(QStringLiteral("project_header_").size());
    journey::clickSidebar(QStringLiteral("project_menu_") + group);
    ASSERT_NE(journey::waitForDialog(QStringLiteral("projectMenuDialog")), nullptr);
    journey::click(QStringLiteral("project_action_rename"));
    QDialog *rename = journey::waitForDialog(QStringLiteral("renameProjectDialog"));
    ASSERT_NE(rename, nullptr);
    auto *field = rename->findChild<QLineEdit *>();
    ASSERT_NE(field, nullptr);
    journey::click(field);
    journey::key(field, Qt::Key_A, Qt::ControlModifier);
    typeKeys(rename, QStringLiteral("Renamed"));
    pressKey(rename, Qt::Key_Return);
    ASSERT_TRUE(journey::waitGone(QStringLiteral("renameProjectDialog")));
    EXPECT_TRUE(waitUntil(
        [&] {
            for (const journey::SidebarLine &line : journey::sidebarLines()) {
                if (line.key.startsWith(QLatin1String("project_header_")) && line.text == QLatin1String("Renamed"))
                    return true;
            }
            return false;
        },
        journey::kWatchdog));
    // The cloud keeps the new name.
    const QString token = json::text(cloud->signIn(QStringLiteral("device-elsewhere")), "token");
    Json projects;
    EXPECT_TRUE(waitUntil(
        [&] {
            projects = cloud->sendAs(token, "GET", QStringLiteral("/api/projects")).json();
            for (const Json &project : projects.value("projects", Json::array())) {
                if (json::text(project, "name") == QLatin1String("Renamed"))
                    return true;
            }
            return false;
        },
        journey::kWatchdog))
        << projects.dump();
}

// During a call the window keeps its own title bar: it can be minimised
// (and closed) as ever; the page covers the rest.
TEST_F(KeyboardJourney, TheVoiceCallPageKeepsTheWindowsButtons)
{
    // A session of the cloud machine: a call can start there.
    ASSERT_FALSE(startInANewCloudProject(QStringLiteral("Calls")).isEmpty());
    // A call runs on a platform model: the user picks one.
    journey::chooseModel(QStringLiteral("Tovira"));
    journey::click(QStringLiteral("composer-attachment-menu"));
    journey::chooseMenuEntry(QStringLiteral("Live voice"));
    ASSERT_NE(journey::waitFor(QStringLiteral("voice-call-screen")), nullptr);
    QWidget *minimize = journey::waitFor(QStringLiteral("window_minimize"));
    ASSERT_NE(minimize, nullptr) << "the window's buttons are gone during the call";
    EXPECT_NE(journey::waitFor(QStringLiteral("window_close")), nullptr);
    // The rest of the bar waits for the call's end.
    QWidget *settings = journey::visible(QStringLiteral("openSettingsButton"));
    EXPECT_TRUE(!settings || !settings->isEnabled());
    screenshot(QStringLiteral("voice_call_page"));
    journey::click(minimize);
    EXPECT_TRUE(waitUntil([&] { return window()->isMinimized(); }, journey::kWatchdog));
}
