#pragma once

#include "platform/audio_device.h"

// A device without hardware, for runs where no sound card exists (the voice
// self-test in CI): a started microphone delivers 20 ms of silence every
// 20 ms, and a started speaker takes 20 ms of sound every 20 ms, each on a
// thread of its own as a real device would.
class PacedFakeAudioDevice : public AudioDevice {
public:
    std::unique_ptr<AudioStream> openCapture(CaptureCallback callback) override;
    std::unique_ptr<AudioStream> openPlayback(PlaybackCallback callback) override;
};
