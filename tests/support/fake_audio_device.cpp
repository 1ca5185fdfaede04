/*
 * Streams and the device hold one record by shared pointer: the lock, the fault switches and, for
 * capture and playback, a callback, flags and counters. Opening stores the callback and returns a
 * stopped stream; start() sets the running flag, and from then on pushCapture() or pullPlayback()
 * runs the callback on the caller's thread. The mutex is held throughout and is not recursive, so
 * a callback must not start, stop or query the same device.
 */
#include "support/fake_audio_device.h"

#include <mutex>
#include <utility>

struct FakeAudioDevice::Shared {
    struct Direction {
        bool open = false;
        bool running = false;
        int opens = 0;
        int starts = 0;
    };
    mutable std::mutex mutex;
    Faults faults;
    Direction capture;
    Direction playback;
    CaptureCallback captureCallback;
    PlaybackCallback playbackCallback;
};

namespace {

class FakeAudioDeviceStream : public AudioStream {
public:
    using Direction = FakeAudioDevice::Shared::Direction;

    FakeAudioDeviceStream(std::shared_ptr<FakeAudioDevice::Shared> shared, bool capture)
        : m_shared(std::move(shared))
        , m_capture(capture)
    {
    }

    // Taking the lock waits out a callback in progress, and once the callback is cleared no later
    // push or pull can reach what it captured. Flags and callback belong to the direction, not to
    // this stream, so the old stream has to be destroyed before its successor is opened.
    ~FakeAudioDeviceStream() override
    {
        const std::lock_guard lock(m_shared->mutex);
        direction().running = false;
        direction().open = false;
        if (m_capture)
            m_shared->captureCallback = nullptr;
        else
            m_shared->playbackCallback = nullptr;
    }

    bool start() override
    {
        const std::lock_guard lock(m_shared->mutex);
        // Checked before the fault, so a running stream reports success and is not counted again:
        // start, start, stop, start gives 2 starts.
        if (direction().running)
            return true;
        if (m_capture ? m_shared->faults.startCapture : m_shared->faults.startPlayback)
            return false;
        direction().running = true;
        ++direction().starts;
        return true;
    }

    // Keeps the callback and the open flag, so start() can resume the same stream.
    void stop() override
    {
        const std::lock_guard lock(m_shared->mutex);
        direction().running = false;
    }

private:
    Direction &direction() { return m_capture ? m_shared->capture : m_shared->playback; }

    // Joint ownership: a stream that outlives its device still has a valid record to lock.
    std::shared_ptr<FakeAudioDevice::Shared> m_shared;
    bool m_capture;
};

} // namespace

FakeAudioDevice::FakeAudioDevice()
    : m_shared(std::make_shared<Shared>())
{
}

FakeAudioDevice::~FakeAudioDevice() = default;

FakeAudioDevice::Faults &FakeAudioDevice::faults()
{
    return m_shared->faults;
}

std::unique_ptr<AudioStream> FakeAudioDevice::openCapture(CaptureCallback callback)
{
    const std::lock_guard lock(m_shared->mutex);
    // A refused open changes nothing: the counter and any earlier callback stay as they were.
    if (m_shared->faults.openCapture)
        return nullptr;
    m_shared->captureCallback = std::move(callback);
    m_shared->capture.open = true;
    ++m_shared->capture.opens;
    return std::make_unique<FakeAudioDeviceStream>(m_shared, true);
}

std::unique_ptr<AudioStream> FakeAudioDevice::openPlayback(PlaybackCallback callback)
{
    const std::lock_guard lock(m_shared->mutex);
    if (m_shared->faults.openPlayback)
        return nullptr;
    m_shared->playbackCallback = std::move(callback);
    m_shared->playback.open = true;
    ++m_shared->playback.opens;
    return std::make_unique<FakeAudioDeviceStream>(m_shared, false);
}

bool FakeAudioDevice::pushCapture(const std::int16_t *samples, std::size_t frames)
{
    // The callback runs under the lock, so a stop waits for it.
    const std::lock_guard lock(m_shared->mutex);
    if (!m_shared->capture.running || !m_shared->captureCallback)
        return false;
    m_shared->captureCallback(samples, frames);
    return true;
}

bool FakeAudioDevice::pushCapture(const std::vector<std::int16_t> &samples)
{
    // One sample counts as one frame, so 480 samples are passed on as 480 frames.
    return pushCapture(samples.data(), samples.size());
}

std::vector<std::int16_t> FakeAudioDevice::pullPlayback(std::size_t frames)
{
    const std::lock_guard lock(m_shared->mutex);
    if (!m_shared->playback.running || !m_shared->playbackCallback)
        return {};
    // Prefilled so that samples the callback leaves unwritten come back as 0x5555 (21845) and not
    // as zeros, which would look like silence.
    std::vector<std::int16_t> played(frames, std::int16_t(0x5555));
    m_shared->playbackCallback(played.data(), frames);
    return played;
}

bool FakeAudioDevice::captureRunning() const
{
    const std::lock_guard lock(m_shared->mutex);
    return m_shared->capture.running;
}

bool FakeAudioDevice::playbackRunning() const
{
    const std::lock_guard lock(m_shared->mutex);
    return m_shared->playback.running;
}

bool FakeAudioDevice::captureOpen() const
{
    const std::lock_guard lock(m_shared->mutex);
    return m_shared->capture.open;
}

bool FakeAudioDevice::playbackOpen() const
{
    const std::lock_guard lock(m_shared->mutex);
    return m_shared->playback.open;
}

int FakeAudioDevice::captureOpens() const
{
    const std::lock_guard lock(m_shared->mutex);
    return m_shared->capture.opens;
}

int FakeAudioDevice::playbackOpens() const
{
    const std::lock_guard lock(m_shared->mutex);
    return m_shared->playback.opens;
}

int FakeAudioDevice::captureStarts() const
{
    const std::lock_guard lock(m_shared->mutex);
    return m_shared->capture.starts;
}
