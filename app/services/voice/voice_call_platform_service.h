#pragma once

#include "core/broadcast.h"
#include "core/environment.h"
#include "core/errors.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include <qcoro/qcorotask.h>

#include <memory>

class VoiceAudioChannel;
class VoiceCallChannel;

// An error answer of the voice audio engine: its code ("audio_start_failed",
// "forbidden", ...) and its message.
class VoiceChannelError : public AppError {
public:
    VoiceChannelError(QString code, QString message);

    const QString &code() const noexcept { return m_code; }

private:
    QString m_code;
};

// The application's side of the two voice channels: one operation per method
// of "kelvra/voice_call", and the microphone's frames from
// "kelvra/voice_audio". An error answer is thrown as VoiceChannelError; a
// method the engine does not implement, or no engine at all, as
// UnsupportedOperationError.
class VoiceCallPlatformService {
public:
    VoiceCallPlatformService(VoiceCallChannel &calls, VoiceAudioChannel &audio, EnvironmentMap environment);
    ~VoiceCallPlatformService();
    VoiceCallPlatformService(const VoiceCallPlatformService &) = delete;
    VoiceCallPlatformService &operator=(const VoiceCallPlatformService &) = delete;

    QCoro::Task<void> start(QString sessionName);
    // The engine's status map; an empty answer gives an empty map.
    QCoro::Task<QVariantMap> startAudio();
    QCoro::Task<void> setSpeakerOn();
    // True when the engine took all of the audio; an empty answer is false.
    QCoro::Task<bool> playAudio(QByteArray pcm);
    QCoro::Task<void> pauseCapture();
    QCoro::Task<void> resumeCapture();
    QCoro::Task<void> flushPlayback();
    QCoro::Task<void> waitPlaybackDrained();
    QCoro::Task<void> setMuted(bool muted);
    QCoro::Task<void> stopAudio();
    QCoro::Task<void> stop();
    // Sends the audio as if the microphone had captured it; only in the
    // voice self-test ("KELVRA_HEADLESS_SMOKE_TEST" exactly "desktop_voice"),
    // else UnsupportedOperationError "Desktop voice test mode is not active".
    QCoro::Task<void> injectCaptureAudioForTest(QByteArray pcm);

    // The microphone's frames (640 bytes, 20 ms each) for the whole process;
    // the channel is listened to on first use. Only byte arrays pass.
    Broadcast<QByteArray> &audioFrames();
    // Error events of the microphone stream, as their messages.
    Broadcast<QString> &audioFrameErrors();

private:
    void listenOnce();
    QCoro::Task<QVariant> call(QString method, QVariant arguments = {});

    VoiceCallChannel &m_calls;
    VoiceAudioChannel &m_audio;
    EnvironmentMap m_environment;
    Broadcast<QByteArray> m_frames;
    Broadcast<QString> m_frameErrors;
    // Outlives this service in the channel's sink, which may be called after
    // the service is gone if the engine keeps the sink.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    bool m_listening = false;
};
