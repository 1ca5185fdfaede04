#include "platform/overlay_window_platform.h"

#include <QtCore/QAbstractEventDispatcher>
#include <QtCore/QAbstractNativeEventFilter>
#include <QtCore/QCoreApplication>

#include <windows.h>

namespace {

constexpr int kOverlayStopHotKeyId = 0xD1BA;

// Click-through outside the buttons is the window's own hit test on
// Windows, which the toolkit's window does not expose; the bar then takes
// the clicks on its whole area.
class Win32OverlayWindowPlatform final : public OverlayWindowPlatform, public QAbstractNativeEventFilter {
public:
    ~Win32OverlayWindowPlatform() override { releaseStopHotKey(); }

    std::optional<QPoint> activeWindowCentre() override
    {
        const HWND window = GetForegroundWindow();
        RECT rect{};
        if (!window || !GetWindowRect(window, &rect))
            return std::nullopt;
        return QPoint((rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2);
    }

    bool setInputRegion(quintptr, const QList<QRect> &) override { return false; }

    bool grabStopHotKey(std::function<void()> pressed) override
    {
        releaseStopHotKey();
        if (!RegisterHotKey(nullptr, kOverlayStopHotKeyId, MOD_CONTROL | MOD_ALT | MOD_SHIFT | MOD_NOREPEAT,
                            VK_ESCAPE))
            return false;
        m_pressed = std::move(pressed);
        m_registered = true;
        QCoreApplication::instance()->installNativeEventFilter(this);
        return true;
    }

    void releaseStopHotKey() override
    {
        if (!m_registered)
            return;
        UnregisterHotKey(nullptr, kOverlayStopHotKeyId);
        if (QCoreApplication::instance())
            QCoreApplication::instance()->removeNativeEventFilter(this);
        m_registered = false;
        m_pressed = nullptr;
    }

    bool nativeEventFilter(const QByteArray &, void *message, qintptr *) override
    {
        const MSG *msg = static_cast<const MSG *>(message);
        if (msg->message != WM_HOTKEY || msg->wParam != WPARAM(kOverlayStopHotKeyId) || !m_pressed)
            return false;
        const std::function<void()> pressed = m_pressed;
        pressed();
        return true;
    }

private:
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
