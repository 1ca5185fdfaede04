#pragma once

#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <memory>

class LocalNotifier;
class PreferenceStore;

// The user's switch for desktop notifications and the local notification of
// a push wake hint.
class NotificationService {
public:
    // Absent means on; the general settings read the key the same way.
    static constexpr const char *kEnabledKey = "general.notifications";

    // A text of the program in the interface's language as it is when the
    // notification shows.
    using Translate = std::function<QString(const QString &)>;

    NotificationService(PreferenceStore &preferences, std::unique_ptr<LocalNotifier> notifier, Translate translate);
    ~NotificationService();
    NotificationService(const NotificationService &) = delete;
    NotificationService &operator=(const NotificationService &) = delete;

    // FNV-1a over the UTF-16 code units with the top bit cleared after every
    // step: the same event always gets the same id, in 1 .. 2^31-1.
    static std::uint32_t notificationIdForEvent(const QString &eventId);

    bool isInitialized() const { return m_initialized; }
    bool isEnabled() const { return m_enabled; }

    // The first call reads the switch; later calls do nothing.
    QCoro::Task<void> init();
    // Stores the switch and gives the stored value. With both flags true the
    // stored value is the permission request's answer. StateError when the
    // preference store cannot keep it.
    QCoro::Task<bool> setEnabled(bool enabled, bool requestPermission);
    // True on the desktop, without asking anything.
    QCoro::Task<bool> requestNotificationPermission();
    // Nothing when the switch is off. A notifier failure raises StateError.
    QCoro::Task<void> showPushWakeNotification(QString eventId, QString kind, QString sessionId);

private:
    bool readSwitch() const;

    PreferenceStore &m_preferences;
    std::unique_ptr<LocalNotifier> m_notifier;
    Translate m_translate;
    bool m_initialized = false;
    bool m_enabled = true;
};
