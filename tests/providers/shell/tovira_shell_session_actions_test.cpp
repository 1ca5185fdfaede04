/*
 * Tests session and project actions on two levels: plain functions that map dialog answers, folder
 * paths and menus, and the screen state that runs dialogs and cloud calls. For the second level
 * the fake services play both the user and the cloud. A test sets a dialog answer or a failure,
 * runs one action to its end, then reads the recorded calls, the session list and the inline
 * error. The record is emptied at the end of start(), so stored data goes in before it and the
 * calls read afterwards belong to the actions.
 */
#include "providers/shell/tovira_shell_screen_state.h"

#include "models/conversation_project_id.h"
#include "providers/chat/message_provider.h"
#include "providers/shell/shell_session_forms.h"

#include "support/event_loop.h"
#include "support/fake_shell_services.h"
#include "support/temp_dir.h"

#include <QtCore/QFile>

#include <gtest/gtest.h>

#include <functional>

namespace {

// --- the save mapping ---

PushSession sessionBoundTo(const QString &type, const QString &device, const QString &folder)
{
    PushSession session = shellTestSession(QStringLiteral("s1"), QStringLiteral("2026-01-01T00:00:00Z"));
    session.bindingType = type;
    session.bindingDeviceId = device;
    // Without a device there is no device name either, so an unbound session holds no leftover
    // that a mapping could pass on.
    session.bindingDeviceName = device.isEmpty() ? QString() : QStringLiteral("Other PC");
    // The folder fills the binding path and projectPath alike. The save test compares both, so a
    // mapping that changed only one of them would fail.
    session.bindingProjectPath = folder;
    session.bindingProjectId = folder;
    session.projectPath = folder;
    return session;
}

// One settings answer applied to one session, with the fields expected after the save. The session
// is held as a function, so it is built when its row runs; the name serves only to label failures.
struct SaveMappingCase {
    const char *name;
    std::function<PushSession()> session;
    ShellSessionSettingsAnswer answer;
    QString bindingType;
    QString bindingDeviceId;
    QString bindingProjectPath;
    QString displayName;
};

class SessionSaveMapping : public ::testing::TestWithParam<SaveMappingCase> {};

TEST_P(SessionSaveMapping, KeepsBindingsTheDialogDidNotChangeAndSendsFoldersOnlyForLocalProjects)
{
    const SaveMappingCase &row = GetParam();
    // "device-here" stands for the local device, so a result naming it means the binding moved
    // here, while "pc-2" means it stayed where it was.
    const PushSession saved = sessionAfterSettingsSave(row.session(), row.answer, QStringLiteral("device-here"),
                                                       QStringLiteral("Here"), QStringLiteral("2026-03-01T00:00:00Z"));
    EXPECT_EQ(saved.bindingType, row.bindingType) << row.name;
    EXPECT_EQ(saved.bindingDeviceId, row.bindingDeviceId) << row.name;
    EXPECT_EQ(saved.bindingProjectPath, row.bindingProjectPath) << row.name;
    // There is no expected value of its own for projectPath: it has to follow the binding folder,
    // also when that is emptied.
    EXPECT_EQ(saved.projectPath, row.bindingProjectPath) << row.name;
    EXPECT_EQ(saved.displayName, row.displayName) << row.name;
    EXPECT_EQ(saved.lastActive, "2026-03-01T00:00:00Z") << row.name;
}

// The chosen flag separates a binding the user tapped from one left alone. Type and folder cannot
// tell this, since the dialog hands back the old values when only the name was changed.
ShellSessionSettingsAnswer saveAnswer(const QString &type, const QString &folder, bool chosen,
                                      const QString &name = QStringLiteral("Renamed"))
{
    return ShellSessionSettingsAnswer{.action = ShellSessionSettingsAnswer::Action::save,
                                      .displayName = name,
                                      .bindingType = type,
                                      .bindingChosen = chosen,
                                      .folderPath = folder};
}

// The two local_project rows starting on pc-2 show what the flag decides: left alone, the session
// stays on pc-2 with /srv/app; tapped with /home/me/app, it moves to device-here. A tapped none or
// cloud_project drops device and folder although the answer still carries a path. In the plain
// chat row the blanks around /home/me/x/ go, but its last slash stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, SessionSaveMapping,
    ::testing::Values(
        SaveMappingCase{"device_binding_renamed_is_kept_whole",
                        [] { return sessionBoundTo("device", "pc-2", "D:/work"); },
                        saveAnswer("device", "D:/work", false), "device", "pc-2", "D:/work", "Renamed"},
        SaveMappingCase{"device_binding_with_none_tapped_is_cleared",
                        [] { return sessionBoundTo("device", "pc-2", "D:/work"); },
                        saveAnswer("none", "D:/work", true), "none", "", "", "Renamed"},
        SaveMappingCase{"local_folder_of_another_device_renamed_stays_there",
                        [] { return sessionBoundTo("local_project", "pc-2", "/srv/app"); },
                        saveAnswer("local_project", "/srv/app", false), "local_project", "pc-2", "/srv/app",
                        "Renamed"},
        SaveMappingCase{"local_folder_changed_moves_to_this_device",
                        [] { return sessionBoundTo("local_project", "pc-2", "/srv/app"); },
                        saveAnswer("local_project", "/home/me/app", true), "local_project", "device-here",
                        "/home/me/app", "Renamed"},
        SaveMappingCase{"plain_chat_bound_to_a_folder_here",
                        [] { return sessionBoundTo("none", "", ""); },
                        saveAnswer("local_project", " /home/me/x/ ", true), "local_project", "device-here",
                        "/home/me/x/", "Renamed"},
        SaveMappingCase{"cloud_development_never_carries_a_folder",
                        [] { return sessionBoundTo("local_project", "pc-2", "/srv/app"); },
                        saveAnswer("cloud_project", "/srv/app", true), "cloud_project", "", "", "Renamed"},
        SaveMappingCase{"blank_name_keeps_the_title",
                        [] { return sessionBoundTo("none", "", ""); },
                        saveAnswer("none", "", false, QStringLiteral("  ")), "none", "", "", "Session s1"}));

TEST(SessionSaveProjectId, FollowsTheProjectNameIgnoringCaseAndKeepsAnExistingId)
{
    PushSession session = shellTestSession(QStringLiteral("s1"), QStringLiteral("2026-01-01T00:00:00Z"));
    ShellSessionSettingsAnswer answer = saveAnswer("none", "", false);

    answer.projectName = QStringLiteral("Molvek");
    // No project id has been set here, so one is derived from the name. Molvek and molvek give the
    // same id, while the stored name keeps the spelling that was typed.
    const PushSession named = sessionAfterSettingsSave(session, answer, "d", "n", "t");
    EXPECT_EQ(named.conversationProjectId, conversationProjectIdForName(QStringLiteral("molvek")));
    EXPECT_EQ(named.conversationProjectName, "Molvek");

    // The session's project now differs from the answer only in case. That counts as the same
    // project, so p-cloud stays and is not replaced by the derived id.
    session.conversationProjectId = QStringLiteral("p-cloud");
    session.conversationProjectName = QStringLiteral("molvek");
    EXPECT_EQ(sessionAfterSettingsSave(session, answer, "d", "n", "t").conversationProjectId, "p-cloud");

    // An empty project name takes the session out of its project; id and name have to go together,
    // or the session would still point at the old one.
    answer.projectName = QString();
    const PushSession cleared = sessionAfterSettingsSave(session, answer, "d", "n", "t");
    EXPECT_EQ(cleared.conversationProjectId, "");
    EXPECT_EQ(cleared.conversationProjectName, "");
}

// The project menu names a project's place the same way before the project
// is loaded (told from its session) and after.
TEST(ProjectMenuPlace, ReadsTheSameBeforeAndAfterTheProjectLoads)
{
    struct Case {
        const char *type;
        const char *projectName;
        const char *kind;
        const char *detail;
    };
    // Only the local project has a detail, its folder name. An empty execution type reads as a
    // free session, not as an error.
    for (const Case &row : {Case{"local_project", "molvek", "本机", "molvek"}, Case{"cloud_project", "", "云开发", ""},
                            Case{"", "", "自由会话", ""}}) {
        ConversationProject project;
        project.id = QStringLiteral("p1");
        project.name = QStringLiteral("Molvek");
        project.executionType = QString::fromUtf8(row.type);
        project.bindingProjectName = QString::fromUtf8(row.projectName);
        PushSession session = shellTestSession(QStringLiteral("s1"), QStringLiteral("2026-01-01T00:00:00Z"));
        session.conversationProjectId = project.id;
        session.conversationProjectName = project.name;
        session.bindingType = project.executionType;
        session.bindingProjectName = project.bindingProjectName;
        // Only the session gets a folder path. Its last segment equals the binding name, so both
        // ways of telling the place can arrive at the same detail.
        if (!project.bindingProjectName.isEmpty())
            session.bindingProjectPath = QStringLiteral("/home/user/") + project.bindingProjectName;
        // The same session is asked twice: once with its project in the list, once with an empty
        // list, where its own binding fields are all there is to go by.
        for (const QList<ConversationProject> &loaded : {QList<ConversationProject>{project}, QList<ConversationProject>{}}) {
            const ShellProjectMenu menu = ShellProjectMenu::forGroup(loaded, session);
            EXPECT_EQ(menu.environmentKind, QString::fromUtf8(row.kind)) << row.type << " loaded " << loaded.size();
            EXPECT_EQ(menu.environmentDetail, QString::fromUtf8(row.detail)) << row.type << " loaded " << loaded.size();
        }
    }
}

// Both separators may be mixed in one path, and a trailing one is skipped: "C:/a\b/c" gives c, and
// a path ending in molvek and a backslash gives molvek.
TEST(SessionFolderName, TakesTheLastNonBlankSegmentOfEitherSeparator)
{
    EXPECT_EQ(folderNameFromPath(QStringLiteral("C:\\work\\molvek\\")), "molvek");
    EXPECT_EQ(folderNameFromPath(QStringLiteral(" /home/me/app ")), "app");
    EXPECT_EQ(folderNameFromPath(QStringLiteral("C:/a\\b/c")), "c");
    // With no segment to return, the path itself comes back with its slashes turned into
    // backslashes; the expected literal is two backslashes.
    EXPECT_EQ(folderNameFromPath(QStringLiteral("//")), "\\\\");
}

TEST(SessionOpenFolder, OnlyAnExistingAbsoluteLocalDirectoryOpens)
{
    TempDir dir;
    // The file really exists, so its refusal below comes from its not being a directory and not
    // from a missing path.
    QFile file(dir.path() + QStringLiteral("/notes.txt"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    // Blanks around the path are cut off, and the result is the trimmed path, ready to be opened.
    EXPECT_EQ(openableLocalFolder(QStringLiteral("  ") + dir.path() + QStringLiteral(" ")), dir.path());
    // The entries fail for different reasons: a file, a missing directory, a relative path, a
    // network share in either slash form, a URL, and nothing at all. A refusal is an empty string,
    // so callers have to test for that.
    for (const QString &refused :
         QStringList{file.fileName(), dir.path() + QStringLiteral("/missing"), QStringLiteral("relative/dir"),
          QStringLiteral("\\\\server\\share"), QStringLiteral("//server/share"), QStringLiteral("file:///tmp"),
          QStringLiteral("https://example.com"), QString()})
        EXPECT_EQ(openableLocalFolder(refused), QString()) << refused.toStdString();
}

// --- the state's actions ---

class ShellSessionActionsTest : public ::testing::Test {
protected:
    ShellSessionActionsTest()
    {
        // The times fall from s1 to s3, which fixes the list order the tests count on: s1 is
        // selected after start-up and s2 is next in line.
        services.stored = {shellTestSession(QStringLiteral("s1"), QStringLiteral("2026-01-03T10:00:00Z")),
                           shellTestSession(QStringLiteral("s2"), QStringLiteral("2026-01-02T10:00:00Z")),
                           shellTestSession(QStringLiteral("s3"), QStringLiteral("2026-01-01T10:00:00Z"))};
    }

    void start()
    {
        state = std::make_unique<ToviraShellScreenState>(services);
        state->initState();
        // Waits for exactly one sync start, so a test can call start() only once on these
        // services.
        ASSERT_TRUE(waitUntil([&] { return services.syncStarts == 1; }));
        // The projects come with the first reload after start-up.
        waitForTask(state->loadWorkspace(true));
        drainEvents();
        // Cleared last, after the reload and its remaining events, because some tests compare
        // calls by position or expect none at all.
        services.calls.clear();
    }

    // Runs the event loop until the task has finished and returns its result. The task is moved in
    // because a QCoro task cannot be copied.
    template<typename T>
    T run(QCoro::Task<T> task)
    {
        return waitForTask(std::move(task));
    }

    // Returns a copy, so it does not follow later changes of the list. The id has to be listed, as
    // the lookup result is dereferenced without a check.
    PushSession listed(const QString &id) const { return *state->workspace().session(id); }
    QString inlineError() const { return state->kernels().inlineError(); }
    // Matches a whole recorded entry, arguments included. Tests that know only part of an entry
    // search the joined text or use filter() instead.
    bool called(const QString &call) const { return services.calls.contains(call); }

    QStringList ids() const
    {
        QStringList list;
        for (const PushSession &session : state->workspace().sessions())
            list << session.id;
        return list;
    }

    // Declared before the state so that the state, which is built on it, is destroyed first.
    FakeShellServices services;
    std::unique_ptr<ToviraShellScreenState> state;
};

TEST_F(ShellSessionActionsTest, SaveSendsMetaAndProjectThenUpdatesTheListAndTitleFromTheSynchronisedCopy)
{
    start();
    services.dialogBox.settingsAnswer = saveAnswer("none", "", false, QStringLiteral("Renamed"));
    run(state->showSessionSettings(listed(QStringLiteral("s1"))));
    ASSERT_EQ(services.savedMeta.size(), 1);
    EXPECT_EQ(services.savedMeta.first().displayName, "Renamed");
    EXPECT_EQ(services.dialogBox.settingsForms.first().sessionName, "Session s1");
    // Both writes have to come before the sync, since the list is refilled from the synchronised
    // copy. The two blanks after s1 stand before an empty project id and an empty project name.
    EXPECT_EQ(services.calls.mid(0, 3),
              (QStringList{"updateSessionMeta s1", "setSessionConversationProject s1  ", "synchronizeSessions"}));
    // s1 is the selected session, so its new name becomes the title as well.
    EXPECT_EQ(state->workspace().title(), "Renamed");

    // When the first write fails, the error joins a fixed prefix with the failure's own text, and
    // s2 keeps its empty display name: the list does not run ahead of the cloud.
    services.cloudFailures.insert(QStringLiteral("updateSessionMeta"), 500);
    run(state->showSessionSettings(listed(QStringLiteral("s2"))));
    EXPECT_EQ(inlineError(), "保存会话失败：updateSessionMeta refused");
    EXPECT_EQ(listed(QStringLiteral("s2")).displayName, "");
}

TEST_F(ShellSessionActionsTest, ArchivingHidesTheSessionButKeepsItsDraftAndRestoringShowsIt)
{
    start();
    // Opens a provider for s2 first, so that the null check after archiving shows a release and
    // not merely a provider that was never there.
    state->providerFor(QStringLiteral("s2"));
    services.dialogBox.settingsAnswer = ShellSessionSettingsAnswer{.action = ShellSessionSettingsAnswer::Action::archive};
    run(state->showSessionSettings(listed(QStringLiteral("s2"))));
    EXPECT_TRUE(called("setSessionArchived s2 1"));
    EXPECT_EQ(ids(), (QStringList{"s1", "s3"}));
    EXPECT_EQ(state->provider(QStringLiteral("s2")), nullptr);
    // Deleting clears a draft, archiving must not, because the session can be brought back.
    EXPECT_FALSE(services.calls.join('|').contains("clearDraft s2"));

    state->toggleArchivedSessions();
    // The list is not yet complete when the toggle returns, so the test waits until s2 is back as
    // the third entry; listed() below needs it there.
    ASSERT_TRUE(waitUntil([&] { return ids().size() == 3; }));
    EXPECT_EQ(services.dialogBox.settingsForms.size(), 1);
    services.dialogBox.settingsAnswer =
        ShellSessionSettingsAnswer{.action = ShellSessionSettingsAnswer::Action::unarchive};
    run(state->showSessionSettings(listed(QStringLiteral("s2"))));
    // The last form is the one for restoring; the first belongs to the archiving above. It has to
    // carry the archived state of the session.
    EXPECT_TRUE(services.dialogBox.settingsForms.last().archived);
    EXPECT_TRUE(called("setSessionArchived s2 0"));

    services.cloudFailures.insert(QStringLiteral("setSessionArchived"), 500);
    // Called directly, without the dialog, to reach the failure of the cloud call alone.
    run(state->setSessionArchived(listed(QStringLiteral("s3")), true));
    EXPECT_EQ(inlineError(), "归档会话失败：setSessionArchived refused");
}

TEST_F(ShellSessionActionsTest, DeletingTheSelectedSessionReleasesItAndSelectsTheFirstRemaining)
{
    start();
    // s1 is selected at this point, so besides the delete its draft has to go and both selection
    // and title have to move on to s2.
    run(state->deleteSession(listed(QStringLiteral("s1"))));
    EXPECT_EQ(services.dialogBox.deleteConfirmations, QStringList{"s1"});
    EXPECT_TRUE(called("deleteSession s1"));
    EXPECT_TRUE(services.calls.join('|').contains("clearDraft s1"));
    EXPECT_EQ(ids(), (QStringList{"s2", "s3"}));
    EXPECT_EQ(state->workspace().selectedSessionId(), "s2");
    EXPECT_EQ(state->workspace().title(), "Session s2");

    // Deleting one that is not selected keeps the selection.
    run(state->deleteSession(listed(QStringLiteral("s3"))));
    EXPECT_EQ(state->workspace().selectedSessionId(), "s2");
    // With the last session gone there is nothing to select: the id becomes empty and the title
    // falls back to the application's name.
    run(state->deleteSession(listed(QStringLiteral("s2"))));
    EXPECT_TRUE(ids().isEmpty());
    EXPECT_EQ(state->workspace().selectedSessionId(), "");
    EXPECT_EQ(state->workspace().title(), "Tovira");
}

TEST_F(ShellSessionActionsTest, DeleteIsRefusedWhileWorkingCancelledQuietlyAndAConflictReadsAsWork)
{
    start();
    // The state already knows that s2 is at work, so it refuses before asking the user; no
    // confirmation is recorded.
    services.host()->workStates.publish(LocalAgentWorkState{.sessionId = QStringLiteral("s2"), .working = true});
    run(state->deleteSession(listed(QStringLiteral("s2"))));
    EXPECT_EQ(inlineError(), "AI 正在工作，请等待本轮结束后再删除。");
    EXPECT_TRUE(services.dialogBox.deleteConfirmations.isEmpty());

    services.dialogBox.deleteConfirmed = false;
    run(state->deleteSession(listed(QStringLiteral("s3"))));
    // Searches for the bare call name, so a delete of any session would be found after the user
    // said no.
    EXPECT_FALSE(services.calls.join('|').contains("deleteSession"));

    services.dialogBox.deleteConfirmed = true;
    // Empties the message left by the first refusal. The 409 below yields the same text, and
    // without this step the check could pass on the old one.
    state->showInlineError(QString());
    services.cloudFailures.insert(QStringLiteral("deleteSession"), 409);
    run(state->deleteSession(listed(QStringLiteral("s3"))));
    EXPECT_EQ(inlineError(), "AI 正在工作，请等待本轮结束后再删除。");
    // The same key now fails with 500, which is reported as an ordinary failure with its text; of
    // the two codes only 409 reads as work in progress.
    services.cloudFailures.insert(QStringLiteral("deleteSession"), 500);
    run(state->deleteSession(listed(QStringLiteral("s3"))));
    EXPECT_EQ(inlineError(), "删除会话失败：deleteSession refused");
    // A refusal, a cancel and two failures later all three sessions are still listed.
    EXPECT_EQ(ids(), (QStringList{"s1", "s2", "s3"}));
}

TEST_F(ShellSessionActionsTest, EnsureSessionReturnsTheSelectionNeedsSignInAndCreatesOnceForTwoQuickClicks)
{
    start();
    const std::optional<PushSession> selected = run(state->ensureSession());
    ASSERT_TRUE(selected);
    EXPECT_EQ(selected->id, "s1");
    // With a session selected the answer comes from the state alone, without a cloud call.
    EXPECT_TRUE(services.calls.isEmpty());

    // A token of blanks counts as signed out. Passing true goes past the existing selection, which
    // would otherwise be returned before the sign-in check.
    services.token = QStringLiteral(" ");
    EXPECT_FALSE(run(state->ensureSession(true)));
    EXPECT_EQ(inlineError(), "请先登录");
    services.token = QStringLiteral("token");

    PushSession group;
    group.conversationProjectId = QStringLiteral("p1");
    group.conversationProjectName = QStringLiteral("Project one");
    // The gate holds the creation open, so the second click arrives while the first is still on
    // its way.
    services.createGate.emplace();
    // A QCoro task runs up to its first suspension when it is called, so both clicks are under way
    // before either is waited for.
    QCoro::Task<void> first = state->createSessionInProject(group);
    QCoro::Task<void> second = state->createSessionInProject(group);
    drainEvents();
    services.createGate->complete();
    // Removed after its release, so that the creation further down does not meet a gate.
    services.createGate.reset();
    run(std::move(first));
    run(std::move(second));
    // Two finished tasks but one recorded creation: the second click did not create a session of
    // its own.
    EXPECT_EQ(services.calls.filter("createSessionInConversationProject").size(), 1);
    EXPECT_EQ(services.createdSessions, 1);
    EXPECT_EQ(state->workspace().selectedSessionId(), "new1");
    EXPECT_EQ(state->openProviderIds().contains("new1"), true);

    services.cloudFailures.insert(QStringLiteral("createSession"), 500);
    run(state->createSessionInProject(group));
    EXPECT_EQ(inlineError(), "创建会话失败：createSession refused");
    // The failed creation leaves the earlier selection in place.
    EXPECT_EQ(state->workspace().selectedSessionId(), "new1");
}

TEST_F(ShellSessionActionsTest, LegacyGroupJoinsAMatchingProjectOrBecomesANewOne)
{
    ConversationProject project;
    project.id = QStringLiteral("p-folder");
    project.name = QStringLiteral("App");
    project.executionType = QStringLiteral("local_project");
    project.bindingProjectPath = QStringLiteral("/srv/app");
    // Has to be set before start(), whose reload brings the projects into the state.
    services.projects = {project};
    start();

    // The trailing slash differs from the project's /srv/app on purpose: the two still match, so
    // the group joins p-folder and no project is created.
    PushSession legacy = sessionBoundTo("local_project", "pc-2", "/srv/app/");
    legacy.conversationProjectId = QStringLiteral("legacy_session:session:s1");
    run(state->createSessionInProject(legacy));
    EXPECT_FALSE(services.calls.join('|').contains("createConversationProject"));
    EXPECT_TRUE(called("createSessionInConversationProject p-folder"));

    services.calls.clear();
    PushSession other = sessionBoundTo("local_project", "pc-2", "/srv/other");
    // Only the id changes; the helper built the session as s1, which is why the new project is
    // named "Session s1".
    other.id = QStringLiteral("s2");
    other.conversationProjectId = QStringLiteral("legacy_session:session:s2");
    // A 409 here means the session already has a project. That is logged and the new session is
    // still created in p-new1, without an inline error.
    services.cloudFailures.insert(QStringLiteral("setSessionConversationProject"), 409);
    run(state->createSessionInProject(other));
    ASSERT_EQ(services.createdProjects.size(), 1);
    EXPECT_EQ(services.createdProjects.first().name, "Session s1");
    EXPECT_EQ(services.createdProjects.first().bindingProjectPath, "/srv/other");
    EXPECT_TRUE(services.lines.contains("[conversation-projects] session already has a project"));
    EXPECT_TRUE(called("createSessionInConversationProject p-new1"));
    EXPECT_EQ(inlineError(), "");

    // With a 500 the same step is a real failure and is shown to the user.
    services.cloudFailures.insert(QStringLiteral("setSessionConversationProject"), 500);
    other.conversationProjectId = QStringLiteral("legacy_session:session:s3");
    // A third folder keeps this group from matching either of the earlier projects.
    other.bindingProjectPath = QStringLiteral("/srv/third");
    other.projectPath = QString();
    other.id = QStringLiteral("s3");
    run(state->createSessionInProject(other));
    EXPECT_EQ(inlineError(), "创建项目会话失败：setSessionConversationProject refused");
}

TEST_F(ShellSessionActionsTest, ProjectMenuActionsAndTheirRefusals)
{
    TempDir folder;
    ConversationProject project;
    project.id = QStringLiteral("p1");
    project.name = QStringLiteral("One");
    project.bindingProjectPath = folder.path();
    services.projects = {project};
    services.stored[0].conversationProjectId = QStringLiteral("p1");
    services.stored[0].unreadCount = 3;
    services.stored[0].latestIncomingSeq = 9;
    services.stored[1].conversationProjectId = QStringLiteral("p1");
    services.stored[1].unreadCount = 4;
    services.stored[1].latestIncomingSeq = 6;
    start();
    // The group carries nothing but the project id, so the heading "One" has to come from the
    // loaded project.
    PushSession group;
    group.conversationProjectId = QStringLiteral("p1");

    // Without a project id there is nothing to set up, so the request is refused before a menu is
    // shown.
    run(state->showProjectSettings(PushSession{}));
    EXPECT_EQ(inlineError(), "未分类会话不能设置项目");
    EXPECT_TRUE(services.dialogBox.projectMenus.isEmpty());

    services.dialogBox.projectWord = QStringLiteral("open_folder");
    run(state->showProjectSettings(group));
    EXPECT_EQ(services.dialogBox.projectMenus.last().heading, "One");
    EXPECT_TRUE(called("openFolder " + folder.path()));

    // This changes the stored project only; the state sees the share path after the reload. The
    // calls are then cleared because the earlier openFolder would spoil the check below.
    services.projects[0].bindingProjectPath = QStringLiteral("\\\\server\\share");
    run(state->loadWorkspace(true));
    services.calls.clear();
    run(state->showProjectSettings(group));
    EXPECT_TRUE(inlineError().startsWith("项目操作失败：")) << inlineError().toStdString();
    EXPECT_TRUE(services.calls.filter("openFolder").isEmpty());

    services.dialogBox.projectWord = QStringLiteral("rename");
    // A name of blanks ends the rename quietly, with no update sent.
    services.dialogBox.projectName = QStringLiteral("   ");
    run(state->showProjectSettings(group));
    EXPECT_TRUE(services.calls.filter("updateConversationProject").isEmpty());
    services.dialogBox.projectName = QStringLiteral("Renamed");
    run(state->showProjectSettings(group));
    EXPECT_TRUE(called("updateConversationProject p1 name=Renamed"));
    EXPECT_EQ(state->workspace().projects().first().name, "Renamed");

    services.dialogBox.projectWord = QStringLiteral("pin");
    run(state->showProjectSettings(group));
    EXPECT_TRUE(called("updateConversationProject p1 pinned=1"));

    // The selected session is already read; the other one is marked too.
    services.dialogBox.projectWord = QStringLiteral("mark_read");
    run(state->showProjectSettings(group));
    EXPECT_TRUE(called("markConversationProjectRead p1"));
    // s2 goes from four unread to none, and its read mark moves up to its latest incoming number,
    // 6; a zero count alone would not show that.
    EXPECT_EQ(listed(QStringLiteral("s2")).unreadCount, 0);
    EXPECT_EQ(listed(QStringLiteral("s2")).readThroughSeq, 6);
}

TEST_F(ShellSessionActionsTest, ProjectCreationNeedsAFolderForALocalProjectAndNeverSendsOneForCloud)
{
    start();
    // The answer holds name, type and folder in that order. An empty folder stops a local project
    // before the cloud is asked.
    services.dialogBox.newProject = ShellNewProjectAnswer{QStringLiteral("Here"), QStringLiteral("local_project"), {}};
    run(state->createConversationProject());
    EXPECT_EQ(inlineError(), "本机项目需要选择文件夹");
    EXPECT_TRUE(services.createdProjects.isEmpty());

    // A blank name creates no project either.
    services.dialogBox.newProject = ShellNewProjectAnswer{QStringLiteral("  "), QStringLiteral("none"), {}};
    run(state->createConversationProject());
    EXPECT_TRUE(services.createdProjects.isEmpty());

    // The dialog hands over a picked folder although the type is cloud; neither the folder nor
    // this device's id may reach the created project.
    services.dialogBox.newProject =
        ShellNewProjectAnswer{QStringLiteral("Cloud"), QStringLiteral("cloud_project"), QStringLiteral("/picked")};
    run(state->createConversationProject());
    // Exactly one, so the two attempts before it left no project behind.
    ASSERT_EQ(services.createdProjects.size(), 1);
    EXPECT_EQ(services.createdProjects.first().bindingProjectPath, "");
    EXPECT_EQ(services.createdProjects.first().bindingDeviceId, "");
    EXPECT_TRUE(called("createSessionInConversationProject p-new1"));

    services.dialogBox.newProject =
        ShellNewProjectAnswer{QStringLiteral("Local"), QStringLiteral("local_project"), QStringLiteral("/home/me/lp")};
    run(state->createConversationProject());
    ASSERT_EQ(services.createdProjects.size(), 2);
    // A local project is tied to this device, and its folder name is the last segment of the path:
    // /home/me/lp gives lp.
    EXPECT_EQ(services.createdProjects.last().bindingDeviceId, "device-here");
    EXPECT_EQ(services.createdProjects.last().bindingProjectName, "lp");
}

} // namespace
