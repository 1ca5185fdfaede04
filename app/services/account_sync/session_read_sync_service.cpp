/*
 * Keeps a queue of read marks per session, sends them to the cloud and mirrors the unsent ones in
 * preferences. markRead puts a mark in m_pending, persists the set and then flushes that session;
 * flushPending does the same send for the whole queue and is what the retry timer starts. The maps
 * belong to the scope in m_scope, so ensureLoaded must run before a mark is added or the queue is
 * flushed. A coroutine that uses members after an await checks its lifetime token first, since the
 * service may be gone by then.
 */
#include "services/account_sync/session_read_sync_service.h"

#include "core/errors.h"
#include "core/json.h"
#include "core/preference_store.h"
#include "core/task_value.h"
#include "core/text.h"
#include "services/cloud/api_service.h"
#include "services/cloud/routes/api_session_routes.h"
#include "services/diagnostics/detached_task.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <vector>

namespace {

const QString kReadSyncComponent = QStringLiteral("session_read_sync");
const QString kPendingNotPersisted = QStringLiteral("Pending read marks were not persisted");

class ApiSessionReadApi final : public SessionReadApi {
public:
    explicit ApiSessionReadApi(ApiService &api)
        : m_api(api)
    {
    }

    QString scope() const override { return m_api.baseUrl() + QLatin1Char('|') + m_api.accountCacheId(); }

    QCoro::Task<SessionReadState> markSessionRead(QString sessionId, qint64 readThroughSeq) override
    {
        return api_routes::markSessionRead(m_api, std::move(sessionId), readThroughSeq);
    }

private:
    ApiService &m_api;
};

// A stored sequence: an integer of 0 or more, or a value whose text form is
// one.
std::optional<qint64> storedSequence(const Json &value)
{
    const std::optional<QString> text = json::asTextForm(value);
    if (!text)
        return std::nullopt;
    bool ok = false;
    // Both " 12 " and 12 give 12, while "1.5" and "-3" give nothing.
    const qint64 parsed = text->trimmed().toLongLong(&ok);
    if (!ok || parsed < 0)
        return std::nullopt;
    return parsed;
}

QCoro::Task<void> storePendingMarks(PreferenceStore &preferences, QString key, Json values)
{
    // An empty set removes the key, so no empty object stays behind for a scope without marks.
    const bool stored = values.empty() ? preferences.remove(key) : preferences.setString(key, json::dumpText(values));
    if (!stored)
        throw StateError(kPendingNotPersisted);
    co_return;
}

} // namespace

std::unique_ptr<SessionReadApi> SessionReadApi::forApi(ApiService &api)
{
    return std::make_unique<ApiSessionReadApi>(api);
}

SessionReadSyncService::SessionReadSyncService(std::unique_ptr<SessionReadApi> api, SessionReadSyncServices services)
    : m_api(std::move(api))
    , m_services(services)
{
}

SessionReadSyncService::~SessionReadSyncService() = default;

QString SessionReadSyncService::preferenceKey(const QString &scope)
{
    QByteArray encoded = base64UrlEncode(scope.toUtf8());
    encoded.replace("=", "");
    return QLatin1String(kKeyPrefix) + QString::fromLatin1(encoded);
}

std::optional<qint64> SessionReadSyncService::pendingSequence(const QString &sessionId) const
{
    const auto found = m_pending.constFind(sessionId);
    return found == m_pending.constEnd() ? std::nullopt : std::optional<qint64>(*found);
}

std::optional<qint64> SessionReadSyncService::confirmedSequence(const QString &sessionId) const
{
    const auto found = m_confirmed.constFind(sessionId);
    return found == m_confirmed.constEnd() ? std::nullopt : std::optional<qint64>(*found);
}

bool SessionReadSyncService::scopeHasAccount() const
{
    // The account id follows the last "|", so "base|" has no account and "base|a1" has one.
    return !m_scope.endsWith(QLatin1Char('|'));
}

void SessionReadSyncService::ensureLoaded()
{
    const QString scope = m_api->scope();
    if (m_loaded && scope == m_scope)
        return;
    // A timer left from the old scope would make scheduleRetry below return early, so it is
    // cancelled before the new marks load.
    m_retry.cancel();
    m_pending.clear();
    m_confirmed.clear();
    m_answered.clear();
    m_scope = scope;
    m_loaded = true;
    if (!scopeHasAccount())
        return;
    const std::optional<QString> stored = m_services.preferences.string(preferenceKey(m_scope));
    const std::optional<Json> decoded = stored ? json::parse(*stored) : std::nullopt;
    // Stored text that cannot be read counts as no marks.
    if (!decoded || !decoded->is_object())
        return;
    // A blank id or an unusable sequence drops just that entry; the others still load.
    for (const auto &[key, value] : decoded->items()) {
        const QString sessionId = QString::fromStdString(key).trimmed();
        const std::optional<qint64> sequence = storedSequence(value);
        if (!sessionId.isEmpty() && sequence)
            m_pending.insert(sessionId, *sequence);
    }
    // Loaded marks go out from the timer, so the caller that triggered the load carries on first.
    if (!m_pending.isEmpty())
        scheduleRetry(std::chrono::microseconds::zero());
}

QCoro::Task<void> SessionReadSyncService::markRead(QString sessionId, qint64 readThroughSeq)
{
    const QString id = sessionId.trimmed();
    if (id.isEmpty() || readThroughSeq < 0)
        co_return;
    const LifetimeToken alive = m_lifetime.token();
    ensureLoaded();

    const std::optional<qint64> confirmed = confirmedSequence(id);
    const std::optional<qint64> pending = pendingSequence(id);
    // With 40 confirmed, marks of 0 and 40 are covered and 41 is not.
    const bool alreadyConfirmed = confirmed && (readThroughSeq == 0 || readThroughSeq <= *confirmed);
    const auto answered = m_answered.constFind(id);
    // If a request for 50 was answered with 45, 50 is still on record here and is not sent again.
    const bool alreadyAnswered =
        readThroughSeq > 0 && answered != m_answered.constEnd() && readThroughSeq <= *answered;
    // A mark still pending lets the call go on, so it also serves as an early retry of that mark.
    if ((alreadyConfirmed || alreadyAnswered) && !pending)
        co_return;
    // 0 outranks every number, and a lower number never replaces a higher.
    if (!pending || readThroughSeq == 0 || (*pending != 0 && readThroughSeq > *pending))
        m_pending.insert(id, readThroughSeq);
    // Written before the request, so the mark can be loaded again if the program ends while the
    // request runs. A failed write is thrown here and the mark stays queued in memory.
    co_await persist();
    if (!alive)
        co_return;
    // The flush takes its value from m_pending, which may by now hold a higher mark than this call
    // brought.
    co_await flushSession(id);
}

QCoro::Task<void> SessionReadSyncService::flushPending()
{
    ensureLoaded();
    std::vector<QCoro::Task<void>> flushes;
    // keys() is a copy, which the loop needs because a flush may remove entries from m_pending.
    // QCoro tasks start when called, so the requests are under way before the first await below.
    for (const QString &id : m_pending.keys())
        flushes.push_back(flushSession(id));
    std::exception_ptr firstError;
    // Nothing of this object is touched after the flushes are under way.
    for (QCoro::Task<void> &flush : flushes) {
        // One failed flush does not stop the wait for the rest; the first error is thrown after
        // the last one has ended.
        try {
            co_await flush;
        } catch (...) {
            if (!firstError)
                firstError = std::current_exception();
        }
    }
    if (firstError)
        std::rethrow_exception(firstError);
}

QCoro::Task<void> SessionReadSyncService::flushSession(QString sessionId)
{
    // One request per session at a time: a mark that arrives meanwhile stays in m_pending and is
    // picked up at the end of the running flush.
    if (m_inFlight.contains(sessionId) || !m_pending.contains(sessionId))
        co_return;
    // Remembered because m_pending may change while the request is awaited.
    const qint64 sent = m_pending.value(sessionId);
    m_inFlight.insert(sessionId);
    const LifetimeToken alive = m_lifetime.token();

    // The outcome is taken out of the handler first: a coroutine cannot
    // await inside one.
    bool failed = false;
    try {
        const SessionReadState answer = co_await m_api->markSessionRead(sessionId, sent);
        if (!alive)
            co_return;
        // A sent 0 is not recorded, as it is not greater than the default of 0.
        if (sent > m_answered.value(sessionId, 0))
            m_answered.insert(sessionId, sent);
        acceptRemoteState(answer);
        // Looked up again because acceptRemoteState may have removed it. With 50 sent and 45
        // answered, a pending 50 goes, as it was asked once; a pending 60 stays.
        if (const std::optional<qint64> pending = pendingSequence(sessionId)) {
            if (*pending == sent || (*pending > 0 && answer.readThroughSeq >= *pending))
                m_pending.remove(sessionId);
        }
        m_updates.publish(answer);
        co_await persist();
    } catch (...) {
        // A refused write after the request counts as a failed request.
        failed = true;
    }
    // A failure can also arrive after the service is gone, so the check is repeated for the path
    // through the handler.
    if (!alive)
        co_return;

    // Held back until the session has left m_inFlight; thrown earlier, it would leave the id there
    // and later flushes would skip the session.
    std::exception_ptr writeError;
    if (failed) {
        if (sent != 0) {
            scheduleRetry(kRetryDelay);
        } else {
            // Marking everything read is not repeated after a failure.
            m_pending.remove(sessionId);
            try {
                co_await persist();
            } catch (...) {
                writeError = std::current_exception();
            }
            if (!alive)
                co_return;
        }
    }
    m_inFlight.remove(sessionId);
    // Covers a mark raised during the request. It waits for the retry delay instead of being sent
    // at once.
    if (m_pending.contains(sessionId))
        scheduleRetry(kRetryDelay);
    if (writeError)
        std::rethrow_exception(writeError);
}

void SessionReadSyncService::acceptRemoteState(const SessionReadState &state)
{
    const QString id = state.sessionId.trimmed();
    if (id.isEmpty())
        return;
    // The stored value only rises, so a late answer with a lower sequence changes nothing.
    if (state.readThroughSeq > m_confirmed.value(id, 0))
        m_confirmed.insert(id, state.readThroughSeq);
    const std::optional<qint64> pending = pendingSequence(id);
    // A pending 40 stays for a reported 39 and is settled by 40 or more.
    if (!pending || (*pending > 0 && state.readThroughSeq < *pending))
        return;
    m_pending.remove(id);
    // This method is not a coroutine and cannot await the write, so a failure goes to the
    // diagnostics.
    startDetached(m_services.diagnostics, m_lifetime.token(), kReadSyncComponent, QStringLiteral("persist_failed"),
                  persist());
}

// Not a coroutine itself: the values and the key are fixed at the call, so a scope change while
// the write waits its turn cannot redirect it.
QCoro::Task<void> SessionReadSyncService::persist()
{
    // Marks made while signed out live in memory only.
    if (!scopeHasAccount())
        return finishedTask();
    // The set as it is now; writes land in call order.
    Json values = Json::object();
    for (auto it = m_pending.constBegin(); it != m_pending.constEnd(); ++it) {
        if (it.value() > 0)
            values[json::key(it.key())] = it.value();
    }
    // Captures the preferences and not this service. storePendingMarks takes its arguments by
    // value, so its frame keeps them after the lambda has returned.
    auto write = [&preferences = m_services.preferences, key = preferenceKey(m_scope), values = std::move(values)] {
        return storePendingMarks(preferences, key, values);
    };
    return m_writes.run(std::move(write));
}

void SessionReadSyncService::scheduleRetry(std::chrono::microseconds delay)
{
    // A waiting timer keeps its time, even if the new delay is shorter; its flush covers the whole
    // queue anyway.
    if (m_retry.isActive())
        return;
    m_retry = m_services.clock.singleShot(delay, [this] {
        startDetached(m_services.diagnostics, m_lifetime.token(), kReadSyncComponent, QStringLiteral("retry_failed"),
                      flushPending());
    });
}
