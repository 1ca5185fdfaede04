// Files and pictures a user attaches in the composer and sends: the picture
// shows in the thread at once and again from the cloud after a restart, a
// thumbnail the cloud cannot serve says why and loads on "Reload image"; a
// file over the upload limit says so on its tile and in the error line,
// which goes with the tile; any other file shows its name and is sent, a
// name with emoji drawn with their pictures. A file the agent sends shows
// its icon and the caption the cloud keeps with it.

#include "journey_fixture.h"

#include "screens/thread/thread_view.h"

#include "support/glyph_coverage.h"

#include <QtCore/QFile>
#include <QtGui/QImage>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QLabel>
#include <QtWidgets/QWidget>

namespace {

using namespace std::chrono_literals;

class AttachmentsJourney : public JourneyTest {
protected:
    // A picture of one colour in the user's home folder.
    QString picture(const QString &name, const QColor &colour, QSize size = QSize(480, 300))
    {
        const QString path = folder.filePath(QStringLiteral("home/") + name);
        QImage image(size, QImage::Format_RGB32);
        image.fill(colour);
        EXPECT_TRUE(image.save(path));
        return path;
    }

    // Attaches files through the composer's "+" menu and its picker.
    static void attachThroughMenu(const QString &entry, const QString &path)
    {
        journey::click(QStringLiteral("composer-attachment-menu"));
        journey::chooseMenuEntry(entry);
        journey::answerFilePicker(path);
    }

    // The composer's tiles' labels of this name that show, by their texts.
    static QStringList tileLabels(const QString &name)
    {
        QStringList texts;
        for (QWidget *widget : journey::visibleWithPrefix(name)) {
            if (auto *label = qobject_cast<QLabel *>(widget))
                texts << label->text();
        }
        return texts;
    }

    static ThreadView *thread() { return qobject_cast<ThreadView *>(journey::visible(QStringLiteral("agent-thread"))); }

    // The keys of the thread's pictures, oldest first.
    static QStringList threadImages()
    {
        QStringList keys;
        if (ThreadView *view = thread()) {
            for (const QString &key : journey::threadAttachments()) {
                if (view->itemKind(key) == ThreadItemKind::inlineImage)
                    keys << key;
            }
        }
        return keys;
    }

    // Whether the middle of the item's box shows the colour.
    static bool showsColour(const QString &key, const QColor &colour)
    {
        ThreadView *view = thread();
        const std::optional<QRectF> box = view ? view->boxOnScreen(key) : std::nullopt;
        if (!box)
            return false;
        const QColor seen = view->viewport()->grab().toImage().pixelColor(box->center().toPoint());
        return qAbs(seen.red() - colour.red()) < 16 && qAbs(seen.green() - colour.green()) < 16
            && qAbs(seen.blue() - colour.blue()) < 16;
    }
};

} // namespace

TEST_F(AttachmentsJourney, APictureSentFromTheComposerShowsAtOnceAndFromTheCloudAfterARestart)
{
    startSignedIn();
    ASSERT_NE(journey::waitFor(QStringLiteral("start_canvas")), nullptr);
    const QColor teal(30, 140, 130);
    attachThroughMenu(QStringLiteral("Upload image"), picture(QStringLiteral("chart.png"), teal));
    ASSERT_TRUE(waitUntil([] { return journey::attachmentTiles() == 1; }, journey::kWatchdog));
    journey::sendFromComposer(QStringLiteral("The chart of this week"));

    // The thread shows the picture sent, then the cloud's copy of it in its
    // place.
    QString image;
    ASSERT_TRUE(waitUntil(
        [&] {
            const QStringList images = threadImages();
            image = images.value(0);
            return images.size() == 1 && showsColour(image, teal);
        },
        journey::kWatchdog));
    screenshot(QStringLiteral("sent_picture"));
    QString sessionId;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const Json &session : cloudSessions()) {
                for (const Json &message : cloudMessagesOf(json::text(session, "id"))) {
                    if (json::text(message, "msg_type") == QLatin1String("file"))
                        sessionId = json::text(session, "id");
                }
            }
            return !sessionId.isEmpty();
        },
        journey::kWatchdog))
        << cloudState().dump();

    // Started again, the thread draws the picture from the cloud; the first
    // thumbnail asked for cannot be served, and the box says so and why.
    quitFromTray();
    cloud->addFault(QStringLiteral("GET /api/files/*/thumbnail=fail:503@1"));
    startProgram();
    ASSERT_TRUE(waitForScreen(QStringLiteral("mainScreen")));
    ASSERT_TRUE(journey::waitForSidebarLine(QStringLiteral("desktop_session_row_") + sessionId));
    journey::clickSidebar(QStringLiteral("desktop_session_row_") + sessionId);
    QStringList shown;
    ASSERT_TRUE(waitUntil(
        [&] {
            // The cloud's message, once the copy this device kept of it
            // has given way.
            image = threadImages().value(0);
            shown = thread() && image.startsWith(QLatin1String("chat:message:")) ? thread()->imageTexts(image)
                                                                                 : QStringList();
            return shown.size() == 2;
        },
        journey::kWatchdog))
        << shown.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(shown.value(0), QStringLiteral("Reload image"));
    EXPECT_TRUE(shown.value(1).contains(QStringLiteral("503"))) << shown.value(1).toStdString();
    screenshot(QStringLiteral("picture_reload"));

    // "Reload image" loads it; a click (once the user has been elsewhere)
    // opens it in the gallery.
    journey::clickThreadItem(image);
    ASSERT_TRUE(waitUntil([&] { return showsColour(image = threadImages().value(0), teal); }, journey::kWatchdog));
    EXPECT_TRUE(thread()->imageTexts(image).isEmpty());
    journey::click(QStringLiteral("desktop-composer-input"));
    // A click that lands while the thread lays out its newest messages again
    // can miss, as a user's would; the user clicks once more.
    bool opened = false;
    for (int click = 0; click < 3 && !opened; ++click) {
        journey::clickThreadItem(threadImages().value(0));
        opened = waitUntil([] { return journey::visible(QStringLiteral("image_preview")) != nullptr; }, 5s);
    }
    EXPECT_TRUE(opened);
}

TEST_F(AttachmentsJourney, AFileOverTheLimitSaysSoUntilRemovedAndAnyOtherFileShowsItsNameAndIsSent)
{
    startSignedIn();
    ASSERT_NE(journey::waitFor(QStringLiteral("start_canvas")), nullptr);
    journey::sendFromComposer(QStringLiteral("Files follow"));
    ASSERT_TRUE(waitUntil([&] { return cloudSessions().size() == 1; }, journey::kWatchdog));
    const QString sessionId = json::text(cloudSessions()[0], "id");

    // 300 MB: the tile names the limit and offers no retry that cannot help.
    const QString big = folder.filePath(QStringLiteral("home/backup.tar"));
    {
        QFile file(big);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(qint64(300) << 20));
    }
    attachThroughMenu(QStringLiteral("Upload file"), big);
    ASSERT_TRUE(waitUntil([] { return tileLabels(QStringLiteral("attachment-tile-reason")) == QStringList{QStringLiteral("Over 100 MB")}; },
                          journey::kWatchdog))
        << tileLabels(QStringLiteral("attachment-tile-reason")).join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(journey::visible(QStringLiteral("composer-attachment-retry")), nullptr);
    screenshot(QStringLiteral("attachment_over_the_limit"));

    // Sending says why in the words of a file, until the tile is removed.
    journey::sendFromComposer(QStringLiteral("The backup"));
    QWidget *error = journey::waitFor(QStringLiteral("ComposerInlineError"));
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(journey::showsText(error, QStringLiteral("100 MB"))) << journey::visibleTexts(error).join(QLatin1Char('|')).toStdString();
    EXPECT_FALSE(journey::showsText(error, QStringLiteral("Image"))) << journey::visibleTexts(error).join(QLatin1Char('|')).toStdString();
    journey::click(QStringLiteral("composer-attachment-remove"));
    EXPECT_TRUE(journey::waitGone(QStringLiteral("ComposerInlineError")));
    ASSERT_TRUE(waitUntil([] { return journey::attachmentTiles() == 0; }, journey::kWatchdog));

    // A text file: its name on the tile, uploaded, and sent into the chat.
    const QString notes = folder.write(QStringLiteral("home/notes.txt"), "milk\neggs\n");
    attachThroughMenu(QStringLiteral("Upload file"), notes);
    ASSERT_TRUE(waitUntil([] { return tileLabels(QStringLiteral("attachment-tile-name")) == QStringList{QStringLiteral("notes.txt")}; },
                          journey::kWatchdog))
        << tileLabels(QStringLiteral("attachment-tile-name")).join(QLatin1Char('|')).toStdString();
    screenshot(QStringLiteral("attachment_text_file"));
    journey::retype(QStringLiteral("desktop-composer-input"), QString());
    journey::key(journey::visible(QStringLiteral("desktop-composer-input")), Qt::Key_Return, Qt::ControlModifier);
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const Json &message : cloudMessagesOf(sessionId)) {
                if (json::text(message, "msg_type") == QLatin1String("file") && json::text(message, "content") == QLatin1String("notes.txt"))
                    return true;
            }
            return false;
        },
        journey::kWatchdog))
        << cloudState().dump();
    EXPECT_TRUE(waitUntil([] { return journey::attachmentTiles() == 0; }, journey::kWatchdog));
}

TEST_F(AttachmentsJourney, AFileNameWithEmojiShowsThemOnItsTile)
{
    startSignedIn();
    ASSERT_NE(journey::waitFor(QStringLiteral("start_canvas")), nullptr);
    const QString name = QStringLiteral("🎉.txt");
    attachThroughMenu(QStringLiteral("Upload file"), folder.write(QStringLiteral("home/") + name, "party\n"));
    QLabel *label = nullptr;
    ASSERT_TRUE(waitUntil(
        [&] {
            label = qobject_cast<QLabel *>(journey::visible(QStringLiteral("attachment-tile-name")));
            return label && label->text() == name;
        },
        journey::kWatchdog));
    const QStringList drawing = fontsDrawing(label->font(), label->text());
    EXPECT_FALSE(drawing.contains(QStringLiteral("missing glyph"))) << drawing.join(QLatin1Char('|')).toStdString();
    screenshot(QStringLiteral("attachment_emoji_name"));
}

TEST_F(AttachmentsJourney, AFileTheAgentSendsShowsItsIconAndCaption)
{
    ASSERT_FALSE(startInANewCloudProject(QStringLiteral("Reports")).isEmpty());
    journey::sendFromComposer(QStringLiteral(
        "Write a file named notes.txt with marker: hello and caption \"Weekly notes\", then reply with exactly Done"));
    QString tile;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const QString &key : journey::threadAttachments()) {
                if (thread()->itemKind(key) == ThreadItemKind::file)
                    tile = key;
            }
            return !tile.isEmpty();
        },
        journey::kWatchdog))
        << cloudState().dump();
    ASSERT_TRUE(waitUntil([&] { return journey::threadTexts().contains(QStringLiteral("Weekly notes")); }, journey::kWatchdog))
        << journey::threadTexts().join(QLatin1Char('|')).toStdString();
    // The file's icon at the tile's left: drawn in the band between the
    // name's line and the size's, where no text runs.
    const QRectF box = *thread()->boxOnScreen(tile);
    const QImage shown = thread()->viewport()->grab().toImage();
    const QColor background = shown.pixelColor(QPointF(box.left() + 4, box.center().y()).toPoint());
    int inked = 0;
    for (int x = int(box.left()) + 14; x < int(box.left()) + 38; ++x) {
        for (int y = int(box.top()) + 31; y < int(box.top()) + 35; ++y)
            inked += shown.pixelColor(x, y) != background ? 1 : 0;
    }
    EXPECT_GT(inked, 2);
    screenshot(QStringLiteral("agent_file_with_caption"));
}
