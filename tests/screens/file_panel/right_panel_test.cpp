/*
 * Drives the file panel widget in a real main screen, with fake services behind it, and checks
 * what a user would see and be able to press. A shared fixture writes a small project folder,
 * seeds one session and its files, and waits until the first listing has settled before a test
 * looks at anything. Tests then send mouse events to the list and read back line keys, button
 * states and labels, waiting on the panel state wherever a click starts asynchronous work. The
 * name dialog is tested by itself, without the fixture.
 */
#include "screens/file_panel/right_panel.h"

#include "l10n/tovira_localizations_context.h"
#include "providers/file_panel/tovira_file_panel_state.h"
#include "providers/shell/tovira_shell_screen_state.h"
#include "screens/file_panel/file_panel_dialogs.h"
#include "screens/shell/tovira_shell_screen.h"

#include "support/event_loop.h"
#include "support/fake_file_panel_services.h"
#include "support/fake_shell_services.h"
#include "support/temp_dir.h"
#include "support/widget_test_environment.h"

#include <QtGui/QMouseEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolButton>

#include <gtest/gtest.h>

namespace {

// Builds a file message of session s1, with the message id derived from the file id, so f1 gives
// m-f1. The time must be one that parses, because the result is dereferenced unchecked.
PushMessage rightPanelViewFile(const QString &fileId, const QString &name, const QString &sender, SendStatus status,
                               const QString &createdAt)
{
    PushMessage file;
    file.id = QStringLiteral("m-") + fileId;
    file.sessionId = QStringLiteral("s1");
    file.msgType = QStringLiteral("file");
    file.fileId = fileId;
    file.fileName = name;
    file.sender = sender;
    file.sendStatus = status;
    file.createdAt = *DateTime::parse(createdAt);
    return file;
}

// The main screen with its file panel for one session bound to a folder of
// this machine, or to no workspace.
struct RightPanelWindow {
    // The folder and the fakes are declared before the objects that use them, so they are
    // destroyed after them.
    TempDir temp;
    FakeShellServices services;
    FakeFilePanelServices panelServices;
    ToviraLocalizationsContext l10n;
    std::unique_ptr<ToviraShellScreenState> state;
    std::unique_ptr<ToviraFilePanelState> panel;
    std::unique_ptr<ToviraShellScreen> screen;
    // Owned by the screen, which is its parent; it dangles once the screen is reset.
    RightPanel *view = nullptr;

    explicit RightPanelWindow(bool withWorkspace)
    {
        temp.write(QStringLiteral("project/src/main.cpp"), "int main() {}");
        temp.write(QStringLiteral("project/README.md"), QByteArray(2300, 'r'));
        temp.write(QStringLiteral("project/data.bin"), QByteArray(3 * 1024 * 1024, 'd'));
        PushSession session = shellTestSession(QStringLiteral("s1"), QStringLiteral("2026-01-03T10:00:00Z"));
        if (withWorkspace) {
            session.bindingType = QStringLiteral("local_project");
            session.bindingDeviceId = QStringLiteral("device-here");
            session.bindingProjectPath = temp.filePath(QStringLiteral("project"));
        }
        services.stored = {session};
        // Inserted oldest first, f1 at 10:00 and f2 at 11:00, so a list showing f2 before f1
        // proves that the panel sorts them.
        panelServices.cloudFiles.insert(
            QStringLiteral("s1"),
            {rightPanelViewFile(QStringLiteral("f1"), QStringLiteral("report.pdf"), QStringLiteral("pc"), SendStatus::none,
                                QStringLiteral("2026-01-02T10:00:00Z")),
             rightPanelViewFile(QStringLiteral("f2"), QStringLiteral("photo.png"), QStringLiteral("user"),
                                SendStatus::failed, QStringLiteral("2026-01-02T11:00:00Z"))});
        state = std::make_unique<ToviraShellScreenState>(services);
        panel = std::make_unique<ToviraFilePanelState>(*state, panelServices);
        state->initState();
        // The session must be selected before the panel is shown. A constructor cannot use ASSERT,
        // so a timeout here is recorded and the setup goes on.
        EXPECT_TRUE(waitUntil([&] { return !state->workspace().selectedSessionId().isEmpty(); }));
        screen = std::make_unique<ToviraShellScreen>(l10n);
        screen->setState(state.get());
        view = new RightPanel(l10n, *state, *panel, screen.get());
        screen->setFilePanelWidget(view);
        screen->resize(1280, 720);
        screen->show();
        state->toggleFilePanel();
        // Workspace entries and session files load separately; tests read the rows right after
        // construction, so both must have finished.
        EXPECT_TRUE(waitUntil([&] { return !panel->workspaceListingRunning() && panel->fileCatalogLoads().isEmpty(); }));
        drainEvents();
    }

    // Tears down from the outside in: the screen goes first and takes the view with it, since the
    // view refers to both the panel and the state. The state is disposed last, while the services
    // it was built on still exist.
    ~RightPanelWindow()
    {
        screen.reset();
        panel.reset();
        state->dispose();
    }

    QToolButton *button(const char *name) const
    {
        return view->findChild<QToolButton *>(QString::fromLatin1(name));
    }

    QListWidget *list() const { return view->findChild<QListWidget *>(QStringLiteral("file_panel_list")); }

    // Clicks a row by its position in the list, which must exist. The events go to the viewport,
    // because that is the widget of an item view that receives the mouse.
    void click(int row, bool twice = false) const
    {
        QListWidget *lines = list();
        const QRect rect = lines->visualItemRect(lines->item(row));
        QWidget *viewport = lines->viewport();
        const QPointF at = rect.center();
        const QPointF global = viewport->mapToGlobal(at);
        // The button that changed is the left one in each event, while the buttons argument is
        // what remains held afterwards, hence none on a release.
        const auto send = [&](QEvent::Type type, Qt::MouseButtons buttons) {
            QMouseEvent event(type, at, global, Qt::LeftButton, buttons, Qt::NoModifier);
            QApplication::sendEvent(viewport, &event);
        };
        send(QEvent::MouseButtonPress, Qt::LeftButton);
        send(QEvent::MouseButtonRelease, Qt::NoButton);
        if (twice) {
            // Qt delivers the second press of a double click as a double-click event in its place,
            // so the order is press, release, double click, release.
            send(QEvent::MouseButtonDblClick, Qt::LeftButton);
            send(QEvent::MouseButtonRelease, Qt::NoButton);
        }
        drainEvents();
    }
};

TEST(RightPanelView, ListsEntriesThenFilesAndDrawsTheScreenshot)
{
    RightPanelWindow window(true);
    ASSERT_TRUE(window.screen->currentGeometry().filePanelShown);
    EXPECT_EQ(window.screen->filePanelWidget(), window.view);
    EXPECT_EQ(window.view->width(), 320);
    // Folders first, then files by name, then the session's files newest
    // first.
    EXPECT_EQ(window.view->lineKeys(), (QStringList{QStringLiteral("src"), QStringLiteral("data.bin"),
                                                   QStringLiteral("README.md"), QStringLiteral("f2"),
                                                   QStringLiteral("f1")}));
    EXPECT_TRUE(window.view->findChild<QWidget *>(QStringLiteral("file_panel_path_row"))->isVisible());
    EXPECT_EQ(window.view->findChild<QLabel *>(QStringLiteral("file_panel_path"))->text(), QStringLiteral("项目根目录"));
    EXPECT_FALSE(window.button("file_panel_up")->isEnabled());
    EXPECT_TRUE(window.button("file_panel_new_file")->isEnabled());
    EXPECT_FALSE(window.button("file_panel_download")->isEnabled());
    EXPECT_EQ(window.button("file_panel_download")->toolTip(), QStringLiteral("请先选择文件"));

    // Row 2 is README.md, after src and data.bin. The name order ignores case: by character code
    // the capital R would come before d.
    window.click(2);
    EXPECT_EQ(window.view->selection().selectedWorkspacePath, QStringLiteral("README.md"));
    EXPECT_TRUE(window.button("file_panel_download")->isEnabled());
    saveScreenshot(window.view, QStringLiteral("right_panel_listing"));

    // A folder is entered with a double click, and left with the up button.
    window.click(0, true);
    ASSERT_TRUE(waitUntil([&] { return window.panel->workspacePath() == QStringLiteral("src"); }));
    drainEvents();
    // Keys of workspace lines are paths from the project root, not bare names.
    EXPECT_EQ(window.view->lineKeys().front(), QStringLiteral("src/main.cpp"));
    EXPECT_TRUE(window.button("file_panel_up")->isEnabled());
    window.button("file_panel_up")->click();
    ASSERT_TRUE(waitUntil([&] { return window.panel->workspacePath().isEmpty(); }));
}

TEST(RightPanelView, WithoutAWorkspaceOnlyUploadIsOfferedAndAnErrorShowsInTheBand)
{
    RightPanelWindow window(false);
    EXPECT_FALSE(window.view->findChild<QWidget *>(QStringLiteral("file_panel_path_row"))->isVisible());
    EXPECT_FALSE(window.button("file_panel_new_file")->isEnabled());
    EXPECT_FALSE(window.button("file_panel_new_folder")->isEnabled());
    EXPECT_EQ(window.button("file_panel_new_folder")->toolTip(), QStringLiteral("当前会话没有绑定工作区"));
    EXPECT_TRUE(window.button("file_panel_upload")->isEnabled());
    EXPECT_EQ(window.view->lineKeys(), (QStringList{QStringLiteral("f2"), QStringLiteral("f1")}));

    // A failed download shows in the band, and its line offers the retry.
    window.panelServices.saveTarget = window.temp.filePath(QStringLiteral("got.pdf"));
    // With no workspace entries ahead of them the session's files start at row 0, so row 1 is f1.
    window.click(1, true);
    ASSERT_TRUE(waitUntil([&] { return window.panel->downloads().value(QStringLiteral("file:s1:f1")) == FilePanelDownloadState::error; }));
    drainEvents();
    auto *band = window.view->findChild<QLabel *>(QStringLiteral("file_panel_error"));
    EXPECT_TRUE(band->isVisible());
    EXPECT_TRUE(band->text().startsWith(QStringLiteral("下载失败："))) << band->text().toStdString();
    saveScreenshot(window.view, QStringLiteral("right_panel_no_workspace"));
}

TEST(RightPanelView, AnEmptyFolderWithoutFilesSaysSo)
{
    RightPanelWindow window(false);
    window.panelServices.cloudFiles.clear();
    // The fixture has already loaded two files, so emptying the fake shows only after the catalog
    // is loaded again.
    waitForTask(window.panel->loadSessionFileCatalog(false));
    drainEvents();
    EXPECT_TRUE(window.view->findChild<QLabel *>(QStringLiteral("file_panel_empty"))->isVisible());
    EXPECT_FALSE(window.list()->isVisible());
}

TEST(FilePanelNameDialog, CreatesOnlyWithAValidName)
{
    // Returns texts unchanged, so the title can be compared with its source wording.
    const FilePanelDialogs::Translate same = [](const QString &text) { return text; };
    // Made without a parent, so the test has to own it.
    std::unique_ptr<QDialog> dialog(FilePanelDialogs::makeNameDialog(nullptr, true, same));
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("新建文件夹"));
    EXPECT_EQ(dialog->width(), 360);
    auto *field = dialog->findChild<QLineEdit *>(QStringLiteral("file_panel_name_field"));
    auto *create = dialog->findChild<QPushButton *>(QStringLiteral("file_panel_name_create"));
    // Refused are an empty name, a reserved Windows device name, a colon and a trailing dot; a
    // leading dot is allowed.
    const struct {
        const char *text;
        bool enabled;
    } rows[] = {{"", false}, {"con", false}, {"a:b", false}, {"end.", false}, {"notes", true}, {".gitignore", true}};
    for (const auto &row : rows) {
        field->setText(QString::fromUtf8(row.text));
        EXPECT_EQ(create->isEnabled(), row.enabled) << row.text;
    }
    field->setText(QStringLiteral("con"));
    // Return reaches the dialog without passing through the disabled button, so that path has to
    // check the name too. A result of 0 means it was not accepted.
    Q_EMIT field->returnPressed();
    EXPECT_EQ(dialog->result(), 0);
    // Spaces around an otherwise valid name do not stop it from being accepted.
    field->setText(QStringLiteral("  notes "));
    Q_EMIT field->returnPressed();
    EXPECT_EQ(dialog->result(), int(QDialog::Accepted));
}

} // namespace
