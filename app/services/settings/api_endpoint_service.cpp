/*
 * Keeps a user's model endpoint in two stores and talks to it over HTTP. Reading, saving and
 * storing pass through the credential store first and the preferences after, while the connection
 * test and the model list share one exchange routine that sends a request and gathers the bounded
 * answer. Base URLs are checked before either path goes on. The coroutines take a lifetime token
 * before their first wait and check it before using members again, because the service may be
 * destroyed while they are suspended.
 */
#include "services/settings/api_endpoint_service.h"

#include "core/clock.h"
#include "core/credential_store.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/preference_store.h"
#include "core/text.h"
#include "services/cloud/api_request_exception.h"
#include "services/cloud/network_reply_progress.h"

#include <QtCore/QPointer>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>

#include <nlohmann/json.hpp>

namespace {

const QString kInvalidBaseUrl = QStringLiteral("请输入有效的 API 地址");
// How much of an answer a failure text quotes.
constexpr qsizetype kQuotedAnswerLength = 100;

QString endpointKey(const char *name)
{
    return QString::fromLatin1(name);
}

[[noreturn]] void throwGone()
{
    throw StateError(QStringLiteral("API endpoint settings are gone"));
}

// Needed after a wait and before the next use of a member: the token lives in the coroutine, so it
// can be asked even when the service no longer exists.
void checkAlive(const LifetimeToken &alive)
{
    if (!alive)
        throwGone();
}

// Turns a refused preference write into an exception, so the steps after it do not run as if it
// had succeeded.
void store(bool stored)
{
    if (!stored)
        throw StateError(QStringLiteral("Cannot store the API endpoint settings"));
}

QString withoutTrailingSlashes(QString text)
{
    while (text.endsWith(QLatin1Char('/')))
        text.chop(1);
    return text;
}

// A base URL that may be sent to: the network stack would serve file: and
// qrc: addresses from this machine.
QString requestBase(const QString &baseUrl)
{
    // Stricter than the check for storing: an empty base is a valid stored value, meaning unset,
    // but cannot be sent to.
    const std::optional<QString> base = ApiEndpointService::normalizedBaseUrl(baseUrl);
    if (!base || base->isEmpty())
        throw ArgumentError(kInvalidBaseUrl);
    return *base;
}

QString answerText(const QByteArray &body)
{
    return utf8Text(body);
}

// The detail of an "error" member: its message when it is an object with one,
// else the member itself as text.
QString errorDetail(const Json &error)
{
    if (error.is_object()) {
        const Json *message = json::member(error, "message");
        if (message && !message->is_null())
            return json::asTextForm(*message).value_or(QString());
    }
    return json::asTextForm(error).value_or(QString());
}

} // namespace

ApiEndpointService::ApiEndpointService(PreferenceStore &preferences, CredentialStore &credentials,
                                       ApiEndpointServiceOptions options)
    : m_preferences(preferences)
    , m_credentials(credentials)
    , m_clock(options.clock ? *options.clock : Clock::system())
    , m_answerLimit(options.answerLimit)
{
    // A client passed in must outlive its use here; otherwise the service owns one, and m_client
    // points to whichever applies.
    if (options.client) {
        m_client = options.client;
    } else {
        m_ownedClient = std::make_unique<QNetworkAccessManager>();
        m_client = m_ownedClient.get();
    }
}

ApiEndpointService::~ApiEndpointService()
{
    // Requests still running find the service gone when their reply goes
    // with the client.
    m_lifetime.reset();
}

std::optional<QString> ApiEndpointService::normalizedBaseUrl(const QString &baseUrl)
{
    const QString text = withoutTrailingSlashes(baseUrl.trimmed());
    // Empty text comes back as an empty value, not as none, so callers can tell an unset endpoint
    // from an invalid one.
    if (text.isEmpty())
        return text;
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty()
        || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return std::nullopt;
    return text;
}

QUrl ApiEndpointService::requestUrl(const QString &baseUrl, const QString &endpoint)
{
    const QString base = withoutTrailingSlashes(baseUrl.trimmed());
    // The comparison ignores case but the base keeps its spelling: a base ending in "/V1" with
    // "messages" ends in "/V1/messages", and one without it gains "/v1/messages".
    const QString path = base.toLower().endsWith(QLatin1String("/v1")) ? QStringLiteral("/") + endpoint
                                                                        : QStringLiteral("/v1/") + endpoint;
    return QUrl(base + path);
}

QCoro::Task<ApiEndpointValues> ApiEndpointService::readStoredCurrent()
{
    const LifetimeToken alive = m_lifetime->token();
    const QString entry = endpointKey(kAuthTokenKey);
    QCoro::Task<std::optional<QString>> reading = m_credentials.read(entry);
    const std::optional<QString> secure = co_await std::move(reading);
    checkAlive(alive);
    QString authToken = secure.value_or(QString()).trimmed();
    const QString plain = m_preferences.string(entry).value_or(QString()).trimmed();
    // The credential store wins when both hold a key; the plain copy is used only when the secure
    // one is blank.
    if (authToken.isEmpty() && !plain.isEmpty()) {
        // The write is awaited before the plain copy is removed below. If it throws, the removal
        // is not reached and the key is still there for the next read.
        QCoro::Task<void> moving = m_credentials.write(entry, plain);
        co_await std::move(moving);
        checkAlive(alive);
        authToken = plain;
    }
    // Whichever copy won, none stays in plain text.
    store(m_preferences.remove(entry));
    ApiEndpointValues values;
    values.baseUrl = m_preferences.string(endpointKey(kBaseUrlKey)).value_or(QString()).trimmed();
    values.authToken = authToken;
    values.model = m_preferences.string(endpointKey(kModelKey)).value_or(QString()).trimmed();
    co_return values;
}

QCoro::Task<bool> ApiEndpointService::save(QString baseUrl, QString authToken, QString model)
{
    const LifetimeToken alive = m_lifetime->token();
    // Refused before anything changes, the legacy key's move included.
    if (!normalizedBaseUrl(baseUrl))
        throw ArgumentError(kInvalidBaseUrl);
    // Reading first also moves a legacy key, and gives the former base URL needed for the return
    // value.
    QCoro::Task<ApiEndpointValues> reading = readStoredCurrent();
    const ApiEndpointValues previous = co_await std::move(reading);
    checkAlive(alive);
    ApiEndpointValues values;
    values.baseUrl = withoutTrailingSlashes(baseUrl.trimmed());
    values.authToken = authToken.trimmed();
    values.model = model.trimmed();
    QCoro::Task<void> storing = storeCurrent(values);
    co_await std::move(storing);
    // Only local values are used after the last wait, so the lifetime needs no further check here.
    co_return previous.baseUrl.isEmpty();
}

QCoro::Task<void> ApiEndpointService::storeCurrent(ApiEndpointValues values)
{
    const LifetimeToken alive = m_lifetime->token();
    // An empty base passes and clears the stored address. Trailing slashes are accepted but not
    // removed here; that is done by save.
    if (!normalizedBaseUrl(values.baseUrl))
        throw ArgumentError(kInvalidBaseUrl);
    // The key first: a credential store that refuses (locked, unavailable)
    // then leaves the endpoint as it was, not half changed.
    const QString entry = endpointKey(kAuthTokenKey);
    const QString authToken = values.authToken.trimmed();
    // Removing the entry, rather than storing an empty text, is how a key is cleared.
    QCoro::Task<void> writing = authToken.isEmpty() ? m_credentials.remove(entry)
                                                    : m_credentials.write(entry, authToken);
    co_await std::move(writing);
    checkAlive(alive);
    store(m_preferences.setString(endpointKey(kBaseUrlKey), values.baseUrl.trimmed()));
    // A plain copy left behind would be moved back into the credential store by the next read,
    // undoing a deletion of the key.
    store(m_preferences.remove(entry));
    store(m_preferences.setString(endpointKey(kModelKey), values.model.trimmed()));
}

QCoro::Task<ApiEndpointTestResult> ApiEndpointService::testConnection(QString baseUrl, QString apiKey, QString model)
{
    const LifetimeToken alive = m_lifetime->token();
    // An unusable base throws here, before the key is put into any request.
    const QUrl url = requestUrl(requestBase(baseUrl), QStringLiteral("messages"));
    Json message = Json::object();
    message["role"] = "user";
    message["content"] = "Reply OK";
    Json request = Json::object();
    request["model"] = json::fromString(model);
    request["max_tokens"] = 128;
    request["messages"] = Json::array({message});
    const std::optional<QByteArray> body = json::dump(request);
    QCoro::Task<Answer> sending = exchange(QByteArrayLiteral("POST"), url, apiKey, body, kTestTimeout);
    const Answer answer = co_await std::move(sending);
    checkAlive(alive);

    const std::optional<Json> decoded = json::parse(answer.body);
    const bool success = answer.status >= 200 && answer.status <= 299;
    // A 2xx status alone does not prove a working model: the answer must hold a non-empty
    // "content" array. With status 200 and {"content":[]} the code falls through and reports the
    // status with the body.
    if (success && decoded && decoded->is_object()) {
        const Json *content = json::member(*decoded, "content");
        if (content && content->is_array() && !content->empty())
            co_return ApiEndpointTestResult{true, QStringLiteral("连接成功 ✓ 模型 {model} 可用"),
                                            {{QStringLiteral("model"), model}}};
    }
    // Looked at whatever the status, so an error object sent with status 200 is still reported as
    // a failure with its own detail.
    if (decoded && decoded->is_object()) {
        const Json *error = json::member(*decoded, "error");
        if (error && !error->is_null())
            co_return ApiEndpointTestResult{false, QStringLiteral("失败：{error}"),
                                            {{QStringLiteral("error"), errorDetail(*error)}}};
    }
    // Reached only when a status arrived without a body; a time-out or failed connection has
    // already thrown in exchange.
    if (answer.body.isEmpty()) {
        co_return ApiEndpointTestResult{false, QStringLiteral("HTTP {status}：无响应（端点不通或超时）"),
                                        {{QStringLiteral("status"), answer.status}}};
    }
    co_return ApiEndpointTestResult{false, QStringLiteral("HTTP {status}：{body}"),
                                    {{QStringLiteral("status"), answer.status},
                                     {QStringLiteral("body"), leftCodeUnits(answerText(answer.body), kQuotedAnswerLength)}}};
}

QCoro::Task<QStringList> ApiEndpointService::fetchModels(QString baseUrl, QString apiKey)
{
    const LifetimeToken alive = m_lifetime->token();
    const QUrl url = requestUrl(requestBase(baseUrl), QStringLiteral("models"));
    QCoro::Task<Answer> sending = exchange(QByteArrayLiteral("GET"), url, apiKey, std::nullopt, kModelsTimeout);
    const Answer answer = co_await std::move(sending);
    checkAlive(alive);
    // Checked before parsing, so an error page gives the HTTP status rather than a complaint about
    // its format.
    if (answer.status < 200 || answer.status > 299)
        throw HttpError(answer.status, HttpError::statusText(answer.status));

    std::optional<Json> decoded = json::parse(answer.body);
    if (decoded && decoded->is_object()) {
        const Json *data = json::member(*decoded, "data");
        // Both a bare array and an object with a "data" array are accepted. The member is copied
        // into a temporary before the assignment, because data points into the very value being
        // replaced. An object without "data" ends as a format error below.
        decoded = data ? std::optional<Json>(*data) : std::nullopt;
    }
    if (!decoded || !decoded->is_array())
        throw FormatError(QStringLiteral("解析模型列表失败：")
                          + leftCodeUnits(answerText(answer.body), kQuotedAnswerLength));
    QStringList ids;
    // Entries may be objects with an "id" or plain values. Those giving empty text are skipped,
    // and duplicates are kept.
    for (const Json &item : *decoded) {
        const QString id = item.is_object() ? json::textForm(item, "id")
                                            : json::asTextForm(item).value_or(QString());
        if (!id.isEmpty())
            ids.append(id);
    }
    co_return ids;
}

// The parameters are taken by value because a reference could outlive its argument while the
// coroutine is suspended. Any HTTP status is returned to the caller; only a time-out, an oversized
// answer, a failed connection or a vanished service or client throws.
QCoro::Task<ApiEndpointService::Answer> ApiEndpointService::exchange(QByteArray method, QUrl url, QString apiKey,
                                                                     std::optional<QByteArray> body,
                                                                     std::chrono::seconds timeout)
{
    const LifetimeToken alive = m_lifetime->token();
    QNetworkRequest request(url);
    // A redirect comes back as a plain 3xx answer, which the test reports as a failure and the
    // model list raises as an HttpError.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // Keeps cookies out in both directions, so a client shared with other requests neither sends
    // its cookies here nor stores new ones.
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    const QByteArray keyBytes = apiKey.toUtf8();
    request.setRawHeader(QByteArrayLiteral("Authorization"), QByteArrayLiteral("Bearer ") + keyBytes);
    request.setRawHeader(QByteArrayLiteral("x-api-key"), keyBytes);
    request.setRawHeader(QByteArrayLiteral("anthropic-version"), QByteArrayLiteral("2023-06-01"));
    if (body)
        request.setRawHeader(QByteArrayLiteral("content-type"), QByteArrayLiteral("application/json"));

    // The guarded pointer becomes null if the client is destroyed and takes the reply with it,
    // which the loop and the timer both test for.
    QPointer<QNetworkReply> reply = body ? m_client->sendCustomRequest(request, method, *body)
                                         : m_client->sendCustomRequest(request, method);
    const ReplyRelease release(reply);
    if (reply)
        boundReplyBuffer(*reply, m_answerLimit);
    bool expired = false;
    // The flag tells a time-out from other failures, since abort() by itself would look like an
    // ordinary network error. It lives in the coroutine frame, so it persists across the waits.
    const ClockTimer deadline = m_clock.singleShot(timeout, [&expired, reply] {
        expired = true;
        if (reply)
            reply->abort();
    });

    Answer answer;
    for (;;) {
        // Buffered bytes are drained before the finished state is tested, so data that arrives
        // together with the end is not lost.
        if (reply && reply->bytesAvailable() > 0) {
            answer.body += reply->readAll();
            // An answer of exactly the limit passes; with the default of 8 << 20 that is 8388608
            // bytes, and one more throws.
            if (answer.body.size() > m_answerLimit)
                throw AnswerTooLargeError(m_answerLimit, answer.body.size());
            continue;
        }
        if (!reply || reply->isFinished())
            break;
        co_await nextReplyProgress(reply);
        // Must precede the next turn of the loop, which reads the limit from the service.
        checkAlive(alive);
        if (expired)
            throw TimeoutError(QStringLiteral("request timed out"), timeout);
    }
    if (expired)
        throw TimeoutError(QStringLiteral("request timed out"), timeout);
    // The service is still alive at this point but the reply has vanished, so there is no status
    // to read.
    if (!reply)
        throwGone();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // No status means no HTTP answer came, as with a refused connection. A 404 or 500 does have
    // one and is returned as an answer.
    if (!status.isValid())
        throw ConnectionError(reply->errorString());
    answer.status = status.toInt();
    co_return answer;
}
