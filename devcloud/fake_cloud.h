#pragma once

#include "core/json.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

class Clock;
class QTcpSocket;

using FakeHeaders = QList<std::pair<QByteArray, QByteArray>>;

// One request as the fake cloud received it.
struct FakeRequest {
    QByteArray method;
    // The path of the request target as sent, still percent-encoded.
    QByteArray path;
    // The query after "?" as sent; empty without one.
    QByteArray rawQuery;
    // Every header field in the order sent.
    FakeHeaders headers;
    QByteArray body;

    // The first field with the name (compared without case), or none.
    std::optional<QByteArray> header(const QByteArray &name) const;
    QList<QByteArray> headerNames() const;
    // A query parameter, percent-decoded; none when absent.
    std::optional<QString> query(const QString &name) const;
    // The body parsed as JSON; a body that is not JSON is reported as a
    // misuse (which fails the running test).
    Json json() const;
    // The body parsed as JSON, or none; for servers that answer bad input.
    std::optional<Json> jsonOrNone() const;

    // Set on the second run of a handler under a "duplicate" fault.
    bool repeated = false;
};

// How the fake answers one request.
struct FakeResponse {
    enum class Delivery {
        whole,         // head and body; the connection stays for the next request
        stall,         // nothing at all, the connection held open
        bodyThenStall, // head and body, then silence with the connection open
        bodyThenClose, // head and body, then the connection is closed
        closeAtOnce,   // the connection closed without an answer
        stream,        // the head now; the test writes the body through FakeStream
        generated,     // the head now, then generatedSize bytes made up as the client takes them in
    };

    int status = 200;
    FakeHeaders headers;
    QByteArray body;
    // The Content-Length sent; the body's size when none. A larger value
    // with bodyThenStall or bodyThenClose gives an unfinished body. A stream
    // without it is sent with chunked transfer encoding.
    std::optional<qint64> contentLength;
    // Real time before anything is sent, for tests that need an answer to
    // arrive while something else happens; never a stand-in for a clock.
    std::chrono::milliseconds delay{0};
    Delivery delivery = Delivery::whole;
    // The size of a generated body; none for a body without end.
    std::optional<qint64> generatedSize;

    // A JSON text (sent as given, so that invalid JSON can be sent too).
    static FakeResponse json(int status, const QByteArray &body);
    static FakeResponse text(int status, const QByteArray &body, const QByteArray &contentType = "text/plain");
    static FakeResponse stalled();
    static FakeResponse streamed(int status = 200, std::optional<qint64> contentLength = std::nullopt);
    // A body of `size` bytes, or without end when none, written only as fast
    // as the client reads it, so that the fake never holds much of it. It is
    // a stream (FakeCloud::stream) the test can watch; chunked without a
    // Content-Length.
    static FakeResponse generated(std::optional<qint64> size, std::optional<qint64> contentLength = std::nullopt,
                                  int status = 200);
    static FakeResponse closed();
    static FakeResponse redirect(int status, const QByteArray &location);
};

// A switch that makes one route misbehave, for the error paths of clients.
// WebSocket frames that a server sends are matched with the method "WS" and
// the endpoint's path; their handshake is an ordinary "GET" request.
struct FakeFault {
    enum class Kind {
        fail,      // the status and body, without running the handler (a frame: the socket is closed instead)
        delay,     // the handler's answer (or the frame) after `delay` of real time
        drop,      // the handler runs (and commits), then the connection closes without an answer (a frame: not sent)
        duplicate, // the handler runs twice and its second answer is sent (a frame: sent twice)
        oversized, // the answer's body (or the frame) is a JSON object padded to `size` bytes
        malformed, // the answer's body (or the frame) is cut short, so that it is not JSON
    };

    Kind kind = Kind::fail;
    int status = 500;
    QByteArray body = R"({"error":"injected failure"})";
    std::chrono::milliseconds delay{0};
    qint64 size = 16 * 1024 * 1024;
    // How many requests (or frames) it applies to; none: all of them.
    std::optional<int> times;

    // "fail", "delay", ... for a kind; none for an unknown word.
    static std::optional<Kind> kindFromName(const QString &name);
    static QString kindName(Kind kind);
    // The body (or frame) this fault sends in place of `original`, for the
    // kinds that change it (oversized, malformed).
    QByteArray alteredBody(const QByteArray &original) const;
};

// The open body of a streamed answer.
class FakeStream {
public:
    // Sends one piece of the body at once.
    void write(const QByteArray &bytes);
    // Ends the body; the connection then serves the next request.
    void finish();
    // Drops the connection, whatever has been sent.
    void close();
    bool isOpen() const;
    // The body bytes written so far, without the chunk framing.
    qint64 bytesSent() const;

    struct State;
    explicit FakeStream(std::shared_ptr<State> state);

private:
    std::shared_ptr<State> m_state;
};

// The answer of one request that its handler gives later (a long poll).
// Copies share the request; the first respond() wins.
class FakeResponder {
public:
    void respond(FakeResponse response) const;
    // Whether the client is still waiting for the answer.
    bool isOpen() const;
    bool hasResponded() const;

    struct State;
    explicit FakeResponder(std::shared_ptr<State> state);

private:
    std::shared_ptr<State> m_state;
};

// A real HTTP/1.1 server on 127.0.0.1 with a free port, standing in for the
// cloud. Each route (method and path) answers as scripted, and every request
// is recorded. Unscripted requests get 404 {"error":"not found"}.
//
// Paths are matched as sent (percent-encoded); a "*" segment of a pattern
// matches any one segment. The latest script for a method and path wins.
class FakeCloud {
public:
    FakeCloud();
    // The same server speaking HTTPS with this identity (certificate and
    // private key in PEM); url() then starts with "https://".
    FakeCloud(const QByteArray &certificatePem, const QByteArray &privateKeyPem);
    ~FakeCloud();
    FakeCloud(const FakeCloud &) = delete;
    FakeCloud &operator=(const FakeCloud &) = delete;

    // On a chosen port instead of a free one (0 picks a free one); check
    // isListening().
    explicit FakeCloud(quint16 port);
    FakeCloud(quint16 port, const QByteArray &certificatePem, const QByteArray &privateKeyPem);

    bool isListening() const;
    // "http://127.0.0.1:<port>" (https with TLS), without a trailing slash.
    QString url() const;
    quint16 port() const;

    using Handler = std::function<FakeResponse(const FakeRequest &)>;
    // Every request to the route gets this answer.
    void on(const QByteArray &method, const QString &pattern, FakeResponse response);
    // Each request takes the next answer; the last one repeats.
    void onSequence(const QByteArray &method, const QString &pattern, QList<FakeResponse> responses);
    // The handler decides, from the request; it may change the scripts.
    void onRequest(const QByteArray &method, const QString &pattern, Handler handler);
    // The handler answers through the responder, now or later.
    using DeferredHandler = std::function<void(const FakeRequest &request, FakeResponder responder)>;
    void onDeferred(const QByteArray &method, const QString &pattern, DeferredHandler handler);

    // Faults, matched by method and pattern like routes; the latest fault
    // added for a route wins, and one whose count is used up no longer
    // applies.
    void addFault(const QByteArray &method, const QString &pattern, FakeFault fault);
    void clearFaults();
    // Takes one use of the fault for this method and path, if any applies.
    std::optional<FakeFault> takeFault(const QByteArray &method, const QByteArray &path);

    // The largest request body a route takes, refused with 413 from the
    // head (or, for a chunked body, as soon as it grows past it). Every
    // route takes up to 256 MiB unless a smaller default is set here; a
    // route given its own limit keeps it.
    void setDefaultBodyLimit(qint64 limit);
    void setBodyLimit(const QByteArray &method, const QString &pattern, qint64 limit);

    // Whether to keep a copy of every request (on by default). A long-running
    // server turns it off.
    void setRecording(bool record);

    QList<FakeRequest> requests() const;
    QList<FakeRequest> requests(const QByteArray &method, const QString &pattern) const;
    int requestCount() const;
    const FakeRequest &request(int index) const;
    const FakeRequest &lastRequest() const;
    void clearRequests();
    // Runs the event loop until at least `count` requests have arrived.
    bool waitForRequests(int count, std::chrono::milliseconds watchdog = std::chrono::seconds(10));

    // The streamed answers in the order they started.
    int streamCount() const;
    FakeStream stream(int index) const;
    bool waitForStreams(int count, std::chrono::milliseconds watchdog = std::chrono::seconds(10));

    // Takes over connections whose request asks for "Upgrade: websocket":
    // the socket is handed over with the handshake still unread, ready for
    // QWebSocketServer::handleConnection.
    using UpgradeHandler = std::function<void(QTcpSocket *socket, const FakeRequest &handshake)>;
    void setUpgradeHandler(UpgradeHandler handler);
    // The same for the upgrades of one path only, ahead of the handler for
    // all paths; an empty handler removes it.
    void setUpgradeHandler(const QByteArray &path, UpgradeHandler handler);

    int openConnections() const;
    void closeAllConnections();
    // At most `maxConnections` open at once (512 unless set): one more is
    // closed as soon as it is accepted. A connection that neither sends nor
    // waits for an answer for `idleLimit` (60 s unless set) is closed; a
    // WebSocket link handed to an upgrade handler no longer counts. Set
    // before the first connection. The idle time runs on the clock (the
    // system's when none).
    void setConnectionLimits(int maxConnections, std::chrono::milliseconds idleLimit, Clock *clock = nullptr);

    struct Impl;

private:
    std::unique_ptr<Impl> d;
};
