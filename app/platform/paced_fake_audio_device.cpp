/*
 * Runs a caller's callback on its own thread once every 20 ms, standing in for sound hardware.
 * Both open functions wrap their callback in the same stream class; start() launches the thread,
 * and stop() raises m_stopping under the mutex, wakes the thread and joins it. A stream can be
 * started again after a stop.
 */
#include "platform/paced_fake_audio_device.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace {

// One direction of the paced fake: a thread that hands one period to the
// callback every 20 ms of real time while the stream runs.
class PacedFakeAudioStream : public AudioStream {
public:
    using Tick = std::function<void(std::int16_t *samples, std::size_t frames)>;

    explicit PacedFakeAudioStream(Tick tick)
        : m_tick(std::move(tick))
    {
    }

    ~PacedFakeAudioStream() override { stop(); }

    bool start() override
    {
        if (m_thread.joinable())
            return true;
        {
            // Clears the flag an earlier stop() left set; otherwise the new thread would return at
            // its first wait.
            const std::lock_guard lock(m_mutex);
            m_stopping = false;
        }
        m_thread = std::thread([this] { run(); });
        return true;
    }

    void stop() override
    {
        if (!m_thread.joinable())
            return;
        {
            const std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        // Waits for a tick in progress, so stop() must not be called from the callback itself.
        m_thread.join();
    }

private:
    void run()
    {
        constexpr auto period = std::chrono::milliseconds(20);
        std::array<std::int16_t, AudioDevice::kPeriodFrames> buffer{};
        auto next = std::chrono::steady_clock::now();
        for (;;) {
            // Deadlines advance from the previous deadline, not from now, so a tick's own duration
            // adds no drift: a tick at 20 ms that ends at 70 finds 40 and 60 already past and runs
            // those two periods at once.
            next += period;
            {
                std::unique_lock lock(m_mutex);
                if (m_wake.wait_until(lock, next, [this] { return m_stopping; }))
                    return;
            }
            // A playback callback wrote its sound here last time; capture must be handed silence.
            buffer.fill(0);
            m_tick(buffer.data(), buffer.size());
        }
    }

    Tick m_tick;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace

std::unique_ptr<AudioStream> PacedFakeAudioDevice::openCapture(CaptureCallback callback)
{
    if (!callback)
        return nullptr;
    return std::make_unique<PacedFakeAudioStream>(
        [callback = std::move(callback)](std::int16_t *silence, std::size_t frames) { callback(silence, frames); });
}

std::unique_ptr<AudioStream> PacedFakeAudioDevice::openPlayback(PlaybackCallback callback)
{
    if (!callback)
        return nullptr;
    return std::make_unique<PacedFakeAudioStream>(std::move(callback));
}
