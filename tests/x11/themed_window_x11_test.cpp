#include "theme/tovira_desktop_theme.h"
#include "theme/tovira_icons.h"

#include "support/event_loop.h"
#include "support/widget_test_environment.h"

#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtGui/QWindow>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMenu>
#include <QtWidgets/QPushButton>

#include <gtest/gtest.h>

namespace themed_window_x11_tests {

// On a real X server: the platform is xcb, and what the window system
// composes matches what the offscreen tests assert on their own.
TEST(ThemedWindowOnX11, MenuAndWindowDrawInTheThemeOnTheScreen)
{
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    QWidget window;
    window.setWindowIcon(toviraAppIcon());
    window.resize(320, 200);
    auto *button = new QPushButton(QStringLiteral("显示窗口"), &window);
    button->move(20, 20);
    window.show();
    ASSERT_TRUE(waitUntil([&] { return window.isVisible() && window.windowHandle() && window.windowHandle()->isExposed(); }));
    EXPECT_FALSE(window.windowIcon().isNull());

    QMenu menu;
    QAction *action = menu.addAction(QStringLiteral("退出"));
    menu.popup(window.mapToGlobal(QPoint(40, 80)));
    ASSERT_TRUE(waitUntil([&] { return menu.isVisible(); }));
    EXPECT_GE(menu.actionGeometry(action).height(), 42);
    // The server shows the menu's face once the menu has painted and the
    // window system has composed it: white inside its border and padding.
    QColor face;
    const bool painted = waitUntil([&] {
        const QImage screen = menu.screen()->grabWindow(0, menu.x(), menu.y(), menu.width(), menu.height()).toImage();
        face = screen.isNull() ? QColor() : screen.pixelColor(3, menu.height() / 2);
        return face == QColor(Qt::white);
    });
    EXPECT_TRUE(painted) << face.name().toStdString();
    saveScreenshot(&menu, QStringLiteral("menu_on_x11"));
    menu.close();
}

} // namespace themed_window_x11_tests
