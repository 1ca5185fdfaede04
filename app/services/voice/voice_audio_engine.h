#pragma once

#include "core/environment.h"
#include "services/voice/voice_channels.h"

#include <QtCore/QByteArray>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

class AudioDevice;
class AudioStream;
struct VoiceSampleRing;

// The in-process audio engine of voice calls: the handler of
// "kelvra/voice_call" and the stream handler of "kelvra/voice_audio". It
// opens the default microphone and speaker, delivers the microphone's sound
// in 20 ms frames of 640 bytes, plays what the application sends and answers
// a drain wait when the speaker has played everything. It holds no call
// state and reports itself half-duplex: the application pauses capture while
// it plays.
//
// Threads: every channel call, start, stop and the delivery of frames run on
// the event loop's thread; the microphone's callback is the only writer of
// the capture ring, the pump thread its only reader; the event loop's thread
// is the only writer of the playback ring, the speaker's callback its only
// reader. The callbacks take no lock and allocate nothing.
class VoiceAudioEngine : public QObject {
public:
    static constexpr int kSampleRate = 16000;
    static constexpr std::size_t kFrameSamples = 320;
    static constexpr std::size_t kFrameBytes = kFrameSamples * 2;
    static constexpr std::size_t kCaptureRingSamples = 32000;   // 2 s
    static constexpr std::size_t kPlaybackRingSamples = 160000; // 10 s
    static constexpr std::size_t kFrameQueueLimit = 50;         // 1 s

    // Attaches to both channels; opens no device. The environment decides
    // whether the test injection is allowed.
    VoiceAudioEngine(VoiceCallChannel &calls, VoiceAudioChannel &audio, std::unique_ptr<AudioDevice> device,
                     EnvironmentMap environment);
    // Detaches from the channels, then stops.
    ~VoiceAudioEngine() override;
    VoiceAudioEngine(const VoiceAudioEngine &) = delete;
    VoiceAudioEngine &operator=(const VoiceAudioEngine &) = delete;

    // Answers one call of "kelvra/voice_call", at once, or later for a
    // playback drain wait.
    void handleMethodCall(const QString &method, const QVariant &arguments, VoiceCallChannel::Reply reply);

    // Opens and starts both devices and the pump; the failure text when that
    // fails, after which the engine is idle again. Does nothing when running.
    std::optional<QString> startAudio();
    // Stops and closes everything; answers a pending drain wait. Safe to
    // repeat.
    void stop();

    bool isRunning() const { return m_running.load(); }
    QVariantMap buildStatusMap() const;

private:
    void onListen(VoiceAudioChannel::Sink sink);
    void onCancel();

    void onCaptureData(const std::int16_t *samples, std::size_t frames);
    void onPlaybackData(std::int16_t *samples, std::size_t frames);
    void pumpCapturedFrames();
    void postDelivery();
    void deliverCapturedFrames();
    void completePlaybackDrain();
    bool playbackHoldsSound() const;

    VoiceCallAnswer injectCaptureAudioForTest(const QVariant &arguments);
    bool playAudio(const QVariant &arguments);
    void flushPlayback();
    void pauseCapture();
    void resumeCapture();
    // Stops the microphone and empties the capture ring and the frame queue.
    void discardCapturedSound();
    void waitPlaybackDrained(VoiceCallChannel::Reply reply);
    void clearFrameQueue();

    VoiceCallChannel &m_calls;
    VoiceAudioChannel &m_audio;
    std::unique_ptr<AudioDevice> m_device;
    EnvironmentMap m_environment;

    VoiceAudioChannel::Sink m_sink;
    VoiceCallChannel::Reply m_pendingDrain;

    // Created by start before the devices open, freed by stop after they
    // closed, so the callbacks and the pump may read the pointers unlocked.
    std::unique_ptr<VoiceSampleRing> m_captureRing;
    std::unique_ptr<VoiceSampleRing> m_playbackRing;
    std::unique_ptr<AudioStream> m_captureStream;
    std::unique_ptr<AudioStream> m_playbackStream;

    std::atomic<bool> m_running{false};
    std::atomic<bool> m_paused{false};
    std::atomic<bool> m_muted{false};
    std::atomic<bool> m_playbackDrained{true};
    // Set by the speaker's callback; the pump posts the drain notice, since
    // a callback must not post (posting allocates and locks).
    std::atomic<bool> m_drainNoticed{false};
    // One queued delivery stands for every block queued until it runs.
    std::atomic<bool> m_deliveryPending{false};

    std::mutex m_waitMutex;
    std::condition_variable m_captureDataReady;
    // Serialises the pump's reading of a block with resetting the ring.
    std::mutex m_captureReadMutex;
    std::thread m_pump;

    std::mutex m_queueMutex;
    std::deque<QByteArray> m_frameQueue;
};

// The engine on the device the environment chooses: the paced fake device
// when "TOVIRA_VOICE_AUDIO_DEVICE" is "fake" (headless runs without a sound
// card), else the system's default devices.
std::unique_ptr<VoiceAudioEngine> createVoiceAudioEngine(VoiceCallChannel &calls, VoiceAudioChannel &audio,
                                                         const EnvironmentMap &environment);
