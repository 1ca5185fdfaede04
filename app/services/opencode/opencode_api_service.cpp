/*
 * Talks to an OpenCode server over HTTP: it probes its health, creates sessions, sends and aborts
 * prompts, warms the server up and relays its event stream. Single requests go through exchange(),
 * which writes one HTTP/1.1 request by hand on its own socket and gives the bytes that come back
 * to OpenCodeAnswerReader; the event stream goes through the network access manager in
 * readEvents(). The methods are coroutines that may resume after the client is destroyed, so those
 * that need a member after an await take a lifetime token first and test it. Session creation and
 * event subscription each fall back from one route to a second.
 */
#include "services/opencode/opencode_api_service.h"

#include "core/completer.h"
#include "core/errors.h"
#include "services/cloud/api_request_exception.h"
#include "services/cloud/network_reply_progress.h"
#include "services/opencode/opencode_event_stream_parser.h"
#include "services/opencode/opencode_server_contract.h"

#include <QtCore/QUrl>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>
#include <QtNetwork/QTcpSocket>

#include <nlohmann/json.hpp>

namespace {

// The waits before the second and the third try. Both retry loops give up at attempt 2, so the
// index is 0 or 1; a further try needs a further delay here as well as a higher limit in both
// loops.
constexpr std::chrono::milliseconds kOpenCodeRetryDelays[] = {std::chrono::milliseconds(250),
                                                              std::chrono::milliseconds(750)};
// An answer to a session or a prompt is a small JSON object.
constexpr qint64 kOpenCodeAnswerLimit = qint64(4) * 1024 * 1024;

const char kOpenCodeVoiceSystem[] =
    "Tovira real-time voice mode is active. Continue to put the complete answer and all useful details in the "
    "normal chat response. Use kelvra_speak only for one concise spoken question, completed result, or blocking "
    "error. Do not narrate routine progress. For a completed task, call kelvra_speak near the end of the run.";

// A failure of the exchange itself, not an answer of the server.
bool isOpenCodeTransportFailure(const std::exception_ptr &failure)
{
    // An exception_ptr can't be inspected directly, so it is thrown again here just to match its
    // type; classes derived from these two match as well.
    try {
        std::rethrow_exception(failure);
    } catch (const ConnectionError &) {
        return true;
    } catch (const TimeoutError &) {
        return true;
    } catch (...) {
        return false;
    }
}

// Resumes on the next sign of life of a socket.
QCoro::Task<void> openCodeSocketProgress(QTcpSocket *socket)
{
    // Five signals complete the same event and the first one resumes the caller, which isn't told
    // which it was. The caller therefore tests the socket's state and its waiting bytes in a loop,
    // and does so before each wait, because a signal emitted earlier isn't repeated.
    const Completer<void> event;
    const auto wake = [event] { event.complete(); };
    const QMetaObject::Connection connections[] = {
        QObject::connect(socket, &QTcpSocket::connected, wake),
        QObject::connect(socket, &QTcpSocket::readyRead, wake),
        QObject::connect(socket, &QTcpSocket::stateChanged, wake),
        QObject::connect(socket, &QTcpSocket::errorOccurred, wake),
        QObject::connect(socket, &QObject::destroyed, wake),
    };
    co_await event;
    // Without this each wait on the same socket would leave five more connections behind, which
    // would go on firing for an event that nobody awaits.
    for (const auto &connection : connections)
        QObject::disconnect(connection);
}

// Reads one HTTP/1.1 answer: its status, and a body framed by its length,
// by chunks, or by the end of the connection.
class OpenCodeAnswerReader {
public:
    // Takes the bytes in pieces of whatever size the socket delivers. Until the blank line after
    // the head has arrived they are just collected; from then on m_buffer holds body bytes only,
    // and each call tests again whether the body is whole.
    void feed(const QByteArray &bytes)
    {
        m_buffer += bytes;
        // The 64 KiB on top leave room for the head and for chunk framing beside a body of the
        // full size: 4194304 + 65536 = 4259840 bytes may wait here.
        if (m_buffer.size() > kOpenCodeAnswerLimit + 64 * 1024)
            throw AnswerTooLargeError(kOpenCodeAnswerLimit, m_buffer.size());
        if (!m_headDone) {
            const qsizetype end = m_buffer.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            // Splitting at the line feed leaves a carriage return at the end of each line, which
            // the trimming below removes. "HTTP/1.1 200 OK" splits into three words, and the
            // second gives the status 200.
            const QList<QByteArray> lines = m_buffer.left(end).split('\n');
            const QList<QByteArray> statusLine = lines.value(0).trimmed().split(' ');
            bool ok = false;
            m_status = statusLine.value(1).toInt(&ok);
            if (!lines.value(0).startsWith("HTTP/1.") || !ok)
                throw ConnectionError(QStringLiteral("OpenCode answer is not HTTP"));
            for (const QByteArray &line : lines.mid(1)) {
                const qsizetype colon = line.indexOf(':');
                // A line with no colon, or with nothing before it, isn't a field and is passed
                // over rather than failing the answer.
                if (colon <= 0)
                    continue;
                const QByteArray name = line.left(colon).trimmed().toLower();
                const QByteArray value = line.mid(colon + 1).trimmed();
                if (name == "content-length")
                    m_length = value.toLongLong();
                else if (name == "transfer-encoding" && value.toLower().contains("chunked"))
                    m_chunked = true;
            }
            // Drops the head and its four closing bytes, so that the length test and the chunk
            // reader can both count from the start of the body.
            m_buffer.remove(0, end + 4);
            m_headDone = true;
        }
        // Chunked framing wins over a content length when a head carries both, as HTTP/1.1
        // requires. With neither, the answer stays incomplete here and finishAtClose() decides.
        if (m_chunked)
            readChunks();
        else if (m_length)
            m_complete = m_buffer.size() >= *m_length;
    }

    bool isComplete() const { return m_complete; }
    // At the end of the connection: whether the answer is whole.
    bool finishAtClose()
    {
        // The connection closed inside the head, so there is no status to report.
        if (!m_headDone)
            return false;
        // With no framing in the head, the close itself marks the end of the body. A chunked or
        // counted body that is still incomplete at this point was cut short and stays so.
        if (!m_chunked && !m_length)
            m_complete = true;
        return m_complete;
    }
    int status() const { return m_status; }
    QByteArray body() const
    {
        if (m_chunked)
            return m_body;
        // Bytes past the announced length don't belong to the answer and are left out.
        return m_length ? m_buffer.left(*m_length) : m_buffer;
    }

private:
    // Moves each whole chunk from m_buffer to m_body and returns when the next one is still
    // partial, leaving its size line in place to be read again on the next feed. For
    // "5;x=1\r\nhello\r\n" the size line ends at 5, the size is 5, and 5 + 2 + 5 + 2 = 14 bytes
    // must be there before "hello" is taken.
    void readChunks()
    {
        while (!m_complete) {
            const qsizetype lineEnd = m_buffer.indexOf("\r\n");
            if (lineEnd < 0)
                return;
            bool ok = false;
            // The size is hexadecimal, so "1a" means 26 bytes, and whatever follows a semicolon is
            // an extension that is ignored.
            const qint64 size = m_buffer.left(lineEnd).split(';').value(0).trimmed().toLongLong(&ok, 16);
            if (!ok || size < 0)
                throw ConnectionError(QStringLiteral("OpenCode answer has a malformed chunk"));
            if (size == 0) {
                // The chunk of size zero ends the body. Trailer fields after it aren't waited for,
                // since the connection serves no second answer.
                m_complete = true;
                return;
            }
            if (m_buffer.size() < lineEnd + 2 + size + 2)
                return;
            m_body += m_buffer.mid(lineEnd + 2, size);
            m_buffer.remove(0, lineEnd + 2 + size + 2);
        }
    }

    // Bytes not yet consumed: first the head, then the body, or for a chunked answer the chunks
    // still to be decoded.
    QByteArray m_buffer;
    // The decoded body of a chunked answer; it stays empty for the other framings, whose body is
    // read straight from m_buffer.
    QByteArray m_body;
    bool m_headDone = false;
    bool m_chunked = false;
    bool m_complete = false;
    // Empty when the head gave no content length, which is not the same as a length of 0: that one
    // completes the answer as soon as the head is read.
    std::optional<qint64> m_length;
    int m_status = 0;
};

// One rule that allows access to directories outside the session's own, whatever their path. It
// goes out both when a session is created and before each prompt to an existing one.
Json openCodePermissionRules()
{
    return Json::array({Json{{"permission", "external_directory"}, {"pattern", "*"}, {"action", "allow"}}});
}

// A blank body is an empty object; a value that is not an object stands
// under "raw".
Json openCodeAnswerObject(const QByteArray &body)
{
    if (body.trimmed().isEmpty())
        return Json::object();
    // A body such as [1] is valid JSON without being an object and comes back as {"raw": [1]}, so
    // callers can look up members without testing the type first.
    const std::optional<Json> parsed = json::parse(body);
    if (!parsed)
        throw FormatError(QStringLiteral("OpenCode answer is not JSON"));
    if (parsed->is_object())
        return *parsed;
    return Json{{"raw", *parsed}};
}

// Turns an answer into its object, or throws. A 2xx status with a body that isn't JSON throws
// FormatError; any other status throws HttpError with the first non-empty text among "error",
// "message" and "data.message", or else the standard text of the status.
Json readOpenCodeAnswer(const OpenCodeApiService::Answer &answer)
{
    const bool success = answer.status >= 200 && answer.status < 300;
    // A refusal that is not JSON (a proxy's page) still names its status.
    const std::optional<Json> parsed =
        success ? std::optional(openCodeAnswerObject(answer.body))
                : [&]() -> std::optional<Json> {
                      try {
                          return openCodeAnswerObject(answer.body);
                      } catch (const FormatError &) {
                          return std::nullopt;
                      }
                  }();
    const Json object = parsed.value_or(Json::object());
    if (success)
        return object;
    // The server's own refusals name themselves in `data.message`.
    QString failure = json::textForm(object, "error");
    if (failure.isEmpty())
        failure = json::textForm(object, "message");
    if (failure.isEmpty()) {
        if (const Json *data = json::member(object, "data"); data && data->is_object())
            failure = json::textForm(*data, "message");
    }
    throw HttpError(answer.status, failure.isEmpty() ? HttpError::statusText(answer.status) : failure);
}

// Takes the id from the top level, or from inside "data" when the answer is wrapped. An empty
// result means that neither place has one, and the callers treat that as no session.
QString openCodeSessionIdOf(const Json &object)
{
    QString id = json::textForm(object, "id");
    if (id.isEmpty()) {
        if (const Json *data = json::member(object, "data"); data && data->is_object())
            id = json::textForm(*data, "id");
    }
    return id;
}

// To be called after an await and before the next use of a member: the coroutine's frame outlives
// the client, but the client's members don't.
void requireOpenCodeAlive(const LifetimeToken &alive)
{
    if (!alive)
        throw StateError(QStringLiteral("OpenCode client is gone"));
}

} // namespace

void OpenCodeEventSubscription::cancel()
{
    // The flag is set before the abort because aborting a reply finishes it, which can wake the
    // reader at once; the reader must then see a cancellation and not a broken connection.
    m_cancelled = true;
    if (m_reply)
        m_reply->abort();
}

OpenCodeApiService::OpenCodeApiService(QString baseUrl, QString directory, QString userName, QString password,
                                       Clock &clock)
    : m_baseUrl(std::move(baseUrl))
    , m_directory(std::move(directory))
    , m_clock(clock)
    , m_network(std::make_unique<QNetworkAccessManager>())
{
    // An empty password turns authorization off altogether, and the user name is then unused. User
    // "u" with password "p" gives "Basic dTpw".
    if (!password.isEmpty())
        m_authorization = "Basic " + (userName + u':' + password).toUtf8().toBase64();
}

OpenCodeApiService::~OpenCodeApiService()
{
    // The client may go from inside a signal of one of its replies: an
    // event of the stream handed on from that signal can end the relay that
    // alone holds the client. The replies go with their manager once the
    // signal has returned.
    m_network.release()->deleteLater();
}

// Builds the address and the headers for both transports. The authorization set adds nothing but
// the credentials, base adds the directory, and json adds the directory and the content type.
// exchange() copies just the URL and the raw headers, so the redirect and cookie attributes matter
// to readEvents() alone.
QNetworkRequest OpenCodeApiService::request(const QString &path, HeaderSet headers) const
{
    QNetworkRequest request(QUrl(m_baseUrl + path));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    if (!m_authorization.isEmpty())
        request.setRawHeader("Authorization", m_authorization);
    if (headers != HeaderSet::authorization)
        request.setRawHeader(opencode_contract::kDirectoryHeader, m_directory.toUtf8());
    if (headers == HeaderSet::json)
        request.setRawHeader("Content-Type", "application/json; charset=utf-8");
    return request;
}

// Sends one request on a fresh connection and returns whatever status the server gives; it throws
// only when no whole answer arrives. The timeout covers everything from connecting to the last
// byte. The optional `written` flag tells the caller whether the request may have reached the
// server, even when this throws.
QCoro::Task<OpenCodeApiService::Answer> OpenCodeApiService::exchange(QByteArray method, QString path,
                                                                     HeaderSet headers,
                                                                     std::optional<QByteArray> body,
                                                                     std::chrono::milliseconds timeout,
                                                                     std::shared_ptr<bool> written)
{
    // One connection per request, written once and never again: the
    // network access manager silently sends a request a second time when
    // the server closes the connection before answering, which for a prompt
    // would run the turn twice.
    const LifetimeToken alive = m_lifetime.token();
    const QUrl base(m_baseUrl);
    const QNetworkRequest built = request(path, headers);
    // With scheme and authority removed, the encoded URL leaves the path and query that the
    // request line needs.
    QByteArray head = method + ' ' + built.url().toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority) + " HTTP/1.1\r\n";
    head += "Host: " + base.host().toUtf8() + ':' + QByteArray::number(base.port(80)) + "\r\n";
    // Asking the server to close lets a body without any framing end with the connection.
    head += "Connection: close\r\nAccept: application/json\r\n";
    for (const QByteArray &name : built.rawHeaderList())
        head += name + ": " + built.rawHeader(name) + "\r\n";
    // A request other than GET states its length even when it has no body, so the server doesn't
    // wait for one.
    if (body || method != "GET")
        head += "Content-Length: " + QByteArray::number(body ? body->size() : 0) + "\r\n";
    head += "\r\n";

    // Freed later: the exchange may end inside one of the socket's signals.
    const std::shared_ptr<QTcpSocket> socket(new QTcpSocket, [](QTcpSocket *ended) {
        ended->abort();
        ended->deleteLater();
    });
    auto expired = std::make_shared<bool>(false);
    // The timer and the error handler hold a weak pointer, so neither keeps the socket alive nor
    // touches it once the exchange has ended.
    const QPointer<QTcpSocket> watched(socket.get());
    // The flag is raised before the abort, because the abort wakes the coroutine by the same
    // signals as a lost connection, and the flag is what tells the two apart.
    const ClockTimer deadline = m_clock.singleShot(timeout, [expired, watched] {
        *expired = true;
        if (watched)
            watched->abort();
    });
    auto failed = std::make_shared<std::optional<QString>>();
    // Keeps the first error text only, since it names the cause, and a later error must not
    // replace it.
    QObject::connect(socket.get(), &QTcpSocket::errorOccurred, socket.get(), [failed, watched](QAbstractSocket::SocketError) {
        if (!*failed && watched)
            *failed = watched->errorString();
    });
    socket->connectToHost(base.host(), quint16(base.port(80)));
    // Waits through the host lookup and the connecting state. An attempt that fails falls back to
    // unconnected, which also ends the loop.
    while (socket->state() != QAbstractSocket::ConnectedState && socket->state() != QAbstractSocket::UnconnectedState) {
        co_await openCodeSocketProgress(socket.get());
        requireOpenCodeAlive(alive);
    }
    if (socket->state() != QAbstractSocket::ConnectedState) {
        if (*expired)
            throw TimeoutError(QStringLiteral("OpenCode request timed out"), timeout);
        throw ConnectionError(failed->value_or(QStringLiteral("OpenCode connection failed")));
    }
    socket->write(head);
    if (body)
        socket->write(*body);
    // Raised as soon as the bytes are handed to the socket, whether or not they have left the
    // machine. From here on the server may act on the request, so it counts as sent.
    if (written)
        *written = true;

    OpenCodeAnswerReader reader;
    for (;;) {
        // Waiting bytes are read before the state is tested; otherwise the last part of an answer
        // that arrives together with the close would be lost.
        if (socket->bytesAvailable() > 0) {
            reader.feed(socket->readAll());
            if (reader.isComplete())
                break;
            continue;
        }
        if (socket->state() == QAbstractSocket::UnconnectedState)
            break;
        co_await openCodeSocketProgress(socket.get());
        requireOpenCodeAlive(alive);
    }
    // Must come before finishAtClose(): a timeout also closes the connection, and a half-received
    // body without framing would then pass for a whole one.
    if (*expired)
        throw TimeoutError(QStringLiteral("OpenCode request timed out"), timeout);
    if (!reader.finishAtClose())
        throw ConnectionError(failed->value_or(QStringLiteral("OpenCode answer was cut short")));
    co_return Answer{reader.status(), reader.body()};
}

// Posts up to three times, waiting 250 ms and then 750 ms in between, but repeats only a transport
// failure that happened before the request was written. A failure to connect is retried; a
// connection lost while waiting for the answer is not.
QCoro::Task<OpenCodeApiService::Answer> OpenCodeApiService::postWithRetry(QString path, QByteArray body,
                                                                          std::shared_ptr<bool> written)
{
    const LifetimeToken alive = m_lifetime.token();
    for (int attempt = 0;; ++attempt) {
        // A new flag for each attempt; it is merged into the caller's flag below, so that one is
        // raised only if some attempt was written.
        auto sent = std::make_shared<bool>(false);
        std::exception_ptr failure;
        try {
            QCoro::Task<Answer> exchanging = exchange(QByteArrayLiteral("POST"), path, HeaderSet::json, body,
                                                      kRequestTimeout, sent);
            co_return co_await std::move(exchanging);
        } catch (...) {
            // The failure is kept and dealt with after the handler, because C++ doesn't allow
            // co_await inside a catch block.
            failure = std::current_exception();
        }
        requireOpenCodeAlive(alive);
        if (*sent && written)
            *written = true;
        // Only a request that never left may go again.
        if (*sent || attempt >= 2 || !isOpenCodeTransportFailure(failure))
            std::rethrow_exception(failure);
        co_await m_clock.sleep(kOpenCodeRetryDelays[attempt]);
        requireOpenCodeAlive(alive);
    }
}

QCoro::Task<bool> OpenCodeApiService::healthCheck()
{
    return healthCheck(kHealthTimeout);
}

// Asks the two health routes in turn and is content with the first 2xx. The timeout applies to
// each route, so with 2 s a server that doesn't answer can take about 4 s to be reported as false.
QCoro::Task<bool> OpenCodeApiService::healthCheck(std::chrono::milliseconds timeout)
{
    const LifetimeToken alive = m_lifetime.token();
    const QString paths[] = {QLatin1String(opencode_contract::kHealthPath),
                             QLatin1String(opencode_contract::kGlobalHealthPath)};
    for (const QString &path : paths) {
        try {
            QCoro::Task<Answer> asking = exchange(QByteArrayLiteral("GET"), path, HeaderSet::authorization,
                                                  std::nullopt, timeout, nullptr);
            const Answer answer = co_await std::move(asking);
            if (answer.status >= 200 && answer.status < 300)
                co_return true;
        } catch (const std::exception &) {
            // Not ready on this path; the next one may answer.
        }
        // The loop would use the client again for the second route, so it stops here; a client
        // that is gone counts as not healthy rather than as an error.
        if (!alive)
            co_return false;
    }
    co_return false;
}

// One attempt at one route. A refusal, a transport failure and an answer without an id all come
// back as nullopt, so createSession() can go on to its next form.
QCoro::Task<std::optional<QString>> OpenCodeApiService::trySession(QString path, QByteArray body)
{
    try {
        QCoro::Task<Answer> posting =
            exchange(QByteArrayLiteral("POST"), path, HeaderSet::json, body, kRequestTimeout, nullptr);
        const Answer answer = co_await std::move(posting);
        const QString id = openCodeSessionIdOf(readOpenCodeAnswer(answer));
        if (!id.isEmpty())
            co_return id;
    } catch (const std::exception &) {
        // The next form of the route may take it.
    }
    co_return std::nullopt;
}

// Tries the full body on both session routes, then a shorter one without location and agent on the
// API route. In that last form the directory still travels in the request header. Failures of the
// first two are swallowed; those of the last one reach the caller.
QCoro::Task<QString> OpenCodeApiService::createSession()
{
    const LifetimeToken alive = m_lifetime.token();
    const QByteArray full = json::dump(Json{{"location", {{"directory", m_directory.toStdString()}}},
                                            {"agent", "build"},
                                            {"metadata", {{"caller", "kelvra"}}},
                                            {"permission", openCodePermissionRules()}});
    const QString paths[] = {QLatin1String(opencode_contract::kSessionPath),
                             QLatin1String(opencode_contract::kApiSessionPath)};
    for (const QString &path : paths) {
        QCoro::Task<std::optional<QString>> trying = trySession(path, full);
        const std::optional<QString> id = co_await std::move(trying);
        requireOpenCodeAlive(alive);
        if (id)
            co_return *id;
    }
    const QByteArray shorter =
        json::dump(Json{{"metadata", {{"caller", "kelvra"}}}, {"permission", openCodePermissionRules()}});
    QCoro::Task<Answer> posting = postWithRetry(QLatin1String(opencode_contract::kApiSessionPath), shorter, nullptr);
    const Answer answer = co_await std::move(posting);
    requireOpenCodeAlive(alive);
    const QString id = openCodeSessionIdOf(readOpenCodeAnswer(answer));
    if (id.isEmpty())
        throw StateError(QStringLiteral("OpenCode did not return a session id"));
    co_return id;
}

// Gives a bare model name its provider and keeps the spelling: "Qwen-x" becomes "kelvra/Qwen-x"
// and "sonnet" becomes "anthropic/sonnet". A name that already has a slash is only trimmed, and a
// blank one stays empty.
QString OpenCodeApiService::normalizeModel(const QString &model)
{
    const QString trimmed = model.trimmed();
    if (trimmed.isEmpty() || trimmed.contains(u'/'))
        return trimmed;
    const QString lower = trimmed.toLower();
    const bool platform = lower == QLatin1String("kelvra-default") || lower.startsWith(QLatin1String("qwen"))
                          || lower.startsWith(QLatin1String("gpt")) || lower.startsWith(QLatin1String("deepseek"))
                          || lower.startsWith(QLatin1String("kimi"));
    return (platform ? QStringLiteral("kelvra/") : QStringLiteral("anthropic/")) + trimmed;
}

// Judges by the ending alone, in any letter case, and never opens the file. An unlisted ending,
// ".jpg" included, is reported as JPEG, and ".heif" shares the type of ".heic".
QString OpenCodeApiService::imageMimeType(const QString &path)
{
    const QString lower = path.toLower();
    static const std::pair<const char *, const char *> endings[] = {
        {".png", "image/png"},   {".gif", "image/gif"},   {".webp", "image/webp"},
        {".bmp", "image/bmp"},   {".heic", "image/heic"}, {".heif", "image/heic"},
    };
    for (const auto &[ending, mime] : endings) {
        if (lower.endsWith(QLatin1String(ending)))
            return QLatin1String(mime);
    }
    return QStringLiteral("image/jpeg");
}

Json OpenCodeApiService::modelReference(const QString &model)
{
    const QString normalized = normalizeModel(model);
    if (normalized.isEmpty())
        return Json();
    // Splits at the first slash, so "a/b/c" gives provider "a" and model "b/c". A slash is sure to
    // be there, since normalizeModel() adds one where it is lacking.
    const qsizetype slash = normalized.indexOf(u'/');
    return Json{{"providerID", normalized.left(slash).toStdString()},
                {"modelID", normalized.mid(slash + 1).toStdString()}};
}

Json OpenCodeApiService::promptBody(const QStringList &imagePaths, const QString &model, const QString &text,
                                    bool voiceEnabled)
{
    // The text part comes first and is present even when the text is empty; the images follow in
    // the order given.
    Json parts = Json::array({Json{{"type", "text"}, {"text", text.toStdString()}}});
    for (const QString &raw : imagePaths) {
        const QString path = raw.trimmed();
        if (path.isEmpty())
            continue;
        // Backslashes count as separators too, so "C:\pics\a.png" gives "a.png". A path that ends
        // in a separator leaves no name and falls back to "image".
        QString name = QString(path).replace(u'\\', u'/').section(u'/', -1).trimmed();
        if (name.isEmpty())
            name = QStringLiteral("image");
        parts.push_back(Json{{"type", "file"},
                             {"mime", imageMimeType(path).toStdString()},
                             {"filename", name.toStdString()},
                             {"url", QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded).toStdString()}});
    }
    Json body{{"parts", std::move(parts)}};
    // Without a model the key is left out altogether instead of being sent as null.
    if (Json reference = modelReference(model); !reference.is_null())
        body["model"] = std::move(reference);
    if (voiceEnabled) {
        body["tools"] = Json{{opencode_contract::kSpeakTool, true}};
        body["system"] = kOpenCodeVoiceSystem;
    }
    return body;
}

// Renews the session's permission rules, posts the prompt and returns the server's answer. When
// the connection fails after the prompt was written, the session is aborted before the failure is
// thrown on, so the caller sees the prompt's own failure and not that of the abort.
QCoro::Task<Json> OpenCodeApiService::sendPromptAnswer(QStringList imagePaths, QString model, QString sessionId,
                                                       QString text, bool voiceEnabled)
{
    const LifetimeToken alive = m_lifetime.token();
    if (!sessionId.trimmed().isEmpty()) {
        const QByteArray rules = json::dump(Json{{"permission", openCodePermissionRules()}});
        try {
            QCoro::Task<Answer> patching =
                exchange(QByteArrayLiteral("PATCH"), opencode_contract::sessionPath(sessionId), HeaderSet::json,
                         rules, kPermissionTimeout, nullptr);
            // The answer isn't looked at: a refusal of the rules holds up the prompt no more than
            // a failed connection does.
            co_await std::move(patching);
        } catch (const std::exception &) {
            // The session keeps the rules it was made with; the prompt goes on.
        }
        requireOpenCodeAlive(alive);
    }
    const QByteArray body = json::dump(promptBody(imagePaths, model, text, voiceEnabled));
    auto written = std::make_shared<bool>(false);
    std::exception_ptr failure;
    try {
        QCoro::Task<Answer> posting = postWithRetry(opencode_contract::promptPath(sessionId), body, written);
        const Answer answer = co_await std::move(posting);
        requireOpenCodeAlive(alive);
        co_return readOpenCodeAnswer(answer);
    } catch (...) {
        failure = std::current_exception();
    }
    requireOpenCodeAlive(alive);
    // Both conditions matter: if nothing was written there is no run to stop, and if the server
    // did answer, its state is known.
    if (*written && isOpenCodeTransportFailure(failure)) {
        // The server may be running the prompt without the caller knowing:
        // it is stopped rather than left to act alone.
        try {
            QCoro::Task<void> aborting = abortSession(sessionId);
            co_await std::move(aborting);
        } catch (...) {
            printFailure(QStringLiteral("OpenCode abort after a failed prompt: "), std::current_exception());
        }
    }
    std::rethrow_exception(failure);
}

QCoro::Task<void> OpenCodeApiService::sendPrompt(QStringList imagePaths, QString model, QString sessionId,
                                                 QString text, bool voiceEnabled)
{
    QCoro::Task<Json> sending =
        sendPromptAnswer(std::move(imagePaths), std::move(model), std::move(sessionId), std::move(text), voiceEnabled);
    co_await std::move(sending);
}

// Posts the abort once, without retries. A blank id is a no-op; any status outside 2xx and any
// failure of the exchange becomes one StateError that carries the reason, such as "OpenCode abort
// HTTP 404".
QCoro::Task<void> OpenCodeApiService::abortSession(QString sessionId)
{
    const QString id = sessionId.trimmed();
    if (id.isEmpty())
        co_return;
    QString failure;
    try {
        QCoro::Task<Answer> posting = exchange(QByteArrayLiteral("POST"), opencode_contract::abortPath(id),
                                               HeaderSet::base, QByteArray(), kRequestTimeout, nullptr);
        const Answer answer = co_await std::move(posting);
        if (answer.status >= 200 && answer.status < 300)
            co_return;
        failure = QStringLiteral("OpenCode abort HTTP ") + QString::number(answer.status);
    } catch (const std::exception &error) {
        failure = errorMessage(error);
    }
    throw StateError(QStringLiteral("OpenCode session abort failed: ") + failure);
}

// Reads a route just for its side effect on the server: the body is dropped, and a failure becomes
// false.
QCoro::Task<bool> OpenCodeApiService::readQuietly(QString path)
{
    try {
        QCoro::Task<Answer> reading =
            exchange(QByteArrayLiteral("GET"), path, HeaderSet::base, std::nullopt, kRequestTimeout, nullptr);
        const Answer answer = co_await std::move(reading);
        co_return answer.status >= 200 && answer.status < 300;
    } catch (const std::exception &) {
        // Nothing was loaded ahead; the first prompt loads it itself.
    }
    co_return false;
}

QCoro::Task<bool> OpenCodeApiService::warmUp(QString providerModel)
{
    const LifetimeToken alive = m_lifetime.token();
    // The file services load beside the providers; the tools need the
    // providers loaded.
    QCoro::Task<bool> files = readQuietly(QLatin1String(opencode_contract::kFilePath) + QStringLiteral("?path=."));
    // QCoro tasks start running when they are created, so this request and the one for the files
    // are under way together before either is awaited.
    QCoro::Task<bool> providers = readQuietly(QLatin1String(opencode_contract::kConfigProvidersPath));
    bool answered = co_await std::move(providers);
    const QString model = providerModel.trimmed();
    const qsizetype slash = model.indexOf(u'/');
    // The tools are asked for only when both sides of the slash have text: "p/m" passes, while
    // "p", "/m" and "p/" don't. The result then rests on the other two reads alone.
    if (alive && slash > 0 && slash + 1 < model.size()) {
        // Encoding each half keeps a further slash or an ampersand out of the query's structure:
        // "a/b/c" gives provider=a and model=b%2Fc.
        const QString query = QStringLiteral("?provider=")
                              + QString::fromLatin1(QUrl::toPercentEncoding(model.left(slash)))
                              + QStringLiteral("&model=")
                              + QString::fromLatin1(QUrl::toPercentEncoding(model.mid(slash + 1)));
        QCoro::Task<bool> tools = readQuietly(QLatin1String(opencode_contract::kToolPath) + query);
        // The await comes first in the expression, so the tools request is finished even when the
        // providers already failed.
        answered = co_await std::move(tools) && answered;
    }
    const bool listed = co_await std::move(files);
    co_return answered && listed;
}

// Opens the stream on one route and passes its events to the sink until the server ends it, which
// returns normally. A cancelled subscription also returns normally; a refused, broken or malformed
// stream throws.
QCoro::Task<void> OpenCodeApiService::readEvents(QString path, EventSink sink,
                                                 std::shared_ptr<OpenCodeEventSubscription> subscription)
{
    const LifetimeToken alive = m_lifetime.token();
    QPointer<QNetworkReply> reply;
    // Only the head is awaited under the time-out and the transport retry;
    // the body then runs as long as the server keeps it open.
    for (int attempt = 0;; ++attempt) {
        QNetworkRequest built = request(path, HeaderSet::base);
        built.setRawHeader("Accept", "text/event-stream");
        built.setRawHeader("Cache-Control", "no-cache");
        reply = m_network->get(built);
        boundStreamedReplyBuffer(*reply);
        // Set anew for each attempt, so that cancel() aborts the reply now in use and not an
        // earlier one.
        subscription->m_reply = reply;
        auto expired = std::make_shared<bool>(false);
        ClockTimer deadline = m_clock.singleShot(kRequestTimeout, [expired, reply] {
            *expired = true;
            if (reply)
                reply->abort();
        });
        // A valid status attribute means that the head has arrived. The reply can also finish
        // without one, or vanish along with its manager, and both end the wait.
        while (reply && !reply->isFinished()
               && !reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) {
            co_await nextReplyProgress(reply);
            requireOpenCodeAlive(alive);
        }
        // Left running, the timer would abort a healthy stream once the request timeout had
        // passed.
        deadline.cancel();
        // Tested before the outcome of the reply, because a cancelled reply looks like a failed
        // one and would otherwise be retried or reported.
        if (subscription->isCancelled()) {
            if (reply)
                reply->deleteLater();
            co_return;
        }
        if (reply && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
            break;
        const QString failure = *expired ? QStringLiteral("OpenCode request timed out")
                                         : (reply ? reply->errorString() : QStringLiteral("OpenCode request was dropped"));
        if (reply)
            reply->deleteLater();
        if (attempt >= 2) {
            if (*expired)
                throw TimeoutError(failure, kRequestTimeout);
            throw ConnectionError(failure);
        }
        co_await m_clock.sleep(kOpenCodeRetryDelays[attempt]);
        requireOpenCodeAlive(alive);
    }
    const ReplyRelease release(reply);
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // A refusal is an answer, so it isn't retried here; the exception makes subscribeEvents() move
    // on to its next route.
    if (status < 200 || status >= 300)
        throw HttpError(status, QStringLiteral("OpenCode event stream HTTP ") + QString::number(status));
    OpenCodeEventStreamParser parser;
    for (;;) {
        // Waiting bytes go to the parser before the end of the reply is tested, so events that
        // arrive together with the close are still delivered.
        if (reply && reply->bytesAvailable() > 0) {
            // The good events before a bad one reach the sink, then the
            // bad one fails the stream.
            const OpenCodeEventStreamParser::Read read = parser.feed(reply->readAll());
            for (const Json &event : read.events) {
                // The sink may cancel from inside an event, and the rest of the same batch must
                // then not reach it. The sink may also end the client, which is why this loop
                // works on locals and touches no member.
                if (subscription->isCancelled())
                    co_return;
                sink(event);
            }
            if (read.failure)
                throw FormatError(*read.failure);
            continue;
        }
        if (subscription->isCancelled())
            co_return;
        if (!reply || reply->isFinished())
            break;
        co_await nextReplyProgress(reply);
        requireOpenCodeAlive(alive);
    }
    if (subscription->isCancelled())
        co_return;
    if (!reply)
        throw ConnectionError(QStringLiteral("OpenCode event stream was dropped"));
    // A stream that broke off finishes just like one the server closed; only the reply's error
    // tells them apart.
    if (reply->error() != QNetworkReply::NoError)
        throw ConnectionError(reply->errorString());
    parser.finish();
}

QCoro::Task<void> OpenCodeApiService::subscribeEvents(EventSink sink,
                                                      std::shared_ptr<OpenCodeEventSubscription> subscription)
{
    const LifetimeToken alive = m_lifetime.token();
    // Gives readEvents() an object to work with when the caller passed none; such a stream can't
    // be cancelled from outside.
    if (!subscription)
        subscription = std::make_shared<OpenCodeEventSubscription>();
    QString lastFailure;
    const QString paths[] = {QLatin1String(opencode_contract::kEventPath),
                             QLatin1String(opencode_contract::kApiEventPath)};
    // Both routes share one subscription, so a single cancel() works whichever is being read. A
    // stream that ends normally ends the method, and the second route is used only after a
    // failure.
    for (const QString &path : paths) {
        try {
            QCoro::Task<void> reading = readEvents(path, sink, subscription);
            co_await std::move(reading);
            co_return;
        } catch (const std::exception &error) {
            lastFailure = errorMessage(error);
        }
        requireOpenCodeAlive(alive);
        if (subscription->isCancelled())
            co_return;
    }
    // Carries the failure of the last route tried; that of the first has been overwritten by then.
    throw StateError(QStringLiteral("OpenCode event stream failed: ") + lastFailure);
}
