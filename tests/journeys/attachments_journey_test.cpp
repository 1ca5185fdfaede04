// Files and pictures a user attaches in the composer (by its menu, or
// pasted) and sends; an upload that failed goes on a retry. The picture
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
#include <QtCore/QMimeData>
#include <QtCore/QPointer>
#include <QtCore/QUrl>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QWidget>

#include <algorithm>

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

// A picture copied in another program, and a picture file copied in a file
// manager: each paste key attaches one, no text lands in the field, and
// both are sent and kept by the cloud.
TEST_F(AttachmentsJourney, PastedPicturesBecomeAttachmentsAndAreSent)
{
    startSignedIn();
    auto *input = journey::waitFor<QPlainTextEdit>(QStringLiteral("desktop-composer-input"));
    ASSERT_NE(input, nullptr);
    const QColor orange(230, 120, 20);
    QImage copied(360, 240, QImage::Format_RGB32);
    copied.fill(orange);
    QGuiApplication::clipboard()->setImage(copied);
    journey::key(input, Qt::Key_V, Qt::ControlModifier);
    ASSERT_TRUE(waitUntil([] { return journey::attachmentTiles() == 1; }, journey::kWatchdog));

    const QColor violet(120, 60, 200);
    auto *file = new QMimeData;
    file->setUrls({QUrl::fromLocalFile(picture(QStringLiteral("plan.png"), violet))});
    QGuiApplication::clipboard()->setMimeData(file);
    journey::key(input, Qt::Key_Insert, Qt::ShiftModifier);
    ASSERT_TRUE(waitUntil([] { return journey::attachmentTiles() == 2; }, journey::kWatchdog));
    EXPECT_TRUE(input->toPlainText().isEmpty()) << input->toPlainText().toStdString();
    EXPECT_EQ(journey::visible(QStringLiteral("ComposerInlineError")), nullptr);
    screenshot(QStringLiteral("pasted_pictures"));

    journey::sendFromComposer(QStringLiteral("Two pictures"));
    ASSERT_TRUE(waitUntil(
        [&] {
            const QStringList images = threadImages();
            return images.size() == 2 && showsColour(images[0], orange) && showsColour(images[1], violet);
        },
        journey::kWatchdog))
        << threadImages().join(u',').toStdString();
    QStringList stored;
    ASSERT_TRUE(waitUntil(
        [&] {
            stored.clear();
            for (const Json &session : cloudSessions()) {
                for (const Json &message : cloudMessagesOf(json::text(session, "id"))) {
                    if (json::text(message, "msg_type") == QLatin1String("file"))
                        stored << json::text(message, "content");
                }
            }
            return stored.size() == 2;
        },
        journey::kWatchdog))
        << cloudState().dump();
    EXPECT_TRUE(stored.contains(QStringLiteral("plan.png"))) << stored.join(u',').toStdString();
    EXPECT_TRUE(waitUntil([] { return journey::attachmentTiles() == 0; }, journey::kWatchdog));
    screenshot(QStringLiteral("pasted_pictures_sent"));
}

// An upload the cloud refused: the tile says so and offers a retry; sending
// meanwhile is refused with the reason; retried, the picture goes.
TEST_F(AttachmentsJourney, APictureWhoseUploadFailedIsSentAfterARetry)
{
    startSignedIn();
    ASSERT_NE(journey::waitFor(QStringLiteral("start_canvas")), nullptr);
    cloud->addFault(QStringLiteral("POST /api/v1/attachments=fail:400@1"));
    const QColor green(40, 160, 80);
    attachThroughMenu(QStringLiteral("Upload image"), picture(QStringLiteral("site.png"), green));
    QWidget *retry = journey::waitFor(QStringLiteral("composer-attachment-retry"));
    ASSERT_NE(retry, nullptr) << cloudState().dump();
    EXPECT_EQ(retry->toolTip(), QStringLiteral("Retry upload"));
    screenshot(QStringLiteral("attachment_upload_failed"));

    journey::sendFromComposer(QStringLiteral("The site"));
    QWidget *error = journey::waitFor(QStringLiteral("ComposerInlineError"));
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(cloudSessions().empty() || cloudMessagesOf(json::text(cloudSessions()[0], "id")).empty());

    journey::click(retry);
    EXPECT_TRUE(journey::waitGone(QStringLiteral("composer-attachment-retry")));
    ASSERT_EQ(journey::attachmentTiles(), 1);
    journey::key(journey::visible(QStringLiteral("desktop-composer-input")), Qt::Key_Return, Qt::ControlModifier);
    ASSERT_TRUE(waitUntil(
        [&] {
            const std::vector<Json> sessions = cloudSessions();
            if (sessions.size() != 1)
                return false;
            for (const Json &message : cloudMessagesOf(json::text(sessions[0], "id"))) {
                if (json::text(message, "msg_type") == QLatin1String("file") && json::text(message, "content") == QLatin1String("site.png"))
                    return true;
            }
            return false;
        },
        journey::kWatchdog))
        << cloudState().dump();
    EXPECT_TRUE(waitUntil([] { return threadImages().size() == 1 && showsColour(threadImages()[0], QColor(40, 160, 80)); },
                          journey::kWatchdog));
    EXPECT_TRUE(journey::waitGone(QStringLiteral("ComposerInlineError")));
}

// The keyboard stays where the user works: the gallery closed gives it back
// to the thread it was opened from, and a file picked through "+" leaves the
// composer taking what the user types next (nothing typed into nowhere, no
// Enter pressing a button of the title bar).
TEST_F(AttachmentsJourney, AfterTheGalleryAndThePickerTheKeyboardIsWhereTheUserWorks)
{
    startSignedIn();
    ASSERT_NE(journey::waitFor(QStringLiteral("start_canvas")), nullptr);
    const QColor plum(120, 50, 110);
    attachThroughMenu(QStringLiteral("Upload image"), picture(QStringLiteral("plum.png"), plum));
    ASSERT_TRUE(waitUntil([] { return journey::attachmentTiles() == 1; }, journey::kWatchdog));
    journey::sendFromComposer(QStringLiteral("A picture to look at"));
    QString image;
    ASSERT_TRUE(waitUntil(
        [&] {
            image = threadImages().value(0);
            return !image.isEmpty() && showsColour(image, plum);
        },
        journey::kWatchdog));
    // The gallery opens on the cloud's copy, once the thread shows it in
    // place of the program's own.
    ASSERT_TRUE(waitUntil(
        [&] {
            const QStringList images = threadImages();
            image = images.value(0);
            return images.size() == 1 && !image.contains(QLatin1String(":att_")) && showsColour(image, plum);
        },
        journey::kWatchdog))
        << image.toStdString();

    journey::clickThreadItem(image);
    QWidget *gallery = journey::waitFor(QStringLiteral("image_preview"));
    ASSERT_NE(gallery, nullptr);
    journey::key(gallery, Qt::Key_Escape);
    ASSERT_TRUE(journey::waitGone(QStringLiteral("image_preview")));
    EXPECT_TRUE(waitUntil([&] { return thread() && thread()->hasFocus(); }, journey::kWatchdog))
        << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "nothing");

    QFile notes(folder.filePath(QStringLiteral("home/notes.txt")));
    ASSERT_TRUE(notes.open(QIODevice::WriteOnly));
    notes.write("Meeting notes\n");
    notes.close();
    attachThroughMenu(QStringLiteral("Upload file"), notes.fileName());
    ASSERT_TRUE(waitUntil([] { return journey::attachmentTiles() == 1; }, journey::kWatchdog));
    journey::typeIntoWindow(window(), QStringLiteral("Summarise these notes"));
    auto *field = qobject_cast<QPlainTextEdit *>(journey::visible(QStringLiteral("desktop-composer-input")));
    ASSERT_NE(field, nullptr);
    EXPECT_TRUE(waitUntil([&] { return field->toPlainText() == QLatin1String("Summarise these notes"); },
                          journey::kWatchdog))
        << field->toPlainText().toStdString();
    EXPECT_EQ(journey::visible(QStringLiteral("desktopSettingsScreen")), nullptr);
}

// Switching the language builds the main screen anew: the files waiting in
// the composer stay, the one uploaded as it was and the one still on its way
// started again, and both are sent with the next message.
TEST_F(AttachmentsJourney, FilesWaitingInTheComposerStayThroughALanguageSwitch)
{
    // A session of the cloud machine, which answers without an agent here.
    const QString sessionId = startInANewCloudProject(QStringLiteral("Files"));
    ASSERT_FALSE(sessionId.isEmpty());
    attachThroughMenu(QStringLiteral("Upload file"), folder.write(QStringLiteral("home/first.txt"), "first\n"));
    // Uploaded: its tile says so to the screen reader.
    ASSERT_TRUE(waitUntil(
        [] {
            const QList<QWidget *> tiles = journey::visibleWithPrefix(QStringLiteral("composer-attachment-"));
            return std::any_of(tiles.cbegin(), tiles.cend(), [](QWidget *tile) {
                return tile->accessibleName().startsWith(QLatin1String("first.txt"))
                    && tile->accessibleName().endsWith(QLatin1String("Uploaded"));
            });
        },
        journey::kWatchdog));
    // The second is still uploading when the language changes.
    cloud->addFault(QStringLiteral("PUT /api/v1/attachments/*/chunks/*=delay:3000"));
    attachThroughMenu(QStringLiteral("Upload file"), folder.write(QStringLiteral("home/second.txt"), "second\n"));
    ASSERT_TRUE(waitUntil([] { return journey::attachmentTiles() == 2; }, journey::kWatchdog)) << journey::attachmentTiles() << " " << journey::visibleTexts(window()).join(QLatin1Char('|')).toStdString();

    // The screen is built anew for the language: its composer is another.
    QPointer<QWidget> oldComposer = journey::visible(QStringLiteral("desktop-composer-input"));
    switchInterfaceLanguage(journey::Language::chinese);
    ASSERT_TRUE(waitUntil([&] { return !oldComposer && journey::visible(QStringLiteral("desktop-composer-input")); },
                          journey::kWatchdog));

    EXPECT_TRUE(waitUntil([] { return journey::attachmentTiles() == 2; }, journey::kWatchdog))
        << journey::attachmentTiles();
    EXPECT_EQ(tileLabels(QStringLiteral("attachment-tile-name")),
              (QStringList{QStringLiteral("first.txt"), QStringLiteral("second.txt")}));
    screenshot(QStringLiteral("attachments_after_language_switch"));
    journey::sendFromComposer(QStringLiteral("两个文件"));
    // The cloud's turn for the message names both uploads.
    std::size_t uploads = 0;
    EXPECT_TRUE(waitUntil(
        [&] {
            for (const Json &command : cloudState().value("commands", Json::array())) {
                const Json params = command.value("params", Json::object());
                if (json::text(params, "text") == QStringLiteral("两个文件"))
                    uploads = params.value("attachment_ids", Json::array()).size();
            }
            return uploads == 2;
        },
        journey::kWatchdog))
        << uploads << " " << cloudState().dump();
}

