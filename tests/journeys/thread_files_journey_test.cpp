// A file in the thread as its user acts on it: sent into a chat from the
// file panel, shown as a tile, and taken from the cloud into the file cache
// when the user copies it; a cloud that cannot serve it says so in the
// feedback dialog. The agent's files open, show their folder and are saved;
// one that would run asks first. A reply's links open and its file's menu
// acts; text is copied across messages. An image opens in the gallery, which keeps to the window
// below its title bar as the window changes size. The file panel opens
// only for a chosen session.

#include "journey_fixture.h"

#include "screens/thread/thread_view.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QMimeData>
#include <QtCore/QUrl>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QTextDocument>
#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QDialog>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QWidget>

#include <algorithm>

namespace {

class ThreadFilesJourney : public JourneyTest {
protected:
    // The session of the cloud's user message with this text.
    QString sessionOfMessage(const QString &content)
    {
        for (const Json &message : cloudState().value("messages", Json::array())) {
            if (json::text(message, "content") == content)
                return json::text(message, "session_id");
        }
        return {};
    }

    // Starts signed in with a session made by a first message, its file
    // panel open.
    void startWithASession(const QString &firstMessage)
    {
        startSignedIn();
        ASSERT_NE(journey::waitFor(QStringLiteral("start_canvas")), nullptr);
        journey::sendFromComposer(firstMessage);
        ASSERT_TRUE(waitUntil([&] { return !sessionOfMessage(firstMessage).isEmpty(); }, journey::kWatchdog));
        journey::click(QStringLiteral("title_bar_toggle_file_panel"));
    }

    // Sends a file into the chat through the file panel and gives the key of
    // its item once the thread shows the cloud's copy of it (the sending
    // tile before it is the program's own).
    QString sendThroughFilePanel(const QString &path)
    {
        const QStringList before = journey::threadAttachments();
        journey::click(QStringLiteral("file_panel_upload"));
        journey::answerFilePicker(path);
        QString item;
        EXPECT_TRUE(waitUntil(
            [&] {
                for (const QString &key : journey::threadAttachments()) {
                    if (!before.contains(key) && !key.contains(QLatin1String("local_")))
                        item = key;
                }
                return !item.isEmpty();
            },
            journey::kWatchdog));
        return item;
    }

    // The file the clipboard holds as a file, read back.
    static std::optional<QByteArray> clipboardFileContent()
    {
        const QMimeData *data = QGuiApplication::clipboard()->mimeData();
        if (!data || data->urls().size() != 1 || !data->urls().constFirst().isLocalFile())
            return std::nullopt;
        QFile file(data->urls().constFirst().toLocalFile());
        if (!file.open(QIODevice::ReadOnly))
            return std::nullopt;
        return file.readAll();
    }
};

} // namespace

TEST_F(ThreadFilesJourney, ACloudFileInTheThreadIsDownloadedWhenTheUserCopiesItAndAFailureIsShown)
{
    startWithASession(QStringLiteral("The report follows"));

    // Sent into the chat from the file panel: the cloud keeps it and the
    // thread shows its tile.
    const QByteArray content = "quarterly figures\n1,2,3\n";
    const QString source = folder.write(QStringLiteral("home/report.csv"), content);
    const QString tile = sendThroughFilePanel(source);
    ASSERT_FALSE(tile.isEmpty());
    const QStringList tiles{tile};
    QFile::remove(source);
    screenshot(QStringLiteral("thread_file_tile"));

    // The cloud cannot serve it this once: the copy fails and says so.
    cloud->addFault(QStringLiteral("GET /api/files/*=fail:503@1"));
    journey::rightClickThreadItem(tiles.constLast());
    journey::chooseMenuEntry(QStringLiteral("thread_file_copy"));
    QDialog *feedback = journey::waitForDialog(QStringLiteral("desktop_feedback_dialog"));
    ASSERT_NE(feedback, nullptr);
    const QStringList shown = journey::visibleTexts(feedback);
    EXPECT_TRUE(std::any_of(shown.cbegin(), shown.cend(),
                            [](const QString &text) { return text.startsWith(QStringLiteral("File action failed: ")); }))
        << shown.join(QLatin1Char('|')).toStdString();
    screenshot(QStringLiteral("thread_file_failure"), feedback);
    journey::click(QStringLiteral("desktop_feedback_ok"));
    ASSERT_TRUE(journey::waitGone(QStringLiteral("desktop_feedback_dialog")));

    // Again: downloaded into the file cache, and the clipboard holds the
    // cached copy of what the cloud served.
    journey::rightClickThreadItem(tiles.constLast());
    journey::chooseMenuEntry(QStringLiteral("thread_file_copy"));
    std::optional<QByteArray> copied;
    ASSERT_TRUE(waitUntil([&] { return (copied = clipboardFileContent()).has_value(); }, journey::kWatchdog));
    EXPECT_EQ(*copied, content);
    EXPECT_TRUE(QGuiApplication::clipboard()->mimeData()->urls().constFirst().toLocalFile().contains(
        QStringLiteral("/Kelvra/file_cache/")));
}

TEST_F(ThreadFilesJourney, AnImageOpensInAGalleryThatKeepsToTheWindowBelowItsTitleBar)
{
    startWithASession(QStringLiteral("A chart follows"));
    QImage picture(640, 400, QImage::Format_RGB32);
    picture.fill(QColor(40, 120, 200));
    const QString source = folder.filePath(QStringLiteral("home/chart.png"));
    ASSERT_TRUE(picture.save(source));
    const QString item = sendThroughFilePanel(source);
    ASSERT_FALSE(item.isEmpty());

    // The user waits for the thumbnail to show, then clicks it.
    auto *thread = qobject_cast<ThreadView *>(journey::visible(QStringLiteral("agent-thread")));
    ASSERT_NE(thread, nullptr);
    const auto thumbnailShown = [&] {
        const std::optional<QRectF> box = thread->boxOnScreen(item);
        if (!box)
            return false;
        const QColor seen = thread->viewport()->grab().toImage().pixelColor(box->center().toPoint());
        return qAbs(seen.red() - 40) < 16 && qAbs(seen.green() - 120) < 16 && qAbs(seen.blue() - 200) < 16;
    };
    ASSERT_TRUE(waitUntil(thumbnailShown, journey::kWatchdog));
    EXPECT_EQ(thread->boxOnScreen(item)->size(), QSizeF(420, 260));
    screenshot(QStringLiteral("thread_image_thumbnail"));
    journey::clickThreadItem(item);
    QWidget *gallery = journey::waitFor(QStringLiteral("image_preview"));
    ASSERT_NE(gallery, nullptr);

    QWidget *titleBar = journey::visible(QStringLiteral("desktop_title_bar"));
    ASSERT_NE(titleBar, nullptr);
    const auto keepsToTheWindow = [&] {
        const int below = titleBar->mapTo(window(), QPoint(0, titleBar->height())).y();
        return gallery->geometry() == QRect(0, below, window()->width(), window()->height() - below);
    };
    EXPECT_TRUE(keepsToTheWindow());
    screenshot(QStringLiteral("gallery"));

    // The window is made larger, then maximised: the gallery follows.
    window()->resize(window()->width() + 240, window()->height() + 120);
    EXPECT_TRUE(waitUntil(keepsToTheWindow, journey::kWatchdog));
    screenshot(QStringLiteral("gallery_after_resize"));
    journey::click(QStringLiteral("window_maximize"));
    EXPECT_TRUE(waitUntil(keepsToTheWindow, journey::kWatchdog));

    // Its menu copies the image.
    journey::rightClick(gallery, gallery->rect().center());
    journey::chooseMenuEntry(QStringLiteral("image_preview_copy"));
    EXPECT_TRUE(waitUntil([] { return !QGuiApplication::clipboard()->image().isNull(); }, journey::kWatchdog));
    EXPECT_TRUE(journey::showsText(gallery, QStringLiteral("Image copied")));

    journey::click(QStringLiteral("image_preview_back"));
    EXPECT_TRUE(journey::waitGone(QStringLiteral("image_preview")));
}

// With no session chosen the file-panel button has nothing to show and does
// nothing, not even later: once a session exists, one press shows the
// panel.
TEST_F(ThreadFilesJourney, TheFilePanelButtonWaitsForASession)
{
    startSignedIn();
    ASSERT_NE(journey::waitFor(QStringLiteral("start_canvas")), nullptr);
    // The button shows, greyed; a press on it changes nothing.
    QWidget *button = window()->findChild<QWidget *>(QStringLiteral("title_bar_toggle_file_panel"));
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->isVisible());
    EXPECT_FALSE(button->isEnabled());
    QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, button->rect().center());
    EXPECT_EQ(journey::visible(QStringLiteral("right_panel")), nullptr);
    screenshot(QStringLiteral("file_panel_button_without_a_session"));

    const QString first = QStringLiteral("Files for this one");
    journey::sendFromComposer(first);
    ASSERT_TRUE(waitUntil([&] { return !sessionOfMessage(first).isEmpty(); }, journey::kWatchdog));
    EXPECT_EQ(journey::visible(QStringLiteral("right_panel")), nullptr);
    journey::click(QStringLiteral("title_bar_toggle_file_panel"));
    EXPECT_NE(journey::waitFor(QStringLiteral("right_panel")), nullptr);
}

// A file sent into the chat from the file panel starts no turn: once the
// thread shows it, nothing says the agent works on it.
TEST_F(ThreadFilesJourney, AFileSentFromThePanelLeavesTheSessionIdle)
{
    const QString first = QStringLiteral("Notes come next");
    startWithASession(first);
    const QString sessionId = sessionOfMessage(first);
    // The first message's turn ends (no agent runs here), and the thread
    // says so, before the upload.
    ASSERT_TRUE(waitUntil([] {
        auto *line = qobject_cast<QLabel *>(journey::visible(QStringLiteral("desktop-thread-error")));
        return line && !line->text().isEmpty();
    }, journey::kWatchdog)) << cloudState().dump();
    ASSERT_TRUE(journey::waitGone(QStringLiteral("working_thinking_indicator")));

    const QString source = folder.write(QStringLiteral("home/notes.txt"), "one\ntwo\n");
    ASSERT_FALSE(sendThroughFilePanel(source).isEmpty());
    EXPECT_EQ(cloudTurnsOf(sessionId).size(), 1u) << "the file started a turn";

    // Greyed while the composer is empty, and shown all the same.
    auto *button = window()->findChild<QAbstractButton *>(QStringLiteral("composer-send-button"));
    ASSERT_NE(button, nullptr);
    const auto idle = [&] {
        return journey::visible(QStringLiteral("working_thinking_indicator")) == nullptr
               && button->toolTip() == QStringLiteral("Send")
               && !journey::sidebarShows(QStringLiteral("desktop_session_working_") + sessionId);
    };
    EXPECT_TRUE(waitUntil(idle, journey::kWatchdog))
        << "thinking " << (journey::visible(QStringLiteral("working_thinking_indicator")) != nullptr) << ", button "
        << button->toolTip().toStdString() << ", sidebar spinner "
        << journey::sidebarShows(QStringLiteral("desktop_session_working_") + sessionId);
    screenshot(QStringLiteral("file_sent_session_idle"));
}

namespace {

// The thread's view, and the key of its newest file tile.
ThreadView *threadView()
{
    return qobject_cast<ThreadView *>(journey::visible(QStringLiteral("agent-thread")));
}

QString newestFileTile()
{
    QString tile;
    if (ThreadView *view = threadView()) {
        for (const QString &key : journey::threadAttachments()) {
            if (view->itemKind(key) == ThreadItemKind::file)
                tile = key;
        }
    }
    return tile;
}

QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// Files the agent sent, as the user takes them: a click on a tile opens the
// file with the desktop's program (fetched from the cloud first), its menu
// opens it or shows its folder, its download button saves it, and a file
// that would run as a program opens only once the user said so, having seen
// its whole path.
TEST_F(ThreadFilesJourney, AnAgentsFilesOpenShowTheirFolderAndAreSavedAndAProgramAsksFirst)
{
    const QString downloads = home() + QStringLiteral("/Downloads");
    ASSERT_TRUE(QDir().mkpath(downloads));
    ASSERT_FALSE(startInANewCloudProject(QStringLiteral("Reports")).isEmpty());
    journey::click(QStringLiteral("title_bar_toggle_file_panel"));
    ASSERT_NE(journey::waitFor(QStringLiteral("right_panel")), nullptr);
    journey::sendFromComposer(QStringLiteral(
        "Write a file named notes.txt with marker: hello and caption \"Weekly notes\", then reply with exactly Done"));
    QString tile;
    ASSERT_TRUE(waitUntil([&] { return !(tile = newestFileTile()).isEmpty(); }, journey::kWatchdog)) << cloudState().dump();
    ASSERT_TRUE(waitUntil([&] { return journey::threadTexts().contains(QStringLiteral("Done")); }, journey::kWatchdog));

    // A click: the cloud's copy, opened by the desktop.
    journey::clickThreadItem(tile);
    const QUrl opened(waitForOpenedByDesktop(0));
    ASSERT_TRUE(opened.isLocalFile()) << opened.toString().toStdString();
    EXPECT_TRUE(opened.toLocalFile().endsWith(QStringLiteral("notes.txt"))) << opened.toString().toStdString();
    EXPECT_EQ(contentOf(opened.toLocalFile()), QByteArray("hello\n"));

    // Its menu: "Open" again, and "Show in folder", which without a file
    // manager on the desktop's bus opens the folder holding it.
    journey::rightClickThreadItem(tile);
    journey::chooseMenuEntry(QStringLiteral("thread_file_open"));
    EXPECT_EQ(waitForOpenedByDesktop(1), opened.toString());
    journey::rightClickThreadItem(tile);
    journey::chooseMenuEntry(QStringLiteral("thread_file_reveal"));
    EXPECT_EQ(waitForOpenedByDesktop(2), QUrl::fromLocalFile(QFileInfo(opened.toLocalFile()).absolutePath()).toString());

    // The download button at the tile's right end: saved where the user
    // says, and the panel says where.
    auto *view = threadView();
    ASSERT_NE(view, nullptr);
    const QRectF box = *view->boxOnScreen(tile);
    journey::click(view->viewport(), QPointF(box.right() - 12, box.center().y()).toPoint());
    QFileDialog *save = journey::waitForFileDialog();
    ASSERT_NE(save, nullptr);
    const QString saved = downloads + QStringLiteral("/notes.txt");
    journey::answerFilePicker(saved);
    ASSERT_TRUE(waitUntil([&] { return contentOf(saved) == QByteArray("hello\n"); }, journey::kWatchdog))
        << journey::visibleTexts(journey::visible(QStringLiteral("right_panel"))).join(u'|').toStdString();
    QLabel *where = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (where = qobject_cast<QLabel *>(journey::visible(QStringLiteral("file_panel_saved")))); },
                          journey::kWatchdog));
    EXPECT_EQ(where->text(), QStringLiteral("Saved to ") + saved);
    EXPECT_EQ(openedByDesktop().size(), 3) << "the download opened something";

    // A script: the question names its whole path; "Cancel" opens nothing,
    // "Open anyway" opens it.
    journey::sendFromComposer(QStringLiteral(
        "Write a file named setup.sh with marker: true and caption \"Installer\", then reply with exactly Ready"));
    ASSERT_TRUE(waitUntil([&] { return newestFileTile() != tile && !newestFileTile().isEmpty(); }, journey::kWatchdog))
        << cloudState().dump();
    const QString script = newestFileTile();
    ASSERT_TRUE(waitUntil([&] { return journey::threadTexts().contains(QStringLiteral("Ready")); }, journey::kWatchdog));
    journey::clickThreadItem(script);
    QDialog *question = journey::waitForDialog(QStringLiteral("open_executable_dialog"));
    ASSERT_NE(question, nullptr);
    auto *path = question->findChild<QLabel *>(QStringLiteral("open_executable_path"));
    ASSERT_NE(path, nullptr);
    EXPECT_TRUE(QFileInfo(path->text()).isAbsolute() && path->text().endsWith(QStringLiteral("setup.sh")))
        << path->text().toStdString();
    screenshot(QStringLiteral("open_executable_question"), question);
    journey::click(QStringLiteral("open_executable_cancel"));
    EXPECT_TRUE(journey::waitGone(QStringLiteral("open_executable_dialog")));
    journey::clickThreadItem(script);
    ASSERT_NE(journey::waitForDialog(QStringLiteral("open_executable_dialog")), nullptr);
    EXPECT_EQ(openedByDesktop().size(), 3) << "the script opened before the user said so";
    journey::click(QStringLiteral("open_executable_open"));
    EXPECT_EQ(waitForOpenedByDesktop(3), QUrl::fromLocalFile(path->text()).toString());
}

// A reply with links, as its reader uses it: the pointer turns into a hand
// over a link; a web link goes to the browser, a file link to the file's
// program; the reply's menu opens its file, shows its folder or copies it;
// and text selected across messages is copied with a blank line between
// them.
TEST_F(ThreadFilesJourney, AReplysLinksOpenItsFileMenuActsAndTextIsCopiedAcrossMessages)
{
    const QString log = folder.write(QStringLiteral("home/logs/run.log"), "step 1 ok\n");
    ASSERT_FALSE(startInANewCloudProject(QStringLiteral("Links")).isEmpty());
    const QString prompt = QStringLiteral("Please reply with exactly <<<Log [run.log](%1) guide [guide](https://example.org/guide)>>>")
                               .arg(QUrl::fromLocalFile(log).toString());
    journey::sendFromComposer(prompt);
    const QString replyText = QStringLiteral("Log run.log guide guide");
    QString reply;
    ASSERT_TRUE(waitUntil(
        [&] {
            ThreadView *view = threadView();
            if (!view)
                return false;
            for (const QString &key : view->builtKeys()) {
                const QTextDocument *document = view->documentFor(key);
                if (document && document->toPlainText().trimmed() == replyText)
                    reply = key;
            }
            return !reply.isEmpty();
        },
        journey::kWatchdog))
        << journey::threadTexts().join(u'|').toStdString();
    ASSERT_TRUE(journey::waitGone(QStringLiteral("working_thinking_indicator")));
    ThreadView *view = threadView();
    const QRectF box = *view->boxOnScreen(reply);
    screenshot(QStringLiteral("reply_with_links"));

    // The user moves the pointer along the reply's line: where the hand
    // shows, left to right, lie the two links.
    QList<QPoint> links;
    bool overLink = false;
    const int y = int(box.center().y());
    for (int x = int(box.left()) + 2; x < int(box.right()) - 2; x += 3) {
        journey::hover(view->viewport(), QPoint(x, y));
        const bool hand = view->viewport()->cursor().shape() == Qt::PointingHandCursor;
        if (hand && !overLink)
            links.append(QPoint(x + 6, y));
        overLink = hand;
    }
    ASSERT_EQ(links.size(), 2) << "the hand showed over " << links.size() << " places";

    journey::click(view->viewport(), links[1]);
    EXPECT_EQ(waitForOpenedByDesktop(0), QUrl(QStringLiteral("https://example.org/guide")).toString());
    journey::click(view->viewport(), links[0]);
    EXPECT_EQ(waitForOpenedByDesktop(1), QUrl::fromLocalFile(log).toString());

    // The reply's menu acts on its file.
    journey::rightClickThreadItem(reply);
    journey::chooseMenuEntry(QStringLiteral("thread_file_open"));
    EXPECT_EQ(waitForOpenedByDesktop(2), QUrl::fromLocalFile(log).toString());
    journey::rightClickThreadItem(reply);
    journey::chooseMenuEntry(QStringLiteral("thread_file_reveal"));
    EXPECT_EQ(waitForOpenedByDesktop(3), QUrl::fromLocalFile(QFileInfo(log).absolutePath()).toString());
    journey::rightClickThreadItem(reply);
    journey::chooseMenuEntry(QStringLiteral("thread_file_copy"));
    std::optional<QByteArray> copied;
    ASSERT_TRUE(waitUntil([&] { return (copied = clipboardFileContent()).has_value(); }, journey::kWatchdog));
    EXPECT_EQ(*copied, QByteArray("step 1 ok\n"));

    // Selected from the start of the user's message to the end of the
    // reply, and copied with Ctrl+C.
    QString sent;
    for (const QString &key : view->builtKeys()) {
        const QTextDocument *document = view->documentFor(key);
        if (document && document->toPlainText().trimmed() == prompt)
            sent = key;
    }
    ASSERT_FALSE(sent.isEmpty());
    const QRectF from = *view->boxOnScreen(sent);
    const QRectF to = *view->boxOnScreen(reply);
    journey::drag(view->viewport(), QPointF(from.left() + 3, from.top() + 4).toPoint(),
                  QPointF(to.right() - 3, to.bottom() - 4).toPoint());
    screenshot(QStringLiteral("selection_across_messages"));
    journey::key(view, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), prompt + QStringLiteral("\n\n") + replyText)
        << QGuiApplication::clipboard()->text().toStdString();
    EXPECT_EQ(openedByDesktop().size(), 4) << "the selection opened a link";
}
