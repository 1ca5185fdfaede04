// The voice audio engine's capture path, next to a bare baseline measured in
// the same run:
//   - capture-to-send latency: a frame pushed into the (hand-driven) device's
//     callback until it reaches the application's sink on the event loop,
//     one frame in flight at a time; the baseline moves the same frame
//     through a bare single-producer ring to a consumer thread woken the
//     same way (a condition variable with a 20 ms time-out) that copies it
//     out;
//   - CPU time per second of audio, with frames pushed at the real rate
//     (20 ms each): the whole process's CPU time, all threads, against the
//     bare ring and consumer thread moving the same audio.
//
//   voice_audio_bench

#include "services/voice/voice_audio_engine.h"
#include "services/voice/voice_channels.h"
#include "support/fake_audio_device.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>

#include <boost/lockfree/spsc_queue.hpp>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using BenchClock = std::chrono::steady_clock;
constexpr std::size_t kBenchFrameSamples = 320;

double processCpuMilliseconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

double microsecondsSince(BenchClock::time_point start)
{
    return std::chrono::duration<double, std::micro>(BenchClock::now() - start).count();
}

// Counts arrivals and lets the pushing thread wait for one.
struct ArrivalGate {
    std::mutex mutex;
    std::condition_variable arrived;
    long count = 0;

    void signal()
    {
        {
            const std::lock_guard lock(mutex);
            ++count;
        }
        arrived.notify_all();
    }
    void waitFor(long wanted)
    {
        std::unique_lock lock(mutex);
        arrived.wait(lock, [&] { return count >= wanted; });
    }
};

struct Run {
    std::vector<double> latencies;
    double cpuMillisecondsPerAudioSecond = 0;
};

// Pushes frames one after another (each after the previous arrived), or at
// the real rate when paced.
void pushFrames(const std::function<void(const std::int16_t *, std::size_t)> &push, ArrivalGate &gate,
                std::atomic<std::int64_t> &pushedAt, long frames, bool paced)
{
    std::vector<std::int16_t> frame(kBenchFrameSamples, 1);
    auto next = BenchClock::now();
    for (long i = 0; i < frames; ++i) {
        if (paced) {
            next += std::chrono::milliseconds(20);
            std::this_thread::sleep_until(next);
        } else {
            gate.waitFor(i);
        }
        pushedAt.store(BenchClock::now().time_since_epoch().count());
        push(frame.data(), frame.size());
    }
}

Run runEngine(long frames, bool paced)
{
    VoiceCallChannel calls;
    VoiceAudioChannel audio;
    auto owned = std::make_unique<FakeAudioDevice>();
    FakeAudioDevice &device = *owned;
    VoiceAudioEngine engine(calls, audio, std::move(owned), {});
    ArrivalGate gate;
    std::atomic<std::int64_t> pushedAt{0};
    Run run;
    QEventLoop loop;
    long arrived = 0;
    audio.listen([&](const VoiceAudioChannel::Event &) {
        const BenchClock::time_point pushed{BenchClock::duration(pushedAt.load())};
        run.latencies.push_back(microsecondsSince(pushed));
        gate.signal();
        if (++arrived == frames)
            loop.quit();
    });
    if (engine.startAudio()) {
        std::fprintf(stderr, "the engine did not start\n");
        return run;
    }
    const double cpuStart = processCpuMilliseconds();
    std::thread microphone([&] {
        pushFrames([&](const std::int16_t *samples, std::size_t count) { device.pushCapture(samples, count); },
                   gate, pushedAt, frames, paced);
    });
    loop.exec();
    microphone.join();
    run.cpuMillisecondsPerAudioSecond = (processCpuMilliseconds() - cpuStart) / (double(frames) * 0.02);
    engine.stop();
    return run;
}

Run runBareRing(long frames, bool paced)
{
    boost::lockfree::spsc_queue<std::int16_t> ring(32000);
    std::mutex waitMutex;
    std::condition_variable ready;
    std::atomic<bool> running{true};
    ArrivalGate gate;
    std::atomic<std::int64_t> pushedAt{0};
    Run run;
    std::thread consumer([&] {
        std::vector<std::int16_t> block(kBenchFrameSamples);
        long arrived = 0;
        while (running.load() && arrived < frames) {
            {
                std::unique_lock lock(waitMutex);
                ready.wait_for(lock, std::chrono::milliseconds(20));
            }
            while (ring.read_available() >= kBenchFrameSamples) {
                ring.pop(block.data(), kBenchFrameSamples);
                QByteArray copy(reinterpret_cast<const char *>(block.data()), qsizetype(block.size() * 2));
                const BenchClock::time_point pushed{BenchClock::duration(pushedAt.load())};
                run.latencies.push_back(microsecondsSince(pushed));
                ++arrived;
                gate.signal();
            }
        }
    });
    const double cpuStart = processCpuMilliseconds();
    pushFrames(
        [&](const std::int16_t *samples, std::size_t count) {
            ring.push(samples, count);
            ready.notify_one();
        },
        gate, pushedAt, frames, paced);
    gate.waitFor(frames);
    running.store(false);
    consumer.join();
    run.cpuMillisecondsPerAudioSecond = (processCpuMilliseconds() - cpuStart) / (double(frames) * 0.02);
    return run;
}

double percentile(std::vector<double> values, double share)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(share * double(values.size())))];
}

void printLatency(const char *what, const Run &run)
{
    std::printf("%-34s median %8.1f us   p99 %8.1f us\n", what, percentile(run.latencies, 0.5),
                percentile(run.latencies, 0.99));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    constexpr long latencyFrames = 2000;
    constexpr long pacedFrames = 250; // 5 s of audio
    std::printf("capture to send, one frame in flight, %ld frames:\n", latencyFrames);
    const Run engineLatency = runEngine(latencyFrames, false);
    const Run bareLatency = runBareRing(latencyFrames, false);
    printLatency("  engine to the event loop's sink", engineLatency);
    printLatency("  bare ring to a consumer thread", bareLatency);
    std::printf("  ratio of medians %.2fx\n",
                percentile(engineLatency.latencies, 0.5) / percentile(bareLatency.latencies, 0.5));

    std::printf("CPU per second of audio, pushed at the real rate, %ld frames:\n", pacedFrames);
    const Run enginePaced = runEngine(pacedFrames, true);
    const Run barePaced = runBareRing(pacedFrames, true);
    std::printf("  engine %8.3f ms/s   bare ring %8.3f ms/s   ratio %5.2fx\n", enginePaced.cpuMillisecondsPerAudioSecond,
                barePaced.cpuMillisecondsPerAudioSecond,
                enginePaced.cpuMillisecondsPerAudioSecond / barePaced.cpuMillisecondsPerAudioSecond);
    printLatency("  engine latency at the real rate", enginePaced);
    printLatency("  bare latency at the real rate", barePaced);
    return 0;
}
