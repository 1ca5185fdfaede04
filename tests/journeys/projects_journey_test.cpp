// Projects and archived sessions as a user keeps them in order from the
// sidebar: a project's menu renames, pins, archives and restores it; a
// group folds away and opens again; the archive switch lists what was
// archived, and a session's settings bring it back.

#include "journey_fixture.h"

#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QDialog>
#include <QtWidgets/QLineEdit>

namespace {

class ProjectsJourney : public JourneyTest {
protected:
    // The group key of the project header that shows this name; empty when
    // none does.
    QString projectGroup(const QString &name)
    {
        for (const journey::SidebarLine &line : journey::sidebarLines()) {
            if (line.key.startsWith(QLatin1String("project_header_")) && line.text == name)
                return line.key.mid(QStringLiteral("project_header_").size());
        }
        return {};
    }

    // The keys of the sidebar's lines, top to bottom.
    QStringList lineKeys()
    {
        QStringList keys;
        for (const journey::SidebarLine &line : journey::sidebarLines())
            keys << line.key;
        return keys;
    }

    bool listed(const QString &key) { return lineKeys().contains(key); }

    // A free project made through the sidebar, with its first session; its
    // group key.
    QString makeProject(const QString &name)
    {
        journey::click(QStringLiteral("desktop_sidebar_new_project"));
        EXPECT_NE(journey::waitForDialog(QStringLiteral("newProjectDialog")), nullptr);
        journey::type(QStringLiteral("new_project_name"), name);
        journey::click(QStringLiteral("confirm_new_project"));
        QString group;
        EXPECT_TRUE(waitUntil(
            [&] {
                group = projectGroup(name);
                return !group.isEmpty() && !sessionsOf(group).empty();
            },
            journey::kWatchdog))
            << "the sidebar lists no project " << name.toStdString();
        return group;
    }

    std::vector<Json> sessionsOf(const QString &projectId)
    {
        std::vector<Json> found;
        for (const Json &session : cloudSessions()) {
            if (json::text(session, "conversation_project_id") == projectId)
                found.push_back(session);
        }
        return found;
    }

    // The project as the cloud keeps it.
    Json cloudProject(const QString &id)
    {
        const QString token = json::text(cloud->signIn(QStringLiteral("device-elsewhere")), "token");
        const Json listed =
            cloud->sendAs(token, "GET", QStringLiteral("/api/projects?include_archived=true")).json();
        for (const Json &project : listed.value("projects", Json::array())) {
            if (json::text(project, "id") == id)
                return project;
        }
        return Json::object();
    }

    // Opens the project's menu and chooses the entry with this word.
    void chooseProjectAction(const QString &group, const QString &word)
    {
        journey::clickSidebar(QStringLiteral("project_menu_") + group);
        ASSERT_NE(journey::waitForDialog(QStringLiteral("projectMenuDialog")), nullptr);
        journey::click(QStringLiteral("project_action_") + word);
        ASSERT_TRUE(journey::waitGone(QStringLiteral("projectMenuDialog")));
    }

    QString projectActionText(const QString &group, const QString &word)
    {
        journey::clickSidebar(QStringLiteral("project_menu_") + group);
        QDialog *menu = journey::waitForDialog(QStringLiteral("projectMenuDialog"));
        auto *button = menu ? menu->findChild<QAbstractButton *>(QStringLiteral("project_action_") + word) : nullptr;
        const QString text = button ? button->text() : QString();
        journey::clickButtonText(menu, QStringLiteral("Cancel"));
        EXPECT_TRUE(journey::waitGone(QStringLiteral("projectMenuDialog")));
        return text;
    }
};

} // namespace

TEST_F(ProjectsJourney, TheProjectMenuRenamesPinsArchivesAndRestoresAProject)
{
    startSignedIn();
    const QString alpha = makeProject(QStringLiteral("Alpha"));
    const QString beta = makeProject(QStringLiteral("Beta"));
    ASSERT_FALSE(alpha.isEmpty());
    ASSERT_FALSE(beta.isEmpty());
    const QString alphaSession = json::text(sessionsOf(alpha).front(), "id");
    // The newer project leads, once the list has taken both.
    ASSERT_TRUE(waitUntil([&] {
        const QStringList keys = lineKeys();
        const qsizetype first = keys.indexOf(QStringLiteral("project_header_") + beta);
        return first >= 0 && first < keys.indexOf(QStringLiteral("project_header_") + alpha);
    })) << lineKeys().join(u' ').toStdString();

    // A free project has no folder to show; the menu closes with Cancel.
    journey::clickSidebar(QStringLiteral("project_menu_") + alpha);
    QDialog *menu = journey::waitForDialog(QStringLiteral("projectMenuDialog"));
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->findChild<QAbstractButton *>(QStringLiteral("project_action_open_folder")), nullptr);
    screenshot(QStringLiteral("project_menu"), menu);
    journey::clickButtonText(menu, QStringLiteral("Cancel"));
    ASSERT_TRUE(journey::waitGone(QStringLiteral("projectMenuDialog")));

    // Renamed: a blank name is not taken, a new one is.
    for (const QString &name : {QStringLiteral("   "), QStringLiteral("Alpha Renamed")}) {
        chooseProjectAction(alpha, QStringLiteral("rename"));
        QDialog *rename = journey::waitForDialog(QStringLiteral("renameProjectDialog"));
        ASSERT_NE(rename, nullptr);
        auto *field = rename->findChild<QLineEdit *>();
        ASSERT_NE(field, nullptr);
        EXPECT_EQ(field->text(), QStringLiteral("Alpha"));
        journey::key(field, Qt::Key_A, Qt::ControlModifier);
        journey::key(field, Qt::Key_Delete);
        journey::type(field, name);
        journey::clickButtonText(rename, QStringLiteral("Save"));
        ASSERT_TRUE(journey::waitGone(QStringLiteral("renameProjectDialog")));
    }
    EXPECT_TRUE(waitUntil([&] { return projectGroup(QStringLiteral("Alpha Renamed")) == alpha; }, journey::kWatchdog));
    EXPECT_EQ(json::text(cloudProject(alpha), "name"), QStringLiteral("Alpha Renamed"));

    // Pinned: the older project leads, and its menu offers to unpin it.
    chooseProjectAction(alpha, QStringLiteral("pin"));
    EXPECT_TRUE(waitUntil(
        [&] {
            return lineKeys().indexOf(QStringLiteral("project_header_") + alpha)
                   < lineKeys().indexOf(QStringLiteral("project_header_") + beta);
        },
        journey::kWatchdog));
    EXPECT_TRUE(cloudProject(alpha).value("pinned", false));
    EXPECT_EQ(projectActionText(alpha, QStringLiteral("pin")), QStringLiteral("Unpin project"));

    // Folded away and opened again, by its chevron and by its header.
    ASSERT_TRUE(listed(QStringLiteral("desktop_session_row_") + alphaSession));
    journey::clickSidebar(QStringLiteral("project_toggle_") + alpha);
    EXPECT_TRUE(waitUntil([&] { return !listed(QStringLiteral("desktop_session_row_") + alphaSession); },
                          journey::kWatchdog));
    journey::clickSidebar(QStringLiteral("project_header_") + alpha);
    EXPECT_TRUE(journey::waitForSidebarLine(QStringLiteral("desktop_session_row_") + alphaSession));

    // Archived: the project and its sessions leave the list.
    chooseProjectAction(beta, QStringLiteral("archive"));
    EXPECT_TRUE(waitUntil([&] { return !listed(QStringLiteral("project_header_") + beta); }, journey::kWatchdog))
        << lineKeys().join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(cloudProject(beta).value("archived", false)) << cloudProject(beta).dump();
    screenshot(QStringLiteral("project_archived"));

    // The archive switch lists it again, marked archived: its "+" makes
    // nothing, and its menu restores it.
    journey::click(QStringLiteral("desktop_sidebar_archive_toggle"));
    ASSERT_TRUE(journey::waitForSidebarLine(QStringLiteral("project_header_") + beta));
    screenshot(QStringLiteral("archived_listed"));
    const std::size_t sessionsBefore = cloudSessions().size();
    journey::clickSidebar(QStringLiteral("project_add_") + beta);
    EXPECT_EQ(projectActionText(beta, QStringLiteral("archive")), QStringLiteral("Restore project sessions"));
    chooseProjectAction(beta, QStringLiteral("archive"));
    EXPECT_TRUE(waitUntil([&] { return !cloudProject(beta).value("archived", true); }, journey::kWatchdog))
        << cloudProject(beta).dump();
    EXPECT_EQ(cloudSessions().size(), sessionsBefore);

    // Back to the active list: the restored project is there.
    journey::click(QStringLiteral("desktop_sidebar_archive_toggle"));
    EXPECT_TRUE(journey::waitForSidebarLine(QStringLiteral("project_header_") + beta));
    // Once the list is read again, its menu offers to archive it.
    EXPECT_TRUE(waitUntil(
        [&] { return projectActionText(beta, QStringLiteral("archive")) == QLatin1String("Archive project sessions"); },
        journey::kWatchdog));
}

TEST_F(ProjectsJourney, AnArchivedSessionIsListedByTheArchiveSwitchAndRestoredFromItsSettings)
{
    startSignedIn();
    journey::sendFromComposer(QStringLiteral("Keep this for later"));
    ASSERT_TRUE(waitUntil([&] { return cloudSessions().size() == 1; }, journey::kWatchdog));
    const QString kept = json::text(cloudSessions()[0], "id");
    ASSERT_TRUE(journey::waitForSidebarLine(QStringLiteral("desktop_session_row_") + kept));

    journey::clickSidebar(QStringLiteral("desktop_session_settings_") + kept);
    ASSERT_NE(journey::waitForDialog(QStringLiteral("sessionSettingsDialog")), nullptr);
    journey::click(QStringLiteral("archive_session_action_") + kept);
    ASSERT_TRUE(waitUntil([&] { return !listed(QStringLiteral("desktop_session_row_") + kept); }, journey::kWatchdog));

    // Listed with the archived ones; its settings offer to restore it.
    journey::click(QStringLiteral("desktop_sidebar_archive_toggle"));
    ASSERT_TRUE(journey::waitForSidebarLine(QStringLiteral("desktop_session_row_") + kept));
    journey::clickSidebar(QStringLiteral("desktop_session_settings_") + kept);
    ASSERT_NE(journey::waitForDialog(QStringLiteral("sessionSettingsDialog")), nullptr);
    auto *restore = journey::waitFor<QAbstractButton>(QStringLiteral("archive_session_action_") + kept);
    ASSERT_NE(restore, nullptr);
    EXPECT_EQ(restore->text(), QStringLiteral("Restore session"));
    journey::click(restore);
    EXPECT_TRUE(waitUntil(
        [&] {
            for (const Json &session : cloudSessions()) {
                if (json::text(session, "id") == kept)
                    return json::text(session, "archived_at").isEmpty();
            }
            return false;
        },
        journey::kWatchdog))
        << cloudState().dump();

    // Among the active sessions again.
    journey::click(QStringLiteral("desktop_sidebar_archive_toggle"));
    EXPECT_TRUE(journey::waitForSidebarLine(QStringLiteral("desktop_session_row_") + kept));
    screenshot(QStringLiteral("session_restored"));
}
