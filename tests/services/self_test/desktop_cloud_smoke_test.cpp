/*
 * Runs the self-test's entry from its environment variables to the result file, against a
 * development cloud that each test starts for itself. A test starts the cloud, gets a token or
 * stores a login, and calls run(), which waits for the entry and reads back its exit code and JSON
 * document. The session list is then fetched straight from the cloud, so that what the document
 * says about the clean-up is checked against what is really left. The cases cover passing runs,
 * injected faults and the recovery mode, which removes a given probe instead of running a new one.
 */
#include "services/self_test/desktop_cloud_smoke.h"

#include "core/clock.h"
#include "services/cloud/auth_service.h"
#include "services/self_test/self_test_desktop_login.h"
#include "support/cloud_smoke_document.h"
#include "support/dev_cloud_process.h"
#include "support/event_loop.h"
#include "support/map_keychain.h"
#include "support/self_test_login_options.h"
#include "support/temp_dir.h"

#include <QtCore/QFile>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

// The cloud development self-test's entry in this process, against the
// development cloud and its simulated cloud machine.

namespace {

using namespace std::chrono_literals;

// The document stays null when the result file is missing or is not valid JSON, so the checks on
// it fail without a separate error path.
struct CloudSmokeEntryRun {
    int exitCode = -1;
    Json document;
};

class DesktopCloudSmokeDevCloudTest : public ::testing::Test {
protected:
    // Has to come before signing in, storing a login or running, since all of these use the cloud
    // pointer set here.
    void start(const QStringList &arguments = {})
    {
        cloud = std::make_unique<DevCloudProcess>(arguments);
        ASSERT_TRUE(cloud->start()) << cloud->error().toStdString();
    }

    QString signInToken() { return json::text(cloud->signIn(), "token"); }

    // Signs the development account in through the stores the entry reads.
    void storeLogin()
    {
        // Built from the same folder, address and keychain as the login that run() hands to the
        // entry; with any of them different the entry would not find what is stored here.
        SelfTestDesktopLogin first(selfTestLoginOptions(folder, cloud->url(), keychain));
        waitForTask(first.auth().load());
        ASSERT_EQ(waitForTask(first.auth().login(cloud->account(), cloud->password())), std::nullopt);
        // Closed before the entry opens its own login on the same stores.
        first.dispose();
    }

    CloudSmokeEntryRun run(EnvironmentMap environment)
    {
        environment.insert(QStringLiteral("KELVRA_HEADLESS_RESULT_PATH"), resultPath);
        DesktopCloudSmokeSetup setup;
        setup.environment = std::move(environment);
        setup.cloudBaseUrl = cloud->url();
        // The system clock means that polling takes real time, hence the limit of 60 seconds on
        // the wait below.
        setup.clock = &Clock::system();
        const QString url = cloud->url();
        // Called by the entry when it needs the stored login. The counter lets a test tell that
        // path from a token given in the environment. Capturing this is sound because run() waits
        // for the task before it returns.
        setup.login = [this, url] {
            ++logins;
            return std::make_unique<SelfTestDesktopLogin>(selfTestLoginOptions(folder, url, keychain));
        };
        setup.clientMessageId = [](const QString &sessionId) { return QStringLiteral("cm_") + sessionId; };
        CloudSmokeEntryRun run;
        run.exitCode = waitForTask(runDesktopCloudSmoke(std::move(setup)), 60s);
        QFile file(resultPath);
        if (file.open(QIODevice::ReadOnly))
            run.document = json::parse(file.readAll()).value_or(Json());
        return run;
    }

    // The account's sessions now.
    QStringList sessionIds(const QString &token)
    {
        QStringList ids;
        // Asks the cloud directly and not through the entry, so the answer does not depend on what
        // the entry reports.
        const Json listed = cloud->sendAs(token, "GET", QStringLiteral("/api/sessions")).json();
        for (const Json &entry : listed["sessions"])
            ids << json::text(entry, "id");
        return ids;
    }

    std::unique_ptr<DevCloudProcess> cloud;
    TempDir folder;
    // Initialised from folder, which therefore has to stay declared above it.
    QString resultPath = folder.filePath(QStringLiteral("results/cloud.json"));
    std::shared_ptr<MapKeychain> keychain = std::make_shared<MapKeychain>();
    int logins = 0;
};

struct CloudSmokePassCase {
    const char *name;
    // KELVRA_HEADLESS_CLOUD_KERNEL as given.
    const char *kernelVariable;
    // The kernel the document must name. It differs from the variable where that is empty, which
    // selects kelvra, or is " Codex ", which selects codex: blanks and capitals do not count.
    const char *kernel;
    bool storedLogin;
};

class DesktopCloudSmokeDevCloudPasses : public DesktopCloudSmokeDevCloudTest,
                                        public ::testing::WithParamInterface<CloudSmokePassCase> {};

TEST_P(DesktopCloudSmokeDevCloudPasses, RunTheProbeOnTheCloudMachineAndDeleteIt)
{
    const CloudSmokePassCase &c = GetParam();
    start();
    const QString token = signInToken();
    EnvironmentMap environment{{QStringLiteral("KELVRA_HEADLESS_CLOUD_KERNEL"), QString::fromLatin1(c.kernelVariable)}};
    // Without a token in the environment the entry has to fall back on the stored login. The token
    // of the other branch is wrapped in blanks, so these cases pass only if the entry trims it.
    if (c.storedLogin)
        storeLogin();
    else
        environment.insert(QStringLiteral("KELVRA_HEADLESS_AUTH_TOKEN"), QStringLiteral(" ") + token + QStringLiteral(" "));

    const CloudSmokeEntryRun result = run(environment);
    EXPECT_EQ(result.exitCode, 0) << result.document.dump(2);
    CloudSmokeExpectation expected;
    expected.kernel = QString::fromLatin1(c.kernel);
    expectCloudSmokeDocument(result.document, expected);
    // A token must keep the entry from opening the stored login at all; without one it is opened
    // exactly once.
    EXPECT_EQ(logins, c.storedLogin ? 1 : 0);
    EXPECT_FALSE(sessionIds(token).contains(json::text(result.document, "session_id")));
}

INSTANTIATE_TEST_SUITE_P(Cases, DesktopCloudSmokeDevCloudPasses,
                         ::testing::Values(CloudSmokePassCase{"kelvraByToken", "", "kelvra", false},
                                           CloudSmokePassCase{"codexByToken", " Codex ", "codex", false},
                                           CloudSmokePassCase{"kelvraByStoredLogin", "kelvra", "kelvra", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// In each case here probeLeft is the opposite of the cleaned flag in the expected document, so the
// document and the cloud have to agree about the session.
struct CloudSmokeFaultCase {
    const char *name;
    QStringList faults;
    const char *kernel;
    CloudSmokeExpectation expected;
    // Whether the probe session is still in the account afterwards.
    bool probeLeft;
};

class DesktopCloudSmokeDevCloudFaults : public DesktopCloudSmokeDevCloudTest,
                                        public ::testing::WithParamInterface<CloudSmokeFaultCase> {};

TEST_P(DesktopCloudSmokeDevCloudFaults, EndInTheirStageWithTheExactDocument)
{
    const CloudSmokeFaultCase &c = GetParam();
    QStringList arguments;
    // Each fault becomes its own pair of arguments, so a case with two faults starts the cloud
    // with four.
    for (const QString &fault : c.faults)
        arguments << QStringLiteral("--fault") << fault;
    start(arguments);
    const QString token = signInToken();
    const CloudSmokeEntryRun result = run({{QStringLiteral("KELVRA_HEADLESS_AUTH_TOKEN"), token},
                                           {QStringLiteral("KELVRA_HEADLESS_CLOUD_KERNEL"), QString::fromLatin1(c.kernel)}});
    EXPECT_EQ(result.exitCode, 1);
    expectCloudSmokeDocument(result.document, c.expected);
    // The document names the session even after its deletion, which is what makes this lookup
    // possible.
    EXPECT_EQ(sessionIds(token).contains(json::text(result.document, "session_id")), c.probeLeft);
}

// Builds the expected document of a failed run. A default expectation describes a pass, so the
// fields that differ are overwritten. The assignment is absent for every failure, even one as late
// as cleanup_session.
CloudSmokeExpectation cloudSmokeFailure(const char *stage, const char *kernel, bool commandId, bool cleaned,
                                        const char *error)
{
    CloudSmokeExpectation expected;
    expected.ok = false;
    expected.stage = QString::fromLatin1(stage);
    expected.kernel = QString::fromLatin1(kernel);
    expected.commandId = commandId;
    expected.assignment = false;
    expected.cleaned = cleaned;
    expected.error = QString::fromUtf8(error);
    return expected;
}

// The same text is expected for both kernels. When the deletion fails as well, the clean-up error
// follows it after a semicolon.
const char *const kMachineStopped = "Bad state: the agent on the cloud machine stopped: injected failure (status 500)";

// The faults on the cloud machine leave the deletion working, so those probes are gone afterwards.
// The deletion faults use a wildcard for the session, whose id is not known before the run.
INSTANTIATE_TEST_SUITE_P(
    Cases, DesktopCloudSmokeDevCloudFaults,
    ::testing::Values(
        CloudSmokeFaultCase{"machineStreamError",
                            {QStringLiteral("VM /cloud-vm/reply=fail")},
                            "kelvra",
                            cloudSmokeFailure("wait_for_opencode_reply_and_file", "kelvra", true, true, kMachineStopped),
                            false},
        CloudSmokeFaultCase{"codexMachineStreamError",
                            {QStringLiteral("VM /cloud-vm/reply=fail")},
                            "codex",
                            cloudSmokeFailure("wait_for_opencode_reply_and_file", "codex", true, true, kMachineStopped),
                            false},
        // The file comes back without the marker the probe asked for.
        CloudSmokeFaultCase{"fileWithoutMarker",
                            {QStringLiteral("VM /cloud-vm/reply=malformed")},
                            "kelvra",
                            cloudSmokeFailure("download_returned_file", "kelvra", true, true,
                                              "Bad state: returned file content does not contain the marker"),
                            false},
        // The probe's deletion fails in its own stage and again in the
        // clean-up after it: the session stays, and the document says so.
        CloudSmokeFaultCase{"deletionFails",
                            {QStringLiteral("DELETE /api/sessions/*=fail")},
                            "kelvra",
                            cloudSmokeFailure("cleanup_session", "kelvra", true, false,
                                              "injected failure; cleanup failed: injected failure"),
                            true},
        // A stream error and then a failed deletion: both texts.
        CloudSmokeFaultCase{"streamErrorAndDeletionFails",
                            {QStringLiteral("VM /cloud-vm/reply=fail"), QStringLiteral("DELETE /api/sessions/*=fail")},
                            "kelvra",
                            cloudSmokeFailure("wait_for_opencode_reply_and_file", "kelvra", true, false,
                                              "Bad state: the agent on the cloud machine stopped: injected failure "
                                              "(status 500); cleanup failed: injected failure"),
                            true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DesktopCloudSmokeDevCloudTest, RecoveryOnlyStopsTheStuckProbeThenDeletesIt)
{
    // A probe of an earlier run whose agent never answered.
    start({QStringLiteral("--fault"), QStringLiteral("VM /cloud-vm/reply=drop@1")});
    const QString token = signInToken();
    const QString stuckSession = QStringLiteral("session_desktop_cloud_smoke_stuck");
    // Has to run before the entry, because the command id it returns goes into the environment. An
    // empty id means the probe could not be set up.
    const QString stuckCommand = startStuckCloudProbe(*cloud, token, stuckSession);
    ASSERT_FALSE(stuckCommand.isEmpty());

    // The action is given with blanks and capitals, and is accepted all the same. The session and
    // the command name what to stop and delete.
    const CloudSmokeEntryRun result = run({{QStringLiteral("KELVRA_HEADLESS_AUTH_TOKEN"), token},
                                           {QStringLiteral("KELVRA_HEADLESS_CLOUD_RECOVERY_ONLY"), QStringLiteral(" Stop_Active ")},
                                           {QStringLiteral("KELVRA_HEADLESS_CLOUD_CLEANUP_SESSION"), stuckSession},
                                           {QStringLiteral("KELVRA_HEADLESS_CLOUD_CLEANUP_COMMAND"), stuckCommand}});
    EXPECT_EQ(result.exitCode, 0) << result.document.dump(2);
    expectCloudSmokeDocument(result.document, CloudSmokeExpectation::recovery(stuckSession, stuckCommand));
    // The cancelled status shows that the command itself was stopped, and it can still be read
    // after its session is gone.
    EXPECT_EQ(json::text(cloud->sendAs(token, "GET", QStringLiteral("/api/commands/") + stuckCommand).json(), "status"),
              QStringLiteral("cancelled"));
    EXPECT_FALSE(sessionIds(token).contains(stuckSession));
}

// An unknown action ends the run in load_desktop_account, before there is a probe. The expected
// document therefore has no kernel, session, command or assignment, and reports nothing as
// cleaned.
TEST_F(DesktopCloudSmokeDevCloudTest, RecoveryOnlyFailsWithTheMachinesRefusal)
{
    start();
    const CloudSmokeEntryRun result = run({{QStringLiteral("KELVRA_HEADLESS_AUTH_TOKEN"), signInToken()},
                                           {QStringLiteral("KELVRA_HEADLESS_CLOUD_RECOVERY_ONLY"), QStringLiteral("reformat_disk")}});
    EXPECT_EQ(result.exitCode, 1);
    CloudSmokeExpectation expected;
    expected.ok = false;
    expected.stage = QStringLiteral("load_desktop_account");
    expected.kernel.clear();
    expected.probe = false;
    expected.commandId = false;
    expected.assignment = false;
    expected.cleaned = false;
    expected.error = QStringLiteral("Bad state: unsupported cloud recovery action");
    expectCloudSmokeDocument(result.document, expected);
}

} // namespace
