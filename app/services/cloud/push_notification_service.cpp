/*
 * Keeps the wake hints of push messages in the preference store until listeners can be told of
 * them. The background handler stores a message's hint, shows a notification and asks for a sync,
 * and a failure in one of these does not stop the next. Later replayPendingHints reads the stored
 * hints, publishes them by account sequence and deletes what it read. The two sides meet only in
 * the store, which other contexts may share, so it is reloaded before reading and again before
 * deleting. Deletion comes last, so a replay cut short publishes its hints again instead of losing
 * them.
 */
#include "services/cloud/push_notification_service.h"

#include "core/errors.h"
#include "core/preference_store.h"
#include "core/text.h"
#include "services/cloud/push_wake_bus.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"

#include <QtCore/QHash>

#include <nlohmann/json.hpp>

#include <algorithm>

#ifndef TOVIRA_PUSH_API_KEY
// A definition given by the build wins over this fallback; the same holds for the three below.
#define TOVIRA_PUSH_API_KEY ""
#endif
#ifndef TOVIRA_PUSH_APP_ID
#define TOVIRA_PUSH_APP_ID ""
#endif
#ifndef TOVIRA_PUSH_MESSAGING_SENDER_ID
#define TOVIRA_PUSH_MESSAGING_SENDER_ID ""
#endif
#ifndef TOVIRA_PUSH_PROJECT_ID
#define TOVIRA_PUSH_PROJECT_ID ""
#endif

namespace {

// The legacy key below does not begin with this prefix, so listing the per-event keys does not
// pick up the old list.
const QString kHintPrefix = QStringLiteral("push.pending_wake_hint.v2.");
const QString kLegacyHintsKey = QStringLiteral("push.pending_wake_hints.v1");
constexpr qsizetype kMaxStoredHints = 100;

std::optional<PushWakeHint> hintFromText(const QString &text)
{
    // Text that does not parse and JSON that is not an object both count as no hint, so one
    // damaged entry does not stop the others from being handled.
    const std::optional<Json> json = json::parse(text);
    if (!json || !json->is_object())
        return std::nullopt;
    return PushWakeHint::fromJson(*json);
}

using BackgroundStep = std::function<QCoro::Task<void>()>;

// One step of the background handler; its failure is recorded and ends only
// that step.
QCoro::Task<void> runBackgroundStep(AgentDiagnosticLogService &log, QString event, QString sessionId,
                                    BackgroundStep step)
{
    // The step is called inside the try, so an exception thrown while it creates its task is
    // caught like one thrown while the task runs.
    try {
        QCoro::Task<void> running = step();
        co_await std::move(running);
    } catch (...) {
        log.recordFailure(QStringLiteral("push"), event, std::current_exception(), {.sessionId = sessionId});
    }
}

void removeOrThrow(PreferenceStore &preferences, const QString &key)
{
    if (!preferences.remove(key))
        throw FileSystemError(QStringLiteral("could not delete a stored wake hint"), key);
}

} // namespace

bool PushRuntimeConfig::isEnabled() const
{
    return !apiKey.trimmed().isEmpty() && !appId.trimmed().isEmpty() && !messagingSenderId.trimmed().isEmpty()
        && !projectId.trimmed().isEmpty();
}

PushRuntimeConfig PushRuntimeConfig::built()
{
    // QStringLiteral needs a string literal, so a value defined by the build has to include its
    // quotes.
    return PushRuntimeConfig{QStringLiteral(TOVIRA_PUSH_API_KEY), QStringLiteral(TOVIRA_PUSH_APP_ID),
                             QStringLiteral(TOVIRA_PUSH_MESSAGING_SENDER_ID), QStringLiteral(TOVIRA_PUSH_PROJECT_ID)};
}

QString pushWakeHintKey(const QString &eventId)
{
    // The same event id gives the same key, which is how a later hint replaces an earlier one.
    // Dropping the padding keeps keys distinct: the id "a" encodes to "YQ==" and is stored under
    // the prefix followed by "YQ".
    QByteArray encoded = base64UrlEncode(eventId.toUtf8());
    encoded.replace("=", "");
    return kHintPrefix + QString::fromLatin1(encoded);
}

PushNotificationService::PushNotificationService(PreferenceStore &preferences)
    : m_preferences(preferences)
{
}

QCoro::Task<void> PushNotificationService::persistWakeHint(PreferenceStore &preferences, PushWakeHint hint)
{
    // A background context may share the store: read what it holds now,
    // before and after writing.
    preferences.reload();
    const QString key = pushWakeHintKey(hint.eventId);
    if (!preferences.setString(key, json::dumpText(hint.toJson())))
        throw FileSystemError(QStringLiteral("could not store a wake hint"), key);
    preferences.reload();

    struct Stored {
        QString key;
        qint64 accountSeq;
    };
    QList<Stored> stored;
    for (const QString &candidate : preferences.keys(kHintPrefix)) {
        const std::optional<QString> text = preferences.string(candidate);
        if (!text)
            continue;
        // Entries that cannot be read are neither counted nor deleted here; the next replay
        // removes them.
        if (const auto readable = hintFromText(*text))
            stored.push_back({candidate, readable->accountSeq});
    }
    // With 103 readable hints the three lowest sequences go. The hint just written has no special
    // standing: if its sequence is the lowest of 101, it is the one removed.
    if (stored.size() > kMaxStoredHints) {
        std::stable_sort(stored.begin(), stored.end(),
                         [](const Stored &a, const Stored &b) { return a.accountSeq < b.accountSeq; });
        for (qsizetype i = 0; i < stored.size() - kMaxStoredHints; ++i)
            removeOrThrow(preferences, stored[i].key);
    }
    // Nothing above awaits, so this statement is what makes the function a coroutine and delivers
    // its exceptions through the task.
    co_return;
}

QCoro::Task<void> PushNotificationService::persistWakeHint(PushWakeHint hint)
{
    return persistWakeHint(m_preferences, std::move(hint));
}

QCoro::Task<void> PushNotificationService::replayPendingHints()
{
    m_preferences.reload();
    const QStringList legacy = m_preferences.stringList(kLegacyHintsKey).value_or(QStringList());
    // The per-event keys with the text read, so that only what was read is
    // deleted afterwards.
    QList<std::pair<QString, std::optional<QString>>> perEvent;
    for (const QString &key : m_preferences.keys(kHintPrefix))
        perEvent.push_back({key, m_preferences.string(key)});
    if (legacy.isEmpty() && perEvent.isEmpty())
        co_return;

    // One hint per event; a per-event key, read after the legacy list, wins.
    QList<PushWakeHint> hints;
    // Positions in the still unsorted list, valid only because sorting starts after the last call
    // of keep.
    QHash<QString, qsizetype> indexOfEvent;
    const auto keep = [&](const QString &text) {
        const auto hint = hintFromText(text);
        if (!hint)
            return;
        if (const auto it = indexOfEvent.constFind(hint->eventId); it != indexOfEvent.constEnd()) {
            // The replacement ignores sequences: if the legacy list has an event at 9 and its own
            // key has it at 5, the hint with 5 is published.
            hints[*it] = *hint;
            return;
        }
        indexOfEvent.insert(hint->eventId, hints.size());
        hints.push_back(*hint);
    };
    for (const QString &text : legacy)
        keep(text);
    for (const auto &[key, text] : perEvent) {
        if (text)
            keep(*text);
    }

    std::stable_sort(hints.begin(), hints.end(),
                     [](const PushWakeHint &a, const PushWakeHint &b) { return a.accountSeq < b.accountSeq; });
    for (const PushWakeHint &hint : hints)
        PushWakeBus::publish(hint);

    // A listener, or another context, may have stored a newer hint for one
    // of these events meanwhile: such a key now holds other text and stays.
    m_preferences.reload();
    removeOrThrow(m_preferences, kLegacyHintsKey);
    for (const auto &[key, text] : perEvent) {
        // The comparison also holds for text that was read but gave no hint, so unreadable entries
        // are cleared here and do not pile up.
        if (m_preferences.contains(key) && m_preferences.string(key) == text)
            removeOrThrow(m_preferences, key);
    }
}

QCoro::Task<void> PushNotificationService::syncForAuthenticatedAccount(QString accessToken)
{
    // Only the trimmed token is remembered; no request is made.
    m_accessToken = accessToken.trimmed();
    co_return;
}

QCoro::Task<void> PushNotificationService::unregister(QString)
{
    co_return;
}

QCoro::Task<void> PushNotificationService::dispose()
{
    co_return;
}

QCoro::Task<void> kelvraFirebaseMessagingBackgroundHandler(PushBackgroundMessage message, PushBackgroundContext context)
{
    if (!context.config.isEnabled())
        co_return;
    // This runs outside runBackgroundStep, so a failure here ends the handler and reaches its
    // caller before any hint is stored.
    if (context.initializeMessaging) {
        QCoro::Task<void> initializing = context.initializeMessaging();
        co_await std::move(initializing);
    }
    const std::optional<PushWakeHint> hint = PushWakeHint::fromData(message.data);
    if (!hint)
        co_return;
    // Each later step runs even when an earlier one failed.
    AgentDiagnosticLogService &log = context.diagnosticLog;
    if (context.preferences) {
        // The lambda refers to this coroutine's own variables. That holds because each step is
        // awaited to its end before the handler moves on.
        const BackgroundStep store = [&] {
            return PushNotificationService::persistWakeHint(*context.preferences, *hint);
        };
        QCoro::Task<void> storing =
            runBackgroundStep(log, QStringLiteral("background_wake_hint_not_stored"), hint->sessionId, store);
        co_await std::move(storing);
    }
    // A message that brought its own notification gets no local one, so the user is not notified
    // twice.
    if (!message.notification && context.showNotification) {
        const BackgroundStep show = [&] {
            return context.showNotification(hint->eventId, hint->kind, hint->sessionId);
        };
        QCoro::Task<void> showing =
            runBackgroundStep(log, QStringLiteral("background_notification_failed"), hint->sessionId, show);
        co_await std::move(showing);
    }
    if (context.requestBackgroundSync) {
        const BackgroundStep request = [&] { return context.requestBackgroundSync(hint->eventId, hint->accountSeq); };
        QCoro::Task<void> requesting =
            runBackgroundStep(log, QStringLiteral("background_sync_request_failed"), hint->sessionId, request);
        co_await std::move(requesting);
    }
}
