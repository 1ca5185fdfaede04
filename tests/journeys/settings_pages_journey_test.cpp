// The settings pages' rows and buttons as a user goes through them: the
// general page's folders, start at login, update check and licences; the
// account page's credits and account deletion; the reply rules edited,
// switched off and deleted; another device signed out; a recovery of the
// cloud machine. Each shows its result and, where the cloud keeps it, the
// cloud has it.

#include "journey_fixture.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QTabBar>

#include <algorithm>

namespace {

// Drives the desktop's settings pages through their widgets and compares what they show with the
// state of the cloud and of the test's own folder. A test first signs in or makes a project, then
// opens a page, clicks, waits for the widgets to change and reads the result. Widgets are found by
// object name and looked up again while waiting, because saves and cloud answers arrive later;
// such waits end at the watchdog. The cloud is read with the token of a separate device, so those
// reads do not depend on the desktop staying signed in. Dialogs share names, so one has to be gone
// before the next is looked for.
class SettingsPagesJourney : public JourneyTest {
protected:
    // The page's id is used twice: "general" clicks "settingsNav-general" and then waits for
    // "desktop-settings-page-general". The settings must be closed beforehand, since the first
    // step clicks the button that opens them. A failed ASSERT returns from this helper alone: the
    // test is marked as failed, but its body carries on.
    void openSettingsPage(const QString &page)
    {
        journey::click(QStringLiteral("openSettingsButton"));
        ASSERT_NE(journey::waitFor(QStringLiteral("desktopSettingsScreen")), nullptr);
        journey::click(QStringLiteral("settingsNav-") + page);
        ASSERT_NE(journey::waitFor(QStringLiteral("desktop-settings-page-") + page), nullptr);
    }

    // The subtitle a settings row shows.
    static QString subtitleOf(const QString &row)
    {
        // Reads once without waiting, so callers that expect a change poll it. A row that is not
        // shown and a row without a subtitle both give an empty string.
        QWidget *holder = journey::visible(row);
        auto *label = holder ? holder->findChild<QLabel *>(QStringLiteral("settingsRowSubtitle")) : nullptr;
        return label ? label->text() : QString();
    }

    // False stands for a switch that is off and also for a row or switch that is not found. A
    // check for "off" therefore means more after the same row has been seen on.
    static bool switchOf(const QString &row)
    {
        QWidget *holder = journey::visible(row);
        auto *toggle = holder ? holder->findChild<QAbstractButton *>(QStringLiteral("settingsRowSwitch")) : nullptr;
        return toggle && toggle->isChecked();
    }

    // The visible top-level dialog whose title is this text.
    static QDialog *dialogTitled(const QString &title)
    {
        // Stays null when the wait runs out; the wait's own result is dropped, so callers must
        // check the pointer before using it.
        QDialog *found = nullptr;
        waitUntil(
            [&] {
                // Qt's list of top-level widgets includes hidden ones, hence the visibility check.
                // The object name "settingsDialog" is shared by the question and by the refusal
                // that may follow it, so the title is what tells them apart.
                for (QWidget *window : QApplication::topLevelWidgets()) {
                    auto *dialog = qobject_cast<QDialog *>(window);
                    if (dialog && dialog->isVisible() && dialog->objectName() == QLatin1String("settingsDialog")
                        && journey::showsText(dialog, title)) {
                        found = dialog;
                        return true;
                    }
                }
                return false;
            },
            journey::kWatchdog);
        return found;
    }

    // Clicks a settings row once it takes clicks again (a row is off while
    // its action runs).
    static void clickRow(const QString &row)
    {
        // The row is looked up afresh at each try, so one that is missing for a moment counts as
        // not ready. If it does not become ready, the ASSERT returns before the click and the
        // message names the row.
        ASSERT_TRUE(waitUntil(
            [&] {
                QWidget *shown = journey::visible(row);
                return shown && shown->isEnabled();
            },
            journey::kWatchdog))
            << row.toStdString();
        journey::click(row);
    }

    // Signs in as "device-elsewhere" at each call and hands back that sign-in's token. It does not
    // use the desktop's own session, so it still serves after the desktop has been signed out.
    QString otherToken() { return json::text(cloud->signIn(QStringLiteral("device-elsewhere")), "token"); }

    // The global rules as the cloud keeps them: each rule's name with its
    // enabled flag.
    QMap<QString, bool> cloudRules()
    {
        // The stored rules sit in nested lists such as "fixed_rules", so the answer is walked as a
        // tree instead of by fixed paths. An entry named "Polite" with content and "enabled":
        // false comes out as {"Polite": false}. Names are the map's keys, so two rules with one
        // name in different lists leave a single entry.
        const Json stored = cloud->sendAs(otherToken(), "GET", QStringLiteral("/api/reply_rules")).json();
        QMap<QString, bool> rules;
        // A std::function, because the lambda calls itself and needs a name that it can capture by
        // reference.
        std::function<void(const Json &)> collect = [&](const Json &value) {
            if (value.is_object()) {
                // An object counts as a rule when it has both a name and a content; a missing
                // "enabled" is read as switched on. The walk goes on into the members either way,
                // so rules nested deeper are found too.
                if (json::member(value, "name") && json::member(value, "content"))
                    rules.insert(json::text(value, "name"), value.value("enabled", true));
                for (const auto &[key, inner] : value.items())
                    collect(inner);
            } else if (value.is_array()) {
                for (const Json &inner : value)
                    collect(inner);
            }
        };
        // An answer without "reply_rules" gives an empty object here and so an empty map, which
        // looks the same as an account without rules.
        collect(stored.value("reply_rules", Json::object()));
        return rules;
    }

    // Adds a global rule through the page's "Add" button and its dialog.
    void addRule(const QString &name, const QString &content)
    {
        // Works on whichever tab is selected, so the caller picks the tab first. It returns right
        // after the confirming click without waiting for the dialog to close, because a refused
        // name keeps the dialog open; callers wait for the outcome they expect.
        journey::click(journey::waitFor(QStringLiteral("replyRulesAdd")));
        ASSERT_NE(journey::waitForDialog(QStringLiteral("replyRuleDialog")), nullptr);
        journey::type(QStringLiteral("replyRuleName"), name);
        journey::type(QStringLiteral("replyRuleContent"), content);
        journey::click(QStringLiteral("replyRuleConfirm"));
    }

    // Gives the first visible row that shows the name, or null, without waiting. Callers look the
    // row up again after a change instead of keeping the pointer, since the list may have been
    // rebuilt by then.
    QWidget *ruleRow(const QString &name)
    {
        for (QWidget *row : journey::visibleWithPrefix(QStringLiteral("replyRuleRow-"))) {
            if (journey::showsText(row, name))
                return row;
        }
        return nullptr;
    }
};

} // namespace

TEST_F(SettingsPagesJourney, TheGeneralPageKeepsTheFoldersStartsAtLoginChecksForUpdatesAndShowsTheLicences)
{
    startSignedIn();
    openSettingsPage(QStringLiteral("general"));

    // The two folders, each chosen in the folder picker and shown on its row.
    const QString downloads = folder.filePath(QStringLiteral("home/Saved files"));
    const QString recycle = folder.filePath(QStringLiteral("home/Recovered"));
    // Both folders exist before the picker is answered with their paths.
    ASSERT_TRUE(QDir().mkpath(downloads));
    ASSERT_TRUE(QDir().mkpath(recycle));
    // The text of a row with no folder chosen. Checked first, so that the path seen later is known
    // to come from the picker.
    EXPECT_EQ(subtitleOf(QStringLiteral("downloadPathRow")), QStringLiteral("Use the system default location"));
    // The lambda below captures the names of a structured binding, which needs C++20.
    for (const auto &[row, path] : {std::pair{QStringLiteral("downloadPathRow"), downloads},
                                    std::pair{QStringLiteral("trashPathRow"), recycle}}) {
        journey::click(journey::waitFor(row));
        journey::answerFilePicker(path);
        EXPECT_TRUE(waitUntil([&] { return subtitleOf(row) == path; }, journey::kWatchdog))
            << row.toStdString() << ": " << subtitleOf(row).toStdString();
    }

    // Start at login: the desktop's autostart entry, started minimised;
    // off again, it is gone.
    const QString entry = folder.filePath(QStringLiteral("home/.config/autostart/tovira.desktop"));
    // The clicks below toggle, so the sequence holds only from "off": the first click turns it on,
    // the second off.
    ASSERT_FALSE(switchOf(QStringLiteral("launchAtStartupRow")));
    journey::click(QStringLiteral("launchAtStartupRow"));
    ASSERT_TRUE(waitUntil([&] { return switchOf(QStringLiteral("launchAtStartupRow")); }, journey::kWatchdog));
    // Read once, without polling: the test relies on the entry being written by the time the
    // switch shows as on. The removal further down relies on the same order.
    EXPECT_TRUE(folder.read(QStringLiteral("home/.config/autostart/tovira.desktop")).contains("--minimized"));
    journey::click(QStringLiteral("launchAtStartupRow"));
    ASSERT_TRUE(waitUntil([&] { return !switchOf(QStringLiteral("launchAtStartupRow")); }, journey::kWatchdog));
    EXPECT_FALSE(QFile::exists(entry));

    // No newer version: the page says so.
    journey::click(QStringLiteral("manualUpdateRow"));
    // Kept outside the lambda so that the last text read is still there for the comparison and for
    // the failure message.
    QString said;
    EXPECT_TRUE(waitUntil(
        [&] {
            auto *status = qobject_cast<QLabel *>(journey::visible(QStringLiteral("generalStatusText")));
            said = status ? status->text() : QString();
            return !said.isEmpty();
        },
        journey::kWatchdog));
    // Either wording passes; an error text would also end the wait above, but would fail here.
    EXPECT_TRUE(said == QLatin1String("You're up to date") || said == QLatin1String("No updates available"))
        << said.toStdString();
    screenshot(QStringLiteral("general_page_rows"));

    // The privacy policy and the terms: the cloud's pages in the
    // interface's language, handed to the desktop's browser; the page says
    // nothing went wrong.
    journey::click(QStringLiteral("privacyRow"));
    // Looks for the address anywhere in the list of what was opened, so earlier entries do not
    // matter. The failure message prints the whole list.
    EXPECT_TRUE(waitUntil([&] { return openedByDesktop().contains(cloud->url() + QStringLiteral("/privacy?lang=en")); },
                          journey::kWatchdog))
        << openedByDesktop().join(u'|').toStdString();
    journey::click(QStringLiteral("termsRow"));
    EXPECT_TRUE(waitUntil([&] { return openedByDesktop().contains(cloud->url() + QStringLiteral("/terms?lang=en")); },
                          journey::kWatchdog))
        << openedByDesktop().join(u'|').toStdString();
    // Looks for the exact failure text with the terms address in it, after the wait for that same
    // address to be opened.
    EXPECT_FALSE(journey::showsText(journey::visible(QStringLiteral("desktop-settings-page-general")),
                                    QStringLiteral("The link could not be opened; open it in a browser: ") + cloud->url()
                                        + QStringLiteral("/terms?lang=en")));

    // The licences: OpenCode's when the build carries it, with the way to
    // the other components' list; else that list at once. Then back.
    journey::click(QStringLiteral("licensesRow"));
    ASSERT_NE(journey::waitFor(QStringLiteral("openSourceLicensesScreen")), nullptr);
    // The cast gives null when the widget is not shown, and that picks the branch. It is asked
    // once, so the licence text has to be there as soon as its screen is.
    if (auto *licence = qobject_cast<QPlainTextEdit *>(journey::visible(QStringLiteral("openCodeLicenseText")))) {
        EXPECT_TRUE(licence->toPlainText().contains(QStringLiteral("MIT")));
        journey::click(QStringLiteral("thirdPartyLicensesButton"));
        ASSERT_NE(journey::waitFor(QStringLiteral("thirdPartyLicensesScreen")), nullptr);
        EXPECT_NE(journey::waitFor(QStringLiteral("bundledLicensesList")), nullptr);
        journey::click(QStringLiteral("settingsAppBarBack"));
        // Back from the components' list leads to the licence screen, not to the general page, so
        // this branch takes one step more. Both branches end one "back" away from the general
        // page.
        ASSERT_NE(journey::waitFor(QStringLiteral("openSourceLicensesScreen")), nullptr);
    } else {
        EXPECT_NE(journey::waitFor(QStringLiteral("bundledLicensesList")), nullptr);
    }
    screenshot(QStringLiteral("licences"));
    journey::click(QStringLiteral("settingsAppBarBack"));
    EXPECT_NE(journey::waitFor(QStringLiteral("licensesRow")), nullptr);

    // The folders are kept: the page shows them when opened again.
    journey::click(QStringLiteral("settingsBackButton"));
    // The settings have to be gone first, because openSettingsPage starts from the button outside
    // them.
    ASSERT_TRUE(journey::waitGone(QStringLiteral("desktopSettingsScreen")));
    openSettingsPage(QStringLiteral("general"));
    // The page may fill its rows after it appears, so the first folder is waited for; the second
    // is then read at once.
    EXPECT_TRUE(waitUntil([&] { return subtitleOf(QStringLiteral("downloadPathRow")) == downloads; }, journey::kWatchdog))
        << subtitleOf(QStringLiteral("downloadPathRow")).toStdString();
    EXPECT_EQ(subtitleOf(QStringLiteral("trashPathRow")), recycle);
}

TEST_F(SettingsPagesJourney, TheAccountPageShowsTheCreditsAndDeletesTheAccountOnlyWithItsPassword)
{
    startSignedIn();
    openSettingsPage(QStringLiteral("account"));
    QWidget *page = journey::visible(QStringLiteral("desktop-settings-page-account"));
    // The amount comes from the cloud after the page is already showing, hence the wait; the
    // account name is then read directly.
    EXPECT_TRUE(waitUntil([&] { return journey::showsText(page, QStringLiteral("100 credits")); }, journey::kWatchdog))
        << journey::visibleTexts(page).join(u'|').toStdString();
    EXPECT_TRUE(journey::showsText(page, cloud->account()));
    // The credits' one movement: given when the account was made.
    QWidget *movement = journey::waitFor(QStringLiteral("transactionRow-0"));
    ASSERT_NE(movement, nullptr);
    EXPECT_TRUE(journey::showsText(movement, QStringLiteral("Redeemed"))) << journey::visibleTexts(movement).join(u'|').toStdString();
    const QStringList said = journey::visibleTexts(movement);
    // Only the start is compared, because the text after the dot is not fixed by this test. One
    // matching text among those of the row is enough.
    EXPECT_TRUE(std::any_of(said.cbegin(), said.cend(),
                            [](const QString &text) { return text.startsWith(QStringLiteral("100 credits · ")); }))
        << said.join(u'|').toStdString();
    // Rows are numbered from 0, so a missing row 1 means that the list holds a single movement.
    EXPECT_EQ(journey::visible(QStringLiteral("transactionRow-1")), nullptr);
    screenshot(QStringLiteral("account_credits"));

    // Cancelled, and confirmed without a password: nothing is asked of the
    // cloud.
    clickRow(QStringLiteral("deleteAccountRow"));
    QDialog *ask = dialogTitled(QStringLiteral("Delete account"));
    ASSERT_NE(ask, nullptr);
    journey::clickButtonText(ask, QStringLiteral("Cancel"));
    // Waiting here matters for the next attempt: its dialog has the same object name and title,
    // and dialogTitled could otherwise pick up the one that is still closing.
    ASSERT_TRUE(journey::waitGone(QStringLiteral("settingsDialog")));
    clickRow(QStringLiteral("deleteAccountRow"));
    // A new dialog is opened for each attempt, so the pointer is fetched again; the earlier one
    // must not be used once its dialog is gone.
    ask = dialogTitled(QStringLiteral("Delete account"));
    ASSERT_NE(ask, nullptr);
    journey::clickButtonText(ask, QStringLiteral("Delete account"));
    ASSERT_TRUE(journey::waitGone(QStringLiteral("settingsDialog")));

    // A wrong password: refused, and still signed in.
    clickRow(QStringLiteral("deleteAccountRow"));
    ask = dialogTitled(QStringLiteral("Delete account"));
    ASSERT_NE(ask, nullptr);
    journey::type(QStringLiteral("deleteAccountPassword"), QStringLiteral("not-the-password"));
    journey::clickButtonText(ask, QStringLiteral("Delete account"));
    // The refusal comes as a second dialog under the same object name. It is therefore found by
    // its title; waiting for "settingsDialog" to go would not tell the two apart.
    QDialog *refused = dialogTitled(QStringLiteral("Could not delete account"));
    ASSERT_NE(refused, nullptr);
    screenshot(QStringLiteral("account_deletion_refused"), refused);
    journey::clickButtonText(refused, QStringLiteral("OK"));
    ASSERT_TRUE(journey::waitGone(QStringLiteral("settingsDialog")));
    EXPECT_EQ(screen(), QStringLiteral("mainScreen"));

    // The password: the account is signed out, and the cloud has the request.
    clickRow(QStringLiteral("deleteAccountRow"));
    ask = dialogTitled(QStringLiteral("Delete account"));
    ASSERT_NE(ask, nullptr);
    journey::type(QStringLiteral("deleteAccountPassword"), cloud->password());
    journey::clickButtonText(ask, QStringLiteral("Delete account"));
    ASSERT_TRUE(waitForScreen(QStringLiteral("requiredLoginScreen")));
    // The request is sent a second time with the right password from a new sign-in. A first
    // request that the cloud kept makes this one a conflict, so the 409 is the proof that the
    // page's request arrived. It also needs the account to still accept a sign-in at this point.
    const DevCloudAnswer again = cloud->sendAs(otherToken(), "POST", QStringLiteral("/api/account/deletion-request"),
                                               Json{{"confirmation", "DELETE"}, {"password", cloud->password().toStdString()}});
    EXPECT_EQ(again.status, 409) << again.body.toStdString();
}

TEST_F(SettingsPagesJourney, ReplyRulesAreEditedSwitchedOffAndDeletedAndARefusedNameIsSaid)
{
    startSignedIn();
    openSettingsPage(QStringLiteral("rules"));
    addRule(QStringLiteral("Polite"), QStringLiteral("Always answer politely."));
    ASSERT_TRUE(journey::waitGone(QStringLiteral("replyRuleDialog")));
    // The default of false makes a missing rule fail the same way as one that is switched off, so
    // this waits until the rule is both stored and enabled.
    ASSERT_TRUE(waitUntil([&] { return cloudRules().value(QStringLiteral("Polite"), false); }, journey::kWatchdog))
        << cloud->sendAs(otherToken(), "GET", QStringLiteral("/api/reply_rules")).body.toStdString();

    // A name with a space in it is refused in the dialog; Cancel leaves it.
    addRule(QStringLiteral("Two words"), QStringLiteral("Anything."));
    EXPECT_NE(journey::waitFor(QStringLiteral("replyRuleDialogError")), nullptr);
    QDialog *dialog = journey::waitForDialog(QStringLiteral("replyRuleDialog"));
    ASSERT_NE(dialog, nullptr);
    screenshot(QStringLiteral("rule_name_refused"), dialog);
    journey::clickButtonText(dialog, QStringLiteral("Cancel"));
    ASSERT_TRUE(journey::waitGone(QStringLiteral("replyRuleDialog")));
    // Read from the cloud and not from the list, so a rule stored in spite of the message would be
    // noticed.
    EXPECT_FALSE(cloudRules().contains(QStringLiteral("Two words")));

    // Edited through its row: renamed, and switched off in the dialog.
    ASSERT_TRUE(waitUntil([&] { return ruleRow(QStringLiteral("Polite")) != nullptr; }, journey::kWatchdog));
    // Clicks 24 pixels from the row's left edge at half its height; a row 60 high is hit at (24,
    // 30). The row also holds a switch, and a click on that would change the rule instead of
    // opening its dialog.
    journey::click(ruleRow(QStringLiteral("Polite")), QPoint(24, ruleRow(QStringLiteral("Polite"))->height() / 2));
    ASSERT_NE(journey::waitForDialog(QStringLiteral("replyRuleDialog")), nullptr);
    journey::retype(QStringLiteral("replyRuleName"), QStringLiteral("Courteous"));
    // A click toggles. The rule was stored as enabled above, so this one switches it off.
    journey::click(QStringLiteral("replyRuleEnabled"));
    journey::click(QStringLiteral("replyRuleConfirm"));
    ASSERT_TRUE(journey::waitGone(QStringLiteral("replyRuleDialog")));
    EXPECT_TRUE(waitUntil(
        [&] {
            const QMap<QString, bool> rules = cloudRules();
            // The contains() check is needed because value() gives false for a missing name as
            // well as for a disabled rule. The absence of "Polite" shows that the rule was renamed
            // and not stored a second time.
            return rules.contains(QStringLiteral("Courteous")) && !rules.value(QStringLiteral("Courteous"))
                   && !rules.contains(QStringLiteral("Polite"));
        },
        journey::kWatchdog));

    // Switched on again by its switch in the list, once the list shows the
    // saved rule (the switches wait while a save is under way).
    const auto ruleSwitch = [&]() -> QAbstractButton * {
        // Looked up at each call, because the list may replace its rows when a save comes back.
        // Null while the row or its switch is not there.
        QWidget *row = ruleRow(QStringLiteral("Courteous"));
        return row ? row->findChild<QAbstractButton *>(QStringLiteral("replyRuleSwitch")) : nullptr;
    };
    // The null check comes first and guards the other two. The switch must also show "off":
    // clicking before the list has taken in the saved state could send the wrong value.
    ASSERT_TRUE(waitUntil([&] { return ruleSwitch() && ruleSwitch()->isEnabled() && !ruleSwitch()->isChecked(); },
                          journey::kWatchdog));
    journey::click(ruleSwitch());
    EXPECT_TRUE(waitUntil([&] { return cloudRules().value(QStringLiteral("Courteous"), false); }, journey::kWatchdog));

    // Deleted from its dialog.
    ASSERT_TRUE(waitUntil([&] { return ruleRow(QStringLiteral("Courteous")) != nullptr; }, journey::kWatchdog));
    journey::click(ruleRow(QStringLiteral("Courteous")), QPoint(24, ruleRow(QStringLiteral("Courteous"))->height() / 2));
    ASSERT_NE(journey::waitForDialog(QStringLiteral("replyRuleDialog")), nullptr);
    journey::click(QStringLiteral("replyRuleDelete"));
    ASSERT_TRUE(journey::waitGone(QStringLiteral("replyRuleDialog")));
    // Two separate waits, for the page's list and for the cloud, since either could change before
    // the other. The empty map also shows that the rename left no rule behind.
    EXPECT_TRUE(waitUntil([&] { return ruleRow(QStringLiteral("Courteous")) == nullptr; }, journey::kWatchdog));
    EXPECT_TRUE(waitUntil([&] { return cloudRules().isEmpty(); }, journey::kWatchdog));

    // The project tab without a bound session says so; the "@" tab edits
    // its own list.
    auto *tabs = journey::waitFor<QTabBar>(QStringLiteral("replyRulesTabs"));
    ASSERT_NE(tabs, nullptr);
    // A tab bar is a single widget, so a tab is chosen by clicking the middle of its rectangle.
    // Index 1 is the project tab and index 2 the "@" tab; a change in their order would have to be
    // followed here and in the test of the sent message.
    journey::click(tabs, tabs->tabRect(1).center());
    EXPECT_NE(journey::waitFor(QStringLiteral("replyRulesNoProjects")), nullptr);
    journey::click(tabs, tabs->tabRect(2).center());
    addRule(QStringLiteral("brief"), QStringLiteral("Answer in one line."));
    ASSERT_TRUE(journey::waitGone(QStringLiteral("replyRuleDialog")));
    EXPECT_TRUE(waitUntil([&] { return cloudRules().contains(QStringLiteral("brief")); }, journey::kWatchdog));
    screenshot(QStringLiteral("mention_rules"));
}

TEST_F(SettingsPagesJourney, TheDevicesPageSignsAnotherDeviceOutThenThisOne)
{
    // Both extra devices sign in before the desktop opens the page, so that its list has them.
    // This token belongs to the device that gets removed; "device-third" stays signed in and can
    // still read the list when the desktop no longer can.
    const QString token = otherToken();
    const QString third = json::text(cloud->signIn(QStringLiteral("device-third")), "token");
    startSignedIn();
    openSettingsPage(QStringLiteral("devices"));
    QWidget *other = journey::waitFor(QStringLiteral("deviceRow-device-elsewhere"));
    ASSERT_NE(other, nullptr);
    journey::click(QStringLiteral("deviceRevokeButton-device-elsewhere"));
    EXPECT_TRUE(journey::waitGone(QStringLiteral("deviceRow-device-elsewhere")));
    // The other device is signed out: the cloud no longer takes its token.
    EXPECT_TRUE(waitUntil([&] { return cloud->sendAs(token, "GET", QStringLiteral("/api/devices")).status == 401; },
                          journey::kWatchdog));
    // Removing another device must leave this one signed in.
    EXPECT_EQ(screen(), QStringLiteral("mainScreen"));
    screenshot(QStringLiteral("device_removed"));

    // This desktop's own row signs it out: the gate shows, and the cloud
    // lists this desktop no more.
    const auto devices = [&] {
        QStringList ids;
        for (const Json &device : cloud->sendAs(third, "GET", QStringLiteral("/api/devices")).json().value("devices", Json::array()))
            ids << json::text(device, "id");
        return ids;
    };
    QString thisDevice;
    // The desktop's id is not known to the test, so it is found by elimination: with
    // "device-elsewhere" gone, the list holds "device-third" and this desktop. Another device
    // signed in here would make the choice ambiguous, because the last match wins.
    for (const QString &id : devices()) {
        if (id != QLatin1String("device-third"))
            thisDevice = id;
    }
    ASSERT_FALSE(thisDevice.isEmpty()) << devices().join(u'|').toStdString();
    auto *own = journey::waitFor<QAbstractButton>(QStringLiteral("deviceRevokeButton-") + thisDevice);
    ASSERT_NE(own, nullptr);
    // The desktop's own row uses the same button name pattern as the others; its text shows that
    // the page has recognised it as this device.
    EXPECT_TRUE(own->text().contains(QStringLiteral("Sign out"))) << own->text().toStdString();
    journey::click(own);
    ASSERT_TRUE(waitForScreen(QStringLiteral("requiredLoginScreen")));
    EXPECT_FALSE(journey::visible(QStringLiteral("desktopSettingsScreen")));
    // Asked with the third device's token, because the desktop's own session has just ended.
    EXPECT_TRUE(waitUntil([&] { return !devices().contains(thisDevice); }, journey::kWatchdog))
        << devices().join(u'|').toStdString();
    screenshot(QStringLiteral("this_device_signed_out"));
}

TEST_F(SettingsPagesJourney, TheCloudDevelopmentPageRunsARecoveryOnTheCloudMachineOnceConfirmed)
{
    ASSERT_FALSE(startInANewCloudProject(QStringLiteral("Cloud work")).isEmpty());
    openSettingsPage(QStringLiteral("cloud"));
    // Picks the recovery commands out of the cloud's whole command list, which may hold commands
    // of other kinds from making the project.
    const auto recoveries = [&] {
        std::vector<Json> found;
        for (const Json &command : cloudState().value("commands", Json::array())) {
            if (json::text(command, "command") == QLatin1String("cloud_recovery"))
                found.push_back(command);
        }
        return found;
    };

    // Cancelled: nothing runs.
    journey::click(journey::waitFor(QStringLiteral("recoveryRow-clear_cache")));
    QDialog *confirm = dialogTitled(QStringLiteral("Clear temporary cache"));
    ASSERT_NE(confirm, nullptr);
    journey::clickButtonText(confirm, QStringLiteral("Cancel"));
    ASSERT_TRUE(journey::waitGone(QStringLiteral("settingsDialog")));

    journey::click(QStringLiteral("recoveryRow-clear_cache"));
    confirm = dialogTitled(QStringLiteral("Clear temporary cache"));
    ASSERT_NE(confirm, nullptr);
    screenshot(QStringLiteral("recovery_confirmation"), confirm);
    journey::clickButtonText(confirm, QStringLiteral("Confirm"));
    std::vector<Json> made;
    // The size is checked before made[0] is read, so an empty list is not indexed. It also covers
    // the cancelled dialog: a command from that one plus the confirmed one would make two, and the
    // wait would fail.
    EXPECT_TRUE(waitUntil([&] { return (made = recoveries()).size() == 1
                                       && json::text(made[0], "status") == QLatin1String("executed"); },
                          journey::kWatchdog))
        << cloudState().dump();
    // Counted afresh after the command has run, so that a second one made in the meantime shows
    // up.
    EXPECT_EQ(recoveries().size(), 1u);
    // No failure shows on the page.
    EXPECT_EQ(journey::visible(QStringLiteral("cloudStatusBox")), nullptr);
    screenshot(QStringLiteral("recovery_done"));
}

// The storage rows show what the cloud machine's agent wrote; "Stop stuck
// runs" ends a turn that the machine never finishes.
TEST_F(SettingsPagesJourney, TheCloudDevelopmentPageShowsTheMachinesStorageAndStopsAStuckRun)
{
    const QString session = startInANewCloudProject(QStringLiteral("Cloud work"));
    ASSERT_FALSE(session.isEmpty());
    journey::sendFromComposer(QStringLiteral("Write a file named notes.txt with marker: storage-check and reply with exactly written"));
    // The first turn's reply has to arrive before the fault is set, or that turn could lose its
    // reply as well and the file might be missing.
    ASSERT_TRUE(waitUntil([] { return journey::threadTexts().contains(QStringLiteral("written")); }, journey::kWatchdog))
        << journey::threadTexts().join(u'|').toStdString();

    // A turn the machine takes and never ends.
    cloud->addFault(QStringLiteral("VM /cloud-vm/reply=drop"));
    // Sent once the fault is in place, so this turn gets no reply and stays open.
    journey::sendFromComposer(QStringLiteral("Run until stopped"));
    const auto turnStates = [&] {
        QStringList states;
        for (const Json &turn : cloudTurnsOf(session))
            states << json::text(turn, "state");
        return states;
    };
    // Two turns with exactly one completed: the first has ended, while the second is known to the
    // cloud and still open. Counting both rules out a look taken before the second turn was
    // stored.
    ASSERT_TRUE(waitUntil([&] { return turnStates().size() == 2 && turnStates().count(QStringLiteral("completed")) == 1; },
                          journey::kWatchdog))
        << turnStates().join(u'|').toStdString();
    ASSERT_NE(journey::waitFor(QStringLiteral("working_thinking_indicator")), nullptr);

    openSettingsPage(QStringLiteral("cloud"));
    // "notes.txt" holds "storage-check" and a line end: 14 bytes of 5 GiB.
    EXPECT_TRUE(waitUntil([] { return journey::showsText(journey::visible(QStringLiteral("usedBytesRow")), QStringLiteral("14 B")); },
                          journey::kWatchdog))
        << journey::visibleTexts(journey::visible(QStringLiteral("usedBytesRow"))).join(u'|').toStdString();
    // The unit goes by 1024: 5 × 1024 × 1024 × 1024 = 5,368,709,120 bytes is shown as "5.00 GB",
    // where steps of 1000 would give 5.37. Read without a wait, as the row for used bytes has
    // already been filled.
    EXPECT_TRUE(journey::showsText(journey::visible(QStringLiteral("quotaBytesRow")), QStringLiteral("5.00 GB")))
        << journey::visibleTexts(journey::visible(QStringLiteral("quotaBytesRow"))).join(u'|').toStdString();
    EXPECT_TRUE(journey::showsText(journey::visible(QStringLiteral("recycleBytesRow")), QStringLiteral("0 B")))
        << journey::visibleTexts(journey::visible(QStringLiteral("recycleBytesRow"))).join(u'|').toStdString();
    screenshot(QStringLiteral("cloud_storage"));

    journey::click(QStringLiteral("recoveryRow-stop_active"));
    QDialog *confirm = dialogTitled(QStringLiteral("Stop stuck runs"));
    ASSERT_NE(confirm, nullptr);
    journey::clickButtonText(confirm, QStringLiteral("Confirm"));
    // Compares the whole list, order included: the finished turn must stay "completed", and the
    // open one must become "interrupted", not "completed".
    EXPECT_TRUE(waitUntil([&] { return turnStates() == QStringList{QStringLiteral("completed"), QStringLiteral("interrupted")}; },
                          journey::kWatchdog))
        << turnStates().join(u'|').toStdString();
    EXPECT_TRUE(waitUntil(
        [] {
            return journey::showsText(journey::visible(QStringLiteral("recoveryRow-stop_active")),
                                      QStringLiteral("The stuck run was stopped"));
        },
        journey::kWatchdog))
        << journey::visibleTexts(journey::visible(QStringLiteral("recoveryRow-stop_active"))).join(u'|').toStdString();
    screenshot(QStringLiteral("cloud_runs_stopped"));

    // Back in the chat, nothing is thinking any more.
    journey::click(QStringLiteral("settingsBackButton"));
    ASSERT_TRUE(journey::waitGone(QStringLiteral("desktopSettingsScreen")));
    // The indicator was seen before the settings were opened, so its absence here is a change
    // caused by the stop.
    EXPECT_TRUE(journey::waitGone(QStringLiteral("working_thinking_indicator")));
}

// The rules shape what a session of a project sends: the account's and the
// project's fixed rules are added to the message and an "@" rule is
// replaced by its text. The project's rules are kept under its own tab;
// "Refresh" shows a rule another device added; "Close" leaves the settings.
TEST_F(SettingsPagesJourney, TheRulesOfTheAccountAndOfTheProjectShapeWhatIsSent)
{
    const QString session = startInANewLocalProject(QStringLiteral("Rules work"), projectFolder());
    ASSERT_FALSE(session.isEmpty());
    openSettingsPage(QStringLiteral("rules"));
    addRule(QStringLiteral("Polite"), QStringLiteral("Always answer politely."));
    ASSERT_TRUE(journey::waitGone(QStringLiteral("replyRuleDialog")));
    ASSERT_TRUE(waitUntil([&] { return cloudRules().contains(QStringLiteral("Polite")); }, journey::kWatchdog));

    // Another device adds a fixed rule; "Refresh" shows it.
    Json global = cloud->sendAs(otherToken(), "GET", QStringLiteral("/api/reply_rules")).json();
    // The first rule serves as the pattern below, and indexing an empty array would be undefined.
    // A missing key also ends here, since it reads as null, which counts as empty.
    ASSERT_FALSE(global["reply_rules"]["fixed_rules"].empty()) << global.dump();
    // Copied from a stored rule so that its remaining fields keep the form the cloud gave them;
    // only the id, name and content are replaced. The new id keeps it apart from "Polite".
    Json added = global["reply_rules"]["fixed_rules"][0];
    added["id"] = "rule-from-elsewhere";
    added["name"] = "Short";
    added["content"] = "Keep it short.";
    // Added at the end, after "Polite". The expected message at the end of the test has the two
    // texts in this order.
    global["reply_rules"]["fixed_rules"].push_back(added);
    // Sends back the full set of rules as read, with the new one in it, so "Polite" is part of
    // what is stored.
    ASSERT_EQ(cloud->sendAs(otherToken(), "POST", QStringLiteral("/api/reply_rules"),
                            Json{{"scope_type", "global"}, {"scope_id", "default"}, {"reply_rules", global["reply_rules"]}})
                  .status,
              200);
    journey::click(journey::waitFor(QStringLiteral("replyRulesRefresh")));
    EXPECT_TRUE(waitUntil([&] { return ruleRow(QStringLiteral("Short")) != nullptr; }, journey::kWatchdog));

    // An "@" rule.
    auto *tabs = journey::waitFor<QTabBar>(QStringLiteral("replyRulesTabs"));
    ASSERT_NE(tabs, nullptr);
    journey::click(tabs, tabs->tabRect(2).center());
    addRule(QStringLiteral("brief"), QStringLiteral("Answer in one line."));
    ASSERT_TRUE(journey::waitGone(QStringLiteral("replyRuleDialog")));
    ASSERT_TRUE(waitUntil([&] { return cloudRules().contains(QStringLiteral("brief")); }, journey::kWatchdog));

    // The project's own tab: the project chosen in its picker, a rule of
    // its own that the account's rules do not hold.
    journey::click(tabs, tabs->tabRect(1).center());
    QWidget *project = journey::waitFor(QStringLiteral("replyRulesProjectRow"));
    ASSERT_NE(project, nullptr);
    EXPECT_TRUE(journey::showsText(project, projectFolder())) << journey::visibleTexts(project).join(u'|').toStdString();
    journey::click(project);
    ASSERT_NE(journey::waitFor(QStringLiteral("replyRulesProjectPicker")), nullptr);
    QList<QWidget *> choices;
    // One project exists, so one choice is expected. The list is assigned inside the condition,
    // which leaves the matched rows ready for the click below.
    ASSERT_TRUE(waitUntil([&] { return (choices = journey::visibleWithPrefix(QStringLiteral("replyRulesPickerRow-"))).size() == 1; },
                          journey::kWatchdog));
    screenshot(QStringLiteral("rules_project_picker"));
    journey::click(choices[0]);
    ASSERT_TRUE(journey::waitGone(QStringLiteral("replyRulesProjectPicker")));
    // The same button and dialog as for the account's rules; the project chosen just before
    // decides where this rule is kept.
    addRule(QStringLiteral("House"), QStringLiteral("Follow the project's style guide."));
    ASSERT_TRUE(journey::waitGone(QStringLiteral("replyRuleDialog")));
    EXPECT_TRUE(waitUntil([&] { return ruleRow(QStringLiteral("House")) != nullptr; }, journey::kWatchdog));
    screenshot(QStringLiteral("rules_project_tab"));
    // The row is in the project's list, yet the account's rules do not have it: the two scopes are
    // stored apart.
    EXPECT_FALSE(cloudRules().contains(QStringLiteral("House")));

    // "Close" leaves the settings for the chat.
    journey::click(QStringLiteral("replyRulesClose"));
    ASSERT_TRUE(journey::waitGone(QStringLiteral("desktopSettingsScreen")));

    // The rule's exact name is completed with a space behind it.
    journey::type(QStringLiteral("desktop-composer-input"), QStringLiteral("Summarise the notes @brief"));
    const auto composerText = [] {
        auto *input = qobject_cast<QPlainTextEdit *>(journey::visible(QStringLiteral("desktop-composer-input")));
        return input ? input->toPlainText() : QString();
    };
    // The text was typed without a space at its end, so the space shows that the completion has
    // run. Typing on before that could join the next word to the name, as in "@briefplease".
    ASSERT_TRUE(waitUntil([&] { return composerText() == QLatin1String("Summarise the notes @brief "); }, journey::kWatchdog))
        << composerText().toStdString();
    // Typed into the window and not into a named field, so the keys go where the focus is: it must
    // still be in the composer after the completion.
    journey::typeIntoWindow(window(), QStringLiteral("please"));
    journey::key(journey::visible(QStringLiteral("desktop-composer-input")), Qt::Key_Return, Qt::ControlModifier);
    QString sent;
    ASSERT_TRUE(waitUntil(
        [&] {
            // Keeps the content of the last user message in the list; the session has had no other
            // message sent from this test.
            for (const Json &message : cloudMessagesOf(session)) {
                if (json::text(message, "sender") == QLatin1String("user"))
                    sent = json::text(message, "content");
            }
            return !sent.isEmpty();
        },
        journey::kWatchdog))
        << cloudState().dump();
    // How it is put together: "@brief" becomes "Answer in one line." in its place, with " please"
    // after it. Then the fixed rules follow, a blank line before each: the account's "Polite" and
    // "Short" in their stored order, and last the project's "House". The rules' names do not
    // appear, just their contents.
    EXPECT_EQ(sent.toStdString(), "Summarise the notes Answer in one line. please\n\nAlways answer politely.\n\nKeep it short.\n\n"
                                  "Follow the project's style guide.");
}
