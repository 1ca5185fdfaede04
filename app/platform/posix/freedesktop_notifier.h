#pragma once

#include "platform/local_notifier.h"

#include <QtCore/QHash>
#include <QtDBus/QDBusConnection>

// Desktop notifications through org.freedesktop.Notifications on a D-Bus
// connection. The service hands out its own ids; the caller's id is mapped
// onto the id the service gave the last notification shown under it, which
// is passed as replaces_id so that one event keeps one notification.
class FreedesktopNotifier final : public LocalNotifier {
public:
    static constexpr const char *kService = "org.freedesktop.Notifications";
    static constexpr const char *kPath = "/org/freedesktop/Notifications";
    static constexpr const char *kInterface = "org.freedesktop.Notifications";
    static constexpr const char *kApplicationName = "Kelvra";
    // The hint that carries the notification's payload.
    static constexpr const char *kPayloadHint = "x-kelvra-payload";

    explicit FreedesktopNotifier(QDBusConnection connection);
    ~FreedesktopNotifier() override;

    void show(const LocalNotification &notification, Done done) override;

private:
    QDBusConnection m_connection;
    std::shared_ptr<QHash<std::uint32_t, std::uint32_t>> m_serverIds;
};
