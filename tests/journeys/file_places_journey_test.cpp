// Where a user's files come from and go: a folder bound to a new project
// lists its files in the panel at once; the panel's picker opens in the
// user's home, a file of the chat is saved into the downloads folder and the
// panel says where.

#include "journey_fixture.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtWidgets/QApplication>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QPushButton>

namespace {

// The tests compare what the panel lists with the files on disk and in the cloud. The first two
// bind a folder while the panel is already open; the last follows one file from upload to
// download.
class FilePlacesJourney : public JourneyTest {
protected:
    // The paths the panel's workspace list shows.
    static QStringList listedPaths()
    {
        // A missing panel list and an empty one both give an empty result. The tests wait for a
        // list with one file in it, so either case just means another round.
        QStringList paths;
        auto *list = qobject_cast<QListWidget *>(journey::visible(QStringLiteral("file_panel_list")));
        for (int row = 0; list && row < list->count(); ++row)
            paths << list->item(row)->data(Qt::AccessibleTextRole).toString();
        return paths;
    }

    // Resolves symbolic links, so that two spellings of one folder compare equal. Qt returns an
    // empty string for a path that does not exist, so both folders must exist for a comparison to
    // mean anything.
    static QString canonical(const QString &path) { return QFileInfo(path).canonicalFilePath(); }

    // The session of the cloud's user message with this text.
    QString sessionOfMessage(const QString &content)
    {
        // The first message with exactly this text decides, so a test should send a text that
        // occurs once. An empty result means the cloud does not have the message yet, which makes
        // this usable in a wait.
        for (const Json &message : cloudState().value("messages", Json::array())) {
            if (json::text(message, "content") == content)
                return json::text(message, "session_id");
        }
        return {};
    }
};

} // namespace

TEST_F(FilePlacesJourney, AFolderBoundToANewProjectListsItsFilesAtOnce)
{
    // Written before the folder is bound, so the file is already there when the panel first reads
    // the folder.
    folder.write(QStringLiteral("home/projects/molvek/readme.md"), "# Molvek\n");
    // The panel's own refresh never comes: what shows, shows without it.
    useVirtualClock();
    startSignedIn();
    journey::sendFromComposer(QStringLiteral("Before the project"));
    ASSERT_TRUE(waitUntil([&] { return cloudSessions().size() == 1; }, journey::kWatchdog));
    journey::click(QStringLiteral("title_bar_toggle_file_panel"));
    ASSERT_NE(journey::waitFor(QStringLiteral("right_panel")), nullptr);

    // The panel is already open on the session without a project, so the list has to change over
    // to the bound folder by itself.
    makeProjectInDialog(QStringLiteral("Molvek"), QStringLiteral("local_project"), projectFolder());
    // A fatal assertion inside a helper ends only that helper, so the test has to stop itself
    // here.
    if (HasFatalFailure())
        return;

    // The whole list is compared, not just searched: a line left over from the earlier session's
    // workspace would fail this as well.
    EXPECT_TRUE(waitUntil([] { return listedPaths() == QStringList{QStringLiteral("readme.md")}; }, journey::kWatchdog))
        << listedPaths().join(QLatin1Char('|')).toStdString();
    screenshot(QStringLiteral("bound_folder_listed"));
}

// The same for a session bound afterwards, through its settings, while the
// panel shows its (unbound) workspace.
TEST_F(FilePlacesJourney, AFolderBoundInTheSessionsSettingsListsItsFilesAtOnce)
{
    folder.write(QStringLiteral("home/projects/molvek/readme.md"), "# Molvek\n");
    // Set before the program starts and not advanced in this test, so a timed refresh cannot be
    // what makes the file appear.
    useVirtualClock();
    startSignedIn();
    journey::sendFromComposer(QStringLiteral("Bind me later"));
    ASSERT_TRUE(waitUntil([&] { return cloudSessions().size() == 1; }, journey::kWatchdog));
    // The wait above made sure there is exactly one session. Its id is part of the names of the
    // sidebar entry and of the dialog's controls used below.
    const QString session = json::text(cloudSessions().front(), "id");
    journey::click(QStringLiteral("title_bar_toggle_file_panel"));
    ASSERT_NE(journey::waitFor(QStringLiteral("right_panel")), nullptr);

    journey::clickSidebar(QStringLiteral("desktop_session_settings_") + session);
    ASSERT_NE(journey::waitForDialog(QStringLiteral("sessionSettingsDialog")), nullptr);
    journey::click(QStringLiteral("session_binding_local_project_") + session);
    journey::click(QStringLiteral("select_project_folder_") + session);
    journey::answerFilePicker(projectFolder());
    QWidget *settings = journey::visible(QStringLiteral("sessionSettingsDialog"));
    // The picked folder must show in the dialog before "save" is clicked, so that the saved
    // binding is the one with the folder.
    ASSERT_TRUE(waitUntil([&] { return journey::showsText(settings, projectFolder()); }, journey::kWatchdog));
    journey::click(QStringLiteral("save_session_settings_") + session);
    ASSERT_TRUE(journey::waitGone(QStringLiteral("sessionSettingsDialog")))
        << journey::visibleTexts(journey::visible(QStringLiteral("sessionSettingsDialog"))).join(QLatin1Char('|')).toStdString();

    EXPECT_TRUE(waitUntil([] { return listedPaths() == QStringList{QStringLiteral("readme.md")}; }, journey::kWatchdog))
        << listedPaths().join(QLatin1Char('|')).toStdString();
}

TEST_F(FilePlacesJourney, PickersStartAtHomeAndAFileIsSavedInDownloadsWithThePanelSayingWhere)
{
    const QString downloads = home() + QStringLiteral("/Downloads");
    // The folder must exist before the save dialog opens, both to be offered there and to have a
    // canonical path to compare.
    ASSERT_TRUE(QDir().mkpath(downloads));
    const QByteArray content = "week,total\n1,40\n";
    const QString source = folder.write(QStringLiteral("home/report.csv"), content);
    startSignedIn();
    journey::sendFromComposer(QStringLiteral("The report follows"));
    // Waits until the message is stored with a session, so the upload that follows has a session
    // in the cloud to go to.
    ASSERT_TRUE(waitUntil([&] { return !sessionOfMessage(QStringLiteral("The report follows")).isEmpty(); },
                          journey::kWatchdog));
    journey::click(QStringLiteral("title_bar_toggle_file_panel"));
    ASSERT_NE(journey::waitFor(QStringLiteral("right_panel")), nullptr);

    // The upload's picker opens in the home folder.
    journey::click(QStringLiteral("file_panel_upload"));
    QFileDialog *picker = journey::waitForFileDialog();
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(canonical(picker->directory().absolutePath()), canonical(home()));
    screenshot(QStringLiteral("upload_picker"), picker);
    journey::answerFilePicker(source);
    QString tile;
    ASSERT_TRUE(waitUntil(
        [&] {
            // Tiles with "local_" in their key are passed over, and the wait goes on until a tile
            // with another key appears. That key is the one the menu is opened on.
            for (const QString &key : journey::threadAttachments()) {
                if (!key.contains(QLatin1String("local_")))
                    tile = key;
            }
            return !tile.isEmpty();
        },
        journey::kWatchdog));

    // "Save as": the file's name in the downloads folder; saved there, and
    // the panel says where.
    journey::rightClickThreadItem(tile);
    journey::chooseMenuEntry(QStringLiteral("thread_file_download"));
    QFileDialog *save = journey::waitForFileDialog();
    ASSERT_NE(save, nullptr);
    EXPECT_EQ(canonical(save->directory().absolutePath()), canonical(downloads));
    screenshot(QStringLiteral("save_dialog"), save);
    // Accepted without typing anything, so the file name checked below is the one the dialog
    // itself proposed.
    QPushButton *accept = journey::acceptButtonOf(save);
    ASSERT_NE(accept, nullptr);
    journey::click(accept);
    const QString saved = downloads + QStringLiteral("/report.csv");
    // The size of a missing file is 0, so this waits until all 16 bytes of the content are there.
    // A new QFileInfo is made in each round because the class caches what it has read.
    ASSERT_TRUE(waitUntil([&] { return QFileInfo(saved).size() == content.size(); }, journey::kWatchdog));
    QFile file(saved);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), content);
    QLabel *where = nullptr;
    // The assignment is the condition: the wait ends when the label is found, and "where" keeps it
    // for the check of its text.
    ASSERT_TRUE(waitUntil([&] { return (where = qobject_cast<QLabel *>(journey::visible(QStringLiteral("file_panel_saved")))); },
                          journey::kWatchdog));
    EXPECT_EQ(where->text(), QStringLiteral("Saved to ") + saved);
    screenshot(QStringLiteral("saved_to"));
}
