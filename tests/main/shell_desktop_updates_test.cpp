/*
 * Runs the shell screen's update prompt against a real update service, with the network, the clock
 * and the dialogs replaced by fakes. The virtual clock starts the screen's silent check, the
 * service fetches the manifest from the rig, and ShellDesktopUpdates turns the service's changes
 * into shell states and calls the prompt function. The tests record both and compare them with
 * what each manifest should give. The service's dialog flag is shared by the shell prompt and the
 * settings page, so that one dialog is open at a time.
 */
#include "main/shell_desktop_updates.h"

#include "platform/client_platform.h"
#include "providers/settings/desktop_update_checker.h"
#include "providers/settings/general_settings_screen_state.h"
#include "providers/shell/tovira_shell_screen_state.h"
#include "services/desktop_update/desktop_update_service.h"

#include "support/event_loop.h"
#include "support/fake_settings_page_services.h"
#include "support/fake_shell_services.h"
#include "support/windows_update_rig.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace std::chrono_literals;

namespace {

// Spells a state as its enumerator name so that a whole sequence can be compared as one string.
// The switch has no default, which lets compilers warn when an enumerator is added.
const char *shellUpdateStateText(ShellUpdateState state)
{
    switch (state) {
    case ShellUpdateState::idle:
        return "idle";
    case ShellUpdateState::checking:
        return "checking";
    case ShellUpdateState::available:
        return "available";
    case ShellUpdateState::downloading:
        return "downloading";
    case ShellUpdateState::verifying:
        return "verifying";
    case ShellUpdateState::readyToInstall:
        return "readyToInstall";
    case ShellUpdateState::installing:
        return "installing";
    case ShellUpdateState::failed:
        return "failed";
    }
    return "?";
}

// The main screen's state over the adapter of a real desktop update service
// (Windows profile, https fake). The prompt's dialog is recorded and stays
// open until the test closes it.
class ShellDesktopUpdatesTest : public ::testing::Test {
protected:
    ShellDesktopUpdatesTest()
    {
        // The adapter calls this function when it wants a prompt. The returned task stays pending
        // until openDialog is completed, so a test can look at the service while the dialog counts
        // as open.
        updates = std::make_unique<ShellDesktopUpdates>(
            *rig.service, *rig.api, [this](DesktopUpdateService &service, AppUpdateInfo update) {
                shown.append(update.resolvedVersionLabel());
                dialogFlagWhileShown = service.isDialogOpen();
                openDialog = Completer<void>();
                return openDialog->task();
            });
        services.realUpdates = updates.get();
        seenStates = updates->changes().listen(
            [this](const ShellUpdateState &state) { seen.append(QString::fromLatin1(shellUpdateStateText(state))); });
    }

    ~ShellDesktopUpdatesTest() override
    {
        // The screen goes first so that it no longer reacts, then a prompt still open is completed
        // so that its waiting coroutine can end, and the events are drained while the members it
        // may touch still exist.
        if (state)
            state->dispose();
        if (openDialog)
            openDialog->complete();
        drainEvents();
    }

    void start()
    {
        state = std::make_unique<ToviraShellScreenState>(services);
        state->initState();
        ASSERT_TRUE(waitUntil([&] { return services.syncStarts == 1; }));
    }

    // The first silent check runs 10 s after the screen starts.
    void runFirstCheck()
    {
        services.virtualClock.advance(10s);
        // Before the check begins the service is not checking either, so the wait also needs a
        // recorded state; otherwise it could pass at once. The drain then lets a prompt that
        // follows the last state open.
        ASSERT_TRUE(waitUntil([&] { return rig.service->state() != DesktopUpdateState::checking && !seen.isEmpty(); }));
        drainEvents();
    }

    void closePrompt()
    {
        ASSERT_TRUE(openDialog);
        // Empties the member before completing, so that the destructor does not complete the same
        // dialog again.
        std::exchange(openDialog, std::nullopt)->complete();
        drainEvents();
    }

    // The order matters: rig uses the clock in services, updates uses rig, and state uses updates
    // through services. Members are destroyed in reverse, so the screen goes before the adapter
    // and the adapter before the service.
    FakeShellServices services;
    WindowsUpdateRig rig{services.virtualClock};
    std::unique_ptr<ShellDesktopUpdates> updates;
    std::unique_ptr<ToviraShellScreenState> state;
    QStringList seen;
    BroadcastSubscription seenStates;
    QStringList shown;
    bool dialogFlagWhileShown = false;
    std::optional<Completer<void>> openDialog;
};

struct PromptCase {
    const char *name;
    // 0 for the valid manifest of a newer build.
    int status;
    const char *body;
    // Used when status is 0; otherwise status and body make up the response.
    qint64 build;
    // Space-separated states in the order seen; the last one is also the state the adapter must
    // end in.
    const char *seenStates;
    bool prompted;
};

class ShellDesktopUpdatesPrompt : public ShellDesktopUpdatesTest, public ::testing::WithParamInterface<PromptCase> {};

TEST_P(ShellDesktopUpdatesPrompt, ThePromptFollowsTheServicesCheck)
{
    const PromptCase &row = GetParam();
    if (row.status == 0)
        rig.serveManifest(row.build);
    else
        rig.serveManifestResponse(row.status, row.body);
    start();
    runFirstCheck();
    EXPECT_EQ(seen.join(QLatin1Char(' ')).toStdString(), row.seenStates);
    EXPECT_EQ(shellUpdateStateText(updates->state()), QByteArray(row.seenStates).split(' ').last());
    EXPECT_EQ(updates->hasUpdateInfo(), row.prompted);
    EXPECT_EQ(shown.size(), row.prompted ? 1 : 0);
    if (row.prompted) {
        EXPECT_EQ(shown.first().toStdString(), "2.4.0");
        // The service's own flag: the settings page's manual check sees it.
        EXPECT_TRUE(dialogFlagWhileShown);
        EXPECT_TRUE(rig.service->isDialogOpen());
        closePrompt();
        EXPECT_FALSE(rig.service->isDialogOpen());
        EXPECT_FALSE(state->updateDialogShowing());
    }
}

// A 404 ends in idle, like having no newer build, while a manifest that is served but is not an
// object ends in failed. Neither opens a prompt.
INSTANTIATE_TEST_SUITE_P(Manifests, ShellDesktopUpdatesPrompt,
                         ::testing::Values(PromptCase{"newer", 0, "", 240, "checking available", true},
                                           // upToDate offers nothing.
                                           PromptCase{"same", 0, "", 100, "checking idle", false},
                                           PromptCase{"missing", 404, "{}", 0, "checking idle", false},
                                           PromptCase{"notAnObject", 200, "[1]", 0, "checking failed", false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ShellDesktopUpdatesTest, NoSecondPromptWhileTheSettingsPageShowsTheDialogOrDuringTheDownload)
{
    rig.serveManifest();
    // The settings page's dialog is open on the same service.
    rig.service->setDialogOpen(true);
    start();
    runFirstCheck();
    EXPECT_EQ(rig.service->state(), DesktopUpdateState::available);
    EXPECT_TRUE(shown.isEmpty());

    // It closes; the next change of the service brings the prompt.
    rig.service->setDialogOpen(false);
    services.updateSignals.publish(ClientUpdateSignal{QString::fromLatin1(clientPlatformName())});
    ASSERT_TRUE(waitUntil([&] { return shown.size() == 1; }));

    // The prompt's download runs through to the hand-off; the service
    // announces every step, and none opens a second prompt.
    seen.clear();
    rig.cloud.on("GET", QStringLiteral("/dl/tovira-windows-2.4.0-setup.exe"),
                 FakeResponse::text(200, rig.installer, "application/octet-stream"));
    const auto download = startTask(rig.service->startUpdate());
    ASSERT_TRUE(waitUntil([&] { return rig.service->state() == DesktopUpdateState::installing; }));
    // A second prompt would arrive through the event loop, so the loop is drained before counting.
    drainEvents();
    EXPECT_EQ(seen.join(QLatin1Char(' ')).toStdString(), "downloading verifying readyToInstall installing");
    EXPECT_EQ(shown.size(), 1);
    closePrompt();
}

// The settings page's dialog, open until the test closes it.
class HeldSettingsPrompts final : public FakeSettingsPrompts {
public:
    QCoro::Task<void> showUpdateDialog(DesktopUpdateChecker *checker, AppUpdateInfo update) override
    {
        co_await FakeSettingsPrompts::showUpdateDialog(checker, std::move(update));
        // The copy shares its state with open, so completing open in the test resumes this wait.
        // The base class has recorded the dialog by now, which is what the test waits for first.
        const Completer<void> closed = open;
        co_await closed;
    }
    Completer<void> open;
};

TEST_F(ShellDesktopUpdatesTest, TheSettingsPagesManualCheckShowsOnlyItsOwnDialog)
{
    rig.serveManifest();
    start();
    FakeSettingsPageServices pageServices;
    // Wraps the same service as the shell's adapter, so both see one dialog flag.
    DesktopUpdateServiceChecker checker(*rig.service, *rig.api);
    HeldSettingsPrompts prompts;
    GeneralSettingsScreenState page(pageServices, &checker, prompts);
    const auto check = startTask(page.checkForUpdate());
    ASSERT_TRUE(waitUntil([&] { return prompts.updateDialogs.size() == 1; }));
    drainEvents();
    EXPECT_TRUE(rig.service->isDialogOpen());
    EXPECT_TRUE(shown.isEmpty()) << "the prompt opened a second dialog";

    // Declined there; the prompt offers it at the next check.
    prompts.open.complete();
    ASSERT_TRUE(waitUntil([&] { return check->done; }));
    EXPECT_FALSE(rig.service->isDialogOpen());
    // The clock has not moved since start(), so these 10 s reach the screen's first silent check.
    services.virtualClock.advance(10s);
    EXPECT_TRUE(waitUntil([&] { return shown.size() == 1; }));
}

} // namespace
