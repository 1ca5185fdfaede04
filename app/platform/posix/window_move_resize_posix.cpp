/*
 * Asks an X11 window manager to abandon a move or resize of a window. The request is a client
 * message sent to the root window of the window's screen, where window managers listen. On another
 * Qt platform, or without an X connection, nothing happens.
 */
#include "platform/window_move_resize.h"

#include <QtGui/QGuiApplication>
#include <QtGui/qguiapplication_platform.h>
#include <QtGui/QWindow>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// The extended window manager hints' action that cancels a move or resize.
constexpr uint32_t kMoveResizeCancel = 11;

} // namespace

void cancelSystemMoveResize(QWindow *window)
{
    if (!window || QGuiApplication::platformName() != QLatin1String("xcb"))
        return;
#if QT_CONFIG(xcb)
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t *connection = x11 ? x11->connection() : nullptr;
#else
    xcb_connection_t *connection = nullptr;
#endif
    if (!connection)
        return;
    const auto id = xcb_window_t(window->winId());
    // The 1 asks only for an atom that already exists, so an unknown name gives XCB_ATOM_NONE; 18
    // is the length of the name.
    const xcb_intern_atom_cookie_t cookie = xcb_intern_atom(connection, 1, 18, "_NET_WM_MOVERESIZE");
    const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
        xcb_intern_atom_reply(connection, cookie, nullptr), &std::free);
    // Only the root window's id is used from this reply.
    const std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)> geometry(
        xcb_get_geometry_reply(connection, xcb_get_geometry(connection, id), nullptr), &std::free);
    if (!atom || atom->atom == XCB_ATOM_NONE || !geometry)
        return;
    xcb_client_message_event_t message;
    std::memset(&message, 0, sizeof message);
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = id;
    message.type = atom->atom;
    message.data.data32[2] = kMoveResizeCancel;
    message.data.data32[3] = XCB_BUTTON_INDEX_1;
    message.data.data32[4] = 1; // from an application
    xcb_send_event(connection, 0, geometry->root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char *>(&message));
    // xcb buffers requests; without the flush the cancel could wait until something else is sent.
    xcb_flush(connection);
}
