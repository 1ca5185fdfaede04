#include "screens/frame/tovira_main_window.h"

#include "support/event_loop.h"
#include "support/widget_test_environment.h"

#include <QtGui/QGuiApplication>
#include <QtGui/QWindow>
#include <QtWidgets/QDialog>

#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace main_window_icon_x11_tests {

// The icon a window carries for the taskbar and the window switcher, as
// another client of the display reads it: the first image's width and
// height, or nothing when the property is empty.
QSize netWmIconOf(quintptr window)
{
    xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
    const char name[] = "_NET_WM_ICON";
    xcb_intern_atom_reply_t *atom =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, std::strlen(name), name), nullptr);
    QSize size;
    if (atom) {
        xcb_get_property_reply_t *reply = xcb_get_property_reply(
            connection,
            xcb_get_property(connection, 0, xcb_window_t(window), atom->atom, XCB_ATOM_CARDINAL, 0, 1 << 20),
            nullptr);
        if (reply && xcb_get_property_value_length(reply) >= int(3 * sizeof(quint32))) {
            const auto *values = static_cast<const quint32 *>(xcb_get_property_value(reply));
            size = QSize(int(values[0]), int(values[1]));
        }
        std::free(reply);
        std::free(atom);
    }
    xcb_disconnect(connection);
    return size;
}

// The main window and a dialog over it both show the application's icon
// in the taskbar, not the window system's generic one.
TEST(MainWindowOnX11, MainWindowAndItsDialogsCarryTheApplicationIcon)
{
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    ToviraMainWindow window(MainWindowProfile::desktop, false);
    window.showAndFocus();
    ASSERT_TRUE(waitUntil([&] { return window.windowHandle() && window.windowHandle()->isExposed(); }));
    QSize icon;
    EXPECT_TRUE(waitUntil([&] {
        icon = netWmIconOf(window.winId());
        return !icon.isEmpty();
    })) << "no _NET_WM_ICON on the main window";

    QDialog dialog(&window);
    dialog.show();
    ASSERT_TRUE(waitUntil([&] { return dialog.windowHandle() && dialog.windowHandle()->isExposed(); }));
    EXPECT_TRUE(waitUntil([&] { return !netWmIconOf(dialog.winId()).isEmpty(); })) << "no _NET_WM_ICON on a dialog";
}

} // namespace main_window_icon_x11_tests
