#include "platform/overlay_window_platform.h"

#include <windows.h>

namespace {

constexpr int kOverlayStopHotKeyId = 0xD1BA;
constexpr wchar_t kOverlayHotKeyClass[] = L"ToviraOverlayHotKey";

// Click-through outside the buttons is the window's own hit test on
// Windows, which the toolkit's window does not expose; the bar then takes
// the clicks on its whole area. The hot key belongs to a message-only
// window of its own, whose messages the event loop dispatches.
class Win32OverlayWindowPlatform final : public OverlayWindowPlatform {
public:
    ~Win32OverlayWindowPlatform() override
    {
        releaseStopHotKey();
        if (m_window)
            DestroyWindow(m_window);
    }

    std::optional<OverlayPoint> activeWindowCentre() override
    {
        const HWND window = GetForegroundWindow();
        RECT rect{};
        if (!window || !GetWindowRect(window, &rect))
            return std::nullopt;
        return OverlayPoint{int((rect.left + rect.right) / 2), int((rect.top + rect.bottom) / 2)};
    }

    bool setInputRegion(std::uintptr_t, const std::vector<OverlayRect> &) override { return false; }

    bool grabStopHotKey(std::function<void()> pressed) override
    {
        releaseStopHotKey();
        if (!m_window && !createWindow())
            return false;
        if (!RegisterHotKey(m_window, kOverlayStopHotKeyId, MOD_CONTROL | MOD_ALT | MOD_SHIFT | MOD_NOREPEAT,
                            VK_ESCAPE))
            return false;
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
    static LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
    {
        if (message == WM_NCCREATE) {
            const auto *create = reinterpret_cast<const CREATESTRUCTW *>(lParam);
            SetWindowLongPtrW(window, GWLP_USERDATA, LONG_PTR(create->lpCreateParams));
        }
        auto *self = reinterpret_cast<Win32OverlayWindowPlatform *>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (self && message == WM_HOTKEY && wParam == WPARAM(kOverlayStopHotKeyId) && self->m_pressed) {
            const std::function<void()> pressed = self->m_pressed;
            pressed();
            return 0;
        }
        return DefWindowProcW(window, message, wParam, lParam);
    }

    bool createWindow()
    {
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
