#include "services/cloud/api_service.h"

#include "core/clock.h"
#include "core/errors.h"
#include "core/sha256.h"
#include "core/worker_thread.h"
#include "services/cloud/api_request_exception.h"
#include "services/cloud/built_in_cloud_address.h"
#include "services/cloud/network_reply_progress.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QPointer>
#include <QtCore/QSaveFile>
#include <QtCore/QUuid>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>

#include <nlohmann/json.hpp>

#include <qcoro/qcoronetworkreply.h>

using namespace std::chrono_literals;

namespace {

constexpr int kMaxRedirects = 5;
constexpr auto kTransferLimit = 60s;
const QString kClosedMessage = QStringLiteral("api client is closed");

struct Origin {
    QString scheme;
    QString host;
    int port = -1;

    static Origin of(const QUrl &url)
    {
        const QString scheme = url.scheme().toLower();
        const int defaultPort = scheme == QLatin1String("https") ? 443 : scheme == QLatin1String("http") ? 80 : -1;
        return Origin{scheme, url.host().toLower(), url.port(defaultPort)};
    }
    friend bool operator==(const Origin &, const Origin &) = default;
};

QString checkedBaseUrl(QString baseUrl)
{
    while (baseUrl.endsWith(QLatin1Char('/')))
        baseUrl.chop(1);
    const QUrl url(baseUrl, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    const bool secure = scheme == QLatin1String("https");
    const bool loopback = scheme == QLatin1String("http") && ApiService::isLoopbackHost(url.host());
    if (!url.isValid() || url.host().isEmpty() || !(secure || loopback))
        throw ArgumentError(QStringLiteral("the cloud base URL must be an https address (plain http only on loopback): ")
                            + baseUrl);
    return baseUrl;
}

QString percentEncoded(const QString &text)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

bool isRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Failures below HTTP: no answer, or an answer cut short. HTTP statuses
// outside 2xx also set an error on the reply, in the ranges from 200 up.
bool isTransportFailure(const QNetworkReply &reply)
{
    const auto error = reply.error();
    const int code = int(error);
    if ((code > 0 && code < 200) || error == QNetworkReply::ProtocolUnknownError
        || error == QNetworkReply::ProtocolFailure)
        return true;
    return !reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
}

HttpHeaders answerHeaders(const QNetworkReply &reply)
{
    HttpHeaders headers;
    for (const auto &[name, value] : reply.rawHeaderPairs())
        headers.push_back({name, value});
    return headers;
}

QNetworkReply *startRequest(QNetworkAccessManager &manager, const QByteArray &method, const QUrl &url,
                            const HttpHeaders &headers, const std::optional<QByteArray> &body,
                            QIODevice *bodyDevice = nullptr)
{
    QNetworkRequest request(url);
    // Redirects are followed here, so that credentials never travel to
    // another host with them; cookies are not this client's business.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    for (const auto &[name, value] : headers)
        request.setRawHeader(name, value);
    if (bodyDevice)
        return manager.sendCustomRequest(request, method, bodyDevice);
    const QByteArray data = body.value_or(QByteArray());
    if (method == "GET" && !body)
        return manager.get(request);
    if (method == "DELETE" && !body)
        return manager.deleteResource(request);
    if (method == "POST")
        return manager.post(request, data);
    if (method == "PUT")
        return manager.put(request, data);
    return manager.sendCustomRequest(request, method, data);
}

// SHA-256 of the first `length` bytes of a file, computed on a worker
// thread; none when the file holds fewer bytes or cannot be read.
QCoro::Task<std::optional<QString>> hashFilePrefix(QString path, qint64 length)
{
    std::function<std::optional<QString>()> work = [path, length]() -> std::optional<QString> {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return std::nullopt;
        Sha256 hash;
        qint64 remaining = length;
        while (remaining > 0) {
            const QByteArray block = file.read(std::min<qint64>(remaining, 1 << 20));
            if (block.isEmpty())
                break;
            hash.addData(block);
            remaining -= block.size();
        }
        if (remaining != 0)
            return std::nullopt;
        return hash.hexResult();
    };
    co_return co_await runOnWorkerThread<std::optional<QString>>(std::move(work));
}

} // namespace

bool ApiService::isLoopbackHost(const QString &host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

struct ApiService::Shared {
    Clock *clock = nullptr;
    QPointer<QNetworkAccessManager> client;
    QNetworkAccessManager *ownedClient = nullptr;
    bool disposed = false;
    QList<QPointer<QNetworkReply>> inFlight;
    Origin cloud;
};

// Everything one request needs once it has left the service's hands.
struct ApiService::Exchange {
    QByteArray method;
    QUrl url;
    // The origin the headers may go to: the client's, or that of the
    // request's own base URL.
    Origin cloud;
    HttpHeaders headers;
    std::optional<QByteArray> body;
    std::shared_ptr<QIODevice> bodyDevice;
    std::chrono::milliseconds timeout;
    ApiConnection connection;
    qint64 answerLimit = 0;
    QString timeoutMessage = QStringLiteral("request timed out");
};

namespace {

// The request's deadline on the clock: when it passes, the reply in flight
// is aborted, so a late answer is never read.
struct Deadline {
    QPointer<QNetworkReply> reply;
    ClockTimer timer;
    bool expired = false;

    void arm(Clock &clock, std::chrono::microseconds limit)
    {
        timer = clock.singleShot(limit, [this] {
            expired = true;
            if (reply)
                reply->abort();
        });
    }
};

// The connection for one exchange: the shared client, or a one-off client
// that dies with the exchange.
class Connection {
public:
    Connection(const std::shared_ptr<ApiService::Shared> &shared, ApiConnection kind)
        : m_shared(shared)
        , m_kind(kind)
    {
        if (kind == ApiConnection::own) {
            m_oneOff = new QNetworkAccessManager;
            m_manager = m_oneOff;
        } else {
            if (shared->disposed || !shared->client)
                throw ConnectionError(kClosedMessage);
            m_manager = shared->client;
        }
    }
    ~Connection()
    {
        releaseReply();
        if (m_oneOff)
            m_oneOff->deleteLater();
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    QNetworkReply *start(const QByteArray &method, const QUrl &url, const HttpHeaders &headers,
                         const std::optional<QByteArray> &body, QIODevice *bodyDevice = nullptr)
    {
        releaseReply();
        if (!m_manager)
            throw ConnectionError(kClosedMessage);
        m_reply = startRequest(*m_manager, method, url, headers, body, bodyDevice);
        if (m_kind == ApiConnection::shared)
            m_shared->inFlight.push_back(m_reply);
        return m_reply;
    }

    // The exchange failed because the client was closed under it.
    bool closedUnderIt() const { return m_kind == ApiConnection::shared && m_shared->disposed; }

private:
    void releaseReply()
    {
        if (!m_reply)
            return;
        m_shared->inFlight.removeAll(m_reply);
        QNetworkReply *reply = m_reply;
        m_reply = nullptr;
        if (!reply->isFinished())
            reply->abort();
        // May run inside the reply's own finished signal.
        reply->deleteLater();
    }

    std::shared_ptr<ApiService::Shared> m_shared;
    ApiConnection m_kind;
    QPointer<QNetworkAccessManager> m_manager;
    QNetworkAccessManager *m_oneOff = nullptr;
    QPointer<QNetworkReply> m_reply;
};

// Where a redirect answer leads, when it is to be followed: only for GET,
// and never from https down to plain http.
std::optional<QUrl> redirectTarget(const QByteArray &method, const QUrl &from, const QNetworkReply &reply)
{
    if (method != "GET")
        return std::nullopt;
    const QByteArray location = reply.rawHeader("Location");
    if (location.isEmpty())
        return std::nullopt;
    const QUrl target = from.resolved(QUrl::fromEncoded(location));
    const QString scheme = target.scheme().toLower();
    if (!target.isValid() || target.host().isEmpty()
        || !(scheme == QLatin1String("https") || scheme == QLatin1String("http")))
        return std::nullopt;
    if (from.scheme().toLower() == QLatin1String("https") && scheme != QLatin1String("https"))
        return std::nullopt;
    return target;
}

// The body of one answer, taken in as it arrives and held to a limit.
class LimitedBody {
public:
    LimitedBody(QNetworkReply &reply, qint64 limit)
        : m_limit(limit)
    {
        boundReplyBuffer(reply, limit);
    }

    // Whether taking what the reply holds now would pass the limit; true as
    // well once the head declares a length past it. A declared length counts
    // only for a body without a content encoding: an encoded body is
    // decoded on the way in, to a size nobody knows beforehand.
    bool wouldPass(const QNetworkReply &reply) const
    {
        if (m_received + reply.bytesAvailable() > m_limit)
            return true;
        if (!reply.hasRawHeader("Content-Length"))
            return false;
        const QByteArray encoding = reply.rawHeader("Content-Encoding").trimmed();
        if (!encoding.isEmpty() && encoding.compare("identity", Qt::CaseInsensitive) != 0)
            return false;
        bool valid = false;
        const qint64 declared = reply.rawHeader("Content-Length").trimmed().toLongLong(&valid);
        return valid && declared > m_limit;
    }

    // What has arrived since the last call. Past the limit the reply is
    // aborted at once and AnswerTooLargeError raised.
    QByteArray take(QNetworkReply &reply)
    {
        if (wouldPass(reply)) {
            const qint64 held = m_received + reply.bytesAvailable();
            reply.abort();
            throw AnswerTooLargeError(m_limit, held);
        }
        QByteArray bytes = reply.readAll();
        m_received += bytes.size();
        return bytes;
    }

    qint64 received() const { return m_received; }

private:
    qint64 m_limit;
    qint64 m_received = 0;
};

// After a suspension of a member coroutine: the client must still exist.
void checkAlive(const LifetimeToken &alive)
{
    if (!alive)
        throw ConnectionError(kClosedMessage);
}

// The headers of an exchange at one address: none outside the cloud's origin.
HttpHeaders headersFor(const ApiService::Exchange &exchange, const QUrl &url)
{
    return Origin::of(url) == exchange.cloud ? exchange.headers : HttpHeaders{};
}

// One exchange, whole: the answer once it has completely arrived.
QCoro::Task<ApiAnswer> exchangeWhole(std::shared_ptr<ApiService::Shared> shared, ApiService::Exchange exchange)
{
    Connection connection(shared, exchange.connection);
    Deadline deadline;
    deadline.arm(*shared->clock, exchange.timeout);
    QUrl url = exchange.url;
    HttpHeaders headers = headersFor(exchange, url);
    for (int hop = 0;; ++hop) {
        QNetworkReply *reply = connection.start(exchange.method, url, headers, exchange.body, exchange.bodyDevice.get());
        deadline.reply = reply;
        // Read as it arrives, so that a body past the limit is cut off there
        // instead of piling up in the reply until the deadline.
        LimitedBody limited(*reply, exchange.answerLimit);
        QByteArray body;
        while (!reply->isFinished()) {
            co_await nextReplyProgress(reply);
            if (deadline.expired)
                throw TimeoutError(exchange.timeoutMessage, exchange.timeout);
            if (connection.closedUnderIt())
                throw ConnectionError(kClosedMessage);
            body += limited.take(*reply);
        }
        if (isTransportFailure(*reply))
            throw ConnectionError(reply->errorString());
        body += limited.take(*reply);
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (isRedirect(status) && hop < kMaxRedirects) {
            if (const auto target = redirectTarget(exchange.method, url, *reply)) {
                url = *target;
                headers = headersFor(exchange, url);
                continue;
            }
        }
        co_return ApiAnswer{status, answerHeaders(*reply), body};
    }
}

} // namespace

ApiService::ApiService(QString baseUrl, QString fallbackToken, ApiServiceOptions options)
    : m_baseUrl(checkedBaseUrl(std::move(baseUrl)))
    , m_fallbackToken(std::move(fallbackToken))
    , m_options(std::move(options))
    , m_shared(std::make_shared<Shared>())
{
    m_shared->clock = m_options.clock ? m_options.clock : &Clock::system();
    m_shared->cloud = Origin::of(QUrl(m_baseUrl));
    if (m_options.client) {
        m_shared->client = m_options.client;
    } else {
        m_shared->ownedClient = new QNetworkAccessManager;
        m_shared->client = m_shared->ownedClient;
    }
}

ApiService::~ApiService()
{
    m_lifetime.reset();
    dispose();
}

QString ApiService::builtInBaseUrl()
{
    QString url = builtInCloudAddress();
    while (url.endsWith(QLatin1Char('/')))
        url.chop(1);
    return url;
}

Clock &ApiService::clock() const
{
    return *m_shared->clock;
}

QString ApiService::userToken() const
{
    if (!m_options.userTokenProvider)
        return {};
    return m_options.userTokenProvider().value_or(QString()).trimmed();
}

QString ApiService::authToken() const
{
    const QString user = userToken();
    return user.isEmpty() ? m_fallbackToken : user;
}

QString ApiService::accountCacheId() const
{
    if (!m_options.accountIdProvider)
        return {};
    return m_options.accountIdProvider().value_or(QString()).trimmed().toLower();
}

QByteArray ApiService::bearer(const QString &token)
{
    return credentials("Bearer", token);
}

QByteArray ApiService::credentials(const QByteArray &scheme, const QString &token)
{
    return scheme + ' ' + token.toUtf8();
}

HttpHeaders ApiService::headerSet(ApiHeaderSet set, const std::optional<QByteArray> &authorization)
{
    HttpHeaders headers;
    if (authorization)
        headers.push_back({"Authorization", *authorization});
    if (set == ApiHeaderSet::json)
        headers.push_back({"Content-Type", "application/json; charset=utf-8"});
    if (set != ApiHeaderSet::authorization)
        headers.push_back({"X-Kelvra-Distribution", "direct"});
    return headers;
}

HttpHeaders ApiService::exactHeaders(const HttpHeaders &fields, const std::optional<QByteArray> &authorization)
{
    HttpHeaders headers;
    for (const auto &[name, value] : fields) {
        if (name.compare("Authorization", Qt::CaseInsensitive) != 0)
            headers.push_back({name, value});
        else if (authorization)
            headers.push_back({name, *authorization});
    }
    return headers;
}

HttpHeaders ApiService::headers() const
{
    return headerSet(ApiHeaderSet::json, bearer(authToken()));
}

HttpHeaders ApiService::fileRequestHeaders() const
{
    return headerSet(ApiHeaderSet::file, bearer(authToken()));
}

HttpHeaders ApiService::fileRequestHeadersFor(const QUrl &url) const
{
    return isCloudUrl(url) ? fileRequestHeaders() : HttpHeaders{};
}

bool ApiService::isCloudUrl(const QUrl &url) const
{
    return url.isValid() && Origin::of(url) == m_shared->cloud;
}

QCoro::Task<bool> ApiService::refreshAuthToken()
{
    if (!m_options.authRefreshProvider)
        co_return false;
    const auto provider = m_options.authRefreshProvider;
    try {
        co_return co_await provider();
    } catch (...) {
        printFailure(QStringLiteral("[api] token refresh failed: "), std::current_exception());
        co_return false;
    }
}

void ApiService::dispose()
{
    m_shared->disposed = true;
    // Aborting finishes each reply at once; its exchange then fails with
    // ConnectionError instead of waiting forever.
    const auto inFlight = m_shared->inFlight;
    for (const QPointer<QNetworkReply> &reply : inFlight) {
        if (reply)
            reply->abort();
    }
    m_shared->inFlight.clear();
    if (m_shared->ownedClient) {
        m_shared->ownedClient->deleteLater();
        m_shared->ownedClient = nullptr;
    }
    m_shared->client = nullptr;
}

Json ApiService::decodeMapResponse(const ApiAnswer &answer)
{
    // The toolkit's parse refuses nesting past its depth limit before any
    // value is built.
    QString reason;
    std::optional<Json> parsed = json::parse(answer.body, &reason);
    if (!parsed) {
        if (answer.isSuccess())
            throw FormatError(reason);
        throw ApiRequestException(answer.statusCode, HttpError::statusText(answer.statusCode));
    }
    Json value = std::move(*parsed);
    if (!value.is_object()) {
        Json wrapped = Json::object();
        wrapped["raw"] = std::move(value);
        value = std::move(wrapped);
    }
    if (!answer.isSuccess()) {
        const QString message = json::presentTextForm(value, "error")
                                    .value_or(json::presentTextForm(value, "message").value_or(HttpError::statusText(answer.statusCode)));
        throw ApiRequestException(answer.statusCode, message);
    }
    if (json::boolean(value, "ok") == false)
        throw AppError(json::presentTextForm(value, "reason").value_or(json::presentTextForm(value, "error").value_or(QStringLiteral("operation_failed"))));
    return value;
}

QString ApiService::resolveServerUrl(const QString &url) const
{
    const QString text = url.trimmed();
    if (text.isEmpty())
        return {};
    const QUrl parsed(text);
    if (!parsed.isValid())
        throw FormatError(QStringLiteral("invalid server URL"));
    if (!parsed.scheme().isEmpty() && !parsed.host().isEmpty())
        return parsed.toString(QUrl::FullyEncoded);
    return QUrl(m_baseUrl).resolved(parsed).toString(QUrl::FullyEncoded);
}

QUrl ApiService::routeUrl(const QStringList &path, const QList<std::pair<QString, QString>> &query) const
{
    return urlUnder(m_baseUrl, path, query);
}

QUrl ApiService::urlUnder(const QString &baseUrl, const QStringList &path,
                          const QList<std::pair<QString, QString>> &query)
{
    QString text = baseUrl;
    for (const QString &segment : path) {
        // These would vanish or climb a level once the URL is normalised.
        if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String(".."))
            throw ArgumentError(QStringLiteral("invalid path segment: \"") + segment + QLatin1Char('"'));
        text += QLatin1Char('/') + percentEncoded(segment);
    }
    QUrl url(text, QUrl::StrictMode);
    if (!query.isEmpty()) {
        QStringList pairs;
        for (const auto &[name, value] : query)
            pairs.push_back(percentEncoded(name) + QLatin1Char('=') + percentEncoded(value));
        url.setQuery(pairs.join(QLatin1Char('&')), QUrl::StrictMode);
    }
    return url;
}

QString ApiService::getFileDownloadUrl(const QString &fileId, const QString &sessionId) const
{
    const QStringList path{QStringLiteral("api"), QStringLiteral("files"), fileId};
    return routeUrl(path, {{QStringLiteral("session_id"), sessionId}}).toString(QUrl::FullyEncoded);
}

QString ApiService::getFileThumbnailUrl(const QString &fileId, const QString &sessionId) const
{
    const QStringList path{QStringLiteral("api"), QStringLiteral("files"), fileId, QStringLiteral("thumbnail")};
    return routeUrl(path, {{QStringLiteral("session_id"), sessionId}}).toString(QUrl::FullyEncoded);
}

ApiService::Exchange ApiService::prepare(const ApiRequest &request) const
{
    Exchange exchange;
    exchange.method = request.method.toUpper();
    const QString baseUrl = request.baseUrl ? checkedBaseUrl(*request.baseUrl) : m_baseUrl;
    exchange.cloud = request.baseUrl ? Origin::of(QUrl(baseUrl)) : m_shared->cloud;
    if (request.url.isEmpty()) {
        exchange.url = urlUnder(baseUrl, request.path, request.query);
    } else {
        if (!request.url.isValid() || request.url.isRelative() || request.url.host().isEmpty())
            throw ArgumentError(QStringLiteral("not an absolute URL: ") + request.url.toString());
        exchange.url = request.url;
    }
    // The client's token only to the client's origin; a request's own token
    // to the origin the request names.
    std::optional<QByteArray> authorization;
    if (request.token)
        authorization = credentials(request.tokenScheme, *request.token);
    else if (exchange.cloud == m_shared->cloud)
        authorization = bearer(authToken());
    exchange.headers = request.exactHeaders ? exactHeaders(*request.exactHeaders, authorization)
                                            : headerSet(request.headerSet, authorization) + request.extraHeaders;
    exchange.body = request.body;
    exchange.bodyDevice = request.bodyDevice;
    exchange.timeout = request.timeout;
    exchange.connection = request.connection;
    exchange.answerLimit = request.answerLimit.value_or(m_options.answerLimits.routes);
    return exchange;
}

QCoro::Task<ApiAnswer> ApiService::fetch(ApiRequest request)
{
    // Everything the providers give is read before the first suspension.
    Exchange exchange = prepare(request);
    co_return co_await exchangeWhole(m_shared, std::move(exchange));
}

QCoro::Task<Json> ApiService::send(ApiRequest request)
{
    Exchange exchange = prepare(request);
    const ApiAnswer answer = co_await exchangeWhole(m_shared, std::move(exchange));
    co_return decodeMapResponse(answer);
}

QCoro::Task<StreamedGetHead> ApiService::streamGet(ApiRequest request, StreamedGetLimits limits,
                                                   std::function<bool(const StreamedGetHead &)> onHead,
                                                   std::function<void(const QByteArray &)> onChunk)
{
    const Exchange exchange = prepare(request);
    QNetworkRequest streamed(exchange.url);
    for (const auto &[name, value] : headersFor(exchange, exchange.url))
        streamed.setRawHeader(name, value);
    // The client may close while the body streams; its replies go with it,
    // which the stream reports as closed.
    QNetworkAccessManager *client = m_shared->disposed ? nullptr : m_shared->client.data();
    QCoro::Task<StreamedGetHead> streaming = streamedGetAnswer(client, std::move(streamed), m_shared->clock,
                                                              std::move(limits), std::move(onHead), std::move(onChunk));
    co_return co_await std::move(streaming);
}

namespace {

// How a download's answer is taken.
struct DownloadRules {
    // Only 200 is accepted, else any 2xx.
    bool onlyOk = false;
    // The deadline bounds the wait for the head, then every gap between two
    // chunks of the body; else it bounds the whole answer.
    bool deadlinePerChunk = false;
    std::function<void(qint64 received, qint64 total)> onProgress;
};

// A download's body on its way to the target file: written as it arrives to
// a temporary file beside the target, which replaces the target only once
// the body is complete. Dropped without commit(), it removes the temporary,
// so a failed or abandoned download leaves nothing behind and never touches
// an older file at the target.
class DownloadTarget {
public:
    explicit DownloadTarget(const QString &path)
        : m_file(path)
    {
        if (!m_file.open(QIODevice::WriteOnly))
            throw failure();
    }
    ~DownloadTarget()
    {
        if (!m_committed)
            m_file.cancelWriting();
    }
    DownloadTarget(const DownloadTarget &) = delete;
    DownloadTarget &operator=(const DownloadTarget &) = delete;

    void write(const QByteArray &chunk)
    {
        // Flushed at once: nothing of the body waits in memory for the next
        // chunk, and a full disk fails the download where it happens.
        if (m_file.write(chunk) != chunk.size() || !m_file.flush())
            throw failure();
    }

    void commit()
    {
        m_committed = true;
        if (!m_file.commit())
            throw failure();
    }

private:
    FileSystemError failure() const
    {
        return FileSystemError(QStringLiteral("Cannot write ") + m_file.fileName() + QStringLiteral(": ")
                                   + m_file.errorString(),
                               m_file.fileName());
    }

    QSaveFile m_file;
    bool m_committed = false;
};

// A download into a file. The head decides whether the answer is taken; the
// body of a taken answer goes chunk by chunk to the file, held to the
// exchange's limit as the bytes arrive; a refused answer is read to its end
// and dropped. Gives the number of bytes written.
QCoro::Task<qint64> exchangeToFile(std::shared_ptr<ApiService::Shared> shared, ApiService::Exchange exchange,
                                   QString targetPath, DownloadRules rules)
{
    Connection connection(shared, exchange.connection);
    Deadline deadline;
    deadline.arm(*shared->clock, exchange.timeout);
    const auto timedOut = [&] { return TimeoutError(exchange.timeoutMessage, exchange.timeout); };

    QUrl url = exchange.url;
    HttpHeaders headers = headersFor(exchange, url);
    QNetworkReply *reply = nullptr;
    std::optional<LimitedBody> limited;
    int status = 0;
    for (int hop = 0;; ++hop) {
        reply = connection.start(exchange.method, url, headers, exchange.body);
        deadline.reply = reply;
        limited.emplace(*reply, exchange.answerLimit);
        while (!reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid() && !reply->isFinished())
            co_await nextReplyProgress(reply);
        if (deadline.expired)
            throw timedOut();
        if (connection.closedUnderIt())
            throw ConnectionError(kClosedMessage);
        if (reply->isFinished() && isTransportFailure(*reply))
            throw ConnectionError(reply->errorString());
        status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (isRedirect(status) && hop < kMaxRedirects) {
            if (const auto target = redirectTarget(exchange.method, url, *reply)) {
                url = *target;
                headers = headersFor(exchange, url);
                continue;
            }
        }
        break;
    }

    const bool accepted = rules.onlyOk ? status == 200 : status >= 200 && status < 300;
    std::optional<DownloadTarget> target;
    if (accepted)
        target.emplace(targetPath);
    const qint64 total = accepted ? std::max<qint64>(0, reply->header(QNetworkRequest::ContentLengthHeader).toLongLong()) : 0;
    if (accepted && rules.onProgress)
        rules.onProgress(0, total);
    if (rules.deadlinePerChunk)
        deadline.arm(*shared->clock, exchange.timeout);
    for (;;) {
        if (reply->bytesAvailable() > 0 || limited->wouldPass(*reply)) {
            const QByteArray chunk = limited->take(*reply);
            if (rules.deadlinePerChunk)
                deadline.arm(*shared->clock, exchange.timeout);
            if (!target)
                continue; // a refused answer is read to its end and dropped
            target->write(chunk);
            if (rules.onProgress)
                rules.onProgress(limited->received(), total);
            continue;
        }
        if (reply->isFinished())
            break;
        co_await nextReplyProgress(reply);
        if (deadline.expired)
            throw timedOut();
        if (connection.closedUnderIt())
            throw ConnectionError(kClosedMessage);
    }
    if (deadline.expired)
        throw timedOut();
    if (isTransportFailure(*reply))
        throw ConnectionError(reply->errorString());
    if (!target)
        throw HttpStatusError(status);
    target->commit();
    co_return limited->received();
}

} // namespace

QCoro::Task<qint64> ApiService::downloadBytes(QString url, QString targetPath)
{
    ApiRequest request;
    request.url = QUrl(url.trimmed());
    request.timeout = kTransferLimit;
    request.headerSet = ApiHeaderSet::file;
    request.answerLimit = m_options.answerLimits.files;
    Exchange exchange = prepare(request);
    co_return co_await exchangeToFile(m_shared, std::move(exchange), std::move(targetPath), DownloadRules{});
}

QCoro::Task<qint64> ApiService::downloadFile(QString fileId, QString sessionId, QString targetPath,
                                             std::function<void(qint64, qint64)> onProgress)
{
    ApiRequest request;
    request.path = QStringList{QStringLiteral("api"), QStringLiteral("files"), fileId};
    request.query = {{QStringLiteral("session_id"), sessionId}};
    request.timeout = kTransferLimit;
    request.answerLimit = m_options.answerLimits.files;
    Exchange exchange = prepare(request);
    exchange.timeoutMessage = QStringLiteral("file download timed out");
    DownloadRules rules{.onlyOk = true, .deadlinePerChunk = true, .onProgress = std::move(onProgress)};
    co_return co_await exchangeToFile(m_shared, std::move(exchange), std::move(targetPath), std::move(rules));
}

QCoro::Task<Json> ApiService::uploadStep(std::function<QCoro::Task<ApiAnswer>()> attempt)
{
    static constexpr std::chrono::milliseconds kWaits[] = {300ms, 600ms};
    constexpr int kTries = 3;
    const LifetimeToken alive = m_lifetime->token();
    Clock &clock = *m_shared->clock;
    for (int tryNumber = 1;; ++tryNumber) {
        std::optional<ApiAnswer> answer;
        std::exception_ptr failure;
        try {
            answer = co_await attempt();
        } catch (...) {
            failure = std::current_exception();
        }
        // An answer below 500 is final whatever its status; decoding raises
        // for anything outside 2xx.
        if (answer && (answer->statusCode < 500 || tryNumber == kTries))
            co_return decodeMapResponse(*answer);
        if (failure && tryNumber == kTries)
            std::rethrow_exception(failure);
        co_await clock.sleep(kWaits[tryNumber - 1]);
        checkAlive(alive);
    }
}

QCoro::Task<Json> ApiService::uploadFilePath(QString sessionId, QString filePath, QString fileName, QString sender,
                                             UploadFileOptions options)
{
    const LifetimeToken alive = m_lifetime->token();
    const QFileInfo info(filePath);
    if (!info.exists())
        throw FileSystemError(QStringLiteral("file not found"), filePath);
    const qint64 byteSize = info.size();
    if (byteSize <= 0)
        throw ArgumentError(QStringLiteral("file is empty"));

    const std::optional<QString> fileHash = co_await hashFilePrefix(filePath, byteSize);
    checkAlive(alive);
    if (!fileHash)
        throw AppError(QStringLiteral("local file changed during upload"));

    const QString requestedId = options.clientUploadId.value_or(QString()).trimmed();
    const QString clientUploadId = requestedId.isEmpty() ? QUuid::createUuid().toString(QUuid::WithoutBraces) : requestedId;

    Json createBody = Json::object();
    createBody["session_id"] = sessionId.toStdString();
    createBody["file_name"] = fileName.toStdString();
    createBody["byte_size"] = byteSize;
    createBody["sha256"] = fileHash->toStdString();
    createBody["sender"] = sender.toStdString();
    createBody["caption"] = (options.caption.isEmpty() ? fileName : options.caption).toStdString();
    createBody["client_upload_id"] = clientUploadId.toStdString();
    if (!options.skillIds.isEmpty())
        createBody["skill_ids"] = json::fromStringList(options.skillIds);

    ApiRequest create;
    create.method = "POST";
    create.path = QStringList{QStringLiteral("api"), QStringLiteral("files"), QStringLiteral("resumable")};
    create.body = json::dump(createBody);
    create.timeout = kTransferLimit;
    // g++ 12 destroys a callable converted inside a co_await expression
    // twice: every attempt is a named std::function first.
    const std::function<QCoro::Task<ApiAnswer>()> createAttempt = [this, create] { return fetch(create); };
    const Json created = co_await uploadStep(createAttempt);
    checkAlive(alive);

    const QString fileId = json::textForm(created, "file_id");
    const qint64 chunkSize = json::integerLenient(created, "chunk_size").value_or(0);
    if (fileId.isEmpty() || chunkSize <= 0)
        throw FormatError(QStringLiteral("invalid resumable upload response"));
    if (json::textForm(created, "upload_state") == QLatin1String("ready"))
        co_return created;

    QList<qint64> missing;
    if (const Json *list = json::member(created, "missing_chunks"); list && list->is_array()) {
        for (const Json &element : *list) {
            if (const auto index = json::asIntegerLenient(element))
                missing.push_back(*index);
        }
    }

    for (const qint64 index : missing) {
        if (index < 0 || index >= (byteSize + chunkSize - 1) / chunkSize)
            throw FormatError(QStringLiteral("invalid missing chunk index"));
        const qint64 start = index * chunkSize;
        const qint64 length = std::min(start + chunkSize, byteSize) - start;
        const std::function<QCoro::Task<ApiAnswer>()> attempt = [this, filePath, fileId, index, start, length] {
            // Read afresh on every try, so that a file changed since it was
            // hashed is noticed here rather than by the cloud.
            QFile file(filePath);
            QByteArray bytes;
            if (file.open(QIODevice::ReadOnly) && file.seek(start))
                bytes = file.read(length);
            if (bytes.size() != length)
                throw AppError(QStringLiteral("local file changed during upload"));
            ApiRequest chunk;
            chunk.method = "PUT";
            chunk.path = QStringList{QStringLiteral("api"), QStringLiteral("files"), fileId, QStringLiteral("chunks"),
                                     QString::number(index)};
            chunk.headerSet = ApiHeaderSet::authorization;
            chunk.extraHeaders = {{"Content-Type", "application/octet-stream"},
                                  {"X-Chunk-SHA256", sha256Hex(bytes).toLatin1()}};
            chunk.body = bytes;
            chunk.timeout = kTransferLimit;
            return fetch(chunk);
        };
        co_await uploadStep(attempt);
        checkAlive(alive);
    }

    ApiRequest complete;
    complete.method = "POST";
    complete.path = QStringList{QStringLiteral("api"), QStringLiteral("files"), fileId, QStringLiteral("complete")};
    complete.timeout = kTransferLimit;
    const std::function<QCoro::Task<ApiAnswer>()> completeAttempt = [this, complete] { return fetch(complete); };
    co_return co_await uploadStep(completeAttempt);
}
