// A file in the thread as its user acts on it: sent into a chat from the
// file panel, shown as a tile, and taken from the cloud into the file cache
// when the user copies it; a cloud that cannot serve it says so in the
// feedback dialog. An image opens in the gallery, which keeps to the window
// below its title bar as the window changes size. The file panel opens
// only for a chosen session.

#include "journey_fixture.h"

#include "screens/thread/thread_view.h"

#include <QtCore/QFile>
#include <QtCore/QMimeData>
#include <QtCore/QUrl>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QDialog>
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
