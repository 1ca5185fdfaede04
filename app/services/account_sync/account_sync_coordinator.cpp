#include "services/account_sync/account_sync_coordinator.h"

#include "core/backoff.h"
#include "models/push_message.h"
#include "services/account_sync/legacy_message_import.h"
#include "core/secure_random.h"
#include "services/cloud/api_request_exception.h"
#include "services/cloud/api_service.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"
#include "services/diagnostics/detached_task.h"

#include <QtCore/QStringDecoder>
#include <QtCore/QUuid>

#include <nlohmann/json.hpp>

#include <array>

using namespace std::chrono_literals;

namespace {

const QString kAccountSyncComponent = QStringLiteral("account-sync");

std::exception_ptr coordinatorGone()
{
    return std::make_exception_ptr(ConnectionError(QStringLiteral("account sync coordinator is closed")));
}

// The charset parameter of a Content-Type value; UTF-8 when there is none or
// it names an encoding this build does not know.
QString decodeAnswerText(const ApiAnswer &answer)
{
    const QByteArray contentType = answer.header("Content-Type").value_or(QByteArray());
    for (const QByteArray &part : contentType.split(';')) {
        const QByteArray parameter = part.trimmed();
        if (!parameter.toLower().startsWith("charset="))
            continue;
        const QByteArray name = parameter.mid(8).trimmed().replace('"', "");
        QStringDecoder decoder(name.constData());
        if (decoder.isValid())
            return decoder.decode(answer.body);
    }
    return QString::fromUtf8(answer.body);
}

// Stand-ins that joining a running single-flight operation asks for; never
// run, because the operation is running.
QCoro::Task<bool> noPass()
{
    co_return false;
}

QCoro::Task<void> noOutboxPass()
{
    co_return;
}

QString newUuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

} // namespace

AccountSyncRequestAborted::AccountSyncRequestAborted(const QUrl &url)
    : ConnectionError(QStringLiteral("account request aborted: ") + url.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery))
{
}

AccountAttachmentUploadCancelled::AccountAttachmentUploadCancelled()
    : AppError(QStringLiteral("attachment upload cancelled"))
{
}

AccountSyncCoordinator &AccountSyncCoordinator::shared(ApiService &api, Context context)
{
    return api.attached<AccountSyncCoordinator>(
        [&] { return std::make_unique<AccountSyncCoordinator>(api, std::move(context), true); });
}

std::unique_ptr<AccountSyncCoordinator> AccountSyncCoordinator::isolated(ApiService &api, Context context)
{
    return std::make_unique<AccountSyncCoordinator>(api, std::move(context), false);
}

AccountSyncCoordinator::AccountSyncCoordinator(ApiService &api, Context context, bool databaseSingleInstance)
    : m_api(api)
    , m_clock(api.clock())
    , m_context(std::move(context))
    , m_databaseSingleInstance(databaseSingleInstance)
    , m_monotonic(api.clock())
    , m_leaseOwner(newUuid())
    , m_bootId(newUuid())
{
    if (!m_context.connections || !m_context.diagnostics)
        throw ArgumentError(QStringLiteral("context: the connection pool and the diagnostic log are required"));
}

AccountSyncCoordinator::~AccountSyncCoordinator()
{
    m_lifetime.reset();
    // Requests in flight end at once; their coroutines find the lifetime
    // token gone.
    const auto signals = m_abortSignals;
    for (const OneShotSignal &signal : signals)
        signal.fire();
    // Sleeping loops wake too, so that no coroutine stays suspended on a
    // signal nobody can fire any more.
    for (auto *slot : {&m_pullWait, &m_outboxWait, &m_bodyWait, &m_loopsEnded}) {
        if (*slot)
            std::exchange(*slot, std::nullopt)->fire();
    }
}

qint64 AccountSyncCoordinator::monotonicMillis() const
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(m_monotonic.elapsed()).count();
}

bool AccountSyncCoordinator::signedIn() const
{
    return !m_api.authToken().trimmed().isEmpty();
}

QUrl AccountSyncCoordinator::route(const QStringList &path, const QList<std::pair<QString, QString>> &query) const
{
    return m_api.routeUrl(path, query);
}

// --- database ---

QCoro::Task<AccountLocalDatabase *> AccountSyncCoordinator::database()
{
    const QString account = m_api.accountCacheId();
    if (account.isEmpty())
        throw StateError(QStringLiteral("authenticated account is required"));
    const LifetimeToken alive = m_lifetime->token();
    if (m_openDatabase && (m_openDatabaseAccount.isEmpty() || m_openDatabaseAccount == account)) {
        m_openDatabaseAccount = account;
        AccountLocalDatabase *held = m_openDatabase.get();
        co_await held->open();
        if (!alive)
            std::rethrow_exception(coordinatorGone());
        co_return held;
    }
    if (m_openDatabase) {
        std::unique_ptr<AccountLocalDatabase> old = std::move(m_openDatabase);
        m_openDatabaseAccount.clear();
        AccountLocalDatabase *closing = old.get();
        m_retiredDatabases.push_back(std::move(old));
        co_await closing->close();
        if (!alive)
            std::rethrow_exception(coordinatorGone());
        if (m_openDatabase) {
            // Another caller opened one meanwhile: serve from it.
            AccountLocalDatabase *result = co_await database();
            co_return result;
        }
    }
    AccountLocalDatabaseOptions options;
    options.protectText = m_context.protectText;
    options.revealText = m_context.revealText;
    options.singleInstance = m_databaseSingleInstance;
    options.applicationSupportRoot = m_context.applicationSupportRoot;
    m_openDatabase = std::make_unique<AccountLocalDatabase>(account, *m_context.connections, m_clock, options);
    m_openDatabaseAccount = account;
    AccountLocalDatabase *opened = m_openDatabase.get();
    co_await opened->open();
    if (!alive)
        std::rethrow_exception(coordinatorGone());
    co_return opened;
}

QCoro::Task<AccountMessagePage> AccountSyncCoordinator::sessionMessagePage(QString sessionId,
                                                                          AccountMessagePageRequest request)
{
    const LifetimeToken alive = m_lifetime->token();
    AccountLocalDatabase *db = co_await database();
    if (!alive)
        std::rethrow_exception(coordinatorGone());
    co_return co_await db->sessionMessagePage(sessionId, request);
}

QCoro::Task<void> AccountSyncCoordinator::importLegacyMessages(QString sessionId, QList<PushMessage> messages)
{
    const LifetimeToken alive = m_lifetime->token();
    AccountLocalDatabase *db = co_await database();
    if (!alive)
        std::rethrow_exception(coordinatorGone());
    co_await ::importLegacyMessages(*db, std::move(sessionId), std::move(messages));
}

// --- lifecycle ---

QCoro::Task<void> AccountSyncCoordinator::start()
{
    if (m_disposed || m_stopping || m_running || !signedIn() || m_api.accountCacheId().isEmpty())
        co_return;
    const LifetimeToken alive = m_lifetime->token();
    AccountLocalDatabase *db = co_await database();
    if (!alive)
        co_return;
    co_await db->recoverOutboxLeases(m_bootId, monotonicMillis());
    if (!alive || m_disposed || m_stopping || m_running)
        co_return;
    m_running = true;
    startLoop();
    startOutboxLoop();
    startBodyLoop();
}

void AccountSyncCoordinator::startLoopsIfRunning()
{
    if (!m_running)
        return;
    startLoop();
    startOutboxLoop();
    startBodyLoop();
}

void AccountSyncCoordinator::loopEnded()
{
    if (!m_pullLoopActive && !m_outboxLoopActive && !m_bodyLoopActive && m_loopsEnded)
        std::exchange(m_loopsEnded, std::nullopt)->fire();
}

void AccountSyncCoordinator::wake()
{
    ++m_outboxWakeGeneration;
    m_pollNow = true;
    if (m_pullWait)
        std::exchange(m_pullWait, std::nullopt)->fire();
    if (m_outboxWait)
        std::exchange(m_outboxWait, std::nullopt)->fire();
    wakeBodyDownloads();
    if (m_longPollAbort)
        m_longPollAbort->fire();
    startLoopsIfRunning();
}

QCoro::Task<void> AccountSyncCoordinator::stop()
{
    const LifetimeToken alive = m_lifetime->token();
    m_stopping = true;
    m_running = false;
    wake();
    const auto signals = m_abortSignals;
    for (const OneShotSignal &signal : signals)
        signal.fire();
    // A loop clears its flag as it ends; the last one to end fires this.
    if (m_pullLoopActive || m_outboxLoopActive || m_bodyLoopActive) {
        if (!m_loopsEnded)
            m_loopsEnded.emplace();
        const OneShotSignal ended = *m_loopsEnded;
        co_await ended;
        if (!alive)
            co_return;
    }
    // Joining a running operation never starts one: run() only starts when
    // none runs, and isRunning() was just asked.
    const auto nothing = [] { return noPass(); };
    try {
        if (m_pullOperation.isRunning())
            co_await m_pullOperation.run(nothing);
    } catch (...) {
        // The pull's failure was the loop's to report; stopping ends it.
    }
    if (!alive)
        co_return;
    try {
        if (m_outboxOperation.isRunning()) {
            const auto none = [] { return noOutboxPass(); };
            co_await m_outboxOperation.run(none);
        }
    } catch (...) {
        // As above, for the outbox pass.
    }
    if (!alive)
        co_return;
    try {
        if (m_bodyOperation.isRunning())
            co_await m_bodyOperation.run(nothing);
    } catch (...) {
        // As above, for the body pass.
    }
    if (!alive)
        co_return;
    m_stopping = false;
}

QCoro::Task<void> AccountSyncCoordinator::dispose()
{
    if (m_disposal) {
        const Completer<void> running = *m_disposal;
        co_await running;
        co_return;
    }
    const Completer<void> done;
    m_disposal = done;
    const LifetimeToken alive = m_lifetime->token();
    m_disposed = true;
    std::exception_ptr failure;
    try {
        co_await stop();
        if (!alive)
            co_return;
        if (m_openDatabase) {
            AccountLocalDatabase *held = m_openDatabase.get();
            co_await held->close();
            if (!alive)
                co_return;
        }
        for (const auto &retired : m_retiredDatabases)
            co_await retired->close();
        if (!alive)
            co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    auto waiters = std::exchange(m_acceptanceWaiters, {});
    for (auto &[id, list] : waiters) {
        for (const Completer<bool> &waiter : list)
            waiter.complete(false);
    }
    // An upload waiting for its row's next attempt ends here; the row stays
    // in the outbox for the next start.
    auto uploads = std::exchange(m_uploadCompleters, {});
    for (auto &[id, upload] : uploads)
        upload.completeError(ConnectionError(QStringLiteral("account sync coordinator is closed")));
    m_cancellationTimers.clear();
    m_cancelledUploads.clear();
    m_notices.close();
    if (failure) {
        done.completeError(failure);
        std::rethrow_exception(failure);
    }
    done.complete();
}

// --- notices ---

void AccountSyncCoordinator::emitNotice(const QSet<QString> &sessionIds, qint64 throughSeq)
{
    if (m_notices.isClosed())
        return;
    if (sessionIds.isEmpty() && throughSeq == m_lastNoticeSeq)
        return;
    if (throughSeq > m_lastNoticeSeq)
        m_lastNoticeSeq = throughSeq;
    ++m_noticeCount;
    m_notices.publish(AccountSyncNotice(sessionIds));
}

// --- the HTTP frame ---

void AccountSyncCoordinator::checkActive() const
{
    if (m_disposed || m_stopping)
        throw AccountSyncRequestAborted(QUrl(m_api.baseUrl()));
}

HttpHeaders AccountSyncCoordinator::headers(bool json, const QString &idempotencyKey) const
{
    HttpHeaders fields{authorizationSlot()};
    fields.push_back({"X-Tovira-Device-ID", m_context.deviceId ? m_context.deviceId().toUtf8() : QByteArray()});
    fields.push_back({"X-Tovira-Protocol", "1"});
    if (json)
        fields.push_back({"Content-Type", "application/json; charset=utf-8"});
    if (!idempotencyKey.isEmpty())
        fields.push_back({"Idempotency-Key", idempotencyKey.toUtf8()});
    return fields;
}

QCoro::Task<ApiAnswer> AccountSyncCoordinator::request(QByteArray method, QUrl url, HttpHeaders headers,
                                                       std::chrono::milliseconds timeout, RequestOptions options)
{
    checkActive();
    const OneShotSignal signal = options.abort.value_or(OneShotSignal());
    if (signal.isFired())
        throw AccountSyncRequestAborted(url);
    ApiRequest exchange;
    exchange.method = method;
    exchange.url = url;
    exchange.exactHeaders = std::move(headers);
    exchange.body = std::move(options.body);
    // The client's own limit only backs this one up: the timer below ends
    // the exchange first, with this frame's message.
    exchange.timeout = timeout + 5s;
    exchange.answerLimit = options.answerLimit;

    // Each request travels on a client of its own, so that aborting it
    // (closing that client) ends this exchange and no other. Its token and
    // origin rule are those of the API client.
    ApiServiceOptions clientOptions;
    ApiService *api = &m_api;
    clientOptions.userTokenProvider = [api] { return std::optional<QString>(api->authToken()); };
    clientOptions.clock = &m_clock;
    const auto client = std::make_shared<ApiService>(m_api.baseUrl(), QString(), clientOptions);
    const int listener = signal.onFire([client] { client->dispose(); });

    const LifetimeToken alive = m_lifetime->token();
    m_abortSignals.push_back(signal);
    auto timedOut = std::make_shared<bool>(false);
    ClockTimer timer = m_clock.singleShot(timeout, [signal, timedOut] {
        *timedOut = true;
        signal.fire();
    });
    std::exception_ptr failure;
    ApiAnswer answer;
    try {
        answer = co_await client->fetch(exchange);
    } catch (...) {
        failure = std::current_exception();
    }
    timer.cancel();
    signal.removeListener(listener);
    if (!alive)
        std::rethrow_exception(failure ? failure : coordinatorGone());
    std::erase(m_abortSignals, signal);
    if (*timedOut)
        throw TimeoutError(QStringLiteral("account request timed out: ") + QString::fromLatin1(method) + QLatin1Char(' ')
                               + url.path(),
                           timeout);
    if (signal.isFired())
        throw AccountSyncRequestAborted(url);
    if (failure)
        std::rethrow_exception(failure);
    co_return answer;
}

std::chrono::milliseconds AccountSyncCoordinator::requestTimeout(const std::optional<DateTime> &deadline) const
{
    checkActive();
    if (!deadline)
        return kRequestTimeout;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline->since(m_clock.nowUtc()));
    if (left <= 0ms)
        throw TimeoutError(QStringLiteral("account sync time budget exhausted"), 0us);
    return std::min<std::chrono::milliseconds>(left, kRequestTimeout);
}

AccountSyncHttpException AccountSyncCoordinator::responseError(const ApiAnswer &answer)
{
    const std::optional<Json> parsed = json::parse(decodeAnswerText(answer));
    if (parsed && parsed->is_object()) {
        const Json *error = json::member(*parsed, "error");
        if (error && error->is_object()) {
            const QString code = json::presentTextForm(*error, "code").value_or(QString());
            const QString message = json::presentTextForm(*error, "message").value_or(QString()).trimmed();
            const bool retryable = json::boolean(*error, "retryable") == true;
            return AccountSyncHttpException(answer.statusCode, code, message, retryable);
        }
    }
    const int status = answer.statusCode;
    const bool retryable = status == 408 || status == 425 || status == 429 || status >= 500;
    return AccountSyncHttpException(status, QString(), QString(), retryable);
}

std::chrono::milliseconds AccountSyncCoordinator::retryDelay(qint64 attempt)
{
    return retryDelay(attempt, secureRandomUnit());
}

std::chrono::milliseconds AccountSyncCoordinator::retryDelay(qint64 attempt, double random)
{
    static constexpr std::array<qint64, 9> kBaseMs{1000, 2000, 4000, 8000, 16000, 32000, 64000, 128000, 256000};
    return jitteredBackoff(kBaseMs, std::max<qint64>(attempt - 1, 0), random, 1000ms);
}

QCoro::Task<void> AccountSyncCoordinator::waitOnSignal(OneShotSignal signal,
                                                       std::optional<std::chrono::milliseconds> timeout)
{
    ClockTimer timer;
    if (timeout)
        timer = m_clock.singleShot(*timeout, [signal] { signal.fire(); });
    co_await signal;
}

QCoro::Task<ApiAnswer> AccountSyncCoordinator::sendOutboxRequest(QByteArray body, QString idempotencyKey, QUrl url)
{
    const LifetimeToken alive = m_lifetime->token();
    RequestOptions first;
    first.body = body;
    const HttpHeaders firstHeaders = headers(true, idempotencyKey);
    const ApiAnswer answer = co_await request("POST", url, firstHeaders, kOutboxRequestTimeout, first);
    if (!alive)
        std::rethrow_exception(coordinatorGone());
    if (answer.statusCode != 401)
        co_return answer;
    const bool refreshed = co_await m_api.refreshAuthToken();
    if (!alive)
        std::rethrow_exception(coordinatorGone());
    if (!refreshed)
        co_return answer;
    RequestOptions second;
    second.body = body;
    const HttpHeaders secondHeaders = headers(true, idempotencyKey);
    co_return co_await request("POST", url, secondHeaders, kOutboxRequestTimeout, second);
}

void AccountSyncCoordinator::recordLoopFailure(const QString &consoleLine, const QString &event,
                                               const std::exception_ptr &failure) const
{
    qWarning().noquote() << consoleLine;
    m_context.diagnostics->recordFailure(kAccountSyncComponent, event, failure);
}

QCoro::Task<void> AccountSyncCoordinator::waitForLoopWake(std::optional<OneShotSignal> AccountSyncCoordinator::*slot,
                                                          std::optional<std::chrono::milliseconds> timeout)
{
    const LifetimeToken alive = m_lifetime->token();
    if (!(this->*slot))
        (this->*slot).emplace();
    const OneShotSignal signal = *(this->*slot);
    co_await waitOnSignal(signal, timeout);
    if (!alive)
        co_return;
    if (this->*slot && *(this->*slot) == signal)
        (this->*slot).reset();
}
