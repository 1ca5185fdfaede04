/*
 * Runs the stream self-test from its entry point to its result document against a development
 * cloud process, then checks the exit code, the document and the sessions the account still has.
 * The fixture signs in through a first login and disposes it; the run builds its own login on the
 * same keychain, preferences file and support folder, and so finds that sign-in stored. One test
 * passes through the injected losses, a parameterised pair makes the cloud fail a request, and the
 * last uses a virtual clock to outlast the time allowance.
 */
#include "services/self_test/desktop_stream_smoke.h"

#include "core/clock.h"
#include "core/sha256.h"
#include "core/virtual_clock.h"
#include "services/cloud/auth_service.h"
#include "services/self_test/desktop_stream_probe.h"
#include "services/self_test/self_test_desktop_login.h"

#include "support/dev_cloud_process.h"
#include "support/event_loop.h"
#include "support/json_fixture.h"
#include "support/map_keychain.h"
#include "support/temp_dir.h"

#include <QtCore/QFile>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

// Compared as a list, so the order of the keys counts as well as their presence. Keys particular
// to a case are appended by the tests.
const QStringList kPassKeys{"ok",         "stage",   "server",       "durable",     "strict_order",
                            "zero_missing", "zero_duplicates", "live_broadcast_events", "elapsed_ms", "faults",
                            "verification", "started_at", "finished_at"};
const QStringList kFailureKeys{"ok", "stage", "error", "elapsed_ms", "faults", "started_at", "finished_at"};

// The stream self-test run whole, entry to result document, against the
// development cloud as the account signed in on a desktop of the test's own.
class DesktopStreamSmokeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(cloud.start()) << cloud.error().toStdString();
        SelfTestDesktopLogin seed(loginOptions(Clock::system()));
        waitForTask(seed.auth().load());
        // An accepted login gives nullopt. A fatal failure here makes GoogleTest skip the test
        // body.
        const std::optional<QString> refused = waitForTask(seed.auth().login(cloud.account(), cloud.password()), 20s);
        ASSERT_EQ(refused, std::nullopt);
        seed.dispose();
    }

    SelfTestDesktopLogin::Options loginOptions(Clock &clock)
    {
        SelfTestDesktopLogin::Options options;
        options.applicationSupportRoot = folder.filePath(QStringLiteral("support"));
        options.preferencesFile = folder.filePath(QStringLiteral("preferences.json"));
        options.cloudBaseUrl = cloud.url();
        options.keychain = keychain;
        options.clock = &clock;
        return options;
    }

    DesktopStreamSmokeSetup setup(Clock &clock)
    {
        DesktopStreamSmokeSetup made;
        made.environment = {{QStringLiteral("KELVRA_DESKTOP_STREAM_SMOKE_RESULT_PATH"), resultPath}};
        made.cloudBaseUrl = cloud.url();
        made.clock = &clock;
        // The factory holds the clock by reference and the fixture by pointer, so both must live
        // until the run has been waited for.
        made.login = [this, &clock] { return std::make_unique<SelfTestDesktopLogin>(loginOptions(clock)); };
        return made;
    }

    Json document() const
    {
        QFile file(resultPath);
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return json::parse(file.readAll()).value_or(Json());
    }

    // The isolated sessions the account still has.
    int leftoverSessions()
    {
        // A fresh sign-in, so the count depends neither on the run's token nor on what the run
        // reported.
        const QString token = json::text(cloud.signIn(), "token");
        const Json listed = cloud.sendAs(token, "GET", QStringLiteral("/api/sessions")).json();
        int count = 0;
        for (const Json &session : listed.value("sessions", Json::array())) {
            if (json::text(session, "id").startsWith(QLatin1String("session_stream_smoke_")))
                ++count;
        }
        return count;
    }

    TempDir folder;
    DevCloudProcess cloud;
    std::shared_ptr<MapKeychain> keychain = std::make_shared<MapKeychain>();
    // Must stay below folder: members are initialised in declaration order and this one reads it.
    QString resultPath = folder.filePath(QStringLiteral("results/stream.json"));
};

TEST_F(DesktopStreamSmokeTest, PassesThroughTheInjectedFaultsAndLeavesNoSession)
{
    EXPECT_EQ(waitForTask(runDesktopStreamSmoke(setup(Clock::system())), 120s), 0);

    const Json result = document();
    EXPECT_EQ(jsonKeys(result), kPassKeys + QStringList{"isolated_session_cleaned"}) << result.dump(2);
    EXPECT_EQ(result["ok"], true) << result.dump(2);
    EXPECT_EQ(result["stage"], "complete");
    EXPECT_EQ(result["server"], "127.0.0.1");
    EXPECT_EQ(result["live_broadcast_events"], 96);
    EXPECT_EQ(result["isolated_session_cleaned"], true);
    // 98 deliveries (97 events and chunk 0 again) and one retry for each of
    // the six injected losses; the three lost answers and the repeated
    // chunk come back as duplicates.
    const Json &faults = result["faults"];
    EXPECT_EQ(faults["attempts"], 104) << faults.dump();
    EXPECT_EQ(faults["pre_send_failures"], 3);
    EXPECT_EQ(faults["post_commit_ack_losses"], 3);
    // The counts add up: 104 attempts less the 3 that failed before sending is 101, which is 97
    // inserted plus 4 duplicates. An insert is therefore counted even when its answer is then
    // lost.
    EXPECT_EQ(faults["inserted_acknowledgements"], 97);
    EXPECT_EQ(faults["duplicate_acknowledgements"], 4);
    EXPECT_GE(faults["max_request_latency_ms"].get<qint64>(), 0);
    const Json &verification = result["verification"];
    // 97 committed events against 96 stream chunks leaves one event that is not a chunk. Sequence
    // numbers 1 to 97 with 97 different ids mean no gap and no repeat.
    EXPECT_EQ(verification["committed_events"], 97);
    EXPECT_EQ(verification["stream_chunks"], 96);
    EXPECT_EQ(verification["first_server_seq"], 1);
    EXPECT_EQ(verification["last_server_seq"], 97);
    EXPECT_EQ(verification["unique_event_ids"], 97);
    // The expected hash comes from a probe made for stamp 0, not for the run's own stamp, so this
    // holds as long as the content does not vary with the stamp.
    EXPECT_EQ(verification["content_sha256"], DesktopStreamProbe::forStamp(0).fullHash.toStdString());
    EXPECT_EQ(leftoverSessions(), 0);
}

struct StreamCloudFaultCase {
    const char *name;
    const char *fault;
    const char *stage;
    const char *errorPart;
    QStringList keys;
    // Sets both the expected flag in the document and the number of sessions left, 0 or 1.
    bool cleaned;
};

class DesktopStreamSmokeCloudFaults : public DesktopStreamSmokeTest,
                                      public ::testing::WithParamInterface<StreamCloudFaultCase> {};

TEST_P(DesktopStreamSmokeCloudFaults, FailInTheirStageWithTheDocumentOfAFailure)
{
    // Added after SetUp has signed in, so the fault meets the run and not the preparation.
    cloud.addFault(QString::fromLatin1(GetParam().fault));
    EXPECT_EQ(waitForTask(runDesktopStreamSmoke(setup(Clock::system())), 120s), 1);

    const Json result = document();
    EXPECT_EQ(jsonKeys(result), GetParam().keys) << result.dump(2);
    EXPECT_EQ(result["ok"], false);
    EXPECT_EQ(result["stage"], GetParam().stage) << result.dump(2);
    // A clean-up that fails after a passing run is reported under cleanup_error, an earlier
    // failure under error.
    const std::string error = result.contains("error") ? result["error"].get<std::string>()
                                                       : result["cleanup_error"].get<std::string>();
    EXPECT_NE(error.find(GetParam().errorPart), std::string::npos) << error;
    EXPECT_EQ(result["isolated_session_cleaned"], GetParam().cleaned);
    EXPECT_EQ(leftoverSessions(), GetParam().cleaned ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DesktopStreamSmokeCloudFaults,
    ::testing::Values(
        // The history cannot be read back: the run fails there, and the
        // session is still deleted.
        StreamCloudFaultCase{"historyUnreadable", "GET /api/messages=fail:503", "read_back_server_history", "injected failure",
                             kFailureKeys + QStringList{"isolated_session_cleaned"}, true},
        // Everything passed but the session stays: the passing document
        // fails at the clean-up and keeps its keys.
        StreamCloudFaultCase{"sessionNotDeleted", "DELETE /api/diagnostics/stream-sessions/*=fail:500",
                             "cleanup_isolated_session", "injected failure",
                             kPassKeys + QStringList{"cleanup_error", "isolated_session_cleaned"}, false}),
    [](const ::testing::TestParamInfo<StreamCloudFaultCase> &info) { return std::string(info.param.name); });

TEST_F(DesktopStreamSmokeTest, TheWholeRunsDeadlineEndsItInTheStageItReached)
{
    // The sign-in takes the whole allowance: the run stops as the next stage
    // begins, before it makes a session.
    VirtualClock clock(Clock::system().nowUtc());
    DesktopStreamSmokeSetup slow = setup(clock);
    const auto signIn = slow.login;
    // Wraps the original factory, held by value: calling slow.login from here instead would call
    // this lambda again. The clock moves before the login is built, and no real time is spent
    // waiting.
    slow.login = [signIn, &clock] {
        clock.advance(901s);
        return signIn();
    };
    EXPECT_EQ(waitForTask(runDesktopStreamSmoke(std::move(slow)), 60s), 1);

    const Json result = document();
    EXPECT_EQ(jsonKeys(result), kFailureKeys + QStringList{"isolated_session_cleaned"}) << result.dump(2);
    // The document names the stage that was about to begin, not the sign-in that used up the time.
    EXPECT_EQ(result["stage"], "create_isolated_session");
    EXPECT_NE(result["error"].get<std::string>().find("stream self-test ran out of time"), std::string::npos)
        << result.dump(2);
    EXPECT_GE(result["elapsed_ms"].get<qint64>(), 901'000);
    // False although no session is left: the run stopped before it had one to delete.
    EXPECT_EQ(result["isolated_session_cleaned"], false);
    EXPECT_EQ(result["faults"]["attempts"], 0);
    EXPECT_EQ(leftoverSessions(), 0);
}

} // namespace
