/*
 * Carries call audio between two channels and a sound device. Captured samples pass from the
 * device's callback through m_captureRing to a pump thread, which cuts them into blocks, queues
 * them and posts a delivery to the event loop, where m_sink receives them. In the other direction
 * playAudio() fills m_playbackRing and the device's callback empties it; an emptied ring leads
 * back through the pump to the answer of a waiting drain call. m_running gates both paths,
 * m_paused and m_muted the capture alone. Rings and streams exist only between startAudio() and
 * stop().
 */
#include "services/voice/voice_audio_engine.h"

#include "platform/audio_device.h"
#include "platform/paced_fake_audio_device.h"
#include "platform/portaudio_audio_device.h"

#include <QtCore/QMetaObject>
#include <QtCore/QPointer>

#include <boost/lockfree/spsc_queue.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <new>
#include <utility>

// A single-producer single-consumer ring of samples with its size fixed at
// run time.
struct VoiceSampleRing : boost::lockfree::spsc_queue<std::int16_t> {
    explicit VoiceSampleRing(std::size_t samples)
        : spsc_queue(samples)
        , capacity(samples)
    {
    }
    // Kept beside the queue so that playbackHoldsSound() can tell an empty ring: free space equal
    // to this number means no sound is left.
    const std::size_t capacity;
};

namespace {

QString audioEngineArgumentKey(const char *key)
{
    return QString::fromLatin1(key);
}

// The "pcm" byte array of a map argument, when that is what was given.
std::optional<QByteArray> audioEnginePcmArgument(const QVariant &arguments)
{
    if (arguments.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    const QVariant pcm = arguments.toMap().value(audioEngineArgumentKey("pcm"));
    if (pcm.typeId() != QMetaType::QByteArray)
        return std::nullopt;
    return pcm.toByteArray();
}

std::unique_ptr<VoiceSampleRing> allocateAudioEngineRing(std::size_t samples)
{
    try {
        return std::make_unique<VoiceSampleRing>(samples);
    } catch (const std::bad_alloc &) {
        // The caller reports the buffer it could not get.
        return nullptr;
    }
}

} // namespace

VoiceAudioEngine::VoiceAudioEngine(VoiceCallChannel &calls, VoiceAudioChannel &audio,
                                   std::unique_ptr<AudioDevice> device, EnvironmentMap environment)
    : m_calls(calls)
    , m_audio(audio)
    , m_device(std::move(device))
    , m_environment(std::move(environment))
{
    m_calls.setHandler([this](const QString &method, const QVariant &arguments, VoiceCallChannel::Reply reply) {
        handleMethodCall(method, arguments, std::move(reply));
    });
    m_audio.setStreamHandler({[this](VoiceAudioChannel::Sink sink) { onListen(std::move(sink)); },
                              [this] { onCancel(); }});
}

VoiceAudioEngine::~VoiceAudioEngine()
{
    // Detached first: a drain wait answered by stop() resumes the
    // application, which must not reach an engine being destroyed.
    m_calls.setHandler({});
    m_audio.setStreamHandler({});
    stop();
    m_sink = nullptr;
}

void VoiceAudioEngine::handleMethodCall(const QString &method, const QVariant &arguments,
                                        VoiceCallChannel::Reply reply)
{
    if (method == QStringLiteral("start")) {
        reply(VoiceCallAnswer::success());
    } else if (method == QStringLiteral("stop")) {
        stop();
        reply(VoiceCallAnswer::success());
    } else if (method == QStringLiteral("startAudio")) {
        const std::optional<QString> failure = startAudio();
        if (failure)
            reply(VoiceCallAnswer::error(QStringLiteral("audio_start_failed"), *failure));
        else
            reply(VoiceCallAnswer::success(buildStatusMap()));
    } else if (method == QStringLiteral("injectCaptureAudioForTest")) {
        reply(injectCaptureAudioForTest(arguments));
    } else if (method == QStringLiteral("stopAudio")) {
        stop();
        reply(VoiceCallAnswer::success());
    } else if (method == QStringLiteral("playAudio")) {
        reply(VoiceCallAnswer::success(playAudio(arguments)));
    } else if (method == QStringLiteral("flushPlayback")) {
        flushPlayback();
        reply(VoiceCallAnswer::success());
    } else if (method == QStringLiteral("pauseCapture")) {
        pauseCapture();
        reply(VoiceCallAnswer::success());
    } else if (method == QStringLiteral("resumeCapture")) {
        resumeCapture();
        reply(VoiceCallAnswer::success());
    } else if (method == QStringLiteral("waitPlaybackDrained")) {
        // The one call whose reply may be kept: while sound is left it is moved into
        // m_pendingDrain and answered by completePlaybackDrain(), stop() or a newer wait.
        waitPlaybackDrained(std::move(reply));
    } else if (method == QStringLiteral("setMuted")) {
        const QVariant muted = arguments.typeId() == QMetaType::QVariantMap
                                   ? arguments.toMap().value(audioEngineArgumentKey("muted"))
                                   : QVariant();
        // Anything but a true bool unmutes, a missing argument or the number 1 included.
        m_muted.store(muted.typeId() == QMetaType::Bool && muted.toBool());
        reply(VoiceCallAnswer::success());
    } else if (method == QStringLiteral("setSpeakerOn")) {
        reply(VoiceCallAnswer::success());
    } else {
        reply(VoiceCallAnswer::notImplemented());
    }
}

std::optional<QString> VoiceAudioEngine::startAudio()
{
    if (m_running.load())
        return std::nullopt;
    // This first failure returns directly, since nothing has been opened yet; the later ones go
    // through failed(), whose stop() frees whatever exists by then.
    m_captureRing = allocateAudioEngineRing(kCaptureRingSamples);
    if (!m_captureRing)
        return QStringLiteral("Cannot allocate the microphone buffer.");
    const auto failed = [this](const QString &text) {
        stop();
        return std::optional<QString>(text);
    };
    m_playbackRing = allocateAudioEngineRing(kPlaybackRingSamples);
    if (!m_playbackRing)
        return failed(QStringLiteral("Cannot allocate the playback buffer."));
    m_captureStream = m_device->openCapture(
        [this](const std::int16_t *samples, std::size_t frames) { onCaptureData(samples, frames); });
    if (!m_captureStream)
        return failed(QStringLiteral("Cannot open the default microphone."));
    m_playbackStream =
        m_device->openPlayback([this](std::int16_t *samples, std::size_t frames) { onPlaybackData(samples, frames); });
    if (!m_playbackStream)
        return failed(QStringLiteral("Cannot open the default speaker."));
    m_muted.store(false);
    m_paused.store(false);
    m_playbackDrained.store(true);
    m_drainNoticed.store(false);
    // Set before the pump and the streams start: the pump's loop ends at once when it reads false,
    // and both callbacks leave their rings alone until it is true.
    m_running.store(true);
    m_pump = std::thread([this] { pumpCapturedFrames(); });
    // The same text on every system: the application shows it as it is.
    if (!m_playbackStream->start() || !m_captureStream->start())
        return failed(QStringLiteral("Cannot start the Windows audio devices."));
    return std::nullopt;
}

void VoiceAudioEngine::stop()
{
    // The order matters. The flag and the wake-up let the pump leave its loop, the streams are
    // stopped, and join() waits for the pump; only then can the rings go, because the callbacks
    // and the pump read them without a lock. A failed startAudio() comes here half built, hence
    // the tests for null.
    m_running.store(false);
    m_captureDataReady.notify_all();
    if (m_captureStream)
        m_captureStream->stop();
    if (m_playbackStream)
        m_playbackStream->stop();
    if (m_pump.joinable())
        m_pump.join();
    m_captureStream.reset();
    m_playbackStream.reset();
    m_captureRing.reset();
    m_playbackRing.reset();
    clearFrameQueue();
    // Taken out of the member before it is answered, and last of all: the answer may run
    // application code that calls the engine again, which then finds it idle and cannot have the
    // same wait answered twice.
    if (VoiceCallChannel::Reply pending = std::exchange(m_pendingDrain, nullptr))
        pending(VoiceCallAnswer::success());
}

QVariantMap VoiceAudioEngine::buildStatusMap() const
{
    return {
        {QStringLiteral("running"), m_running.load()},
        {QStringLiteral("inputSampleRate"), qint32(kSampleRate)},
        {QStringLiteral("outputSampleRate"), qint32(kSampleRate)},
        {QStringLiteral("frameBytes"), qint32(kFrameBytes)},
        {QStringLiteral("halfDuplex"), true},
    };
}

void VoiceAudioEngine::onListen(VoiceAudioChannel::Sink sink)
{
    m_sink = std::move(sink);
}

void VoiceAudioEngine::onCancel()
{
    m_sink = nullptr;
}

void VoiceAudioEngine::onCaptureData(const std::int16_t *samples, std::size_t frames)
{
    if (!m_running.load() || m_paused.load())
        return;
    if (m_muted.load() || !samples || !m_captureRing)
        return;
    // What does not fit is dropped.
    m_captureRing->push(samples, frames);
    m_captureDataReady.notify_one();
}

void VoiceAudioEngine::onPlaybackData(std::int16_t *samples, std::size_t frames)
{
    if (!samples)
        return;
    // Silence first, so that a ring with too few samples still gives a full buffer: with 100
    // samples left for a request of 320, the last 220 stay zero.
    std::memset(samples, 0, frames * sizeof(std::int16_t));
    if (!m_running.load() || !m_playbackRing)
        return;
    m_playbackRing->pop(samples, frames);
    // At most one notice for each run of new sound.
    if (m_playbackRing->read_available() == 0 && !m_playbackDrained.exchange(true)) {
        // The exchange() above lets the first empty reading through alone; the next notice has to
        // wait until playAudio() clears m_playbackDrained. Without it a silent speaker would wake
        // the pump at every callback.
        m_drainNoticed.store(true);
        m_captureDataReady.notify_one();
    }
}

void VoiceAudioEngine::pumpCapturedFrames()
{
    std::array<std::int16_t, kFrameSamples> block{};
    while (m_running.load()) {
        {
            // Any wake-up ends the wait; a notification that comes while the
            // pump is busy is lost, and the time-out bounds what that costs.
            std::unique_lock lock(m_waitMutex);
            m_captureDataReady.wait_for(lock, std::chrono::milliseconds(20));
        }
        if (m_drainNoticed.exchange(false))
            QMetaObject::invokeMethod(this, [this] { completePlaybackDrain(); }, Qt::QueuedConnection);
        // Takes whole blocks until fewer than 320 samples are left: 1000 samples give three blocks
        // and leave 40 for the next round.
        while (m_running.load()) {
            if (m_paused.load() || !m_captureRing || m_captureRing->read_available() < kFrameSamples)
                break;
            // Held until the block is queued and its delivery posted. discardCapturedSound() takes
            // the same mutex to reset the ring and clears the queue afterwards, so a block read
            // before the pause cannot slip into the queue after the clearing. The pause is tested
            // again because it may have come while this thread waited for the lock.
            std::unique_lock readLock(m_captureReadMutex);
            if (m_paused.load() || m_captureRing->read_available() < kFrameSamples)
                break;
            if (m_captureRing->pop(block.data(), kFrameSamples) != kFrameSamples)
                break;
            {
                const std::lock_guard queueLock(m_queueMutex);
                // With 50 blocks waiting the new one is dropped, after it has left the ring: a
                // stalled event loop loses the newest sound and the queue stays bounded.
                if (m_frameQueue.size() < kFrameQueueLimit)
                    m_frameQueue.emplace_back(reinterpret_cast<const char *>(block.data()), qsizetype(kFrameBytes));
            }
            postDelivery();
        }
    }
}

void VoiceAudioEngine::postDelivery()
{
    if (!m_deliveryPending.exchange(true))
        QMetaObject::invokeMethod(this, [this] { deliverCapturedFrames(); }, Qt::QueuedConnection);
}

void VoiceAudioEngine::deliverCapturedFrames()
{
    // Cleared before the queue is taken: a block queued after this posts
    // again.
    m_deliveryPending.store(false);
    std::deque<QByteArray> blocks;
    {
        const std::lock_guard lock(m_queueMutex);
        blocks.swap(m_frameQueue);
    }
    if (!m_sink || m_paused.load() || m_muted.load())
        return;
    // A listener may cancel, pause or destroy the engine while it is given a
    // block.
    const VoiceAudioChannel::Sink sink = m_sink;
    // The copy above keeps the callable alive if the listener cancels from inside it; the QPointer
    // tells after each block whether the engine still exists.
    const QPointer<VoiceAudioEngine> self(this);
    for (const QByteArray &block : blocks) {
        sink(VoiceAudioChannel::Event{block});
        if (!self)
            return;
    }
}

// Runs on the thread that fills the ring. False without a ring, so a drain wait on an idle engine
// is answered at once.
bool VoiceAudioEngine::playbackHoldsSound() const
{
    // Asked on the writer's side of the ring, where the free space is exact.
    return m_playbackRing && m_playbackRing->write_available() < m_playbackRing->capacity;
}

void VoiceAudioEngine::completePlaybackDrain()
{
    // A notice travels through two threads, and playAudio() may have added sound meanwhile. The
    // wait then stays, and another notice comes the next time the ring runs empty.
    if (!m_pendingDrain || playbackHoldsSound())
        return;
    const VoiceCallChannel::Reply pending = std::exchange(m_pendingDrain, nullptr);
    pending(VoiceCallAnswer::success());
}

VoiceCallAnswer VoiceAudioEngine::injectCaptureAudioForTest(const QVariant &arguments)
{
    const std::optional<QString> mode =
        environmentValue(m_environment, QStringLiteral("KELVRA_HEADLESS_SMOKE_TEST"), hostPathStyle());
    if (!mode || mode->isEmpty() || mode->size() > 31
        || mode->compare(QStringLiteral("desktop_voice"), Qt::CaseInsensitive) != 0)
        return VoiceCallAnswer::error(QStringLiteral("forbidden"), QStringLiteral("Desktop voice test mode is not active."));
    const std::optional<QByteArray> pcm = audioEnginePcmArgument(arguments);
    if (!pcm || pcm->isEmpty() || pcm->size() > qsizetype(kFrameBytes) || pcm->size() % 2 != 0 || !m_sink)
        return VoiceCallAnswer::error(QStringLiteral("invalid_test_audio"),
                                      QStringLiteral("A subscribed 20 ms PCM frame is required."));
    const VoiceAudioChannel::Sink sink = m_sink;
    // Goes straight to the sink, past the ring, the queue and the paused and muted flags.
    sink(VoiceAudioChannel::Event{*pcm});
    return VoiceCallAnswer::success();
}

bool VoiceAudioEngine::playAudio(const QVariant &arguments)
{
    const std::optional<QByteArray> pcm = audioEnginePcmArgument(arguments);
    if (!pcm || pcm->isEmpty() || !m_running.load() || !m_playbackRing || pcm->size() % 2 != 0)
        return false;
    const std::size_t samples = std::size_t(pcm->size()) / 2;
    // All or nothing: this thread is the ring's only writer, so free space can only grow after the
    // test, and the pushes below fit. An empty ring takes 160000 samples, or 320000 bytes.
    if (m_playbackRing->write_available() < samples)
        return false;
    // Copied through an aligned buffer: the bytes need not be aligned for
    // samples.
    std::array<std::int16_t, 1024> chunk;
    const char *bytes = pcm->constData();
    std::size_t left = samples;
    while (left > 0) {
        // 5000 bytes are 2500 samples and go in as 1024, 1024 and 452.
        const std::size_t count = std::min(left, chunk.size());
        std::memcpy(chunk.data(), bytes, count * sizeof(std::int16_t));
        if (m_playbackRing->push(chunk.data(), count) != count)
            return false;
        bytes += count * sizeof(std::int16_t);
        left -= count;
    }
    // Cleared after the samples are in. Should the speaker have played them all already, its next
    // callback finds the ring empty and the flag false, and still raises the notice.
    m_playbackDrained.store(false);
    return true;
}

void VoiceAudioEngine::flushPlayback()
{
    if (!m_playbackRing)
        return;
    // The ring is reset only while its reader, the speaker, is stopped.
    if (m_playbackStream)
        m_playbackStream->stop();
    m_playbackRing->reset();
    m_playbackDrained.store(true);
    if (m_playbackStream && m_running.load())
        m_playbackStream->start();
    completePlaybackDrain();
}

void VoiceAudioEngine::pauseCapture()
{
    // Set before the discard, so that onCaptureData() and the pump already refuse sound while the
    // ring is emptied.
    m_paused.store(true);
    discardCapturedSound();
}

void VoiceAudioEngine::resumeCapture()
{
    // Resuming a running microphone also stops it first: the ring is reset
    // only while its writer is stopped.
    discardCapturedSound();
    m_paused.store(false);
    if (m_captureStream && m_running.load())
        m_captureStream->start();
}

void VoiceAudioEngine::discardCapturedSound()
{
    if (m_captureStream)
        m_captureStream->stop();
    {
        // Stopping the stream keeps the writer away, this mutex the reader; reset() needs both
        // gone. The mutex is released before clearFrameQueue() takes the queue's.
        const std::lock_guard lock(m_captureReadMutex);
        if (m_captureRing)
            m_captureRing->reset();
    }
    // Blocks read before now are as stale as the ring's sound.
    clearFrameQueue();
}

void VoiceAudioEngine::waitPlaybackDrained(VoiceCallChannel::Reply reply)
{
    if (!playbackHoldsSound()) {
        reply(VoiceCallAnswer::success());
        return;
    }
    // Stored before the older wait is answered: its answer resumes the
    // application, which may call again.
    const VoiceCallChannel::Reply older = std::exchange(m_pendingDrain, std::move(reply));
    if (older)
        older(VoiceCallAnswer::error(QStringLiteral("replaced"),
                                     QStringLiteral("A newer playback drain wait replaced this request.")));
}

void VoiceAudioEngine::clearFrameQueue()
{
    const std::lock_guard lock(m_queueMutex);
    m_frameQueue.clear();
}

std::unique_ptr<VoiceAudioEngine> createVoiceAudioEngine(VoiceCallChannel &calls, VoiceAudioChannel &audio,
                                                         const EnvironmentMap &environment)
{
    const std::optional<QString> choice =
        environmentValue(environment, QStringLiteral("TOVIRA_VOICE_AUDIO_DEVICE"), hostPathStyle());
    std::unique_ptr<AudioDevice> device;
    // The match is exact: "Fake", like any other value, selects PortAudio.
    if (choice && *choice == QStringLiteral("fake"))
        device = std::make_unique<PacedFakeAudioDevice>();
    else
        device = std::make_unique<PortAudioAudioDevice>();
    return std::make_unique<VoiceAudioEngine>(calls, audio, std::move(device), environment);
}
