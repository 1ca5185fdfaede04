// The frameless main window under a real window manager, driven through
// the X server's own input (xdotool), as a user's mouse reaches it: the
// manager takes the pointer when asked to move or resize the window, which
// input events sent to the toolkit alone never show.

#include "l10n/tovira_localizations_context.h"
#include "screens/frame/tovira_main_window.h"
#include "screens/sign_in/sign_in_window_bar.h"

#include "support/event_loop.h"

#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtGui/QGuiApplication>
#include <QtGui/QMouseEvent>
#include <QtGui/QWindow>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>

namespace window_manager_x11_tests {

using namespace std::chrono_literals;

class WindowManagerOnX11 : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
        if (QStandardPaths::findExecutable(QStringLiteral("openbox")).isEmpty()
            || QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty()
            || QStandardPaths::findExecutable(QStringLiteral("xprop")).isEmpty())
            GTEST_SKIP() << "needs openbox, xdotool and xprop";
        m_manager = std::make_unique<QProcess>();
        m_manager->start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
        ASSERT_TRUE(m_manager->waitForStarted());
        // The manager has taken the screen once it names itself on the root.
        ASSERT_TRUE(waitUntil([] { return supportingWmCheck(); }));
        // It names itself before its event loop runs, and a window mapped in
        // between can stay unmapped for good: it manages windows once a probe
        // of ours shows, asked again until it does.
        QWindow probe;
        probe.resize(10, 10);
        bool managed = false;
        for (int attempt = 0; attempt < 20 && !managed; ++attempt) {
            probe.show();
            managed = waitUntil([&] { return probe.isExposed(); }, 500ms);
            if (!managed)
                probe.hide();
        }
        ASSERT_TRUE(managed) << "the window manager never showed a window";
    }

    void TearDown() override
    {
        if (m_manager) {
            m_manager->terminate();
            m_manager->waitForFinished();
        }
    }

    static int run(const QString &program, const QStringList &arguments, QByteArray *output = nullptr)
    {
        QProcess process;
        process.start(program, arguments);
        if (!process.waitForFinished(10000))
            return -1;
        if (output)
            *output = process.readAllStandardOutput();
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }
    static int xdotool(const QStringList &arguments) { return run(QStringLiteral("xdotool"), arguments); }
    static bool supportingWmCheck()
    {
        QByteArray output;
        return run(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")}, &output) == 0
               && output.contains("window id");
    }
    // Moves the pointer to a point of the widget (screen coordinates) and
    // waits until the window sees it there: while the window manager holds
    // the pointer for a move or resize, no motion reaches the window.
    bool pointAt(QWidget *widget, QPoint at)
    {
        const QPoint global = widget->mapToGlobal(at);
        xdotool({QStringLiteral("mousemove"), QString::number(global.x()), QString::number(global.y())});
        return waitUntil([&] { return m_pointer == global; }, 3s);
    }
    bool mapped(QWidget &window)
    {
        window.show();
        if (!waitUntil([&] { return window.windowHandle() && window.windowHandle()->isExposed(); }, 30s))
            return false;
        m_watcher.reset(new PointerWatcher(&m_pointer));
        window.windowHandle()->installEventFilter(m_watcher.get());
        return true;
    }

    // Notes where the window last saw the pointer.
    class PointerWatcher : public QObject {
    public:
        explicit PointerWatcher(QPoint *pointer)
            : m_pointer(pointer)
        {
        }
        bool eventFilter(QObject *watched, QEvent *event) override
        {
            if (event->type() == QEvent::MouseMove || event->type() == QEvent::MouseButtonPress
                || event->type() == QEvent::MouseButtonRelease)
                *m_pointer = static_cast<QMouseEvent *>(event)->globalPosition().toPoint();
            return QObject::eventFilter(watched, event);
        }

    private:
        QPoint *m_pointer;
    };

    QPoint m_pointer;
    std::unique_ptr<PointerWatcher> m_watcher;
    std::unique_ptr<QProcess> m_manager;
};

// A scroll bar along the window's right border, as the thread's: a drag of
// its thumb and a click on its track scroll, the window keeps its size, and
// the pointer moving on without a button held leaves the border alone.
TEST_F(WindowManagerOnX11, AScrollBarAlongTheBorderScrollsAndNeverResizesTheWindow)
{
    ToviraMainWindow window(MainWindowProfile::desktop, false);
    auto *area = new QScrollArea;
    area->setFrameShape(QFrame::NoFrame);
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto *tall = new QWidget;
    tall->setMinimumSize(400, 6000);
    area->setWidget(tall);
    window.setContent(area);
    window.resize(800, 700);
    ASSERT_TRUE(mapped(window));
    const int width = window.width();
    QScrollBar *bar = area->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);

    // The thumb, pressed inside the window's resize band, dragged down.
    const QPoint thumb(bar->width() - 2, 20);
    ASSERT_TRUE(pointAt(bar, thumb));
    xdotool({QStringLiteral("mousedown"), QStringLiteral("1")});
    for (int step = 1; step <= 5; ++step)
        EXPECT_TRUE(pointAt(bar, thumb + QPoint(0, 30 * step))) << "the drag went to the window manager";
    xdotool({QStringLiteral("mouseup"), QStringLiteral("1")});
    EXPECT_TRUE(waitUntil([&] { return bar->value() > 0; }, 3s)) << "the thumb's drag did not scroll";
    EXPECT_EQ(window.width(), width);

    // A click on the track below the thumb pages down.
    const int dragged = bar->value();
    ASSERT_TRUE(pointAt(bar, QPoint(bar->width() - 2, bar->height() - 10)));
    xdotool({QStringLiteral("click"), QStringLiteral("1")});
    EXPECT_TRUE(waitUntil([&] { return bar->value() > dragged; }, 3s)) << "the click on the track did not page";

    // The pointer moves on with no button held: nothing follows it.
    EXPECT_TRUE(pointAt(bar, QPoint(-200, bar->height() / 2))) << "the window manager holds the pointer";
    EXPECT_TRUE(pointAt(bar, QPoint(-300, bar->height() / 2)));
    EXPECT_EQ(window.width(), width) << "the border follows the pointer";
}

// A click on the window's right border is a press and a release: no resize
// outlives it.
TEST_F(WindowManagerOnX11, AClickOnTheBorderEndsWithItsRelease)
{
    ToviraMainWindow window(MainWindowProfile::desktop, false);
    window.setContent(new QWidget);
    window.resize(800, 700);
    ASSERT_TRUE(mapped(window));
    const int width = window.width();
    ASSERT_TRUE(pointAt(&window, QPoint(window.width() - 2, window.height() / 2)));
    xdotool({QStringLiteral("click"), QStringLiteral("1")});
    EXPECT_TRUE(pointAt(&window, QPoint(width - 150, window.height() / 2))) << "the window manager holds the pointer";
    EXPECT_TRUE(pointAt(&window, QPoint(width - 250, window.height() / 2)));
    EXPECT_EQ(window.width(), width) << "the border follows the pointer after the click";
}

// A double click on the empty part of the window's own title strip
// maximises the window: the first click hands nothing to the manager.
TEST_F(WindowManagerOnX11, ADoubleClickOnTheTitleStripMaximises)
{
    ToviraLocalizationsContext l10n;
    ToviraMainWindow window(MainWindowProfile::desktop, false);
    auto *content = new QWidget;
    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *strip = new SignInWindowBar(l10n);
    layout->addWidget(strip);
    layout->addStretch(1);
    window.setContent(content);
    window.resize(800, 700);
    ASSERT_TRUE(mapped(window));

    ASSERT_TRUE(pointAt(strip, QPoint(200, strip->height() / 2)));
    xdotool({QStringLiteral("click"), QStringLiteral("--repeat"), QStringLiteral("2"), QStringLiteral("--delay"),
             QStringLiteral("80"), QStringLiteral("1")});
    EXPECT_TRUE(waitUntil([&] { return window.isMaximized(); }, 5s)) << "the double click did not maximise";
}

} // namespace window_manager_x11_tests
