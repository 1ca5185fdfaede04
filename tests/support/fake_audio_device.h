#pragma once

#include "platform/audio_device.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// An audio device the test drives by hand: it pushes the samples the
// microphone "captured" and pulls what the speaker would play, from whatever
// thread stands in for the device's own. Stopping a stream waits for a push
// or pull in progress, as a real device's stop waits for its callback.
class FakeAudioDevice : public AudioDevice {
public:
    // Steps that fail on demand; set them before the engine starts.
    struct Faults {
        bool openCapture = false;
        bool openPlayback = false;
        bool startCapture = false;
        bool startPlayback = false;
    };

    FakeAudioDevice();
    ~FakeAudioDevice() override;

    Faults &faults();

    std::unique_ptr<AudioStream> openCapture(CaptureCallback callback) override;
    std::unique_ptr<AudioStream> openPlayback(PlaybackCallback callback) override;

    // Hands the samples to the microphone's callback; false when the
    // microphone is not running (nothing was captured).
    bool pushCapture(const std::int16_t *samples, std::size_t frames);
    bool pushCapture(const std::vector<std::int16_t> &samples);
    // Asks the speaker's callback for that many samples; empty when the
    // speaker is not running.
    std::vector<std::int16_t> pullPlayback(std::size_t frames);

    bool captureRunning() const;
    bool playbackRunning() const;
    bool captureOpen() const;
    bool playbackOpen() const;
    // How often each direction was opened and started, to tell a reopen.
    int captureOpens() const;
    int playbackOpens() const;
    int captureStarts() const;

    struct Shared;

private:
    std::shared_ptr<Shared> m_shared;
};
