#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// One desktop notification. Texts are UTF-8; this header stays free of Qt so
// that the Windows implementation builds against Win32 alone.
struct LocalNotification {
    // The caller's id: showing another notification with the same id
    // replaces the earlier one where the desktop allows it.
    std::uint32_t id = 0;
    std::string title;
    std::string body;
    // Opaque data that travels with the notification (a session id).
    std::string payload;
};

// The desktop's local notifications: the notification service of the
// session on Linux, the notification area on Windows.
class LocalNotifier {
public:
    // Gets an empty text once the desktop took the notification, else the
    // reason it could not be shown. May run before show() returns.
    using Done = std::function<void(const std::string &error)>;

    virtual ~LocalNotifier() = default;
    virtual void show(const LocalNotification &notification, Done done) = 0;
};

// The notifier of the system this build runs on.
std::unique_ptr<LocalNotifier> createLocalNotifier();
