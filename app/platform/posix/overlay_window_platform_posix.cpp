/*
 * Talks to the X server over xcb to find the active window's centre, limit where a window takes
 * input, and hold a global stop key. Queries and checked requests wait for the server's answer,
 * while key events arrive through a socket notifier that runs readEvents() from the Qt event loop.
 * The grab and the events share m_keycode, m_pressed and m_held: grabbing fills them, releasing
 * clears them, and reading events compares against them. Where no X connection can be had, the
 * factory hands out NoOverlayWindowPlatform instead.
 */
#include "platform/overlay_window_platform.h"

#include <QtCore/QSocketNotifier>

#include <xcb/shape.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr xcb_keysym_t kOverlayEscapeKeysym = 0xff1b;
constexpr uint16_t kOverlayStopModifiers = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_SHIFT;

// An own connection to the X server: shapes and grabs apply to any window of
// the display, and the hot key's events come to the connection that grabbed
// it, read here from the event loop.
class X11OverlayWindowPlatform final : public OverlayWindowPlatform {
public:
    explicit X11OverlayWindowPlatform(xcb_connection_t *connection, int screenNumber)
        : m_connection(connection)
    {
        xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
        // xcb_connect gave the number of the default screen; its root window is where the active
        // window is looked up and the key is grabbed.
        for (int i = 0; i < screenNumber && screens.rem; ++i)
            xcb_screen_next(&screens);
        m_root = screens.data->root;
        m_notifier = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(connection), QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(), [this] { readEvents(); });
    }

    ~X11OverlayWindowPlatform() override
    {
        // The order matters: ungrabbing needs the connection, and the notifier must stop watching
        // the socket before disconnecting closes it.
        releaseStopHotKey();
        m_notifier.reset();
        xcb_disconnect(m_connection);
    }

    std::optional<OverlayPoint> activeWindowCentre() override
    {
        const xcb_atom_t active = atom("_NET_ACTIVE_WINDOW");
        if (active == XCB_ATOM_NONE)
            return std::nullopt;
        xcb_get_property_reply_t *property = xcb_get_property_reply(
            m_connection, xcb_get_property(m_connection, 0, m_root, active, XCB_ATOM_WINDOW, 0, 1), nullptr);
        xcb_window_t window = XCB_WINDOW_NONE;
        // Type and length are checked before the value is read, because the property may be absent
        // or hold something else.
        if (property && property->type == XCB_ATOM_WINDOW && xcb_get_property_value_length(property) >= 4)
            window = *static_cast<xcb_window_t *>(xcb_get_property_value(property));
        std::free(property);
        if (window == XCB_WINDOW_NONE)
            return std::nullopt;
        xcb_get_geometry_reply_t *geometry =
            xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, window), nullptr);
        if (!geometry)
            return std::nullopt;
        const int width = geometry->width;
        const int height = geometry->height;
        std::free(geometry);
        // A window's geometry is relative to its parent, which may be a window manager's frame, so
        // its corner is translated to root coordinates.
        xcb_translate_coordinates_reply_t *origin = xcb_translate_coordinates_reply(
            m_connection, xcb_translate_coordinates(m_connection, window, m_root, 0, 0), nullptr);
        if (!origin)
            return std::nullopt;
        // A window of 800 by 600 with its corner at 100, 50 has its centre at 500, 350.
        const OverlayPoint centre{origin->dst_x + width / 2, origin->dst_y + height / 2};
        std::free(origin);
        return centre;
    }

    // Replaces the whole input shape of the window. Input outside the rectangles goes to whatever
    // lies beneath, so an empty list lets all of it through. Positions must fit signed and sizes
    // unsigned 16-bit values.
    bool setInputRegion(std::uintptr_t window, const std::vector<OverlayRect> &rectangles) override
    {
        std::vector<xcb_rectangle_t> shape;
        for (const OverlayRect &rect : rectangles)
            shape.push_back(xcb_rectangle_t{int16_t(rect.x), int16_t(rect.y), uint16_t(rect.width),
                                            uint16_t(rect.height)});
        const xcb_void_cookie_t cookie =
            xcb_shape_rectangles_checked(m_connection, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT,
                                         XCB_CLIP_ORDERING_UNSORTED, xcb_window_t(window), 0, 0,
                                         uint32_t(shape.size()), shape.data());
        xcb_generic_error_t *error = xcb_request_check(m_connection, cookie);
        std::free(error);
        return !error;
    }

    bool grabStopHotKey(std::function<void()> pressed) override
    {
        // Only one grab is held at a time; a new one drops the old, even if it then fails.
        releaseStopHotKey();
        xcb_key_symbols_t *symbols = xcb_key_symbols_alloc(m_connection);
        xcb_keycode_t *codes = symbols ? xcb_key_symbols_get_keycode(symbols, kOverlayEscapeKeysym) : nullptr;
        // The list ends with XCB_NO_SYMBOL, so an empty one gives that value too. If several keys
        // carry the symbol, the first is used.
        const xcb_keycode_t code = codes ? codes[0] : XCB_NO_SYMBOL;
        std::free(codes);
        if (symbols)
            xcb_key_symbols_free(symbols);
        if (code == XCB_NO_SYMBOL)
            return false;
        // Caps Lock and Num Lock (Mod2 on every common layout) change the
        // modifier state, so each combination with them is grabbed as well.
        const uint16_t locks[] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2, XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};
        bool grabbed = true;
        for (const uint16_t lock : locks) {
            xcb_generic_error_t *error = xcb_request_check(
                m_connection, xcb_grab_key_checked(m_connection, 1, m_root, uint16_t(kOverlayStopModifiers | lock), code,
                                                   XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
            // A grab fails when another client already holds the same combination; one failure
            // makes the whole attempt fail.
            grabbed = grabbed && !error;
            std::free(error);
        }
        // Set before the result is checked, since releaseStopHotKey() does nothing without a key
        // code and must undo the grabs that did succeed.
        m_keycode = code;
        if (!grabbed) {
            releaseStopHotKey();
            return false;
        }
        m_pressed = std::move(pressed);
        return true;
    }

    void releaseStopHotKey() override
    {
        if (m_keycode == XCB_NO_SYMBOL)
            return;
        // Must list the same combinations as grabStopHotKey(), or some would stay grabbed.
        const uint16_t locks[] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2, XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};
        for (const uint16_t lock : locks)
            xcb_ungrab_key(m_connection, m_keycode, m_root, uint16_t(kOverlayStopModifiers | lock));
        // xcb only buffers the requests above; without the flush the key could stay taken from
        // other programs.
        xcb_flush(m_connection);
        m_keycode = XCB_NO_SYMBOL;
        m_pressed = nullptr;
        m_held = false;
    }

private:
    xcb_atom_t atom(const char *name)
    {
        // The 1 asks only for an atom that already exists, so an unknown name yields XCB_ATOM_NONE
        // instead of creating one.
        xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(
            m_connection, xcb_intern_atom(m_connection, 1, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t found = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return found;
    }

    // Drains every event at hand on each wake-up, since one readable signal may stand for several
    // events.
    void readEvents()
    {
        xcb_generic_event_t *pending = nullptr;
        while (xcb_generic_event_t *event = pending ? std::exchange(pending, nullptr) : xcb_poll_for_event(m_connection)) {
            // The top bit marks events sent by another client and is masked off to leave the type.
            const uint8_t type = event->response_type & 0x7f;
            if (type == XCB_KEY_PRESS) {
                const auto *press = reinterpret_cast<xcb_key_press_event_t *>(event);
                // Auto-repeat sends further presses while the key is held;
                // only the first one counts.
                if (press->detail == m_keycode && !m_held) {
                    m_held = true;
                    if (m_pressed) {
                        // Called through a copy, because the callback may release the hot key,
                        // which clears m_pressed while it is still running.
                        const std::function<void()> pressed = m_pressed;
                        pressed();
                    }
                }
            } else if (type == XCB_KEY_RELEASE) {
                const auto *release = reinterpret_cast<xcb_key_release_event_t *>(event);
                // An auto-repeat release comes with a press of the same time
                // right after it: the key is still held then.
                xcb_generic_event_t *next = xcb_poll_for_queued_event(m_connection);
                // A release at time 5000 followed by a press of the same key at 5000 is a repeat,
                // so m_held stays true; with a later time, or no queued event, the key was let go.
                const bool repeat = next && (next->response_type & 0x7f) == XCB_KEY_PRESS
                    && reinterpret_cast<xcb_key_press_event_t *>(next)->time == release->time
                    && reinterpret_cast<xcb_key_press_event_t *>(next)->detail == release->detail;
                if (release->detail == m_keycode && !repeat)
                    m_held = false;
                // A repeat's press has served its purpose and is dropped. Any other event has
                // already left xcb's queue, so it is kept for the next round of the loop.
                if (repeat)
                    std::free(next);
                else
                    pending = next;
            }
            std::free(event);
        }
    }

    // Owned by this object, which disconnects it in the destructor.
    xcb_connection_t *m_connection;
    xcb_window_t m_root = XCB_WINDOW_NONE;
    std::unique_ptr<QSocketNotifier> m_notifier;
    xcb_keycode_t m_keycode = XCB_NO_SYMBOL;
    std::function<void()> m_pressed;
    bool m_held = false;
};

} // namespace

std::unique_ptr<OverlayWindowPlatform> createOverlayWindowPlatform(bool nativeWindowing)
{
    if (nativeWindowing) {
        int screenNumber = 0;
        xcb_connection_t *connection = xcb_connect(nullptr, &screenNumber);
        if (connection && !xcb_connection_has_error(connection))
            return std::make_unique<X11OverlayWindowPlatform>(connection, screenNumber);
        // xcb_connect returns an object even when connecting failed, and that object still has to
        // be released.
        if (connection)
            xcb_disconnect(connection);
    }
    return std::make_unique<NoOverlayWindowPlatform>();
}
