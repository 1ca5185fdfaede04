// Projects and archived sessions as a user keeps them in order from the
// sidebar: a project's menu renames, pins, archives and restores it; a
// group folds away and opens again; the archive switch lists what was
// archived, and a session's settings bring it back.

#include "journey_fixture.h"

#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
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

TEST_F(ProjectsJourney, AFolderProjectShowsItsFolderAndItsMenuOpensByTheMouseOrTheKeyboard)
{
    const QString sessionId = startInANewLocalProject(QStringLiteral("Molvek"), projectFolder());
    ASSERT_FALSE(sessionId.isEmpty());
    QString group;
    for (const Json &session : cloudSessions()) {
        if (json::text(session, "id") == sessionId)
            group = json::text(session, "conversation_project_id");
    }
    ASSERT_FALSE(group.isEmpty());
    ASSERT_TRUE(journey::waitForSidebarLine(QStringLiteral("project_header_") + group));

    // A right click on the header: the project's menu, which shows the
    // folder in the desktop's file manager.
    journey::rightClickSidebar(QStringLiteral("project_header_") + group);
    QDialog *menu = journey::waitForDialog(QStringLiteral("projectMenuDialog"));
    ASSERT_NE(menu, nullptr);
    screenshot(QStringLiteral("project_menu_with_folder"), menu);
    journey::click(QStringLiteral("project_action_open_folder"));
    ASSERT_TRUE(journey::waitGone(QStringLiteral("projectMenuDialog")));
    EXPECT_TRUE(waitUntil([&] { return !openedByDesktop().isEmpty(); }, journey::kWatchdog))
        << "the desktop was asked to open nothing";
    EXPECT_EQ(openedByDesktop().join(u'\n').toStdString(), projectFolder().toStdString());

    // From the keyboard: on the session's line the menu key opens its
    // settings; one line up, on the header, the project's menu.
    journey::clickSidebar(QStringLiteral("desktop_session_row_") + sessionId);
    QWidget *list = journey::visible(QStringLiteral("desktop_session_list"));
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(QApplication::focusWidget(), list) << "the click left the keys elsewhere";
    journey::menuKey(window());
    QDialog *settings = journey::waitForDialog(QStringLiteral("sessionSettingsDialog"));
    ASSERT_NE(settings, nullptr);
    journey::clickButtonText(settings, QStringLiteral("Cancel"));
    ASSERT_TRUE(journey::waitGone(QStringLiteral("sessionSettingsDialog")));
    journey::key(list, Qt::Key_Up);
    journey::menuKey(window());
    ASSERT_NE(journey::waitForDialog(QStringLiteral("projectMenuDialog")), nullptr);

    // Renaming cancelled: the name typed goes nowhere.
    journey::click(QStringLiteral("project_action_rename"));
    QDialog *rename = journey::waitForDialog(QStringLiteral("renameProjectDialog"));
    ASSERT_NE(rename, nullptr);
    auto *field = rename->findChild<QLineEdit *>();
    ASSERT_NE(field, nullptr);
    journey::key(field, Qt::Key_A, Qt::ControlModifier);
    journey::type(field, QStringLiteral("Not this name"));
    journey::clickButtonText(rename, QStringLiteral("Cancel"));
    ASSERT_TRUE(journey::waitGone(QStringLiteral("renameProjectDialog")));
    // The next change of the project reaches the cloud alone.
    chooseProjectAction(group, QStringLiteral("pin"));
    ASSERT_TRUE(waitUntil([&] { return cloudProject(group).value("pinned", false); }, journey::kWatchdog));
    EXPECT_EQ(json::text(cloudProject(group), "name"), QStringLiteral("Molvek"));
    EXPECT_EQ(projectGroup(QStringLiteral("Molvek")), group);
}

TEST_F(ProjectsJourney, AWorkingSessionIsMarkedKeptFromDeletionAndCountsItsRepliesUntilItsProjectIsMarkedRead)
{
    const QString waiting = startInANewCloudProject(QStringLiteral("Marks"));
    ASSERT_FALSE(waiting.isEmpty());
    QString group;
    for (const Json &session : cloudSessions()) {
        if (json::text(session, "id") == waiting)
            group = json::text(session, "conversation_project_id");
    }
    ASSERT_FALSE(group.isEmpty());

    // The agent stops to ask for a step: the session works, and its line
    // says so.
    journey::sendFromComposer(QStringLiteral("Please ask approval to \"ship it\", then reply with exactly SHIPPED"));
    ASSERT_NE(journey::waitFor(QStringLiteral("pending-approval-panel")), nullptr) << cloudState().dump();
    ASSERT_TRUE(waitUntil([&] { return journey::sidebarShows(QStringLiteral("desktop_session_working_") + waiting); },
                          journey::kWatchdog))
        << cloudState().dump();
    screenshot(QStringLiteral("session_working"));

    // Deleting it meanwhile is refused, with the reason, before any
    // confirmation; the cloud keeps it.
    journey::clickSidebar(QStringLiteral("desktop_session_settings_") + waiting);
    ASSERT_NE(journey::waitForDialog(QStringLiteral("sessionSettingsDialog")), nullptr);
    journey::click(QStringLiteral("delete_session_action_") + waiting);
    QWidget *refusal = journey::waitFor(QStringLiteral("ComposerInlineError"));
    ASSERT_NE(refusal, nullptr);
    EXPECT_TRUE(journey::showsText(refusal->window(), QStringLiteral("The AI is working. Wait for this turn to finish before deleting.")))
        << journey::visibleTexts(refusal).join(QStringLiteral(" | ")).toStdString();
    EXPECT_EQ(journey::visible(QStringLiteral("deleteSessionDialog")), nullptr);
    EXPECT_TRUE(listed(QStringLiteral("desktop_session_row_") + waiting));
    screenshot(QStringLiteral("delete_refused_while_working"));

    // The user goes on in a new session of the project; meanwhile the step
    // is approved on another device, and the reply counts as unread.
    journey::clickSidebar(QStringLiteral("project_add_") + group);
    ASSERT_TRUE(waitUntil([&] { return sessionsOf(group).size() == 2; }, journey::kWatchdog));
    std::vector<Json> approvals;
    ASSERT_TRUE(waitUntil([&] {
        const Json list = cloudState().value("approvals", Json::array());
        approvals.assign(list.begin(), list.end());
        return approvals.size() == 1;
    }));
    const QString token = json::text(cloud->signIn(QStringLiteral("device-elsewhere")), "token");
    const DevCloudAnswer approved = cloud->sendAs(
        token, "POST", QStringLiteral("/api/agent-approvals/%1/decision").arg(json::text(approvals.front(), "approval_id")),
        Json{{"decision", "approved"}});
    ASSERT_EQ(approved.status, 200) << approved.body.toStdString();
    EXPECT_TRUE(waitUntil([&] { return journey::sidebarShows(QStringLiteral("desktop_session_unread_") + waiting); },
                          journey::kWatchdog))
        << cloudState().dump();
    EXPECT_TRUE(waitUntil([&] { return !journey::sidebarShows(QStringLiteral("desktop_session_working_") + waiting); },
                          journey::kWatchdog));
    screenshot(QStringLiteral("session_unread"));

    // Marked read from the project's menu: the count goes, the cloud keeps
    // the session read through its reply, and the count stays gone once the
    // mark came back from the cloud.
    chooseProjectAction(group, QStringLiteral("mark_read"));
    const auto cloudMark = [&]() -> Json {
        for (const Json &mark : cloudState().value("read_marks", Json::array())) {
            if (json::text(mark, "session_id") == waiting)
                return mark;
        }
        return Json::object();
    };
    qint64 latestReply = 0;
    const Json page = cloud->sendAs(token, "GET", QStringLiteral("/api/messages?session_id=%1&limit=100").arg(waiting)).json();
    for (const Json &message : page.value("messages", Json::array())) {
        if (json::text(message, "sender") != QLatin1String("user"))
            latestReply = std::max<qint64>(latestReply, message.value("server_seq", qint64(0)));
    }
    EXPECT_GT(latestReply, 0);
    EXPECT_TRUE(waitUntil([&] { return cloudMark().value("read_through_seq", qint64(0)) >= latestReply; },
                          journey::kWatchdog))
        << cloudMark().dump();
    EXPECT_EQ(cloudMark().value("unread_count", qint64(-1)), 0);
    EXPECT_TRUE(waitUntil([&] { return !journey::sidebarShows(QStringLiteral("desktop_session_unread_") + waiting); },
                          journey::kWatchdog));

    // Now idle, it may go; the user thinks better of it at the confirmation.
    journey::clickSidebar(QStringLiteral("desktop_session_settings_") + waiting);
    ASSERT_NE(journey::waitForDialog(QStringLiteral("sessionSettingsDialog")), nullptr);
    journey::click(QStringLiteral("delete_session_action_") + waiting);
    QDialog *confirm = journey::waitForDialog(QStringLiteral("deleteSessionDialog"));
    ASSERT_NE(confirm, nullptr);
    journey::clickButtonText(confirm, QStringLiteral("Cancel"));
    ASSERT_TRUE(journey::waitGone(QStringLiteral("deleteSessionDialog")));
    EXPECT_TRUE(listed(QStringLiteral("desktop_session_row_") + waiting));
    EXPECT_EQ(sessionsOf(group).size(), 2u);
}

TEST_F(ProjectsJourney, TheNewProjectDialogMakesNothingWhenCancelledNamedBlankOrLeftWithoutItsFolder)
{
    startSignedIn();
    const auto openDialog = [] {
        journey::click(QStringLiteral("desktop_sidebar_new_project"));
        return journey::waitForDialog(QStringLiteral("newProjectDialog"));
    };

    // Cancelled with a name typed.
    QDialog *dialog = openDialog();
    ASSERT_NE(dialog, nullptr);
    journey::type(QStringLiteral("new_project_name"), QStringLiteral("Dropped"));
    journey::clickButtonText(dialog, QStringLiteral("Cancel"));
    ASSERT_TRUE(journey::waitGone(QStringLiteral("newProjectDialog")));

    // A blank name.
    ASSERT_NE(openDialog(), nullptr);
    journey::type(QStringLiteral("new_project_name"), QStringLiteral("   "));
    journey::click(QStringLiteral("confirm_new_project"));
    ASSERT_TRUE(journey::waitGone(QStringLiteral("newProjectDialog")));

    // On this computer, but no folder chosen: the reason shows.
    dialog = openDialog();
    ASSERT_NE(dialog, nullptr);
    journey::type(QStringLiteral("new_project_name"), QStringLiteral("Nowhere"));
    journey::click(QStringLiteral("new_project_type_local_project"));
    ASSERT_NE(journey::waitFor(QStringLiteral("new_project_pick_folder")), nullptr);
    screenshot(QStringLiteral("new_project_local_without_folder"), dialog);
    journey::click(QStringLiteral("confirm_new_project"));
    ASSERT_TRUE(journey::waitGone(QStringLiteral("newProjectDialog")));
    QWidget *reason = journey::waitFor(QStringLiteral("ComposerInlineError"));
    ASSERT_NE(reason, nullptr);
    EXPECT_TRUE(journey::showsText(reason->parentWidget(), QStringLiteral("A project on this computer needs a folder")))
        << journey::visibleTexts(reason->parentWidget()).join(u'|').toStdString();
    screenshot(QStringLiteral("new_project_needs_a_folder"));

    // The next project made reaches the cloud alone: none of those did.
    ASSERT_FALSE(makeProject(QStringLiteral("Kept")).isEmpty());
    const QString token = json::text(cloud->signIn(QStringLiteral("device-elsewhere")), "token");
    QStringList names;
    for (const Json &project : cloud->sendAs(token, "GET", QStringLiteral("/api/projects?include_archived=true"))
                                   .json()
                                   .value("projects", Json::array()))
        names << json::text(project, "name");
    EXPECT_EQ(names, QStringList{QStringLiteral("Kept")});
    EXPECT_EQ(cloudSessions().size(), 1u) << cloudState().dump();
}
