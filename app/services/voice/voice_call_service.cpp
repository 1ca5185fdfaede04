/*
 * Runs one voice call over a WebSocket and the audio engine. start() brings up the engine and then
 * the socket; from there microphone frames go out as binary messages, incoming binary messages
 * become sound for the engine, and text frames drive the state. The work runs in coroutines, some
 * of them awaited by nobody, so after a wait they check a lifetime token, and where needed
 * m_stopRequested or a generation number, before they go on. Raising m_connectionGeneration makes
 * an older socket's messages stale, raising m_playbackGeneration the audio queued so far. A lost
 * stream leads to reconnect().
 */
#include "services/voice/voice_call_service.h"

#include "core/errors.h"
#include "core/json.h"
#include "core/with_timeout.h"
#include "services/cloud/web_socket_limits.h"
#include "services/voice/voice_call_platform_service.h"

#include <QtCore/QLoggingCategory>
#include <QtCore/QUrlQuery>
#include <QtNetwork/QNetworkRequest>
#include <QtWebSockets/QWebSocket>

#include <nlohmann/json.hpp>

using namespace std::chrono_literals;

namespace {

Q_LOGGING_CATEGORY(lcVoiceCall, "tovira.voice.call")

constexpr auto kVoiceConnectLimit = 20s;
constexpr auto kVoicePingInterval = 15s;
// Played audio still sits in the device's buffers when the engine reports
// the drain; the microphone waits this long more so that it does not hear
// the assistant's last words.
constexpr auto kVoiceSettleAfterDrain = 300ms;
constexpr int kVoiceReconnectAttempts = 3;

#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
const auto kVoiceSocketErrorSignal = &QWebSocket::errorOccurred;
#else
// Older Qt has a getter and a signal both named error; qOverload picks the signal.
const auto kVoiceSocketErrorSignal = qOverload<QAbstractSocket::SocketError>(&QWebSocket::error);
#endif

QString voiceControlText(const Json &frame, std::string_view key)
{
    return json::textForm(frame, key).trimmed();
}

void logVoiceFailure(const char *what, const std::exception_ptr &failure)
{
    qCWarning(lcVoiceCall).noquote() << what << errorMessage(failure);
}

// Closes a socket the call lets go of and deletes it once the close is
// done, so that the close frame is not lost with the socket.
void closeVoiceSocket(QWebSocket *socket, QWebSocketProtocol::CloseCode code)
{
    if (!socket)
        return;
    QObject::disconnect(socket, nullptr, nullptr, nullptr);
    // A socket that is not connected has no disconnected signal left to wait for, so it is deleted
    // directly.
    if (socket->state() == QAbstractSocket::UnconnectedState) {
        socket->deleteLater();
        return;
    }
    // Connected before close(), which may finish at once; the disconnect above removed the call's
    // own handlers.
    QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
    socket->close(code);
}

} // namespace

// The kept voice stream of one connection generation and its subscription:
// destroying `context` cancels the subscription.
struct VoiceCallService::Stream {
    QPointer<QWebSocket> socket;
    quint64 generation = 0;
    bool ended = false;
    std::unique_ptr<QObject> context = std::make_unique<QObject>();
    ClockTimer ping;
};

VoiceCallService::VoiceCallService(VoiceCallSettings settings, VoiceCallPlatformService &platform, Clock &clock)
    : m_settings(std::move(settings))
    , m_platform(platform)
    , m_clock(clock)
{
}

VoiceCallService::~VoiceCallService()
{
    // First, so that coroutines resumed by what follows, or later, find their token dead and leave
    // the members alone.
    m_lifetime.reset();
    m_microphone.cancel();
    m_microphoneErrors.cancel();
    if (m_stream) {
        // The subscription goes before the abort: the socket's disconnected signal would otherwise
        // reach onClosed() and start a reconnect in a call being destroyed.
        m_stream->context.reset();
        if (QWebSocket *socket = m_stream->socket) {
            socket->abort();
            socket->deleteLater();
        }
        m_stream.reset();
    }
    // Sockets still opening or still closing belong to no Stream; this list is how the destructor
    // reaches them.
    for (const QPointer<QWebSocket> &socket : m_looseSockets) {
        if (socket) {
            socket->abort();
            socket->deleteLater();
        }
    }
    m_states.close();
    m_events.close();
}

QUrl VoiceCallService::voiceStreamUrl(const QString &baseUrl, const QString &sessionId)
{
    QUrl url(baseUrl.trimmed());
    // One trailing slash is cut, so "/v1" and "/v1/" both give "/v1/api/voice/stream". Schemes
    // other than http and https stay as they are.
    QString path = url.path();
    if (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    url.setPath(path + QStringLiteral("/api/voice/stream"));
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https"))
        url.setScheme(QStringLiteral("wss"));
    else if (scheme == QLatin1String("http"))
        url.setScheme(QStringLiteral("ws"));
    QUrlQuery query;
    // QUrlQuery reads values as percent-encoded text, so the id is encoded first: "a%26b" goes in
    // as "a%2526b" and is not taken for "a&b".
    query.addQueryItem(QStringLiteral("session_id"), QString::fromLatin1(QUrl::toPercentEncoding(sessionId)));
    query.addQueryItem(QStringLiteral("audio_mode"), QStringLiteral("half_duplex"));
    url.setQuery(query.query(QUrl::FullyEncoded), QUrl::StrictMode);
    url.setFragment(QString());
    return url;
}

QCoro::Task<void> VoiceCallService::start()
{
    if (m_disposed || (m_state != VoiceCallState::idle && m_state != VoiceCallState::ended))
        co_return;
    const LifetimeToken alive = m_lifetime->token();
    // Cleared for a call started again after it ended; while it is set, stop() returns at once and
    // incoming frames are dropped.
    m_stopRequested = false;
    setState(VoiceCallState::connecting);
    // A failure here leaves the call connecting: nothing has been started
    // that would need stopping.
    QCoro::Task<void> engineStart = m_platform.start(m_settings.sessionName);
    co_await std::move(engineStart);
    if (!alive)
        co_return;

    // Kept in a variable because C++ allows no co_await inside a catch block, and stop() has to be
    // awaited.
    std::exception_ptr failure;
    try {
        QCoro::Task<void> starting = startCall();
        co_await std::move(starting);
    } catch (...) {
        failure = std::current_exception();
    }
    // A hang-up while the call was starting ends it; what failed after that
    // is the hang-up's doing, not a failure to report.
    if (!alive || !failure || m_stopRequested)
        co_return;
    // Marked before stop(), which would otherwise finish by publishing ended. The failure reaches
    // the caller through the throw below, not as an event.
    setState(VoiceCallState::failed);
    QCoro::Task<void> stopping = stop();
    co_await std::move(stopping);
    if (!alive)
        co_return;
    setState(VoiceCallState::failed);
    std::rethrow_exception(failure);
}

QCoro::Task<void> VoiceCallService::startCall()
{
    const LifetimeToken alive = m_lifetime->token();
    Broadcast<QByteArray> &frames = m_platform.audioFrames();
    // Subscribed before the engine starts; frames that come before the stream is open are dropped
    // by sendMicrophoneFrame(), not saved up.
    m_microphone = frames.listen([this](const QByteArray &pcm) { sendMicrophoneFrame(pcm); });
    m_microphoneErrors = m_platform.audioFrameErrors().listen([this](const QString &) {
        failCall(QString::fromUtf8(kMicrophoneLost));
    });

    QCoro::Task<QVariantMap> audioStart = m_platform.startAudio();
    const QVariantMap audio = co_await std::move(audioStart);
    if (!alive)
        co_return;
    const QVariant running = audio.value(QStringLiteral("running"));
    if (running.typeId() != QMetaType::Bool || !running.toBool())
        throw StateError(QString::fromUtf8(kAudioNotStarted));
    QCoro::Task<void> speaker = m_platform.setSpeakerOn();
    co_await std::move(speaker);
    if (!alive)
        co_return;
    QCoro::Task<void> connecting = connectStream();
    co_await std::move(connecting);
}

QCoro::Task<void> VoiceCallService::connectStream()
{
    const LifetimeToken alive = m_lifetime->token();
    // Raised before the old stream is dropped, so that its late messages and its loss no longer
    // match and are ignored.
    const quint64 generation = ++m_connectionGeneration;
    dropStream(QWebSocketProtocol::CloseCodeGoingAway);

    QNetworkRequest request(voiceStreamUrl(m_settings.baseUrl, m_settings.sessionId));
    request.setRawHeader("Authorization", QByteArray("Bearer ") + m_settings.token.toUtf8());
    auto *socket = new QWebSocket;
    limitIncomingMessages(*socket);
    const QPointer<QWebSocket> opening(socket);
    m_looseSockets.push_back(opening);
    // Carries the attempt's connections; reset once the attempt is decided.
    auto attempt = std::make_unique<QObject>();
    const Completer<void> opened;
    QObject::connect(socket, &QWebSocket::connected, attempt.get(), [opened] { opened.complete(); });
    QObject::connect(socket, kVoiceSocketErrorSignal, attempt.get(), [opened, socket](QAbstractSocket::SocketError) {
        opened.completeError(StateError(socket->errorString()));
    });
    QObject::connect(socket, &QWebSocket::disconnected, attempt.get(), [opened] {
        opened.completeError(StateError(QStringLiteral("the voice stream closed before it opened")));
    });
    socket->open(request);

    std::exception_ptr failure;
    try {
        QCoro::Task<void> open = withTimeout(m_clock, kVoiceConnectLimit, opened.task(),
                                             QStringLiteral("the voice stream did not open within 20 s"));
        co_await std::move(open);
    } catch (...) {
        failure = std::current_exception();
    }
    // Cuts the socket's signals off from the completer; later errors and the end of the stream
    // belong to the handlers set up below.
    attempt.reset();
    // The call is gone and its members with it: only locals such as the QPointer may be used here.
    if (!alive) {
        if (opening) {
            opening->abort();
            opening->deleteLater();
        }
        co_return;
    }
    std::erase_if(m_looseSockets, [socket](const QPointer<QWebSocket> &kept) { return !kept || kept == socket; });
    if (!failure && !opening)
        failure = std::make_exception_ptr(StateError(QStringLiteral("the voice stream closed before it opened")));
    if (failure) {
        if (opening) {
            opening->abort();
            opening->deleteLater();
        }
        std::rethrow_exception(failure);
    }
    // A hang-up or a newer attempt came while the socket opened. That is no failure: the socket is
    // closed and the coroutine returns normally, so reconnect() ends its loop. Back in the list,
    // the socket can still be aborted by the destructor until its close is done.
    if (m_stopRequested || generation != m_connectionGeneration) {
        m_looseSockets.push_back(opening);
        closeVoiceSocket(socket, QWebSocketProtocol::CloseCodeGoingAway);
        co_return;
    }

    auto stream = std::make_unique<Stream>();
    stream->socket = socket;
    stream->generation = generation;
    // The bare pointer stays valid for the handler that captures it: dropStream() destroys the
    // context, and onClosed() cuts the connections, before the Stream goes.
    Stream *kept = stream.get();
    QObject *context = kept->context.get();
    QObject::connect(socket, &QWebSocket::textMessageReceived, context,
                     [this, generation](const QString &text) { onText(generation, text); });
    QObject::connect(socket, &QWebSocket::binaryMessageReceived, context,
                     [this, generation](const QByteArray &bytes) { onBinary(generation, bytes); });
    // The subscription ends at the first error or at the end of the stream;
    // the end of a stream that has failed is not a second loss.
    const auto lost = [this, kept, generation] {
        if (std::exchange(kept->ended, true))
            return;
        onClosed(generation);
    };
    QObject::connect(socket, kVoiceSocketErrorSignal, context, lost);
    QObject::connect(socket, &QWebSocket::disconnected, context, lost);
    kept->ping = m_clock.periodic(kVoicePingInterval, [opening] {
        if (opening)
            opening->ping();
    });
    m_stream = std::move(stream);
}

void VoiceCallService::dropStream(int closeCode)
{
    if (!m_stream)
        return;
    // Taken out of m_stream first, then unsubscribed, then closed: the call's own close must not
    // come back through onClosed() as a lost connection.
    std::unique_ptr<Stream> stream = std::move(m_stream);
    stream->context.reset();
    stream->ping.cancel();
    if (QWebSocket *socket = stream->socket) {
        m_looseSockets.push_back(stream->socket);
        closeVoiceSocket(socket, QWebSocketProtocol::CloseCode(closeCode));
    }
}

bool VoiceCallService::streamIsOpen() const
{
    return m_stream && m_stream->socket && m_stream->socket->state() == QAbstractSocket::ConnectedState;
}

void VoiceCallService::onText(quint64 generation, const QString &text)
{
    if (generation != m_connectionGeneration || m_stopRequested)
        return;
    const std::optional<Json> frame = json::parse(text);
    if (!frame || !frame->is_object())
        return;
    try {
        // "utterance_id" comes with transcripts; nothing here needs it.
        const std::optional<QString> text = json::presentTextForm(*frame, "text");
        // A "text" that is present wins even when it is blank; "message" is read only without it.
        const QString message = text ? text->trimmed() : voiceControlText(*frame, "message");
        handleControl(voiceControlText(*frame, "type"), message, voiceControlText(*frame, "message_id"));
    } catch (...) {
        logVoiceFailure("voice control frame dropped:", std::current_exception());
    }
}

void VoiceCallService::handleControl(const QString &type, const QString &text, const QString &messageId)
{
    static const QStringList readyTypes{QStringLiteral("call.ready"), QStringLiteral("call.connected"),
                                        QStringLiteral("asr.ready"), QStringLiteral("speech.started"),
                                        QStringLiteral("speech.stopped")};
    if (readyTypes.contains(type)) {
        // While speaking these frames change nothing: the way back to listening leads through
        // finishHalfDuplex() or an interruption.
        if (m_state != VoiceCallState::speaking)
            setState(VoiceCallState::listening);
    } else if (type == QLatin1String("transcript.final")) {
        setState(VoiceCallState::thinking);
    } else if (type == QLatin1String("assistant.audio.prepare")) {
        prepareHalfDuplex(messageId);
    } else if (type == QLatin1String("assistant.audio.started")) {
        setState(VoiceCallState::speaking);
    } else if (type == QLatin1String("assistant.audio.interrupted")) {
        // Makes the queued audio links and a waiting finishHalfDuplex() stale. The flush is called
        // before the resume, and neither is awaited: a QCoro task starts at its call and runs on
        // without its Task object.
        ++m_playbackGeneration;
        flushAfterInterruption();
        resumeAfterInterruption();
    } else if (type == QLatin1String("assistant.audio.done")) {
        finishHalfDuplex(messageId);
    } else if (type == QLatin1String("call.reconnecting")) {
        setState(VoiceCallState::reconnecting);
    } else if (type == QLatin1String("call.ended")) {
        if (!m_stopRequested)
            setState(VoiceCallState::ended);
    } else if (type == QLatin1String("error")) {
        const bool wasFailed = m_state == VoiceCallState::failed;
        setState(VoiceCallState::failed);
        if (!wasFailed && !m_stopRequested)
            pauseAfterFailure();
    }
    // Published for unknown types too, which change no state.
    m_events.publish(VoiceCallEvent{type, text, messageId});
}

QCoro::Task<void> VoiceCallService::playLinkIfAlive(LifetimeToken alive, VoiceCallService *call, QByteArray pcm,
                                                   quint64 connection, quint64 playback)
{
    if (!alive)
        co_return;
    QCoro::Task<void> playing = call->playLink(std::move(pcm), connection, playback);
    co_await std::move(playing);
}

void VoiceCallService::onBinary(quint64 generation, const QByteArray &bytes)
{
    if (generation != m_connectionGeneration || m_stopRequested || bytes.isEmpty())
        return;
    // A copy of its own: the frame outlives the socket's buffer.
    QByteArray pcm(bytes.constData(), bytes.size());
    // Noted on arrival, compared when the link's turn comes: a frame that came under number 4 is
    // skipped once an interruption has made it 5.
    const quint64 playback = m_playbackGeneration;
    // The link may run after the call is gone; it checks first.
    auto link = [alive = m_lifetime->token(), call = this, pcm, generation, playback]() {
        // The lambda is no coroutine itself. It hands its captures over as parameters, which are
        // kept in the coroutine's frame and so outlast the lambda.
        return playLinkIfAlive(alive, call, pcm, generation, playback);
    };
    m_playback.run(link);
}

QCoro::Task<void> VoiceCallService::playLink(QByteArray pcm, quint64 connection, quint64 playback)
{
    if (m_stopRequested || connection != m_connectionGeneration || playback != m_playbackGeneration)
        co_return;
    const LifetimeToken alive = m_lifetime->token();
    std::exception_ptr failure;
    try {
        QCoro::Task<bool> playing = m_platform.playAudio(std::move(pcm));
        const bool took = co_await std::move(playing);
        // The engine refuses a frame that does not fit into the free part of its ring or has an
        // odd size, and any frame while it is not running. One refusal fails the call.
        if (!took)
            failure = std::make_exception_ptr(StateError(QString::fromUtf8(kPlaybackRefused)));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive || !failure || m_stopRequested)
        co_return;
    failCall(errorMessage(failure));
}

QCoro::Task<void> VoiceCallService::prepareHalfDuplex(QString messageId)
{
    if (m_stopRequested || messageId.isEmpty())
        co_return;
    const LifetimeToken alive = m_lifetime->token();
    // Set before the wait: sendMicrophoneFrame() drops frames at once, also those that still
    // arrive while the engine is pausing.
    m_halfDuplex = true;
    setState(VoiceCallState::speaking);
    std::exception_ptr failure;
    try {
        QCoro::Task<void> pausing = m_platform.pauseCapture();
        co_await std::move(pausing);
        if (!alive || m_stopRequested)
            co_return;
        // Sent only once the engine has answered the pause, so the cloud is not told to go ahead
        // while the microphone still runs.
        sendControl(QStringLiteral("assistant.audio.ready"), messageId);
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive && failure)
        failCall(QString::fromUtf8(kPauseFailedPrefix) + errorMessage(failure));
}

QCoro::Task<void> VoiceCallService::finishHalfDuplex(QString messageId)
{
    if (m_stopRequested)
        co_return;
    const LifetimeToken alive = m_lifetime->token();
    const quint64 playback = m_playbackGeneration;
    std::exception_ptr failure;
    try {
        const auto nothing = []() -> QCoro::Task<void> { co_return; };
        // An empty link takes its place behind the audio frames handed to m_playback earlier.
        // Without this wait the engine could be asked for its drain before it has received the
        // last of them, and answer too soon.
        QCoro::Task<void> played = m_playback.run(nothing);
        co_await std::move(played);
        if (!alive)
            co_return;
        QCoro::Task<void> drained = m_platform.waitPlaybackDrained();
        co_await std::move(drained);
        if (!alive)
            co_return;
        QCoro::Task<void> settled = m_clock.sleep(kVoiceSettleAfterDrain);
        co_await std::move(settled);
        // An interruption during the three waits raises m_playbackGeneration and resumes the
        // microphone by itself; going on here would resume it a second time and send a needless
        // microphone.ready.
        if (!alive || m_stopRequested || playback != m_playbackGeneration)
            co_return;
        QCoro::Task<void> resuming = m_platform.resumeCapture();
        co_await std::move(resuming);
        if (!alive || m_stopRequested)
            co_return;
        // Cleared only after the engine has resumed and before the message, so the cloud hears of
        // the microphone once frames may flow.
        m_halfDuplex = false;
        sendControl(QStringLiteral("microphone.ready"), messageId);
        setState(VoiceCallState::listening);
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive && failure)
        failCall(QString::fromUtf8(kResumeFailedPrefix) + errorMessage(failure));
}

QCoro::Task<void> VoiceCallService::resumeAfterInterruption()
{
    const LifetimeToken alive = m_lifetime->token();
    std::exception_ptr failure;
    try {
        QCoro::Task<void> resuming = m_platform.resumeCapture();
        co_await std::move(resuming);
        if (!alive)
            co_return;
        // Unlike finishHalfDuplex(), this path sends no microphone.ready. The flag is cleared even
        // after a hang-up; the state is left alone then.
        m_halfDuplex = false;
        if (!m_stopRequested)
            setState(VoiceCallState::listening);
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive && failure)
        failCall(QString::fromUtf8(kResumeFailedPrefix) + errorMessage(failure));
}

QCoro::Task<void> VoiceCallService::flushAfterInterruption()
{
    try {
        QCoro::Task<void> flushing = m_platform.flushPlayback();
        co_await std::move(flushing);
    } catch (...) {
        // Nobody waits for the flush; audio it failed to drop is only played.
        logVoiceFailure("voice playback flush failed:", std::current_exception());
    }
}

QCoro::Task<void> VoiceCallService::pauseAfterFailure()
{
    try {
        QCoro::Task<void> pausing = m_platform.pauseCapture();
        co_await std::move(pausing);
    } catch (...) {
        // The frame sender drops every frame of a failed call anyway.
        logVoiceFailure("voice capture pause after a failure failed:", std::current_exception());
    }
}

void VoiceCallService::sendMicrophoneFrame(const QByteArray &pcm)
{
    // m_halfDuplex holds frames back here in addition to the engine's pause. Dropped frames, also
    // those during a lost connection, are not sent later.
    if (m_stopRequested || m_muted || m_halfDuplex || pcm.isEmpty() || m_state == VoiceCallState::failed)
        return;
    if (streamIsOpen())
        m_stream->socket->sendBinaryMessage(pcm);
}

void VoiceCallService::sendControl(const QString &type, const QString &messageId)
{
    if (!streamIsOpen())
        return;
    Json frame = Json::object();
    frame["type"] = json::fromString(type);
    if (type != QLatin1String("call.stop"))
        frame["message_id"] = json::fromString(messageId);
    m_stream->socket->sendTextMessage(json::dumpText(frame));
}

void VoiceCallService::onClosed(quint64 generation)
{
    if (m_stopRequested || generation != m_connectionGeneration)
        return;
    if (m_stream) {
        std::unique_ptr<Stream> stream = std::move(m_stream);
        stream->ping.cancel();
        if (stream->socket) {
            // The signal that led here may still be running in the socket, hence deleteLater().
            // Cutting the connections keeps a later signal from reaching a Stream that is gone.
            QObject::disconnect(stream->socket, nullptr, nullptr, nullptr);
            stream->socket->deleteLater();
        }
        // The lambda running this call belongs to the stream's context.
        stream->context.release()->deleteLater();
    }
    // A failed call stays failed: it reports its failure until it is
    // stopped, and does not come back with the microphone open.
    if (m_state == VoiceCallState::failed || m_reconnecting)
        return;
    // Not awaited; m_reconnecting keeps a loss during the loop from starting a second one.
    reconnect();
}

QCoro::Task<void> VoiceCallService::reconnect()
{
    const LifetimeToken alive = m_lifetime->token();
    m_reconnecting = true;
    setState(VoiceCallState::reconnecting);
    for (int attempt = 0; attempt < kVoiceReconnectAttempts; ++attempt) {
        if (m_stopRequested)
            break;
        // Waits 1, 2 and 4 s before the three attempts. With 20 s allowed for each opening, the
        // call gives up after about 67 s.
        QCoro::Task<void> waiting = m_clock.sleep(std::chrono::seconds(1 << attempt));
        co_await std::move(waiting);
        if (!alive)
            co_return;
        if (m_stopRequested)
            break;
        try {
            QCoro::Task<void> connecting = connectStream();
            co_await std::move(connecting);
            if (!alive)
                co_return;
            // The state stays reconnecting until a frame such as call.ready sets it to listening.
            m_reconnecting = false;
            co_return;
        } catch (...) {
            if (!alive)
                co_return;
            logVoiceFailure("voice stream reconnect failed:", std::current_exception());
        }
    }
    m_reconnecting = false;
    if (!m_stopRequested)
        failCall(QString::fromUtf8(kConnectionLost));
}

QCoro::Task<void> VoiceCallService::stop()
{
    if (m_stopRequested)
        co_return;
    const LifetimeToken alive = m_lifetime->token();
    m_stopRequested = true;
    // Needs the stream still open, so it goes out before dropStream(); the flag set above already
    // keeps incoming frames out.
    sendControl(QStringLiteral("call.stop"));
    // From here on an opening socket, a late message or a queued audio link carries an old number
    // and is given up.
    ++m_connectionGeneration;
    ++m_playbackGeneration;
    dropStream(QWebSocketProtocol::CloseCodeNormal);
    m_microphone.cancel();
    m_microphoneErrors.cancel();
    // A hang-up ends the call even when the engine refuses to stop: its
    // failures are logged, not passed on.
    try {
        QCoro::Task<void> stopping = m_platform.stopAudio();
        co_await std::move(stopping);
    } catch (...) {
        logVoiceFailure("voice audio stop failed:", std::current_exception());
    }
    if (!alive)
        co_return;
    // Reset for the next start(), whose microphone frames would otherwise all be dropped.
    m_halfDuplex = false;
    try {
        QCoro::Task<void> stopping = m_platform.stop();
        co_await std::move(stopping);
    } catch (...) {
        logVoiceFailure("voice call stop failed:", std::current_exception());
    }
    if (!alive)
        co_return;
    if (m_state != VoiceCallState::failed)
        setState(VoiceCallState::ended);
}

QCoro::Task<void> VoiceCallService::setMuted(bool muted)
{
    const LifetimeToken alive = m_lifetime->token();
    QCoro::Task<void> muting = m_platform.setMuted(muted);
    co_await std::move(muting);
    // Remembered only after the engine agreed. The engine clears its own mute in startAudio();
    // this flag stays and keeps dropping frames.
    if (alive)
        m_muted = muted;
}

namespace {
// The shared_ptr parameter lives in the coroutine's frame and keeps the call in existence until
// stop() has finished and both streams are closed.
QCoro::Task<void> disposeVoiceCall(std::shared_ptr<VoiceCallService> call)
{
    try {
        QCoro::Task<void> stopping = call->stop();
        co_await std::move(stopping);
    } catch (...) {
        logVoiceFailure("voice call dispose failed:", std::current_exception());
    }
    call->states().close();
    call->events().close();
}
} // namespace

void VoiceCallService::dispose()
{
    if (std::exchange(m_disposed, true))
        return;
    if (std::shared_ptr<VoiceCallService> self = weak_from_this().lock()) {
        disposeVoiceCall(std::move(self));
        return;
    }
    // Not owned by a shared_ptr: nothing can keep the call alive, so the
    // streams close now and the stop runs as long as the call lives.
    stop();
    m_states.close();
    m_events.close();
}

void VoiceCallService::setState(VoiceCallState state)
{
    // Failed is final: a failed call cannot be started again.
    if (m_state == state || (m_state == VoiceCallState::failed && state != VoiceCallState::failed))
        return;
    // Changed before it is published, so a listener that calls back into the call meets the new
    // state.
    m_state = state;
    m_states.publish(state);
}

void VoiceCallService::failCall(const QString &text)
{
    if (m_stopRequested)
        return;
    // Read before setState() changes it: each failure is published as an event, but only the first
    // pauses the capture.
    const bool wasFailed = m_state == VoiceCallState::failed;
    setState(VoiceCallState::failed);
    m_events.publish(VoiceCallEvent{QStringLiteral("error"), text, QString()});
    if (!wasFailed)
        pauseAfterFailure();
}

VoiceCallFactory makeVoiceCallFactory(VoiceCallPlatformService &platform, Clock &clock)
{
    // The factory and its calls keep references, so platform and clock must outlive them.
    // make_shared() is what lets dispose() find an owner.
    return [&platform, &clock](const VoiceCallSettings &settings) -> std::shared_ptr<VoiceCall> {
        return std::make_shared<VoiceCallService>(settings, platform, clock);
    };
}
