// A session's settings as a user changes them: renamed, archived and
// deleted, each from the session row's settings through its dialog; the
// sidebar and the cloud show the result.

#include "journey_fixture.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>

namespace {

// Drives the session settings dialog through the real sidebar and checks each change twice: in
// what the window shows, and in the development cloud's stored state. The helpers split along that
// line, with some creating sessions or opening dialogs and others reading a sidebar line, a dialog
// field or the cloud's copy. The reading helpers take a fresh look on each call, so the tests can
// place them inside waitUntil, which is needed because a click reaches the sidebar and the cloud
// at different moments. Sessions are tied together by id: widget names and sidebar keys are built
// from a fixed prefix plus that id.
class SessionSettingsJourney : public JourneyTest {
protected:
    // Returns the whole cloud entry, which wraps the session's document under "session" beside
    // flags such as "deleted". A deleted session may still have an entry, so by default a flagged
    // one counts as absent; pass includeDeleted to see it anyway.
    std::optional<Json> cloudSession(const QString &id, bool includeDeleted = false)
    {
        const Json state = cloudState();
        for (const Json &entry : state.value("sessions", Json::array())) {
            if (json::text(entry, "session_id") == id && (includeDeleted || !entry.value("deleted", false)))
                return entry;
        }
        return std::nullopt;
    }

    // Compares the full key, so another session's row or a settings button with the same id in its
    // key does not match.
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
        // The result of the wait is not checked here: after a timeout ids holds the last list
        // read, and the caller finds out by asserting the size. The sidebar is part of the
        // condition because the next step clicks a line that must already be drawn.
        waitUntil([&] { return (ids = cloudSessionIds()).size() == 1 && sidebarLists(ids[0]); }, journey::kWatchdog);
        // value(0) gives an empty id for an empty list instead of reading out of range, and the
        // empty object stands in for a session that was not found, so a failed first step does not
        // crash this lookup.
        const QString project = json::text(cloudSession(ids.value(0)).value_or(Json::object())["session"],
                                           "conversation_project_id");
        journey::clickSidebar(QStringLiteral("project_add_") + project);
        waitUntil([&] { return (ids = cloudSessionIds()).size() == 2 && sidebarLists(ids[1]); }, journey::kWatchdog);
        return ids;
    }

    // The session's stored document; empty when the cloud has none.
    Json storedSession(const QString &id)
    {
        const std::optional<Json> stored = cloudSession(id);
        // The entry is const, so this lookup cannot add a missing member: a found entry has to
        // carry "session".
        return stored ? (*stored)["session"] : Json::object();
    }

    // A new session outside every project, made with the sidebar's "+";
    // its id.
    QString makeLooseSession()
    {
        // The new session's id is not known in advance. It is found by comparing with this list,
        // which therefore has to be read before the click.
        const QStringList before = cloudSessionIds();
        journey::click(QStringLiteral("desktop_sidebar_new_session"));
        QString made;
        EXPECT_TRUE(waitUntil(
            [&] {
                for (const QString &id : cloudSessionIds()) {
                    if (!before.contains(id))
                        made = id;
                }
                return !made.isEmpty() && sidebarLists(made);
            },
            journey::kWatchdog));
        // Empty when no new session appeared, which callers assert against. If the cloud had it
        // but the sidebar did not list it in time, the id is still returned and the failed
        // expectation above records the problem.
        return made;
    }

    // Goes through the row's settings button. Callers compare the result with null before they use
    // the dialog.
    QDialog *openSettings(const QString &id)
    {
        journey::clickSidebar(QStringLiteral("desktop_session_settings_") + id);
        return journey::waitForDialog(QStringLiteral("sessionSettingsDialog"));
    }

    // The text the dialog's name field shows.
    static QString nameField(const QString &id)
    {
        // A field that is not on screen reads the same as an empty one, so a poll can start before
        // the dialog has filled it in.
        auto *field = qobject_cast<QLineEdit *>(journey::visible(QStringLiteral("session_name_field_") + id));
        return field ? field->text() : QString();
    }

    // False also when no such button is visible, so a false result alone does not prove that the
    // choice is shown and unselected.
    static bool checked(const QString &name)
    {
        auto *button = qobject_cast<QAbstractButton *>(journey::visible(name));
        return button && button->isChecked();
    }

    // The error line of the create-folder dialog once it shows.
    static QString folderError()
    {
        QString shown;
        // Returns the first non-empty text, whatever it says. Callers compare it with the exact
        // reason they expect, so a message left over from an earlier attempt fails the comparison
        // when the reasons differ.
        waitUntil(
            [&] {
                auto *error = qobject_cast<QLabel *>(journey::visible(QStringLiteral("new_project_folder_error")));
                shown = error ? error->text() : QString();
                return !shown.isEmpty();
            },
            journey::kWatchdog);
        return shown;
    }

    // Takes "id" from the session documents, while cloudSession matches "session_id" on the
    // entries around them; the tests use the two as the same value.
    QStringList cloudSessionIds()
    {
        QStringList ids;
        for (const Json &session : cloudSessions())
            ids << json::text(session, "id");
        return ids;
    }
};

} // namespace

// Uses one session for renaming and archiving and the other for deletion, so the deletion starts
// from a session the earlier steps left alone.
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
    // Looks the row up by its displayed name and compares its key, which proves that the same
    // session carries the new name and not some other row.
    EXPECT_TRUE(waitUntil([&] { return journey::sidebarSessionKey(QStringLiteral("Renamed talk"))
                                       == QStringLiteral("desktop_session_row_") + first; },
                          journey::kWatchdog));
    EXPECT_TRUE(waitUntil(
        [&] {
            // The sidebar may show the new name before the save is stored, so the cloud's copy
            // gets its own wait.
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
            // Archiving leaves the session in the cloud and only marks it: the lookup must still
            // find an entry, now with a non-empty "archived_at". Deletion below is the opposite
            // case, where the same lookup has to come back empty.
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

// Follows one session through three places: outside every project, then in a group of its own once
// it has a folder, then in a real project. Each stage needs the one before it, since the group's
// "+" exists only after the folder binding is saved.
TEST_F(SessionSettingsJourney, BindsASessionToAChosenFolderWithEnterAndItsGroupsPlusMakesItAProject)
{
    startSignedIn();
    const QString loose = makeLooseSession();
    ASSERT_FALSE(loose.isEmpty());

    // Bound to a folder of this computer: without a folder the dialog
    // cannot be saved; the folder chosen names the session.
    QDialog *settings = openSettings(loose);
    ASSERT_NE(settings, nullptr);
    journey::click(QStringLiteral("session_binding_local_project_") + loose);
    EXPECT_TRUE(waitUntil([&] { return journey::showsText(settings, QStringLiteral("No folder selected")); }));
    journey::click(QStringLiteral("save_session_settings_") + loose);
    EXPECT_NE(journey::visible(QStringLiteral("sessionSettingsDialog")), nullptr) << "saved without a folder";
    journey::click(QStringLiteral("select_project_folder_") + loose);
    journey::answerFilePicker(projectFolder());
    EXPECT_TRUE(waitUntil([&] { return nameField(loose) == QLatin1String("molvek"); }, journey::kWatchdog))
        << nameField(loose).toStdString();
    EXPECT_TRUE(journey::showsText(settings, projectFolder()));
    screenshot(QStringLiteral("session_settings_folder_chosen"), settings);

    // Enter saves.
    journey::key(journey::visible(QStringLiteral("session_name_field_") + loose), Qt::Key_Return);
    ASSERT_TRUE(journey::waitGone(QStringLiteral("sessionSettingsDialog")));
    EXPECT_TRUE(waitUntil(
        [&] {
            const Json stored = storedSession(loose);
            return json::text(stored, "binding_type") == QLatin1String("local_project")
                   && json::text(stored, "binding_project_path") == projectFolder()
                   && json::text(stored, "display_name") == QLatin1String("molvek");
        },
        journey::kWatchdog))
        << storedSession(loose).dump();
    EXPECT_TRUE(json::text(storedSession(loose), "conversation_project_id").isEmpty());

    // Bound to a folder but in no project, the session stands in a group
    // of its own, as sessions did before projects existed: a "+" and no
    // menu.
    QString legacyGroup;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const journey::SidebarLine &line : journey::sidebarLines()) {
                // Cuts the 15 characters of "project_header_" off the key and keeps the rest:
                // "project_header_legacy_session:X" gives "legacy_session:X". That remainder is
                // then joined to "project_menu_", "project_add_" and "project_header_" to name the
                // group's other parts.
                if (line.key.startsWith(QLatin1String("project_header_legacy_session:")))
                    legacyGroup = line.key.mid(QStringLiteral("project_header_").size());
            }
            return !legacyGroup.isEmpty();
        },
        journey::kWatchdog));
    EXPECT_FALSE(journey::sidebarShows(QStringLiteral("project_menu_") + legacyGroup));
    screenshot(QStringLiteral("folder_group_before_projects"));

    // Its "+" makes the group a project of that folder, with a new session
    // in it beside the first one.
    journey::clickSidebar(QStringLiteral("project_add_") + legacyGroup);
    QString projectId;
    // Signs in as a second device to get a token of its own, so the project list is read from the
    // cloud's API and not through the desktop being tested.
    const QString token = json::text(cloud->signIn(QStringLiteral("device-elsewhere")), "token");
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const Json &project :
                 cloud->sendAs(token, "GET", QStringLiteral("/api/projects")).json().value("projects", Json::array())) {
                if (json::text(project, "binding_project_path") == projectFolder())
                    projectId = json::text(project, "id");
            }
            return !projectId.isEmpty();
        },
        journey::kWatchdog))
        << journey::visibleTexts(window()).join(u'|').toStdString() << "\n"
        << cloudState().dump();
    EXPECT_TRUE(waitUntil(
        [&] {
            // Each comparison adds 0 or 1. The total must be 2, the old session and the one the
            // "+" made, and the old session is also checked by id, so two new sessions in the
            // project would not pass.
            int inProject = 0;
            for (const Json &session : cloudSessions())
                inProject += json::text(session, "conversation_project_id") == projectId;
            return inProject == 2 && json::text(storedSession(loose), "conversation_project_id") == projectId;
        },
        journey::kWatchdog))
        << cloudState().dump();
    EXPECT_TRUE(journey::waitForSidebarLine(QStringLiteral("project_menu_") + projectId));
    EXPECT_TRUE(waitUntil([&] { return !journey::sidebarShows(QStringLiteral("project_header_") + legacyGroup); },
                          journey::kWatchdog));
    screenshot(QStringLiteral("folder_group_made_a_project"));
}

// Walks one session through the three bindings: cloud, none, then a local folder created from
// inside the dialog. The project comes last because joining one locks the choices the earlier
// steps need.
TEST_F(SessionSettingsJourney, ChoosesTheBindingCreatesAFolderForItAndNamesTheProject)
{
    startSignedIn();
    const QString session = makeLooseSession();
    ASSERT_FALSE(session.isEmpty());
    // Fetches the stored document again on every call, so it can be polled and does not hold on to
    // a value from before a save.
    const auto stored = [&](const char *key) { return json::text(storedSession(session), key); };

    // Cloud development, then back to a plain chat.
    ASSERT_NE(openSettings(session), nullptr);
    journey::click(QStringLiteral("session_binding_cloud_project_") + session);
    journey::click(QStringLiteral("save_session_settings_") + session);
    ASSERT_TRUE(journey::waitGone(QStringLiteral("sessionSettingsDialog")));
    EXPECT_TRUE(waitUntil([&] { return stored("binding_type") == QLatin1String("cloud_project"); }, journey::kWatchdog))
        << storedSession(session).dump();
    // The row names its place.
    // The row names its place: the program's own text, which it paints in
    // the interface's language.
    EXPECT_TRUE(waitUntil([&] { return journey::sidebarSessionKey(QStringLiteral("云开发"))
                                       == QStringLiteral("desktop_session_row_") + session; },
                          journey::kWatchdog));
    // Its settings open on the saved choice (once the list holds the saved
    // copy: a dialog opened before shows the one it was opened with).
    EXPECT_TRUE(waitUntil(
        [&] {
            // Each round opens the dialog afresh, since an open one keeps the choice it started
            // with. A stale one is cancelled, so nothing is saved, and must be gone before the
            // next round, or that round could pick up the old dialog. On success it stays open for
            // the clicks that follow.
            if (!openSettings(session))
                return false;
            if (checked(QStringLiteral("session_binding_cloud_project_") + session))
                return true;
            journey::clickButtonText(journey::visible(QStringLiteral("sessionSettingsDialog")), QStringLiteral("Cancel"));
            journey::waitGone(QStringLiteral("sessionSettingsDialog"));
            return false;
        },
        journey::kWatchdog));
    journey::click(QStringLiteral("session_binding_none_") + session);
    journey::click(QStringLiteral("save_session_settings_") + session);
    ASSERT_TRUE(journey::waitGone(QStringLiteral("sessionSettingsDialog")));
    EXPECT_TRUE(waitUntil([&] { return stored("binding_type") == QLatin1String("none"); }, journey::kWatchdog))
        << storedSession(session).dump();

    // A new folder for it: the names the system refuses and a missing
    // location are told in the dialog, which stays open.
    QDialog *settings = openSettings(session);
    ASSERT_NE(settings, nullptr);
    journey::click(QStringLiteral("session_binding_local_project_") + session);
    journey::click(QStringLiteral("create_project_folder_") + session);
    QDialog *create = journey::waitForDialog(QStringLiteral("createProjectFolderDialog"));
    ASSERT_NE(create, nullptr);
    EXPECT_TRUE(journey::showsText(create, QStringLiteral("No location chosen")));
    // The parent of the existing project folder, so "molvek" is already taken there while "fresh"
    // is free.
    const QString parent = QFileInfo(projectFolder()).absolutePath();
    // The order shows which check comes first. No location is chosen yet in any of the three
    // attempts, but "CON" and "a." are refused for their names; only "fresh", a valid name, gets
    // as far as the missing location. Both ways of confirming, button and Enter, are covered.
    const struct {
        QString name;
        bool byEnter;
        QString reason;
    } refused[] = {
        {QStringLiteral("CON"), false, QStringLiteral("This name is reserved by Windows")},
        {QStringLiteral("a."), true, QStringLiteral("A project name cannot end with a period or a space")},
        {QStringLiteral("fresh"), true, QStringLiteral("Choose a location")},
    };
    for (const auto &attempt : refused) {
        journey::retype(QStringLiteral("new_project_folder_name"), attempt.name);
        if (attempt.byEnter)
            journey::key(journey::visible(QStringLiteral("new_project_folder_name")), Qt::Key_Return);
        else
            journey::click(QStringLiteral("confirm_create_project_folder"));
        EXPECT_EQ(folderError(), attempt.reason) << attempt.name.toStdString();
        EXPECT_NE(journey::visible(QStringLiteral("createProjectFolderDialog")), nullptr);
    }
    journey::click(QStringLiteral("select_project_parent_folder"));
    journey::answerFilePicker(parent);
    EXPECT_TRUE(waitUntil([&] { return journey::showsText(create, parent); }, journey::kWatchdog));
    // A folder of that name is there already.
    journey::retype(QStringLiteral("new_project_folder_name"), QStringLiteral("molvek"));
    journey::click(QStringLiteral("confirm_create_project_folder"));
    EXPECT_EQ(folderError(), QStringLiteral("A folder with this name already exists"));
    screenshot(QStringLiteral("create_folder_refused"), create);
    journey::retype(QStringLiteral("new_project_folder_name"), QStringLiteral("fresh"));
    journey::key(journey::visible(QStringLiteral("new_project_folder_name")), Qt::Key_Return);
    ASSERT_TRUE(journey::waitGone(QStringLiteral("createProjectFolderDialog")));
    const QString made = QDir(parent).filePath(QStringLiteral("fresh"));
    // Checked without a wait: the folder has to exist by the time the dialog has closed.
    EXPECT_TRUE(QFileInfo(made).isDir());
    // Creating a folder also selects it in the settings dialog underneath, which stayed open, and
    // names the session after it, just as picking an existing folder does.
    EXPECT_TRUE(waitUntil([&] { return nameField(session) == QLatin1String("fresh"); }, journey::kWatchdog))
        << nameField(session).toStdString();
    EXPECT_TRUE(journey::showsText(settings, made));

    // Named into a project and saved.
    journey::type(QStringLiteral("conversation_project_field_") + session, QStringLiteral("Errands"));
    screenshot(QStringLiteral("session_settings_new_folder"), settings);
    journey::click(QStringLiteral("save_session_settings_") + session);
    ASSERT_TRUE(journey::waitGone(QStringLiteral("sessionSettingsDialog")));
    EXPECT_TRUE(waitUntil(
        [&] {
            // The name alone would only show that the text was saved; the non-empty project id
            // shows that the session was really placed in a project.
            return stored("binding_type") == QLatin1String("local_project") && stored("binding_project_path") == made
                   && stored("conversation_project_name") == QLatin1String("Errands")
                   && !stored("conversation_project_id").isEmpty();
        },
        journey::kWatchdog))
        << storedSession(session).dump();
    // The sidebar groups it under that project.
    EXPECT_TRUE(journey::waitForSidebarLine(QStringLiteral("project_header_") + stored("conversation_project_id")));

    // Once in a project, its place is the project's: the project field and
    // every binding choice are locked.
    ASSERT_NE(openSettings(session), nullptr);
    auto *project = qobject_cast<QLineEdit *>(journey::visible(QStringLiteral("conversation_project_field_") + session));
    ASSERT_NE(project, nullptr);
    // The two kinds of lock differ: the project field is read-only and still shows its text, while
    // the binding buttons below are disabled.
    EXPECT_TRUE(project->isReadOnly());
    for (const QString &choice : {QStringLiteral("none"), QStringLiteral("local_project"), QStringLiteral("cloud_project")}) {
        auto *button = qobject_cast<QAbstractButton *>(journey::visible(QStringLiteral("session_binding_") + choice + u'_' + session));
        ASSERT_NE(button, nullptr);
        EXPECT_FALSE(button->isEnabled()) << choice.toStdString();
    }
}
