#pragma once

#include "platform/audio_device.h"

// The default devices through PortAudio, on every system. The library is
// initialised for each open stream and released when it closes, so an
// unused device costs nothing.
class PortAudioAudioDevice : public AudioDevice {
public:
    std::unique_ptr<AudioStream> openCapture(CaptureCallback callback) override;
    std::unique_ptr<AudioStream> openPlayback(PlaybackCallback callback) override;
};
