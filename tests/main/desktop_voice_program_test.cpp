#include "support/json_fixture.h"
#include "support/loopback_program.h"

#include <QtCore/QDateTime>
#include <QtCore/QRegularExpression>
#include <QtCore/QtEndian>

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace {

// 400 ms of a quiet square wave: 20 frames of sound, then the run's own
// second of silence closes the utterance at the cloud.
QByteArray voiceProgramSpeech()
{
    const int samples = 16 * 400;
    QByteArray pcm(2 * samples, Qt::Uninitialized);
    for (int i = 0; i < samples; ++i)
        qToLittleEndian<qint16>((i / 20) % 2 ? 1200 : -1200, pcm.data() + 2 * i);
    return pcm;
}

// The speech's 20 frames and the 50 of silence all pass the microphone
// stream, after at least one frame of the (fake) device itself.
constexpr qint64 kVoiceProgramLeastFrames = 20 + 50 + 1;

void expectVoiceProgramTimes(const Json &document)
{
    static const QRegularExpression utc(QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.(\d{3}|\d{6})Z$)"));
    for (const char *key : {"started_at", "finished_at"})
        EXPECT_TRUE(utc.match(json::text(document, key)).hasMatch()) << key << ": " << document.dump(2);
    // As times, not as texts: three decimals and six do not sort as text.
    const QDateTime started = QDateTime::fromString(json::text(document, "started_at"), Qt::ISODateWithMs);
    const QDateTime finished = QDateTime::fromString(json::text(document, "finished_at"), Qt::ISODateWithMs);
    EXPECT_TRUE(started.isValid() && finished.isValid() && started <= finished) << document.dump(2);
}

// The program ends right after its document: the call must have been hung
// up before that, not cut off by the process going away.
void expectVoiceProgramHungUp(const Json &call)
{
    EXPECT_EQ(call.value("open", Json()), false) << call.dump(2);
    EXPECT_EQ(call.value("close_code", Json()), 1000) << call.dump(2);
    const Json frames = call.value("control_frames", Json::array());
    ASSERT_FALSE(frames.empty()) << call.dump(2);
    EXPECT_EQ(frames.back().value("type", Json()), "call.stop") << call.dump(2);
}

// The voice test as a user starts it: the program with its switch, signed in
// through the keychain, on the paced fake audio device, against the
// development cloud's voice stream and its agent, which answers a voice-mode
// reply by speaking and leaves its final reply in the chat.
class DesktopVoiceLoopbackProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const QString failure = program.start();
        ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();
        const QString notStored = program.storeDesktopLogin();
        ASSERT_TRUE(notStored.isEmpty()) << notStored.toStdString();

        token = json::text(program.cloud().signIn(), "token");
        ASSERT_FALSE(token.isEmpty());
        // An unassigned session first: the run must pass it over.
        ASSERT_EQ(program.cloud()
                      .sendAs(token, "POST", QStringLiteral("/api/sessions/meta"),
                              Json{{"session_id", "s-idle"}, {"display_name", "Idle"}, {"binding_type", "local"}})
                      .status,
                  200);
        ASSERT_EQ(program.cloud()
                      .sendAs(token, "POST", QStringLiteral("/api/sessions/meta"),
                              Json{{"session_id", "s-voice"},
                                   {"display_name", "Design review"},
                                   {"binding_type", "local"},
                                   {"assigned_worker_id", "worker-1"},
                                   {"assignment_status", "assigned"}})
                      .status,
                  200);
        // Three code points, four UTF-16 units: the count is of characters.
        ASSERT_EQ(program.cloud()
                      .admin("POST", QStringLiteral("/devcloud/voice/transcript"), Json{{"text", "你好😀"}})
                      .status,
                  200);
        speechPath = program.folder().write(QStringLiteral("speech.pcm"), voiceProgramSpeech());
    }

    ProgramRun runVoiceTest()
    {
        return program.run({{QStringLiteral("KELVRA_HEADLESS_SMOKE_TEST"), QStringLiteral("desktop_voice")},
                            {QStringLiteral("TOVIRA_VOICE_AUDIO_DEVICE"), QStringLiteral("fake")},
                            {QStringLiteral("KELVRA_HEADLESS_VOICE_PCM"), speechPath},
                            {QStringLiteral("KELVRA_HEADLESS_RESULT_PATH"), resultPath}},
                           resultPath);
    }

    // The calls the cloud saw, in order.
    Json voiceCalls()
    {
        return program.cloud().admin("GET", QStringLiteral("/devcloud/voice/state")).json().value("calls", Json::array());
    }

    LoopbackProgram program;
    QString token;
    QString speechPath;
    // In a folder that does not exist yet.
    QString resultPath = program.folder().filePath(QStringLiteral("results/voice/voice.json"));
};

TEST_F(DesktopVoiceLoopbackProgramTest, CompletesACallOnTheAssignedSessionAndWritesTheWholeDocument)
{
    const ProgramRun run = runVoiceTest();

    ASSERT_TRUE(run.document) << run.output.toStdString();
    const Json &result = *run.document;
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString() << result.dump(2);
    EXPECT_EQ(jsonKeys(result),
              (QStringList{"ok", "stage", "started_at", "finished_at", "session_id", "command_id",
                           "microphone_frames", "transcript_runes", "assistant_audio_started",
                           "assistant_audio_completed", "final_reply_received"}))
        << result.dump(2);
    EXPECT_EQ(result["ok"], true);
    EXPECT_EQ(result["stage"], "complete");
    expectVoiceProgramTimes(result);
    EXPECT_EQ(result["session_id"], "s-voice");
    EXPECT_GE(result["microphone_frames"].get<qint64>(), kVoiceProgramLeastFrames) << result.dump(2);
    EXPECT_EQ(result["transcript_runes"], 3);
    EXPECT_EQ(result["assistant_audio_started"], true);
    EXPECT_EQ(result["assistant_audio_completed"], true);
    EXPECT_EQ(result["final_reply_received"], true);

    // The turn is the cloud's "reply" command on that session.
    const Json commands = program.cloud().state().value("commands", Json::array());
    const auto sent = std::find_if(commands.begin(), commands.end(), [&](const Json &command) {
        return command.value("command_id", Json()) == result["command_id"];
    });
    ASSERT_NE(sent, commands.end()) << commands.dump(2) << result.dump(2);
    EXPECT_EQ((*sent)["session_id"], "s-voice");
    EXPECT_EQ((*sent)["command"], "reply");

    // One call, on the chosen session, in half-duplex mode.
    const Json calls = voiceCalls();
    ASSERT_EQ(calls.size(), 1u) << calls.dump(2);
    EXPECT_EQ(calls[0]["session_id"], "s-voice");
    EXPECT_EQ(calls[0]["audio_mode"], "half_duplex");
    expectVoiceProgramHungUp(calls[0]);
}

// A fault the cloud injects ends the run in the stage it broke, with the
// counts reached so far and the cleaned failure text.
struct VoiceProgramFault {
    const char *fault;
    const char *stage;
    ::testing::Matcher<std::string> error;
    // Whether the call got as far as the transcript.
    bool heardSpeech;
};

class DesktopVoiceLoopbackProgramFault : public DesktopVoiceLoopbackProgramTest,
                                         public ::testing::WithParamInterface<VoiceProgramFault> {};

TEST_P(DesktopVoiceLoopbackProgramFault, EndsInTheStageThatBrokeWithItsDocument)
{
    const VoiceProgramFault &row = GetParam();
    program.cloud().addFault(QString::fromUtf8(row.fault));

    const ProgramRun run = runVoiceTest();

    ASSERT_TRUE(run.document) << run.output.toStdString();
    const Json &result = *run.document;
    EXPECT_EQ(run.exitCode, 1) << run.output.toStdString() << result.dump(2);
    // No command id: no turn was accepted.
    EXPECT_EQ(jsonKeys(result),
              (QStringList{"ok", "stage", "started_at", "finished_at", "session_id", "microphone_frames",
                           "transcript_runes", "assistant_audio_started", "assistant_audio_completed",
                           "final_reply_received", "error"}))
        << result.dump(2);
    EXPECT_EQ(result["ok"], false);
    EXPECT_EQ(result["stage"], row.stage);
    expectVoiceProgramTimes(result);
    EXPECT_EQ(result["session_id"], "s-voice");
    EXPECT_THAT(json::text(result, "error").toStdString(), row.error);
    if (row.heardSpeech) {
        EXPECT_GE(result["microphone_frames"].get<qint64>(), kVoiceProgramLeastFrames) << result.dump(2);
        EXPECT_EQ(result["transcript_runes"], 3);
    } else {
        // The device's own frames may come before the failure; none of the
        // speech does.
        EXPECT_LT(result["microphone_frames"].get<qint64>(), kVoiceProgramLeastFrames) << result.dump(2);
        EXPECT_EQ(result["transcript_runes"], 0);
    }
    EXPECT_EQ(result["assistant_audio_started"], false);
    EXPECT_EQ(result["assistant_audio_completed"], false);
    EXPECT_EQ(result["final_reply_received"], false);

    for (const Json &call : voiceCalls())
        expectVoiceProgramHungUp(call);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DesktopVoiceLoopbackProgramFault,
    ::testing::Values(
        // The cloud answers the turn without success: its error is the text.
        VoiceProgramFault{"POST /api/commands=fail:200", "dispatch_voice_agent_turn",
                          ::testing::Eq("Bad state: injected failure"), true},
        // The voice stream refuses the upgrade: the call never starts.
        VoiceProgramFault{"GET /api/voice/stream=fail:403", "start_windows_audio",
                          ::testing::AllOf(::testing::StartsWith("Bad state: "), ::testing::HasSubstr("403")), false}),
    [](const ::testing::TestParamInfo<VoiceProgramFault> &info) { return std::string(info.param.stage); });

} // namespace
