#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QUrl>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

class QIODevice;

// HTTP header fields in the order they are sent.
using HttpHeaders = QList<std::pair<QByteArray, QByteArray>>;

// The value of the first field with the name (compared without case), or
// none.
std::optional<QByteArray> headerValue(const HttpHeaders &headers, const QByteArray &name);

// Which connection a request travels on: the client's shared connection
// pool, or a connection opened for this one request and closed after it.
enum class ApiConnection { shared, own };

// The header set a request starts with; ApiRequest::extraHeaders follow it.
enum class ApiHeaderSet {
    json,          // Authorization, Content-Type (JSON), X-Kelvra-Distribution
    file,          // Authorization, X-Kelvra-Distribution
    authorization, // Authorization alone
};

// The Authorization field of ApiRequest::exactHeaders: a slot whose value
// ApiService writes.
inline std::pair<QByteArray, QByteArray> authorizationSlot()
{
    return {QByteArrayLiteral("Authorization"), QByteArray()};
}

// One request to the cloud. A route operation fills one in and hands it to
// ApiService::send (answer decoded as an object) or ApiService::fetch (the
// raw answer, for routes with an answer rule of their own).
struct ApiRequest {
    QByteArray method = "GET";
    // The path after the base URL, one element per segment. Every element is
    // percent-encoded as one segment, so an id from outside can never add a
    // segment, a query or a fragment; ordinary ids go out unchanged. An empty
    // element, "." or ".." raises ArgumentError and nothing is sent.
    QStringList path;
    // Query parameters in order; names and values are percent-encoded.
    QList<std::pair<QString, QString>> query;
    // An absolute address used instead of path and query. The credentials
    // go only to the cloud's own scheme, host and port.
    QUrl url;
    // The cloud address of a service that talks to one of its own instead of
    // the client's. It passes the same check as the client's (https, or
    // plain http on loopback; else ArgumentError and nothing is sent), the
    // path and query go after it, and the credentials go only to its scheme,
    // host and port.
    std::optional<QString> baseUrl = std::nullopt;
    // The token the Authorization header carries instead of the client's:
    // for a request made with credentials the client does not hold (the
    // token being signed out, a caller's own token, a cloud machine's worker
    // token). A request with a base URL of its own on another origin than the
    // client's carries this token or none: the client's token goes only to
    // the client's own origin.
    std::optional<QString> token = std::nullopt;
    // The scheme word before that token ("Worker" for a worker token); the
    // client's own token always goes as "Bearer".
    QByteArray tokenScheme = QByteArrayLiteral("Bearer");
    // The body bytes, sent as they are; none sends no body. Build a JSON
    // body with json::dump(object) so that keys keep the order given.
    std::optional<QByteArray> body;
    // A body read from this device as it is sent, instead of `body`: a file
    // streamed from the disk. Open for reading, at its start, and of a known
    // size, so that the length is declared up front.
    std::shared_ptr<QIODevice> bodyDevice;
    // The whole exchange, from sending to the last byte of the answer.
    std::chrono::milliseconds timeout{15000};
    ApiConnection connection = ApiConnection::shared;
    ApiHeaderSet headerSet = ApiHeaderSet::json;
    HttpHeaders extraHeaders;
    // For a cloud peer that expects other fields than the sets give: exactly
    // these fields in this order, instead of headerSet and extraHeaders. An
    // Authorization field in it (authorizationSlot()) gets the scheme and
    // the token as the set's would, and is left out where no token may go; a
    // value given for it is never sent.
    std::optional<HttpHeaders> exactHeaders = std::nullopt;
    // The most bytes the answer body may hold once any content encoding is
    // undone; past it the reply is aborted and the exchange fails with
    // AnswerTooLargeError. None takes the client's limit for the cloud's
    // routes (ApiAnswerLimits::routes).
    std::optional<qint64> answerLimit = std::nullopt;
};

// A complete HTTP answer.
struct ApiAnswer {
    int statusCode = 0;
    HttpHeaders headers;
    QByteArray body;

    bool isSuccess() const { return statusCode >= 200 && statusCode <= 299; }
    std::optional<QByteArray> header(const QByteArray &name) const { return headerValue(headers, name); }
};
