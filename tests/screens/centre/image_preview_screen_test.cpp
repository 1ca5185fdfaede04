/*
 * Tests the image preview screen with its network and clipboard replaced by in-memory services.
 * The rig opens a gallery, and the screen then takes each picture from a local file, a loader of
 * the item's own or a fetch by URL, ending as shown or broken. Paging, zooming and copying are
 * then driven on the live widget. Answers have to be set before open(), because it waits for the
 * first page to finish loading.
 */
#include "screens/centre/image_preview_screen.h"

#include "core/errors.h"
#include "core/virtual_clock.h"
#include "l10n/tovira_localizations_context.h"
#include "support/event_loop.h"
#include "support/png_fixture.h"
#include "support/temp_dir.h"
#include "support/widget_test_environment.h"

#include <QtCore/QBuffer>
#include <QtWidgets/QApplication>
#include <QtWidgets/QToolButton>

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

namespace {

ImagePreviewItem galleryItem(const QString &url, HttpHeaders headers = {})
{
    return ImagePreviewItem{url, QStringLiteral("desktop_img_") + url.section(QLatin1Char('/'), -1), std::nullopt,
                            std::move(headers), {}};
}

// A gallery whose network answers by URL (absent: HTTP 404) and whose
// clipboard the test reads.
struct GalleryRig {
    VirtualClock clock;
    ToviraLocalizationsContext l10n;
    std::map<QString, QByteArray> answers;
    QList<std::pair<QString, HttpHeaders>> fetches;
    QList<QByteArray> copied;
    // Declared last so that it is destroyed before the clock, the texts and the lists its services
    // write to.
    std::unique_ptr<ImagePreviewScreen> screen;

    void open(QList<ImagePreviewItem> items, qint64 start)
    {
        ImagePreviewServices services;
        services.fetchUrl = [this](QString url, HttpHeaders headers) -> QCoro::Task<QByteArray> {
            fetches << std::make_pair(url, headers);
            const auto found = answers.find(url);
            if (found == answers.end())
                throw HttpError(404, QStringLiteral("HTTP 404"));
            // A copy: the coroutine's return moves from what it is given.
            const QByteArray answer = found->second;
            co_return answer;
        };
        services.copyImage = [this](const QByteArray &bytes) { copied << bytes; };
        // The URL and name given here are the screen's own image, which it falls back on when the
        // item list is empty.
        screen = std::make_unique<ImagePreviewScreen>(QStringLiteral("https://x/own"), QStringLiteral("own"),
                                                      std::move(items), start, services, l10n, clock);
        screen->resize(800, 560);
        screen->show();
        settle();
    }
    // Broken ends the wait just as shown does, so callers check which one they got. The pending
    // events are then processed before a test looks at the widgets.
    void settle()
    {
        waitUntil([&] { return screen->pageState() != ImagePreviewScreen::PageState::loading; });
        QApplication::processEvents();
    }
};

TEST(ImagePreviewScreenTest, AGalleryOfOneShowsNoCounterAndNoArrows)
{
    GalleryRig rig;
    rig.answers[QStringLiteral("https://x/own")] = plainPngBytes(64, 48, Qt::red);
    // With no items given, the gallery consists of the screen's own image alone.
    rig.open({}, 0);
    EXPECT_EQ(rig.screen->items().size(), 1);
    EXPECT_EQ(rig.screen->currentItem().name, QStringLiteral("own"));
    EXPECT_TRUE(rig.screen->counterText().isEmpty());
    EXPECT_FALSE(rig.screen->previousArrow()->isVisible());
    EXPECT_FALSE(rig.screen->nextArrow()->isVisible());
    EXPECT_EQ(rig.screen->pageState(), ImagePreviewScreen::PageState::shown);
}

TEST(ImagePreviewScreenTest, StartsAtTheNearestItemPagesWithTheArrowsAndResetsTheZoom)
{
    GalleryRig rig;
    const QList<QColor> colours{QColor(200, 60, 60), QColor(60, 160, 90), QColor(70, 110, 220)};
    QList<ImagePreviewItem> items;
    for (int i = 0; i < 3; ++i) {
        const QString url = QStringLiteral("https://cloud/files/%1").arg(i);
        rig.answers[url] = plainPngBytes(640, 400, colours[i]);
        items << galleryItem(url, {{"Authorization", "Bearer t"}});
    }
    // Start 5 is past the end of three items, so the screen opens at index 2, and the counter,
    // which counts from one, reads "3 / 3".
    rig.open(items, 5);
    EXPECT_EQ(rig.screen->index(), 2);
    EXPECT_EQ(rig.screen->counterText(), QStringLiteral("3 / 3"));
    EXPECT_TRUE(rig.screen->previousArrow()->isVisible());
    EXPECT_FALSE(rig.screen->nextArrow()->isVisible());
    EXPECT_EQ(rig.screen->previousArrow()->toolTip(), QStringLiteral("上一张"));
    EXPECT_EQ(rig.fetches.last().second, (HttpHeaders{{"Authorization", "Bearer t"}})) << "the item's own headers";

    // Zoomed in first, so that the checks after paging prove a real reset of zoom and pan.
    rig.screen->zoomAt(2.0, QPointF(100, 100));
    EXPECT_GT(rig.screen->zoom(), 1.0);
    rig.screen->previousArrow()->click();
    rig.settle();
    EXPECT_EQ(rig.screen->index(), 1);
    EXPECT_EQ(rig.screen->zoom(), 1.0);
    EXPECT_EQ(rig.screen->pan(), QPointF());
    EXPECT_TRUE(rig.screen->nextArrow()->isVisible());
    saveScreenshot(rig.screen.get(), QStringLiteral("image_preview_gallery"));

    // Unlike the start index, a page number out of range is not moved to the nearest item.
    rig.screen->goTo(7);
    EXPECT_EQ(rig.screen->index(), 1) << "out of range: nothing happens";
}

TEST(ImagePreviewScreenTest, CopiesTheShownImageFromItsLoaderOrLocalFile)
{
    GalleryRig rig;
    TempDir dir;
    // The rig has no answer for this URL, so the picture can only come from the disk.
    ImagePreviewItem local = galleryItem(QStringLiteral("https://cloud/unreachable"));
    // The spaces around the path are deliberate: it must be trimmed before the file is opened.
    local.localPath = QStringLiteral("  ") + dir.write(QStringLiteral("a.png"), plainPngBytes(30, 30, Qt::blue)) +
                      QStringLiteral("  ");
    ImagePreviewItem loaded = galleryItem(QStringLiteral("https://cloud/loaded"));
    loaded.loadBytes = []() -> QCoro::Task<QByteArray> { co_return QByteArray("full-size"); };
    rig.open({local, loaded}, 0);
    EXPECT_EQ(rig.screen->pageState(), ImagePreviewScreen::PageState::shown) << "shown from the disk";
    EXPECT_TRUE(rig.fetches.isEmpty()) << "without any fetch";
    waitForTask(rig.screen->copyShownImage());
    ASSERT_EQ(rig.copied.size(), 1);
    // The clipboard gets the file's bytes unchanged, not the picture encoded anew.
    EXPECT_EQ(rig.copied[0], plainPngBytes(30, 30, Qt::blue));
    EXPECT_EQ(rig.screen->message(), QStringLiteral("已复制图片"));

    rig.screen->goTo(1);
    // There is no settle() before this copy. The loader's bytes are not a picture at all, so
    // copying must pass them on without decoding them.
    waitForTask(rig.screen->copyShownImage());
    EXPECT_EQ(rig.copied.last(), QByteArray("full-size"));
}

TEST(ImagePreviewScreenTest, AnUnreachableImageShowsTheBrokenIconAndItsCopyNamesTheStatus)
{
    GalleryRig rig;
    rig.open({galleryItem(QStringLiteral("https://cloud/missing"))}, 0);
    EXPECT_EQ(rig.screen->pageState(), ImagePreviewScreen::PageState::broken);
    waitForTask(rig.screen->copyShownImage());
    EXPECT_TRUE(rig.copied.isEmpty());
    // Two messages in one: the copy's failure wraps the download's, which carries the status the
    // rig throws for an unknown URL.
    EXPECT_EQ(rig.screen->message(), QStringLiteral("复制图片失败: 图片下载失败：HTTP 404"));
    saveScreenshot(rig.screen.get(), QStringLiteral("image_preview_broken"));
}

} // namespace
