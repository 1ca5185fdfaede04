/*
 * Exercises the general settings page: the switches for startup, tray and notifications, the two
 * folders, the language, links to server pages and the update check. GeneralPage joins the state
 * to fake services, an update checker and prompts whose answers a test sets before calling the
 * state. Most tests then compare the value shown with the value the services hold, since a request
 * that fails must not leave the page showing something that was never stored. statusText() carries
 * the outcome to the user.
 */
#include "core/errors.h"
#include "providers/settings/general_settings_screen_state.h"
#include "services/settings/locale_settings_service.h"
#include "support/event_loop.h"
#include "support/fake_settings_page_services.h"
#include "support/qt_printers.h"

#include <gtest/gtest.h>

namespace general_settings_state_tests {

// The state is given all three fakes, the update checker by pointer, so they must stay declared
// before it and outlive it.
struct GeneralPage {
    FakeSettingsPageServices services;
    FakeDesktopUpdateChecker updates;
    FakeSettingsPrompts prompts;
    GeneralSettingsScreenState state{services, &updates, prompts};
};

TEST(GeneralSettingsScreenState, LoadShowsEveryRowsValue)
{
    GeneralPage page;
    // Before load() the version row says it is still being read, and both folder rows show the
    // text for an unset path.
    EXPECT_EQ(page.state.versionText(), QStringLiteral("读取中"));
    EXPECT_EQ(page.state.downloadFolderText(), QStringLiteral("跟随系统默认位置"));
    EXPECT_EQ(page.state.recycleFolderText(), QStringLiteral("使用运行时默认回收区"));
    page.services.launchAtStartupState = true;
    page.services.minimizeToTray = false;
    page.services.notifications = false;
    page.services.preferences.insert(QStringLiteral("general.download_path"), QStringLiteral("/home/ada/Downloads"));
    page.services.preferences.insert(QStringLiteral("general.trash_path"), QStringLiteral("/data/trash"));
    waitForTask(page.state.load());
    EXPECT_TRUE(page.state.launchAtStartup());
    EXPECT_FALSE(page.state.minimizeToTray());
    EXPECT_FALSE(page.state.notifications());
    EXPECT_EQ(page.state.downloadFolderText(), QStringLiteral("/home/ada/Downloads"));
    EXPECT_EQ(page.state.recycleFolderText(), QStringLiteral("/data/trash"));
    EXPECT_EQ(page.state.versionText(), QStringLiteral("1.4.0（140）"));
}

TEST(GeneralSettingsScreenState, FailedLookupsLeaveTheSwitchOffAndTheVersionUnknown)
{
    GeneralPage page;
    // The services hold true here, so the false below can only come from the failed lookup and not
    // from the stored value.
    page.services.launchAtStartupState = true;
    page.services.failures.insert(QStringLiteral("launchAtStartupEnabled"),
                                  std::make_exception_ptr(StateError(QStringLiteral("registry"))));
    // With no version to be had, the text must move on from the reading placeholder to unknown.
    page.services.version.reset();
    waitForTask(page.state.load());
    EXPECT_FALSE(page.state.launchAtStartup());
    EXPECT_EQ(page.state.versionText(), QStringLiteral("未知"));
}

TEST(GeneralSettingsScreenState, ATraySettingThatCannotBeStoredKeepsTheSwitchAndSaysSo)
{
    GeneralPage page;
    waitForTask(page.state.load());
    page.services.failures.insert(QStringLiteral("setMinimizeToTray"),
                                  std::make_exception_ptr(StateError(QStringLiteral("Cannot store the tray setting"))));
    // A slot's failure used to end the program; the page reports it instead.
    EXPECT_NO_THROW(page.state.setMinimizeToTray(false));
    // The switch was on before the call, so staying on means the refused value was never shown.
    EXPECT_TRUE(page.state.minimizeToTray());
    EXPECT_EQ(page.state.statusText(), QStringLiteral("最小化到托盘设置失败"));

    page.services.failures.remove(QStringLiteral("setMinimizeToTray"));
    page.state.setMinimizeToTray(false);
    EXPECT_FALSE(page.state.minimizeToTray());
    // A later success clears the message left by the failure.
    EXPECT_EQ(page.state.statusText(), QString());
}

TEST(GeneralSettingsScreenState, LaunchAtStartupShowsTheStateReadBack)
{
    GeneralPage page;
    // While the change is refused, the state read back stays off. The switch follows that value
    // and not the requested true, and the mismatch is reported as a failure.
    page.services.launchAtStartupRefused = true;
    waitForTask(page.state.setLaunchAtStartup(true));
    EXPECT_FALSE(page.state.launchAtStartup());
    EXPECT_EQ(page.state.statusText(), QStringLiteral("开机自启动设置失败"));

    page.services.launchAtStartupRefused = false;
    waitForTask(page.state.setLaunchAtStartup(true));
    EXPECT_TRUE(page.state.launchAtStartup());
    EXPECT_EQ(page.state.statusText(), QString());
}

TEST(GeneralSettingsScreenState, PickedFoldersAreStoredUntrimmedAndCancelChangesNothing)
{
    GeneralPage page;
    // No folder is set in the prompts yet, which stands for a cancelled dialog.
    waitForTask(page.state.pickPath(QStringLiteral("general.download_path")));
    EXPECT_TRUE(page.services.preferences.isEmpty());

    // A path of nothing but spaces counts as no choice and is not stored.
    page.prompts.folder = QStringLiteral("   ");
    waitForTask(page.state.pickPath(QStringLiteral("general.download_path")));
    EXPECT_TRUE(page.services.preferences.isEmpty());

    // Blanks matter only for deciding whether something was picked. The path itself keeps its
    // trailing space, since a folder name may really end in one and trimming would point to
    // another folder.
    page.prompts.folder = QStringLiteral("/srv/files ");
    waitForTask(page.state.pickPath(QStringLiteral("general.trash_path")));
    EXPECT_EQ(page.services.preferences.value(QStringLiteral("general.trash_path")), QStringLiteral("/srv/files "));
    EXPECT_EQ(page.state.recycleFolderText(), QStringLiteral("/srv/files "));

    // A write the store refused is not shown as the new folder.
    page.services.preferenceWritesFail = true;
    page.prompts.folder = QStringLiteral("/elsewhere");
    waitForTask(page.state.pickPath(QStringLiteral("general.download_path")));
    // Neither earlier attempt on the download path stored anything, so this row still shows its
    // unset text.
    EXPECT_EQ(page.state.downloadFolderText(), QStringLiteral("跟随系统默认位置"));
}

TEST(GeneralSettingsScreenState, LanguageChoiceSwitchesAndServerPagesFollowIt)
{
    GeneralPage page;
    // In system mode the address carries no lang parameter; it appears once a language has been
    // chosen.
    EXPECT_EQ(page.state.serverPageUrl(QStringLiteral("/privacy")),
              QUrl(QStringLiteral("https://cloud.example.com/privacy")));
    // Without an answer from the language prompt, the mode stays as it was.
    waitForTask(page.state.chooseLanguage());
    EXPECT_EQ(page.services.mode, ToviraLocaleMode::system);

    page.prompts.language = ToviraLocaleMode::en;
    waitForTask(page.state.chooseLanguage());
    EXPECT_EQ(page.services.mode, ToviraLocaleMode::en);
    page.state.openServerPage(QStringLiteral("/privacy"));
    ASSERT_EQ(page.services.openedUrls.size(), 1);
    EXPECT_EQ(page.services.openedUrls[0], QUrl(QStringLiteral("https://cloud.example.com/privacy?lang=en")));
    EXPECT_TRUE(page.state.statusText().isEmpty());
    // Without a browser to take it, the page says so and gives the address.
    page.services.opensUrls = false;
    page.state.openServerPage(QStringLiteral("/terms"));
    // The status holds the text with its {url} placeholder, and the address travels separately in
    // statusArgs(). Both are needed to show the message.
    EXPECT_EQ(page.state.statusText(), QStringLiteral("无法打开链接，请在浏览器中打开：{url}"));
    EXPECT_EQ(page.state.statusArgs(),
              (ToviraTextArgs{{QStringLiteral("url"), QStringLiteral("https://cloud.example.com/terms?lang=en")}}));
    EXPECT_EQ(GeneralSettingsScreenState::localeModeLabel(ToviraLocaleMode::en), QStringLiteral("English"));
    EXPECT_EQ(GeneralSettingsScreenState::localeModeLabel(ToviraLocaleMode::zhCn), QStringLiteral("简体中文"));
}

TEST(GeneralSettingsScreenState, NotificationSwitchShowsTheValueReportedBack)
{
    GeneralPage page;
    Completer<void> gate;
    // The gate holds the service call open, so the requested value can be seen on the switch
    // before the answer arrives.
    page.services.gates.insert(QStringLiteral("setNotificationsEnabled"), gate);
    auto running = startTask(page.state.setNotifications(false));
    EXPECT_FALSE(page.state.notifications());
    // Set while the call is held: the services now say true although false was requested. The
    // switch must end on the services' value, which undoes the early change.
    page.services.notifications = true;
    page.services.failures.insert(QStringLiteral("setNotificationsEnabled"),
                                  std::make_exception_ptr(StateError(QStringLiteral("denied"))));
    gate.complete();
    ASSERT_TRUE(waitUntil([&] { return running->done; }));
    EXPECT_TRUE(page.state.notifications());
}

TEST(GeneralSettingsScreenState, UpdateCheckOutcomes)
{
    struct Case {
        DesktopUpdateChecker::Outcome outcome;
        const char *status;
    };
    const Case cases[] = {{DesktopUpdateChecker::Outcome::upToDate, "已是最新版本"},
                          {DesktopUpdateChecker::Outcome::other, "暂无可用更新"},
                          {DesktopUpdateChecker::Outcome::error, "更新检查失败"}};
    for (const Case &row : cases) {
        // A new page for each row keeps the status of one outcome from passing for that of the
        // next.
        GeneralPage page;
        page.updates.result = row.outcome;
        waitForTask(page.state.checkForUpdate());
        EXPECT_EQ(page.state.statusText(), QString::fromUtf8(row.status));
        EXPECT_FALSE(page.state.isChecking());
    }
    GeneralPage failing;
    // A check that throws shows the error's own message, unlike the error outcome above, which has
    // a fixed text. The checking flag must drop in both cases, or no further check could start.
    failing.updates.failure = std::make_exception_ptr(AppError(QStringLiteral("manifest unreadable")));
    waitForTask(failing.state.checkForUpdate());
    EXPECT_EQ(failing.state.statusText(), QStringLiteral("manifest unreadable"));
    EXPECT_FALSE(failing.state.isChecking());
}

TEST(GeneralSettingsScreenState, TwoQuickChecksStartOneAndAnOfferOpensTheDialogUnderTheFlag)
{
    GeneralPage page;
    // The gate has to be set before the first check, so that the second call arrives while the
    // first is still running.
    page.updates.gate = Completer<void>();
    AppUpdateInfo offer;
    offer.versionName = QStringLiteral("2.0.0");
    offer.forced = true;
    page.updates.offer = offer;
    auto first = startTask(page.state.checkForUpdate());
    auto second = startTask(page.state.checkForUpdate());
    EXPECT_TRUE(second->done);
    EXPECT_TRUE(page.state.isChecking());
    page.updates.gate->complete();
    ASSERT_TRUE(waitUntil([&] { return first->done; }));
    // The second call returned at once and never reached the checker.
    EXPECT_EQ(page.updates.checks, 1);
    ASSERT_EQ(page.prompts.updateDialogs.size(), 1);
    EXPECT_TRUE(page.prompts.updateDialogs[0].forced);
    // The flag goes up before the dialog and down after it, exactly once each for the single
    // offer.
    EXPECT_EQ(page.updates.dialogFlags, (QList<bool>{true, false}));
    EXPECT_FALSE(page.state.isChecking());
}

} // namespace general_settings_state_tests
