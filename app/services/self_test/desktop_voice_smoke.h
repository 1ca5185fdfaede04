#pragma once

#include "core/completer.h"
#include "core/date_time.h"
#include "core/environment.h"
#include "core/json.h"
#include "core/json_object.h"
#include "services/voice/voice_call.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class ApiService;
class Clock;
class SelfTestDesktopLogin;
class VoiceCallPlatformService;

// What one voice self-test found.
struct DesktopVoiceSmokeResult {
    bool ok = false;
    QString stage;
    DateTime startedAt;
    DateTime finishedAt;
    QString sessionId;
    QString commandId;
    qint64 microphoneFrames = 0;
    qint64 transcriptRunes = 0;
    bool assistantAudioStarted = false;
    bool assistantAudioCompleted = false;
    bool finalReplyReceived = false;
    QString error;

    // The result document, keys in their fixed order; the ids and the error
    // only when they hold something.
    Json toJson() const;
};

// The session to call: the first that is bound, has an assigned worker and
// is "assigned", and is the requested one when an id is given; none when no
// session qualifies.
std::optional<JsonObject> selectDesktopVoiceSmokeSession(const QList<JsonObject> &sessions, const QString &requestedId);

// The PCM format a speech file must have (16 kHz mono signed 16-bit, no
// header): at least 100 ms and whole samples. StateError with the PCM text
// otherwise.
void checkDesktopVoiceSmokeSpeech(const QByteArray &speech);

// Proves a voice call from end to end: the call started on the session, the
// real microphone seen, the recorded speech fed in its place until the cloud
// returns a final transcript, that transcript sent to the session's agent as
// a voice-mode reply, the agent's spoken answer played in full, and its final
// reply found in the session's chat. Its owner awaits run() and keeps the
// runner, the API client and the platform service alive until then.
class DesktopVoiceSmokeRunner {
public:
    struct Options {
        // The limit of each wait that has one.
        std::chrono::milliseconds waitLimit = std::chrono::seconds(45);
        // The whole run's limit; a run that reaches it fails in the stage it
        // reached, also inside a wait that has no limit of its own.
        std::chrono::milliseconds deadline = std::chrono::seconds(900);
        // The outbox's client message id for the session.
        std::function<QString(const QString &sessionId)> clientMessageId;
    };

    struct Call {
        QString token;
        QString sessionId;
        QString sessionName;
        QByteArray speech;
    };

    DesktopVoiceSmokeRunner(ApiService &api, Call call, VoiceCallFactory callFactory,
                            VoiceCallPlatformService &platform, Clock &clock, Options options);
    ~DesktopVoiceSmokeRunner();
    DesktopVoiceSmokeRunner(const DesktopVoiceSmokeRunner &) = delete;
    DesktopVoiceSmokeRunner &operator=(const DesktopVoiceSmokeRunner &) = delete;

    // Never raises: every failure becomes the result. The call is disposed
    // and every subscription cancelled before it returns.
    QCoro::Task<DesktopVoiceSmokeResult> run();

    // The signal's value once it completes; StateError with the failure's
    // text when the failure completes first; TimeoutError after the wait
    // limit (or at the run's deadline).
    QCoro::Task<void> waitOrFail(Completer<void> signal, Completer<QString> failure);
    QCoro::Task<QString> waitOrFail(Completer<QString> signal, Completer<QString> failure);
    // The same without the wait limit; only the run's deadline ends it.
    QCoro::Task<void> waitOrFailWithoutTimeout(Completer<void> signal, Completer<QString> failure);

private:
    struct Signals;
    QCoro::Task<void> runStages(DesktopVoiceSmokeResult &result);
    QCoro::Task<void> waitForEither(std::function<bool()> signalled, Completer<QString> failure, bool limited);
    QCoro::Task<void> injectFrame(QByteArray frame);
    QCoro::Task<void> verifyChatReply(DesktopVoiceSmokeResult &result);
    void subscribe(DesktopVoiceSmokeResult &result);
    void enterStage(DesktopVoiceSmokeResult &result, const char *stage) const;
    void checkDeadline() const;
    void wake();

    ApiService &m_api;
    Call m_call;
    VoiceCallFactory m_callFactory;
    VoiceCallPlatformService &m_platform;
    Clock &m_clock;
    Options m_options;
    std::unique_ptr<Signals> m_signals;
    std::chrono::microseconds m_deadlineAt{};
    // Wakes are posted here, so that none reaches a runner that is gone and
    // none resumes the run inside a call's own delivery.
    std::unique_ptr<QObject> m_context = std::make_unique<QObject>();
};

// What the program gives the voice self-test.
struct DesktopVoiceSmokeSetup {
    EnvironmentMap environment;
    QString cloudBaseUrl;
    Clock *clock = nullptr;
    // The stored sign-in of this desktop.
    std::function<std::unique_ptr<SelfTestDesktopLogin>()> login;
    // The outbox's client message id for a session.
    std::function<QString(const QString &sessionId)> clientMessageId;
    // The microphone, the injection and the call over the voice audio
    // engine; the setup keeps whatever they need alive.
    std::shared_ptr<VoiceCallPlatformService> platform;
    VoiceCallFactory callFactory;
    DesktopVoiceSmokeRunner::Options runnerOptions;
};

// The voice self-test as "KELVRA_HEADLESS_SMOKE_TEST" "desktop_voice" asks:
// the speech of "KELVRA_HEADLESS_VOICE_PCM" on the session of
// "KELVRA_HEADLESS_VOICE_SESSION" (or the first suitable one), its document
// written only when "KELVRA_HEADLESS_RESULT_PATH" names a file. Gives the
// exit code.
QCoro::Task<int> runDesktopVoiceSmokeFromEnvironment(DesktopVoiceSmokeSetup setup);
