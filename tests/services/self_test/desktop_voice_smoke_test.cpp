/*
 * Runs the desktop voice self-test from start to result without a sound device or real time. A rig
 * joins a fake cloud, a scripted call and a scripted audio engine on one virtual clock, and its
 * helpers carry a run forward in stages: toTranscriptWait, then toAudioWait, then toReplyPolls,
 * where a later helper calls the one before it. Failure cases stop at the helper before the stage
 * they break, and finish() drives the rest and hands back the result. Choosing a session and
 * checking the speech audio are tested directly, and the last test swaps the fake cloud for a
 * development cloud process.
 */
#include "services/self_test/desktop_voice_smoke.h"

#include "core/errors.h"
#include "core/virtual_clock.h"
#include "devcloud/fake_cloud.h"
#include "services/cloud/api_service.h"
#include "services/voice/voice_call_platform_service.h"
#include "services/voice/voice_channels.h"
#include "support/dev_cloud_process.h"
#include "support/event_loop.h"
#include "support/json_fixture.h"
#include "support/scripted_voice_call.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

// The rig's default token. One failure case publishes it inside an error text, so it has to be a
// string that can be told apart from the words around it.
const QString kVoiceSmokeAccessToken = QStringLiteral("access-secret-7f3a");
// Five characters that take three UTF-8 bytes apiece, so a count of 5 cannot be confused with the
// 15 bytes.
const QString kVoiceSmokeTranscript = QStringLiteral("你好世界啊");
// Silent frames after the speech. A 640-byte frame of 16 kHz mono 16-bit audio lasts 640 / 32000 s
// = 20 ms, so 50 of them make one second.
constexpr int kVoiceSmokeSilence = 50;

// The engine's side of the two voice channels: every call is recorded and
// answered with success, and injected audio comes back on the microphone
// stream as the engine's capture would deliver it.
struct VoiceSmokeEngineScript {
    VoiceCallChannel calls;
    VoiceAudioChannel audio;
    QStringList methods;
    QList<QByteArray> injected;
    VoiceAudioChannel::Sink sink;

    VoiceSmokeEngineScript()
    {
        // Both handlers capture this, so the script must stay at one address for as long as the
        // channels can call it.
        calls.setHandler([this](const QString &method, const QVariant &arguments, VoiceCallChannel::Reply reply) {
            methods << method;
            if (method == QLatin1String("injectCaptureAudioForTest")) {
                const QByteArray pcm = arguments.toMap().value(QStringLiteral("pcm")).toByteArray();
                injected << pcm;
                // The frame goes back to the listener before the injection is answered, so the
                // runner can count it while its own call is still open.
                capture(pcm);
            }
            reply(VoiceCallAnswer::success());
        });
        // The sink is set when the platform service starts to listen and cleared when it cancels.
        // A set sink is therefore the tests' sign that microphone frames will reach the runner.
        audio.setStreamHandler({[this](VoiceAudioChannel::Sink next) { sink = std::move(next); }, [this] { sink = nullptr; }});
    }

    // Plays one microphone frame. With no listener the frame is dropped, so a test has to wait for
    // the sink first.
    void capture(const QByteArray &frame)
    {
        if (sink)
            sink({frame});
    }
};

QByteArray voiceSmokeMessagePage(const Json &messages)
{
    return QByteArray::fromStdString(Json{{"messages", messages}}.dump());
}

// A message page with the agent's final reply to the command.
QByteArray voiceSmokeReplyPage(const char *commandId)
{
    // The conversation id carries the command id, which is what ties a reply to its turn. The page
    // test shows that a message with another id or with is_final false is passed over.
    return voiceSmokeMessagePage(Json::array({Json{{"id", "m9"},
                                                   {"conversation_id", commandId},
                                                   {"sender", "pc"},
                                                   {"msg_type", "text"},
                                                   {"is_final", true},
                                                   {"content", "桌面实时语音测试成功"}}}));
}

// One run of the runner against a fake cloud, a scripted call and the
// scripted engine, on a virtual clock.
struct VoiceSmokeRig {
    // Against the fake cloud, or the cloud at `baseUrl` with `token`.
    explicit VoiceSmokeRig(const QString &mode = QStringLiteral("desktop_voice"), const QString &baseUrl = {},
                           const QString &token = kVoiceSmokeAccessToken)
        : accessToken(token)
        , api(baseUrl.isEmpty() ? cloud.url() : baseUrl, QString(),
              ApiServiceOptions{.userTokenProvider = [token] { return std::optional<QString>(token); }, .clock = &clock})
        , platform(engine.calls, engine.audio, EnvironmentMap{{QStringLiteral("KELVRA_HEADLESS_SMOKE_TEST"), mode}})
    {
        // Both ready events come with the start of the call, so no test has to publish them to get
        // past the opening stage.
        call->eventsOnStart = {{QStringLiteral("call.ready"), {}, {}}, {QStringLiteral("asr.ready"), {}, {}}};
        // The id is padded on purpose: results must show "cmd-7", which proves that it is trimmed
        // before it is used to find the reply.
        cloud.on("POST", QStringLiteral("/api/commands"),
                 FakeResponse::json(200, R"({"success":true,"command_id":" cmd-7 "})"));
        // By default the first poll already finds the reply. Tests that need other answers replace
        // this one before start().
        cloud.on("GET", QStringLiteral("/api/messages"), FakeResponse::json(200, voiceSmokeReplyPage("cmd-7")));
    }

    // Reads token, speech and factory at this moment, so a test may change them after building the
    // rig but not after this call.
    void start()
    {
        DesktopVoiceSmokeRunner::Options options;
        // A predictable id in place of a generated one: session "s1" gives "cm_s1", which the
        // command body is checked against.
        options.clientMessageId = [](const QString &sessionId) { return QStringLiteral("cm_") + sessionId; };
        DesktopVoiceSmokeRunner::Call values{accessToken, QStringLiteral("s1"),
                                             QStringLiteral("Design review"), speech};
        // Kept in a member because the task goes on after start() returns and still needs its
        // runner.
        runner = std::make_unique<DesktopVoiceSmokeRunner>(api, values, factory, platform, clock, options);
        outcome = startTask(runner->run());
    }

    // Runs the loop until the condition holds, moving the clock to each timer
    // due within `step` (the frame pace and the reply polls, never a wait's
    // own limit).
    bool driveUntil(const std::function<bool()> &condition, std::chrono::microseconds step = 2s)
    {
        // The event loop turns in real time while virtual time moves only in here. The condition
        // is tested before the clock is touched, so time stops as soon as it holds.
        return waitUntil([&] {
            if (condition())
                return true;
            // Jumps exactly to the nearest timer and no further. With the default step a timer 1.5
            // s away is reached at once, while one 45 s away is left alone, so a wait cannot
            // expire by accident.
            if (const auto next = clock.nextTimerIn(); next && *next <= step)
                clock.advance(*next);
            // Moving the clock may itself have fulfilled the condition, so it is tested again
            // without waiting for another turn.
            return condition();
        });
    }

    // The run up to the wait for the transcript: the real microphone's first
    // frame, then the speech and the silence injected.
    void toTranscriptWait()
    {
        // A frame sent before the runner listens would be lost, and the first stage would then
        // wait for it until its limit.
        ASSERT_TRUE(driveUntil([&] { return bool(engine.sink); }));
        // Filled with 1, unlike the speech (5) and the silence (0), so the real microphone's frame
        // can be told from the injected ones.
        engine.capture(QByteArray(640, '\x01'));
        // Rounds up to whole frames: 3200 bytes give 3839 / 640 = 5 and 3300 bytes give 3939 / 640
        // = 6, so 55 or 56 injections are expected with the silence.
        const qsizetype frames = (speech.size() + 639) / 640 + kVoiceSmokeSilence;
        // The count alone is too early, since a frame is recorded before its injection is
        // answered. The long timer shows that the runner has moved on to its wait. A run that has
        // already ended also stops the loop, so a failure shows up without a hang.
        ASSERT_TRUE(driveUntil([&] { return (engine.injected.size() == frames && waitingLong()) || outcome->done; }));
    }

    // The runner waits for a signal: the next timer is a wait's limit or the
    // run's deadline, not the frame pace or a request's deadline.
    bool waitingLong() const
    {
        // With no timer pending the answer is false. The limit of 30 s lies below the 45 s that
        // the transcript wait lasts.
        const auto next = clock.nextTimerIn();
        return next && *next > 30s;
    }

    // Goes on from the transcript wait to the wait for the assistant's audio, passing through the
    // command request. An ASSERT in these helpers leaves only the helper itself, so the calling
    // test runs on.
    void toAudioWait()
    {
        toTranscriptWait();
        // The blanks around the text must be trimmed: the run reports 5 code points, and the
        // command text begins with the bare transcript.
        call->publish(QStringLiteral("transcript.final"), QStringLiteral("  ") + kVoiceSmokeTranscript + QStringLiteral(" "));
        // The wait for the assistant's audio has only the run's deadline.
        ASSERT_TRUE(driveUntil([&] {
            const auto next = clock.nextTimerIn();
            // More than 60 s rules out the 45 s limit of the transcript wait, which is still
            // pending just after the publish. The refused command cases leave through the done
            // flag instead.
            return (next && *next > 60s) || outcome->done;
        }));
    }

    // Plays the assistant's whole turn in its natural order. Listening has to come after the audio
    // is done, because an earlier listening state does not end the last audio wait.
    void toReplyPolls()
    {
        toAudioWait();
        call->publish(QStringLiteral("assistant.audio.started"), {}, QStringLiteral("a1"));
        call->publishState(VoiceCallState::speaking);
        call->publish(QStringLiteral("assistant.audio.done"), {}, QStringLiteral("a1"));
        call->publishState(VoiceCallState::listening);
    }

    // Drives the run to its end, stepping through the reply polls. A failed stage is reported
    // inside the result, so an exception in the outcome or an unfinished run yields an empty
    // result, which the caller's checks then reject.
    DesktopVoiceSmokeResult finish()
    {
        EXPECT_TRUE(driveUntil([&] { return outcome->done; }));
        if (!outcome->done || outcome->error)
            return {};
        return *outcome->value;
    }

    // Members are built in this order, and several depend on earlier ones: the client needs the
    // clock and the cloud's address, the platform service needs the engine's channels, and the
    // factory needs the call. Destruction runs backwards, so the runner goes before everything it
    // refers to.
    VirtualClock clock;
    FakeCloud cloud;
    QString accessToken;
    ApiService api;
    VoiceSmokeEngineScript engine;
    VoiceCallPlatformService platform;
    // Shared, so the rig can still look at the settings and the disposed flag after the runner has
    // let go of the call.
    std::shared_ptr<ScriptedVoiceCall> call = std::make_shared<ScriptedVoiceCall>();
    VoiceCallFactory factory = call->factory(call);
    // 3200 bytes are a tenth of a second, the shortest speech that the check at the end of these
    // tests accepts.
    QByteArray speech = QByteArray(3200, '\x05');
    std::unique_ptr<DesktopVoiceSmokeRunner> runner;
    std::shared_ptr<detail::TaskOutcome<DesktopVoiceSmokeResult>> outcome;
};

// A speech length and the frame sizes it must be cut into.
struct VoiceSmokePassCase {
    qsizetype speechBytes;
    QList<qsizetype> speechFrames;
};

class DesktopVoiceSmokePass : public ::testing::TestWithParam<VoiceSmokePassCase> {};

TEST_P(DesktopVoiceSmokePass, RunsEveryStageAndWritesTheFullDocument)
{
    VoiceSmokeRig rig;
    // Has to happen before start(), which copies the speech into the call's values.
    rig.speech = QByteArray(GetParam().speechBytes, '\x05');
    // The first page has only messages that are not the reply: another
    // turn's, an unfinished one, and one the cloud wrote with a wrong type.
    rig.cloud.onSequence(
        "GET", QStringLiteral("/api/messages"),
        {FakeResponse::json(200, voiceSmokeMessagePage(Json::array(
                                     {Json{{"conversation_id", "cmd-6"}, {"sender", "pc"}, {"content", "old"}},
                                      Json{{"conversation_id", "cmd-7"}, {"sender", "pc"}, {"is_final", false},
                                           {"content", "partial"}},
                                      Json{{"conversation_id", "cmd-7"}, {"content", Json::array()}}}))),
         FakeResponse::json(200, voiceSmokeReplyPage("cmd-7"))});
    rig.start();
    rig.toReplyPolls();
    const DesktopVoiceSmokeResult result = rig.finish();

    const Json document = result.toJson();
    // Compared as a list, so the order of the keys counts too. A successful run has no error key.
    EXPECT_EQ(jsonKeys(document),
              (QStringList{"ok", "stage", "started_at", "finished_at", "session_id", "command_id", "microphone_frames",
                           "transcript_runes", "assistant_audio_started", "assistant_audio_completed",
                           "final_reply_received"}));
    EXPECT_EQ(document["ok"], true);
    EXPECT_EQ(document["stage"], "complete");
    EXPECT_EQ(document["session_id"], "s1");
    EXPECT_EQ(document["command_id"], "cmd-7");
    // The real microphone's frame, then every injected one.
    EXPECT_EQ(document["microphone_frames"], 1 + GetParam().speechFrames.size() + kVoiceSmokeSilence);
    // Code points, not UTF-8 bytes.
    EXPECT_EQ(document["transcript_runes"], 5);
    EXPECT_EQ(document["assistant_audio_started"], true);
    EXPECT_EQ(document["assistant_audio_completed"], true);
    EXPECT_EQ(document["final_reply_received"], true);
    // Exactly two polls: the first page held no reply and did not fail the run, although one of
    // its messages has an array as its content.
    EXPECT_EQ(rig.cloud.requests("GET", QStringLiteral("/api/messages")).size(), 2);

    // The call was made for the session with the API client's address and
    // the token, and is gone.
    EXPECT_EQ(rig.call->settings.baseUrl, rig.cloud.url());
    EXPECT_EQ(rig.call->settings.sessionId, QStringLiteral("s1"));
    EXPECT_EQ(rig.call->settings.sessionName, QStringLiteral("Design review"));
    EXPECT_EQ(rig.call->settings.token, kVoiceSmokeAccessToken);
    // The rig's own pointer keeps the call alive, so this shows that the runner disposed it rather
    // than just dropping it.
    EXPECT_TRUE(rig.call->disposed);

    // Capture paused before the first injected frame; the speech in 640-byte
    // frames, then one second of zeros.
    ASSERT_FALSE(rig.engine.methods.isEmpty());
    EXPECT_EQ(rig.engine.methods.first(), QStringLiteral("pauseCapture"));
    const qsizetype speechFrames = GetParam().speechFrames.size();
    // Stops the test on a wrong count, because the loops below index the list by it.
    ASSERT_EQ(rig.engine.injected.size(), speechFrames + kVoiceSmokeSilence);
    // The frames joined together must equal the input, so nothing is lost, repeated, reordered or
    // padded, even in a short last frame.
    QByteArray replayed;
    for (qsizetype i = 0; i < speechFrames; ++i) {
        EXPECT_EQ(rig.engine.injected[i].size(), GetParam().speechFrames[i]);
        replayed += rig.engine.injected[i];
    }
    EXPECT_EQ(replayed, rig.speech);
    for (qsizetype i = speechFrames; i < rig.engine.injected.size(); ++i)
        EXPECT_EQ(rig.engine.injected[i], QByteArray(640, '\0'));

    // The agent turn: the transcript, a blank line and the fixed text, in
    // voice mode, with the outbox's client message id.
    const QList<FakeRequest> commands = rig.cloud.requests("POST", QStringLiteral("/api/commands"));
    // One transcript leads to one command. The check also guards the first() below.
    ASSERT_EQ(commands.size(), 1);
    const Json body = commands.first().json();
    EXPECT_EQ(body["session_id"], "s1");
    EXPECT_EQ(body["command"], "reply");
    EXPECT_EQ(body["client_message_id"], "cm_s1");
    // The parameters travel as JSON text inside the JSON body, so they need a second parse.
    const Json params = Json::parse(body["params"].get<std::string>());
    EXPECT_EQ(jsonKeys(params), (QStringList{"text", "voice_mode"}));
    EXPECT_EQ(params["voice_mode"], true);
    EXPECT_EQ(QString::fromStdString(params["text"].get<std::string>()),
              kVoiceSmokeTranscript
                  + QStringLiteral("\n\n这是桌面实时语音端到端验收。完成后调用 kelvra_speak，只播报“桌面实时语音测试成功”，"
                                   "并在聊天中简短回复同样结果。"));
}

// 3200 bytes fill five frames exactly. 3300 bytes leave 100 over, which go out as a short sixth
// frame. With the microphone's own frame and the silence the document counts 56 and 57 frames.
INSTANTIATE_TEST_SUITE_P(Speech, DesktopVoiceSmokePass,
                         ::testing::Values(VoiceSmokePassCase{3200, {640, 640, 640, 640, 640}},
                                           VoiceSmokePassCase{3300, {640, 640, 640, 640, 640, 100}}));

// One way for a run to fail: what to change before it starts, how far to drive it, and the stage
// and error text it must report.
struct VoiceSmokeFailureCase {
    const char *label;
    const char *mode;
    // Changes the rig before the run starts.
    std::function<void(VoiceSmokeRig &)> arrange;
    // Drives the run towards its failure.
    std::function<void(VoiceSmokeRig &)> drive;
    const char *stage;
    const char *error;
    // True when the result must carry the command's id. It stays false for a command that was
    // posted but refused or answered without an id.
    bool commandSent;
};

// Fills a step that a case does not need, because calling an empty std::function would throw.
void voiceSmokeNothing(VoiceSmokeRig &) {}

// Takes each case through a fresh rig: arrange, start, drive, finish. The result must name the
// stage that broke and keep what was known by then.
TEST(DesktopVoiceSmokeRunner, FailsInTheStageThatBrokeAndCleansUp)
{
    const std::vector<VoiceSmokeFailureCase> cases{
        {"callRefusesToStart", "desktop_voice",
         [](VoiceSmokeRig &rig) { rig.call->startFailure = QStringLiteral("audio device is busy"); }, voiceSmokeNothing,
         "start_windows_audio", "Bad state: audio device is busy", false},
        {"noCallService", "desktop_voice", [](VoiceSmokeRig &rig) { rig.factory = nullptr; }, voiceSmokeNothing,
         "start_windows_audio", "Bad state: voice call service is not available", false},
        {"microphoneStreamFails", "desktop_voice", voiceSmokeNothing,
         [](VoiceSmokeRig &rig) {
             ASSERT_TRUE(rig.driveUntil([&] { return bool(rig.engine.sink); }));
             // An error on the microphone stream ends the first stage at once. Its message becomes
             // the error text, not its code "device_lost".
             rig.engine.sink({{}, true, QStringLiteral("device_lost"), QStringLiteral("The microphone went away.")});
         },
         "start_windows_audio", "Bad state: The microphone went away.", false},
        {"noMicrophoneFrameIn45s", "desktop_voice", voiceSmokeNothing,
         [](VoiceSmokeRig &rig) {
             ASSERT_TRUE(rig.driveUntil([&] { return bool(rig.engine.sink); }));
             // One second short of the limit. The events are drained before the check, so a wait
             // that ended too early would be seen, and the next second completes the 45.
             rig.clock.advance(44s);
             drainEvents();
             EXPECT_FALSE(rig.outcome->done);
             rig.clock.advance(1s);
         },
         "start_windows_audio", "voice test wait timed out", false},
        // The switch is lenient about case, the injection is not.
        {"switchInCapitals", "DESKTOP_VOICE", voiceSmokeNothing,
         [](VoiceSmokeRig &rig) {
             ASSERT_TRUE(rig.driveUntil([&] { return bool(rig.engine.sink); }));
             // This frame completes the first stage, so the run gets as far as the injection, and
             // that refuses the mode in capitals.
             rig.engine.capture(QByteArray(640, '\x01'));
         },
         "qwen_asr", "Unsupported operation: Desktop voice test mode is not active", false},
        {"errorEventWithoutText", "desktop_voice", voiceSmokeNothing,
         [](VoiceSmokeRig &rig) {
             rig.toTranscriptWait();
             // With no text in the event, the runner falls back to "voice_error".
             rig.call->publish(QStringLiteral("error"));
         },
         "qwen_asr", "Bad state: voice_error", false},
        {"errorEventCarriesTheToken", "desktop_voice", voiceSmokeNothing,
         [](VoiceSmokeRig &rig) {
             rig.toTranscriptWait();
             // Two kinds of removal meet here: the run's own token is replaced as a known secret
             // by [REDACTED], while the api_key value is caught by its form and becomes
             // [redacted].
             rig.call->publish(QStringLiteral("error"),
                               QStringLiteral("stream refused ") + kVoiceSmokeAccessToken + QStringLiteral(" api_key=k1"));
         },
         "qwen_asr", "Bad state: stream refused [REDACTED] api_key=[redacted]", false},
        {"blankTranscriptIsNotOne", "desktop_voice", voiceSmokeNothing,
         [](VoiceSmokeRig &rig) {
             rig.toTranscriptWait();
             rig.call->publish(QStringLiteral("transcript.final"), QStringLiteral("   "));
             // Lets the runner deal with the blank transcript first. It must go on waiting, and
             // then run into the same 45 s limit.
             drainEvents();
             rig.clock.advance(45s);
         },
         "qwen_asr", "voice test wait timed out", false},
        {"commandRefused", "desktop_voice",
         [](VoiceSmokeRig &rig) {
             // The HTTP status is 200, so the refusal has to be read from the body's success flag.
             rig.cloud.on("POST", QStringLiteral("/api/commands"),
                          FakeResponse::json(200, R"({"success":false,"message":"session is busy"})"));
         },
         [](VoiceSmokeRig &rig) { rig.toAudioWait(); }, "dispatch_voice_agent_turn", "Bad state: session is busy", false},
        {"commandRefusedWithoutText", "desktop_voice",
         [](VoiceSmokeRig &rig) {
             rig.cloud.on("POST", QStringLiteral("/api/commands"), FakeResponse::json(200, R"({"success":false})"));
         },
         [](VoiceSmokeRig &rig) { rig.toAudioWait(); }, "dispatch_voice_agent_turn", "Bad state: voice command rejected",
         false},
        {"commandWithoutId", "desktop_voice",
         [](VoiceSmokeRig &rig) {
             // An id of blanks is empty once trimmed and counts as missing, even though the
             // command was accepted.
             rig.cloud.on("POST", QStringLiteral("/api/commands"),
                          FakeResponse::json(200, R"({"success":true,"command_id":"  "})"));
         },
         [](VoiceSmokeRig &rig) { rig.toAudioWait(); }, "dispatch_voice_agent_turn",
         "Bad state: voice command id is missing", false},
        // The audio waits have no limit of their own: only the run's
        // deadline ends them.
        {"assistantNeverSpeaks", "desktop_voice", voiceSmokeNothing,
         [](VoiceSmokeRig &rig) {
             rig.toAudioWait();
             // Far beyond the 45 s of the other waits, yet the run must still be going. The run's
             // own deadline falls somewhere in the 900 s that follow.
             rig.clock.advance(120s);
             drainEvents();
             EXPECT_FALSE(rig.outcome->done);
             rig.clock.advance(900s);
         },
         "receive_agent_tts", "desktop voice self-test ran out of time", true},
        {"neverBackToListening", "desktop_voice", voiceSmokeNothing,
         [](VoiceSmokeRig &rig) {
             rig.toAudioWait();
             // Listening before the audio is done does not count.
             rig.call->publishState(VoiceCallState::listening);
             // The earlier listening state is already used up, so after these two events the
             // runner waits for a new one, and this wait does have a limit of 45 s.
             rig.call->publish(QStringLiteral("assistant.audio.started"));
             rig.call->publish(QStringLiteral("assistant.audio.done"));
             drainEvents();
             rig.clock.advance(45s);
         },
         "receive_agent_tts", "voice test wait timed out", true},
        {"replyNeverArrives", "desktop_voice",
         [](VoiceSmokeRig &rig) {
             // A page without a messages member counts as one without a reply, so polling goes on
             // until the runner gives up.
             rig.cloud.on("GET", QStringLiteral("/api/messages"), FakeResponse::json(200, R"({"ok":true})"));
         },
         [](VoiceSmokeRig &rig) { rig.toReplyPolls(); }, "verify_chat_reply", "agent final reply was not received", true},
        {"messagesNotAList", "desktop_voice",
         [](VoiceSmokeRig &rig) {
             // Here the member exists but is an object. That is a malformed answer, reported as
             // such and not as a missing reply.
             rig.cloud.on("GET", QStringLiteral("/api/messages"), FakeResponse::json(200, R"({"messages":{}})"));
         },
         [](VoiceSmokeRig &rig) { rig.toReplyPolls(); }, "verify_chat_reply",
         "FormatException: messages response is not a list", true},
    };
    for (const VoiceSmokeFailureCase &c : cases) {
        SCOPED_TRACE(c.label);
        VoiceSmokeRig rig(QString::fromLatin1(c.mode));
        // Must come before start(), which hands the factory to the runner and begins the run.
        c.arrange(rig);
        rig.start();
        c.drive(rig);
        const DesktopVoiceSmokeResult result = rig.finish();
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.stage, QString::fromLatin1(c.stage));
        EXPECT_EQ(result.error, QString::fromUtf8(c.error));
        EXPECT_FALSE(result.finalReplyReceived);
        EXPECT_EQ(result.sessionId, QStringLiteral("s1"));
        EXPECT_EQ(result.commandId, c.commandSent ? QStringLiteral("cmd-7") : QString());
        const Json document = result.toJson();
        // Without an id the key is left out of the document, not written as an empty value.
        EXPECT_EQ(document.contains("command_id"), c.commandSent);
        EXPECT_EQ(jsonKeys(document).last(), QStringLiteral("error"));
        // Whatever call was made is disposed, and nothing of it reaches the
        // runner any more.
        if (rig.factory) {
            // Without a factory no call was ever made, so there is nothing to dispose.
            EXPECT_TRUE(rig.call->disposed);
        }
        EXPECT_FALSE(rig.call->events().hasListeners());
    }
}

TEST(DesktopVoiceSmokeRunner, ASignalThatArrivedWinsOverALaterFailure)
{
    VoiceSmokeRig rig;
    rig.start();
    rig.toTranscriptWait();
    // Both before the runner looks again: the transcript came first.
    rig.call->publish(QStringLiteral("transcript.final"), kVoiceSmokeTranscript);
    // Published in the same turn as the transcript, so the runner finds both when it next runs and
    // their order has to decide.
    rig.call->publish(QStringLiteral("error"), QStringLiteral("late failure"));
    // The failure stays for the next wait, which ends at once.
    const DesktopVoiceSmokeResult result = rig.finish();
    // The failure is reported by the stage after the transcript's. finish() moves the clock only
    // to timers within 2 s, so the long audio wait must have ended through the pending failure and
    // not through time.
    EXPECT_EQ(result.stage, QStringLiteral("receive_agent_tts"));
    EXPECT_EQ(result.error, QStringLiteral("Bad state: late failure"));
    EXPECT_EQ(result.transcriptRunes, 5);
}

// A list of sessions, the id asked for ("" for no preference) and the id that must be chosen.
struct VoiceSessionCase {
    const char *label;
    Json sessions;
    const char *requested;
    // The chosen session's id; "" for none.
    const char *chosen;
};

// A session qualifies with a binding other than "none", a worker id that is not blank and the
// status "assigned". Of several, the first in the list wins.
TEST(SelectDesktopVoiceSmokeSession, ChoosesTheFirstBoundAssignedSession)
{
    const Json unbound = {{"id", "s-none"}, {"assigned_worker_id", "w1"}, {"assignment_status", "assigned"}};
    const Json noWorker = {{"id", "s-noworker"}, {"binding_type", "local"}, {"assigned_worker_id", "  "},
                           {"assignment_status", "assigned"}};
    const Json pending = {{"id", "s-pending"}, {"binding_type", "local"}, {"assigned_worker_id", "w1"},
                          {"assignment_status", "pending"}};
    // Padding and mixed case must not matter: " Cloud_Project " is a binding and " ASSIGNED " is
    // the right status.
    const Json ready = {{"id", " s-ready "}, {"binding_type", " Cloud_Project "}, {"assigned_worker_id", "w2"},
                        {"assignment_status", " ASSIGNED "}};
    // Qualifies as well, but stands behind the ready one, so it is chosen only when asked for by
    // id.
    const Json later = {{"id", "s-later"}, {"binding_type", "local"}, {"assigned_worker_id", "w3"},
                        {"assignment_status", "assigned"}};
    // "NONE" written out means the same as no binding type at all, whatever its case.
    const Json explicitNone = {{"id", "s-explicit"}, {"binding_type", "NONE"}, {"assigned_worker_id", "w1"},
                               {"assignment_status", "assigned"}};
    // A requested session must itself qualify. If it does not, or is unknown, nothing is chosen,
    // even when another session in the list would do.
    const std::vector<VoiceSessionCase> cases{
        {"firstQualifying", Json::array({unbound, noWorker, pending, ready, later}), "", "s-ready"},
        {"requestedOne", Json::array({ready, later}), "s-later", "s-later"},
        {"requestedNotAssigned", Json::array({pending, ready, later}), "s-pending", ""},
        {"requestedUnknown", Json::array({ready}), "s-gone", ""},
        {"noneQualifies", Json::array({unbound, noWorker, pending, explicitNone}), "", ""},
        {"emptyList", Json::array(), "", ""},
    };
    for (const VoiceSessionCase &c : cases) {
        SCOPED_TRACE(c.label);
        QList<JsonObject> sessions;
        for (const Json &session : c.sessions)
            sessions << JsonObject(session);
        const std::optional<JsonObject> chosen =
            selectDesktopVoiceSmokeSession(sessions, QString::fromLatin1(c.requested));
        // The chosen session keeps its id as the cloud wrote it, so " s-ready " is trimmed for the
        // comparison. No choice compares equal to "".
        EXPECT_EQ(chosen ? json::textForm(chosen->json(), "id").trimmed() : QString(), QString::fromLatin1(c.chosen));
    }
}

// 3200 bytes are 1600 samples, or 0.1 s. 3202 adds a whole sample and passes, 3201 ends in half a
// sample, and 3198 is one sample short.
TEST(CheckDesktopVoiceSmokeSpeech, AcceptsWholeSamplesOfAtLeastATenthOfASecond)
{
    for (const auto &[bytes, accepted] : std::vector<std::pair<qsizetype, bool>>{
             {3200, true}, {3202, true}, {3201, false}, {3198, false}, {0, false}}) {
        SCOPED_TRACE(bytes);
        // Stays empty when the check does not throw, so acceptance and refusal are compared in one
        // expectation.
        std::optional<QString> refusal;
        try {
            checkDesktopVoiceSmokeSpeech(QByteArray(bytes, '\x02'));
        } catch (const AppError &error) {
            refusal = errorMessage(error);
        }
        EXPECT_EQ(refusal, accepted ? std::nullopt
                                    : std::optional(QStringLiteral(
                                          "desktop voice PCM must be 16 kHz mono signed 16-bit audio")));
    }
}

} // namespace

namespace {

// The development cloud takes the voice turn as a real command, answers a
// voice-mode reply with the agent's final reply and serves the session's
// messages, so the run finds the reply and completes.
TEST(DesktopVoiceSmokeRunner, SendsTheTurnToTheDevelopmentCloudAndReadsItsMessages)
{
    DevCloudProcess devCloud;
    ASSERT_TRUE(devCloud.start()) << devCloud.error().toStdString();
    const QString token = json::text(devCloud.signIn(), "token");
    ASSERT_FALSE(token.isEmpty());
    // The session has to exist before the run, under the id "s1" that the rig uses for its call.
    ASSERT_EQ(devCloud.sendAs(token, "POST", QStringLiteral("/api/sessions"),
                              Json{{"session_id", "s1"}, {"display_name", "Design review"}})
                  .status,
              200);

    // With an address given, the API client talks to the development cloud, and the answers set on
    // the rig's fake cloud are not used.
    VoiceSmokeRig rig(QStringLiteral("desktop_voice"), devCloud.url(), token);
    rig.start();
    rig.toReplyPolls();
    const DesktopVoiceSmokeResult result = rig.finish();

    EXPECT_EQ(result.stage, QStringLiteral("complete"));
    EXPECT_EQ(result.error, QString());
    EXPECT_TRUE(result.finalReplyReceived);
    ASSERT_FALSE(result.commandId.isEmpty());
    // The id in the result must belong to a command that the cloud itself can look up.
    const DevCloudAnswer command = devCloud.sendAs(token, "GET", QStringLiteral("/api/commands/") + result.commandId);
    EXPECT_EQ(command.status, 200) << command.body.toStdString();
    // The turn's text reached the session's chat as the user's message.
    const Json page = devCloud.sendAs(token, "GET", QStringLiteral("/api/messages?session_id=s1")).json();
    bool transcriptSeen = false;
    // A page without messages is read as an empty list, so the test fails at the expectation
    // below, which prints the page, and not with an exception here.
    for (const Json &message : page.value("messages", Json::array()))
        transcriptSeen = transcriptSeen || json::textForm(message, "content").startsWith(kVoiceSmokeTranscript);
    EXPECT_TRUE(transcriptSeen) << page.dump();
}

} // namespace
