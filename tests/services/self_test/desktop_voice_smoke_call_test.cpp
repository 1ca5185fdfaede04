#include "services/self_test/desktop_voice_smoke.h"

#include "core/clock.h"
#include "main/desktop_voice_smoke_setup.h"
#include "services/cloud/auth_service.h"
#include "services/self_test/self_test_desktop_login.h"
#include "support/dev_cloud_process.h"
#include "support/event_loop.h"
#include "support/map_keychain.h"
#include "support/temp_dir.h"

#include <QtCore/QFile>
#include <QtCore/QtEndian>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

// A few hundred milliseconds of a quiet square wave: every sample is sound,
// so the cloud hears speech in each frame and then the silence the runner
// adds after it.
QByteArray voiceCallSpeech(int milliseconds)
{
    const int samples = 16 * milliseconds;
    QByteArray pcm(2 * samples, Qt::Uninitialized);
    for (int i = 0; i < samples; ++i)
        qToLittleEndian<qint16>((i / 20) % 2 ? 1200 : -1200, pcm.data() + 2 * i);
    return pcm;
}

// The program's own headless composition (the voice audio engine on the
// paced fake device, the voice call service), pointed at a development cloud
// the desktop is signed in to, on the system clock: the whole call runs in
// real time.
TEST(RunDesktopVoiceSmoke, CompletesACallOnAnAssignedSessionOfTheDevelopmentCloud)
{
    DevCloudProcess cloud;
    ASSERT_TRUE(cloud.start()) << cloud.error().toStdString();
    TempDir folder;
    auto keychain = std::make_shared<MapKeychain>();
    const auto loginOptions = [&] {
        SelfTestDesktopLogin::Options options;
        options.applicationSupportRoot = folder.filePath(QStringLiteral("support"));
        options.preferencesFile = folder.filePath(QStringLiteral("data/preferences.json"));
        options.cloudBaseUrl = cloud.url();
        options.keychain = keychain;
        return options;
    };
    QString token;
    {
        SelfTestDesktopLogin first(loginOptions());
        waitForTask(first.auth().load());
        ASSERT_EQ(waitForTask(first.auth().login(cloud.account(), cloud.password())), std::nullopt);
        token = first.auth().token();
        first.dispose();
    }
    ASSERT_FALSE(token.isEmpty());
    // An unassigned session first: the run must pick the assigned one.
    ASSERT_EQ(cloud.sendAs(token, "POST", QStringLiteral("/api/sessions/meta"),
                           Json{{"session_id", "s-idle"}, {"display_name", "Idle"}, {"binding_type", "local"}})
                  .status,
              200);
    ASSERT_EQ(cloud.sendAs(token, "POST", QStringLiteral("/api/sessions/meta"),
                           Json{{"session_id", "s-voice"},
                                {"display_name", "Design review"},
                                {"binding_type", "local"},
                                {"assigned_worker_id", "worker-1"},
                                {"assignment_status", "assigned"}})
                  .status,
              200);
    // Three runes, four UTF-16 units: the count is of characters.
    const QString transcript = QStringLiteral("你好😀");
    ASSERT_EQ(cloud.admin("POST", QStringLiteral("/devcloud/voice/transcript"), Json{{"text", transcript.toStdString()}})
                  .status,
              200);

    const QString resultPath = folder.filePath(QStringLiteral("results/voice.json"));
    const EnvironmentMap environment{
        {QStringLiteral("TOVIRA_VOICE_AUDIO_DEVICE"), QStringLiteral("fake")},
        {QStringLiteral("KELVRA_HEADLESS_SMOKE_TEST"), QStringLiteral("desktop_voice")},
        {QStringLiteral("KELVRA_HEADLESS_VOICE_PCM"), folder.write(QStringLiteral("speech.pcm"), voiceCallSpeech(400))},
        {QStringLiteral("KELVRA_HEADLESS_RESULT_PATH"), resultPath},
    };
    DesktopVoiceSmokeSetup setup = desktopVoiceSmokeSetup(environment);
    // The built program's cloud and stored sign-in are fixed; this run's are
    // the development cloud's.
    setup.cloudBaseUrl = cloud.url();
    setup.login = [&] { return std::make_unique<SelfTestDesktopLogin>(loginOptions()); };

    const int exitCode = waitForTask(runDesktopVoiceSmokeFromEnvironment(std::move(setup)), 60s);

    QFile result(resultPath);
    ASSERT_TRUE(result.open(QIODevice::ReadOnly));
    const Json document = json::parse(result.readAll()).value_or(Json());
    EXPECT_EQ(exitCode, 0) << document.dump();
    QStringList keys;
    for (const auto &[key, value] : document.items())
        keys << QString::fromStdString(key);
    EXPECT_EQ(keys, (QStringList{"ok", "stage", "started_at", "finished_at", "session_id", "command_id",
                                 "microphone_frames", "transcript_runes", "assistant_audio_started",
                                 "assistant_audio_completed", "final_reply_received"}))
        << document.dump();
    EXPECT_EQ(document["ok"], true);
    EXPECT_EQ(document["stage"], "complete");
    EXPECT_EQ(document["session_id"], "s-voice");
    EXPECT_GT(document["microphone_frames"].get<qint64>(), 0);
    EXPECT_EQ(document["transcript_runes"], 3);
    EXPECT_EQ(document["assistant_audio_started"], true);
    EXPECT_EQ(document["assistant_audio_completed"], true);
    EXPECT_EQ(document["final_reply_received"], true);

    // The turn the run sent is the cloud's command on that session.
    const DevCloudAnswer command = cloud.sendAs(
        token, "GET", QStringLiteral("/api/commands/") + QString::fromStdString(document.value("command_id", "")));
    EXPECT_EQ(command.status, 200) << command.body.toStdString();
}

} // namespace
