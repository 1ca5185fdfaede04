/*
 * Gives an overlay click-through input regions, a global stop hot key and the centre of the
 * foreground window. setInputRegion subclasses a window owned by the caller, while the hot key
 * reports to a message-only window created on the first grab. Both window procedures find their
 * way back through a raw pointer to this object, so the destructor has to detach them. Windows
 * ties subclasses, hot keys and window destruction to a thread, so these calls belong on the
 * thread that runs the windows.
 */
#include "platform/overlay_window_platform.h"

#include <windows.h>

#include <commctrl.h>

namespace {

constexpr int kOverlayStopHotKeyId = 0xD1BA;
constexpr wchar_t kOverlayHotKeyClass[] = L"ToviraOverlayHotKey";
constexpr UINT_PTR kOverlayHitTestSubclassId = 0xD1BB;

// Click-through outside the buttons is the window's own hit test: the bar's
// window is subclassed, and outside the input rectangles its WM_NCHITTEST
// answers HTTRANSPARENT, so the click goes to what lies below. The hot key
// belongs to a message-only window of its own, whose messages the event
// loop dispatches.
class Win32OverlayWindowPlatform final : public OverlayWindowPlatform {
public:
    ~Win32OverlayWindowPlatform() override
    {
        // The hot key is released while its window still exists, and the subclass is removed
        // because it carries this object's address, which later messages would otherwise use.
        releaseStopHotKey();
        if (m_shapedWindow)
            RemoveWindowSubclass(m_shapedWindow, &Win32OverlayWindowPlatform::hitTestProcedure, kOverlayHitTestSubclassId);
        if (m_window)
            DestroyWindow(m_window);
    }

    std::optional<OverlayPoint> activeWindowCentre() override
    {
        const HWND window = GetForegroundWindow();
        RECT rect{};
        if (!window || !GetWindowRect(window, &rect))
            return std::nullopt;
        // The centre is in screen coordinates, so it can be negative on a monitor left of the
        // primary one: left -1920 and right 0 give -960.
        return OverlayPoint{int((rect.left + rect.right) / 2), int((rect.top + rect.bottom) / 2)};
    }

    bool setInputRegion(std::uintptr_t window, const std::vector<OverlayRect> &rectangles) override
    {
        const HWND target = reinterpret_cast<HWND>(window);
        if (!target || !IsWindow(target))
            return false;
        // A window that is already subclassed only gets new rectangles. For a different one the
        // old subclass goes first, and m_shapedWindow stays null if the new window refuses, so it
        // never names a window without the subclass.
        if (m_shapedWindow != target) {
            if (m_shapedWindow)
                RemoveWindowSubclass(m_shapedWindow, &Win32OverlayWindowPlatform::hitTestProcedure,
                                     kOverlayHitTestSubclassId);
            m_shapedWindow = nullptr;
            if (!SetWindowSubclass(target, &Win32OverlayWindowPlatform::hitTestProcedure, kOverlayHitTestSubclassId,
                                   reinterpret_cast<DWORD_PTR>(this)))
                return false;
            m_shapedWindow = target;
        }
        // The rectangles are in client coordinates of the window. An empty list makes the whole
        // window click-through.
        m_inputRectangles = rectangles;
        return true;
    }

    bool grabStopHotKey(std::function<void()> pressed) override
    {
        // The earlier grab is dropped first, so the same id is not registered twice. If the new
        // grab fails, no hot key remains active.
        releaseStopHotKey();
        if (!m_window && !createWindow())
            return false;
        // Registration fails when the combination is already taken. MOD_NOREPEAT makes holding the
        // keys count as one press.
        if (!RegisterHotKey(m_window, kOverlayStopHotKeyId, MOD_CONTROL | MOD_ALT | MOD_SHIFT | MOD_NOREPEAT,
                            VK_ESCAPE))
            return false;
        // The callback is stored only after registration succeeds, so a failed grab leaves none
        // behind.
        m_pressed = std::move(pressed);
        m_registered = true;
        return true;
    }

    void releaseStopHotKey() override
    {
        if (!m_registered)
            return;
        UnregisterHotKey(m_window, kOverlayStopHotKeyId);
        m_registered = false;
        m_pressed = nullptr;
    }

private:
    static bool containsPoint(const OverlayRect &rect, int x, int y)
    {
        // Right and bottom edges are exclusive: x = 10 with width 20 covers 10 to 29. Rectangles
        // without area contain nothing.
        return rect.width > 0 && rect.height > 0 && x >= rect.x && x < rect.x + rect.width && y >= rect.y
               && y < rect.y + rect.height;
    }

    static LRESULT CALLBACK hitTestProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR id,
                                             DWORD_PTR data)
    {
        // WM_NCDESTROY is the last message a window gets, so the subclass must come off here.
        // Clearing m_shapedWindow keeps the destructor and setInputRegion from using a dead
        // handle. The message still goes on to the rest of the chain below.
        if (message == WM_NCDESTROY) {
            RemoveWindowSubclass(window, &Win32OverlayWindowPlatform::hitTestProcedure, id);
            auto *self = reinterpret_cast<Win32OverlayWindowPlatform *>(data);
            if (self->m_shapedWindow == window)
                self->m_shapedWindow = nullptr;
        } else if (message == WM_NCHITTEST) {
            const auto *self = reinterpret_cast<const Win32OverlayWindowPlatform *>(data);
            // Screen coordinates as two signed 16-bit values.
            POINT point{LONG(short(LOWORD(lParam))), LONG(short(HIWORD(lParam)))};
            // The message carries screen coordinates but the rectangles are relative to the client
            // area. If the conversion fails, the window's normal hit test decides.
            if (ScreenToClient(window, &point)) {
                for (const OverlayRect &rect : self->m_inputRectangles) {
                    if (containsPoint(rect, int(point.x), int(point.y)))
                        return DefSubclassProc(window, message, wParam, lParam);
                }
                return HTTRANSPARENT;
            }
        }
        return DefSubclassProc(window, message, wParam, lParam);
    }

    static LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
    {
        // WM_NCCREATE hands over the object pointer given to CreateWindowExW. Messages that arrive
        // before it find no pointer and get the default handling.
        if (message == WM_NCCREATE) {
            const auto *create = reinterpret_cast<const CREATESTRUCTW *>(lParam);
            SetWindowLongPtrW(window, GWLP_USERDATA, LONG_PTR(create->lpCreateParams));
        }
        auto *self = reinterpret_cast<Win32OverlayWindowPlatform *>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (self && message == WM_HOTKEY && wParam == WPARAM(kOverlayStopHotKeyId) && self->m_pressed) {
            // The callback runs from a copy because it may call releaseStopHotKey, which clears
            // m_pressed and would destroy the function while it runs. Nothing of self is read
            // after the call.
            const std::function<void()> pressed = self->m_pressed;
            pressed();
            return 0;
        }
        return DefWindowProcW(window, message, wParam, lParam);
    }

    bool createWindow()
    {
        // A window class belongs to the process, so the flag is shared by all instances. A failed
        // registration leaves it false and is tried again on the next call.
        static bool registered = false;
        if (!registered) {
            WNDCLASSW windowClass{};
            windowClass.lpfnWndProc = &Win32OverlayWindowPlatform::windowProcedure;
            windowClass.hInstance = GetModuleHandleW(nullptr);
            windowClass.lpszClassName = kOverlayHotKeyClass;
            registered = RegisterClassW(&windowClass) != 0;
            if (!registered)
                return false;
        }
        m_window = CreateWindowExW(0, kOverlayHotKeyClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                   GetModuleHandleW(nullptr), this);
        return m_window != nullptr;
    }

    HWND m_window = nullptr;
    HWND m_shapedWindow = nullptr;
    std::vector<OverlayRect> m_inputRectangles;
    std::function<void()> m_pressed;
    bool m_registered = false;
};

} // namespace

std::unique_ptr<OverlayWindowPlatform> createOverlayWindowPlatform(bool nativeWindowing)
{
    if (nativeWindowing)
        return std::make_unique<Win32OverlayWindowPlatform>();
    return std::make_unique<NoOverlayWindowPlatform>();
}
