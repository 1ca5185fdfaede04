// The thread's pictures as a user looks through them: a thumbnail's own
// menu copies it, and the gallery pages between the session's pictures by
// its arrows and the arrow keys, zooms with the wheel, pans by dragging,
// resets the zoom and closes with Escape.

#include "journey_fixture.h"

#include "screens/centre/image_preview_screen.h"
#include "screens/thread/thread_view.h"

#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtTest/QTest>
#include <QtWidgets/QToolButton>

namespace {

class GalleryJourney : public JourneyTest {
protected:
    // A picture of one colour in the user's home folder.
    QString picture(const QString &name, const QColor &colour)
    {
        QImage image(320, 200, QImage::Format_RGB32);
        image.fill(colour);
        const QString path = folder.filePath(QStringLiteral("home/") + name);
        EXPECT_TRUE(image.save(path));
        return path;
    }

    // Sends a picture into the chat through the file panel; the key of the
    // thread's item once its thumbnail shows the picture's colour (the
    // program's own tile while it is sent may stand before it).
    QString sendThroughFilePanel(const QString &path, const QColor &colour)
    {
        const QStringList before = journey::threadAttachments();
        journey::click(QStringLiteral("file_panel_upload"));
        journey::answerFilePicker(path);
        QString item;
        EXPECT_TRUE(waitUntil(
            [&] {
                for (const QString &key : journey::threadAttachments()) {
                    if (!before.contains(key) && thumbnailShows(key, colour))
                        item = key;
                }
                return !item.isEmpty();
            },
            journey::kWatchdog))
            << journey::threadAttachments().join(u'|').toStdString();
        return item;
    }

    static ThreadView *thread() { return qobject_cast<ThreadView *>(journey::visible(QStringLiteral("agent-thread"))); }

    // Whether the thumbnail of the item shows the colour.
    static bool thumbnailShows(const QString &item, const QColor &colour)
    {
        ThreadView *view = thread();
        const std::optional<QRectF> box = view ? view->boxOnScreen(item) : std::nullopt;
        if (!box)
            return false;
        const QColor seen = view->viewport()->grab().toImage().pixelColor(box->center().toPoint());
        return qAbs(seen.red() - colour.red()) < 16 && qAbs(seen.green() - colour.green()) < 16
               && qAbs(seen.blue() - colour.blue()) < 16;
    }

    static ImagePreviewScreen *gallery()
    {
        QWidget *shown = journey::visible(QStringLiteral("image_preview"));
        if (auto *screen = qobject_cast<ImagePreviewScreen *>(shown))
            return screen;
        return shown ? shown->findChild<ImagePreviewScreen *>() : nullptr;
    }
};

} // namespace

TEST_F(GalleryJourney, TheGalleryPagesZoomsAndClosesAndAThumbnailsMenuCopiesIt)
{
    startSignedIn();
    journey::sendFromComposer(QStringLiteral("Two charts follow"));
    ASSERT_TRUE(waitUntil([&] { return journey::threadTexts().contains(QStringLiteral("Two charts follow")); },
                          journey::kWatchdog));
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const Json &message : cloudState().value("messages", Json::array())) {
                if (json::text(message, "content") == QLatin1String("Two charts follow"))
                    return true;
            }
            return false;
        },
        journey::kWatchdog));
    journey::click(QStringLiteral("title_bar_toggle_file_panel"));
    const QColor blue(40, 120, 200);
    const QColor orange(230, 140, 30);
    ASSERT_FALSE(sendThroughFilePanel(picture(QStringLiteral("first.png"), blue), blue).isEmpty());
    const QString second = sendThroughFilePanel(picture(QStringLiteral("second.png"), orange), orange);
    ASSERT_FALSE(second.isEmpty());
    // The cloud's copy: the gallery pages through what the cloud keeps.
    ASSERT_TRUE(waitUntil([&] { return cloudState().dump().find("second.png") != std::string::npos; }, journey::kWatchdog));

    // The thumbnail's menu copies the picture.
    QGuiApplication::clipboard()->clear();
    journey::rightClickThreadItem(second);
    journey::chooseMenuEntry(QStringLiteral("attachment_image_copy"));
    ASSERT_TRUE(waitUntil([] { return !QGuiApplication::clipboard()->image().isNull(); }, journey::kWatchdog));
    const QImage copied = QGuiApplication::clipboard()->image();
    EXPECT_EQ(copied.pixelColor(copied.rect().center()), orange);

    // The gallery opens on the newest: a way back, none on.
    journey::clickThreadItem(second);
    ASSERT_TRUE(waitUntil([] { return gallery() && gallery()->pageState() == ImagePreviewScreen::PageState::shown; },
                          journey::kWatchdog));
    ImagePreviewScreen *shown = gallery();
    EXPECT_EQ(shown->counterText(), QStringLiteral("2 / 2"));
    EXPECT_FALSE(shown->nextArrow()->isVisible());
    ASSERT_TRUE(shown->previousArrow()->isVisible());
    EXPECT_EQ(shown->previousArrow()->toolTip(), QStringLiteral("Previous"));
    journey::click(shown->previousArrow());
    EXPECT_TRUE(waitUntil([&] { return shown->counterText() == QLatin1String("1 / 2"); }, journey::kWatchdog));
    EXPECT_FALSE(shown->previousArrow()->isVisible());
    screenshot(QStringLiteral("gallery_first"));
    // The keys: Left at the first one stays there, Right goes on and back.
    journey::key(shown, Qt::Key_Left);
    EXPECT_EQ(shown->counterText(), QStringLiteral("1 / 2"));
    journey::key(shown, Qt::Key_Right);
    EXPECT_TRUE(waitUntil([&] { return shown->counterText() == QLatin1String("2 / 2"); }, journey::kWatchdog));
    journey::key(shown, Qt::Key_Left);
    EXPECT_TRUE(waitUntil([&] { return shown->counterText() == QLatin1String("1 / 2"); }, journey::kWatchdog));

    // Zoomed in with the wheel, panned by a drag, reset by its button.
    const QPoint middle = shown->rect().center();
    journey::wheel(shown, middle, QPoint(0, 240));
    ASSERT_GT(shown->zoom(), 1.0);
    const QPointF panBefore = shown->pan();
    QTest::mousePress(shown, Qt::LeftButton, Qt::NoModifier, middle);
    QTest::mouseMove(shown, middle + QPoint(40, 30));
    QTest::mouseRelease(shown, Qt::LeftButton, Qt::NoModifier, middle + QPoint(40, 30));
    EXPECT_NE(shown->pan(), panBefore);
    // A drag of a zoomed picture pans; it does not turn the page.
    EXPECT_EQ(shown->counterText(), QStringLiteral("1 / 2"));
    screenshot(QStringLiteral("gallery_zoomed"));
    journey::click(shown->resetZoomButton());
    EXPECT_EQ(shown->zoom(), 1.0);
    EXPECT_EQ(shown->pan(), QPointF());

    journey::key(shown, Qt::Key_Escape);
    EXPECT_TRUE(journey::waitGone(QStringLiteral("image_preview")));
    EXPECT_NE(journey::visible(QStringLiteral("agent-thread")), nullptr);
}
