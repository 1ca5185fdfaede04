/*
 * Shows notifications as balloons of a single notification area icon. The first show creates a
 * hidden message-only window to own the icon and adds the icon together with its balloon; later
 * calls modify that same icon. Titles and bodies arrive as UTF-8 and are widened, then cut to the
 * fixed arrays of NOTIFYICONDATAW. Each outcome is reported through the done callback before show
 * returns, with an empty text for success.
 */
#include "platform/local_notifier.h"

#include <windows.h>
#include <shellapi.h>

#include <cwchar>
#include <string>

namespace {

constexpr UINT kIconId = 1;
constexpr const wchar_t *kWindowClass = L"KelvraNotificationWindow";
constexpr const wchar_t *kApplicationName = L"Kelvra";

std::wstring widen(const std::string &utf8)
{
    if (utf8.empty())
        return {};
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
    if (length <= 0)
        return {};
    std::wstring wide(std::size_t(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), wide.data(), length);
    return wide;
}

template<std::size_t N>
void copyBounded(wchar_t (&target)[N], const std::wstring &text)
{
    // N includes the terminator: with N = 64, a text of 200 characters is cut to 63 and the
    // terminator goes to index 63.
    const std::size_t count = text.size() < N - 1 ? text.size() : N - 1;
    std::wmemcpy(target, text.data(), count);
    target[count] = L'\0';
}

// Balloons of the notification area: one icon of the process, added on the
// first notification and removed with the notifier. Each notification
// replaces the balloon before it, so the caller's id needs no mapping.
class TrayNotifier final : public LocalNotifier {
public:
    ~TrayNotifier() override
    {
        // The icon goes before the window, because the system identifies it by the window's handle
        // together with the icon id.
        if (m_added) {
            NOTIFYICONDATAW data = baseData();
            Shell_NotifyIconW(NIM_DELETE, &data);
        }
        if (m_window)
            DestroyWindow(m_window);
    }

    void show(const LocalNotification &notification, Done done) override
    {
        // A failed creation leaves m_window null, so the next notification tries again.
        if (!ensureWindow()) {
            done("cannot create the notification window");
            return;
        }
        NOTIFYICONDATAW data = baseData();
        data.uFlags = NIF_ICON | NIF_TIP | NIF_INFO;
        // A null instance loads a shared system icon, which must not be destroyed here.
        data.hIcon = LoadIconW(nullptr, MAKEINTRESOURCEW(32512)); // IDI_APPLICATION
        copyBounded(data.szTip, kApplicationName);
        copyBounded(data.szInfoTitle, widen(notification.title));
        copyBounded(data.szInfo, widen(notification.body));
        data.dwInfoFlags = NIIF_INFO;
        // m_added is set only once NIM_ADD has succeeded. A refused icon is therefore added afresh
        // next time, since NIM_MODIFY fails for an icon that does not exist.
        if (!m_added) {
            if (!Shell_NotifyIconW(NIM_ADD, &data)) {
                done("the notification area refused the icon");
                return;
            }
            m_added = true;
        } else if (!Shell_NotifyIconW(NIM_MODIFY, &data)) {
            done("the notification area refused the notification");
            return;
        }
        m_payload = notification.payload;
        done({});
    }

private:
    NOTIFYICONDATAW baseData() const
    {
        // Add, modify and delete all start from this pair of window and id, which is how they
        // reach the same icon. The other fields start as zero and count only when uFlags names
        // them.
        NOTIFYICONDATAW data{};
        data.cbSize = sizeof(data);
        data.hWnd = m_window;
        data.uID = kIconId;
        return data;
    }

    bool ensureWindow()
    {
        if (m_window)
            return true;
        const HINSTANCE instance = GetModuleHandleW(nullptr);
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof(windowClass);
        windowClass.lpfnWndProc = DefWindowProcW;
        windowClass.hInstance = instance;
        windowClass.lpszClassName = kWindowClass;
        // Registering twice fails harmlessly: the class already exists.
        RegisterClassExW(&windowClass);
        m_window = CreateWindowExW(0, kWindowClass, kApplicationName, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                   instance, nullptr);
        return m_window != nullptr;
    }

    HWND m_window = nullptr;
    bool m_added = false;
    // The session of the balloon on screen, for whoever handles its click.
    std::string m_payload;
};

} // namespace

std::unique_ptr<LocalNotifier> createLocalNotifier()
{
    return std::make_unique<TrayNotifier>();
}
