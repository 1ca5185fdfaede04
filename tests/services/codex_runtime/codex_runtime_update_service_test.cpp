/*
 * Drives the runtime updater through checks, installs, trials, rollbacks, retries and restarts,
 * with no network and no real waiting. makeService hands the updater its faked parts and keeps raw
 * pointers to them; through these a test sets up what the next check meets and counts what the
 * updater asked for. Time moves only when a test advances the virtual clock. Work started by a
 * timer is detached, so after an advance a test has to wait for its effect before it asserts. What
 * the updater persists is read from, or planted in, update-state.json below the temporary folder.
 */
#include "services/codex_runtime/codex_runtime_update_service.h"

#include "codex_runtime_update_fakes.h"
#include "core/completer.h"
#include "core/errors.h"
#include "core/sha256.h"
#include "core/virtual_clock.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"
#include "support/event_loop.h"
#include "support/fake_codex_model_options.h"
#include "support/temp_dir.h"
#include "support/text_fixture.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <map>

namespace {

// An updater on the virtual clock whose parts are fakes; the probe answers
// as `probePasses` says.
class UpdateServiceTest : public ::testing::Test {
protected:
    // Declaration order matters here: root and log take their paths from dir, and log takes the
    // clock. Members are destroyed in reverse, so the service, declared last, goes before the
    // clock, log and models it holds pointers to.
    TempDir dir;
    QString root = dir.filePath(q("Runtime/Codex"));
    VirtualClock clock;
    AgentDiagnosticLogService log{clock, EnvironmentMap{}, dir.filePath(q("logs"))};
    FakeCodexModelOptions models;
    // The service owns the three fakes. These pointers are null until makeService runs, and each
    // call of it points them at the new fakes.
    FakeCodexReleaseSource *source = nullptr;
    FakeCodexInstallations *installations = nullptr;
    FakeCodexKernelGate *kernel = nullptr;
    // Read when the probe runs, not when the service is built, so a test may set it after
    // makeService.
    bool probePasses = true;
    QStringList probed;
    int jitterMinutes = 0;
    std::unique_ptr<CodexRuntimeUpdateService> service;

    // writeStateFile opens its file without creating folders, and some tests call it before there
    // is a service.
    void SetUp() override { QDir().mkpath(root); }

    // With fixedJitter false the jitter option stays unset and the updater makes its own draw. A
    // further call destroys the previous service, so a reference from an earlier call must not be
    // used after it.
    CodexRuntimeUpdateService &makeService(bool fixedJitter = true)
    {
        CodexRuntimeUpdateOptions options;
        auto fakeSource = std::make_unique<FakeCodexReleaseSource>();
        auto fakeInstallations = std::make_unique<FakeCodexInstallations>(root);
        auto fakeKernel = std::make_unique<FakeCodexKernelGate>();
        // Taken before the moves below, which leave the unique_ptrs null.
        source = fakeSource.get();
        installations = fakeInstallations.get();
        kernel = fakeKernel.get();
        options.source = std::move(fakeSource);
        options.installations = std::move(fakeInstallations);
        options.kernel = std::move(fakeKernel);
        options.modelOptions = &models;
        options.diagnosticLog = &log;
        options.clock = &clock;
        // The parameters are passed by value, so the coroutine's frame holds its own copies.
        // Recording the executable shows which runtime was tried and how often.
        options.probe = [this](QString executable, QString clientVersion, bool signedIn) -> QCoro::Task<bool> {
            Q_UNUSED(clientVersion);
            Q_UNUSED(signedIn);
            probed.append(executable);
            co_return probePasses;
        };
        options.applicationVersion = [] { return q("1.0.0"); };
        options.applicationFolder = dir.filePath(q("app"));
        options.layout = windows;
        if (fixedJitter)
            options.dailyJitterMinutes = [this] { return jitterMinutes; };
        service = std::make_unique<CodexRuntimeUpdateService>(std::move(options));
        return *service;
    }

    QStringList events() const
    {
        // The "event" field of each record the log still holds in memory, in the order the log
        // returns them.
        QStringList names;
        for (const JsonObject &record : log.recentRecords())
            names.append(json::text(record.json(), "event"));
        return names;
    }
    Json stateFile() const
    {
        QFile file(root + q("/update-state.json"));
        // EXPECT rather than ASSERT, because ASSERT returns without a value and so works only in
        // void functions. Content that does not parse gives a null Json.
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return json::parse(file.readAll()).value_or(Json());
    }
    void writeStateFile(const QString &name, const QByteArray &content) const
    {
        QFile file(root + QLatin1Char('/') + name);
        // ASSERT leaves only this helper; the calling test goes on and fails at its own checks.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    }
    // Lets detached work started by a timer run to its end.
    void settle() { drainEvents(); }
};

TEST_F(UpdateServiceTest, ALatestReleaseEqualToTheCurrentOneLeavesTheUpdaterIdle)
{
    CodexRuntimeUpdateService &updater = makeService();
    waitForTask(updater.checkNow());

    // Compares the whole snapshot, so a leftover target version, error code or retry time would
    // fail here as well.
    EXPECT_EQ(updater.snapshot(), (CodexRuntimeUpdateSnapshot{.currentVersion = q("0.46.0")}));
    EXPECT_EQ(source->prepareCalls, 0);
    EXPECT_TRUE(events().contains(q("check_current")));

    // The state file: its thirteen keys in their fixed order.
    const Json state = stateFile();
    // The comparison depends on order: a Json type that sorted its keys would put
    // "current_version" ahead of "schema".
    QStringList keys;
    for (const auto &item : state.items())
        keys.append(QString::fromStdString(item.key()));
    EXPECT_EQ(keys, (QStringList{q("schema"), q("phase"), q("current_version"), q("target_version"), q("identity_key"),
                                 q("envelope_json"), q("official_integrity"), q("received_bytes"), q("total_bytes"),
                                 q("retry_attempt"), q("next_retry_at"), q("error_code"), q("updated_at")}));
    EXPECT_EQ(state["phase"], "idle");
    EXPECT_EQ(state["schema"], 1);
}

TEST_F(UpdateServiceTest, ANewerReleaseIsInstalledActivatedTriedOutAndItsModelsSaved)
{
    CodexRuntimeUpdateService &updater = makeService();
    source->latestVersion = q("0.47.0");
    QList<CodexRuntimeUpdatePhase> phases;
    // Listening starts before the check, or the first phase, checking, would be missed. phases is
    // declared earlier and so outlives the subscription that writes to it.
    const BroadcastSubscription watching =
        updater.changes().listen([&](const CodexRuntimeUpdateSnapshot &snapshot) { phases.append(snapshot.phase); });

    waitForTask(updater.checkNow());

    using P = CodexRuntimeUpdatePhase;
    // waitingForIdle appears even though the kernel is idle: the update passes through it before
    // the gate lets the switch run.
    EXPECT_EQ(phases, (QList<P>{P::checking, P::downloading, P::preparing, P::waitingForIdle, P::activating, P::idle}));
    EXPECT_EQ(updater.snapshot(), (CodexRuntimeUpdateSnapshot{.currentVersion = q("0.47.0")}));
    EXPECT_EQ(installations->current, q("0.47.0"));
    // One trial only, of the path that installStaged returned for the new version.
    EXPECT_EQ(probed, QStringList{root + q("/versions/0.47.0/bin/codex.exe")});
    EXPECT_FALSE(QFileInfo::exists(root + q("/downloads/tovira-codex-windows-x64-0.47.0.zip")))
        << "the installed archive is deleted";
    EXPECT_EQ(source->discardCalls, 1);
    EXPECT_EQ(models.saved.size(), 1);
    EXPECT_TRUE(events().contains(q("activation_succeeded")));
    // A finished update leaves neither a retry count nor a stored manifest behind in the state
    // file.
    EXPECT_EQ(stateFile()["retry_attempt"], 0);
    EXPECT_EQ(stateFile()["envelope_json"], "");
}

// The busy gate returns false without running the action, so checkNow ends with the update still
// pending. That first question is call 1; polls at 2, 4 and 6 seconds make calls 2, 3 and 4, and
// the last one finds the kernel idle and switches.
TEST_F(UpdateServiceTest, ABusyKernelKeepsTheUpdateWaitingAndIsAskedAgainEveryTwoSeconds)
{
    CodexRuntimeUpdateService &updater = makeService();
    source->latestVersion = q("0.47.0");
    kernel->busy = true;

    waitForTask(updater.checkNow());
    EXPECT_EQ(updater.snapshot().phase, CodexRuntimeUpdatePhase::waitingForIdle);
    EXPECT_EQ(kernel->maintenanceCalls, 1);
    EXPECT_EQ(stateFile()["phase"], "waitingForIdle");

    clock.advance(2s);
    EXPECT_TRUE(waitUntil([&] { return kernel->maintenanceCalls == 2; }));
    clock.advance(2s);
    EXPECT_TRUE(waitUntil([&] { return kernel->maintenanceCalls == 3; }));
    EXPECT_EQ(installations->current, q("0.46.0")) << "nothing switches while a turn runs";

    kernel->busy = false;
    clock.advance(2s);
    EXPECT_TRUE(waitUntil([&] { return updater.snapshot().phase == CodexRuntimeUpdatePhase::idle; }));
    EXPECT_EQ(installations->current, q("0.47.0"));
    // Ten seconds would hold five more polls if the timer were still armed, so an unchanged count
    // of 4 shows that it stopped.
    clock.advance(10s);
    settle();
    EXPECT_EQ(kernel->maintenanceCalls, 4) << "the poll stops once the switch ran";
}

TEST_F(UpdateServiceTest, AFailedTrialRollsBackAndRetriesOnTheFixedSchedule)
{
    CodexRuntimeUpdateService &updater = makeService();
    source->latestVersion = q("0.47.0");
    probePasses = false;

    waitForTask(updater.checkNow());
    // The trial comes after activation: the fake first makes 0.47.0 current and 0.46.0 previous,
    // and the rollback then brings 0.46.0 back.
    EXPECT_EQ(installations->current, q("0.46.0"));
    EXPECT_EQ(installations->rollbacks, QStringList{q("0.47.0")});
    EXPECT_TRUE(events().contains(q("activation_rolled_back")));

    // Ten minutes, one hour, six hours, then a day. The repeated last value shows that the wait
    // stays at a day and does not grow or start over.
    const std::chrono::seconds waits[] = {600s, 3600s, 21600s, 86400s, 86400s};
    for (size_t attempt = 0; attempt < std::size(waits); ++attempt) {
        SCOPED_TRACE(attempt);
        const CodexRuntimeUpdateSnapshot snapshot = updater.snapshot();
        EXPECT_EQ(snapshot.phase, CodexRuntimeUpdatePhase::retryWait);
        EXPECT_EQ(snapshot.errorCode, q("runtime_probe_failed"));
        EXPECT_EQ(snapshot.targetVersion, q("0.47.0"));
        EXPECT_EQ(snapshot.currentVersion, q("0.46.0"));
        ASSERT_TRUE(snapshot.nextRetryAt);
        EXPECT_EQ(snapshot.nextRetryAt->since(clock.now()), waits[attempt]);
        // The stored count is one ahead of the index: after the first failure it is 1 and the wait
        // is 600 seconds.
        EXPECT_EQ(stateFile()["retry_attempt"], qint64(attempt + 1));

        // The phase is already retryWait before the clock moves, so the phase alone would satisfy
        // the wait at once. The probe count shows that a new trial ran, and the phase that its
        // failure has been recorded.
        const qsizetype trials = probed.size();
        clock.advance(waits[attempt]);
        ASSERT_TRUE(waitUntil([&] { return probed.size() == trials + 1 && updater.snapshot().phase == CodexRuntimeUpdatePhase::retryWait; }));
    }
}

TEST_F(UpdateServiceTest, InsideTheRetryWindowOnlyAManualCheckDownloadsAgain)
{
    CodexRuntimeUpdateService &updater = makeService();
    source->latestVersion = q("0.47.0");
    probePasses = false;
    waitForTask(updater.checkNow());
    const CodexRuntimeUpdateSnapshot waiting = updater.snapshot();
    ASSERT_EQ(waiting.phase, CodexRuntimeUpdatePhase::retryWait);
    const int prepared = source->prepareCalls;

    // 60 seconds into a window of 600. The check may ask for the latest release but must not
    // prepare it, and the equal snapshot shows that the retry time was not pushed back.
    clock.advance(60s);
    waitForTask(updater.checkNow());
    EXPECT_EQ(source->prepareCalls, prepared);
    EXPECT_EQ(updater.snapshot(), waiting);

    // The argument marks the check as manual, which passes the window: one more preparation and,
    // with the first, two trials.
    waitForTask(updater.checkNow(true));
    EXPECT_EQ(source->prepareCalls, prepared + 1);
    EXPECT_EQ(probed.size(), 2);
}

TEST_F(UpdateServiceTest, ACheckWhileAnotherRunsSharesIt)
{
    CodexRuntimeUpdateService &updater = makeService();
    // The gate has to be in place before the first check starts, or that check would finish before
    // the second could join it.
    source->latestGate.emplace();
    auto first = startTask(updater.checkNow());
    // Even a manual check joins the one in progress, so the source is asked once for both.
    auto second = startTask(updater.checkNow(true));
    EXPECT_FALSE(first->done || second->done);
    source->latestGate->complete();
    ASSERT_TRUE(waitUntil([&] { return first->done && second->done; }));
    EXPECT_EQ(source->latestCalls, 1);
}

TEST_F(UpdateServiceTest, StartRestoresACorruptStateFromItsBackupAndArmsTheRetry)
{
    const QString next = clock.nowUtc().plus(300s).toIso8601();
    // The main file breaks off in the middle of its JSON, so only the backup can supply the phase,
    // the error and the retry time 300 seconds ahead.
    writeStateFile(q("update-state.json"), "{\"schema\":1,\"phase\":");
    writeStateFile(q("update-state.json.bak"),
                   QByteArray(R"({"schema":1,"phase":"retryWait","current_version":"0.46.0","target_version":"0.47.0",)")
                       + R"("identity_key":"","envelope_json":"","official_integrity":")" + fakeReleaseIntegrity(q("0.47.0")).toUtf8()
                       + R"(","received_bytes":0,"total_bytes":0,"retry_attempt":2,"next_retry_at":")" + next.toUtf8()
                       + R"(","error_code":"runtime_download_failed","updated_at":""})");
    CodexRuntimeUpdateService &updater = makeService();
    source->latestVersion = q("0.47.0");

    waitForTask(updater.start());
    EXPECT_EQ(updater.snapshot().phase, CodexRuntimeUpdatePhase::retryWait);
    EXPECT_EQ(updater.snapshot().errorCode, q("runtime_download_failed"));
    ASSERT_TRUE(updater.snapshot().nextRetryAt);
    EXPECT_EQ(updater.snapshot().nextRetryAt->since(clock.now()), 300s);
    // start() restores the state without asking the source; the first request comes from the timer
    // 30 seconds later.
    EXPECT_EQ(source->latestCalls, 0);

    clock.advance(30s); // the first check: inside the window, nothing downloads
    EXPECT_TRUE(waitUntil([&] { return source->latestCalls == 1; }));
    // The request count rises before the check is over. Without running the rest of it, a
    // preparation that came late would go unseen.
    settle();
    EXPECT_EQ(source->prepareCalls, 0);
    // 30 + 270 = 300 seconds, exactly the restored retry time.
    clock.advance(270s); // the retry time
    EXPECT_TRUE(waitUntil([&] { return source->prepareCalls == 1; }));
}

TEST_F(UpdateServiceTest, AStateThatNeedsAManifestItLacksIsReset)
{
    // waitingForIdle can only go on with a stored manifest, and envelope_json is empty. The state
    // returns to idle, the retry count drops from 3 to 0, and the current version comes from the
    // installations.
    writeStateFile(q("update-state.json"),
                   R"({"schema":1,"phase":"waitingForIdle","target_version":"0.47.0","envelope_json":"","retry_attempt":3})");
    CodexRuntimeUpdateService &updater = makeService();

    waitForTask(updater.start());
    EXPECT_EQ(updater.snapshot(), (CodexRuntimeUpdateSnapshot{.currentVersion = q("0.46.0")}));
    EXPECT_EQ(stateFile()["phase"], "idle");
    EXPECT_EQ(stateFile()["retry_attempt"], 0);
    EXPECT_TRUE(events().contains(q("runtime_update_state_reset")));
}

TEST_F(UpdateServiceTest, TheDailyCheckFallsBetweenTwentyThreeAndTwentyFiveHoursAfterTheLast)
{
    // Starts the updater, lets its first check finish and returns how long the clock's next timer
    // has to run. The count of 1 holds on each run because makeService has just created a fresh
    // source.
    const auto untilDailyCheck = [&](CodexRuntimeUpdateService &updater) {
        waitForTask(updater.start());
        clock.advance(30s);
        EXPECT_TRUE(waitUntil([&] { return source->latestCalls == 1 && updater.snapshot().phase == CodexRuntimeUpdatePhase::idle; }));
        // The daily timer has to be armed before the clock is asked for it.
        settle();
        const auto next = clock.nextTimerIn();
        // The runs share one clock, so a timer left over from this updater could be the one the
        // next run finds.
        updater.dispose();
        // With no timer pending the result is zero, which is outside the window and fails the
        // checks below.
        return next.value_or(std::chrono::microseconds(0));
    };
    for (const int minutes : {-60, 0, 60}) {
        SCOPED_TRACE(minutes);
        jitterMinutes = minutes;
        // Jitters of -60, 0 and 60 minutes give 23, 24 and 25 hours.
        EXPECT_EQ(untilDailyCheck(makeService()), std::chrono::microseconds(24h + std::chrono::minutes(minutes)));
    }
    // The secure random draw stays inside the window.
    for (int run = 0; run < 20; ++run) {
        // The draw is random, so only its bounds and its whole minutes can be checked, over twenty
        // runs.
        const auto next = untilDailyCheck(makeService(false));
        EXPECT_GE(next, std::chrono::microseconds(23h));
        EXPECT_LE(next, std::chrono::microseconds(25h));
        EXPECT_EQ(next % std::chrono::minutes(1), std::chrono::microseconds(0));
    }
}

} // namespace
