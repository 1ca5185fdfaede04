/*
 * Opens the default input or output as a mono 16-bit PortAudio stream and passes each buffer to
 * the caller's callback. Each stream carries exactly one direction, chosen by which callback is
 * set. PortAudio must be initialised before the stream opens and terminated after it closes, so
 * the stream object holds both steps and its destructor undoes them in reverse.
 */
#include "platform/portaudio_audio_device.h"

#include <portaudio.h>

#include <cstring>
#include <utility>

namespace {

class PortAudioVoiceStream : public AudioStream {
public:
    PortAudioVoiceStream(AudioDevice::CaptureCallback capture, AudioDevice::PlaybackCallback playback)
        : m_capture(std::move(capture))
        , m_playback(std::move(playback))
    {
    }

    ~PortAudioVoiceStream() override
    {
        if (m_stream) {
            stop();
            Pa_CloseStream(m_stream);
        }
        // Pa_Terminate must match a successful Pa_Initialize, and this also runs when open()
        // failed halfway.
        if (m_initialised)
            Pa_Terminate();
    }

    bool open()
    {
        m_initialised = Pa_Initialize() == paNoError;
        if (!m_initialised)
            return false;
        const int inputChannels = m_capture ? 1 : 0;
        const int outputChannels = m_playback ? 1 : 0;
        // PortAudio keeps this pointer for onData, so the object must stay at its address while
        // the stream is open; the factory holds it in a unique_ptr.
        const PaError opened = Pa_OpenDefaultStream(&m_stream, inputChannels, outputChannels, paInt16,
                                                    AudioDevice::kSampleRate, AudioDevice::kPeriodFrames,
                                                    &PortAudioVoiceStream::onData, this);
        if (opened != paNoError) {
            // Tells the destructor that there is no stream to close.
            m_stream = nullptr;
            return false;
        }
        return true;
    }

    // Needs a successful open(), which the factory ensures by returning no stream otherwise. A
    // failed start leaves m_started false, so it can be tried again.
    bool start() override
    {
        if (m_started)
            return true;
        m_started = Pa_StartStream(m_stream) == paNoError;
        return m_started;
    }

    void stop() override
    {
        if (!m_started)
            return;
        // Waits for the callback in progress; none runs afterwards.
        Pa_StopStream(m_stream);
        m_started = false;
    }

private:
    // Runs on PortAudio's side, not the caller's. With one channel, frames is also the number of
    // samples.
    static int onData(const void *input, void *output, unsigned long frames, const PaStreamCallbackTimeInfo *,
                      PaStreamCallbackFlags, void *user)
    {
        auto *self = static_cast<PortAudioVoiceStream *>(user);
        if (self->m_capture) {
            // PortAudio may pass no buffer; that period is then skipped.
            if (input)
                self->m_capture(static_cast<const std::int16_t *>(input), frames);
        } else if (output) {
            self->m_playback(static_cast<std::int16_t *>(output), frames);
        }
        // Keeps the stream running until stop() ends it.
        return paContinue;
    }

    AudioDevice::CaptureCallback m_capture;
    AudioDevice::PlaybackCallback m_playback;
    PaStream *m_stream = nullptr;
    bool m_initialised = false;
    bool m_started = false;
};

std::unique_ptr<AudioStream> openPortAudioVoiceStream(AudioDevice::CaptureCallback capture,
                                                      AudioDevice::PlaybackCallback playback)
{
    auto stream = std::make_unique<PortAudioVoiceStream>(std::move(capture), std::move(playback));
    // Dropping the stream here runs its destructor, which releases whatever open() had acquired.
    if (!stream->open())
        return nullptr;
    return stream;
}

} // namespace

std::unique_ptr<AudioStream> PortAudioAudioDevice::openCapture(CaptureCallback callback)
{
    if (!callback)
        return nullptr;
    return openPortAudioVoiceStream(std::move(callback), {});
}

std::unique_ptr<AudioStream> PortAudioAudioDevice::openPlayback(PlaybackCallback callback)
{
    if (!callback)
        return nullptr;
    return openPortAudioVoiceStream({}, std::move(callback));
}
