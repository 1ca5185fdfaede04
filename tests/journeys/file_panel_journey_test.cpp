// The file panel of a session bound to a folder of this computer, as a
// user works in it: the folder's files listed, a new folder and a new file
// made through the name dialog (a name the system cannot take refused in
// it), a folder entered by a double click and left by "Up one level"; a
// file opened by a double click, and downloaded.

#include "journey_fixture.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QUrl>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QListWidget>

namespace {

class FilePanelJourney : public JourneyTest {
protected:
    static QListWidget *list() { return qobject_cast<QListWidget *>(journey::visible(QStringLiteral("file_panel_list"))); }

    // The paths of the panel's lines, top to bottom.
    static QStringList lines()
    {
        QStringList paths;
        if (QListWidget *shown = list()) {
            for (int row = 0; row < shown->count(); ++row)
                paths << shown->item(row)->data(Qt::AccessibleTextRole).toString();
        }
        return paths;
    }

    // What the panel says, for a failure's message.
    static QString panelTexts() { return journey::visibleTexts(journey::visible(QStringLiteral("right_panel"))).join(u'|'); }

    static QString pathRow()
    {
        auto *label = qobject_cast<QLabel *>(journey::visible(QStringLiteral("file_panel_path")));
        return label ? label->toolTip() : QString();
    }

    static void doubleClickLine(const QString &path)
    {
        QListWidget *shown = list();
        ASSERT_NE(shown, nullptr);
        for (int row = 0; row < shown->count(); ++row) {
            if (shown->item(row)->data(Qt::AccessibleTextRole).toString() == path) {
                journey::doubleClick(shown->viewport(), shown->visualItemRect(shown->item(row)).center());
                return;
            }
        }
        FAIL() << "no line " << path.toStdString();
    }

    // Names a new entry in the panel's name dialog and creates it.
    static void nameNewEntry(const QString &button, const QString &name)
    {
        journey::click(button);
        QDialog *dialog = journey::waitForDialog(QStringLiteral("file_panel_name_dialog"));
        ASSERT_NE(dialog, nullptr);
        journey::type(QStringLiteral("file_panel_name_field"), name);
        journey::click(QStringLiteral("file_panel_name_create"));
        ASSERT_TRUE(journey::waitGone(QStringLiteral("file_panel_name_dialog")));
    }
};

} // namespace

TEST_F(FilePanelJourney, ABoundFoldersPanelMakesFoldersAndFilesAndMovesThroughThem)
{
    const QString bound = projectFolder();
    folder.write(QStringLiteral("home/projects/molvek/README.md"), "# Molvek\n");
    folder.write(QStringLiteral("home/projects/molvek/src/main.c"), "int main(void) { return 0; }\n");
    startSignedIn();
    journey::click(QStringLiteral("desktop_sidebar_new_project"));
    ASSERT_NE(journey::waitForDialog(QStringLiteral("newProjectDialog")), nullptr);
    journey::type(QStringLiteral("new_project_name"), QStringLiteral("Molvek"));
    journey::click(QStringLiteral("new_project_type_local_project"));
    journey::click(QStringLiteral("new_project_pick_folder"));
    journey::answerFilePicker(bound);
    journey::click(QStringLiteral("confirm_new_project"));
    ASSERT_TRUE(waitUntil([&] { return cloudSessions().size() == 1; }, journey::kWatchdog));
    journey::click(QStringLiteral("title_bar_toggle_file_panel"));
    ASSERT_NE(journey::waitFor(QStringLiteral("right_panel")), nullptr);

    // The folder's own files, at its root.
    ASSERT_TRUE(waitUntil(
        [&] { return lines().contains(QStringLiteral("README.md")) && lines().contains(QStringLiteral("src")); },
        journey::kWatchdog))
        << lines().join(u'|').toStdString();
    auto *up = qobject_cast<QAbstractButton *>(journey::visible(QStringLiteral("file_panel_up")));
    ASSERT_NE(up, nullptr);
    EXPECT_FALSE(up->isEnabled());

    // A name the system cannot take is refused: "Create" stays off, and
    // Enter does nothing.
    journey::click(QStringLiteral("file_panel_new_folder"));
    QDialog *dialog = journey::waitForDialog(QStringLiteral("file_panel_name_dialog"));
    ASSERT_NE(dialog, nullptr);
    journey::type(QStringLiteral("file_panel_name_field"), QStringLiteral("a:b"));
    auto *create = dialog->findChild<QAbstractButton *>(QStringLiteral("file_panel_name_create"));
    ASSERT_NE(create, nullptr);
    EXPECT_FALSE(create->isEnabled());
    journey::key(journey::visible(QStringLiteral("file_panel_name_field")), Qt::Key_Return);
    EXPECT_NE(journey::visible(QStringLiteral("file_panel_name_dialog")), nullptr);
    screenshot(QStringLiteral("entry_name_refused"), dialog);
    journey::clickButtonText(dialog, QStringLiteral("Cancel"));
    ASSERT_TRUE(journey::waitGone(QStringLiteral("file_panel_name_dialog")));
    EXPECT_FALSE(QFileInfo::exists(bound + QStringLiteral("/a:b")));

    // A new folder and a new file, made in the bound folder and listed.
    nameNewEntry(QStringLiteral("file_panel_new_folder"), QStringLiteral("docs"));
    EXPECT_TRUE(waitUntil([&] { return lines().contains(QStringLiteral("docs")); }, journey::kWatchdog))
        << lines().join(u'|').toStdString();
    EXPECT_TRUE(QFileInfo(bound + QStringLiteral("/docs")).isDir());
    nameNewEntry(QStringLiteral("file_panel_new_file"), QStringLiteral("notes.txt"));
    EXPECT_TRUE(waitUntil([&] { return lines().contains(QStringLiteral("notes.txt")); }, journey::kWatchdog))
        << lines().join(u'|').toStdString();
    EXPECT_TRUE(QFileInfo(bound + QStringLiteral("/notes.txt")).isFile());
    screenshot(QStringLiteral("file_panel_made"));

    // Into "src" by a double click, and back up.
    doubleClickLine(QStringLiteral("src"));
    EXPECT_TRUE(waitUntil([&] { return lines().contains(QStringLiteral("src/main.c")); }, journey::kWatchdog))
        << lines().join(u'|').toStdString();
    EXPECT_EQ(pathRow(), QStringLiteral("src"));
    ASSERT_TRUE(waitUntil([&] { return up->isEnabled(); }, journey::kWatchdog));
    journey::click(up);
    EXPECT_TRUE(waitUntil([&] { return lines().contains(QStringLiteral("README.md")); }, journey::kWatchdog))
        << lines().join(u'|').toStdString();
    EXPECT_FALSE(up->isEnabled());
}

// A file of the bound folder: a double click opens it with the desktop's
// program; selected, "Download" saves a copy where the user says, and the
// panel says where.
TEST_F(FilePanelJourney, AFileOpensByADoubleClickAndIsDownloadedWhereTheUserSays)
{
    const QByteArray readme = "# Molvek\nA small tool.\n";
    folder.write(QStringLiteral("home/projects/molvek/README.md"), readme);
    const QString bound = projectFolder();
    ASSERT_FALSE(startInANewLocalProject(QStringLiteral("Molvek"), bound).isEmpty());
    journey::click(QStringLiteral("title_bar_toggle_file_panel"));
    ASSERT_NE(journey::waitFor(QStringLiteral("right_panel")), nullptr);
    ASSERT_TRUE(waitUntil([&] { return lines().contains(QStringLiteral("README.md")); }, journey::kWatchdog))
        << lines().join(u'|').toStdString();

    // "Download" waits for a file to be chosen, and says so.
    auto *download = qobject_cast<QAbstractButton *>(journey::visible(QStringLiteral("file_panel_download")));
    ASSERT_NE(download, nullptr);
    EXPECT_FALSE(download->isEnabled());
    EXPECT_EQ(download->toolTip(), QStringLiteral("Select a file first"));

    // A double click chooses the line and opens the file.
    doubleClickLine(QStringLiteral("README.md"));
    EXPECT_EQ(waitForOpenedByDesktop(0), QUrl::fromLocalFile(bound + QStringLiteral("/README.md")).toString());
    ASSERT_TRUE(waitUntil([&] { return download->isEnabled(); }, journey::kWatchdog));
    screenshot(QStringLiteral("file_panel_line_chosen"));
    journey::click(download);
    const QString saved = home() + QStringLiteral("/readme-copy.md");
    journey::answerFilePicker(saved);
    ASSERT_TRUE(waitUntil([&] { return QFileInfo(saved).size() == readme.size(); }, journey::kWatchdog))
        << panelTexts().toStdString();
    QFile file(saved);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), readme);
    QLabel *where = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (where = qobject_cast<QLabel *>(journey::visible(QStringLiteral("file_panel_saved")))); },
                          journey::kWatchdog));
    EXPECT_EQ(where->text(), QStringLiteral("Saved to ") + saved);
    EXPECT_EQ(openedByDesktop().size(), 1);
    screenshot(QStringLiteral("file_panel_downloaded"));
}
