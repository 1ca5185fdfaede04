#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

// One open direction of an audio device (the microphone or the speaker).
// Destroying it closes it, stopping it first when it runs.
class AudioStream {
public:
    virtual ~AudioStream() = default;
    // False when the device refuses to start. Starting a running stream
    // does nothing.
    virtual bool start() = 0;
    // Returns once no callback runs any more, so that the caller may then
    // touch what the callback shares with it.
    virtual void stop() = 0;
};

// The system's default microphone and speaker, always in the voice format:
// signed 16-bit native-endian samples, one channel, 16,000 samples a second,
// 320-sample periods (20 ms). Callbacks run on the device's own thread; they
// must not block.
class AudioDevice {
public:
    static constexpr int kSampleRate = 16000;
    static constexpr std::size_t kPeriodFrames = 320;

    // Gets the samples the microphone captured.
    using CaptureCallback = std::function<void(const std::int16_t *samples, std::size_t frames)>;
    // Fills the buffer with the samples the speaker plays next.
    using PlaybackCallback = std::function<void(std::int16_t *samples, std::size_t frames)>;

    virtual ~AudioDevice() = default;
    // Null when the default device cannot be opened in the voice format.
    virtual std::unique_ptr<AudioStream> openCapture(CaptureCallback callback) = 0;
    virtual std::unique_ptr<AudioStream> openPlayback(PlaybackCallback callback) = 0;
};
