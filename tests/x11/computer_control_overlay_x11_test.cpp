/*
 * Checks the computer control bar against a real X server: it must leave the keyboard focus alone,
 * take clicks only on its buttons, and hold the stop key combination while it exists. The tests
 * drive the bar by sending status updates through its channel. They then ask the server for the
 * outcome through X11Observer, whose separate connection sees the state that other programs see,
 * not what Qt believes.
 */
#include "l10n/tovira_localizations_context.h"
#include "platform/overlay_window_platform.h"
#include "screens/overlay/computer_control_overlay_window.h"

#include "support/event_loop.h"
#include "support/widget_test_environment.h"

#include <QtGui/QGuiApplication>
#include <QtGui/QWindow>
#include <QtWidgets/QLineEdit>

#include <xcb/shape.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace overlay_x11_tests {

// A second client of the display, to look at the bar as other programs do.
class X11Observer {
public:
    X11Observer()
        : m_connection(xcb_connect(nullptr, nullptr))
    {
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
    }
    ~X11Observer() { xcb_disconnect(m_connection); }

    // The rectangles of the window that accept pointer input, relative to the window. An empty
    // list means that clicks pass through everywhere, and is also the result when the request
    // fails.
    QList<QRect> inputShape(quintptr window)
    {
        QList<QRect> shape;
        xcb_shape_get_rectangles_reply_t *reply = xcb_shape_get_rectangles_reply(
            m_connection, xcb_shape_get_rectangles(m_connection, xcb_window_t(window), XCB_SHAPE_SK_INPUT), nullptr);
        if (!reply)
            return shape;
        const xcb_rectangle_t *rects = xcb_shape_get_rectangles_rectangles(reply);
        for (int i = 0; i < xcb_shape_get_rectangles_rectangles_length(reply); ++i)
            shape << QRect(rects[i].x, rects[i].y, rects[i].width, rects[i].height);
        std::free(reply);
        // Sorted from left to right so that the comparison with a written list does not depend on
        // the server's order.
        std::sort(shape.begin(), shape.end(), [](const QRect &a, const QRect &b) { return a.x() < b.x(); });
        return shape;
    }

    // Gives XCB_WINDOW_NONE when no reply arrives.
    xcb_window_t focus()
    {
        xcb_get_input_focus_reply_t *reply =
            xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr);
        const xcb_window_t window = reply ? reply->focus : xcb_window_t(XCB_WINDOW_NONE);
        std::free(reply);
        return window;
    }

    // Whether this client may grab Ctrl+Alt+Shift+Esc: not while another
    // holds it.
    bool canGrabStopKey()
    {
        xcb_key_symbols_t *symbols = xcb_key_symbols_alloc(m_connection);
        // X grabs work on keycodes, so the key symbol is first looked up in the display's current
        // keyboard mapping.
        xcb_keycode_t *codes = xcb_key_symbols_get_keycode(symbols, 0xff1b);
        const xcb_keycode_t code = codes[0];
        std::free(codes);
        xcb_key_symbols_free(symbols);
        // The server matches the exact set of modifiers. Mod2 is in the mask too, so the probe
        // meets the bar's grab only if the bar also covers the combination with that modifier on.
        const uint16_t modifiers = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_2;
        // The checked form waits for the server's verdict. An error means that the key is taken,
        // no error that this client now holds it.
        xcb_generic_error_t *error = xcb_request_check(
            m_connection, xcb_grab_key_checked(m_connection, 1, m_root, modifiers, code, XCB_GRAB_MODE_ASYNC,
                                               XCB_GRAB_MODE_ASYNC));
        const bool grabbed = !error;
        std::free(error);
        // A successful probe is undone at once, otherwise the observer itself would keep the bar
        // from getting the key.
        if (grabbed)
            xcb_ungrab_key(m_connection, code, m_root, modifiers);
        // The ungrab has no reply to wait for and could stay in the output buffer, so it is pushed
        // out before the bar tries its own grab on another connection.
        xcb_flush(m_connection);
        return grabbed;
    }

private:
    xcb_connection_t *m_connection;
    xcb_window_t m_root = XCB_WINDOW_NONE;
};

QVariantMap x11Update(const QString &status)
{
    return {{QStringLiteral("run_id"), QStringLiteral("run-1")}, {QStringLiteral("status"), status}};
}

TEST(ComputerControlOverlayOnX11, TakesNoFocusAndLetsClicksThroughOutsideItsButtons)
{
    // The observer talks to an X server, so its answers mean nothing if Qt runs on another
    // platform.
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    QLineEdit editor;
    editor.show();
    editor.activateWindow();
    editor.setFocus();
    // The editor must really own the focus before the bar appears; otherwise there would be
    // nothing for the bar to steal.
    ASSERT_TRUE(waitUntil([&] { return editor.windowHandle()->isExposed() && editor.hasFocus(); }));
    X11Observer observer;
    const xcb_window_t focused = observer.focus();

    ComputerControlOverlayChannel channel;
    ToviraLocalizationsContext l10n;
    ComputerControlOverlayWindow bar(channel, l10n, createOverlayWindowPlatform(true));
    channel.invokeOnRunner(QStringLiteral("update"), x11Update(QStringLiteral("controlling")));
    ASSERT_TRUE(waitUntil([&] { return bar.windowHandle() && bar.windowHandle()->isExposed(); }));
    // The two buttons cover x from 278 to 353 and from 362 to 417. The 8 pixels between them are
    // outside the shape, so clicks pass through there as well.
    EXPECT_EQ(observer.inputShape(bar.winId()), (QList<QRect>{QRect(278, 10, 76, 32), QRect(362, 10, 56, 32)}));
    EXPECT_TRUE(editor.hasFocus());
    EXPECT_EQ(observer.focus(), focused);
    EXPECT_NE(observer.focus(), xcb_window_t(bar.winId()));
    saveScreenshot(&bar, QStringLiteral("computer_control_overlay_on_x11"));

    // The shape follows the buttons of each status.
    const struct {
        const char *status;
        QList<QRect> shape;
    } steps[] = {
        {"starting", {QRect(362, 10, 56, 32)}},
        {"stopping", {}},
        {"user_takeover", {QRect(278, 10, 76, 32), QRect(362, 10, 56, 32)}},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.status);
        channel.invokeOnRunner(QStringLiteral("update"), x11Update(QString::fromLatin1(step.status)));
        // Read without waiting, so the new shape has to be at the server by the time the update
        // call returns.
        EXPECT_EQ(observer.inputShape(bar.winId()), step.shape);
    }
    EXPECT_EQ(observer.focus(), focused);
}

TEST(ComputerControlOverlayOnX11, HoldsTheStopHotKeyWhileItLives)
{
    X11Observer observer;
    // Shows that the key is free beforehand, so that the refusal below can be put down to the bar.
    ASSERT_TRUE(observer.canGrabStopKey());
    {
        ComputerControlOverlayChannel channel;
        ToviraLocalizationsContext l10n;
        ComputerControlOverlayWindow bar(channel, l10n, createOverlayWindowPlatform(true));
        channel.invokeOnRunner(QStringLiteral("update"), x11Update(QStringLiteral("controlling")));
        EXPECT_TRUE(bar.hotKeyGrabbed());
        EXPECT_FALSE(observer.canGrabStopKey());

        // A second bar cannot have the keys and keeps its buttons.
        ComputerControlOverlayChannel otherChannel;
        ComputerControlOverlayWindow other(otherChannel, l10n, createOverlayWindowPlatform(true));
        otherChannel.invokeOnRunner(QStringLiteral("update"), x11Update(QStringLiteral("controlling")));
        EXPECT_FALSE(other.hotKeyGrabbed());
        EXPECT_TRUE(other.isVisible());
    }
    // The block has destroyed both bars, so the key must be free again without any explicit
    // release by the test.
    EXPECT_TRUE(observer.canGrabStopKey());
}

} // namespace overlay_x11_tests
