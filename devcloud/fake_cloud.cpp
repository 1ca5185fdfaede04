#include "devcloud/fake_cloud.h"

#include "devcloud/event_wait.h"
#include "devcloud/misuse_report.h"

#include "core/listener_connection_limits.h"

#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslConfiguration>
#include <QtNetwork/QSslKey>
#include <QtNetwork/QSslServer>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <nlohmann/json.hpp>

#include <map>

std::optional<QByteArray> FakeRequest::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return std::nullopt;
}

QList<QByteArray> FakeRequest::headerNames() const
{
    QList<QByteArray> names;
    for (const auto &[key, value] : headers)
        names.push_back(key);
    return names;
}

std::optional<QString> FakeRequest::query(const QString &name) const
{
    for (const QByteArray &pair : rawQuery.split('&')) {
        const qsizetype equals = pair.indexOf('=');
        const QByteArray key = equals < 0 ? pair : pair.left(equals);
        if (QUrl::fromPercentEncoding(key) == name)
            return QUrl::fromPercentEncoding(equals < 0 ? QByteArray() : pair.mid(equals + 1));
    }
    return std::nullopt;
}

Json FakeRequest::json() const
{
    const auto parsed = json::parse(body);
    if (!parsed) {
        reportMisuse(QStringLiteral("request body is not JSON: ") + QString::fromUtf8(body));
        return Json();
    }
    return *parsed;
}

std::optional<Json> FakeRequest::jsonOrNone() const
{
    return json::parse(body);
}

std::optional<FakeFault::Kind> FakeFault::kindFromName(const QString &name)
{
    static const std::map<QString, Kind> kinds{{QStringLiteral("fail"), Kind::fail},
                                               {QStringLiteral("delay"), Kind::delay},
                                               {QStringLiteral("drop"), Kind::drop},
                                               {QStringLiteral("duplicate"), Kind::duplicate},
                                               {QStringLiteral("oversized"), Kind::oversized},
                                               {QStringLiteral("malformed"), Kind::malformed}};
    const auto it = kinds.find(name.trimmed().toLower());
    if (it == kinds.end())
        return std::nullopt;
    return it->second;
}

QString FakeFault::kindName(Kind kind)
{
    switch (kind) {
    case Kind::fail:
        return QStringLiteral("fail");
    case Kind::delay:
        return QStringLiteral("delay");
    case Kind::drop:
        return QStringLiteral("drop");
    case Kind::duplicate:
        return QStringLiteral("duplicate");
    case Kind::oversized:
        return QStringLiteral("oversized");
    case Kind::malformed:
        return QStringLiteral("malformed");
    }
    return {};
}

QByteArray FakeFault::alteredBody(const QByteArray &original) const
{
    if (kind == Kind::oversized) {
        // Valid JSON, so that only its size can be what a client refuses.
        const QByteArray head = R"({"padding":")";
        const QByteArray tail = R"("})";
        const qint64 fill = std::max<qint64>(0, size - head.size() - tail.size());
        return head + QByteArray(fill, 'x') + tail;
    }
    if (kind == Kind::malformed) {
        // The first half of the real answer and an unterminated string: no
        // JSON reader can take it, however lenient.
        return original.left(original.size() / 2) + R"({"malformed":")";
    }
    return original;
}

FakeResponse FakeResponse::json(int status, const QByteArray &body)
{
    FakeResponse response;
    response.status = status;
    response.headers = {{"Content-Type", "application/json; charset=utf-8"}};
    response.body = body;
    return response;
}

FakeResponse FakeResponse::text(int status, const QByteArray &body, const QByteArray &contentType)
{
    FakeResponse response;
    response.status = status;
    response.headers = {{"Content-Type", contentType}};
    response.body = body;
    return response;
}

FakeResponse FakeResponse::stalled()
{
    FakeResponse response;
    response.delivery = Delivery::stall;
    return response;
}

FakeResponse FakeResponse::streamed(int status, std::optional<qint64> contentLength)
{
    FakeResponse response;
    response.status = status;
    response.headers = {{"Content-Type", "application/octet-stream"}};
    response.contentLength = contentLength;
    response.delivery = Delivery::stream;
    return response;
}

FakeResponse FakeResponse::generated(std::optional<qint64> size, std::optional<qint64> contentLength, int status)
{
    FakeResponse response = streamed(status, contentLength);
    response.delivery = Delivery::generated;
    response.generatedSize = size;
    return response;
}

FakeResponse FakeResponse::closed()
{
    FakeResponse response;
    response.delivery = Delivery::closeAtOnce;
    return response;
}

FakeResponse FakeResponse::redirect(int status, const QByteArray &location)
{
    FakeResponse response;
    response.status = status;
    response.headers = {{"Location", location}};
    return response;
}

struct FakeStream::State {
    QPointer<QTcpSocket> socket;
    bool chunked = false;
    bool open = true;
    std::function<void()> finished;
    qint64 sent = 0;
    // What a generated body still has to send; none without end.
    std::optional<qint64> generatedLeft;
    bool feeding = false;
};

FakeStream::FakeStream(std::shared_ptr<State> state)
    : m_state(std::move(state))
{
}

void FakeStream::write(const QByteArray &bytes)
{
    if (!isOpen() || bytes.isEmpty())
        return;
    m_state->sent += bytes.size();
    if (m_state->chunked)
        m_state->socket->write(QByteArray::number(bytes.size(), 16) + "\r\n" + bytes + "\r\n");
    else
        m_state->socket->write(bytes);
    m_state->socket->flush();
}

void FakeStream::finish()
{
    if (!isOpen())
        return;
    if (m_state->chunked)
        m_state->socket->write("0\r\n\r\n");
    m_state->socket->flush();
    m_state->open = false;
    if (m_state->finished)
        m_state->finished();
}

void FakeStream::close()
{
    if (!isOpen())
        return;
    m_state->open = false;
    m_state->socket->disconnectFromHost();
}

bool FakeStream::isOpen() const
{
    return m_state && m_state->open && m_state->socket && m_state->socket->state() == QAbstractSocket::ConnectedState;
}

qint64 FakeStream::bytesSent() const
{
    return m_state ? m_state->sent : 0;
}

struct FakeResponder::State {
    std::function<void(FakeResponse)> deliver;
    QPointer<QTcpSocket> socket;
    bool responded = false;
};

FakeResponder::FakeResponder(std::shared_ptr<State> state)
    : m_state(std::move(state))
{
}

void FakeResponder::respond(FakeResponse response) const
{
    if (!m_state || m_state->responded)
        return;
    m_state->responded = true;
    if (m_state->socket && m_state->deliver)
        m_state->deliver(std::move(response));
}

bool FakeResponder::isOpen() const
{
    return m_state && !m_state->responded && m_state->socket
           && m_state->socket->state() == QAbstractSocket::ConnectedState;
}

bool FakeResponder::hasResponded() const
{
    return m_state && m_state->responded;
}

namespace {

// A request body larger than this is refused: the server holds every body
// whole in memory.
constexpr qint64 kMaxRequestBody = 256LL * 1024 * 1024;
// A request head larger than this is refused.
constexpr qint64 kMaxRequestHead = 1024 * 1024;
// What the clients of one server can hold open, and how long a connection
// may sit idle between requests.
constexpr int kDefaultMaxConnections = 512;
constexpr std::chrono::seconds kDefaultIdleLimit{60};

// Tops a generated body up while little of it waits in the socket: the
// socket takes more only as the client reads, so the fake holds at most a
// piece or two beyond what the system buffers.
void feedGenerated(const std::shared_ptr<FakeStream::State> &state)
{
    constexpr qint64 kPiece = 16 * 1024;
    if (state->feeding)
        return;
    state->feeding = true;
    FakeStream stream(state);
    while (stream.isOpen() && state->socket->bytesToWrite() < kPiece) {
        const qint64 piece = state->generatedLeft ? std::min(kPiece, *state->generatedLeft) : kPiece;
        if (piece == 0) {
            stream.finish();
            break;
        }
        stream.write(QByteArray(piece, 'x'));
        if (state->generatedLeft)
            *state->generatedLeft -= piece;
    }
    state->feeding = false;
}

QList<QByteArray> segments(const QByteArray &path)
{
    return path.split('/');
}

QByteArray reasonPhrase(int status)
{
    static const std::map<int, QByteArray> phrases{
        {200, "OK"}, {201, "Created"}, {204, "No Content"}, {206, "Partial Content"},
        {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {307, "Temporary Redirect"},
        {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"},
        {404, "Not Found"}, {408, "Request Timeout"}, {409, "Conflict"}, {413, "Content Too Large"}, {425, "Too Early"},
        {426, "Upgrade Required"}, {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"}, {500, "Internal Server Error"},
        {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
    const auto it = phrases.find(status);
    return it == phrases.end() ? QByteArray("Status") : it->second;
}

// A chunked body read as it arrives. Each call takes bytes that follow what
// the earlier calls took, adds what they hold of the body, and says how many
// of them it used: a chunk's data is taken as far as it has arrived, so that
// only the start of a size line is ever left for the next call. Bytes after
// the body's end (the next request) are left alone.
class ChunkedBodyReader {
public:
    struct Step {
        qsizetype used = 0;
        bool complete = false;
        bool malformed = false;
    };

    Step read(const QByteArray &data, QByteArray &body)
    {
        Step step;
        qsizetype at = 0;
        for (;;) {
            if (m_phase == Phase::size || m_phase == Phase::trailer) {
                const qsizetype lineEnd = data.indexOf("\r\n", at);
                if (lineEnd < 0) {
                    step.malformed = data.size() - at > kMaxLine;
                    break;
                }
                const QByteArray line = data.mid(at, lineEnd - at);
                at = lineEnd + 2;
                if (m_phase == Phase::trailer) {
                    // Trailer fields, if any, end with an empty line.
                    if (line.isEmpty()) {
                        step.complete = true;
                        break;
                    }
                    continue;
                }
                bool ok = false;
                const qint64 size = line.split(';').value(0).trimmed().toLongLong(&ok, 16);
                if (!ok || size < 0) {
                    step.malformed = true;
                    break;
                }
                m_left = size;
                m_phase = size == 0 ? Phase::trailer : Phase::data;
                continue;
            }
            if (m_phase == Phase::data) {
                const qsizetype take = qsizetype(std::min<qint64>(m_left, data.size() - at));
                body.append(data.constData() + at, take);
                at += take;
                m_left -= take;
                if (m_left > 0)
                    break;
                m_phase = Phase::dataEnd;
            }
            // Phase::dataEnd: the CRLF after a chunk's data.
            if (data.size() - at < 2)
                break;
            if (data.mid(at, 2) != "\r\n") {
                step.malformed = true;
                break;
            }
            at += 2;
            m_phase = Phase::size;
        }
        step.used = at;
        return step;
    }

private:
    enum class Phase { size, data, dataEnd, trailer };
    static constexpr qsizetype kMaxLine = 4096;
    Phase m_phase = Phase::size;
    qint64 m_left = 0;
};

} // namespace

struct FakeCloud::Impl {
    struct Route {
        QByteArray method;
        QList<QByteArray> pattern;
        QList<FakeResponse> responses; // a fixed answer or a sequence
        int next = 0;
        Handler handler;
        DeferredHandler deferred;
    };
    struct FaultRule {
        QByteArray method;
        QList<QByteArray> pattern;
        FakeFault fault;
    };
    // The request a connection is reading: its head once it is in, its
    // body as far as it has arrived.
    struct BodyLimit {
        QByteArray method;
        QList<QByteArray> pattern;
        qint64 limit;
    };
    struct PendingRequest {
        FakeRequest request;
        qint64 bodyLimit = kMaxRequestBody;
        bool chunked = false;
        ChunkedBodyReader chunks;
        qint64 bodyLeft = 0;
    };
    struct Connection {
        QPointer<QTcpSocket> socket;
        bool busy = false;
        std::shared_ptr<PendingRequest> pending;
    };

    explicit Impl(std::unique_ptr<QTcpServer> listener)
        : serverOwner(std::move(listener))
        , server(*serverOwner)
    {
    }

    std::unique_ptr<QTcpServer> serverOwner;
    QTcpServer &server;
    bool tls = false;
    std::vector<Route> routes;
    QList<FakeRequest> requests;
    std::vector<std::shared_ptr<FakeStream::State>> streams;
    std::map<QTcpSocket *, Connection> connections;
    UpgradeHandler upgradeHandler;
    std::map<QByteArray, UpgradeHandler> pathUpgradeHandlers;
    std::vector<FaultRule> faults;
    qint64 defaultBodyLimit = kMaxRequestBody;
    std::vector<BodyLimit> bodyLimits;
    bool recording = true;
    // Last, so that it forgets the connections before they go.
    std::unique_ptr<ListenerConnectionLimits> limits = std::make_unique<ListenerConnectionLimits>(
        kDefaultMaxConnections, kDefaultIdleLimit, ListenerConnectionLimits::IdleTime::sinceLastByte);

    void setBusy(std::map<QTcpSocket *, Connection>::iterator it, bool busy)
    {
        it->second.busy = busy;
        limits->setBusy(it->first, busy);
    }

    std::optional<FakeFault> takeFault(const QByteArray &method, const QByteArray &path)
    {
        for (auto it = faults.rbegin(); it != faults.rend(); ++it) {
            if (it->method != method || !matches(it->pattern, path))
                continue;
            if (it->fault.times && *it->fault.times <= 0)
                continue;
            FakeFault taken = it->fault;
            if (it->fault.times)
                --*it->fault.times;
            return taken;
        }
        return std::nullopt;
    }

    void record(const FakeRequest &request)
    {
        if (recording)
            requests.push_back(request);
    }

    static bool matches(const QList<QByteArray> &pattern, const QByteArray &path)
    {
        const QList<QByteArray> parts = segments(path);
        if (parts.size() != pattern.size())
            return false;
        for (qsizetype i = 0; i < parts.size(); ++i) {
            if (pattern[i] != "*" && pattern[i] != parts[i])
                return false;
        }
        return true;
    }

    qint64 bodyLimitFor(const QByteArray &method, const QByteArray &path) const
    {
        for (auto it = bodyLimits.rbegin(); it != bodyLimits.rend(); ++it) {
            if (it->method == method && matches(it->pattern, path))
                return std::min(it->limit, kMaxRequestBody);
        }
        return defaultBodyLimit;
    }

    Route *findRoute(const QByteArray &method, const QByteArray &path)
    {
        for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
            if (it->method == method && matches(it->pattern, path))
                return &*it;
        }
        return nullptr;
    }

    void addRoute(Route route)
    {
        // A new script for the same method and pattern replaces the old one.
        std::erase_if(routes, [&](const Route &r) { return r.method == route.method && r.pattern == route.pattern; });
        routes.push_back(std::move(route));
    }

    FakeResponse answerFor(const FakeRequest &request)
    {
        Route *route = findRoute(request.method, request.path);
        if (!route)
            return FakeResponse::json(404, R"({"error":"not found"})");
        if (route->handler) {
            const Handler handler = route->handler; // the handler may replace its own route
            return handler(request);
        }
        const int index = std::min<int>(route->next, int(route->responses.size()) - 1);
        ++route->next;
        return route->responses[index];
    }

    void accept()
    {
        while (QTcpSocket *socket = server.nextPendingConnection()) {
            if (!limits->admit(socket))
                continue;
            connections[socket] = Connection{socket, false, nullptr};
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { process(socket); });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket] {
                connections.erase(socket);
                socket->deleteLater();
            });
        }
    }

    // Reads the next request as it arrives: the head once it is whole (only
    // peeked at first, so that an upgrade can be handed over unread), then
    // the body piece by piece, each byte read once, so that a large body
    // costs no more than its size and never holds up other connections.
    void process(QTcpSocket *socket)
    {
        const auto it = connections.find(socket);
        if (it == connections.end() || it->second.busy)
            return;
        if (!it->second.pending && !readHead(it))
            return;
        PendingRequest &pending = *it->second.pending;
        if (pending.chunked) {
            const ChunkedBodyReader::Step step =
                pending.chunks.read(socket->peek(socket->bytesAvailable()), pending.request.body);
            socket->skip(step.used);
            if (step.malformed || pending.request.body.size() > pending.bodyLimit) {
                refuse(it, step.malformed ? 400 : 413);
                return;
            }
            if (!step.complete)
                return;
        } else {
            const qint64 take = std::min(pending.bodyLeft, socket->bytesAvailable());
            pending.request.body += socket->read(take);
            pending.bodyLeft -= take;
            if (pending.bodyLeft > 0)
                return;
        }
        FakeRequest request = std::move(pending.request);
        it->second.pending.reset();
        setBusy(it, true);
        record(request);

        const bool closeAfter = request.header("Connection").value_or(QByteArray()).compare("close", Qt::CaseInsensitive) == 0;
        const std::optional<FakeFault> fault = takeFault(request.method, request.path);
        if (fault && fault->kind == FakeFault::Kind::fail) {
            answerLater(socket, FakeResponse::json(fault->status, fault->body), closeAfter, fault);
            return;
        }
        const int runs = fault && fault->kind == FakeFault::Kind::duplicate ? 2 : 1;
        for (int run = 0; run < runs; ++run) {
            request.repeated = run > 0;
            const bool last = run == runs - 1;
            Route *route = findRoute(request.method, request.path);
            if (route && route->deferred) {
                auto state = std::make_shared<FakeResponder::State>();
                state->socket = socket;
                if (last) {
                    QPointer<QTcpSocket> guarded(socket);
                    state->deliver = [this, guarded, closeAfter, fault](FakeResponse response) {
                        if (guarded)
                            answerLater(guarded, std::move(response), closeAfter, fault);
                    };
                }
                const DeferredHandler handler = route->deferred;
                handler(request, FakeResponder(state));
                continue;
            }
            FakeResponse response = answerFor(request);
            if (last)
                answerLater(socket, std::move(response), closeAfter, fault);
        }
    }

    // Takes the head of the connection's next request once all of it has
    // arrived; false while it has not, or when the connection was handed
    // over or answered on the head alone.
    bool readHead(std::map<QTcpSocket *, Connection>::iterator it)
    {
        QTcpSocket *socket = it->first;
        const QByteArray available = socket->peek(std::min<qint64>(socket->bytesAvailable(), kMaxRequestHead + 4));
        const qsizetype headEnd = available.indexOf("\r\n\r\n");
        if (headEnd < 0) {
            if (available.size() > kMaxRequestHead)
                refuse(it, 431);
            return false;
        }

        FakeRequest request;
        const QList<QByteArray> lines = available.left(headEnd).split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        request.method = requestLine.value(0);
        const QByteArray target = requestLine.value(1);
        const qsizetype question = target.indexOf('?');
        request.path = question < 0 ? target : target.left(question);
        request.rawQuery = question < 0 ? QByteArray() : target.mid(question + 1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon > 0)
                request.headers.push_back({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
        }

        const auto pathHandler = pathUpgradeHandlers.find(request.path);
        const UpgradeHandler &upgrade = pathHandler != pathUpgradeHandlers.end() ? pathHandler->second : upgradeHandler;
        if (upgrade && request.header("Upgrade").value_or(QByteArray()).compare("websocket", Qt::CaseInsensitive) == 0) {
            record(request);
            if (const std::optional<FakeFault> fault = takeFault(request.method, request.path);
                fault && fault->kind == FakeFault::Kind::fail) {
                socket->read(headEnd + 4);
                setBusy(it, true);
                deliver(socket, FakeResponse::json(fault->status, fault->body), true);
                return false;
            }
            const UpgradeHandler handler = upgrade;
            connections.erase(it);
            // The link keeps itself alive from here on.
            limits->release(socket);
            QObject::disconnect(socket, nullptr, socket, nullptr);
            handler(socket, request);
            return false;
        }

        auto pending = std::make_shared<PendingRequest>();
        pending->chunked =
            request.header("Transfer-Encoding").value_or(QByteArray()).compare("chunked", Qt::CaseInsensitive) == 0;
        pending->bodyLeft = pending->chunked ? 0 : request.header("Content-Length").value_or("0").toLongLong();
        pending->bodyLimit = bodyLimitFor(request.method, request.path);
        if (pending->bodyLeft > pending->bodyLimit) {
            refuse(it, 413);
            return false;
        }
        socket->skip(headEnd + 4);
        pending->request = std::move(request);
        it->second.pending = std::move(pending);
        return true;
    }

    // Answers a request that cannot be read and closes its connection.
    void refuse(std::map<QTcpSocket *, Connection>::iterator it, int status)
    {
        it->second.pending.reset();
        setBusy(it, true);
        const QByteArray body = status == 413 ? QByteArrayLiteral(R"({"error":"request body too large"})")
                                              : QByteArrayLiteral(R"({"error":"bad request"})");
        deliver(it->first, FakeResponse::json(status, body), true);
    }

    // Sends the answer as the fault (if any) says: after a delay, altered,
    // or not at all.
    void answerLater(QTcpSocket *socket, FakeResponse response, bool closeAfter, const std::optional<FakeFault> &fault)
    {
        if (fault) {
            switch (fault->kind) {
            case FakeFault::Kind::delay:
                response.delay += fault->delay;
                break;
            case FakeFault::Kind::drop:
                response.delivery = FakeResponse::Delivery::closeAtOnce;
                break;
            case FakeFault::Kind::oversized:
            case FakeFault::Kind::malformed:
                if (response.delivery == FakeResponse::Delivery::whole) {
                    response.body = fault->alteredBody(response.body);
                    response.contentLength.reset();
                }
                break;
            case FakeFault::Kind::fail:
            case FakeFault::Kind::duplicate:
                break;
            }
        }
        QPointer<QTcpSocket> guarded(socket);
        if (response.delay.count() > 0) {
            QTimer::singleShot(response.delay, socket, [this, guarded, response, closeAfter] {
                if (guarded)
                    deliver(guarded, response, closeAfter);
            });
        } else {
            deliver(socket, response, closeAfter);
        }
    }

    void done(QTcpSocket *socket, bool closeAfter)
    {
        const auto it = connections.find(socket);
        if (it == connections.end())
            return;
        if (closeAfter) {
            socket->disconnectFromHost();
            return;
        }
        setBusy(it, false);
        // The client may already have sent its next request.
        QPointer<QTcpSocket> guarded(socket);
        QTimer::singleShot(0, socket, [this, guarded] {
            if (guarded)
                process(guarded);
        });
    }

    void deliver(QTcpSocket *socket, const FakeResponse &response, bool closeAfter)
    {
        using Delivery = FakeResponse::Delivery;
        if (response.delivery == Delivery::stall)
            return;
        if (response.delivery == Delivery::closeAtOnce) {
            socket->disconnectFromHost();
            return;
        }
        const bool streamed = response.delivery == Delivery::stream || response.delivery == Delivery::generated;
        const bool chunked = streamed && !response.contentLength;
        QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status) + "\r\n";
        for (const auto &[name, value] : response.headers)
            head += name + ": " + value + "\r\n";
        if (chunked)
            head += "Transfer-Encoding: chunked\r\n";
        else
            head += "Content-Length: " + QByteArray::number(response.contentLength.value_or(response.body.size())) + "\r\n";
        head += "\r\n";
        socket->write(head);

        if (streamed) {
            auto state = std::make_shared<FakeStream::State>();
            state->socket = socket;
            state->chunked = chunked;
            QPointer<QTcpSocket> guarded(socket);
            state->finished = [this, guarded, closeAfter] {
                if (guarded)
                    done(guarded, closeAfter);
            };
            streams.push_back(state);
            FakeStream(state).write(response.body);
            if (response.delivery == Delivery::generated) {
                state->generatedLeft = response.generatedSize;
                QObject::connect(socket, &QTcpSocket::bytesWritten, socket, [state] { feedGenerated(state); });
                feedGenerated(state);
            }
            return;
        }
        socket->write(response.body);
        socket->flush();
        if (response.delivery == Delivery::bodyThenClose)
            socket->disconnectFromHost();
        else if (response.delivery == Delivery::whole)
            done(socket, closeAfter);
    }

    void closeAll()
    {
        const auto open = connections;
        for (const auto &[socket, connection] : open) {
            if (connection.socket)
                connection.socket->abort();
        }
    }
};

FakeCloud::FakeCloud()
    : FakeCloud(quint16(0))
{
}

FakeCloud::FakeCloud(quint16 port)
    : d(std::make_unique<Impl>(std::make_unique<QTcpServer>()))
{
    QObject::connect(&d->server, &QTcpServer::newConnection, &d->server, [impl = d.get()] { impl->accept(); });
    if (!d->server.listen(QHostAddress::LocalHost, port))
        reportMisuse(QStringLiteral("the fake cloud could not listen: ") + d->server.errorString());
}

FakeCloud::FakeCloud(const QByteArray &certificatePem, const QByteArray &privateKeyPem)
    : FakeCloud(0, certificatePem, privateKeyPem)
{
}

FakeCloud::FakeCloud(quint16 port, const QByteArray &certificatePem, const QByteArray &privateKeyPem)
{
    auto server = std::make_unique<QSslServer>();
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    const QSslCertificate certificate(certificatePem, QSsl::Pem);
    const QSslKey key(privateKeyPem, QSsl::Ec, QSsl::Pem);
    if (certificate.isNull() || key.isNull())
        reportMisuse(QStringLiteral("the fake cloud's TLS identity does not load"));
    configuration.setLocalCertificate(certificate);
    configuration.setPrivateKey(key);
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    server->setSslConfiguration(configuration);
    d = std::make_unique<Impl>(std::move(server));
    d->tls = true;
    // A TLS server queues a connection only once its handshake is done, and
    // says so with this signal rather than newConnection.
    QObject::connect(&d->server, &QTcpServer::pendingConnectionAvailable, &d->server,
                     [impl = d.get()] { impl->accept(); });
    if (!d->server.listen(QHostAddress::LocalHost, port))
        reportMisuse(QStringLiteral("the fake cloud could not listen: ") + d->server.errorString());
}

FakeCloud::~FakeCloud()
{
    d->server.close();
    for (const auto &[socket, connection] : d->connections) {
        if (!connection.socket)
            continue;
        QObject::disconnect(connection.socket, nullptr, nullptr, nullptr);
        connection.socket->abort();
        connection.socket->deleteLater();
    }
    d->connections.clear();
}

bool FakeCloud::isListening() const
{
    return d->server.isListening();
}

QString FakeCloud::url() const
{
    return (d->tls ? QStringLiteral("https://127.0.0.1:") : QStringLiteral("http://127.0.0.1:")) + QString::number(port());
}

quint16 FakeCloud::port() const
{
    return d->server.serverPort();
}

void FakeCloud::on(const QByteArray &method, const QString &pattern, FakeResponse response)
{
    d->addRoute(Impl::Route{method, segments(pattern.toUtf8()), {std::move(response)}, 0, {}, {}});
}

void FakeCloud::onSequence(const QByteArray &method, const QString &pattern, QList<FakeResponse> responses)
{
    if (responses.isEmpty())
        responses.push_back(FakeResponse::json(200, "{}"));
    d->addRoute(Impl::Route{method, segments(pattern.toUtf8()), std::move(responses), 0, {}, {}});
}

void FakeCloud::onRequest(const QByteArray &method, const QString &pattern, Handler handler)
{
    d->addRoute(Impl::Route{method, segments(pattern.toUtf8()), {}, 0, std::move(handler), {}});
}

void FakeCloud::onDeferred(const QByteArray &method, const QString &pattern, DeferredHandler handler)
{
    d->addRoute(Impl::Route{method, segments(pattern.toUtf8()), {}, 0, {}, std::move(handler)});
}

void FakeCloud::addFault(const QByteArray &method, const QString &pattern, FakeFault fault)
{
    d->faults.push_back(Impl::FaultRule{method, segments(pattern.toUtf8()), std::move(fault)});
}

void FakeCloud::setDefaultBodyLimit(qint64 limit)
{
    d->defaultBodyLimit = std::min(limit, kMaxRequestBody);
}

void FakeCloud::setBodyLimit(const QByteArray &method, const QString &pattern, qint64 limit)
{
    d->bodyLimits.push_back(Impl::BodyLimit{method, segments(pattern.toUtf8()), limit});
}

void FakeCloud::clearFaults()
{
    d->faults.clear();
}

std::optional<FakeFault> FakeCloud::takeFault(const QByteArray &method, const QByteArray &path)
{
    return d->takeFault(method, path);
}

void FakeCloud::setRecording(bool record)
{
    d->recording = record;
    if (!record)
        d->requests.clear();
}

QList<FakeRequest> FakeCloud::requests() const
{
    return d->requests;
}

QList<FakeRequest> FakeCloud::requests(const QByteArray &method, const QString &pattern) const
{
    const QList<QByteArray> parts = segments(pattern.toUtf8());
    QList<FakeRequest> matching;
    for (const FakeRequest &request : d->requests) {
        if (request.method == method && Impl::matches(parts, request.path))
            matching.push_back(request);
    }
    return matching;
}

int FakeCloud::requestCount() const
{
    return int(d->requests.size());
}

const FakeRequest &FakeCloud::request(int index) const
{
    return d->requests.at(index);
}

const FakeRequest &FakeCloud::lastRequest() const
{
    return d->requests.constLast();
}

void FakeCloud::clearRequests()
{
    d->requests.clear();
}

bool FakeCloud::waitForRequests(int count, std::chrono::milliseconds watchdog)
{
    return waitUntil([&] { return requestCount() >= count; }, watchdog);
}

int FakeCloud::streamCount() const
{
    return int(d->streams.size());
}

FakeStream FakeCloud::stream(int index) const
{
    return FakeStream(d->streams.at(std::size_t(index)));
}

bool FakeCloud::waitForStreams(int count, std::chrono::milliseconds watchdog)
{
    return waitUntil([&] { return streamCount() >= count; }, watchdog);
}

void FakeCloud::setUpgradeHandler(UpgradeHandler handler)
{
    d->upgradeHandler = std::move(handler);
}

void FakeCloud::setUpgradeHandler(const QByteArray &path, UpgradeHandler handler)
{
    if (handler)
        d->pathUpgradeHandlers[path] = std::move(handler);
    else
        d->pathUpgradeHandlers.erase(path);
}

int FakeCloud::openConnections() const
{
    return int(d->connections.size());
}

void FakeCloud::closeAllConnections()
{
    d->closeAll();
}

void FakeCloud::setConnectionLimits(int maxConnections, std::chrono::milliseconds idleLimit, Clock *clock)
{
    if (!d->connections.empty())
        reportMisuse(QStringLiteral("connection limits are set before the first connection"));
    d->limits = std::make_unique<ListenerConnectionLimits>(
        maxConnections, idleLimit, ListenerConnectionLimits::IdleTime::sinceLastByte, clock ? *clock : Clock::system());
}
