/*
 * Drives the computer control overlay from both ends: updates go in through the channel as a
 * runner call, and the actions the window sends back are collected by the application handler. A
 * recording platform replaces the windowing system, so input regions can be read and the stop hot
 * key fired by hand. The tests cover texts, buttons and clicks for each status, label widths,
 * hiding, placement and painted colours.
 */
#include "screens/overlay/computer_control_overlay_window.h"

#include "l10n/tovira_localizations_context.h"
#include "platform/overlay_window_platform.h"
#include "theme/tovira_overlay_theme.h"

#include "support/event_loop.h"
#include "support/widget_test_environment.h"

#include <QtGui/QFontMetrics>
#include <QtGui/QImage>
#include <QtCore/QCoreApplication>
#include <QtGui/QMouseEvent>

#include <gtest/gtest.h>

namespace overlay_window_tests {

using Answer = ComputerControlOverlayChannel::Answer;

// Records what the bar asks of the windowing system; the hot key fires on
// demand.
class RecordingOverlayPlatform final : public OverlayWindowPlatform {
public:
    std::optional<OverlayPoint> activeWindowCentre() override { return std::nullopt; }
    // Stores one list per call, empty ones included, so the last entry is the region now in force.
    bool setInputRegion(std::uintptr_t, const std::vector<OverlayRect> &rectangles) override
    {
        QList<QRect> region;
        for (const OverlayRect &rect : rectangles)
            region << QRect(rect.x, rect.y, rect.width, rect.height);
        regions->append(region);
        return true;
    }
    bool grabStopHotKey(std::function<void()> pressed) override
    {
        *hotKey = std::move(pressed);
        return true;
    }
    // Empties the stored function, so a released hot key tests false and cannot be called.
    void releaseStopHotKey() override { *hotKey = nullptr; }

    // Shared because the window takes ownership of this object: the fixture keeps its own pointers
    // to the same records.
    std::shared_ptr<QList<QList<QRect>>> regions = std::make_shared<QList<QList<QRect>>>();
    std::shared_ptr<std::function<void()>> hotKey = std::make_shared<std::function<void()>>();
};

// The detail text matches none of the expected status texts, so a bar that displayed it would fail
// the status test.
QVariantMap overlayUpdate(const QString &runId, const QString &status)
{
    return {{QStringLiteral("run_id"), runId}, {QStringLiteral("status"), status},
            {QStringLiteral("detail"), QStringLiteral("anything at all")}};
}

class ComputerControlOverlayWindowTest : public ::testing::Test {
protected:
    ComputerControlOverlayWindowTest()
    {
        // The pointers must be copied before the platform is moved into the window, since the
        // local is null afterwards.
        auto recording = std::make_unique<RecordingOverlayPlatform>();
        regions = recording->regions;
        hotKey = recording->hotKey;
        window = std::make_unique<ComputerControlOverlayWindow>(channel, l10n, std::move(recording));
        // Each call is kept as "method run_id action", for example "action run-1 stop"; keys
        // missing from the map become empty strings.
        channel.setApplicationHandler([this](const QString &method, const QVariant &arguments) {
            const QVariantMap map = arguments.toMap();
            sent << method + u' ' + map.value(QStringLiteral("run_id")).toString() + u' '
                    + map.value(QStringLiteral("action")).toString();
        });
    }

    Answer show(const QString &status, const QString &runId = QStringLiteral("run-1"))
    {
        return channel.invokeOnRunner(QStringLiteral("update"), overlayUpdate(runId, status));
    }

    // Sends only the release, straight to the widget. This bypasses the input region, so a click
    // outside the buttons does arrive and the window itself has to ignore it.
    void clickAt(QPoint point)
    {
        QMouseEvent release(QEvent::MouseButtonRelease, QPointF(point), window->mapToGlobal(QPointF(point)),
                            Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(window.get(), &release);
    }

    ComputerControlOverlayChannel channel;
    ToviraLocalizationsContext l10n;
    // Declared after channel and l10n, so it is destroyed before them.
    std::unique_ptr<ComputerControlOverlayWindow> window;
    std::shared_ptr<QList<QList<QRect>>> regions;
    std::shared_ptr<std::function<void()>> hotKey;
    QStringList sent;
};

struct OverlayStatusCase {
    const char *status;
    const char *text;
    bool takeOver;
    // Read only when takeOver is true; the same button sends "takeover" or "resume" depending on
    // the status.
    const char *takeOverAction;
    bool stop;
};

class OverlayStatus : public ComputerControlOverlayWindowTest,
                      public ::testing::WithParamInterface<OverlayStatusCase> {};

TEST_P(OverlayStatus, ShowsItsTextAndButtonsAndLetsClicksThroughElsewhere)
{
    const OverlayStatusCase &c = GetParam();
    EXPECT_EQ(show(QString::fromUtf8(c.status)), Answer::success);
    ASSERT_TRUE(window->isVisible());
    EXPECT_EQ(window->statusText(), QString::fromUtf8(c.text));
    EXPECT_EQ(window->size(), QSize(430, 52));
    EXPECT_EQ(!window->takeOverRect().isEmpty(), c.takeOver);
    EXPECT_EQ(!window->stopRect().isEmpty(), c.stop);
    // The region must be exactly the visible buttons, take-over first; for "stopping" that is an
    // empty list.
    QList<QRect> buttons;
    if (c.takeOver)
        buttons << QRect(278, 10, 76, 32);
    if (c.stop)
        buttons << QRect(362, 10, 56, 32);
    EXPECT_EQ(regions->last(), buttons);

    // The probes sit on the rectangle limits: 278 + 76 = 354 is the first column past the
    // take-over button, while 362 + 56 - 1 = 417 and 10 + 32 - 1 = 41 are still inside stop.
    clickAt(QPoint(278, 10));  // the take-over button's first pixel
    clickAt(QPoint(417, 41));  // the stop button's last pixel
    clickAt(QPoint(354, 20));  // just right of the take-over button
    clickAt(QPoint(100, 26));  // the status text
    // Built in click order. The last two clicks must add nothing, and neither must a click where
    // this status has no button.
    QStringList expected;
    if (c.takeOver)
        expected << QStringLiteral("action run-1 ") + QString::fromUtf8(c.takeOverAction);
    if (c.stop)
        expected << QStringLiteral("action run-1 stop");
    EXPECT_EQ(sent, expected);

    saveScreenshot(window.get(), QStringLiteral("computer_control_overlay_") + QString::fromUtf8(c.status));
}

// "paused_by_cloud" shares its text with "controlling" but offers no take-over. The closing lambda
// names each test after its status, so statuses must be unique and valid in a test name.
INSTANTIATE_TEST_SUITE_P(Cases, OverlayStatus, ::testing::Values(
    OverlayStatusCase{"starting", "正在准备电脑控制...", false, "", true},
    OverlayStatusCase{"controlling", "AI 正在操控电脑...", true, "takeover", true},
    OverlayStatusCase{"awaiting_confirmation", "等待你在会话中确认...", false, "", true},
    OverlayStatusCase{"user_takeover", "控制权在你手中", true, "resume", true},
    OverlayStatusCase{"stopping", "正在停止...", false, "", false},
    OverlayStatusCase{"paused_by_cloud", "AI 正在操控电脑...", false, "", true}),
    [](const auto &info) { return std::string(info.param.status); });

// The bar's buttons have a fixed size: in either language each label fits
// its button whole, as the bar draws it.
TEST_F(ComputerControlOverlayWindowTest, EachButtonsLabelFitsItsButtonInEitherLanguage)
{
    namespace look = tovira_overlay_theme;
    // Builds the font from the theme constants, with the default family as fallback, so that the
    // widths measured are those of the bar's own text.
    QFont font;
    font.setFamilies({QString::fromLatin1(look::kFontFamily), font.family()});
    font.setPixelSize(look::kFontPixelSize);
    font.setWeight(QFont::Weight(look::kFontWeight));
    const QFontMetrics metrics(font);
    constexpr int kPadding = 4;
    for (const ToviraLocalizations &language : {ToviraLocalizations(), ToviraLocalizations::english()}) {
        l10n.setLocalizations(language);
        // These are the two statuses with a take-over button, and each gives it a different
        // action, so both labels are measured.
        for (const QString &status : {QStringLiteral("controlling"), QStringLiteral("user_takeover")}) {
            ASSERT_EQ(show(status), Answer::success);
            const QString label = window->takeOverLabel();
            EXPECT_LE(metrics.horizontalAdvance(label), look::kTakeOverButton.width() - kPadding)
                << label.toStdString();
        }
        const QString stop = l10n.tr(QStringLiteral("停止"));
        EXPECT_LE(metrics.horizontalAdvance(stop), look::kStopButton.width() - kPadding) << stop.toStdString();
    }
}

TEST_F(ComputerControlOverlayWindowTest, HidingForgetsTheRunSoTheHotKeySendsNothing)
{
    show(QStringLiteral("controlling"));
    // Showing a run must have installed the hot key; calling an empty std::function would throw.
    ASSERT_TRUE(*hotKey);
    (*hotKey)();
    EXPECT_EQ(sent, QStringList{QStringLiteral("action run-1 stop")});

    struct Case {
        const char *name;
        QString method;
        QVariant arguments;
        Answer answer;
        bool visible;
    };
    // The rows run in order on one window and build on each other: the first expects the bar still
    // visible from the call above, and "close" expects it visible from the row before.
    const Case cases[] = {
        {"not a map changes nothing", QStringLiteral("update"), QStringLiteral("run-2"), Answer::success, true},
        {"empty run id hides", QStringLiteral("update"), overlayUpdate(QString(), QStringLiteral("controlling")),
         Answer::success, false},
        {"shown again", QStringLiteral("update"), overlayUpdate(QStringLiteral("run-1"), QStringLiteral("controlling")),
         Answer::success, true},
        {"other methods are not implemented", QStringLiteral("close"), QVariant(), Answer::notImplemented, true},
        {"hide", QStringLiteral("hide"), QVariant(), Answer::success, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(channel.invokeOnRunner(c.method, c.arguments), c.answer);
        EXPECT_EQ(window->isVisible(), c.visible);
    }
    (*hotKey)();
    // The hot key was still callable after hiding, yet the count stays at 1 because no run is left
    // to stop.
    EXPECT_EQ(sent.size(), 1);
    EXPECT_TRUE(window->runId().isEmpty());
}

TEST_F(ComputerControlOverlayWindowTest, GoesToTheTopCentreOfTheWorkArea)
{
    struct Case {
        QRect workArea;
        QPoint expected;
    };
    // x is the left edge plus half the spare width, (1920 - 430) / 2 = 745, and y is the top plus
    // 14. One spare pixel rounds down to 0. An area narrower than the bar would give -300 - 15 =
    // -315, so x is held at the left edge, -300.
    const Case cases[] = {
        {QRect(0, 0, 1920, 1040), QPoint(745, 14)},
        {QRect(1920, 40, 1280, 984), QPoint(1920 + 425, 54)},
        {QRect(0, 0, 431, 600), QPoint(0, 14)},
        {QRect(10, 0, 430, 600), QPoint(10, 14)},
        {QRect(-300, 5, 400, 600), QPoint(-300, 19)},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ComputerControlOverlayWindow::placementIn(c.workArea), c.expected) << c.workArea.width();
}

TEST_F(ComputerControlOverlayWindowTest, PaintsThePartsColoursWhereTheButtonsAre)
{
    show(QStringLiteral("controlling"));
    // grab() renders the widget itself, whatever covers it on screen. The last two samples lie 4
    // pixels inside the top left corners of the buttons, (278, 10) and (362, 10); image pixels
    // match widget coordinates at a device pixel ratio of 1.
    const QImage image = window->grab().toImage();
    EXPECT_EQ(image.pixelColor(200, 4), QColor(250, 250, 248));
    EXPECT_EQ(image.pixelColor(20, 26), QColor(47, 117, 82));
    EXPECT_EQ(image.pixelColor(282, 14), QColor(232, 237, 233));
    EXPECT_EQ(image.pixelColor(366, 14), QColor(242, 233, 231));
}

} // namespace overlay_window_tests
