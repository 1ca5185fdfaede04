/*
 * Runs VoiceCallService from start to hang-up against a development cloud process, an in-process
 * audio engine and a virtual clock. Cloud frames arrive over the stream, drive the engine through
 * VoiceCallPlatformService and come out as the states and events that CallRecording keeps.
 * Microphone frames go the opposite way, and the tests read from the cloud's record what arrived.
 * Progress over the network is awaited with waitUntil, while pings, reconnect delays and the
 * settle time after playback move only with clock.advance.
 */
#include "services/voice/voice_call_service.h"

#include "core/virtual_clock.h"
#include "services/voice/voice_call_platform_service.h"
#include "services/voice/voice_channels.h"

#include "support/dev_cloud_process.h"
#include "support/event_loop.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <vector>

namespace {

// The voice audio engine's side of the two channels, answering like the
// engine: it records every method, answers at once unless told to hold the
// playback drain, and pushes microphone frames through the listener's sink.
struct CallTestEngine {
    VoiceCallChannel calls;
    VoiceAudioChannel audio;
    QStringList methods;
    QList<QByteArray> played;
    // The value has to be a boolean: the audio_not_running case puts the text "true" here and the
    // start fails.
    QVariantMap startAudioAnswer{{QStringLiteral("running"), true}};
    bool playAccepted = true;
    bool holdDrain = false;
    // Replies parked here leave the service's request pending until a test releases them.
    std::vector<VoiceCallChannel::Reply> heldDrains;
    bool holdStopAudio = false;
    std::vector<VoiceCallChannel::Reply> heldStops;
    VoiceAudioChannel::Sink sink;

    CallTestEngine()
    {
        calls.setHandler([this](const QString &method, const QVariant &arguments, VoiceCallChannel::Reply reply) {
            methods.push_back(method);
            if (method == QLatin1String("startAudio")) {
                reply(VoiceCallAnswer::success(startAudioAnswer));
            } else if (method == QLatin1String("playAudio")) {
                played.push_back(arguments.toMap().value(QStringLiteral("pcm")).toByteArray());
                reply(VoiceCallAnswer::success(playAccepted));
            } else if (method == QLatin1String("waitPlaybackDrained") && holdDrain) {
                // Moving the reply out keeps the request open after the handler returns. The flag
                // is read on each call, so setting it does not affect drains already answered.
                heldDrains.push_back(std::move(reply));
            } else if (method == QLatin1String("stopAudio") && holdStopAudio) {
                heldStops.push_back(std::move(reply));
            } else {
                reply(VoiceCallAnswer::success());
            }
        });
        audio.setStreamHandler({[this](VoiceAudioChannel::Sink next) { sink = std::move(next); }, [this] { sink = nullptr; }});
    }

    int count(const char *method) const { return int(methods.count(QString::fromLatin1(method))); }

    // Frames pushed while no sink is installed are discarded, so a test may push at any point of a
    // call. The sink is looked at again for each frame because handling one may clear it.
    void pushFrames(int frames, char sample)
    {
        for (int i = 0; i < frames; ++i) {
            if (sink)
                sink(VoiceAudioChannel::Event{QByteArray(640, sample)});
        }
    }

    static void release(std::vector<VoiceCallChannel::Reply> &held)
    {
        // The list is emptied before the first reply runs. A reply can resume the service, which
        // may issue another held call and append to the same list; looping over the list itself
        // would then use invalid iterators.
        for (const VoiceCallChannel::Reply &reply : std::exchange(held, {}))
            reply(VoiceCallAnswer::success());
    }
    void releaseDrains() { release(heldDrains); }
};

// Everything a call published, in order.
struct CallRecording {
    std::vector<VoiceCallState> states;
    std::vector<VoiceCallEvent> events;
    // Members are destroyed in reverse order, so the subscriptions go before the vectors that
    // their callbacks fill.
    BroadcastSubscription stateSubscription;
    BroadcastSubscription eventSubscription;

    // The callbacks capture this, so a recording must stay where it was built and not be copied or
    // moved. Create it before start() to see the connecting state.
    explicit CallRecording(VoiceCall &call)
        : stateSubscription(call.states().listen([this](const VoiceCallState &state) { states.push_back(state); }))
        , eventSubscription(call.events().listen([this](const VoiceCallEvent &event) { events.push_back(event); }))
    {
    }

    QStringList eventTypes() const
    {
        QStringList types;
        for (const VoiceCallEvent &event : events)
            types.push_back(event.type);
        return types;
    }
    bool sawEvent(const QString &type) const { return eventTypes().contains(type); }
};

// Gives each test a fresh session, clock and engine, on top of a cloud process and sign-in shared
// by the suite. The engine is declared before the platform because the platform is built on the
// engine's channels and must be destroyed first.
class VoiceCallServiceTest : public ::testing::Test {
protected:
    // The parameterised fixtures below inherit this, so each of their suites starts a process and
    // signs in for itself. The teardown deletes that process before another suite reuses the
    // pointer.
    static void SetUpTestSuite()
    {
        s_cloud = new DevCloudProcess;
        ASSERT_TRUE(s_cloud->start()) << s_cloud->error().toStdString();
        s_token = json::text(s_cloud->signIn(), "token");
        ASSERT_FALSE(s_token.isEmpty());
    }
    static void TearDownTestSuite()
    {
        delete s_cloud;
        s_cloud = nullptr;
    }

    void SetUp() override
    {
        // Faults live in the shared process, so one left unused by an earlier test could refuse
        // this test's stream.
        ASSERT_EQ(s_cloud->admin("DELETE", QStringLiteral("/devcloud/faults")).status, 200);
        const DevCloudAnswer created = s_cloud->sendAs(s_token, "POST", QStringLiteral("/api/sessions"),
                                                       Json{{"display_name", "Voice"}});
        ASSERT_EQ(created.status, 200);
        sessionId = json::text(created.json()["session"], "id");
        ASSERT_FALSE(sessionId.isEmpty());
    }

    // The default token is read when makeCall runs, after the suite has signed in. The extra slash
    // on the URL is harmless because voiceStreamUrl drops one trailing slash.
    std::shared_ptr<VoiceCallService> makeCall(const QString &token = s_token)
    {
        return std::make_shared<VoiceCallService>(
            VoiceCallSettings{s_cloud->url() + QStringLiteral("/"), sessionId, QStringLiteral("Voice"), token}, platform,
            clock);
    }

    // The development cloud's record of this test's calls, in order.
    Json cloudCalls() const
    {
        // The process also holds the calls of earlier tests, hence the filter by session. Index 0
        // is then this test's first stream and index 1 the one opened by a reconnect or restart.
        // The result is a snapshot, so a polling condition has to fetch it again.
        Json calls = Json::array();
        const Json state = s_cloud->admin("GET", QStringLiteral("/devcloud/voice/state")).json();
        for (const Json &call : state["calls"]) {
            if (json::text(call, "session_id") == sessionId)
                calls.push_back(call);
        }
        return calls;
    }
    Json cloudCall(std::size_t index) const
    {
        const Json calls = cloudCalls();
        // A missing call gives an empty object instead of a failure, so waitUntil can poll before
        // the cloud has recorded the stream.
        return index < calls.size() ? calls[index] : Json::object();
    }
    // Returns -1 when there is no such call, which keeps that apart from a recorded stream that
    // received 0 frames.
    qint64 cloudPcmFrames(std::size_t index = 0) const { return json::integerOr(cloudCall(index), "pcm_frames", -1); }
    QStringList cloudControlTypes(std::size_t index = 0) const
    {
        QStringList types;
        const Json call = cloudCall(index);
        for (const Json &frame : call["control_frames"])
            types.push_back(json::text(frame, "type"));
        return types;
    }
    // A failed ASSERT in a helper leaves only the helper; the calling test runs on and usually
    // fails at its next wait.
    void sendFromCloud(const Json &frames)
    {
        ASSERT_EQ(s_cloud->admin("POST", QStringLiteral("/devcloud/voice/send"),
                                 Json{{"session_id", sessionId.toStdString()}, {"frames", frames}})
                      .status,
                  200);
    }

    // Starts the call and waits until the cloud's ready frames have made it
    // listen.
    void connect(VoiceCallService &call)
    {
        waitForTask(call.start());
        ASSERT_TRUE(waitUntil([&] { return call.state() == VoiceCallState::listening; }));
    }

    // Static members of the base class, so the derived fixtures use the same pointer and token.
    static inline DevCloudProcess *s_cloud = nullptr;
    static inline QString s_token;
    QString sessionId;
    VirtualClock clock;
    CallTestEngine engine;
    VoiceCallPlatformService platform{engine.calls, engine.audio, {}};
};

TEST_F(VoiceCallServiceTest, RunsAWholeHalfDuplexTurnAndHangsUp)
{
    auto call = makeCall();
    CallRecording recording(*call);
    connect(*call);
    EXPECT_EQ(json::text(cloudCall(0), "audio_mode"), QStringLiteral("half_duplex"));

    // Speech, then half a second of silence: the cloud closes the utterance.
    engine.pushFrames(10, '\x11');
    // 25 frames for half a second make each 640-byte frame 20 ms long.
    engine.pushFrames(25, '\0');
    ASSERT_TRUE(waitUntil([&] { return call->state() == VoiceCallState::thinking; }));
    // 10 frames of speech and 25 of silence make 35: silence is sent too, since it is the cloud
    // that closes the utterance. The size table then shows that frames are neither merged nor
    // split on the way.
    EXPECT_EQ(cloudPcmFrames(), 35);
    EXPECT_EQ(cloudCall(0)["pcm_sizes"], (Json{{"640", 35}}));

    const DevCloudAnswer spoken = s_cloud->admin("POST", QStringLiteral("/devcloud/voice/speak"),
                                                 Json{{"session_id", sessionId.toStdString()}, {"frames", 5}});
    ASSERT_EQ(spoken.status, 200);
    const QString messageId = json::text(spoken.json(), "message_id");
    ASSERT_TRUE(waitUntil([&] { return recording.sawEvent(QStringLiteral("assistant.audio.done")); }));
    // The drain is requested after the last audio, and this engine answers it at once, so only the
    // settle time still separates the call from listening.
    ASSERT_TRUE(waitUntil([&] { return engine.count("waitPlaybackDrained") == 1; }));
    EXPECT_EQ(engine.played.size(), 5);
    EXPECT_EQ(engine.count("pauseCapture"), 1);
    // Microphone frames while the assistant speaks stay here.
    engine.pushFrames(3, '\x22');
    // Without this step the virtual clock stands still and the call would stay in speaking.
    clock.advance(300ms);
    ASSERT_TRUE(waitUntil([&] { return call->state() == VoiceCallState::listening; }));
    EXPECT_EQ(engine.count("resumeCapture"), 1);

    waitForTask(call->stop());
    // The hang-up reaches the cloud's record with a delay. The default of true makes a record that
    // is not there yet count as still open.
    ASSERT_TRUE(waitUntil([&] { return !json::booleanOr(cloudCall(0), "open", true); }));
    EXPECT_EQ(json::integerOr(cloudCall(0), "close_code", 0), 1000);
    // Still 35, so the 3 frames pushed while the assistant spoke were held back.
    EXPECT_EQ(cloudPcmFrames(), 35);
    // Both ready frames name the message being spoken. The second follows the settle time and
    // tells the cloud that the microphone is live again.
    const Json sent = cloudCall(0)["control_frames"];
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], (Json{{"type", "assistant.audio.ready"}, {"message_id", messageId.toStdString()}}));
    EXPECT_EQ(sent[1], (Json{{"type", "microphone.ready"}, {"message_id", messageId.toStdString()}}));
    EXPECT_EQ(sent[2], (Json{{"type", "call.stop"}}));
    EXPECT_EQ(engine.methods.mid(0, 3),
              (QStringList{QStringLiteral("start"), QStringLiteral("startAudio"), QStringLiteral("setSpeakerOn")}));
    // Audio is stopped before the session that was started ahead of it.
    EXPECT_EQ(engine.methods.mid(engine.methods.size() - 2), (QStringList{QStringLiteral("stopAudio"), QStringLiteral("stop")}));

    ASSERT_TRUE(waitUntil([&] { return !recording.states.empty() && recording.states.back() == VoiceCallState::ended; }));
    // States are published on change only: call.ready and asr.ready both arrive at the start, yet
    // listening appears once before thinking.
    EXPECT_EQ(recording.states,
              (std::vector<VoiceCallState>{VoiceCallState::connecting, VoiceCallState::listening, VoiceCallState::thinking,
                                           VoiceCallState::speaking, VoiceCallState::listening, VoiceCallState::ended}));
    EXPECT_EQ(recording.eventTypes(),
              (QStringList{QStringLiteral("call.ready"), QStringLiteral("asr.ready"), QStringLiteral("transcript.partial"),
                           QStringLiteral("transcript.final"), QStringLiteral("assistant.audio.prepare"),
                           QStringLiteral("assistant.audio.started"), QStringLiteral("assistant.audio.done")}));
    EXPECT_EQ(recording.events[3].text, QStringLiteral("你好，这是开发云的语音转写。"));

    // An ended call can be started again; a second stop before that does
    // nothing.
    waitForTask(call->stop());
    EXPECT_EQ(engine.count("stop"), 1);
    // The restart opens a second stream for the same session, so the cloud's list grows to 2.
    connect(*call);
    EXPECT_EQ(cloudCalls().size(), 2u);
}

struct VoiceControlCase {
    // Becomes part of the test's name, so it must be unique and use only letters, digits and
    // underscores.
    const char *name;
    // Sent by the cloud after the ready frames, in order.
    const char *frames;
    VoiceCallState state;
    // The last event's type, text and message id.
    const char *type;
    const char *text;
    const char *messageId;
    // The pauseCapture calls expected over the whole case, counted from the start of the call.
    int pauses;
};

class VoiceCallControl : public VoiceCallServiceTest, public ::testing::WithParamInterface<VoiceControlCase> {};

TEST_P(VoiceCallControl, MovesTheStateThenPublishesTheFrame)
{
    const VoiceControlCase &c = GetParam();
    auto call = makeCall();
    CallRecording recording(*call);
    connect(*call);
    const Json frames = Json::parse(c.frames);
    sendFromCloud(frames);
    // The 2 are call.ready and asr.ready. The first of them is enough to make the call listen, so
    // connect() may return before the second has been published.
    ASSERT_TRUE(waitUntil([&] { return recording.events.size() == 2 + frames.size(); }));
    // Lets anything still queued run, so that a late state change would show up in the checks
    // below.
    drainEvents();
    EXPECT_EQ(call->state(), c.state);
    EXPECT_EQ(recording.events.back(), (VoiceCallEvent{QString::fromUtf8(c.type), QString::fromUtf8(c.text),
                                                       QString::fromUtf8(c.messageId)}));
    EXPECT_EQ(engine.count("pauseCapture"), c.pauses);
}

// The rows fix how a frame is read: " hi " is trimmed to "hi", the number 12 becomes "12", message
// stands in for an absent text, and a blank message id counts as none. They also fix which state
// wins: a ready frame ends reconnecting but leaves speaking and failed alone. Entering failed
// pauses the microphone, hence the 1 in those rows.
INSTANTIATE_TEST_SUITE_P(
    Cases, VoiceCallControl,
    ::testing::Values(
        VoiceControlCase{"final_transcript_thinks", R"([{"type":"transcript.final","text":" hi ","utterance_id":"u1"}])",
                    VoiceCallState::thinking, "transcript.final", "hi", "", 0},
        VoiceControlCase{"partial_changes_nothing", R"([{"type":"transcript.partial","text":"h"}])", VoiceCallState::listening,
                    "transcript.partial", "h", "", 0},
        VoiceControlCase{"message_when_text_absent", R"([{"type":"call.connected","message":"welcome"}])",
                    VoiceCallState::listening, "call.connected", "welcome", "", 0},
        VoiceControlCase{"ready_while_speaking_keeps_speaking",
                    R"([{"type":"assistant.audio.started","message_id":"m1"},{"type":"speech.started"},{"type":"call.ready"}])",
                    VoiceCallState::speaking, "call.ready", "", "", 0},
        VoiceControlCase{"prepare_without_id_does_nothing", R"([{"type":"assistant.audio.prepare","message_id":"  "}])",
                    VoiceCallState::listening, "assistant.audio.prepare", "", "", 0},
        VoiceControlCase{"prepare_pauses_the_microphone", R"([{"type":"assistant.audio.prepare","message_id":"m2"}])",
                    VoiceCallState::speaking, "assistant.audio.prepare", "", "m2", 1},
        VoiceControlCase{"cloud_reconnecting", R"([{"type":"call.reconnecting"}])", VoiceCallState::reconnecting,
                    "call.reconnecting", "", "", 0},
        VoiceControlCase{"reconnecting_then_ready", R"([{"type":"call.reconnecting"},{"type":"asr.ready"}])",
                    VoiceCallState::listening, "asr.ready", "", "", 0},
        VoiceControlCase{"cloud_ended", R"([{"type":"call.ended"}])", VoiceCallState::ended, "call.ended", "", "", 0},
        VoiceControlCase{"cloud_error_fails_and_pauses", R"([{"type":"error","text":"quota exhausted"}])",
                    VoiceCallState::failed, "error", "quota exhausted", "", 1},
        VoiceControlCase{"failed_stays_failed", R"([{"type":"error","text":"x"},{"type":"call.ready"}])",
                    VoiceCallState::failed, "call.ready", "", "", 1},
        VoiceControlCase{"unknown_type_is_only_published", R"([{"type":"usage.report","text":12}])",
                    VoiceCallState::listening, "usage.report", "12", "", 0}),
    [](const ::testing::TestParamInfo<VoiceControlCase> &info) { return std::string(info.param.name); });

TEST_F(VoiceCallServiceTest, DropsUndecodableFramesAndPlaysBinaryInOrder)
{
    auto call = makeCall();
    CallRecording recording(*call);
    connect(*call);
    // Of the six entries, two are played and one is published; the empty binary, the string and
    // the array leave no trace. The control frame goes last, so once it shows up as the third
    // event after the two ready frames, the audio ahead of it has been handled.
    sendFromCloud(Json::array({Json{{"binary_base64", QByteArray("one").toBase64().toStdString()}},
                               Json{{"binary_base64", ""}}, Json("not an object"), Json::array({1, 2}),
                               Json{{"binary_base64", QByteArray("two").toBase64().toStdString()}},
                               Json{{"type", "speech.stopped"}}}));
    ASSERT_TRUE(waitUntil([&] { return recording.events.size() == 3; }));
    EXPECT_EQ(engine.played, (QList<QByteArray>{"one", "two"}));
}

struct VoiceUrlCase {
    const char *baseUrl;
    const char *sessionId;
    const char *expected;
};

class VoiceStreamUrl : public ::testing::TestWithParam<VoiceUrlCase> {};

TEST_P(VoiceStreamUrl, SwapsTheSchemeAppendsThePathAndReplacesQueryAndFragment)
{
    const VoiceUrlCase &c = GetParam();
    // The fully encoded form keeps escapes such as %20 visible; the default form of toString would
    // show a blank instead.
    EXPECT_EQ(VoiceCallService::voiceStreamUrl(QString::fromUtf8(c.baseUrl), QString::fromUtf8(c.sessionId))
                  .toString(QUrl::FullyEncoded),
              QString::fromUtf8(c.expected));
}

// https becomes wss and http becomes ws, while wss and ftp stay as they are. One trailing slash is
// dropped, no more: "/api//" loses one and gains "/api/voice/stream", giving
// "/api//api/voice/stream". In the last row, an unescaped & in the session id would split off c=d
// as a parameter of its own.
INSTANTIATE_TEST_SUITE_P(
    Cases, VoiceStreamUrl,
    ::testing::Values(
        VoiceUrlCase{"https://cloud.example/base/", "s1", "wss://cloud.example/base/api/voice/stream?session_id=s1&audio_mode=half_duplex"},
        VoiceUrlCase{" http://127.0.0.1:8080 ", "s1", "ws://127.0.0.1:8080/api/voice/stream?session_id=s1&audio_mode=half_duplex"},
        VoiceUrlCase{"https://cloud.example/api//?old=1#top", "s1",
                "wss://cloud.example/api//api/voice/stream?session_id=s1&audio_mode=half_duplex"},
        VoiceUrlCase{"wss://cloud.example", "s1", "wss://cloud.example/api/voice/stream?session_id=s1&audio_mode=half_duplex"},
        VoiceUrlCase{"ftp://cloud.example/x", "s1", "ftp://cloud.example/x/api/voice/stream?session_id=s1&audio_mode=half_duplex"},
        VoiceUrlCase{"https://cloud.example", "a b&c=d", "wss://cloud.example/api/voice/stream?session_id=a%20b%26c%3Dd&audio_mode=half_duplex"}));

TEST_F(VoiceCallServiceTest, PingsEveryFifteenSecondsWhileTheStreamIsKept)
{
    auto call = makeCall();
    connect(*call);
    // No time has passed on the virtual clock since the stream opened, so the full interval is
    // still ahead.
    EXPECT_EQ(clock.nextTimerIn(), std::optional<std::chrono::microseconds>(15s));
    for (int ping = 0; ping < 3; ++ping) {
        clock.advance(15s);
        // Firing one ping must arm the next: after each 15 s step the timer is again a full 15 s
        // away.
        EXPECT_EQ(clock.nextTimerIn(), std::optional<std::chrono::microseconds>(15s));
    }
    drainEvents();
    EXPECT_EQ(call->state(), VoiceCallState::listening);
    EXPECT_TRUE(json::booleanOr(cloudCall(0), "open", false));
    waitForTask(call->stop());
    // The hang-up has to cancel the ping timer, or it would go on firing for a closed stream.
    EXPECT_EQ(clock.activeTimerCount(), 0);
}

// The name picks the failure to provoke, and the text is what the error event must say. Only
// cloud_error also sends that text from the cloud.
struct VoiceFailureCase {
    const char *name;
    const char *text;
};

class VoiceCallFailure : public VoiceCallServiceTest, public ::testing::WithParamInterface<VoiceFailureCase> {};

TEST_P(VoiceCallFailure, FailsOnceStopsSendingAudioAndStillHangsUp)
{
    const QString cause = QString::fromUtf8(GetParam().name);
    auto call = makeCall();
    CallRecording recording(*call);
    connect(*call);
    engine.pushFrames(2, '\x01');
    // Both frames must be counted before the failure, so that a total of 2 at the end proves
    // nothing was added.
    ASSERT_TRUE(waitUntil([&] { return cloudPcmFrames() == 2; }));

    if (cause == QLatin1String("playback_refused")) {
        // From here playAudio answers false, so the single audio frame sent next is enough to fail
        // the call.
        engine.playAccepted = false;
        sendFromCloud(Json::array({Json{{"binary_base64", QByteArray(640, '\x05').toBase64().toStdString()}}}));
    } else if (cause == QLatin1String("microphone_lost")) {
        // The event's own text, "gone", is not what gets published: the expected text is the
        // service's wording for a lost microphone.
        engine.sink(VoiceAudioChannel::Event{{}, true, QStringLiteral("device_lost"), QStringLiteral("gone")});
    } else {
        ASSERT_EQ(s_cloud->admin("POST", QStringLiteral("/devcloud/voice/error"),
                                 Json{{"session_id", sessionId.toStdString()}, {"text", GetParam().text}})
                      .status,
                  200);
    }
    ASSERT_TRUE(waitUntil([&] { return call->state() == VoiceCallState::failed; }));
    // The state changes before the error event is published, so the event needs its own wait.
    ASSERT_TRUE(waitUntil([&] { return !recording.events.empty() && recording.events.back().type == QStringLiteral("error"); }));
    EXPECT_EQ(recording.events.back().text, QString::fromUtf8(GetParam().text));
    EXPECT_EQ(engine.count("pauseCapture"), 1);

    // Nothing more from the microphone reaches the cloud; the stream stays
    // until the hang-up, which still stops the engine and leaves it failed.
    engine.pushFrames(5, '\x01');
    waitForTask(call->stop());
    // call.stop travels on the same stream as the audio, so once it has arrived, any frame sent
    // before it would already be in the count below.
    ASSERT_TRUE(waitUntil([&] { return cloudControlTypes().contains(QStringLiteral("call.stop")); }));
    EXPECT_EQ(cloudPcmFrames(), 2);
    EXPECT_EQ(engine.count("stopAudio"), 1);
    EXPECT_EQ(engine.count("stop"), 1);
    drainEvents();
    // Hanging up a failed call releases the engine but does not turn failed into ended.
    EXPECT_EQ(call->state(), VoiceCallState::failed);
    EXPECT_EQ(recording.states.back(), VoiceCallState::failed);
}

INSTANTIATE_TEST_SUITE_P(Cases, VoiceCallFailure,
                         ::testing::Values(VoiceFailureCase{"playback_refused", "实时语音播放缓冲区拒绝了音频"},
                                           VoiceFailureCase{"microphone_lost", "麦克风音频连接中断"},
                                           VoiceFailureCase{"cloud_error", "语音服务暂不可用"}),
                         [](const ::testing::TestParamInfo<VoiceFailureCase> &info) { return std::string(info.param.name); });

struct VoiceStartFailureCase {
    // Picks the branch that prepares the failure; upgrade_refused takes the final else.
    const char *name;
    // Empty: any connect failure's text.
    const char *message;
};

class VoiceCallStartFailure : public VoiceCallServiceTest, public ::testing::WithParamInterface<VoiceStartFailureCase> {};

TEST_P(VoiceCallStartFailure, MarksTheCallFailedStopsItAndThrows)
{
    const QString cause = QString::fromUtf8(GetParam().name);
    QString token = s_token;
    if (cause == QLatin1String("audio_not_running"))
        engine.startAudioAnswer = {{QStringLiteral("running"), QStringLiteral("true")}};
    else if (cause == QLatin1String("bad_token"))
        token = QStringLiteral("not-a-token");
    else if (cause == QLatin1String("unknown_session"))
        sessionId = QStringLiteral("session_nobody_made");
    else
        s_cloud->addFault(QStringLiteral("GET /api/voice/stream=fail:503@1"));

    // Built after the branches above because the settings take the token and session id at this
    // point.
    auto call = makeCall(token);
    CallRecording recording(*call);
    const std::optional<QString> failure = waitForError(call->start());
    ASSERT_TRUE(failure.has_value());
    if (*GetParam().message)
        EXPECT_EQ(*failure, QString::fromUtf8(GetParam().message));
    else
        EXPECT_FALSE(failure->isEmpty());
    EXPECT_EQ(call->state(), VoiceCallState::failed);
    EXPECT_EQ(engine.count("stopAudio"), 1);
    EXPECT_EQ(engine.count("stop"), 1);
    // None of the causes leaves a stream in the cloud's record. With audio that does not run, that
    // means the call gives up without an open stream.
    EXPECT_TRUE(cloudCalls().empty());
    // A failed call is not started again.
    waitForTask(call->start());
    // The second start completes without an error and without reaching the engine, so the count
    // stays at 1.
    EXPECT_EQ(engine.count("start"), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, VoiceCallStartFailure,
                         ::testing::Values(VoiceStartFailureCase{"audio_not_running", "无法启动通话音频"},
                                           VoiceStartFailureCase{"bad_token", ""}, VoiceStartFailureCase{"unknown_session", ""},
                                           VoiceStartFailureCase{"upgrade_refused", ""}),
                         [](const ::testing::TestParamInfo<VoiceStartFailureCase> &info) { return std::string(info.param.name); });

TEST_F(VoiceCallServiceTest, ReconnectsAfterALostStreamAndGivesUpAfterThreeAttempts)
{
    auto call = makeCall();
    CallRecording recording(*call);
    connect(*call);

    ASSERT_EQ(s_cloud->admin("POST", QStringLiteral("/devcloud/voice/drop"), Json{{"session_id", sessionId.toStdString()}}).status,
              200);
    ASSERT_TRUE(waitUntil([&] { return call->state() == VoiceCallState::reconnecting; }));
    // A lost stream is not reopened at once: the first attempt waits 1 s on the virtual clock.
    EXPECT_EQ(clock.nextTimerIn(), std::optional<std::chrono::microseconds>(1s));
    clock.advance(1s);
    // The new stream's ready frames end the reconnecting state.
    ASSERT_TRUE(waitUntil([&] { return call->state() == VoiceCallState::listening; }));
    ASSERT_EQ(cloudCalls().size(), 2u);
    engine.pushFrames(3, '\x01');
    ASSERT_TRUE(waitUntil([&] { return cloudPcmFrames(1) == 3; }));
    // The 3 frames went to the new stream alone; the lost one received nothing.
    EXPECT_EQ(cloudPcmFrames(0), 0);

    // Lost again, and every attempt refused: 1, 2, then 4 s apart.
    s_cloud->addFault(QStringLiteral("GET /api/voice/stream=fail:503@3"));
    ASSERT_EQ(s_cloud->admin("POST", QStringLiteral("/devcloud/voice/drop"), Json{{"session_id", sessionId.toStdString()}}).status,
              200);
    // The waits begin at 1 s again and three attempts follow, although one attempt was already
    // used above. A successful reconnect therefore resets the count and the delay.
    for (const auto wait : {1s, 2s, 4s}) {
        // A refusal arrives over the network in real time, and only then is the next timer armed.
        // Advancing the clock earlier would find no timer to fire.
        ASSERT_TRUE(waitUntil([&] { return clock.nextTimerIn() == std::optional<std::chrono::microseconds>(wait); }))
            << wait.count();
        clock.advance(wait);
    }
    ASSERT_TRUE(waitUntil([&] { return call->state() == VoiceCallState::failed; }));
    ASSERT_TRUE(waitUntil([&] { return !recording.events.empty(); }));
    EXPECT_EQ(recording.events.back(), (VoiceCallEvent{QStringLiteral("error"), QStringLiteral("实时通话连接中断"), QString()}));
    // Refused attempts leave no call in the record, so the two streams that did open are the whole
    // list.
    EXPECT_EQ(cloudCalls().size(), 2u);
    drainEvents();
    // Giving up leaves neither a reconnect nor a ping timer behind.
    EXPECT_EQ(clock.activeTimerCount(), 0);
}

// The parameter is true when the cloud refuses the stream and false when it accepts it after the
// call has already ended.
class VoiceCallStopWhileConnecting : public VoiceCallServiceTest, public ::testing::WithParamInterface<bool> {};

TEST_P(VoiceCallStopWhileConnecting, EndsTheCallAndClosesOrForgetsTheNewStream)
{
    const bool refused = GetParam();
    if (refused)
        s_cloud->addFault(QStringLiteral("GET /api/voice/stream=fail:503@1"));
    auto call = makeCall();
    CallRecording recording(*call);
    // The start is launched without waiting, so the hang-up can arrive while the stream is still
    // being opened. The check below relies on connecting being set before the start first has to
    // wait.
    const auto started = startTask(call->start());
    ASSERT_EQ(call->state(), VoiceCallState::connecting);
    waitForTask(call->stop());
    EXPECT_EQ(call->state(), VoiceCallState::ended);

    // The start returns quietly either way: the hang-up ended the call.
    ASSERT_TRUE(waitUntil([&] { return started->done; }));
    // Even a refused stream is not reported as an error here, because stop() had ended the call
    // first.
    EXPECT_FALSE(started->error);
    if (!refused) {
        ASSERT_TRUE(waitUntil([&] { return cloudCalls().size() == 1 && !json::booleanOr(cloudCall(0), "open", true); }));
        // A stream that opens too late is closed with 1001, whereas a normal hang-up closes with
        // 1000.
        EXPECT_EQ(json::integerOr(cloudCall(0), "close_code", 0), 1001);
    }
    drainEvents();
    EXPECT_EQ(call->state(), VoiceCallState::ended);
    // The opened stream's "call.ready" never reached the call.
    EXPECT_TRUE(recording.events.empty());
    EXPECT_EQ(recording.states, (std::vector<VoiceCallState>{VoiceCallState::connecting, VoiceCallState::ended}));
    // Both the hang-up and the abandoned start could clean up, yet the engine must be stopped only
    // once.
    EXPECT_EQ(engine.count("stop"), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, VoiceCallStopWhileConnecting, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "upgrade_refused" : "upgrade_accepted");
                         });

TEST_F(VoiceCallServiceTest, MutedMicrophoneSendsNothingWhileTheStreamStaysOpen)
{
    auto call = makeCall();
    connect(*call);
    waitForTask(call->setMuted(true));
    // The test engine goes on pushing whatever setMuted says, so it is the service that has to
    // drop these 4 frames.
    engine.pushFrames(4, '\x01');
    waitForTask(call->setMuted(false));
    engine.pushFrames(3, '\x02');
    // Waiting for at least 3 lets a leak show as a wrong number below: had the muted frames been
    // sent, the total would reach 7 instead of timing out here.
    ASSERT_TRUE(waitUntil([&] { return cloudPcmFrames() >= 3; }));
    drainEvents();
    EXPECT_EQ(cloudPcmFrames(), 3);
    EXPECT_EQ(engine.count("setMuted"), 2);
    EXPECT_TRUE(json::booleanOr(cloudCall(0), "open", false));
}

class VoiceCallPlaybackEnd : public VoiceCallServiceTest, public ::testing::WithParamInterface<bool> {};

TEST_P(VoiceCallPlaybackEnd, WaitsForTheDrainAndSettleTimeUnlessInterrupted)
{
    const bool interrupted = GetParam();
    auto call = makeCall();
    CallRecording recording(*call);
    connect(*call);
    // Set before the assistant speaks, so the drain request stays open and the test decides when
    // playback has finished.
    engine.holdDrain = true;
    const DevCloudAnswer spoken = s_cloud->admin("POST", QStringLiteral("/devcloud/voice/speak"),
                                                 Json{{"session_id", sessionId.toStdString()}, {"frames", 3}});
    ASSERT_EQ(spoken.status, 200);
    ASSERT_TRUE(waitUntil([&] { return engine.heldDrains.size() == 1; }));
    EXPECT_EQ(engine.played.size(), 3);

    // An interruption flushes the playback and resumes the microphone at once, while the drain
    // request is still unanswered.
    if (interrupted) {
        sendFromCloud(Json::array({Json{{"type", "assistant.audio.interrupted"}}}));
        ASSERT_TRUE(waitUntil([&] { return engine.count("resumeCapture") == 1; }));
        EXPECT_EQ(engine.count("flushPlayback"), 1);
        ASSERT_TRUE(waitUntil([&] { return call->state() == VoiceCallState::listening; }));
    }
    clock.advance(300ms);
    drainEvents();
    // The 300 ms passed with the drain still open, so they do not count as settle time and the
    // microphone stays paused. The interrupted run has its single resume already.
    EXPECT_EQ(engine.count("resumeCapture"), interrupted ? 1 : 0);
    // The settle time runs from this answer: after 299 ms nothing may have happened, and 1 ms more
    // completes the 300. In the interrupted run the late answer belongs to a playback that is over
    // and must not resume the microphone a second time.
    engine.releaseDrains();
    clock.advance(299ms);
    drainEvents();
    EXPECT_EQ(engine.count("resumeCapture"), interrupted ? 1 : 0);
    clock.advance(1ms);
    drainEvents();
    EXPECT_EQ(engine.count("resumeCapture"), 1);
    EXPECT_EQ(call->state(), VoiceCallState::listening);

    waitForTask(call->stop());
    ASSERT_TRUE(waitUntil([&] { return cloudControlTypes().contains(QStringLiteral("call.stop")); }));
    // microphone.ready reports a playback that ran to its end, so an interrupted one does not send
    // it.
    const QStringList expected = interrupted ? QStringList{QStringLiteral("assistant.audio.ready"), QStringLiteral("call.stop")}
                                             : QStringList{QStringLiteral("assistant.audio.ready"),
                                                           QStringLiteral("microphone.ready"), QStringLiteral("call.stop")};
    EXPECT_EQ(cloudControlTypes(), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, VoiceCallPlaybackEnd, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "interrupted" : "played_out");
                         });

TEST_F(VoiceCallServiceTest, DisposeKeepsTheCallUntilItsStopHasFinished)
{
    auto call = makeCall();
    connect(*call);
    // Observes the object's lifetime without extending it.
    const std::weak_ptr<VoiceCallService> weak = call;
    int statesAfterDispose = 0;
    auto subscription = call->states().listen([&](const VoiceCallState &) { ++statesAfterDispose; });
    // Halts the stop that dispose() begins at its stopAudio request, which leaves time to look at
    // the object in between.
    engine.holdStopAudio = true;
    call->dispose();
    call.reset();
    ASSERT_TRUE(waitUntil([&] { return cloudControlTypes().contains(QStringLiteral("call.stop")); }));
    ASSERT_EQ(engine.heldStops.size(), 1u);
    // The test gave up its own pointer above, so the unfinished stop is what keeps the service
    // alive.
    EXPECT_FALSE(weak.expired());
    CallTestEngine::release(engine.heldStops);
    // There is no wait in between: the reply resumes the stop directly, and the service has to
    // finish and let go of itself before release() returns.
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(engine.count("stop"), 1);
    drainEvents();
    // The subscription still exists, so a count of 0 means that a disposed call publishes no
    // states, not even ended.
    EXPECT_EQ(statesAfterDispose, 0);
}

} // namespace
