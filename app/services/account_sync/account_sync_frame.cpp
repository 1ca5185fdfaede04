/*
 * Runs the HTTP exchanges and retry pauses of the sync loops and makes them abortable together.
 * Each request or pause puts a signal into m_abortSignals and takes it out when it ends;
 * abortAll() fires whatever is in the list. The frame can be destroyed while a coroutine is
 * suspended, so the code after each co_await asks its lifetime token before it touches a member. A
 * stop has to set the run state before it calls abortAll(), because an interrupted pause throws
 * only if checkActive() then sees that state.
 */
#include "services/account_sync/account_sync_frame.h"

#include "core/backoff.h"
#include "core/error_type_name.h"
#include "core/json.h"
#include "core/secure_random.h"
#include "services/account_sync/account_sync_loop.h"
#include "services/cloud/api_service.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"

#include <QtCore/QDebug>
#include <QtCore/QStringDecoder>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <memory>

using namespace std::chrono_literals;

namespace {

const QString kAccountSyncComponent = QStringLiteral("account-sync");

// The charset parameter of a Content-Type value; UTF-8 when there is none or
// it names an encoding this build does not know.
QString decodeAnswerText(const ApiAnswer &answer)
{
    const QByteArray contentType = answer.header("Content-Type").value_or(QByteArray());
    for (const QByteArray &part : contentType.split(';')) {
        const QByteArray parameter = part.trimmed();
        if (!parameter.toLower().startsWith("charset="))
            continue;
        // The 8 skips "charset=". For example, text/html; charset="ISO-8859-1" yields ISO-8859-1
        // once the quotes are removed.
        const QByteArray name = parameter.mid(8).trimmed().replace('"', "");
        QStringDecoder decoder(name.constData());
        if (decoder.isValid())
            return decoder.decode(answer.body);
    }
    return QString::fromUtf8(answer.body);
}

} // namespace

std::exception_ptr accountSyncClosed()
{
    return std::make_exception_ptr(ConnectionError(QStringLiteral("account sync coordinator is closed")));
}

// User info and query are cut from the URL, so that credentials or parameters carried there do not
// end up in the error text.
AccountSyncRequestAborted::AccountSyncRequestAborted(const QUrl &url)
    : ConnectionError(QStringLiteral("account request aborted: ") + url.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery))
{
}

AccountSyncFrame::AccountSyncFrame(ApiService &api, std::function<QString()> deviceId,
                                   AgentDiagnosticLogService &diagnostics)
    : m_api(api)
    , m_clock(api.clock())
    , m_deviceId(std::move(deviceId))
    , m_diagnostics(diagnostics)
    , m_monotonic(api.clock())
{
}

AccountSyncFrame::~AccountSyncFrame()
{
    // Has to precede abortAll(): a coroutine resumed by its signal would otherwise take the frame
    // for alive and go on using its members.
    m_lifetime.reset();
    // Requests in flight end at once; their coroutines find the lifetime
    // token gone.
    abortAll();
}

bool AccountSyncFrame::signedIn() const
{
    // A token made only of white space counts as signed out.
    return !m_api.authToken().trimmed().isEmpty();
}

qint64 AccountSyncFrame::elapsedMillis() const
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(m_monotonic.elapsed()).count();
}

QUrl AccountSyncFrame::route(const QStringList &path, const QList<std::pair<QString, QString>> &query) const
{
    return m_api.routeUrl(path, query);
}

void AccountSyncFrame::checkActive() const
{
    if (m_runState.disposed || m_runState.stopping)
        throw AccountSyncRequestAborted(QUrl(m_api.baseUrl()));
}

HttpHeaders AccountSyncFrame::headers(bool json, const QString &idempotencyKey) const
{
    HttpHeaders fields{authorizationSlot()};
    // The provider is asked again for each set of headers, so a changed device ID takes effect
    // with the next one. Without a provider the header is sent with an empty value.
    fields.push_back({"X-Tovira-Device-ID", m_deviceId ? m_deviceId().toUtf8() : QByteArray()});
    fields.push_back({"X-Tovira-Protocol", "1"});
    if (json)
        fields.push_back({"Content-Type", "application/json; charset=utf-8"});
    if (!idempotencyKey.isEmpty())
        fields.push_back({"Idempotency-Key", idempotencyKey.toUtf8()});
    return fields;
}

QCoro::Task<ApiAnswer> AccountSyncFrame::request(QByteArray method, QUrl url, HttpHeaders headers,
                                                 std::chrono::milliseconds timeout, RequestOptions options)
{
    checkActive();
    // The time-out below fires this same signal. A signal passed in by the caller is therefore
    // spent after a time-out, and another request with it throws at the check that follows.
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
    // Captures the API client rather than the frame, so the provider does not depend on the frame
    // still being there.
    clientOptions.userTokenProvider = [api] { return std::optional<QString>(api->authToken()); };
    clientOptions.clock = &m_clock;
    const auto client = std::make_shared<ApiService>(m_api.baseUrl(), QString(), clientOptions);
    const int listener = signal.onFire([client] { client->dispose(); });

    // Taken before the first suspension, since m_lifetime itself cannot be read once the frame is
    // gone.
    const LifetimeToken alive = m_lifetime->token();
    m_abortSignals.push_back(signal);
    auto timedOut = std::make_shared<bool>(false);
    ClockTimer timer = m_clock.singleShot(timeout, [signal, timedOut] {
        *timedOut = true;
        signal.fire();
    });
    // The failure is kept instead of rethrown at once, because the timer, the listener and the
    // list entry must be cleared first, and a time-out or abort replaces it with its own error.
    std::exception_ptr failure;
    ApiAnswer answer;
    try {
        answer = co_await client->fetch(exchange);
    } catch (...) {
        failure = std::current_exception();
    }
    timer.cancel();
    signal.removeListener(listener);
    // Up to here only locals were used. With the frame gone, m_abortSignals must not be touched,
    // and even an answer that did arrive is dropped in favour of the closed error.
    if (!alive)
        std::rethrow_exception(failure ? failure : accountSyncClosed());
    std::erase(m_abortSignals, signal);
    // Must be asked before isFired(): a time-out fires the signal too, so in the other order it
    // would be reported as an abort.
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

std::chrono::milliseconds AccountSyncFrame::requestTimeout(const std::optional<DateTime> &deadline) const
{
    checkActive();
    if (!deadline)
        return kRequestTimeout;
    // With 45 s left the result is 30 s, with 12 s left it is 12 s, and a deadline reached or
    // passed throws.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline->since(m_clock.nowUtc()));
    if (left <= 0ms)
        throw TimeoutError(QStringLiteral("account sync time budget exhausted"), 0us);
    return std::min<std::chrono::milliseconds>(left, kRequestTimeout);
}

QCoro::Task<void> AccountSyncFrame::pauseBeforeRetry(std::chrono::milliseconds delay)
{
    checkActive();
    const LifetimeToken alive = m_lifetime->token();
    const OneShotSignal signal;
    m_abortSignals.push_back(signal);
    // The delay running out and an abort both fire this signal, so the wait ends the same way for
    // either; checkActive() at the end tells them apart.
    co_await waitOnSignal(m_clock, signal, delay);
    if (!alive)
        std::rethrow_exception(accountSyncClosed());
    std::erase(m_abortSignals, signal);
    checkActive();
}

void AccountSyncFrame::abortAll()
{
    // Iterates over a copy, because a coroutine that resumes erases its own signal from
    // m_abortSignals and would invalidate the iterators.
    const auto signals = m_abortSignals;
    for (const OneShotSignal &signal : signals)
        signal.fire();
}

void AccountSyncFrame::recordLoopRetry(const QString &loop, const std::exception_ptr &failure) const
{
    QString typeName;
    try {
        // Thrown again only to make it the current exception, which currentErrorTypeName() reads.
        std::rethrow_exception(failure);
    } catch (...) {
        typeName = currentErrorTypeName();
    }
    recordLoopFailure(QStringLiteral("[account-sync] ") + loop + QStringLiteral(" retry after ") + typeName,
                      loop + QStringLiteral(" failed"), failure);
}

void AccountSyncFrame::recordLoopFailure(const QString &consoleLine, const QString &event,
                                         const std::exception_ptr &failure) const
{
    qWarning().noquote() << consoleLine;
    m_diagnostics.recordFailure(kAccountSyncComponent, event, failure);
}

AccountSyncHttpException AccountSyncFrame::answerError(const ApiAnswer &answer)
{
    const std::optional<Json> parsed = json::parse(decodeAnswerText(answer));
    if (parsed && parsed->is_object()) {
        const Json *error = json::member(*parsed, "error");
        if (error && error->is_object()) {
            const QString code = json::presentTextForm(*error, "code").value_or(QString());
            const QString message = json::presentTextForm(*error, "message").value_or(QString()).trimmed();
            // An absent flag means no retry, whatever the status. A 503 whose error object lacks
            // the flag is final, while a 503 with an HTML body falls through to the status rule
            // and is retried.
            const bool retryable = json::boolean(*error, "retryable") == true;
            return AccountSyncHttpException(answer.statusCode, code, message, retryable);
        }
    }
    const int status = answer.statusCode;
    const bool retryable = status == 408 || status == 425 || status == 429 || status >= 500;
    return AccountSyncHttpException(status, QString(), QString(), retryable);
}

std::chrono::milliseconds AccountSyncFrame::backoffDelay(qint64 attempt)
{
    return backoffDelay(attempt, secureRandomUnit());
}

std::chrono::milliseconds AccountSyncFrame::backoffDelay(qint64 attempt, double random)
{
    static constexpr std::array<qint64, 9> kBaseMs{1000, 2000, 4000, 8000, 16000, 32000, 64000, 128000, 256000};
    // Attempts count from 1 and the table from 0; an attempt of 0 or less uses the first entry.
    // Attempt 3 takes 4000 ms, which the jitter spreads over 3200 to 4800 ms, while attempt 1
    // could drop to 800 ms and is raised to 1000 ms.
    return jitteredBackoff(kBaseMs, std::max<qint64>(attempt - 1, 0), random, 1000ms);
}
