#pragma once

#include "models/push_wake_hint.h"

#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class AgentDiagnosticLogService;
class PreferenceStore;

// The push-messaging settings fixed when the application is built. Push is on
// only when all four are set; the shipped build leaves them empty.
struct PushRuntimeConfig {
    QString apiKey;
    QString appId;
    QString messagingSenderId;
    QString projectId;

    // All four non-empty after trimming.
    bool isEnabled() const;
    // The settings this build was made with.
    static PushRuntimeConfig built();
    static bool enabled() { return built().isEnabled(); }
};

// Wake hints of push messages: kept in the preference store until the next
// replay publishes them on PushWakeBus. With push off (the shipped build) no
// push token is requested or registered and no hint is stored by this
// process; hints an earlier run stored are still replayed.
class PushNotificationService {
public:
    explicit PushNotificationService(PreferenceStore &preferences);
    PushNotificationService(const PushNotificationService &) = delete;
    PushNotificationService &operator=(const PushNotificationService &) = delete;

    // Stores the hint under its event's key (replacing an earlier hint for
    // the event) and keeps the 100 hints with the highest account sequences.
    // FileSystemError when the store refuses the write.
    static QCoro::Task<void> persistWakeHint(PreferenceStore &preferences, PushWakeHint hint);
    QCoro::Task<void> persistWakeHint(PushWakeHint hint);

    // Publishes every stored hint on PushWakeBus, lowest account sequence
    // first and one per event, then deletes what it read. Hints stored while
    // it runs stay for the next replay. FileSystemError when the store
    // refuses a deletion.
    QCoro::Task<void> replayPendingHints();

    // Remembers the signed-in access token ("" when nobody is signed in).
    QCoro::Task<void> syncForAuthenticatedAccount(QString accessToken);
    // Run before sign-out; with nothing registered there is nothing to undo.
    QCoro::Task<void> unregister(QString accessToken);
    // Nothing of the push-messaging service is ever started while push is
    // off, so there is nothing to cancel.
    QCoro::Task<void> dispose();

    const QString &accessToken() const { return m_accessToken; }

private:
    PreferenceStore &m_preferences;
    QString m_accessToken;
};

// The storage key of an event's hint.
QString pushWakeHintKey(const QString &eventId);

// A push message that arrives while the application is in the background.
struct PushBackgroundMessage {
    QVariantMap data;
    // Absent for a data-only message.
    std::optional<QVariantMap> notification;
};

// What the background message handler works with; it runs without the normal
// start-up, so nothing of it exists beforehand.
struct PushBackgroundContext {
    PushRuntimeConfig config = PushRuntimeConfig::built();
    // Where a step that failed is recorded; the steps after it still run.
    AgentDiagnosticLogService &diagnosticLog;
    std::function<QCoro::Task<void>()> initializeMessaging;
    PreferenceStore *preferences = nullptr;
    // Shows the local notification of a hint: event id, kind, session id.
    std::function<QCoro::Task<void>(QString eventId, QString kind, QString sessionId)> showNotification;
    // The one-off background sync request; empty where nothing schedules it.
    std::function<QCoro::Task<void>(QString eventId, qint64 accountSeq)> requestBackgroundSync;
};

// The push-messaging library's handler for a background message: stores the
// hint, notifies for a data-only message and asks for a background sync.
// Returns at once while push is off.
QCoro::Task<void> kelvraFirebaseMessagingBackgroundHandler(PushBackgroundMessage message, PushBackgroundContext context);
