/*
 * Serves voice calls over WebSocket, with one endpoint per server, and HTTP routes that steer the
 * calls and report on them. A handshake records a call; the endpoint's later events find that
 * record by server and connection index and update it. Incoming PCM is only watched for sound and
 * silence, which decides when the configured transcript is sent. An answer takes two steps: speak
 * announces it and keeps it pending, and playAnswer streams it once the client reports that it is
 * ready. Closed calls stay listed, so the state route can still describe them.
 */
#include "devcloud/dev_cloud_parts.h"

#include "devcloud/fake_web_socket_endpoint.h"

#include <nlohmann/json.hpp>

#include <QtCore/QtEndian>

#include <cmath>

namespace devcloud {

namespace {

constexpr const char *kVoiceStreamPath = "/api/voice/stream";
// 16 kHz, signed 16-bit, mono: 32,000 bytes a second, 640 in a 20 ms frame.
constexpr qint64 kVoiceBytesPerSecond = 32000;
constexpr qint64 kVoiceFrameBytes = 640;
// Silence after speech that closes an utterance.
constexpr qint64 kVoiceUtteranceSilenceBytes = kVoiceBytesPerSecond / 2;
// 25 frames of 20 ms make an answer of half a second.
constexpr int kVoiceDefaultAnswerFrames = 25;
// Upper bound for a requested answer: 3000 frames are 60 seconds, or 1,920,000 bytes of PCM.
constexpr int kVoiceMaxAnswerFrames = 3000;
const char *const kVoiceDefaultTranscript = "你好，这是开发云的语音转写。";
// What the development cloud's agent says to a voice-mode reply.
const char *const kVoiceDefaultAnswer = "桌面实时语音测试成功";

// There is no loudness threshold: a single non-zero sample counts as sound, so only exact digital
// silence can end an utterance.
bool voiceFrameHasSound(const QByteArray &pcm)
{
    // Stops before an unpaired last byte, so each two-byte read stays inside the buffer; an empty
    // frame counts as silent.
    for (qsizetype at = 0; at + 1 < pcm.size(); at += 2) {
        if (qFromLittleEndian<qint16>(pcm.constData() + at) != 0)
            return true;
    }
    return false;
}

// A quiet 440 Hz tone, so that played frames are audibly not silence.
QByteArray voiceAnswerFrame(int frameIndex)
{
    // May start uninitialized because the loop writes the whole buffer: 320 samples of 2 bytes are
    // 640 bytes.
    QByteArray pcm(kVoiceFrameBytes, Qt::Uninitialized);
    const int samples = int(kVoiceFrameBytes / 2);
    for (int i = 0; i < samples; ++i) {
        // Time counts from the start of the answer, not of the frame, which keeps the wave
        // continuous. Frame 1 starts at sample 320, t = 0.02 s, after 8.8 periods; starting again
        // at zero would click at each frame border.
        const double t = double(frameIndex * samples + i) / 16000.0;
        const auto sample = qint16(std::lround(3000.0 * std::sin(2.0 * M_PI * 440.0 * t)));
        qToLittleEndian<qint16>(sample, pcm.data() + 2 * i);
    }
    return pcm;
}

} // namespace

Voice::Voice(Core &core, Sessions &sessions)
    : m_core(core)
    , m_sessions(sessions)
    , m_transcript(QString::fromUtf8(kVoiceDefaultTranscript))
{
}

Voice::~Voice()
{
    // The endpoints' listeners call into this object: end them first.
    m_endpoints.clear();
}

// Has to run once, before any call: m_endpoints is indexed by server number, and a second run
// would append endpoints that no server number reaches. The routes keep a reference to admin, so
// it must live as long as they can be called.
void Voice::mount(Admin &admin, Turns &turns)
{
    for (std::size_t server = 0; server < m_core.servers.size(); ++server) {
        auto endpoint = std::make_unique<FakeWebSocketEndpoint>(*m_core.servers[server], kVoiceStreamPath,
                                                                FakeWebSocketEndpoint::Scope::ownPath);
        // Control frames are kept per call here; the endpoint need not.
        endpoint->setRecording(false);
        endpoint->setAnswerPings(false);
        endpoint->setHandshakeFilter([this, server](const FakeRequest &request) { return handshake(server, request); });
        FakeWebSocketEndpoint::Listener listener;
        // Connection indexes are counted per endpoint, so each listener also carries its server
        // number; find needs both to tell two calls apart.
        listener.opened = [this, server](int index) { opened(server, index); };
        listener.text = [this, server](int index, const QByteArray &frame) { text(server, index, frame); };
        listener.binary = [this, server](int index, const QByteArray &bytes) { binary(server, index, bytes); };
        listener.closed = [this, server](int index) { closed(server, index); };
        endpoint->setListener(std::move(listener));
        m_endpoints.push_back(std::move(endpoint));
    }

    // The flag is not read here, because speak stores the reply by itself when no call is open.
    turns.setVoiceReplyListener(
        [this](const QString &email, const QString &sessionId, const QString &commandId, const QString &) {
            bool spoken = false;
            speak(email, sessionId, commandId, QString::fromUtf8(kVoiceDefaultAnswer), kVoiceDefaultAnswerFrames, &spoken);
        });

    // Wraps a handler so that it runs only after the admin token was accepted; otherwise the
    // answer is 403 and the handler sees nothing.
    const auto guarded = [this, &admin](FakeResponse (Voice::*handler)(const FakeRequest &)) {
        return [this, &admin, handler](const FakeRequest &request) {
            return admin.authorized(request) ? (this->*handler)(request) : failure(403, QStringLiteral("admin token required"));
        };
    };
    m_core.route("POST", QStringLiteral("/devcloud/voice/transcript"), [this, &admin](const FakeRequest &request) {
        if (!admin.authorized(request))
            return failure(403, QStringLiteral("admin token required"));
        // A body that is no JSON object counts as an empty one, so it resets the transcript to the
        // default just as a blank text does.
        const QString text = trimmedText(jsonObjectBody(request).value_or(Json::object()), "text");
        m_transcript = text.isEmpty() ? QString::fromUtf8(kVoiceDefaultTranscript) : text;
        return ok(Json{{"ok", true}});
    });
    // Called with an account's credentials rather than the admin token, so toolOutput does its own
    // check.
    m_core.route("POST", QStringLiteral("/api/voice/tool-output"),
                 [this](const FakeRequest &request) { return toolOutput(request); });
    m_core.route("POST", QStringLiteral("/devcloud/voice/speak"), guarded(&Voice::speakRoute));
    m_core.route("POST", QStringLiteral("/devcloud/voice/send"), guarded(&Voice::sendRoute));
    m_core.route("POST", QStringLiteral("/devcloud/voice/error"), guarded(&Voice::errorRoute));
    m_core.route("POST", QStringLiteral("/devcloud/voice/drop"), guarded(&Voice::dropRoute));
    // stateRoute is const, so its pointer does not fit the parameter of guarded, and the check is
    // written out here.
    m_core.route("GET", QStringLiteral("/devcloud/voice/state"), [this, &admin](const FakeRequest &request) {
        return admin.authorized(request) ? stateRoute(request) : failure(403, QStringLiteral("admin token required"));
    });
}

// Decides whether a connection is admitted: 0 lets it in, 401 means no known caller, 404 a session
// that is missing or not found under the caller's account. The call is recorded here, because
// opened looks it up and does nothing without a record.
int Voice::handshake(std::size_t server, const FakeRequest &request)
{
    const std::optional<Caller> caller = m_core.caller(request);
    if (!caller)
        return 401;
    const QString sessionId = request.query(QStringLiteral("session_id")).value_or(QString()).trimmed();
    if (sessionId.isEmpty() || !m_sessions.exists(caller->email, sessionId))
        return 404;
    auto call = std::make_unique<Call>();
    call->server = server;
    // The filter runs right after the endpoint numbered the connection.
    call->index = m_endpoints[server]->connectionCount() - 1;
    call->email = caller->email;
    call->sessionId = sessionId;
    call->audioMode = request.query(QStringLiteral("audio_mode")).value_or(QString());
    m_calls.push_back(std::move(call));
    return 0;
}

// Returns null for a connection that handshake did not record. Calls are held by pointer, so the
// result stays valid when m_calls grows.
Voice::Call *Voice::find(std::size_t server, int index)
{
    for (const auto &call : m_calls) {
        if (call->server == server && call->index == index)
            return call.get();
    }
    return nullptr;
}

// Searches from the newest call back, so of two open calls in one session the later one wins. An
// empty session id or email matches any call.
Voice::Call *Voice::latestOpen(const QString &sessionId, const QString &email)
{
    for (auto it = m_calls.rbegin(); it != m_calls.rend(); ++it) {
        Call &call = **it;
        if (call.open && (sessionId.isEmpty() || call.sessionId == sessionId) && (email.isEmpty() || call.email == email))
            return &call;
    }
    return nullptr;
}

void Voice::send(const Call &call, const Json &frame)
{
    m_endpoints[call.server]->sendJson(call.index, frame);
}

// Sets the flag that latestOpen and dropRoute go by, then tells the client that the call and its
// speech recognition are ready.
void Voice::opened(std::size_t server, int index)
{
    Call *call = find(server, index);
    if (!call)
        return;
    call->open = true;
    send(*call, Json{{"type", "call.ready"}});
    send(*call, Json{{"type", "asr.ready"}});
}

// Keeps the record and copies the close code into it, for stateRoute to report.
void Voice::closed(std::size_t server, int index)
{
    if (Call *call = find(server, index)) {
        call->open = false;
        call->closeCode = m_endpoints[server]->closeCode(index);
    }
}

// Logs each control frame before acting on it. Text that is no JSON object is kept too, wrapped
// under "unreadable", and triggers nothing.
void Voice::text(std::size_t server, int index, const QByteArray &text)
{
    Call *call = find(server, index);
    if (!call)
        return;
    const std::optional<Json> frame = json::parse(text);
    if (!frame || !frame->is_object()) {
        call->controlFrames.push_back(Json{{"unreadable", json::fromString(QString::fromUtf8(text))}});
        return;
    }
    call->controlFrames.push_back(*frame);
    // The pending id is tested for being empty first: otherwise a ready frame without a message_id
    // would match a call that has nothing to play.
    if (trimmedText(*frame, "type") == QLatin1String("assistant.audio.ready") && !call->pendingMessageId.isEmpty()
        && trimmedText(*frame, "message_id") == call->pendingMessageId)
        playAnswer(*call);
}

// Counts each frame, then tracks one utterance at a time: sound opens it, and a long enough run of
// silence closes it and sends the transcript.
void Voice::binary(std::size_t server, int index, const QByteArray &bytes)
{
    Call *call = find(server, index);
    if (!call)
        return;
    ++call->pcmFrames;
    ++call->pcmSizes[bytes.size()];
    // Sound also resets the silence count, so short pauses within speech do not add up.
    if (voiceFrameHasSound(bytes)) {
        call->inSpeech = true;
        call->silentBytes = 0;
        return;
    }
    // Silence before any speech is not counted, so a quiet microphone produces no transcripts.
    if (!call->inSpeech)
        return;
    // The limit is 16,000 bytes, half a second. With 640-byte frames the 25th silent frame in a
    // row reaches it and closes the utterance.
    call->silentBytes += bytes.size();
    if (call->silentBytes < kVoiceUtteranceSilenceBytes)
        return;
    // Back to the idle state, so that further silence sends nothing until sound comes again.
    call->inSpeech = false;
    call->silentBytes = 0;
    const QString utterance = QStringLiteral("utt_%1").arg(++call->utterances);
    const Json text = json::fromString(m_transcript);
    // Partial and final carry the same configured text and utterance id; what was actually said
    // has no influence.
    send(*call, Json{{"type", "transcript.partial"}, {"text", text}, {"utterance_id", json::fromString(utterance)}});
    send(*call, Json{{"type", "transcript.final"}, {"text", text}, {"utterance_id", json::fromString(utterance)}});
}

// Announces an answer to the newest matching open call and returns its message id; no audio goes
// out until text receives the client's ready frame. Without an open call the reply is stored at
// once and the returned id is empty. A call holds one pending answer: a second speak before the
// ready frame replaces the first. The spoken pointer is written in either case and must not be
// null.
QString Voice::speak(const QString &email, const QString &sessionId, const QString &commandId, const QString &text,
                     int frames, bool *spoken)
{
    Call *call = latestOpen(sessionId, email);
    *spoken = call != nullptr;
    if (!call) {
        storeReply(email, sessionId, commandId, text);
        return {};
    }
    // The pending fields are filled before the prepare frame is sent, so that the client's reply
    // finds them complete.
    call->pendingMessageId = newId(QStringLiteral("voice_msg_"));
    call->pendingFrames = frames;
    call->pendingCommandId = commandId;
    call->pendingText = text;
    send(*call, Json{{"type", "assistant.audio.prepare"}, {"message_id", json::fromString(call->pendingMessageId)}});
    return call->pendingMessageId;
}

void Voice::playAnswer(Call &call)
{
    // Clears the pending id before sending anything, so a repeated ready frame no longer matches
    // and the answer is not played twice.
    const QString messageId = std::exchange(call.pendingMessageId, QString());
    const Json id = json::fromString(messageId);
    send(call, Json{{"type", "assistant.audio.started"}, {"message_id", id}, {"text", json::fromString(call.pendingText)}});
    // The frames are handed over back to back, without pacing them to 20 ms each.
    for (int i = 0; i < call.pendingFrames; ++i)
        m_endpoints[call.server]->sendBinary(call.index, voiceAnswerFrame(i));
    send(call, Json{{"type", "assistant.audio.done"}, {"message_id", id}});
    // Stored only after the done frame, so a spoken reply enters the session once its audio has
    // been sent.
    storeReply(call.email, call.sessionId, call.pendingCommandId, call.pendingText);
}

// Writes nothing without a command id or an email, so speech that belongs to no command leaves the
// session's messages alone.
void Voice::storeReply(const QString &email, const QString &sessionId, const QString &commandId, const QString &text)
{
    if (commandId.isEmpty() || email.isEmpty())
        return;
    Sessions::NewMessage message;
    message.sessionId = sessionId;
    message.sender = QStringLiteral("pc");
    message.content = text;
    // The reply of a command carries the command's id as its conversation.
    message.turnId = commandId;
    m_sessions.appendMessage(email, message);
}

FakeResponse Voice::speakRoute(const FakeRequest &request)
{
    const Json body = jsonObjectBody(request).value_or(Json::object());
    const QString sessionId = trimmedText(body, "session_id");
    QString text = trimmedText(body, "text");
    if (text.isEmpty())
        text = QString::fromUtf8(kVoiceDefaultAnswer);
    // Clamped as a 64-bit value before narrowing, so 5,000,000,000 becomes 3000 instead of
    // wrapping, and 0 becomes 1.
    const int frames = int(std::clamp<qint64>(json::integerOr(body, "frames", kVoiceDefaultAnswerFrames), 1, kVoiceMaxAnswerFrames));
    bool spoken = false;
    Call *call = latestOpen(sessionId);
    // With no open call there is no caller to take the email from, so the reply goes to the
    // configured account.
    const QString email = call ? call->email : accountKey(m_core.options.accountEmail);
    const QString messageId = speak(email, sessionId, trimmedText(body, "command_id"), text, frames, &spoken);
    return ok(Json{{"ok", true}, {"spoken", spoken}, {"message_id", json::fromString(messageId)}});
}

// Sends the listed frames in order to one call, as they are: an entry with a "binary_base64"
// string goes out as decoded bytes, any other as JSON text. The list is checked before the call is
// looked up, so a bad body gives a bad request even when no call is open.
FakeResponse Voice::sendRoute(const FakeRequest &request)
{
    const Json body = jsonObjectBody(request).value_or(Json::object());
    const Json *frames = json::member(body, "frames");
    if (!frames || !frames->is_array())
        return badRequest(QStringLiteral("frames must be a list"));
    Call *call = latestOpen(trimmedText(body, "session_id"));
    if (!call)
        return notFound(QStringLiteral("no open voice call"));
    for (const Json &frame : *frames) {
        if (const Json *pcm = json::member(frame, "binary_base64"); pcm && pcm->is_string())
            m_endpoints[call->server]->sendBinary(call->index,
                                                  QByteArray::fromBase64(QByteArray::fromStdString(pcm->get<std::string>())));
        else
            send(*call, frame);
    }
    return ok(Json{{"ok", true}});
}

FakeResponse Voice::errorRoute(const FakeRequest &request)
{
    const Json body = jsonObjectBody(request).value_or(Json::object());
    Call *call = latestOpen(trimmedText(body, "session_id"));
    if (!call)
        return notFound(QStringLiteral("no open voice call"));
    send(*call, Json{{"type", "error"}, {"text", json::fromString(json::textForm(body, "text"))}});
    return ok(Json{{"ok", true}});
}

// Aborts all matching open calls, not just the newest; an empty session id matches all of them.
// Finding none is no error and reports 0.
FakeResponse Voice::dropRoute(const FakeRequest &request)
{
    const QString sessionId = trimmedText(jsonObjectBody(request).value_or(Json::object()), "session_id");
    int dropped = 0;
    // The closed listener changes a call's fields but not the list, so the loop can walk m_calls
    // while it aborts.
    for (const auto &call : m_calls) {
        if (call->open && (sessionId.isEmpty() || call->sessionId == sessionId)) {
            m_endpoints[call->server]->abort(call->index);
            ++dropped;
        }
    }
    return ok(Json{{"ok", true}, {"dropped", dropped}});
}

// Records what a client reports about a tool call, for stateRoute to list. Only the five named
// fields are kept, trimmed; others in the body are dropped.
FakeResponse Voice::toolOutput(const FakeRequest &request)
{
    if (!m_core.caller(request))
        return unauthorized();
    const std::optional<Json> body = jsonObjectBody(request);
    if (!body)
        return badRequest(QStringLiteral("invalid tool output"));
    Json output = Json::object();
    for (const char *key : {"session_id", "command_id", "tool_call_id", "purpose", "text"})
        output[key] = json::fromString(trimmedText(*body, key));
    m_toolOutputs.push_back(std::move(output));
    return ok(Json{{"ok", true}});
}

FakeResponse Voice::stateRoute(const FakeRequest &) const
{
    Json calls = Json::array();
    for (const auto &call : m_calls) {
        Json sizes = Json::object();
        // JSON object keys must be strings, so 30 frames of 640 bytes appear as "640": 30.
        for (const auto &[size, count] : call->pcmSizes)
            sizes[std::to_string(size)] = count;
        Json entry = Json::object();
        entry["session_id"] = json::fromString(call->sessionId);
        entry["audio_mode"] = json::fromString(call->audioMode);
        entry["open"] = call->open;
        entry["close_code"] = call->closeCode;
        entry["control_frames"] = call->controlFrames;
        entry["pcm_frames"] = call->pcmFrames;
        entry["pcm_sizes"] = std::move(sizes);
        entry["utterances"] = call->utterances;
        calls.push_back(std::move(entry));
    }
    return ok(Json{{"calls", std::move(calls)}, {"transcript", json::fromString(m_transcript)},
                   {"tool_outputs", m_toolOutputs}});
}

} // namespace devcloud
