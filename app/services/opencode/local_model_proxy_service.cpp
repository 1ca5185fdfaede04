#include "services/opencode/local_model_proxy_service.h"

#include "core/errors.h"
#include "core/json.h"
#include "core/listener_connection_limits.h"
#include "core/secure_random.h"

#include <QtCore/QHash>
#include <QtCore/QPointer>
#include <QtCore/QUrl>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string_view>
#include <optional>

namespace {

// A request head larger than this is not a model request.
constexpr qsizetype kProxyHeadLimit = 64 * 1024;
// How much of an oversized body is read (and dropped) so that its client
// still gets the 502; a sender of more loses the connection instead.
constexpr qint64 kProxyDiscardLimit = qint64(64) * 1024 * 1024;
// Upstream bytes held for a slow client before upstream reading pauses.
constexpr qint64 kProxyAnswerBuffer = qint64(1) * 1024 * 1024;
constexpr qint64 kProxyChunkSize = 64 * 1024;

// The characters of a header name or method (RFC 9110's token).
bool isProxyTokenChar(char c)
{
    const uchar u = uchar(c);
    if ((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z'))
        return true;
    return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool isProxyToken(const QByteArray &text)
{
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), isProxyTokenChar);
}

// A field value may hold blanks and any visible byte, never a control
// character: a CR, LF or NUL inside it would be read by the upstream as the
// end of the field, and the next bytes as a field the filters never saw.
bool isProxyFieldValue(const QByteArray &value)
{
    return std::none_of(value.begin(), value.end(), [](char c) {
        const uchar u = uchar(c);
        return (u < 0x20 && c != '\t') || u == 0x7f;
    });
}

// A segment that some server may read as "." or "..": dots alone, also
// full-width or ideographic ones, with a ";parameter" or blanks after them.
bool isProxyDotSegment(const QByteArray &segment)
{
    QByteArray bare = segment.left(segment.indexOf(';') < 0 ? segment.size() : segment.indexOf(';'));
    bare.replace("\xef\xbc\x8e", ".").replace("\xe3\x80\x82", ".").replace("\xef\xb9\x92", ".");
    bare = bare.trimmed();
    return !bare.isEmpty() && std::all_of(bare.begin(), bare.end(), [](char c) { return c == '.'; });
}

// Whether the path, however often it is percent-decoded, stays below
// "/proxy/": no "." or ".." segment (also with a ";parameter", which some
// servers drop), no backslash that some servers take for a slash, no
// control character. The request goes to the upstream with the account's
// own credential, so a path that could climb out of the model routes is
// refused whatever the upstream would make of it.
bool proxyPathStaysBelowProxy(const QByteArray &path)
{
    if (!path.startsWith("/proxy/"))
        return false;
    QByteArray decoded = path;
    for (int round = 0;; ++round) {
        if (decoded.contains('\\') || !isProxyFieldValue(decoded) || decoded.contains('\t'))
            return false;
        // Overlong forms of "." ("%c0%ae") are no UTF-8 at all.
        if (!json::isWellFormedUtf8(std::string_view(decoded.constData(), size_t(decoded.size()))))
            return false;
        const QList<QByteArray> segments = decoded.split('/');
        if (segments.value(1) != "proxy")
            return false;
        for (const QByteArray &segment : segments) {
            if (isProxyDotSegment(segment))
                return false;
        }
        const QByteArray again = QByteArray::fromPercentEncoding(decoded);
        if (again == decoded)
            return true;
        // Encoded more deeply than any client would: not a model route.
        if (round == 3)
            return false;
        decoded = again;
    }
}

// Headers of one connection, never forwarded in either direction.
bool isProxyHopByHopHeader(const QByteArray &lowerName)
{
    static const QList<QByteArray> names{"connection", "keep-alive",        "proxy-authenticate",
                                         "proxy-authorization", "te",  "trailer",
                                         "trailers",   "transfer-encoding", "upgrade",
                                         "proxy-connection"};
    return names.contains(lowerName);
}

// Both sizes equal and every byte compared, whatever the first difference.
bool proxyTokensEqual(const QByteArray &given, const QByteArray &expected)
{
    if (given.size() != expected.size() || expected.isEmpty())
        return false;
    return CRYPTO_memcmp(given.constData(), expected.constData(), size_t(expected.size())) == 0;
}

struct ModelProxyClient {
    LocalModelProxyConfig config;
    QList<std::pair<QByteArray, QByteArray>> context;
};

// What the server knows of a request when its head has arrived.
struct ModelProxyDecision {
    int refusal = 0; // 403 or 404; 0 forwards
    LocalModelProxyConfig config;
    QList<std::pair<QByteArray, QByteArray>> context;
};

} // namespace

namespace {
class ModelProxyExchange;
} // namespace

struct LocalModelProxyService::Impl {
    Impl(Clock &clock, int maxConnections)
        : clock(clock)
        , maxConnections(maxConnections)
    {
    }

    ModelProxyDecision decide(const QByteArray &method, const QByteArray &path,
                         const QList<std::pair<QByteArray, QByteArray>> &headers) const;
    void accept();

    Clock &clock;
    const int maxConnections;
    std::unique_ptr<QTcpServer> server;
    std::unique_ptr<ListenerConnectionLimits> limits;
    // Parent of every open exchange, so that dispose drops them all.
    std::unique_ptr<QObject> exchanges;
    QHash<QString, ModelProxyClient> clients;
    // Exchanges in the order they were accepted; the oldest one still
    // without its head gives way when the listener is full.
    std::deque<QPointer<ModelProxyExchange>> arrivals;
};

namespace {

// One request on one connection: its head, its body, the upstream exchange
// and the streamed answer. The connection is closed after the answer.
class ModelProxyExchange final : public QObject {
public:
    ModelProxyExchange(QTcpSocket *socket, const LocalModelProxyService::Impl &proxy, Clock &clock,
                       ListenerConnectionLimits &limits, QObject *parent)
        : QObject(parent)
        , m_socket(socket)
        , m_proxy(&proxy)
        , m_clock(clock)
        , m_limits(limits)
    {
        m_socket->setParent(this);
        // Bytes past the request are not read while it is forwarded: the
        // socket takes no more than this, and the sender waits.
        m_socket->setReadBufferSize(kProxyChunkSize);
        // The whole head must arrive in time, however slowly its bytes
        // trickle in; a connection that has not shown its token by then goes.
        m_headDeadline = m_clock.singleShot(LocalModelProxyService::kHeadDeadline, [this] {
            if (!m_head)
                m_socket->abort();
        });
        connect(m_socket, &QTcpSocket::readyRead, this, [this] { readRequest(); });
        connect(m_socket, &QTcpSocket::bytesWritten, this, [this] { pump(); });
        connect(m_socket, &QTcpSocket::disconnected, this, [this] { end(); });
    }

    bool hasHead() const { return m_head; }
    void drop() { m_socket->abort(); }

private:
    void readRequest()
    {
        if (m_responded || m_forwarding)
            return;
        const QByteArray bytes = m_socket->readAll();
        if (!m_head) {
            m_buffer += bytes;
            const qsizetype headEnd = m_buffer.indexOf("\r\n\r\n");
            if (headEnd < 0) {
                if (m_buffer.size() > kProxyHeadLimit)
                    respondEmpty(431);
                return;
            }
            m_headDeadline.cancel();
            if (!parseHead(m_buffer.left(headEnd))) {
                respondEmpty(400);
                return;
            }
            // Refused on its head: the body is never read, so a client
            // without the token costs no memory however much it sends.
            if (m_decision.refusal != 0) {
                respondEmpty(m_decision.refusal);
                return;
            }
            QByteArray rest = m_buffer.mid(headEnd + 4);
            m_buffer.clear();
            takeBody(rest);
        } else {
            takeBody(bytes);
        }
    }

    // The request line and the header fields, read strictly: every line
    // ends in CRLF, a field is a token, a colon and a value without control
    // characters, and a folded continuation line is refused. What the
    // upstream receives is then exactly what the filters below looked at.
    bool parseHead(const QByteArray &head)
    {
        QList<QByteArray> lines;
        for (qsizetype at = 0;;) {
            const qsizetype end = head.indexOf("\r\n", at);
            lines.append(head.mid(at, end < 0 ? -1 : end - at));
            if (end < 0)
                break;
            at = end + 2;
        }
        const QList<QByteArray> requestLine = lines.value(0).split(' ');
        if (requestLine.size() != 3 || !isProxyToken(requestLine[0]) || !requestLine[2].startsWith("HTTP/1.")
            || !requestLine[1].startsWith('/') || !isProxyFieldValue(requestLine[1]) || requestLine[1].contains('#'))
            return false;
        m_method = requestLine[0];
        const QByteArray target = requestLine[1];
        const qsizetype question = target.indexOf('?');
        m_path = question < 0 ? target : target.left(question);
        m_query = question < 0 ? QByteArray() : target.mid(question + 1);
        m_hasQuery = question >= 0;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray &line = lines[i];
            if (line.isEmpty() || line.startsWith(' ') || line.startsWith('\t') || !isProxyFieldValue(line))
                return false;
            const qsizetype colon = line.indexOf(':');
            const QByteArray name = line.left(colon);
            if (colon <= 0 || !isProxyToken(name))
                return false;
            m_headers.append({name, line.mid(colon + 1).trimmed()});
        }
        bool chunked = false;
        bool hasTransferEncoding = false;
        std::optional<qint64> length;
        for (const auto &[name, value] : m_headers) {
            const QByteArray lower = name.toLower();
            if (lower == "transfer-encoding") {
                // Only chunked bodies are read; another coding, or a
                // length beside it, would frame the body two ways.
                if (hasTransferEncoding || value.toLower() != "chunked")
                    return false;
                hasTransferEncoding = true;
                chunked = true;
            }
            if (lower == "content-length") {
                if (value.isEmpty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
                    return false;
                bool ok = false;
                const qint64 parsed = value.toLongLong(&ok);
                if (!ok || (length && *length != parsed))
                    return false;
                length = parsed;
            }
        }
        if (chunked && length)
            return false;
        m_chunked = chunked;
        m_remaining = chunked ? 0 : length.value_or(0);
        // Decided on arrival: a context set or cleared later does not
        // change this request.
        m_decision = m_proxy->decide(m_method, m_path, m_headers);
        m_head = true;
        for (const auto &[name, value] : m_headers) {
            if (name.toLower() == "expect" && value.toLower() == "100-continue" && m_decision.refusal == 0)
                m_socket->write("HTTP/1.1 100 Continue\r\n\r\n");
        }
        return true;
    }

    void takeBody(QByteArray bytes)
    {
        if (!m_chunked) {
            const qint64 taken = std::min<qint64>(bytes.size(), m_remaining);
            keep(bytes.left(taken));
            m_remaining -= taken;
            if (m_remaining == 0)
                bodyComplete();
            return;
        }
        m_chunkBuffer += bytes;
        while (!m_bodyDone) {
            if (m_remaining > 0) {
                const qint64 taken = std::min<qint64>(m_chunkBuffer.size(), m_remaining);
                keep(m_chunkBuffer.left(taken));
                m_chunkBuffer.remove(0, taken);
                m_remaining -= taken;
                if (m_remaining > 0)
                    return;
                m_afterChunk = true;
            }
            if (m_afterChunk) {
                if (m_chunkBuffer.size() < 2)
                    return;
                m_chunkBuffer.remove(0, 2);
                m_afterChunk = false;
            }
            const qsizetype lineEnd = m_chunkBuffer.indexOf("\r\n");
            if (lineEnd < 0) {
                if (m_chunkBuffer.size() > 1024)
                    respondEmpty(400);
                return;
            }
            const QByteArray sizeText = m_chunkBuffer.left(lineEnd).split(';').value(0).trimmed();
            bool ok = false;
            const qint64 size = sizeText.toLongLong(&ok, 16);
            if (!ok || size < 0) {
                respondEmpty(400);
                return;
            }
            if (size == 0) {
                // The last chunk; trailers, if any, are not read.
                m_bodyDone = true;
                bodyComplete();
                return;
            }
            m_chunkBuffer.remove(0, lineEnd + 2);
            m_remaining = size;
        }
    }

    void keep(const QByteArray &bytes)
    {
        m_bodySize += bytes.size();
        if (m_bodySize > LocalModelProxyService::kRequestBodyLimit) {
            m_oversized = true;
            m_body.clear();
            if (m_bodySize > kProxyDiscardLimit) {
                m_socket->abort();
                return;
            }
            return;
        }
        m_body += bytes;
    }

    void bodyComplete()
    {
        if (m_responded || m_forwarding)
            return;
        if (m_decision.refusal != 0) {
            respondEmpty(m_decision.refusal);
            return;
        }
        if (m_oversized) {
            // "model request exceeds 8MB": nothing went upstream.
            respondEmpty(502);
            return;
        }
        forward();
    }

    void forward()
    {
        m_forwarding = true;
        // From here the upstream's time-outs bound the exchange.
        m_limits.setBusy(m_socket, true);
        QByteArray base = m_decision.config.upstreamBaseUrl.toUtf8();
        while (base.endsWith('/'))
            base.chop(1);
        QByteArray target = base + m_path.mid(int(qstrlen("/proxy")));
        if (m_hasQuery)
            target += '?' + m_query;
        const QUrl url = QUrl::fromEncoded(target, QUrl::StrictMode);
        if (!url.isValid() || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))) {
            respondEmpty(502);
            return;
        }
        QNetworkRequest request(url);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
        request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
        request.setTransferTimeout(int(std::chrono::milliseconds(LocalModelProxyService::kIdleTimeout).count()));
        bool acceptsEncoding = false;
        // Fields the client named in Connection are its hop's alone.
        QList<QByteArray> connectionFields;
        for (const auto &[name, value] : m_headers) {
            if (name.toLower() != "connection")
                continue;
            for (const QByteArray &field : value.split(','))
                connectionFields.append(field.trimmed().toLower());
        }
        QList<std::pair<QByteArray, QByteArray>> copied;
        for (const auto &[name, value] : m_headers) {
            const QByteArray lower = name.toLower();
            // Some servers take "_" in a field name for "-": X_Kelvra_Command_ID
            // is filtered as X-Kelvra-Command-ID.
            const QByteArray dashed = QByteArray(lower).replace('_', '-');
            if (dashed == "host" || dashed == "content-length" || dashed == "authorization" || dashed == "x-api-key"
                || dashed == "expect" || dashed.startsWith("x-kelvra-") || isProxyHopByHopHeader(dashed)
                || connectionFields.contains(lower) || connectionFields.contains(dashed))
                continue;
            if (lower == "accept-encoding")
                acceptsEncoding = true;
            // Repeated fields join as one, as HTTP allows.
            auto same = std::find_if(copied.begin(), copied.end(),
                                     [&](const auto &field) { return field.first.toLower() == lower; });
            if (same != copied.end())
                same->second += ", " + value;
            else
                copied.append({name, value});
        }
        // Without this the client library would ask for compressed bytes
        // and hand over decompressed ones under the upstream's encoding.
        if (!acceptsEncoding)
            copied.append(std::pair<QByteArray, QByteArray>("Accept-Encoding", "identity"));
        for (const auto &[name, value] : copied)
            request.setRawHeader(name, value);
        for (const auto &[name, value] : m_decision.context)
            request.setRawHeader(name, value);
        const QByteArray key = m_decision.config.apiKey.toUtf8();
        if (m_decision.config.useXApiKey)
            request.setRawHeader("x-api-key", key);
        else
            request.setRawHeader("authorization", "Bearer " + key);

        m_network = new QNetworkAccessManager(this);
        m_reply = m_network->sendCustomRequest(request, m_method, m_body);
        m_body.clear();
        m_reply->setReadBufferSize(kProxyAnswerBuffer);
        m_connectDeadline = m_clock.singleShot(LocalModelProxyService::kConnectTimeout, [this] {
            if (m_reply)
                m_reply->abort();
        });
        const auto connected = [this] { m_connectDeadline.cancel(); };
        connect(m_reply, &QNetworkReply::requestSent, this, connected);
        connect(m_reply, &QNetworkReply::uploadProgress, this, [connected](qint64 sent, qint64) {
            if (sent > 0)
                connected();
        });
        connect(m_reply, &QNetworkReply::metaDataChanged, this, [this] {
            m_connectDeadline.cancel();
            writeHead();
        });
        connect(m_reply, &QNetworkReply::readyRead, this, [this] { pump(); });
        connect(m_reply, &QNetworkReply::finished, this, [this] {
            m_connectDeadline.cancel();
            m_upstreamFinished = true;
            pump();
        });
    }

    // The upstream's status and headers, once they are there.
    bool writeHead()
    {
        if (m_headWritten)
            return true;
        const QVariant status = m_reply ? m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute) : QVariant();
        if (!status.isValid())
            return false;
        const QByteArray reason = m_reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray();
        QByteArray head = "HTTP/1.1 " + QByteArray::number(status.toInt()) + ' '
                          + (reason.isEmpty() ? QByteArray("Status") : reason) + "\r\n";
        for (const auto &[name, value] : m_reply->rawHeaderPairs()) {
            const QByteArray lower = name.toLower();
            if (lower == "content-length" || isProxyHopByHopHeader(lower))
                continue;
            head += name + ": " + value + "\r\n";
        }
        head += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
        m_socket->write(head);
        m_headWritten = true;
        return true;
    }

    // Moves upstream bytes to the client as fast as the client takes them.
    void pump()
    {
        if (!m_forwarding || m_responded || !m_reply)
            return;
        if (!m_headWritten && !writeHead()) {
            if (m_upstreamFinished)
                respondEmpty(502); // no status: the upstream was never reached
            return;
        }
        while (m_reply->bytesAvailable() > 0 && m_socket->bytesToWrite() < kProxyAnswerBuffer) {
            const QByteArray piece = m_reply->read(kProxyChunkSize);
            if (piece.isEmpty())
                break;
            m_socket->write(QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n");
        }
        if (!m_upstreamFinished || m_reply->bytesAvailable() > 0)
            return;
        m_responded = true;
        if (isTransportFailure(m_reply->error())) {
            // The answer had begun: it ends where it is.
            m_socket->abort();
            return;
        }
        m_socket->write("0\r\n\r\n");
        m_socket->disconnectFromHost();
    }

    static bool isTransportFailure(QNetworkReply::NetworkError error)
    {
        const int code = int(error);
        return (code >= 1 && code < 200) || error == QNetworkReply::ProtocolUnknownError
               || error == QNetworkReply::ProtocolFailure;
    }

    void respondEmpty(int status)
    {
        if (m_responded)
            return;
        m_responded = true;
        static const QHash<int, QByteArray> reasons{
            {400, "Bad Request"}, {403, "Forbidden"}, {404, "Not Found"},
            {431, "Request Header Fields Too Large"}, {502, "Bad Gateway"}};
        m_socket->write("HTTP/1.1 " + QByteArray::number(status) + ' ' + reasons.value(status, "Error")
                        + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        m_socket->disconnectFromHost();
        if (m_reply)
            m_reply->abort();
    }

    void end()
    {
        m_headDeadline.cancel();
        m_connectDeadline.cancel();
        if (m_reply)
            m_reply->abort();
        deleteLater();
    }

    QTcpSocket *m_socket;
    const LocalModelProxyService::Impl *m_proxy;
    Clock &m_clock;
    ListenerConnectionLimits &m_limits;
    QByteArray m_buffer;
    bool m_head = false;
    QByteArray m_method;
    QByteArray m_path;
    QByteArray m_query;
    bool m_hasQuery = false;
    QList<std::pair<QByteArray, QByteArray>> m_headers;
    ModelProxyDecision m_decision;
    bool m_chunked = false;
    QByteArray m_chunkBuffer;
    bool m_afterChunk = false;
    bool m_bodyDone = false;
    qint64 m_remaining = 0;
    qint64 m_bodySize = 0;
    bool m_oversized = false;
    QByteArray m_body;
    bool m_forwarding = false;
    bool m_responded = false;
    bool m_headWritten = false;
    bool m_upstreamFinished = false;
    QNetworkAccessManager *m_network = nullptr;
    QPointer<QNetworkReply> m_reply;
    ClockTimer m_connectDeadline;
    ClockTimer m_headDeadline;
};

} // namespace

ModelProxyDecision LocalModelProxyService::Impl::decide(const QByteArray &method, const QByteArray &path,
                                                   const QList<std::pair<QByteArray, QByteArray>> &headers) const
{
    QByteArray bearer;
    QByteArray apiKey;
    bool hasBearer = false;
    bool hasApiKey = false;
    for (const auto &[name, value] : headers) {
        const QByteArray lower = name.toLower();
        if (lower == "authorization" && !hasBearer) {
            hasBearer = true;
            bearer = value;
        } else if (lower == "x-api-key" && !hasApiKey) {
            hasApiKey = true;
            apiKey = value;
        }
    }
    ModelProxyDecision decision;
    const ModelProxyClient *found = nullptr;
    // Every token is compared, so that the time taken tells nothing.
    for (auto client = clients.cbegin(); client != clients.cend(); ++client) {
        const QByteArray token = client.key().toUtf8();
        const bool byBearer = hasBearer && proxyTokensEqual(bearer, "Bearer " + token);
        const bool byKey = hasApiKey && proxyTokensEqual(apiKey, token);
        if ((byBearer || byKey) && !found)
            found = &client.value();
    }
    if (!found) {
        decision.refusal = 403;
        return decision;
    }
    if (method != "POST" || !proxyPathStaysBelowProxy(path)) {
        decision.refusal = 404;
        return decision;
    }
    decision.config = found->config;
    if (found->config.forwardCommandContext)
        decision.context = found->context;
    return decision;
}

void LocalModelProxyService::Impl::accept()
{
    while (server && server->hasPendingConnections()) {
        QTcpSocket *socket = server->nextPendingConnection();
        // Full: a connection that has not even sent its head makes room,
        // so that clients trickling heads cannot shut out the servers.
        while (limits->openConnections() >= limits->maxConnections() && !arrivals.empty()) {
            const QPointer<ModelProxyExchange> oldest = arrivals.front();
            arrivals.pop_front();
            if (oldest && !oldest->hasHead()) {
                oldest->drop();
                break;
            }
        }
        while (!arrivals.empty() && (!arrivals.front() || arrivals.front()->hasHead()))
            arrivals.pop_front();
        if (limits->admit(socket))
            arrivals.push_back(new ModelProxyExchange(socket, *this, clock, *limits, exchanges.get()));
    }
}

LocalModelProxyService::LocalModelProxyService(Clock &clock, int maxConnections)
    : d(std::make_unique<Impl>(clock, maxConnections))
{
}

LocalModelProxyService::~LocalModelProxyService()
{
    dispose();
}

QString LocalModelProxyService::makeClientToken()
{
    return QString::fromLatin1(secureRandomBytes(32).toBase64(QByteArray::Base64UrlEncoding
                                                              | QByteArray::OmitTrailingEquals));
}

void LocalModelProxyService::configure(const QString &clientToken, LocalModelProxyConfig config)
{
    if (clientToken.isEmpty())
        throw ArgumentError(QStringLiteral("model proxy client token is empty"));
    if (!d->server) {
        auto server = std::make_unique<QTcpServer>();
        if (!server->listen(QHostAddress::LocalHost, 0))
            throw StateError(QStringLiteral("model proxy could not listen: ") + server->errorString());
        d->exchanges = std::make_unique<QObject>();
        d->limits = std::make_unique<ListenerConnectionLimits>(
            d->maxConnections, kRequestIdleLimit, ListenerConnectionLimits::IdleTime::sinceLastByte, d->clock);
        Impl *impl = d.get();
        QObject::connect(server.get(), &QTcpServer::newConnection, server.get(), [impl] { impl->accept(); });
        d->server = std::move(server);
    }
    d->clients[clientToken].config = std::move(config);
}

void LocalModelProxyService::forget(const QString &clientToken)
{
    d->clients.remove(clientToken);
}

QString LocalModelProxyService::baseUrl() const
{
    if (!d->server)
        throw StateError(QStringLiteral("model proxy is not running"));
    return QStringLiteral("http://127.0.0.1:") + QString::number(d->server->serverPort()) + QStringLiteral("/proxy");
}

bool LocalModelProxyService::isListening() const
{
    return d->server != nullptr;
}

void LocalModelProxyService::setKelvraCommandContext(const QString &clientToken, const QString &commandId,
                                                     const QString &leaseToken)
{
    const auto client = d->clients.find(clientToken);
    if (client == d->clients.end())
        return;
    const QString command = commandId.trimmed();
    const QString lease = leaseToken.trimmed();
    client->context.clear();
    if (!command.isEmpty() && !lease.isEmpty())
        client->context = {{"X-Kelvra-Command-ID", command.toUtf8()}, {"X-Kelvra-Command-Lease", lease.toUtf8()}};
}

void LocalModelProxyService::clearKelvraCommandContext(const QString &clientToken)
{
    const auto client = d->clients.find(clientToken);
    if (client != d->clients.end())
        client->context.clear();
}

void LocalModelProxyService::dispose()
{
    if (d->server)
        d->server->close();
    // The exchanges go with their sockets and upstream requests.
    d->exchanges.reset();
    d->server.reset();
    d->limits.reset();
    d->clients.clear();
    d->arrivals.clear();
}
