/*
 * Checks VoiceCallPlatformService against an in-process engine reached through two channels.
 * Requests go from the service through the call channel into the recorded list, and the scripted
 * answer comes back as the task's value or error. Audio runs the other way: a test calls the
 * captured sink and the service hands the frame to its listeners. The channels are declared before
 * the service that uses them, so they still exist when it is destroyed.
 */
#include "services/voice/voice_call_platform_service.h"
#include "services/voice/voice_channels.h"

#include "support/event_loop.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct RecordedCall {
    QString method;
    QVariant arguments;
};

// An engine stand-in that records every call and answers with what the test
// set for that method (success without a value by default).
struct ScriptedVoiceEngine {
    VoiceCallChannel calls;
    VoiceAudioChannel audio;
    std::vector<RecordedCall> recorded;
    // Looked up at call time, so a test can change an answer between two calls of the same method.
    QMap<QString, VoiceCallAnswer> answers;
    VoiceAudioChannel::Sink sink;
    int listens = 0;

    ScriptedVoiceEngine()
    {
        calls.setHandler([this](const QString &method, const QVariant &arguments, VoiceCallChannel::Reply reply) {
            // Recording comes before the reply, so code resumed by the reply already finds the
            // call in the list.
            recorded.push_back({method, arguments});
            reply(answers.value(method, VoiceCallAnswer::success()));
        });
        audio.setStreamHandler({[this](VoiceAudioChannel::Sink next) {
                                    ++listens;
                                    sink = std::move(next);
                                },
                                [this] { sink = nullptr; }});
    }
};

EnvironmentMap voiceTestMode(const QString &value)
{
    return {{QStringLiteral("KELVRA_HEADLESS_SMOKE_TEST"), value}};
}

TEST(VoiceCallPlatformService, SendsEachMethodWithItsArguments)
{
    ScriptedVoiceEngine engine;
    VoiceCallPlatformService platform(engine.calls, engine.audio, {});
    const QByteArray pcm(640, '\x01');
    waitForTask(platform.start(QStringLiteral("Design review")));
    waitForTask(platform.setSpeakerOn());
    // Playback needs an explicit true, because the default success carries no value and counts as
    // refused.
    engine.answers.insert(QStringLiteral("playAudio"), VoiceCallAnswer::success(true));
    EXPECT_TRUE(waitForTask(platform.playAudio(pcm)));
    waitForTask(platform.setMuted(true));
    waitForTask(platform.pauseCapture());

    // This must be an ASSERT: with fewer entries, the indexing below would read past the end.
    ASSERT_EQ(engine.recorded.size(), 5u);
    EXPECT_EQ(engine.recorded[0].method, QStringLiteral("start"));
    EXPECT_EQ(engine.recorded[0].arguments.toMap().value(QStringLiteral("sessionName")).toString(),
              QStringLiteral("Design review"));
    EXPECT_EQ(engine.recorded[1].arguments.toMap().value(QStringLiteral("enabled")), QVariant(true));
    EXPECT_EQ(engine.recorded[2].arguments.toMap().value(QStringLiteral("pcm")).toByteArray(), pcm);
    EXPECT_EQ(engine.recorded[3].arguments.toMap().value(QStringLiteral("muted")), QVariant(true));
    EXPECT_EQ(engine.recorded[4].method, QStringLiteral("pauseCapture"));
}

TEST(VoiceCallPlatformService, ReadsLenientAnswersAndThrowsRefusals)
{
    ScriptedVoiceEngine engine;
    VoiceCallPlatformService platform(engine.calls, engine.audio, {});

    // An empty answer is an empty status map and a refused playback.
    EXPECT_TRUE(waitForTask(platform.startAudio()).isEmpty());
    EXPECT_FALSE(waitForTask(platform.playAudio(QByteArray(2, '\0'))));
    // QVariant would convert the text "true" to a true boolean, so the refusal below shows that
    // the value's type counts too.
    engine.answers.insert(QStringLiteral("playAudio"), VoiceCallAnswer::success(QStringLiteral("true")));
    EXPECT_FALSE(waitForTask(platform.playAudio(QByteArray(2, '\0'))));

    engine.answers.insert(QStringLiteral("startAudio"), VoiceCallAnswer::error(QStringLiteral("audio_start_failed"),
                                                                                QStringLiteral("Cannot open the default microphone.")));
    // The caller sees the answer's message, not its code "audio_start_failed".
    EXPECT_EQ(waitForError(platform.startAudio()), QStringLiteral("Cannot open the default microphone."));
    engine.answers.insert(QStringLiteral("flushPlayback"), VoiceCallAnswer::notImplemented());
    EXPECT_TRUE(waitForError(platform.flushPlayback()).has_value());

    // With no handler installed, a call has to end in an error instead of staying pending.
    VoiceCallChannel detached;
    VoiceAudioChannel silent;
    VoiceCallPlatformService alone(detached, silent, {});
    EXPECT_TRUE(waitForError(alone.stop()).has_value());
}

TEST(VoiceCallPlatformService, InjectsTestAudioOnlyInTheExactTestMode)
{
    struct Case {
        std::optional<QString> mode;
        bool sent;
    };
    // The refused rows are near misses: wrong case, a leading blank, another value. The mode is
    // therefore compared without trimming or case folding.
    const std::vector<Case> cases{
        {std::nullopt, false},
        {QStringLiteral("DESKTOP_VOICE"), false},
        {QStringLiteral(" desktop_voice"), false},
        {QStringLiteral("desktop_codex"), false},
        {QStringLiteral("desktop_voice"), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode.value_or(QStringLiteral("<unset>")).toStdString());
        ScriptedVoiceEngine engine;
        VoiceCallPlatformService platform(engine.calls, engine.audio, c.mode ? voiceTestMode(*c.mode) : EnvironmentMap{});
        const auto error = waitForError(platform.injectCaptureAudioForTest(QByteArray(640, '\0')));
        EXPECT_EQ(!error.has_value(), c.sent);
        if (!c.sent) {
            EXPECT_EQ(error, QStringLiteral("Desktop voice test mode is not active"));
        }
        // A refused injection must stop before the channel, so the engine records nothing.
        EXPECT_EQ(engine.recorded.size(), c.sent ? 1u : 0u);
    }
}

TEST(VoiceCallPlatformService, PassesOnlyByteFramesAndListensOnce)
{
    ScriptedVoiceEngine engine;
    // Held by pointer so that the service can be destroyed in mid-test, before the engine.
    auto platform = std::make_unique<VoiceCallPlatformService>(engine.calls, engine.audio, EnvironmentMap{});
    std::vector<QByteArray> frames;
    std::vector<QString> errors;
    auto frameListener = platform->audioFrames().listen([&](const QByteArray &frame) { frames.push_back(frame); });
    auto errorListener = platform->audioFrameErrors().listen([&](const QString &error) { errors.push_back(error); });
    // The frame and error listeners share one subscription to the engine's stream.
    EXPECT_EQ(engine.listens, 1);

    ASSERT_TRUE(engine.sink);
    engine.sink({QByteArray(640, '\x02')});
    // A value that is not bytes is dropped silently: it adds neither a frame nor an error below.
    engine.sink({QStringLiteral("not audio")});
    engine.sink({{}, true, QStringLiteral("device_lost"), QStringLiteral("The microphone went away.")});
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].size(), 640);
    EXPECT_EQ(errors, std::vector<QString>{QStringLiteral("The microphone went away.")});

    // The engine may keep a sink past the service; a late frame is dropped.
    auto sink = engine.sink;
    frameListener.cancel();
    errorListener.cancel();
    platform.reset();
    EXPECT_FALSE(engine.sink);
    // The copied sink is called after the service is gone, so it must not reach into the destroyed
    // object.
    sink({QByteArray(640, '\x03')});
}

} // namespace
