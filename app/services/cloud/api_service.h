#pragma once

#include "core/json.h"
#include "core/lifetime.h"
#include "services/cloud/api_request.h"
#include "services/cloud/streamed_get.h"

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QUrl>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class Clock;
class QNetworkAccessManager;

// How many bytes an answer body may hold once decoded, per family of
// routes. An answer past its limit is aborted as soon as the bytes received
// pass it, so that an endless or oversized body cannot grow memory until the
// deadline ends it.
struct ApiAnswerLimits {
    // The cloud's routes, through send() and fetch(); a request may carry a
    // limit of its own.
    qint64 routes = qint64(16) << 20;
    // File content (downloadBytes, downloadFile) whose answer declares no
    // length; one that declares its length is held to it.
    qint64 files = qint64(512) << 20;
};

struct ApiServiceOptions {
    // The current access token, or none; asked on every request.
    std::function<std::optional<QString>()> userTokenProvider = {};
    // The signed-in account's id (its e-mail address), or none.
    std::function<std::optional<QString>()> accountIdProvider = {};
    // Refreshes the access token; answers whether a fresh one is available.
    std::function<QCoro::Task<bool>()> authRefreshProvider = {};
    // The shared HTTP client, not owned; the service makes its own when none
    // is given. Requests that open their own connection never use it.
    QNetworkAccessManager *client = nullptr;
    // Time-outs and retry waits; the system clock when none is given.
    Clock *clock = nullptr;
    ApiAnswerLimits answerLimits = {};
};

struct UploadFileOptions {
    // The caption sent with the file; the file name when empty.
    QString caption = {};
    // Kept across tries so that the cloud resumes the same upload; a new
    // random id when none or blank.
    std::optional<QString> clientUploadId = {};
    QStringList skillIds = {};
};

// The HTTP client of the cloud account service. Route operations build an
// ApiRequest and hand it to send() or fetch(); the providers are asked on
// every request, so sign-in, refresh and sign-out take effect at once.
class ApiService {
public:
    // Tells work that waits between its requests (a retry's pause) whether
    // this client still exists.
    LifetimeToken lifetimeToken() const { return m_lifetime ? m_lifetime->token() : LifetimeToken(); }

    // The base URL must be https, or plain http on a loopback address;
    // anything else raises ArgumentError. Trailing slashes are dropped.
    ApiService(QString baseUrl, QString fallbackToken, ApiServiceOptions options = {});
    ~ApiService();
    ApiService(const ApiService &) = delete;
    ApiService &operator=(const ApiService &) = delete;

    // The cloud address fixed when the application was built.
    static QString builtInBaseUrl();
    // "localhost" or a loopback address: the only hosts reached without TLS.
    static bool isLoopbackHost(const QString &host);

    const QString &baseUrl() const { return m_baseUrl; }
    Clock &clock() const;

    // The user token provider's answer, trimmed; "" without one.
    QString userToken() const;
    // The user token, else the fallback token.
    QString authToken() const;
    // The account id, trimmed and lower-cased; "" without one. It scopes
    // every per-account cache, queue and outbox.
    QString accountCacheId() const;

    // Authorization ("Bearer " and the auth token), Content-Type JSON,
    // X-Kelvra-Distribution, in this order.
    HttpHeaders headers() const;
    // Authorization and X-Kelvra-Distribution, for loading file content.
    HttpHeaders fileRequestHeaders() const;
    // The file headers when the address is the cloud's own scheme, host and
    // port; none for any other address.
    HttpHeaders fileRequestHeadersFor(const QUrl &url) const;
    bool isCloudUrl(const QUrl &url) const;

    // False without a refresh provider or when it fails.
    QCoro::Task<bool> refreshAuthToken();
    // Aborts the requests in flight on the shared client and closes it;
    // later requests on it fail with ConnectionError.
    void dispose();

    // The body as a JSON object, or the error the answer stands for:
    // ApiRequestException outside 2xx, FormatError for a 2xx body that is
    // not JSON, AppError for a 2xx object whose "ok" is false. A value that
    // is not an object is wrapped as {"raw": value}.
    static Json decodeMapResponse(const ApiAnswer &answer);

    // An absolute URL text: absolute input normalised, anything else
    // resolved against the base URL; "" for blank input. FormatError for a
    // text that is not a URL reference.
    QString resolveServerUrl(const QString &url) const;
    QString getFileDownloadUrl(const QString &fileId, const QString &sessionId) const;
    QString getFileThumbnailUrl(const QString &fileId, const QString &sessionId) const;
    // The base URL, the path segments each percent-encoded, and the query.
    // ArgumentError for an empty, "." or ".." segment.
    QUrl routeUrl(const QStringList &path, const QList<std::pair<QString, QString>> &query = {}) const;

    // Sends the request and gives its complete answer, whatever its status.
    // TimeoutError when the request's time-out passes first (the request is
    // aborted), ConnectionError when no complete answer arrives.
    QCoro::Task<ApiAnswer> fetch(ApiRequest request);
    // fetch() and decodeMapResponse().
    QCoro::Task<Json> send(ApiRequest request);
    // A GET whose answer is handed over as it arrives (streamedGetAnswer),
    // with this client's headers and origin rule on its shared connection;
    // no redirect is followed, and the limits stand for the request's
    // time-out.
    QCoro::Task<StreamedGetHead> streamGet(ApiRequest request, StreamedGetLimits limits,
                                           std::function<bool(const StreamedGetHead &)> onHead,
                                           std::function<void(const QByteArray &)> onChunk);

    // Downloads go to a file, never to memory: the body is written as it
    // arrives to a temporary file beside `targetPath`, held to the client's
    // ceiling for files (or to the length the answer declares) as the bytes
    // arrive, and renamed over `targetPath` once complete. A failed or
    // abandoned download removes its temporary and leaves `targetPath` as it
    // was. Both give the number of bytes written; FileSystemError when the
    // file cannot be written.
    //
    // GET of an absolute URL with the file headers (withheld from other
    // hosts), 60 s for the whole answer; HttpStatusError outside 2xx.
    QCoro::Task<qint64> downloadBytes(QString url, QString targetPath);
    // A chat file read as a stream: the head within 60 s, then at most 60 s
    // between chunks ("file download timed out"). Any status but 200 raises
    // HttpStatusError. onProgress gets (0, total) first, then the running
    // count after every chunk; total is the content length, or 0.
    QCoro::Task<qint64> downloadFile(QString fileId, QString sessionId, QString targetPath,
                                     std::function<void(qint64 received, qint64 total)> onProgress = {});
    // The resumable upload of a local file: create, the missing chunks one
    // at a time, completion; each step tried up to 3 times. Gives the last
    // answer (the create answer when the cloud already has the file).
    QCoro::Task<Json> uploadFilePath(QString sessionId, QString filePath, QString fileName, QString sender,
                                     UploadFileOptions options = {});

    struct Shared;
    struct Exchange;

private:
    Exchange prepare(const ApiRequest &request) const;
    static QByteArray bearer(const QString &token);
    static QByteArray credentials(const QByteArray &scheme, const QString &token);
    // The set, with the Authorization value given or without the field.
    static HttpHeaders headerSet(ApiHeaderSet set, const std::optional<QByteArray> &authorization);
    // The request's own fields, the Authorization slot filled or dropped.
    static HttpHeaders exactHeaders(const HttpHeaders &fields, const std::optional<QByteArray> &authorization);
    static QUrl urlUnder(const QString &baseUrl, const QStringList &path,
                         const QList<std::pair<QString, QString>> &query);
    QCoro::Task<Json> uploadStep(std::function<QCoro::Task<ApiAnswer>()> attempt);

    QString m_baseUrl;
    QString m_fallbackToken;
    ApiServiceOptions m_options;
    std::shared_ptr<Shared> m_shared;
    // Ended first thing in the destructor, so that work its teardown resumes
    // already finds the client gone.
    std::optional<Lifetime> m_lifetime{std::in_place};
};
