#pragma once

#include "core/broadcast.h"
#include "core/clock.h"
#include "core/completer.h"
#include "core/lifetime.h"
#include "core/serial_chain.h"
#include "services/voice/voice_call.h"

#include <QtCore/QByteArray>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QUrl>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <vector>

class QWebSocket;
class VoiceCallPlatformService;

// One voice call: the cloud's voice stream (control frames as JSON text,
// the assistant's audio as binary PCM) on one side, the voice audio engine
// through the platform service on the other. Half duplex: while the
// assistant speaks the microphone is paused, and it opens again only after
// the last received audio has been played.
//
// Made through makeVoiceCallFactory, which owns calls by shared_ptr so that
// dispose() can keep the call alive until its stop has finished.
class VoiceCallService final : public VoiceCall, public std::enable_shared_from_this<VoiceCallService> {
public:
    VoiceCallService(VoiceCallSettings settings, VoiceCallPlatformService &platform, Clock &clock);
    ~VoiceCallService() override;
    VoiceCallService(const VoiceCallService &) = delete;
    VoiceCallService &operator=(const VoiceCallService &) = delete;

    QCoro::Task<void> start() override;
    QCoro::Task<void> stop() override;
    QCoro::Task<void> setMuted(bool muted) override;
    void dispose() override;

    Broadcast<VoiceCallState> &states() override { return m_states; }
    Broadcast<VoiceCallEvent> &events() override { return m_events; }
    VoiceCallState state() const { return m_state; }

    // The voice stream's address for a base URL: the path without one
    // trailing "/" plus "/api/voice/stream", https turned into wss and http
    // into ws (other schemes kept), the query replaced by the session and
    // the audio mode, no fragment.
    static QUrl voiceStreamUrl(const QString &baseUrl, const QString &sessionId);

    // Failure texts; the call screen localises them.
    static constexpr const char *kMicrophoneLost = "麦克风音频连接中断";
    static constexpr const char *kAudioNotStarted = "无法启动通话音频";
    static constexpr const char *kPlaybackRefused = "实时语音播放缓冲区拒绝了音频";
    static constexpr const char *kPauseFailedPrefix = "无法暂停麦克风: ";
    static constexpr const char *kResumeFailedPrefix = "无法恢复麦克风: ";
    static constexpr const char *kConnectionLost = "实时通话连接中断";

private:
    struct Stream;

    QCoro::Task<void> startCall();
    QCoro::Task<void> connectStream();
    QCoro::Task<void> reconnect();
    QCoro::Task<void> prepareHalfDuplex(QString messageId);
    QCoro::Task<void> finishHalfDuplex(QString messageId);
    QCoro::Task<void> resumeAfterInterruption();
    QCoro::Task<void> playLink(QByteArray pcm, quint64 connection, quint64 playback);
    static QCoro::Task<void> playLinkIfAlive(LifetimeToken alive, VoiceCallService *call, QByteArray pcm,
                                             quint64 connection, quint64 playback);
    QCoro::Task<void> pauseAfterFailure();
    QCoro::Task<void> flushAfterInterruption();

    void onText(quint64 generation, const QString &text);
    void onBinary(quint64 generation, const QByteArray &bytes);
    void onClosed(quint64 generation);
    void handleControl(const QString &type, const QString &text, const QString &messageId);
    void sendMicrophoneFrame(const QByteArray &pcm);
    void sendControl(const QString &type, const QString &messageId = {});
    // Forgets the kept stream; it is closed with the code unless it has
    // ended already.
    void dropStream(int closeCode);
    void setState(VoiceCallState state);
    void failCall(const QString &text);
    bool streamIsOpen() const;

    VoiceCallSettings m_settings;
    VoiceCallPlatformService &m_platform;
    Clock &m_clock;

    Broadcast<VoiceCallState> m_states{BroadcastDelivery::queued};
    Broadcast<VoiceCallEvent> m_events{BroadcastDelivery::queued};

    std::unique_ptr<Stream> m_stream;
    BroadcastSubscription m_microphone;
    BroadcastSubscription m_microphoneErrors;
    bool m_reconnecting = false;
    SerialChain m_playback;
    quint64 m_connectionGeneration = 0;
    quint64 m_playbackGeneration = 0;
    bool m_muted = false;
    bool m_halfDuplex = false;
    bool m_stopRequested = false;
    bool m_disposed = false;
    VoiceCallState m_state = VoiceCallState::idle;

    // Sockets that are opening or closing and not the kept stream; aborted
    // when the call is destroyed.
    std::vector<QPointer<QWebSocket>> m_looseSockets;
    // Reset first on destruction, so that work resumed by the teardown finds
    // the call gone.
    std::unique_ptr<Lifetime> m_lifetime = std::make_unique<Lifetime>();
};

// The factory the program hands to the call screen: each call runs over the
// process's one platform service on the clock.
VoiceCallFactory makeVoiceCallFactory(VoiceCallPlatformService &platform, Clock &clock);
