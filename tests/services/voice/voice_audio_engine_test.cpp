/*
 * Exercises the voice engine through its method channel, with a fake device whose microphone and
 * speaker the test drives by hand. Captured samples pass through the engine's ring, are cut into
 * frames of 320 samples (640 bytes, 20 ms at 16000 Hz) and reach the listener of the audio channel
 * by way of the event loop. Played sound goes the other way, from playAudio into a ring that the
 * speaker pulls from. Tests therefore wait for events before looking at them, and tell sounds
 * apart by their sample numbers. The last test uses the paced fake device instead, which runs by
 * itself.
 */
#include "services/voice/voice_audio_engine.h"

#include "services/voice/voice_channels.h"
#include "support/event_loop.h"
#include "support/fake_audio_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Samples numbered from first on, so a frame tells which sound it carries.
std::vector<std::int16_t> engineTestSamples(int first, std::size_t count)
{
    // Numbers beyond 32767 wrap around in 16 bits, so 32768 becomes -32768. The longest sounds
    // here do wrap, and comparisons still hold because both sides come from this function.
    std::vector<std::int16_t> samples(count);
    for (std::size_t i = 0; i < count; ++i)
        samples[i] = std::int16_t(first + int(i));
    return samples;
}

std::int16_t engineTestFirstSample(const QByteArray &frame)
{
    // Copied byte by byte because the frame's bytes need not be aligned for a 16-bit read. The
    // frame must hold at least two bytes.
    std::int16_t sample = 0;
    std::memcpy(&sample, frame.constData(), sizeof sample);
    return sample;
}

QByteArray engineTestPcm(const std::vector<std::int16_t> &samples)
{
    // Two bytes per sample in the machine's own byte order. The array gets its own copy, so the
    // vector may go away.
    return QByteArray(reinterpret_cast<const char *>(samples.data()), qsizetype(samples.size() * 2));
}

QVariantMap engineTestPcmArguments(const QByteArray &pcm)
{
    return {{QStringLiteral("pcm"), pcm}};
}

// The engine on a hand-driven device, its two channels, and the events that
// reached the application's sink.
class VoiceAudioEngineTest : public ::testing::Test {
protected:
    // The engine takes ownership of the device and the fixture keeps a bare pointer to steer it.
    // That pointer is good only as long as the engine lives.
    explicit VoiceAudioEngineTest(EnvironmentMap environment = {})
    {
        auto owned = std::make_unique<FakeAudioDevice>();
        device = owned.get();
        engine = std::make_unique<VoiceAudioEngine>(calls, audio, std::move(owned), std::move(environment));
    }

    // Runs the event loop until the method has answered, so queued frames may be delivered to the
    // listener along the way.
    VoiceCallAnswer call(const QString &method, const QVariant &arguments = {})
    {
        return waitForTask(calls.invoke(method, arguments));
    }

    // Started without running the event loop, so queued deliveries stay
    // queued until the test waits.
    std::shared_ptr<detail::TaskOutcome<VoiceCallAnswer>> startCall(const QString &method,
                                                                    const QVariant &arguments = {})
    {
        return startTask(calls.invoke(method, arguments));
    }

    void listen()
    {
        audio.listen([this](const VoiceAudioChannel::Event &event) { events.push_back(event.value.toByteArray()); });
    }

    // Listens before starting, so the first frame already has a listener. A failed assertion ends
    // just this helper; the calling test goes on.
    void startListening()
    {
        listen();
        ASSERT_TRUE(call(QStringLiteral("startAudio")).isSuccess());
    }

    // Returns as soon as enough events are there, but more may have come. Tests that need an exact
    // number check it separately.
    bool waitForEvents(std::size_t count)
    {
        return waitUntil([&] { return events.size() >= count; });
    }

    // The engine was given both channels, so they are declared before it and destroyed after it.
    VoiceCallChannel calls;
    VoiceAudioChannel audio;
    FakeAudioDevice *device = nullptr;
    std::unique_ptr<VoiceAudioEngine> engine;
    std::vector<QByteArray> events;
};

TEST_F(VoiceAudioEngineTest, CapturedSoundArrivesAsWholeFramesInOrder)
{
    startListening();
    // 25 frames and a half, pushed from a thread of its own in pieces that
    // do not line up with frames, as a device with another period would.
    std::thread microphone([this] {
        // 8160 samples in pieces of 100 make 81 full pushes and one of 60. A frame has 320
        // samples, so the fourth push, samples 300 to 399, already spans two frames.
        const std::vector<std::int16_t> sound = engineTestSamples(0, 25 * 320 + 160);
        for (std::size_t at = 0; at < sound.size(); at += 100)
            device->pushCapture(sound.data() + at, std::min<std::size_t>(100, sound.size() - at));
    });
    // The event loop stands still until the thread has ended, so all 25 frames have to wait in
    // order without one being dropped or the push blocking.
    microphone.join();
    ASSERT_TRUE(waitForEvents(25));
    for (std::size_t i = 0; i < events.size(); ++i) {
        ASSERT_EQ(events[i].size(), 640);
        // Frame i must start at sample i * 320. A lost, repeated or shifted sample shows up as a
        // mismatch here.
        EXPECT_EQ(events[i], engineTestPcm(engineTestSamples(int(i) * 320, 320))) << "frame " << i;
    }

    // The half frame waits for the rest of its sound.
    device->pushCapture(engineTestSamples(25 * 320 + 160, 160));
    ASSERT_TRUE(waitForEvents(26));
    // Half of this frame, samples 8000 to 8159, came from the microphone thread and the other half
    // from the push above. The two join without a gap.
    EXPECT_EQ(events[25], engineTestPcm(engineTestSamples(25 * 320, 320)));
    EXPECT_EQ(events.size(), 26u);
}

TEST_F(VoiceAudioEngineTest, StartAnswersTheStatusMapAndASecondStartOpensNothing)
{
    // The frame size follows from the rate: 20 ms at 16000 Hz are 320 samples of two bytes, thus
    // 640 bytes.
    const QVariantMap expected{{QStringLiteral("running"), true},
                               {QStringLiteral("inputSampleRate"), 16000},
                               {QStringLiteral("outputSampleRate"), 16000},
                               {QStringLiteral("frameBytes"), 640},
                               {QStringLiteral("halfDuplex"), true}};
    // The second round must give the same answer while the open counters below stay at one.
    for (int round = 0; round < 2; ++round) {
        const VoiceCallAnswer answer = call(QStringLiteral("startAudio"));
        ASSERT_TRUE(answer.isSuccess());
        EXPECT_EQ(answer.value().toMap(), expected);
    }
    EXPECT_EQ(device->captureOpens(), 1);
    EXPECT_EQ(device->playbackOpens(), 1);
    EXPECT_TRUE(device->captureRunning());
    EXPECT_TRUE(device->playbackRunning());
    // Nothing was opened by the methods that change nothing.
    ASSERT_TRUE(call(QStringLiteral("stopAudio")).isSuccess());
    EXPECT_FALSE(device->captureOpen());
    EXPECT_FALSE(device->playbackOpen());
    EXPECT_FALSE(engine->isRunning());
}

TEST_F(VoiceAudioEngineTest, MethodsOutsideTheTableAreNotImplementedAndNeutralOnesChangeNothing)
{
    EXPECT_EQ(call(QStringLiteral("startRecording")).kind(), VoiceCallAnswer::Kind::notImplemented);
    // Method names are matched with their case, so a capital S makes this an unknown method and
    // not a start.
    EXPECT_EQ(call(QStringLiteral("StartAudio")).kind(), VoiceCallAnswer::Kind::notImplemented);
    // Accepted as a success without touching the device, as the open counters at the end confirm.
    // The microphone and speaker belong to startAudio.
    EXPECT_TRUE(call(QStringLiteral("start"), QVariantMap{{QStringLiteral("sessionName"), QStringLiteral("s")}})
                    .isSuccess());
    EXPECT_TRUE(call(QStringLiteral("setSpeakerOn"), QVariantMap{{QStringLiteral("enabled"), false}}).isSuccess());
    // Idle methods answer without opening anything.
    for (const char *method : {"stop", "stopAudio", "flushPlayback", "pauseCapture", "resumeCapture"})
        EXPECT_TRUE(call(QString::fromLatin1(method)).isSuccess()) << method;
    EXPECT_EQ(device->captureOpens(), 0);
    EXPECT_EQ(device->playbackOpens(), 0);
    EXPECT_FALSE(engine->isRunning());
}

struct EngineStartFailureCase {
    const char *name;
    // Faults are named after the device call that is to fail; those not set keep working.
    FakeAudioDevice::Faults faults;
    const char *text;
};

class VoiceAudioEngineStartFailure : public VoiceAudioEngineTest,
                                     public ::testing::WithParamInterface<EngineStartFailureCase> {};

// A start that fails at any of the four steps must undo what came before it and leave an engine
// that can be started again.
TEST_P(VoiceAudioEngineStartFailure, AnswersTheTextAndIsIdleAgain)
{
    device->faults() = GetParam().faults;
    const VoiceCallAnswer answer = call(QStringLiteral("startAudio"));
    ASSERT_EQ(answer.kind(), VoiceCallAnswer::Kind::error);
    EXPECT_EQ(answer.errorCode(), QStringLiteral("audio_start_failed"));
    EXPECT_EQ(answer.errorMessage(), QString::fromUtf8(GetParam().text));
    EXPECT_FALSE(answer.value().isValid());

    EXPECT_FALSE(engine->isRunning());
    // Both halves are checked whichever step failed, because a speaker fault must not leave the
    // microphone open, nor the reverse.
    EXPECT_FALSE(device->captureOpen());
    EXPECT_FALSE(device->playbackOpen());
    // Sound is refused after a failed start just as before a first one. It would otherwise lie in
    // the ring and come out at the next start.
    EXPECT_EQ(call(QStringLiteral("playAudio"), engineTestPcmArguments(QByteArray(640, '\1'))).value(), QVariant(false));

    // Idle means whole: once the device behaves, a start succeeds.
    device->faults() = {};
    EXPECT_TRUE(call(QStringLiteral("startAudio")).isSuccess());
    EXPECT_TRUE(engine->isRunning());
}

// Each row breaks one step. Opening has a text for each side, while both failures to start share
// one, so the answer does not tell which side it was. The names become part of the test names and
// must therefore be free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Steps, VoiceAudioEngineStartFailure,
    ::testing::Values(
        EngineStartFailureCase{"openMicrophone", {.openCapture = true}, "Cannot open the default microphone."},
        EngineStartFailureCase{"openSpeaker", {.openPlayback = true}, "Cannot open the default speaker."},
        EngineStartFailureCase{"startSpeaker", {.startPlayback = true}, "Cannot start the Windows audio devices."},
        EngineStartFailureCase{"startMicrophone", {.startCapture = true}, "Cannot start the Windows audio devices."}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(VoiceAudioEngineTest, PlaysWhatFitsAndRefusesTheRestWithoutPlayingIt)
{
    // Before the start nothing is taken.
    EXPECT_EQ(call(QStringLiteral("playAudio"), engineTestPcmArguments(QByteArray(640, '\1'))).value(), QVariant(false));
    ASSERT_TRUE(call(QStringLiteral("startAudio")).isSuccess());

    struct Refused {
        const char *name;
        QVariant arguments;
    };
    // Three bytes end in half a sample, and 320002 bytes are one sample more than the ring can
    // hold. Base64-like text is not decoded, and bare bytes without the map around them do not
    // count as arguments.
    const Refused refused[] = {
        {"odd byte count", engineTestPcmArguments(QByteArray(3, '\1'))},
        {"more than the ring holds", engineTestPcmArguments(QByteArray(320002, '\1'))},
        {"empty", engineTestPcmArguments(QByteArray())},
        {"pcm as text", QVariantMap{{QStringLiteral("pcm"), QStringLiteral("AAAA")}}},
        {"no map", QVariant(QByteArray(640, '\1'))},
        {"no arguments", QVariant()},
    };
    for (const Refused &row : refused) {
        // A refusal is an ordinary answer with the value false, not an error, so a caller has to
        // look at the value. An oversized sound is refused whole; no part of it is played.
        const VoiceCallAnswer answer = call(QStringLiteral("playAudio"), row.arguments);
        EXPECT_TRUE(answer.isSuccess()) << row.name;
        EXPECT_EQ(answer.value(), QVariant(false)) << row.name;
    }
    // The speaker got silence only, filled over what was in its buffer.
    EXPECT_EQ(device->pullPlayback(320), std::vector<std::int16_t>(320, 0));

    // Exactly the ring's size fits; one sample more does not.
    const QByteArray sound = engineTestPcm(engineTestSamples(1, 160000));
    // 160000 samples fill the 320000 bytes of the ring, ten seconds of sound at 16000 Hz.
    EXPECT_EQ(call(QStringLiteral("playAudio"), engineTestPcmArguments(sound)).value(), QVariant(true));
    EXPECT_EQ(call(QStringLiteral("playAudio"), engineTestPcmArguments(QByteArray(2, '\1'))).value(), QVariant(false));
    // Taking 500 samples makes room again for the small sound below.
    EXPECT_EQ(device->pullPlayback(500), engineTestSamples(1, 500));
    // A buffer at an odd address still plays sample by sample.
    const QByteArray shifted = QByteArray(1, '\0') + engineTestPcm(engineTestSamples(7, 3));
    // This array points into the shifted one instead of copying it, so the latter must stay alive.
    // Starting one byte in is what moves the samples off their usual alignment.
    const QByteArray unaligned = QByteArray::fromRawData(shifted.constData() + 1, 6);
    EXPECT_EQ(call(QStringLiteral("playAudio"), engineTestPcmArguments(unaligned)).value(), QVariant(true));
    // 159500 samples of the long sound remain, so the three new ones sit at 159500 to 159502.
    // Silence fills the last 497 places of the pull.
    const std::vector<std::int16_t> rest = device->pullPlayback(160000);
    ASSERT_EQ(rest.size(), 160000u);
    EXPECT_EQ(std::vector<std::int16_t>(rest.begin() + 159500, rest.begin() + 159503), engineTestSamples(7, 3));
    EXPECT_EQ(std::vector<std::int16_t>(rest.begin() + 159503, rest.end()), std::vector<std::int16_t>(497, 0));
}

TEST_F(VoiceAudioEngineTest, DrainWaitsAreAnsweredWhenTheSpeakerRunsDryAndAnOlderOneIsReplaced)
{
    // Nothing to play, before and after the start: answered at once.
    EXPECT_TRUE(startCall(QStringLiteral("waitPlaybackDrained"))->done);
    ASSERT_TRUE(call(QStringLiteral("startAudio")).isSuccess());
    EXPECT_TRUE(startCall(QStringLiteral("waitPlaybackDrained"))->done);

    // 640 samples are two pulls of 320, which gives a point halfway where the wait must still be
    // open.
    ASSERT_EQ(call(QStringLiteral("playAudio"), engineTestPcmArguments(engineTestPcm(engineTestSamples(1, 640)))).value(),
              QVariant(true));
    const auto first = startCall(QStringLiteral("waitPlaybackDrained"));
    const auto second = startCall(QStringLiteral("waitPlaybackDrained"));
    // Only one drain wait can be pending. The newer call ends the older one on the spot, with an
    // error, so that its caller does not hang.
    ASSERT_TRUE(first->done);
    EXPECT_EQ(first->value->kind(), VoiceCallAnswer::Kind::error);
    EXPECT_EQ(first->value->errorCode(), QStringLiteral("replaced"));
    EXPECT_EQ(first->value->errorMessage(), QStringLiteral("A newer playback drain wait replaced this request."));

    // Half played: still waiting.
    EXPECT_EQ(device->pullPlayback(320), engineTestSamples(1, 320));
    // Lets queued notices arrive first, so an answer given too early would be caught by the next
    // line.
    drainEvents();
    EXPECT_FALSE(second->done);
    EXPECT_EQ(device->pullPlayback(320), engineTestSamples(321, 320));
    // The last sample has been pulled by now, but the answer may need the event loop to get
    // through, hence the wait.
    ASSERT_TRUE(waitUntil([&] { return second->done; }));
    EXPECT_TRUE(second->value->isSuccess());
    EXPECT_FALSE(second->value->value().isValid());
}

// Whoever waits for the drain must get an answer even when the sound will not be heard to its end.
// Each of the three ways to lose it counts as a success.
TEST_F(VoiceAudioEngineTest, StopFlushAndDestructionAnswerAPendingDrainWait)
{
    const QByteArray sound = engineTestPcm(engineTestSamples(1, 320));
    // Nothing pulls from the speaker here, so the wait stays open until the test acts. The lambda
    // returns a value, which rules out the ASSERT macros inside it.
    const auto playAndWait = [&] {
        EXPECT_EQ(call(QStringLiteral("playAudio"), engineTestPcmArguments(sound)).value(), QVariant(true));
        auto wait = startCall(QStringLiteral("waitPlaybackDrained"));
        EXPECT_FALSE(wait->done);
        return wait;
    };
    ASSERT_TRUE(call(QStringLiteral("startAudio")).isSuccess());
    auto wait = playAndWait();
    ASSERT_TRUE(call(QStringLiteral("flushPlayback")).isSuccess());
    ASSERT_TRUE(wait->done);
    EXPECT_TRUE(wait->value->isSuccess());
    // Flushed sound is not played, and the speaker runs again.
    EXPECT_EQ(device->pullPlayback(320), std::vector<std::int16_t>(320, 0));

    wait = playAndWait();
    ASSERT_TRUE(call(QStringLiteral("stopAudio")).isSuccess());
    ASSERT_TRUE(wait->done);
    EXPECT_TRUE(wait->value->isSuccess());

    ASSERT_TRUE(call(QStringLiteral("startAudio")).isSuccess());
    wait = playAndWait();
    // The device goes with the engine, so the pointer is cleared. The next check runs no event
    // loop: the destructor itself must have answered.
    engine.reset();
    device = nullptr;
    ASSERT_TRUE(wait->done);
    EXPECT_TRUE(wait->value->isSuccess());
}

struct EngineInjectCase {
    const char *name;
    // No value means the variable is not set at all, which is a case of its own beside the empty
    // text.
    std::optional<const char *> mode;
    QVariant arguments;
    bool listening;
    const char *code; // empty: success
};

QVariant engineTestInjectedPcm(int bytes)
{
    return engineTestPcmArguments(QByteArray(bytes, '\7'));
}

// Does not use the fixture above because the environment is handed to the engine when it is built
// and differs from row to row.
class VoiceAudioEngineInject : public ::testing::TestWithParam<EngineInjectCase> {};

TEST_P(VoiceAudioEngineInject, PassesOnlyAListenedFrameInTestMode)
{
    const EngineInjectCase &row = GetParam();
    EnvironmentMap environment;
    if (row.mode)
        environment.insert(QStringLiteral("KELVRA_HEADLESS_SMOKE_TEST"), QString::fromUtf8(*row.mode));
    VoiceCallChannel calls;
    VoiceAudioChannel audio;
    VoiceAudioEngine engine(calls, audio, std::make_unique<FakeAudioDevice>(), environment);
    std::vector<QByteArray> events;
    if (row.listening)
        audio.listen([&](const VoiceAudioChannel::Event &event) { events.push_back(event.value.toByteArray()); });

    // Not started: injection works whether the engine runs or not.
    const VoiceCallAnswer answer =
        waitForTask(calls.invoke(QStringLiteral("injectCaptureAudioForTest"), row.arguments));
    const QString code = QString::fromUtf8(row.code);
    if (code.isEmpty()) {
        EXPECT_TRUE(answer.isSuccess());
        ASSERT_EQ(events.size(), 1u);
        // The listener must get the very bytes that were injected, as one event, even when they
        // are shorter than a captured frame.
        EXPECT_EQ(QVariant(events[0]), row.arguments.toMap().value(QStringLiteral("pcm")));
        return;
    }
    // Two codes tell the refusals apart: "forbidden" for the mode and "invalid_test_audio" for the
    // frame or a missing listener. Each has one fixed text.
    EXPECT_EQ(answer.errorCode(), code);
    EXPECT_EQ(answer.errorMessage(), code == QStringLiteral("forbidden")
                                         ? QStringLiteral("Desktop voice test mode is not active.")
                                         : QStringLiteral("A subscribed 20 ms PCM frame is required."));
    EXPECT_TRUE(events.empty());
}

// The mode is compared without regard to case but otherwise exactly: a leading space or the right
// word at the start of a longer one does not open the gate. With the gate open, 2 and 640 bytes
// pass, while 0, 639 and 641 do not.
INSTANTIATE_TEST_SUITE_P(
    Gate, VoiceAudioEngineInject,
    ::testing::Values(
        EngineInjectCase{"unset", std::nullopt, engineTestInjectedPcm(640), true, "forbidden"},
        EngineInjectCase{"empty", "", engineTestInjectedPcm(640), true, "forbidden"},
        EngineInjectCase{"otherMode", "desktop_stream", engineTestInjectedPcm(640), true, "forbidden"},
        EngineInjectCase{"padded", " desktop_voice", engineTestInjectedPcm(640), true, "forbidden"},
        EngineInjectCase{"tooLong", "desktop_voicedesktop_voicedesktop", engineTestInjectedPcm(640), true, "forbidden"},
        EngineInjectCase{"bytes641", "Desktop_VOICE", engineTestInjectedPcm(641), true, "invalid_test_audio"},
        EngineInjectCase{"bytes639", "Desktop_VOICE", engineTestInjectedPcm(639), true, "invalid_test_audio"},
        EngineInjectCase{"bytes0", "Desktop_VOICE", engineTestInjectedPcm(0), true, "invalid_test_audio"},
        EngineInjectCase{"noListener", "Desktop_VOICE", engineTestInjectedPcm(640), false, "invalid_test_audio"},
        EngineInjectCase{"pcmAsList", "desktop_voice", QVariantMap{{QStringLiteral("pcm"), QVariantList{1, 2}}}, true,
                   "invalid_test_audio"},
        EngineInjectCase{"noMap", "desktop_voice", QVariant(QByteArray(640, '\1')), true, "invalid_test_audio"},
        EngineInjectCase{"frame640MixedCase", "Desktop_VOICE", engineTestInjectedPcm(640), true, ""},
        EngineInjectCase{"twoBytes", "desktop_voice", engineTestInjectedPcm(2), true, ""}),
    [](const auto &info) { return std::string(info.param.name); });

// Sends a numbered probe frame under each form of the argument, then unmutes and sends a marker
// frame. Whichever of the two arrives first tells whether the probe was dropped.
TEST_F(VoiceAudioEngineTest, MutedDropsCaptureUntilUnmutedAndOnlyTheBoolTrueMutes)
{
    startListening();
    struct MuteCase {
        const char *name;
        QVariant arguments;
        bool mutes;
    };
    const MuteCase cases[] = {
        {"true", QVariantMap{{QStringLiteral("muted"), true}}, true},
        {"no arguments", QVariant(), false},
        {"text true", QVariantMap{{QStringLiteral("muted"), QStringLiteral("true")}}, false},
        {"integer 1", QVariantMap{{QStringLiteral("muted"), 1}}, false},
        {"false", QVariantMap{{QStringLiteral("muted"), false}}, false},
    };
    // Grows by 1000 per frame so that no two share a first sample: the first row uses 0 and 1000,
    // the second 2000 and 3000.
    int next = 0;
    for (const MuteCase &row : cases) {
        SCOPED_TRACE(row.name);
        // Muting beforehand makes the other rows meaningful. An argument that is not the bool true
        // has to lift the mute, not merely leave things as they were.
        ASSERT_TRUE(call(QStringLiteral("setMuted"), QVariantMap{{QStringLiteral("muted"), true}}).isSuccess());
        ASSERT_TRUE(call(QStringLiteral("setMuted"), row.arguments).isSuccess());
        events.clear();
        const int probe = next;
        ASSERT_TRUE(device->pushCapture(engineTestSamples(probe, 320)));
        next += 1000;
        // Unmute to get a marker through: when the probe was dropped, the
        // marker is the first event.
        ASSERT_TRUE(call(QStringLiteral("setMuted"), QVariantMap{{QStringLiteral("muted"), false}}).isSuccess());
        ASSERT_TRUE(device->pushCapture(engineTestSamples(next, 320)));
        // Waiting for the marker at the end of the list ensures that a probe which got through has
        // arrived as well.
        ASSERT_TRUE(waitUntil([&] { return !events.empty() && engineTestFirstSample(events.back()) == next; }));
        EXPECT_EQ(engineTestFirstSample(events.front()), row.mutes ? next : probe);
        next += 1000;
    }
    // Muting drops sound inside the engine and leaves the microphone running, unlike pauseCapture,
    // which stops it.
    EXPECT_TRUE(device->captureRunning());
}

TEST_F(VoiceAudioEngineTest, PauseDiscardsCapturedSoundAndResumeDeliversOnlyNewerFrames)
{
    startListening();
    // Repeated because the timing decides how far the stale sound has got when the pause comes,
    // and the result must be the same wherever it is.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        events.clear();
        // Stale sound: some of it may already wait in the frame queue,
        // some still in the ring; a partial frame stays in the ring.
        ASSERT_TRUE(device->pushCapture(engineTestSamples(1000, 320 * 3 + 100)));
        ASSERT_TRUE(call(QStringLiteral("pauseCapture")).isSuccess());
        EXPECT_FALSE(device->captureRunning());
        // The stopped device takes no sound, so the samples from 2000 on must not turn up later.
        EXPECT_FALSE(device->pushCapture(engineTestSamples(2000, 320)));
        ASSERT_TRUE(call(QStringLiteral("resumeCapture")).isSuccess());
        ASSERT_TRUE(device->pushCapture(engineTestSamples(3000, 320)));
        ASSERT_TRUE(waitForEvents(1));
        // The first event starts at exactly 3000. Old frames left in the queue would start near
        // 1000, and the 100 leftover samples would shift this frame's beginning.
        EXPECT_EQ(events.front(), engineTestPcm(engineTestSamples(3000, 320)));
    }
    // Resuming a running microphone also starts from fresh sound.
    events.clear();
    // 100 samples are less than a frame, so they stay in the ring. If the resume kept them, the
    // next frame would hold them followed by 220 samples from 5000 on.
    ASSERT_TRUE(device->pushCapture(engineTestSamples(4000, 100)));
    ASSERT_TRUE(call(QStringLiteral("resumeCapture")).isSuccess());
    ASSERT_TRUE(device->pushCapture(engineTestSamples(5000, 320)));
    ASSERT_TRUE(waitForEvents(1));
    EXPECT_EQ(events.front(), engineTestPcm(engineTestSamples(5000, 320)));
}

TEST_F(VoiceAudioEngineTest, OnlyTheNewestListenerGetsFrames)
{
    std::vector<QByteArray> older;
    // Registered first and then displaced by the fixture's own listener. Frames go to one
    // listener, not to both.
    audio.listen([&](const VoiceAudioChannel::Event &event) { older.push_back(event.value.toByteArray()); });
    startListening();
    ASSERT_TRUE(device->pushCapture(engineTestSamples(0, 320)));
    ASSERT_TRUE(waitForEvents(1));
    EXPECT_TRUE(older.empty());
}

// Pause and resume (and flushes) from the event loop while a microphone
// thread pushes and a speaker thread pulls without pause: the rings are
// reset only while their device is stopped, which the sanitizer builds
// check.
TEST_F(VoiceAudioEngineTest, PauseAndResumeWhileTheDevicesRunHoldUp)
{
    startListening();
    // Ends both device threads. It is atomic because this thread writes it while the other two
    // read it.
    std::atomic<bool> done{false};
    std::thread microphone([&] {
        const std::vector<std::int16_t> sound = engineTestSamples(0, 160);
        while (!done.load()) {
            device->pushCapture(sound);
            std::this_thread::yield();
        }
    });
    std::thread speaker([&] {
        while (!done.load()) {
            device->pullPlayback(320);
            std::this_thread::yield();
        }
    });
    // Expectations only until the threads are joined: a failed assertion
    // would leave them running.
    const QByteArray sound = engineTestPcm(engineTestSamples(0, 640));
    for (int round = 0; round < 300; ++round) {
        EXPECT_TRUE(call(QStringLiteral("pauseCapture")).isSuccess());
        // Only success is checked, not the value: whether the sound fits depends on how fast the
        // speaker thread has been pulling.
        EXPECT_TRUE(call(QStringLiteral("playAudio"), engineTestPcmArguments(sound)).isSuccess());
        EXPECT_TRUE(call(QStringLiteral("resumeCapture")).isSuccess());
        // Flushing in one round of ten lets sound gather in the ring between flushes, so that the
        // speaker usually has something to pull.
        if (round % 10 == 0) {
            EXPECT_TRUE(call(QStringLiteral("flushPlayback")).isSuccess());
        }
        // Delivers the frames queued in this round so that they do not pile up over 300 rounds.
        drainEvents();
    }
    // Frames still flow after all of it.
    events.clear();
    // The last round ended with a resume and the microphone thread is still pushing, so new frames
    // must come without further help.
    EXPECT_TRUE(waitForEvents(3));
    for (const QByteArray &frame : events)
        EXPECT_EQ(frame.size(), 640);
    // Must precede the joins, since both threads loop until they see it.
    done.store(true);
    microphone.join();
    speaker.join();
    ASSERT_TRUE(call(QStringLiteral("stopAudio")).isSuccess());
}

} // namespace

namespace {

// The paced fake device the environment asks for runs at the real rate on
// threads of its own: silence arrives as frames and played sound drains.
TEST(HeadlessVoiceAudioEngine, DeliversSilenceAndDrainsWhatItPlays)
{
    VoiceCallChannel calls;
    VoiceAudioChannel audio;
    const EnvironmentMap fakeDevice{{QStringLiteral("TOVIRA_VOICE_AUDIO_DEVICE"), QStringLiteral("fake")}};
    // The environment entry makes the factory choose the paced device, so the test has no handle
    // to push or pull with and can only wait.
    const std::unique_ptr<VoiceAudioEngine> engine = createVoiceAudioEngine(calls, audio, fakeDevice);
    std::vector<QByteArray> events;
    audio.listen([&](const VoiceAudioChannel::Event &event) { events.push_back(event.value.toByteArray()); });
    ASSERT_TRUE(waitForTask(calls.invoke(QStringLiteral("startAudio"))).isSuccess());
    // Three frames are about 60 ms of real time.
    ASSERT_TRUE(waitUntil([&] { return events.size() >= 3; }));
    EXPECT_EQ(events[0], QByteArray(640, '\0'));

    // 1280 bytes are 640 samples, or 40 ms. The drain wait below can end only if the device pulls
    // them on its own thread.
    const QVariantMap sound{{QStringLiteral("pcm"), QByteArray(1280, '\1')}};
    ASSERT_EQ(waitForTask(calls.invoke(QStringLiteral("playAudio"), sound)).value(), QVariant(true));
    EXPECT_TRUE(waitForTask(calls.invoke(QStringLiteral("waitPlaybackDrained"))).isSuccess());
    EXPECT_TRUE(waitForTask(calls.invoke(QStringLiteral("stopAudio"))).isSuccess());
}

} // namespace
