// A session's settings as a user changes them: renamed, archived and
// deleted, each from the session row's settings through its dialog; the
// sidebar and the cloud show the result.

#include "journey_fixture.h"

#include <QtWidgets/QDialog>

namespace {

class SessionSettingsJourney : public JourneyTest {
protected:
    std::optional<Json> cloudSession(const QString &id, bool includeDeleted = false)
    {
        const Json state = cloudState();
        for (const Json &entry : state.value("sessions", Json::array())) {
            if (json::text(entry, "session_id") == id && (includeDeleted || !entry.value("deleted", false)))
                return entry;
        }
        return std::nullopt;
    }

    bool sidebarLists(const QString &id)
    {
        for (const journey::SidebarLine &line : journey::sidebarLines()) {
            if (line.key == QStringLiteral("desktop_session_row_") + id)
                return true;
        }
        return false;
    }

    // A project with two sessions, made through the sidebar.
    QStringList makeTwoSessions()
    {
        journey::click(QStringLiteral("desktop_sidebar_new_project"));
        journey::waitForDialog(QStringLiteral("newProjectDialog"));
        journey::type(QStringLiteral("new_project_name"), QStringLiteral("Errands"));
        journey::click(QStringLiteral("confirm_new_project"));
        QStringList ids;
        waitUntil([&] { return (ids = cloudSessionIds()).size() == 1 && sidebarLists(ids[0]); }, journey::kWatchdog);
        const QString project = json::text(cloudSession(ids.value(0)).value_or(Json::object())["session"],
                                           "conversation_project_id");
        journey::clickSidebar(QStringLiteral("project_add_") + project);
        waitUntil([&] { return (ids = cloudSessionIds()).size() == 2 && sidebarLists(ids[1]); }, journey::kWatchdog);
        return ids;
    }

    QStringList cloudSessionIds()
    {
        QStringList ids;
        for (const Json &session : cloudSessions())
            ids << json::text(session, "id");
        return ids;
    }
};

} // namespace

TEST_F(SessionSettingsJourney, RenamesArchivesAndDeletesFromTheRowsSettings)
{
    startSignedIn();
    const QStringList ids = makeTwoSessions();
    ASSERT_EQ(ids.size(), 2);
    const QString first = ids[0];
    const QString second = ids[1];

    // Renamed through the row's context menu, which opens its settings.
    journey::rightClickSidebar(QStringLiteral("desktop_session_row_") + first);
    QDialog *settings = journey::waitForDialog(QStringLiteral("sessionSettingsDialog"));
    ASSERT_NE(settings, nullptr);
    screenshot(QStringLiteral("session_settings"), settings);
    journey::retype(QStringLiteral("session_name_field_") + first, QStringLiteral("Renamed talk"));
    journey::click(QStringLiteral("save_session_settings_") + first);
    EXPECT_TRUE(waitUntil([&] { return journey::sidebarSessionKey(QStringLiteral("Renamed talk"))
                                       == QStringLiteral("desktop_session_row_") + first; },
                          journey::kWatchdog));
    EXPECT_TRUE(waitUntil(
        [&] {
            const std::optional<Json> stored = cloudSession(first);
            return stored && json::text((*stored)["session"], "display_name") == QLatin1String("Renamed talk");
        },
        journey::kWatchdog))
        << cloudState().dump();
    // The save went through whole: no failure shows.
    EXPECT_FALSE(journey::visible(QStringLiteral("ComposerInlineError")));

    // Archived through the row's settings button: it leaves the list.
    journey::clickSidebar(QStringLiteral("desktop_session_settings_") + first);
    journey::waitForDialog(QStringLiteral("sessionSettingsDialog"));
    journey::click(QStringLiteral("archive_session_action_") + first);
    EXPECT_TRUE(waitUntil([&] { return !sidebarLists(first); }, journey::kWatchdog));
    EXPECT_TRUE(waitUntil(
        [&] {
            const std::optional<Json> stored = cloudSession(first);
            return stored && !json::text((*stored)["session"], "archived_at").isEmpty();
        },
        journey::kWatchdog))
        << cloudState().dump();

    // Deleted after its confirmation.
    journey::clickSidebar(QStringLiteral("desktop_session_settings_") + second);
    journey::waitForDialog(QStringLiteral("sessionSettingsDialog"));
    journey::click(QStringLiteral("delete_session_action_") + second);
    QDialog *confirm = journey::waitForDialog(QStringLiteral("deleteSessionDialog"));
    ASSERT_NE(confirm, nullptr);
    screenshot(QStringLiteral("delete_session_confirmation"), confirm);
    journey::click(QStringLiteral("confirm_delete_session_") + second);
    EXPECT_TRUE(waitUntil([&] { return !sidebarLists(second); }, journey::kWatchdog));
    EXPECT_TRUE(waitUntil([&] { return !cloudSession(second).has_value(); }, journey::kWatchdog)) << cloudState().dump();
    screenshot(QStringLiteral("after_delete"));
}
