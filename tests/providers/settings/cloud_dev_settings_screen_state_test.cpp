/*
 * Checks how the cloud settings state turns a storage report into display text and how it runs
 * recovery actions. The fakes supply the report, the answer to the confirmation prompt and any
 * failure, and they record calls and prompts for the tests to compare. A confirmed action runs
 * first and the storage figures are loaded after it. A refusal, a failure or a second tap during a
 * running action ends without that reload.
 */
#include "core/errors.h"
#include "providers/settings/cloud_dev_settings_screen_state.h"
#include "providers/settings/settings_values.h"
#include "support/event_loop.h"
#include "support/fake_settings_page_services.h"
#include "support/qt_printers.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace cloud_dev_state_tests {

// Each test makes its own page, so recorded calls and prompts start empty. state is built from the
// two fakes and has to stay declared after them.
struct CloudPage {
    FakeSettingsPageServices services;
    FakeSettingsPrompts prompts;
    CloudDevSettingsScreenState state{services, prompts};
};

TEST(CloudDevSettingsScreenState, BeforeTheFirstReportShowsDashes)
{
    CloudPage page;
    EXPECT_EQ(page.state.usedText(), QStringLiteral("--"));
    EXPECT_EQ(page.state.quotaText(), QStringLiteral("--"));
    EXPECT_EQ(page.state.recycleText(), QStringLiteral("--"));
    EXPECT_EQ(page.state.storageDescription().in(ToviraLocalizations::chinese()), QStringLiteral("环境首次上报后显示实际占用。"));
}

TEST(CloudDevSettingsScreenState, ShowsTheReportedFiguresAndAFailedLoadKeepsThem)
{
    CloudPage page;
    page.services.storage = CloudStorageDetails::fromJson(
        Json{{"used_bytes", 1536}, {"quota_bytes", 0}, {"recycle_bytes", "10240"},
             {"reported_at", "2026-01-01T10:00:00.000Z"}});
    waitForTask(page.state.loadStorage());
    // 1536 / 1024 is 1.50 KB. A reported quota of 0 falls back to 5.00 GB instead of showing zero,
    // and the recycle size is accepted as a string: 10240 / 1024 is 10.0 KB, with one decimal from
    // ten upwards.
    EXPECT_EQ(page.state.usedText(), QStringLiteral("1.50 KB"));
    EXPECT_EQ(page.state.quotaText(), QStringLiteral("5.00 GB"));
    EXPECT_EQ(page.state.recycleText(), QStringLiteral("10.0 KB"));
    const QString reported = settingsShortTime(*DateTime::parse(QStringLiteral("2026-01-01T10:00:00.000Z")));
    EXPECT_EQ(page.state.storageDescription().in(ToviraLocalizations::chinese()), QStringLiteral("最近同步 ") + reported);
    EXPECT_EQ(page.state.storageDescription().in(ToviraLocalizations::english()), QStringLiteral("Last synced ") + reported);

    page.services.failures.insert(QStringLiteral("cloudStorageDetails"),
                                  std::make_exception_ptr(AppError(QStringLiteral(" offline "))));
    waitForTask(page.state.loadStorage());
    EXPECT_EQ(page.state.usedText(), QStringLiteral("1.50 KB"));
    // The message " offline " is shown trimmed, next to the figures from the earlier load.
    EXPECT_EQ(page.state.errorText(), QStringLiteral("offline"));
    EXPECT_FALSE(page.state.isLoading());
}

TEST(CloudDevSettingsScreenState, ARecoveryActionAsksRunsAndReloads)
{
    CloudPage page;
    const CloudRecoveryAction restart = CloudDevSettingsScreenState::recoveryActions()[0];
    page.prompts.confirmAnswer = false;
    waitForTask(page.state.confirmRecoveryAction(restart.action, restart.confirmation, restart.title));
    EXPECT_EQ(page.services.count(QStringLiteral("runCloudRecovery")), 0);

    page.prompts.confirmAnswer = true;
    waitForTask(page.state.confirmRecoveryAction(restart.action, restart.confirmation, restart.title));
    // The refused prompt is recorded too, at index 0, so the confirmed one is at index 1.
    ASSERT_EQ(page.prompts.confirmations.size(), 2);
    EXPECT_EQ(page.prompts.confirmations[1].title, QStringLiteral("重启 AI 运行时"));
    EXPECT_EQ(page.prompts.confirmations[1].text, QStringLiteral("当前运行会停止，项目文件会保留。"));
    // Comparing the whole list fixes the order, recovery before reload, and shows that the refused
    // attempt called nothing.
    EXPECT_EQ(page.services.calls,
              (QStringList{QStringLiteral("runCloudRecovery:restart_runtime"), QStringLiteral("cloudStorageDetails")}));
    EXPECT_EQ(page.state.runningAction(), QString());
}

TEST(CloudDevSettingsScreenState, ATapDuringAnActionDoesNothingAndAFailureShows)
{
    CloudPage page;
    Completer<void> gate;
    // The open gate holds the recovery call, which keeps the action running while the second tap
    // is made. The failure surfaces only once the gate completes.
    page.services.gates.insert(QStringLiteral("runCloudRecovery"), gate);
    page.services.failures.insert(QStringLiteral("runCloudRecovery"),
                                  std::make_exception_ptr(StateError(QStringLiteral("recovery command failed"))));
    auto running = startTask(page.state.confirmRecoveryAction(QStringLiteral("restart_runtime"), {}, {}));
    EXPECT_EQ(page.state.runningAction(), QStringLiteral("restart_runtime"));
    // This returns while the gate is still closed, so the second tap is dropped, not queued. The
    // single confirmation shows that it ends before the prompt.
    waitForTask(page.state.confirmRecoveryAction(QStringLiteral("clear_cache"), {}, {}));
    EXPECT_EQ(page.prompts.confirmations.size(), 1);
    gate.complete();
    ASSERT_TRUE(waitUntil([&] { return running->done; }));
    EXPECT_EQ(page.state.errorText(), QStringLiteral("Bad state: recovery command failed"));
    // The running action is cleared after a failure as well; otherwise later taps would go on
    // being ignored.
    EXPECT_EQ(page.state.runningAction(), QString());
    EXPECT_EQ(page.services.count(QStringLiteral("cloudStorageDetails")), 0);
}

} // namespace cloud_dev_state_tests
