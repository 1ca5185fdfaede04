// The settings as a user reaches them from the title bar: each page and its
// first action, and a prompt left open when the device check signs this
// desktop out.

#include "journey_fixture.h"

#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QAbstractScrollArea>
#include <QtWidgets/QDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QListWidget>

#include <algorithm>

namespace {

class SettingsJourney : public JourneyTest {
protected:
    void openSettingsPage(const QString &page)
    {
        journey::click(QStringLiteral("openSettingsButton"));
        ASSERT_NE(journey::waitFor(QStringLiteral("desktopSettingsScreen")), nullptr);
        journey::click(QStringLiteral("settingsNav-") + page);
    }

    // Types into the text field inside a settings row.
    void typeIntoRow(const QString &row, const QString &text)
    {
        QWidget *holder = journey::waitFor(row);
        ASSERT_NE(holder, nullptr) << row.toStdString();
        auto *field = holder->findChild<QLineEdit *>();
        ASSERT_NE(field, nullptr) << row.toStdString();
        journey::type(field, text);
    }

    bool switchOf(const QString &row)
    {
        QWidget *holder = journey::visible(row);
        auto *toggle = holder ? holder->findChild<QAbstractButton *>(QStringLiteral("settingsRowSwitch")) : nullptr;
        return toggle && toggle->isChecked();
    }

    // Whether the whole widget shows within its scrolling page, as a user
    // sees it without scrolling.
    static bool inView(QWidget *widget)
    {
        if (!widget || !widget->isVisible())
            return false;
        for (QWidget *up = widget->parentWidget(); up; up = up->parentWidget()) {
            if (auto *area = qobject_cast<QAbstractScrollArea *>(up)) {
                const QRect shown(widget->mapTo(area->viewport(), QPoint(0, 0)), widget->size());
                return area->viewport()->rect().contains(shown);
            }
        }
        return true;
    }

    void chooseListEntry(QListWidget *list, int row)
    {
        QListWidgetItem *item = list->item(row);
        ASSERT_NE(item, nullptr);
        journey::click(list->viewport(), list->visualItemRect(item).center());
    }
};

} // namespace

TEST_F(SettingsJourney, GeneralPageTogglesASwitchAndChangesTheLanguage)
{
    startSignedIn();
    openSettingsPage(QStringLiteral("general"));
    const bool before = switchOf(QStringLiteral("notificationsRow"));
    journey::click(QStringLiteral("notificationsRow"));
    EXPECT_TRUE(waitUntil([&] { return switchOf(QStringLiteral("notificationsRow")) != before; }, journey::kWatchdog));

    journey::click(QStringLiteral("languageRow"));
    QDialog *dialog = journey::waitForDialog(QStringLiteral("settingsDialog"));
    ASSERT_NE(dialog, nullptr);
    auto *choices = dialog->findChild<QListWidget *>(QStringLiteral("languageChoices"));
    ASSERT_NE(choices, nullptr);
    screenshot(QStringLiteral("language_dialog"), dialog);
    chooseListEntry(choices, 1); // Simplified Chinese
    ASSERT_TRUE(journey::waitGone(QStringLiteral("settingsDialog")));
    EXPECT_TRUE(waitUntil(
        [&] {
            auto *title = qobject_cast<QLabel *>(journey::visible(QStringLiteral("desktopSettingsPageTitle")));
            return title && title->text() == QStringLiteral("常规设置");
        },
        journey::kWatchdog));
    screenshot(QStringLiteral("general_page_chinese"));
}

// This desktop shows no tray icon (offscreen there is no tray): keeping the
// program running in the tray cannot apply, and the page says so instead of
// showing it on.
TEST_F(SettingsJourney, MinimizeToTrayShowsOffAndSaysWhyWithoutATray)
{
    startSignedIn();
    openSettingsPage(QStringLiteral("general"));
    QWidget *row = journey::waitFor(QStringLiteral("minimizeToTrayRow"));
    ASSERT_NE(row, nullptr);
    // Once the page has read the settings (the rows are built anew then).
    const auto says = [&] {
        QWidget *shown = journey::visible(QStringLiteral("minimizeToTrayRow"));
        const QStringList texts = shown ? journey::visibleTexts(shown) : QStringList();
        return std::any_of(texts.cbegin(), texts.cend(),
                           [](const QString &text) { return text.contains(QStringLiteral("closing the window quits")); });
    };
    ASSERT_TRUE(waitUntil(says, journey::kWatchdog))
        << journey::visibleTexts(journey::visible(QStringLiteral("minimizeToTrayRow"))).join(u'|').toStdString();
    row = journey::visible(QStringLiteral("minimizeToTrayRow"));
    auto *toggle = row->findChild<QAbstractButton *>(QStringLiteral("settingsRowSwitch"));
    ASSERT_NE(toggle, nullptr);
    EXPECT_FALSE(toggle->isChecked());
    EXPECT_FALSE(toggle->isEnabled());
    // A click changes nothing.
    journey::click(row);
    EXPECT_FALSE(switchOf(QStringLiteral("minimizeToTrayRow")));
    screenshot(QStringLiteral("general_page_without_tray"));
}

// What an action did shows where it was done: the update check's answer
// in view under the page's last row, a recovery of the cloud environment on
// its own row.
TEST_F(SettingsJourney, ResultsShowWhereTheActionWasTaken)
{
    startSignedIn();
    openSettingsPage(QStringLiteral("general"));
    journey::click(journey::waitFor(QStringLiteral("manualUpdateRow")));
    EXPECT_TRUE(waitUntil([&] { return inView(journey::visible(QStringLiteral("generalStatusText"))); },
                          journey::kWatchdog))
        << "the update check's answer is out of view";
    screenshot(QStringLiteral("general_page_update_checked"));

    journey::click(QStringLiteral("settingsNav-cloud"));
    journey::click(journey::waitFor(QStringLiteral("recoveryRow-restart_runtime")));
    QDialog *confirm = journey::waitForDialog(QStringLiteral("settingsDialog"));
    ASSERT_NE(confirm, nullptr);
    journey::clickButtonText(confirm, QStringLiteral("Confirm"));
    EXPECT_TRUE(waitUntil(
        [&] {
            return journey::showsText(journey::visible(QStringLiteral("recoveryRow-restart_runtime")),
                                      QStringLiteral("The AI runtime was restarted"));
        },
        journey::kWatchdog))
        << journey::visibleTexts(journey::visible(QStringLiteral("recoveryRow-restart_runtime"))).join(u'|').toStdString();
    screenshot(QStringLiteral("cloud_page_runtime_restarted"));
}

TEST_F(SettingsJourney, AiPageSavesTheOwnEndpoint)
{
    startSignedIn();
    openSettingsPage(QStringLiteral("ai"));
    journey::click(QStringLiteral("aiSettingsTab-userApi"));
    typeIntoRow(QStringLiteral("userApiBaseUrlField"), cloud->url() + QStringLiteral("/v1"));
    typeIntoRow(QStringLiteral("userApiKeyField"), QStringLiteral("sk-journey-key"));
    journey::click(QStringLiteral("userApiSaveButton"));
    EXPECT_TRUE(waitUntil(
        [&] { return journey::showsText(journey::visible(QStringLiteral("aiSettingsScreen")), QStringLiteral("Saved")); },
        journey::kWatchdog));
    // The result shows where the user looks, not below the page's fold.
    EXPECT_TRUE(waitUntil([&] { return inView(journey::visible(QStringLiteral("aiSettingsStatusBox"))); },
                          journey::kWatchdog));
    screenshot(QStringLiteral("ai_page_saved"));
    // The key went to the keychain, not the preference file.
    EXPECT_FALSE(folder.read(QStringLiteral("home/.local/share/Kelvra/preferences.json")).contains("sk-journey-key"));
}

TEST_F(SettingsJourney, ReplyRulesPageAddsARule)
{
    startSignedIn();
    openSettingsPage(QStringLiteral("rules"));
    journey::click(QStringLiteral("replyRulesAdd"));
    ASSERT_NE(journey::waitForDialog(QStringLiteral("replyRuleDialog")), nullptr);
    journey::type(QStringLiteral("replyRuleName"), QStringLiteral("Polite"));
    journey::type(QStringLiteral("replyRuleContent"), QStringLiteral("Always answer politely."));
    journey::click(QStringLiteral("replyRuleConfirm"));
    ASSERT_TRUE(journey::waitGone(QStringLiteral("replyRuleDialog")));
    EXPECT_TRUE(waitUntil([&] { return !journey::visibleWithPrefix(QStringLiteral("replyRuleRow-")).isEmpty(); },
                          journey::kWatchdog));
    screenshot(QStringLiteral("reply_rule_added"));
}

TEST_F(SettingsJourney, SkillsPageAddsASkill)
{
    startSignedIn();
    openSettingsPage(QStringLiteral("skills"));
    auto *add = journey::waitFor<QAbstractButton>(QStringLiteral("skillAddButton"));
    ASSERT_NE(add, nullptr);
    journey::click(add);
    EXPECT_TRUE(waitUntil(
        [&] {
            for (QWidget *card : journey::visibleWithPrefix(QStringLiteral("desktopSkillCard-"))) {
                if (journey::showsText(card, QStringLiteral("Added")))
                    return true;
            }
            return false;
        },
        journey::kWatchdog));
    screenshot(QStringLiteral("skill_added"));
}

TEST_F(SettingsJourney, SkillUploadDialogClosesByItsButtonOrAClickOutsideItAndUploadsNothing)
{
    startSignedIn();
    openSettingsPage(QStringLiteral("skills"));
    journey::click(QStringLiteral("marketplaceUpload"));
    QDialog *dialog = journey::waitForDialog(QStringLiteral("skillUploadDialog"));
    ASSERT_NE(dialog, nullptr);
    journey::type(QStringLiteral("uploadName"), QStringLiteral("Slides"));
    journey::type(QStringLiteral("uploadContent"), QStringLiteral("Make slides."));
    screenshot(QStringLiteral("skill_upload_dialog"), dialog);

    // The close button in its title row.
    auto *close = journey::waitFor<QAbstractButton>(QStringLiteral("uploadClose"));
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->toolTip(), QStringLiteral("Close"));
    journey::click(close);
    EXPECT_TRUE(journey::waitGone(QStringLiteral("skillUploadDialog")));

    // A click on the settings page beside the dialog.
    journey::click(QStringLiteral("marketplaceUpload"));
    dialog = journey::waitForDialog(QStringLiteral("skillUploadDialog"));
    ASSERT_NE(dialog, nullptr);
    journey::type(QStringLiteral("uploadName"), QStringLiteral("Slides"));
    journey::type(QStringLiteral("uploadContent"), QStringLiteral("Make slides."));
    QWidget *window = journey::visible(QStringLiteral("desktopSettingsScreen"))->window();
    const QRect dialogFrame(window->mapFromGlobal(dialog->frameGeometry().topLeft()), dialog->frameGeometry().size());
    const QPoint beside(8, window->height() - 8);
    ASSERT_FALSE(dialogFrame.contains(beside));
    journey::clickWindowAt(window, beside);
    EXPECT_TRUE(journey::waitGone(QStringLiteral("skillUploadDialog")));
    screenshot(QStringLiteral("skill_upload_dialog_closed"));

    // Nothing was saved as a draft.
    const Json other = cloud->signIn(QStringLiteral("device-elsewhere"));
    const Json drafts = cloud->sendAs(json::text(other, "token"), "GET", QStringLiteral("/api/creator/skills")).json();
    EXPECT_EQ(drafts.value("skills", Json::array()), Json::array()) << drafts.dump();
}

TEST_F(SettingsJourney, SkillUploadDialogSavesADraftWithItsCloseButtonAndCategoryOffMeanwhile)
{
    startSignedIn();
    openSettingsPage(QStringLiteral("skills"));
    journey::click(QStringLiteral("marketplaceUpload"));
    ASSERT_NE(journey::waitForDialog(QStringLiteral("skillUploadDialog")), nullptr);
    journey::type(QStringLiteral("uploadName"), QStringLiteral("Slides"));
    journey::type(QStringLiteral("uploadContent"), QStringLiteral("Make slides."));
    auto *close = journey::waitFor<QAbstractButton>(QStringLiteral("uploadClose"));
    ASSERT_NE(close, nullptr);
    QWidget *category = journey::waitFor(QStringLiteral("uploadCategory"));
    ASSERT_NE(category, nullptr);

    // The cloud's answer comes through the event loop, after these checks.
    journey::click(QStringLiteral("uploadSave"));
    EXPECT_FALSE(close->isEnabled());
    EXPECT_FALSE(category->isEnabled());
    EXPECT_TRUE(journey::waitGone(QStringLiteral("skillUploadDialog")));

    const Json other = cloud->signIn(QStringLiteral("device-elsewhere"));
    const Json drafts = cloud->sendAs(json::text(other, "token"), "GET", QStringLiteral("/api/creator/skills")).json();
    ASSERT_EQ(drafts.value("skills", Json::array()).size(), 1u) << drafts.dump();
    EXPECT_EQ(json::text(drafts["skills"][0], "name"), QStringLiteral("Slides")) << drafts.dump();
}

TEST_F(SettingsJourney, DevicesPageListsThisDesktop)
{
    startSignedIn();
    openSettingsPage(QStringLiteral("devices"));
    EXPECT_TRUE(waitUntil(
        [&] {
            for (QWidget *row : journey::visibleWithPrefix(QStringLiteral("deviceRow-"))) {
                if (journey::showsText(row, QStringLiteral("(this device)")))
                    return true;
            }
            return false;
        },
        journey::kWatchdog));
    screenshot(QStringLiteral("devices_page"));
}

// The device check runs every 45 s: the journey's clock moves instead of
// the test waiting.
TEST_F(SettingsJourney, ADeviceRevokedWhileASettingsPromptIsOpenSignsOutCleanly)
{
    VirtualClock &clock = useVirtualClock();
    startSignedIn();
    openSettingsPage(QStringLiteral("account"));
    journey::click(QStringLiteral("deleteAccountRow"));
    ASSERT_NE(journey::waitForDialog(QStringLiteral("settingsDialog")), nullptr);

    // Another device of the account revokes this one.
    const Json other = cloud->signIn(QStringLiteral("device-elsewhere"));
    const QString token = json::text(other, "token");
    const Json devices = cloud->sendAs(token, "GET", QStringLiteral("/api/devices")).json();
    QString thisDevice;
    for (const Json &device : devices.value("devices", Json::array())) {
        if (json::text(device, "id") != QLatin1String("device-elsewhere"))
            thisDevice = json::text(device, "id");
    }
    ASSERT_FALSE(thisDevice.isEmpty()) << devices.dump();
    ASSERT_EQ(cloud->sendAs(token, "DELETE", QStringLiteral("/api/devices/") + thisDevice).status, 200);

    clock.advance(std::chrono::seconds(46));
    ASSERT_TRUE(waitForScreen(QStringLiteral("requiredLoginScreen")));
    EXPECT_TRUE(journey::waitGone(QStringLiteral("settingsDialog")));
    EXPECT_FALSE(journey::visible(QStringLiteral("desktopSettingsScreen")));
    screenshot(QStringLiteral("signed_out_after_revocation"));
}
