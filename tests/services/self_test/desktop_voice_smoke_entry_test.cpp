/*
 * Drives the voice self-test from its environment variables with a scripted call in place of a
 * real one, and checks what is settled before and at the start of that call: the speech file, the
 * stored sign-in, the chosen session and the settings handed over. A rig owns the stores; signing
 * in fills them, and a later run on the same rig builds its login from them, possibly against
 * another cloud. The run is awaited first and its result file read afterwards. Refusals before the
 * call share one document shape, checked by a common helper.
 */
#include "services/self_test/desktop_voice_smoke.h"

#include "core/clock.h"
#include "devcloud/fake_cloud.h"
#include "services/cloud/auth_service.h"
#include "services/self_test/self_test_desktop_login.h"
#include "services/voice/voice_call_platform_service.h"
#include "services/voice/voice_channels.h"
#include "support/dev_cloud_process.h"
#include "support/event_loop.h"
#include "support/json_fixture.h"
#include "support/map_keychain.h"
#include "support/scripted_voice_call.h"
#include "support/temp_dir.h"

#include <QtCore/QDir>
#include <QtCore/QFile>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

// Channels without an engine behind them, and the platform service over
// them, kept alive together as the program's setup keeps its own.
struct VoiceSmokeEntryAudio {
    VoiceCallChannel calls;
    VoiceAudioChannel audio;
    // Built from the two channels above, so it must stay declared after them: they are then
    // constructed before it and destroyed after it.
    VoiceCallPlatformService platform{calls, audio, EnvironmentMap{}};
};

struct VoiceSmokeEntryRun {
    // Starts at a value that neither a passing run (0) nor a failing one (1) gives.
    int exitCode = -1;
    // Stays empty when the result file cannot be opened, which the test without a result path
    // expects.
    std::optional<Json> document;
};

// The entry with the stores of a test's own: a keychain in memory and the
// preference file in a temporary folder, signed in on a cloud when the test
// says so.
struct VoiceSmokeEntryRig {
    SelfTestDesktopLogin::Options loginOptions(const QString &cloudUrl)
    {
        SelfTestDesktopLogin::Options options;
        options.applicationSupportRoot = folder.filePath(QStringLiteral("support"));
        options.preferencesFile = folder.filePath(QStringLiteral("data/preferences.json"));
        // A parameter, so that an account can sign in on one cloud and the run can then use the
        // same stores against another.
        options.cloudBaseUrl = cloudUrl;
        options.keychain = keychain;
        return options;
    }

    // Signs the development account in through the same stores, as the
    // program does before a self-test is started.
    void signIn(DevCloudProcess &cloud)
    {
        SelfTestDesktopLogin first(loginOptions(cloud.url()));
        waitForTask(first.auth().load());
        // A refused login returns from this helper but not from the calling test, and leaves
        // accessToken empty.
        ASSERT_EQ(waitForTask(first.auth().login(cloud.account(), cloud.password())), std::nullopt);
        accessToken = first.auth().token();
        first.dispose();
    }

    VoiceSmokeEntryRun run(const QString &cloudUrl, EnvironmentMap environment)
    {
        DesktopVoiceSmokeSetup setup;
        setup.environment = std::move(environment);
        setup.cloudBaseUrl = cloudUrl;
        setup.clock = &Clock::system();
        // Copies the address but holds the rig by pointer, so the rig must outlive the run. The
        // counter shows whether the run got as far as the sign-in; signIn() builds its login
        // directly and is not counted.
        setup.login = [this, cloudUrl] {
            ++logins;
            return std::make_unique<SelfTestDesktopLogin>(loginOptions(cloudUrl));
        };
        // Derived from the session id alone, so it is predictable: "s-voice" gives "cm_s-voice".
        setup.clientMessageId = [](const QString &sessionId) { return QStringLiteral("cm_") + sessionId; };
        auto audio = std::make_shared<VoiceSmokeEntryAudio>();
        // An aliasing pointer: it points at the platform but owns the whole struct, so the
        // channels live as long as anyone holds the platform.
        setup.platform = std::shared_ptr<VoiceCallPlatformService>(audio, &audio->platform);
        // The rig keeps its own share of the call, so tests can read starts, settings and disposed
        // after the run has ended.
        setup.callFactory = call->factory(call);

        VoiceSmokeEntryRun run;
        run.exitCode = waitForTask(runDesktopVoiceSmokeFromEnvironment(std::move(setup)), 20s);
        QFile result(resultPath);
        // A missing file is not a failure here; the tests decide whether there should be a
        // document.
        if (result.open(QIODevice::ReadOnly))
            run.document = json::parse(result.readAll());
        return run;
    }

    EnvironmentMap environment(const QByteArray &speech) const
    {
        // The path is padded with a space on both sides, so the run has to trim the variable to
        // open the file.
        return {{QStringLiteral("KELVRA_HEADLESS_VOICE_PCM"),
                 QStringLiteral(" ") + folder.write(QStringLiteral("speech.pcm"), speech) + QStringLiteral(" ")},
                {QStringLiteral("KELVRA_HEADLESS_RESULT_PATH"), resultPath}};
    }

    // Declared first because resultPath is initialised from it.
    TempDir folder;
    // In a folder that does not exist yet.
    QString resultPath = folder.filePath(QStringLiteral("results/voice.json"));
    std::shared_ptr<MapKeychain> keychain = std::make_shared<MapKeychain>();
    std::shared_ptr<ScriptedVoiceCall> call = std::make_shared<ScriptedVoiceCall>();
    QString accessToken;
    int logins = 0;
};

// The document of a run that failed before its runner started.
void expectVoiceEntryFailure(const VoiceSmokeEntryRun &run, const QString &error)
{
    EXPECT_EQ(run.exitCode, 1);
    ASSERT_TRUE(run.document);
    const Json &document = *run.document;
    // The comparison includes key order. There is no session_id or command_id, since these runs
    // end before a session is chosen.
    EXPECT_EQ(jsonKeys(document),
              (QStringList{"ok", "stage", "started_at", "finished_at", "microphone_frames", "transcript_runes",
                           "assistant_audio_started", "assistant_audio_completed", "final_reply_received", "error"}));
    EXPECT_EQ(document["ok"], false);
    // The speech check, the sign-in and the choice of a session all fail under this one stage.
    EXPECT_EQ(document["stage"], "load_desktop_voice_test");
    EXPECT_EQ(document["microphone_frames"], 0);
    EXPECT_EQ(document["transcript_runes"], 0);
    EXPECT_EQ(document["final_reply_received"], false);
    EXPECT_EQ(QString::fromStdString(document["error"].get<std::string>()), error);
}

const QString kVoiceEntryPcmText = QStringLiteral("Bad state: desktop voice PCM must be 16 kHz mono signed 16-bit audio");

TEST(RunDesktopVoiceSmoke, RefusesAMissingOrMalformedSpeechFileBeforeTheSignIn)
{
    struct SpeechCase {
        const char *label;
        // The variable's value; none: unset. "@" stands for a file of
        // `bytes` bytes.
        std::optional<QString> variable;
        // The file is written in the unset and blank cases too, but the variable then does not
        // point to it.
        qsizetype bytes;
        QString error;
    };
    // At 16 kHz and 2 bytes a sample, 3200 bytes are 1600 samples or 100 ms, the length the other
    // tests use as acceptable. 3201 bytes end in half a sample; 3198 bytes are whole samples, 1599
    // of them, but one too few.
    const std::vector<SpeechCase> cases{
        {"unset", std::nullopt, 0, QStringLiteral("Bad state: desktop voice PCM path is required")},
        {"blank", QStringLiteral("   "), 0, QStringLiteral("Bad state: desktop voice PCM path is required")},
        {"oddLength", QStringLiteral("@"), 3201, kVoiceEntryPcmText},
        {"tooShort", QStringLiteral("@"), 3198, kVoiceEntryPcmText},
        {"empty", QStringLiteral("@"), 0, kVoiceEntryPcmText},
    };
    for (const SpeechCase &c : cases) {
        SCOPED_TRACE(c.label);
        VoiceSmokeEntryRig rig;
        EnvironmentMap environment = rig.environment(QByteArray(c.bytes, '\x03'));
        if (!c.variable)
            environment.remove(QStringLiteral("KELVRA_HEADLESS_VOICE_PCM"));
        else if (*c.variable != QLatin1String("@"))
            environment.insert(QStringLiteral("KELVRA_HEADLESS_VOICE_PCM"), *c.variable);
        const VoiceSmokeEntryRun run = rig.run(QStringLiteral("http://127.0.0.1:9"), environment);
        expectVoiceEntryFailure(run, c.error);
        // No login was built and no call started, so the speech is checked before either.
        EXPECT_EQ(rig.logins, 0);
        EXPECT_EQ(rig.call->starts, 0);
    }
}

TEST(RunDesktopVoiceSmoke, WritesNoDocumentWithoutAResultPath)
{
    for (const char *given : {"", "   "}) {
        SCOPED_TRACE(given);
        VoiceSmokeEntryRig rig;
        // The odd length alone would fail the run; with no path to write to, the exit code is what
        // reports it.
        EnvironmentMap environment = rig.environment(QByteArray(3201, '\x03'));
        environment.insert(QStringLiteral("KELVRA_HEADLESS_RESULT_PATH"), QString::fromLatin1(given));
        const VoiceSmokeEntryRun run = rig.run(QStringLiteral("http://127.0.0.1:9"), environment);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_FALSE(run.document);
        // Just the speech file that the rig wrote: the run has created neither a results folder
        // nor a preferences file.
        EXPECT_EQ(QDir(rig.folder.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
                  QStringList{QStringLiteral("speech.pcm")});
    }
}

TEST(RunDesktopVoiceSmoke, NeedsTheStoredSignIn)
{
    VoiceSmokeEntryRig rig;
    // The speech is acceptable and nobody has signed in on this rig, so the run gets past the
    // speech check and stops at the empty stores.
    const VoiceSmokeEntryRun run = rig.run(QStringLiteral("http://127.0.0.1:9"), rig.environment(QByteArray(3200, '\x03')));
    expectVoiceEntryFailure(run, QStringLiteral("Bad state: desktop_login_required"));
    EXPECT_EQ(rig.call->starts, 0);
}

// Signed in on the development cloud, whose sessions are not bound to a
// worker: none of them can take a voice call.
TEST(RunDesktopVoiceSmoke, FindsNoAssignedSessionOnTheDevelopmentCloud)
{
    DevCloudProcess cloud;
    ASSERT_TRUE(cloud.start()) << cloud.error().toStdString();
    VoiceSmokeEntryRig rig;
    rig.signIn(cloud);
    // Needed because a failed assertion inside signIn() does not end this test.
    ASSERT_FALSE(rig.accessToken.isEmpty());
    ASSERT_EQ(cloud.sendAs(rig.accessToken, "POST", QStringLiteral("/api/sessions"),
                           Json{{"session_id", "s1"}, {"display_name", "Design review"}})
                  .status,
              200);

    const VoiceSmokeEntryRun run = rig.run(cloud.url(), rig.environment(QByteArray(3200, '\x03')));
    expectVoiceEntryFailure(run, QStringLiteral("Bad state: no_assigned_voice_session"));
    // The sign-in was found and used, so the refusal comes from the session list.
    EXPECT_EQ(rig.logins, 1);
    EXPECT_EQ(rig.call->starts, 0);
}

// The stored sign-in of the development cloud, and a session list served by
// a fake cloud, which can hold sessions assigned to a worker.
TEST(RunDesktopVoiceSmoke, CallsTheChosenSessionWithTheStoredToken)
{
    DevCloudProcess devCloud;
    ASSERT_TRUE(devCloud.start()) << devCloud.error().toStdString();
    FakeCloud sessions;
    // The list tests the choice as well as the trimming: a pending session comes first and must be
    // passed over, one id has spaces around it, and a blank display name must give way to the
    // name.
    sessions.on("GET", QStringLiteral("/api/sessions"), FakeResponse::json(200, R"({"sessions":[
        {"id":"s-pending","binding_type":"local","assigned_worker_id":"w1","assignment_status":"pending",
         "display_name":"Pending"},
        {"id":" s-voice ","binding_type":"local","assigned_worker_id":"w2","assignment_status":"assigned"},
        {"id":"s-named","binding_type":"local","assigned_worker_id":"w3","assignment_status":"assigned",
         "display_name":"  ","name":" Weekly sync "}]})"));

    struct SessionCase {
        const char *label;
        const char *requested;
        // The called session and its name; "" when none is called.
        const char *sessionId;
        const char *sessionName;
    };
    // With no request the first assigned session is taken, "s-voice" and not "s-pending". A
    // request is matched by id after trimming, so " s-named " finds "s-named", whose name " Weekly
    // sync " becomes "Weekly sync".
    const std::vector<SessionCase> cases{
        // Neither a display name nor a name: the product's own.
        {"firstAssigned", "", "s-voice", "Tovira"},
        {"requestedByName", " s-named ", "s-named", "Weekly sync"},
        // Not assigned, although others are.
        {"requestedNotAssigned", "s-pending", "", ""},
    };
    for (const SessionCase &c : cases) {
        SCOPED_TRACE(c.label);
        VoiceSmokeEntryRig rig;
        // The rig is new for each case, so each signs in again and has its own token to compare
        // with.
        rig.signIn(devCloud);
        // The call ends the run at its first stage.
        rig.call->startFailure = QStringLiteral("audio device is busy");
        EnvironmentMap environment = rig.environment(QByteArray(3200, '\x03'));
        environment.insert(QStringLiteral("KELVRA_HEADLESS_VOICE_SESSION"), QString::fromLatin1(c.requested));
        const VoiceSmokeEntryRun run = rig.run(sessions.url(), environment);

        ASSERT_TRUE(run.document);
        EXPECT_EQ(run.exitCode, 1);
        // The token was issued by the development cloud yet reaches the fake one, which shows that
        // it came from the rig's stores.
        EXPECT_EQ(sessions.lastRequest().header("Authorization"), "Bearer " + rig.accessToken.toUtf8());
        // A requested session that is not assigned ends the run; it does not fall back to one of
        // the assigned sessions.
        if (QString::fromLatin1(c.sessionId).isEmpty()) {
            expectVoiceEntryFailure(run, QStringLiteral("Bad state: no_assigned_voice_session"));
            EXPECT_EQ(rig.call->starts, 0);
            continue;
        }
        EXPECT_EQ((*run.document)["stage"], "start_windows_audio");
        EXPECT_EQ((*run.document)["session_id"], c.sessionId);
        // The scripted text comes back with the "Bad state: " prefix added.
        EXPECT_EQ((*run.document)["error"], "Bad state: audio device is busy");
        EXPECT_EQ(rig.call->settings.sessionId, QString::fromLatin1(c.sessionId));
        EXPECT_EQ(rig.call->settings.sessionName, QString::fromLatin1(c.sessionName));
        EXPECT_EQ(rig.call->settings.baseUrl, sessions.url());
        EXPECT_EQ(rig.call->settings.token, rig.accessToken);
        // The call must be disposed even though its start failed.
        EXPECT_TRUE(rig.call->disposed);
    }
}

} // namespace
