/*
 * Plays both ends of the OpenCode protocol over real local HTTP, so that whole turns can run
 * against a scripted server. The runtime fake hands out the server's address and builds a client
 * and a relay for it. A turn needs this order: the relay's start() returns, beginTurn() opens the
 * turn, and only then does the client post the prompt, because the reply does not come back on
 * that request. It arrives as events broadcast to the open streams, from which the relay picks its
 * own session, collects the text and completes the turn on idle.
 */
#include "support/fake_opencode_server.h"

#include "core/errors.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QTimer>
#include <QtNetwork/QNetworkReply>

#include <nlohmann/json.hpp>

namespace {

QCoro::Task<void> untilFinished(QNetworkReply *reply)
{
    // A finished reply does not emit finished() again, so waiting for the signal here would never
    // end.
    if (reply->isFinished())
        co_return;
    const Completer<void> done;
    // The lambda holds a copy of the completer, and completing that copy resumes the wait below. A
    // failed request also ends in finished(), so callers must look at the status or body
    // themselves.
    QObject::connect(reply, &QNetworkReply::finished, reply, [done] { done.complete(); });
    co_await done;
}

// The session id of "/session/<id>/prompt_async" and "/session/<id>/abort".
QString sessionOfPath(const QByteArray &path)
{
    // The leading slash yields an empty first piece: "/session/ses_1/abort" splits into "",
    // "session", "ses_1", "abort", which puts the id at index 2. A shorter path gives an empty id.
    return QString::fromUtf8(path.split('/').value(2));
}

} // namespace

// ---- Server -----------------------------------------------------------------

FakeOpenCodeServer::FakeOpenCodeServer()
{
    // The return type is spelled out: a deduced one would be a string
    // builder holding references to the temporaries of this return.
    answer = [](const Json &prompt) -> QString { return QStringLiteral("Answer to ") + json::text(prompt, "text"); };
    // The flag is read on each request, so a test can flip healthy at any time and the next check
    // sees it.
    http.onRequest("GET", QStringLiteral("/global/health"), [this](const FakeRequest &) {
        return healthy ? FakeResponse::json(200, R"({"healthy":true})") : FakeResponse::json(503, R"({"healthy":false})");
    });
    http.onRequest("POST", QStringLiteral("/session"), [this](const FakeRequest &) {
        ++sessionsCreated;
        return FakeResponse::json(200, QByteArray(R"({"id":"ses_)") + QByteArray::number(sessionsCreated) + "\"}");
    });
    // Every event stream opens with the server's greeting, as the real
    // server's does; a relay counts as listening once it has read it.
    FakeResponse events = FakeResponse::streamed();
    // One event is "data: ", the JSON and a blank line. sendEvent() uses the same framing and
    // readEvents() splits on it.
    events.body = QByteArray("data: ") + json::dump(Json{{"type", "server.connected"}, {"properties", Json::object()}})
                  + "\n\n";
    http.on("GET", QStringLiteral("/event"), events);
    http.onRequest("POST", QStringLiteral("/session/*/prompt_async"), [this](const FakeRequest &request) {
        const QString sessionId = sessionOfPath(request.path);
        // Parsed now and captured by value, since the request is only a reference to the handler's
        // argument and the answer is made later.
        const Json prompt = request.json();
        // Answered after the 204 has left, as the real server does.
        QTimer::singleShot(0, QCoreApplication::instance(), [this, sessionId, prompt] {
            // Checked when the timer fires, not when the prompt came in, so holdAnswers must still
            // be set at that later moment for the prompt to be held.
            if (holdAnswers)
                m_held.append({sessionId, prompt});
            else
                answerPrompt(sessionId, prompt);
        });
        return FakeResponse::text(204, {});
    });
    http.onRequest("POST", QStringLiteral("/session/*/abort"), [this](const FakeRequest &request) {
        // Comes before any change of state, so a refused abort is not listed and the held prompts
        // stay available to release().
        if (refuseAborts)
            return FakeResponse::json(500, R"({"error":"abort refused"})");
        const QString sessionId = sessionOfPath(request.path);
        m_aborted.append(sessionId);
        // Takes out every held prompt of this session and leaves those of other sessions, so a
        // later release() cannot answer an aborted one.
        m_held.removeIf([&](const std::pair<QString, Json> &held) { return held.first == sessionId; });
        if (idleOnAbort)
            QTimer::singleShot(0, QCoreApplication::instance(), [this, sessionId] {
                sendEvent(Json{{"type", "session.idle"}, {"properties", {{"sessionID", sessionId.toStdString()}}}});
            });
        return FakeResponse::json(200, "true");
    });
}

// Rebuilt from the HTTP request log on each call, so it includes prompts that are still held or
// were dropped by an abort.
QList<Json> FakeOpenCodeServer::prompts() const
{
    QList<Json> found;
    for (const FakeRequest &request : http.requests()) {
        if (request.method == "POST" && request.path.endsWith("/prompt_async"))
            found.append(request.json());
    }
    return found;
}

void FakeOpenCodeServer::release()
{
    // Cleared first, so prompts whose timer fires from now on are answered without another
    // release().
    holdAnswers = false;
    // The list is emptied before the first answer goes out, so the loop runs over its own copy and
    // no prompt can be answered twice.
    const auto held = std::exchange(m_held, {});
    for (const auto &[sessionId, prompt] : held)
        answerPrompt(sessionId, prompt);
}

void FakeOpenCodeServer::answerPrompt(const QString &sessionId, const Json &prompt)
{
    // One counter serves all sessions, which keeps ids unique across them: the third answer is
    // msg_3 with prt_3, whichever session asked.
    ++m_parts;
    const QString text = answer(prompt);
    sendEvent(Json{{"type", "message.part.updated"},
                   {"properties",
                    {{"part",
                      {{"sessionID", sessionId.toStdString()},
                       {"messageID", "msg_" + std::to_string(m_parts)},
                       {"id", "prt_" + std::to_string(m_parts)},
                       {"type", "text"},
                       {"text", text.toStdString()}}}}}});
    // Must follow the text part, because the relay fixes the turn's final text the moment it reads
    // idle.
    sendEvent(Json{{"type", "session.idle"}, {"properties", {{"sessionID", sessionId.toStdString()}}}});
}

// Broadcasts to every open stream without regard to the session; each relay filters by session id.
// Streams that have closed are passed over.
void FakeOpenCodeServer::sendEvent(const Json &event)
{
    const QByteArray line = QByteArray("data: ") + json::dump(event) + "\n\n";
    for (int i = 0; i < http.streamCount(); ++i) {
        FakeStream stream = http.stream(i);
        if (stream.isOpen())
            stream.write(line);
    }
}

// ---- Client -----------------------------------------------------------------

FakeOpenCodeApiClient::FakeOpenCodeApiClient(OpenCodeRuntime runtime)
    : runtime(std::move(runtime))
{
}

// Builds the common request for all client calls: basic authentication with the user name
// "opencode" and the runtime's password, plus the project folder in a header of its own.
QNetworkRequest FakeOpenCodeApiClient::request(const QString &path) const
{
    QNetworkRequest request(QUrl(runtime.baseUrl + path));
    request.setRawHeader("Authorization",
                         "Basic " + QByteArray(QByteArray("opencode:") + runtime.password.toUtf8()).toBase64());
    request.setRawHeader("x-opencode-directory", runtime.projectFolder.toUtf8());
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
    return request;
}

QCoro::Task<bool> FakeOpenCodeApiClient::healthCheck()
{
    QNetworkReply *reply = m_network.get(request(QStringLiteral("/global/health")));
    co_await untilFinished(reply);
    // Deletion waits for the event loop, so the reply can still be read in the lines that follow.
    reply->deleteLater();
    // Without an HTTP response the attribute is empty and converts to 0, so an unreachable server
    // reports false, just like a 503, and nothing is thrown.
    co_return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200;
}

QCoro::Task<QString> FakeOpenCodeApiClient::createSession()
{
    QNetworkReply *reply = m_network.post(request(QStringLiteral("/session")), QByteArray("{}"));
    co_await untilFinished(reply);
    reply->deleteLater();
    const std::optional<Json> body = json::parse(reply->readAll());
    // The status is not looked at; the id alone decides. A body that cannot be parsed gives an
    // empty id and ends in the same error as an empty one.
    const QString id = body ? json::text(*body, "id") : QString();
    if (id.isEmpty())
        throw StateError(QStringLiteral("OpenCode session was not created"));
    co_return id;
}

// Returns once the server has accepted the prompt, not once it is answered. The answer reaches the
// relay through the event stream.
QCoro::Task<void> FakeOpenCodeApiClient::sendPrompt(QStringList imagePaths, QString model, QString sessionId,
                                                    QString text, bool voiceEnabled)
{
    const Json body{{"model", model.toStdString()},
                    {"text", text.toStdString()},
                    {"images", json::fromStringList(imagePaths)},
                    {"voice", voiceEnabled}};
    QNetworkReply *reply =
        m_network.post(request(QStringLiteral("/session/") + sessionId + QStringLiteral("/prompt_async")), json::dump(body));
    co_await untilFinished(reply);
    reply->deleteLater();
    // Integer division keeps the class of the status: 204 / 100 is 2 and passes, while 500 gives 5
    // and a missing response gives 0, and both throw.
    if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() / 100 != 2)
        throw StateError(QStringLiteral("OpenCode prompt was refused"));
}

QCoro::Task<void> FakeOpenCodeApiClient::abortSession(QString sessionId)
{
    // An id that is empty or only spaces means there is nothing to abort, so no request is sent.
    const QString id = sessionId.trimmed();
    if (id.isEmpty())
        co_return;
    QNetworkReply *reply =
        m_network.post(request(QStringLiteral("/session/") + id + QStringLiteral("/abort")), QByteArray());
    co_await untilFinished(reply);
    reply->deleteLater();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status / 100 != 2)
        throw StateError(QStringLiteral("OpenCode session abort failed: OpenCode abort HTTP ") + QString::number(status));
}

// ---- Relay ------------------------------------------------------------------

FakeOpenCodeTurnRelay::FakeOpenCodeTurnRelay(QString chatSessionId, OpenCodeRuntime runtime, QString serverSessionId,
                                             OpenCodeRuntimeServices::MessageSink localSink,
                                             OpenCodeRuntimeServices::ArchiveSink archiveSink)
    : m_chatSessionId(std::move(chatSessionId))
    , m_runtime(std::move(runtime))
    , m_serverSessionId(std::move(serverSessionId))
    , m_localSink(std::move(localSink))
    , m_archiveSink(std::move(archiveSink))
{
}

FakeOpenCodeTurnRelay::~FakeOpenCodeTurnRelay()
{
    // Closes the stream while the members its handlers use still exist. A relay that was never
    // started has no stream.
    if (m_events)
        m_events->abort();
}

QCoro::Task<void> FakeOpenCodeTurnRelay::start()
{
    if (disposed)
        throw StateError(QStringLiteral("OpenCode event relay is disposed"));
    // A repeated start() opens no second stream; it waits on the same greeting as the first.
    if (!m_events) {
        m_events = m_network.get(QNetworkRequest(QUrl(m_runtime.baseUrl + QStringLiteral("/event"))));
        QObject::connect(m_events, &QNetworkReply::readyRead, m_events, [this] { readEvents(); });
        const Completer<void> connected = m_connected;
        // If the stream ends before the greeting, start() fails with this error instead of waiting
        // forever.
        QObject::connect(m_events, &QNetworkReply::finished, m_events, [connected] {
            connected.completeError(StateError(QStringLiteral("OpenCode event stream ended")));
        });
    }
    // A prompt sent before the server knows of this stream would be answered
    // to the streams it does know (a replaced relay's, still open on its
    // side), and this relay would wait for its turn forever.
    const Completer<void> connected = m_connected;
    co_await connected;
}

// Allows one turn at a time and returns a completer that shares its outcome with the stored one.
// Call it before sending the prompt: an idle event read while no turn is open is ignored.
Completer<void> FakeOpenCodeTurnRelay::beginTurn(QString commandId)
{
    if (m_turn)
        throw StateError(QStringLiteral("OpenCode session already has an active turn"));
    m_turn = Completer<void>();
    m_turnCommand = commandId;
    // Parts are collected even between turns, so leftovers must not leak into this turn's text.
    m_turnText.clear();
    return *m_turn;
}

// Ends the turn on this side only; the server is not told. Text received so far becomes the final
// text, and the counter rises only if a turn was open.
void FakeOpenCodeTurnRelay::cancelTurn()
{
    if (!m_turn)
        return;
    ++cancelled;
    completeTurn();
}

// Needs an open turn, which both callers check. The final text is stored and m_turn is reset
// before completing, so code resumed by the completion can take the text and begin the next turn
// right away.
void FakeOpenCodeTurnRelay::completeTurn()
{
    m_finalText = m_turnText.trimmed();
    const Completer<void> turn = *m_turn;
    m_turn.reset();
    turn.complete();
}

QCoro::Task<void> FakeOpenCodeTurnRelay::flush()
{
    co_return;
}

QString FakeOpenCodeTurnRelay::takeCompletedFinalText()
{
    // Taking the text empties it, so a second call returns an empty string until another turn
    // completes.
    return std::exchange(m_finalText, QString());
}

QCoro::Task<void> FakeOpenCodeTurnRelay::reportDeliveryError()
{
    co_return;
}

QCoro::Task<void> FakeOpenCodeTurnRelay::dispose()
{
    // Set before the abort so that later start() calls throw. A start() still waiting for the
    // greeting fails as the stream ends.
    disposed = true;
    if (m_events)
        m_events->abort();
    co_return;
}

// Network reads do not line up with events: one read may hold several, or only part of one. Whole
// blocks are handled in order and an incomplete tail stays in m_buffer for the next read.
void FakeOpenCodeTurnRelay::readEvents()
{
    m_buffer += m_events->readAll();
    for (qsizetype end = m_buffer.indexOf("\n\n"); end >= 0; end = m_buffer.indexOf("\n\n")) {
        const QByteArray block = m_buffer.left(end);
        // The extra 2 removes the blank-line separator. Removing the block before looking at it
        // lets each continue below move on to the next one.
        m_buffer.remove(0, end + 2);
        if (!block.startsWith("data: "))
            continue;
        // Skips the 6 characters of "data: ".
        const std::optional<Json> event = json::parse(block.mid(6));
        if (!event)
            continue;
        const Json properties = event->value("properties", Json::object());
        const QString type = json::text(*event, "type");
        if (type == u"server.connected") {
            m_connected.complete();
        } else if (type == u"message.part.updated") {
            const Json part = properties.value("part", Json::object());
            // The server sends every session's events to every stream, so parts of other sessions
            // must be dropped here.
            if (json::text(part, "sessionID") != m_serverSessionId)
                continue;
            const QString text = json::text(part, "text");
            m_turnText += text;
            PushMessage message;
            message.id = json::text(part, "id");
            message.sessionId = m_chatSessionId;
            message.msgType = QStringLiteral("stream");
            message.commandName = QStringLiteral("opencode.text");
            message.isFinal = false;
            message.content = text;
            // Each part arrives whole in a single event, so the increment equals the full content.
            message.delta = text;
            message.opencodeSessionId = m_serverSessionId;
            message.opencodeMessageId = json::text(part, "messageID");
            message.partId = message.id;
            m_localSink(message);
        } else if (type == u"session.idle" && json::text(properties, "sessionID") == m_serverSessionId && m_turn) {
            completeTurn();
        }
    }
}

// ---- Runtime ----------------------------------------------------------------

QCoro::Task<OpenCodeRuntime> FakeOpenCodeRuntimeServices::ensureStarted(QString model, AiModelRoute route,
                                                                        QString projectFolder, QString)
{
    journal.append(QStringLiteral("ensureStarted ") + model + u' ' + aiModelRouteName(route));
    startedFolders.append(projectFolder);
    // Nothing is launched: the server member already exists, and its address is returned with a
    // fixed password that the client puts into its requests.
    co_return OpenCodeRuntime{server.url(), projectFolder, QStringLiteral("pw")};
}

QCoro::Task<void> FakeOpenCodeRuntimeServices::stop(QString projectFolder)
{
    journal.append(QStringLiteral("stop"));
    stoppedFolders.append(projectFolder);
    co_return;
}

void FakeOpenCodeRuntimeServices::setKelvraCommandContext(const QString &projectFolder, const QString &commandId,
                                                          const QString &)
{
    journal.append(QStringLiteral("context ") + commandId);
    // Setting and clearing both append here, so one set and clear pair leaves the folder in the
    // list twice.
    contextFolders.append(projectFolder);
}

void FakeOpenCodeRuntimeServices::clearKelvraCommandContext(const QString &projectFolder)
{
    journal.append(QStringLiteral("clear"));
    contextFolders.append(projectFolder);
}

std::shared_ptr<OpenCodeApiClient> FakeOpenCodeRuntimeServices::createApiClient(const OpenCodeRuntime &runtime)
{
    return std::make_shared<FakeOpenCodeApiClient>(runtime);
}

std::shared_ptr<OpenCodeTurnRelay> FakeOpenCodeRuntimeServices::createEventRelay(
    QString chatSessionId, std::shared_ptr<OpenCodeApiClient> client, QString serverSessionId, MessageSink localSink,
    ArchiveSink archiveSink, VoiceSink voiceSink)
{
    // The cast is unchecked, so the client must be one made by createApiClient(). The relay takes
    // its server address from that client's runtime.
    const auto *api = static_cast<FakeOpenCodeApiClient *>(client.get());
    auto relay = std::make_shared<FakeOpenCodeTurnRelay>(chatSessionId, api->runtime, serverSessionId,
                                                         std::move(localSink), std::move(archiveSink));
    relay->voiceSink = std::move(voiceSink);
    // The list shares ownership, so a relay the caller has let go of stays alive, with its stream
    // open until it is disposed.
    relays.append(relay);
    return relay;
}
