/*
 * Runs one scripted voice call against a real session and turns the outcome into a result document
 * and an exit code. The entry function checks the speech file, signs in, picks a session and hands
 * over to the runner, whose stages run strictly in order. Listeners on the call and the platform
 * complete one-shot signals, and the stages wait on these through a single wait loop that also
 * watches for a failure and for the run's deadline. A stage that cannot go on throws. The runner
 * catches this after its stages and reports the stage it had reached.
 */
#include "services/self_test/desktop_voice_smoke.h"

#include "core/broadcast.h"
#include "core/clock.h"
#include "core/errors.h"
#include "models/push_message.h"
#include "services/cloud/api_service.h"
#include "services/cloud/auth_service.h"
#include "services/cloud/routes/api_command_routes.h"
#include "services/cloud/routes/api_session_routes.h"
#include "services/self_test/self_test_desktop_login.h"
#include "services/self_test/self_test_result.h"
#include "services/voice/voice_call_platform_service.h"

#include <QtCore/QFile>

#include <nlohmann/json.hpp>

namespace {

using namespace std::chrono_literals;

// 20 ms of 16 kHz mono signed 16-bit audio.
constexpr qsizetype kVoiceSmokeFrameBytes = 640;
constexpr auto kVoiceSmokeFramePace = 20ms;
// One second of silence lets the recognition close the utterance.
constexpr int kVoiceSmokeSilentFrames = 50;
// 3200 bytes are 1600 two-byte samples, which is 100 ms at 16 kHz, or five full frames.
constexpr qsizetype kVoiceSmokeMinimumSpeech = 3200;
constexpr auto kVoiceSmokePollInterval = 2s;
// Counted from the start of the chat search, not from the sending of the command.
constexpr auto kVoiceSmokeReplyWindow = 45s;

// Asks the agent to speak one fixed sentence through kelvra_speak and to give the same result
// briefly in the chat. The last two stages rely on both: without speech no assistant audio starts,
// and without the chat text no final reply is found.
const char *const kVoiceSmokeTurnInstruction =
    "这是桌面实时语音端到端验收。完成后调用 kelvra_speak，只播报“桌面实时语音测试成功”，并在聊天中简短回复同样结果。";

// Takes the first non-blank text, "error" before "message", so the result names the cloud's own
// reason when it gave one.
QString voiceSmokeAnswerError(const Json &answer)
{
    for (const char *key : {"error", "message"}) {
        const QString text = json::textForm(answer, key).trimmed();
        if (!text.isEmpty())
            return text;
    }
    return QStringLiteral("voice command rejected");
}

} // namespace

// The run's one-shot signals; each completes at most once.
struct DesktopVoiceSmokeRunner::Signals {
    Completer<void> callReady;
    Completer<void> recognitionReady;
    Completer<void> firstFrame;
    Completer<QString> transcript;
    Completer<void> audioStarted;
    Completer<void> audioDone;
    // Completes only on a listening state seen after the assistant's audio is done. The listening
    // states before the answer do not count.
    Completer<void> backToListening;
    // Shared by call errors and microphone errors. The first text is kept and later ones are
    // ignored.
    Completer<QString> failure;
    // The waiter's wake-up, replaced for every wait.
    Completer<void> wake;
    // The listeners hold a raw pointer to the result inside run(), so these four must be cancelled
    // before run() returns.
    BroadcastSubscription events;
    BroadcastSubscription states;
    BroadcastSubscription frames;
    BroadcastSubscription frameErrors;
    std::shared_ptr<VoiceCall> call;
};

Json DesktopVoiceSmokeResult::toJson() const
{
    Json document = Json::object();
    document["ok"] = ok;
    // toStdString gives UTF-8, the encoding the JSON library expects in its strings.
    document["stage"] = stage.toStdString();
    document["started_at"] = self_test::timestamp(startedAt).toStdString();
    document["finished_at"] = self_test::timestamp(finishedAt).toStdString();
    if (!sessionId.isEmpty())
        document["session_id"] = sessionId.toStdString();
    if (!commandId.isEmpty())
        document["command_id"] = commandId.toStdString();
    document["microphone_frames"] = microphoneFrames;
    document["transcript_runes"] = transcriptRunes;
    document["assistant_audio_started"] = assistantAudioStarted;
    document["assistant_audio_completed"] = assistantAudioCompleted;
    document["final_reply_received"] = finalReplyReceived;
    if (!error.isEmpty())
        document["error"] = error.toStdString();
    return document;
}

// A session without a binding type counts as "none" and is skipped. A requested id is compared
// exactly after trimming the session's id, and if that session does not qualify nothing else is
// chosen in its place. For example, with s1 "pending" and s2 "assigned", both bound and with a
// worker, no request gives s2, while a request for s1 gives none.
std::optional<JsonObject> selectDesktopVoiceSmokeSession(const QList<JsonObject> &sessions, const QString &requestedId)
{
    for (const JsonObject &session : sessions) {
        const Json &fields = session.json();
        const QString id = json::textForm(fields, "id").trimmed();
        const QString bindingType =
            json::presentTextForm(fields, "binding_type").value_or(QStringLiteral("none")).trimmed().toLower();
        const QString worker = json::textForm(fields, "assigned_worker_id").trimmed();
        const QString status = json::textForm(fields, "assignment_status").trimmed().toLower();
        if (id.isEmpty() || bindingType == QLatin1String("none") || worker.isEmpty())
            continue;
        if (status != QLatin1String("assigned"))
            continue;
        if (!requestedId.isEmpty() && id != requestedId)
            continue;
        return session;
    }
    return std::nullopt;
}

// Goes by the length alone, as raw PCM has no header to read. 3200 bytes pass, 3198 are too short,
// and 3201 would end in half a sample.
void checkDesktopVoiceSmokeSpeech(const QByteArray &speech)
{
    if (speech.size() < kVoiceSmokeMinimumSpeech || speech.size() % 2 != 0)
        throw StateError(QStringLiteral("desktop voice PCM must be 16 kHz mono signed 16-bit audio"));
}

DesktopVoiceSmokeRunner::DesktopVoiceSmokeRunner(ApiService &api, Call call, VoiceCallFactory callFactory,
                                                 VoiceCallPlatformService &platform, Clock &clock, Options options)
    : m_api(api)
    , m_call(std::move(call))
    , m_callFactory(std::move(callFactory))
    , m_platform(platform)
    , m_clock(clock)
    , m_options(std::move(options))
{
}

// Defined here because Signals is complete only in this file, and the unique_ptr needs the full
// type to delete it.
DesktopVoiceSmokeRunner::~DesktopVoiceSmokeRunner() = default;

QCoro::Task<DesktopVoiceSmokeResult> DesktopVoiceSmokeRunner::run()
{
    DesktopVoiceSmokeResult result;
    result.startedAt = m_clock.nowUtc();
    result.sessionId = m_call.sessionId;
    // The limit is kept on the monotonic clock, so a change of the system time neither shortens
    // nor extends the run. The UTC times serve only the document.
    m_deadlineAt = m_clock.monotonic() + std::chrono::duration_cast<std::chrono::microseconds>(m_options.deadline);
    // The wait loop stores its wake-up in here, so no wait may begin before this line.
    m_signals = std::make_unique<Signals>();

    // The exception is kept rather than handled at once, so that the clean-up below runs the same
    // way after success and failure.
    std::exception_ptr failure;
    try {
        co_await runStages(result);
    } catch (...) {
        failure = std::current_exception();
    }

    // Clean-up on every path: nothing of the call may outlive the run.
    m_signals->events.cancel();
    m_signals->states.cancel();
    m_signals->frames.cancel();
    m_signals->frameErrors.cancel();
    // Disposed after the subscriptions are cancelled, so nothing the call reports while closing
    // can change the result.
    if (m_signals->call)
        m_signals->call->dispose();
    m_signals->call.reset();

    if (failure) {
        // The stage, the counts and the audio flags stay as the run left them, and so show how far
        // it came.
        result.ok = false;
        result.finalReplyReceived = false;
        result.error = self_test::failureText(failure, QStringList{m_call.token});
    } else {
        result.ok = true;
        result.stage = QStringLiteral("complete");
        // The last stage returns normally only once it has found the reply, so getting here
        // without a failure proves it.
        result.finalReplyReceived = true;
    }
    result.finishedAt = m_clock.nowUtc();
    co_return result;
}

void DesktopVoiceSmokeRunner::enterStage(DesktopVoiceSmokeResult &result, const char *stage) const
{
    // The stage is set before the check, so a run already past its deadline fails under the stage
    // it was about to enter.
    result.stage = QString::fromLatin1(stage);
    checkDeadline();
}

void DesktopVoiceSmokeRunner::checkDeadline() const
{
    if (m_clock.monotonic() >= m_deadlineAt)
        throw TimeoutError(QStringLiteral("desktop voice self-test ran out of time"),
                           std::chrono::duration_cast<std::chrono::microseconds>(m_options.deadline));
}

void DesktopVoiceSmokeRunner::wake()
{
    // Copies the completer of the current wait, since a newer wait may have replaced the field
    // when the queued call runs. Completing an old one does no harm, because each wait checks its
    // signal before it sleeps.
    const Completer<void> waiting = m_signals->wake;
    QMetaObject::invokeMethod(m_context.get(), [waiting] { waiting.complete(); }, Qt::QueuedConnection);
}

void DesktopVoiceSmokeRunner::subscribe(DesktopVoiceSmokeResult &result)
{
    Signals &on = *m_signals;
    DesktopVoiceSmokeResult *seen = &result;

    on.frames = m_platform.audioFrames().listen([this, seen](const QByteArray &frame) {
        if (frame.isEmpty())
            return;
        ++seen->microphoneFrames;
        // complete() is true only the first time, so later frames are counted but wake nobody.
        if (m_signals->firstFrame.complete())
            wake();
    });
    on.frameErrors = m_platform.audioFrameErrors().listen([this](const QString &message) {
        if (m_signals->failure.complete(message))
            wake();
    });
    on.events = on.call->events().listen([this, seen](const VoiceCallEvent &event) {
        Signals &now = *m_signals;
        bool completed = false;
        if (event.type == QLatin1String("call.ready")) {
            completed = now.callReady.complete();
        } else if (event.type == QLatin1String("asr.ready")) {
            completed = now.recognitionReady.complete();
        } else if (event.type == QLatin1String("transcript.final")) {
            // A blank final transcript is passed over and the wait goes on for one with words.
            const QString text = event.text.trimmed();
            if (!text.isEmpty())
                completed = now.transcript.complete(text);
        } else if (event.type == QLatin1String("assistant.audio.started")) {
            seen->assistantAudioStarted = true;
            completed = now.audioStarted.complete();
        } else if (event.type == QLatin1String("assistant.audio.done")) {
            seen->assistantAudioCompleted = true;
            completed = now.audioDone.complete();
        } else if (event.type == QLatin1String("error")) {
            // An error without text still needs a reason to report, hence the fixed word.
            completed = now.failure.complete(event.text.isEmpty() ? QStringLiteral("voice_error") : event.text);
        }
        if (completed)
            wake();
    });
    on.states = on.call->states().listen([this, seen](const VoiceCallState &state) {
        if (state == VoiceCallState::listening && seen->assistantAudioCompleted
            && m_signals->backToListening.complete())
            wake();
    });
}

QCoro::Task<void> DesktopVoiceSmokeRunner::runStages(DesktopVoiceSmokeResult &result)
{
    Signals &on = *m_signals;

    enterStage(result, "start_windows_audio");
    const VoiceCallSettings settings{m_api.baseUrl(), m_call.sessionId, m_call.sessionName, m_call.token};
    if (m_callFactory)
        on.call = m_callFactory(settings);
    if (!on.call)
        throw StateError(QStringLiteral("voice call service is not available"));
    // Subscribed before the start, so that events sent while the call is starting are not lost.
    subscribe(result);
    co_await on.call->start();
    // The three signals may come in any order. A completed one stays completed, so asr.ready
    // arriving before call.ready is found at once by the second wait.
    co_await waitOrFail(on.callReady, on.failure);
    co_await waitOrFail(on.recognitionReady, on.failure);
    co_await waitOrFail(on.firstFrame, on.failure);

    enterStage(result, "qwen_asr");
    // The microphone has proved itself with its first frame. It is paused now so that room sound
    // does not mix with the recorded speech.
    co_await m_platform.pauseCapture();
    // mid() cuts the last piece short when the speech is not a multiple of the frame: 3300 bytes
    // give five frames of 640 and one of 100.
    for (qsizetype offset = 0; offset < m_call.speech.size(); offset += kVoiceSmokeFrameBytes)
        co_await injectFrame(m_call.speech.mid(offset, kVoiceSmokeFrameBytes));
    const QByteArray silence(kVoiceSmokeFrameBytes, '\0');
    for (int frame = 0; frame < kVoiceSmokeSilentFrames; ++frame)
        co_await injectFrame(silence);
    const QString transcript = co_await waitOrFail(on.transcript, on.failure);
    // Counts code points, not UTF-16 units, so an emoji outside the basic plane counts as 1 where
    // QString::size() gives 2. The document gets this number and not the words.
    result.transcriptRunes = transcript.toUcs4().size();

    enterStage(result, "dispatch_voice_agent_turn");
    const QString text = transcript + QStringLiteral("\n\n") + QString::fromUtf8(kVoiceSmokeTurnInstruction);
    Json params = Json::object();
    params["text"] = text.toStdString();
    params["voice_mode"] = true;
    const QString paramsJson = json::dumpText(params);
    api_routes::SendCommandOptions sendOptions;
    if (m_options.clientMessageId)
        sendOptions.clientMessageId = m_options.clientMessageId(m_call.sessionId);
    const Json answer = co_await api_routes::sendCommand(m_api, m_call.sessionId, QStringLiteral("reply"), paramsJson,
                                                         std::move(sendOptions));
    // An answer without a "success" field counts as a rejection.
    if (!json::boolean(answer, "success").value_or(false))
        throw StateError(voiceSmokeAnswerError(answer));
    // The chat search recognises the reply by this id, so the run cannot go on without it.
    result.commandId = json::textForm(answer, "command_id").trimmed();
    if (result.commandId.isEmpty())
        throw StateError(QStringLiteral("voice command id is missing"));

    enterStage(result, "receive_agent_tts");
    // How long the agent works and speaks is open, so only a failure or the run's deadline ends
    // these two waits. The return to listening should follow soon and has the normal limit again.
    co_await waitOrFailWithoutTimeout(on.audioStarted, on.failure);
    co_await waitOrFailWithoutTimeout(on.audioDone, on.failure);
    co_await waitOrFail(on.backToListening, on.failure);

    enterStage(result, "verify_chat_reply");
    co_await verifyChatReply(result);
}

// Sleeps one frame's length after each frame, so the speech arrives no faster than it was spoken:
// ten seconds of audio are 500 frames and take at least ten seconds. The deadline is checked on
// every frame, as no wait loop runs here.
QCoro::Task<void> DesktopVoiceSmokeRunner::injectFrame(QByteArray frame)
{
    checkDeadline();
    co_await m_platform.injectCaptureAudioForTest(std::move(frame));
    co_await m_clock.sleep(kVoiceSmokeFramePace);
}

QCoro::Task<void> DesktopVoiceSmokeRunner::verifyChatReply(DesktopVoiceSmokeResult &result)
{
    // Each round reads the chat before it looks at the time, so a reply that came during the last
    // sleep is still found. With instant answers the reads fall at 0, 2, 4 up to 46 seconds, and
    // the one at 46 is the last.
    const auto until = m_clock.monotonic() + std::chrono::microseconds(kVoiceSmokeReplyWindow);
    while (true) {
        const Json page = co_await api_routes::getMessagesRaw(m_api, m_call.sessionId, 100);
        const Json *messages = json::member(page, "messages");
        // A missing or null list means no messages yet and the polling goes on. Any other type
        // ends the run at once.
        if (messages && !messages->is_null() && !messages->is_array())
            throw FormatError(QStringLiteral("messages response is not a list"));
        if (messages && messages->is_array()) {
            for (const Json &item : *messages) {
                if (!item.is_object())
                    continue;
                // One unreadable message of the chat is not the reply and
                // must not end the search.
                const std::optional<PushMessage> message = PushMessage::tryFromJson(item, m_clock);
                // The command id ties the message to this run, so an older reply in the same chat
                // cannot pass. Partial, blank and non-text messages are passed over too.
                if (message && message->conversationId == result.commandId && message->sender == QLatin1String("pc")
                    && message->msgType == QLatin1String("text") && message->isFinal
                    && !message->content.trimmed().isEmpty())
                    co_return;
            }
        }
        if (m_clock.monotonic() >= until)
            throw TimeoutError(QStringLiteral("agent final reply was not received"),
                               std::chrono::microseconds(kVoiceSmokeReplyWindow));
        checkDeadline();
        co_await m_clock.sleep(kVoiceSmokePollInterval);
    }
}

QCoro::Task<void> DesktopVoiceSmokeRunner::waitOrFail(Completer<void> signal, Completer<QString> failure)
{
    // Wrapping the check in a function lets one loop serve signals with and without a value.
    std::function<bool()> signalled = [signal] { return signal.isCompleted(); };
    co_await waitForEither(std::move(signalled), failure, true);
}

QCoro::Task<QString> DesktopVoiceSmokeRunner::waitOrFail(Completer<QString> signal, Completer<QString> failure)
{
    std::function<bool()> signalled = [signal] { return signal.isCompleted(); };
    co_await waitForEither(std::move(signalled), failure, true);
    // Read only after the wait has returned normally, which happens only when the signal is
    // completed.
    const QString value = signal.result();
    co_return value;
}

QCoro::Task<void> DesktopVoiceSmokeRunner::waitOrFailWithoutTimeout(Completer<void> signal, Completer<QString> failure)
{
    std::function<bool()> signalled = [signal] { return signal.isCompleted(); };
    co_await waitForEither(std::move(signalled), failure, false);
}

// Sleeps until something may have changed, then checks everything again from the top: signal,
// failure, run deadline, wait limit. A wake-up is therefore only a hint and may come without
// cause.
QCoro::Task<void> DesktopVoiceSmokeRunner::waitForEither(std::function<bool()> signalled, Completer<QString> failure,
                                                         bool limited)
{
    const auto limit = std::chrono::duration_cast<std::chrono::microseconds>(m_options.waitLimit);
    const auto waitUntil = m_clock.monotonic() + limit;
    while (true) {
        // A signal that has already arrived wins over a later failure.
        if (signalled())
            co_return;
        if (failure.isCompleted())
            throw StateError(failure.result());
        checkDeadline();
        const auto now = m_clock.monotonic();
        if (limited && now >= waitUntil)
            throw TimeoutError(QStringLiteral("voice test wait timed out"), limit);
        // The timer is set for whichever end comes first. With 45 s of wait limit but 10 s left of
        // the run, it fires after 10 s and the deadline check above throws.
        const auto end = limited ? std::min(waitUntil, m_deadlineAt) : m_deadlineAt;
        // A new completer for each round, as a completed one would let the next wait through at
        // once. There is no suspension between the checks above and its storing, and a late timer
        // of an earlier round completes only its own copy.
        const Completer<void> wakeUp;
        m_signals->wake = wakeUp;
        const ClockTimer timer = m_clock.singleShot(end - now, [wakeUp] { wakeUp.complete(); });
        co_await wakeUp;
    }
}

QCoro::Task<int> runDesktopVoiceSmokeFromEnvironment(DesktopVoiceSmokeSetup setup)
{
    Clock &clock = setup.clock ? *setup.clock : Clock::system();
    const std::optional<QString> path =
        self_test::resultPath(setup.environment, QStringLiteral("KELVRA_HEADLESS_RESULT_PATH"), QString());
    // Taken here so that a failure before the runner starts still reports when the test began.
    const DateTime startedAt = clock.nowUtc();
    // Login is declared before the client, so it is destroyed after it: the client's token
    // provider points into the login.
    std::unique_ptr<SelfTestDesktopLogin> login;
    std::unique_ptr<ApiService> api;
    DesktopVoiceSmokeResult result;
    // Outside the try block because the handler passes it on. It is still empty when the failure
    // comes before the sign-in is loaded.
    QString token;
    try {
        const QString pcmPath = setup.environment.value(QStringLiteral("KELVRA_HEADLESS_VOICE_PCM")).trimmed();
        if (pcmPath.isEmpty())
            throw StateError(QStringLiteral("desktop voice PCM path is required"));
        QFile pcm(pcmPath);
        if (!pcm.open(QIODevice::ReadOnly))
            throw FileSystemError(QStringLiteral("cannot read the desktop voice PCM file"), pcmPath);
        const QByteArray speech = pcm.readAll();
        // The speech is checked before any sign-in or request, so an unusable file fails early.
        checkDesktopVoiceSmokeSpeech(speech);

        login = setup.login();
        co_await login->auth().load();
        if (!login->auth().isLoggedIn())
            throw StateError(QStringLiteral("desktop_login_required"));
        AuthService *auth = &login->auth();
        token = auth->token();
        ApiServiceOptions apiOptions;
        apiOptions.clock = &clock;
        // Asks the sign-in for its token on each use, while the call below keeps the one read
        // above for the whole run.
        apiOptions.userTokenProvider = [auth]() -> std::optional<QString> { return auth->token(); };
        api = std::make_unique<ApiService>(setup.cloudBaseUrl, QString(), std::move(apiOptions));

        const QList<JsonObject> sessions = co_await api_routes::getSessions(*api);
        const QString requested = setup.environment.value(QStringLiteral("KELVRA_HEADLESS_VOICE_SESSION")).trimmed();
        const std::optional<JsonObject> chosen = selectDesktopVoiceSmokeSession(sessions, requested);
        if (!chosen)
            throw StateError(QStringLiteral("no_assigned_voice_session"));
        DesktopVoiceSmokeRunner::Call call;
        call.token = token;
        call.sessionId = json::textForm(chosen->json(), "id").trimmed();
        // The name used when the session has neither a display name nor a name.
        call.sessionName = QStringLiteral("Tovira");
        for (const char *key : {"display_name", "name"}) {
            const QString name = json::textForm(chosen->json(), key).trimmed();
            if (!name.isEmpty()) {
                call.sessionName = name;
                break;
            }
        }
        call.speech = speech;
        if (!setup.platform)
            throw StateError(QStringLiteral("voice audio engine is not available"));

        DesktopVoiceSmokeRunner::Options options = setup.runnerOptions;
        // Replaces whatever id function the runner options carried.
        options.clientMessageId = setup.clientMessageId;
        DesktopVoiceSmokeRunner runner(*api, std::move(call), setup.callFactory, *setup.platform, clock,
                                       std::move(options));
        result = co_await runner.run();
    } catch (...) {
        // The runner turns its own failures into a result, so what lands here comes mainly from
        // the preparation, and the stage says so.
        result = DesktopVoiceSmokeResult{};
        result.startedAt = startedAt;
        result.stage = QStringLiteral("load_desktop_voice_test");
        result.error = self_test::failureText(std::current_exception(), QStringList{token});
        result.finishedAt = clock.nowUtc();
    }
    // The client goes first, as it still refers to the sign-in that is disposed after it.
    if (api)
        api->dispose();
    if (login)
        login->dispose();
    co_return self_test::finish(path, result.toJson());
}
