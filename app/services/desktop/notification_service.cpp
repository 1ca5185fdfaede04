/*
 * Shows a local notification for a push wake hint, subject to a stored on/off switch. Showing
 * loads the switch, reads it again, picks a fixed text by kind, translates it and waits for the
 * notifier's callback. The member copy of the switch serves the synchronous getter, while the
 * preference store remains the source.
 */
#include "services/desktop/notification_service.h"

#include "core/completer.h"
#include "core/errors.h"
#include "core/preference_store.h"
#include "platform/local_notifier.h"

namespace {

struct NotificationText {
    QString title;
    QString body;
};

// Gives untranslated source texts; the caller passes them through m_translate. An unknown or empty
// kind gets the general new-message text.
NotificationText textForKind(const QString &kind)
{
    if (kind == QLatin1String("agent_file"))
        return {QStringLiteral("收到新文件"), QStringLiteral("智能体发送了文件，点击查看")};
    if (kind == QLatin1String("agent_error"))
        return {QStringLiteral("任务出错"), QStringLiteral("智能体执行任务时遇到问题，点击查看详情")};
    if (kind == QLatin1String("agent_approval"))
        return {QStringLiteral("等待你的确认"), QStringLiteral("智能体需要你的审批才能继续")};
    return {QStringLiteral("新消息"), QStringLiteral("智能体有新的回复")};
}

} // namespace

NotificationService::NotificationService(PreferenceStore &preferences, std::unique_ptr<LocalNotifier> notifier,
                                         Translate translate)
    : m_preferences(preferences)
    , m_notifier(std::move(notifier))
    , m_translate(std::move(translate))
{
}

NotificationService::~NotificationService() = default;

// The multiplication wraps at 32 bits by design. For "a" the product is 0xE40C292C, and clearing
// the top bit gives 0x640C292C. A hash of 0 becomes 1.
std::uint32_t NotificationService::notificationIdForEvent(const QString &eventId)
{
    std::uint32_t hash = 0x811C9DC5u;
    for (const QChar unit : eventId) {
        hash = (hash ^ unit.unicode()) * 16777619u;
        hash &= 0x7FFFFFFFu;
    }
    return hash == 0 ? 1 : hash;
}

bool NotificationService::readSwitch() const
{
    return m_preferences.boolean(QString::fromLatin1(kEnabledKey)).value_or(true);
}

QCoro::Task<void> NotificationService::init()
{
    if (m_initialized)
        co_return;
    m_enabled = readSwitch();
    m_initialized = true;
}

QCoro::Task<bool> NotificationService::setEnabled(bool enabled, bool requestPermission)
{
    // Loads first, so that a later init() finds the work done and does not read the switch over
    // the value set here.
    co_await init();
    bool value = enabled;
    if (enabled && requestPermission)
        value = co_await requestNotificationPermission();
    // Saved before the member changes: if the store refuses, the exception leaves m_enabled at its
    // former value.
    if (!m_preferences.setBoolean(QString::fromLatin1(kEnabledKey), value))
        throw StateError(QStringLiteral("The notification setting could not be saved"));
    m_enabled = value;
    co_return value;
}

QCoro::Task<bool> NotificationService::requestNotificationPermission()
{
    co_return true;
}

QCoro::Task<void> NotificationService::showPushWakeNotification(QString eventId, QString kind, QString sessionId)
{
    co_await init();
    // Read again: another part of the application may have changed it.
    m_enabled = readSwitch();
    if (!m_enabled)
        co_return;
    const NotificationText text = textForKind(kind.trimmed());
    LocalNotification notification;
    // A repeated event carries the same id as its first notification.
    notification.id = notificationIdForEvent(eventId);
    notification.title = m_translate(text.title).toStdString();
    notification.body = m_translate(text.body).toStdString();
    notification.payload = sessionId.trimmed().toStdString();

    const Completer<void> shown;
    // The callback holds its own copy of the completer, so it does not depend on this coroutine's
    // frame. An empty error string means success; other text is raised as StateError by the await
    // below.
    m_notifier->show(notification, [shown](const std::string &error) {
        if (error.empty())
            shown.complete();
        else
            shown.completeError(std::make_exception_ptr(StateError(QString::fromStdString(error))));
    });
    co_await shown;
}
