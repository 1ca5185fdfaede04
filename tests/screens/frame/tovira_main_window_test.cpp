/*
 * Checks the main window's start-up state for each profile, its signals around painting and
 * closing, and the geometry rules behind drops, border resizing and screen fitting. The first two
 * tests show real windows and read their visibility and signal counts. The drop and resize helpers
 * are static and take plain values, while fitWithin() is called on a window that has not been
 * shown.
 */
#include "screens/frame/tovira_main_window.h"

#include "support/event_loop.h"

#include <QtCore/QUrl>
#include <QtGui/QCloseEvent>

#include <gtest/gtest.h>

namespace {

TEST(ToviraMainWindowTest, TheDesktopProfileIsCentredFramelessAndInterceptsClosing)
{
    ToviraMainWindow window(MainWindowProfile::desktop, false);
    EXPECT_EQ(window.size(), QSize(1000, 700));
    EXPECT_EQ(window.minimumHeight(), 620);
    EXPECT_EQ(window.minimumWidth(), 0);
    EXPECT_EQ(window.windowTitle(), "Tovira");
    EXPECT_TRUE(window.windowFlags().testFlag(Qt::FramelessWindowHint));

    int closeRequests = 0;
    int firstFrames = 0;
    QObject::connect(&window, &ToviraMainWindow::closeRequested, [&] { ++closeRequests; });
    QObject::connect(&window, &ToviraMainWindow::firstFramePainted, [&] { ++firstFrames; });
    window.showAndFocus();
    ASSERT_TRUE(waitUntil([&] { return firstFrames == 1; }));
    // Asks for more painting, so that the final count of 1 proves the signal comes once per window
    // and not once per paint.
    window.update();
    window.repaint();

    // QWidget::close() returns false when the close event is refused, so this attempt only raises
    // closeRequested. After allowClose() the same call hides the window without a second request.
    EXPECT_FALSE(window.close());
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(closeRequests, 1);
    window.allowClose();
    EXPECT_TRUE(window.close());
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(closeRequests, 1);
    EXPECT_EQ(firstFrames, 1);
}

TEST(ToviraMainWindowTest, AHeadlessRunAndACloudMachineStayHiddenWhateverShowsThem)
{
    ToviraMainWindow headless(MainWindowProfile::desktop, true);
    headless.show();
    // A plain show() may need the event loop before the window is hidden again, hence the wait;
    // showAndFocus() must already leave it hidden on return.
    ASSERT_TRUE(waitUntil([&] { return !headless.isVisible(); }));
    headless.showAndFocus();
    EXPECT_FALSE(headless.isVisible());

    ToviraMainWindow cloud(MainWindowProfile::cloudMachine, false);
    EXPECT_EQ(cloud.size(), QSize(1, 1));
    EXPECT_EQ(cloud.windowTitle(), "Tovira Cloud Runtime");
    EXPECT_TRUE(cloud.windowFlags().testFlag(Qt::Tool));
    cloud.showAndFocus();
    EXPECT_FALSE(cloud.isVisible());
    // Its close is not intercepted.
    EXPECT_TRUE(cloud.close());
}

TEST(ToviraMainWindowTest, ADropKeepsLocalFilesInOrderAndGivesTheDropPointInDevicePixels)
{
    const QList<QUrl> urls{QUrl::fromLocalFile(QStringLiteral("/tmp/b.txt")), QUrl(QStringLiteral("https://x.y/z")),
                           QUrl::fromLocalFile(QStringLiteral("/tmp/a b.png"))};
    // The https URL is dropped and the files keep their order, unsorted. The point is multiplied
    // by the scale: 10.5 x 1.5 = 15.75 and 20 x 1.5 = 30.
    EXPECT_EQ(ToviraMainWindow::fileDropFrom(urls, QPointF(10.5, 20), 1.5),
              (FileDrop{{QStringLiteral("/tmp/b.txt"), QStringLiteral("/tmp/a b.png")}, 15.75, 30}));
    EXPECT_EQ(ToviraMainWindow::fileDropFrom({}, QPointF(3, 4), 1), (FileDrop{{}, 3, 4}));
}

} // namespace

TEST(ToviraMainWindowTest, TheSixPixelBorderResizesFromItsEdgesAndCorners)
{
    struct EdgeCase {
        QPointF at;
        Qt::Edges edges;
    };
    const QSize size(1000, 700);
    // The border is half-open: x below 6 is left, and x from 1000 - 6 = 994 on is right, so 6 and
    // 993.9 give no edge.
    for (const EdgeCase &row : {EdgeCase{{500, 350}, {}}, EdgeCase{{0, 350}, Qt::LeftEdge},
                                EdgeCase{{5.9, 350}, Qt::LeftEdge}, EdgeCase{{6, 350}, {}},
                                EdgeCase{{994, 350}, Qt::RightEdge}, EdgeCase{{993.9, 350}, {}},
                                EdgeCase{{500, 2}, Qt::TopEdge}, EdgeCase{{500, 699}, Qt::BottomEdge},
                                EdgeCase{{1, 1}, Qt::LeftEdge | Qt::TopEdge},
                                EdgeCase{{999, 699}, Qt::RightEdge | Qt::BottomEdge}})
        EXPECT_EQ(ToviraMainWindow::resizeEdgesAt(row.at, size), row.edges) << row.at.x() << "," << row.at.y();
}

// A small or scaled screen (1600 x 1000 at a scale of 2 leaves 800 x 500
// logical pixels, less a panel) holds the whole window, its title bar
// first, and a minimum height it can show.
TEST(ToviraMainWindowTest, TheWindowFitsTheScreensAvailableArea)
{
    struct FitCase {
        QRect available;
        QRect geometry;
        int minimumHeight;
    };
    // A window that fits is centred: (1920 - 1000) / 2 = 460. Otherwise each side shrinks to the
    // area, and the minimum height drops only when the area is under 620. On the screen left of
    // the origin, x is -1139 and not -1140, matching integer halving of QRect's inclusive edges,
    // which rounds towards zero.
    for (const FitCase &row : {FitCase{{0, 0, 1920, 1040}, {460, 170, 1000, 700}, 620},
                               FitCase{{0, 0, 800, 476}, {0, 0, 800, 476}, 476},
                               FitCase{{0, 24, 800, 476}, {0, 24, 800, 476}, 476},
                               FitCase{{1600, 0, 1200, 640}, {1700, 0, 1000, 640}, 620},
                               FitCase{{-1280, 0, 1280, 1024}, {-1139, 162, 1000, 700}, 620}}) {
        ToviraMainWindow window(MainWindowProfile::desktop, false);
        window.fitWithin(row.available);
        EXPECT_EQ(window.geometry(), row.geometry) << row.available.width() << "x" << row.available.height();
        EXPECT_EQ(window.minimumHeight(), row.minimumHeight) << row.available.height();
        EXPECT_TRUE(row.available.contains(window.geometry())) << row.available.width();
    }
}
