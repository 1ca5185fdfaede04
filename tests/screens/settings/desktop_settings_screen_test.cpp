#include "screens/settings/account_settings_screen.h"
#include "screens/settings/cloud_dev_settings_screen.h"
#include "screens/settings/desktop_settings_screen.h"
#include "screens/settings/device_management_screen.h"
#include "screens/settings/general_settings_screen.h"
#include "screens/settings/safe_delete_records_screen.h"
#include "screens/settings/settings_page_stack.h"
#include "screens/settings/settings_rows.h"

#include "core/json_object.h"
#include "l10n/tovira_localizations_context.h"
#include "providers/settings/desktop_settings_screen_state.h"
#include "support/event_loop.h"
#include "support/fake_settings_page_services.h"
#include "support/widget_test_environment.h"
#include "widgets/silent_refresh_region.h"

#include <nlohmann/json.hpp>

#include <QtWidgets/QLabel>
#include <QtWidgets/QLayout>
#include <QtWidgets/QPushButton>

#include <gtest/gtest.h>

namespace desktop_settings_screen_tests {

struct SettingsWindow {
    FakeSettingsPageServices services;
    FakeDesktopUpdateChecker updates;
    FakeSettingsPrompts prompts;
    ToviraLocalizationsContext l10n;
    std::unique_ptr<DesktopSettingsScreen> screen;
    QList<std::optional<QString>> closes;

    explicit SettingsWindow(const QString &initial = QStringLiteral("general"))
    {
        services.balance = Json{{"balance_micro", 12500000}};
        services.transactions = {JsonObject(Json{{"type", "recharge"}, {"amount", 10000000}}),
                                 JsonObject(Json{{"desc", "Codex 对话"}, {"amount", -250000}})};
        services.storage = CloudStorageDetails::fromJson(Json{{"used_bytes", 734003200},
                                                              {"quota_bytes", 5368709120},
                                                              {"recycle_bytes", 1536}});
        services.cloudDevices = {
            AccountDevice{QStringLiteral("kelvra_1_this"), QStringLiteral("ada-laptop"), QStringLiteral("linux"),
                          QStringLiteral("desktop"), {}, {}, services.clockNow.toIso8601()},
            AccountDevice{QStringLiteral("phone"), QStringLiteral("Ada's phone"), QStringLiteral("ios"),
                          QStringLiteral("mobile"), {}, {}, QStringLiteral("2025-12-30T08:15:00Z")}};
        services.operations = {
            safeDeleteRecord("op-2", "", {{"/home/ada/app/build.log", 600}, {"/home/ada/app/tmp.txt", 900}}),
            safeDeleteRecord("op-1", "AI 清理构建产物", {{"/home/ada/app/dist", 2048000}})};
        screen = std::make_unique<DesktopSettingsScreen>(services, &updates, prompts, l10n, initial);
        QObject::connect(screen.get(), &DesktopSettingsScreen::closed,
                         [this](std::optional<QString> id) { closes.append(id); });
        screen->resize(1000, 700);
        screen->show();
    }

    static SafeDeleteOperationRecord safeDeleteRecord(const char *id, const char *reason,
                                                      QList<std::pair<const char *, qint64>> targets)
    {
        SafeDeleteOperationRecord record;
        record.operationId = QString::fromUtf8(id);
        record.reason = QString::fromUtf8(reason);
        record.createdAt = DateTime::fromMillisecondsSinceEpoch(1767200000000LL, true);
        for (const auto &[path, size] : targets)
            record.targets.append({QString::fromUtf8(path), QStringLiteral("/trash/x"), size});
        return record;
    }

    template<typename T = QWidget>
    T *find(const QString &name) const
    {
        return screen->findChild<T *>(name);
    }

    // Waits for the rows' posted rebuild after a state change.
    void settle() const { QCoreApplication::processEvents(); }

    void open(const QString &id)
    {
        find<QPushButton>(QStringLiteral("settingsNav-") + id)->click();
        settle();
    }
};

QString settingsRowValue(QWidget *row)
{
    return row->findChild<QLabel *>(QStringLiteral("settingsRowValue"))->toolTip();
}

QString settingsRowSubtitle(QWidget *row)
{
    return row->findChild<QLabel *>(QStringLiteral("settingsRowSubtitle"))->toolTip();
}

TEST(DesktopSettingsScreenTest, NavigationKeepsOpenedPagesAndTheBackButtonReturnsNothing)
{
    SettingsWindow window(QStringLiteral("devices"));
    EXPECT_TRUE(window.find<QPushButton>(QStringLiteral("settingsNav-devices"))->isChecked());
    window.open(QStringLiteral("general"));
    // A sub-page opened in general stays open while another destination shows.
    ASSERT_TRUE(waitUntil([&] { return window.find(QStringLiteral("undoRecordsRow")) != nullptr; }));
    static_cast<DesktopSettingsRow *>(window.find(QStringLiteral("undoRecordsRow")))->tap();
    SettingsPageStack *general = window.screen->navigator(QStringLiteral("general"));
    ASSERT_EQ(general->count(), 2);
    window.open(QStringLiteral("account"));
    window.open(QStringLiteral("general"));
    EXPECT_EQ(general->count(), 2);
    EXPECT_EQ(window.screen->state().opened(),
              (QStringList{QStringLiteral("devices"), QStringLiteral("general"), QStringLiteral("account")}));
    window.find<QPushButton>(QStringLiteral("settingsBackButton"))->click();
    ASSERT_EQ(window.closes.size(), 1);
    EXPECT_FALSE(window.closes[0]);
}

TEST(DesktopSettingsScreenTest, GeneralPageRowsFollowTheirState)
{
    SettingsWindow window;
    window.prompts.folder = QStringLiteral("/home/ada/Downloads");
    window.services.launchAtStartupRefused = true;
    ASSERT_TRUE(waitUntil([&] {
        QWidget *row = window.find(QStringLiteral("versionRow"));
        return row && settingsRowValue(row) == QStringLiteral("1.4.0（140）");
    }));
    EXPECT_EQ(settingsRowSubtitle(window.find(QStringLiteral("downloadPathRow"))), QStringLiteral("跟随系统默认位置"));
    saveScreenshot(window.screen.get(), QStringLiteral("settings_general"));

    static_cast<DesktopSettingsRow *>(window.find(QStringLiteral("downloadPathRow")))->tap();
    ASSERT_TRUE(waitUntil([&] {
        return settingsRowSubtitle(window.find(QStringLiteral("downloadPathRow"))) == QStringLiteral("/home/ada/Downloads");
    }));
    static_cast<DesktopSettingsRow *>(window.find(QStringLiteral("launchAtStartupRow")))->tap();
    ASSERT_TRUE(waitUntil([&] { return window.find<QLabel>(QStringLiteral("generalStatusText")) != nullptr; }));
    EXPECT_EQ(window.find<QLabel>(QStringLiteral("generalStatusText"))->text(), QStringLiteral("开机自启动设置失败"));
    EXPECT_FALSE(static_cast<SettingsSwitchRow *>(window.find(QStringLiteral("launchAtStartupRow")))->value());
    static_cast<DesktopSettingsRow *>(window.find(QStringLiteral("minimizeToTrayRow")))->tap();
    EXPECT_FALSE(window.services.minimizeToTray);
    static_cast<DesktopSettingsRow *>(window.find(QStringLiteral("privacyRow")))->tap();
    EXPECT_EQ(window.services.openedUrls.value(0), QUrl(QStringLiteral("https://cloud.example.com/privacy")));
    static_cast<DesktopSettingsRow *>(window.find(QStringLiteral("manualUpdateRow")))->tap();
    ASSERT_TRUE(waitUntil([&] {
        QLabel *status = window.find<QLabel>(QStringLiteral("generalStatusText"));
        return status && status->text() == QStringLiteral("已是最新版本");
    }));
}

TEST(DesktopSettingsScreenTest, LicencesPageListsOnlyTheLicencesTheBuildCarries)
{
    ToviraLocalizationsContext l10n;
    SettingsPageStack navigator;
    navigator.resize(760, 600);
    auto *missing = new OpenSourceLicensesScreen(l10n, navigator, QStringLiteral(":/licenses/none/LICENSE"));
    navigator.push(missing);
    // Without OpenCode's licence no failure shows: the shipped libraries'
    // licences are the page, Qt's among them.
    QStringList headings;
    for (QLabel *label : missing->findChildren<QLabel *>())
        headings << label->text();
    EXPECT_TRUE(headings.contains(QStringLiteral("Qt"))) << headings.join(QLatin1Char(',')).toStdString();
    for (const QString &heading : headings)
        EXPECT_FALSE(heading.contains(QStringLiteral("Unable to load"))) << heading.toStdString();
    saveScreenshot(&navigator, QStringLiteral("settings_third_party_licenses"));
    OpenSourceLicensesScreen shown(l10n, navigator, QStringLiteral(":/licenses/lucide-static.txt"));
    ASSERT_NE(shown.findChild<QWidget *>(QStringLiteral("openCodeLicenseText")), nullptr);
    shown.resize(760, 600);
    saveScreenshot(&shown, QStringLiteral("settings_licenses"));
}

TEST(DesktopSettingsScreenTest, AccountPageShowsCreditsAndSignsOut)
{
    SettingsWindow window(QStringLiteral("account"));
    ASSERT_TRUE(waitUntil([&] {
        QWidget *row = window.find(QStringLiteral("balanceRow"));
        return row && settingsRowValue(row) == QStringLiteral("12.50 积分");
    }));
    EXPECT_EQ(settingsRowValue(window.find(QStringLiteral("accountRow"))), QStringLiteral("ada@example.com"));
    EXPECT_EQ(settingsRowValue(window.find(QStringLiteral("transactionRow-1"))), QStringLiteral("-0.25 积分"));
    saveScreenshot(window.screen.get(), QStringLiteral("settings_account"));
    static_cast<DesktopSettingsRow *>(window.find(QStringLiteral("logoutRow")))->tap();
    ASSERT_TRUE(waitUntil([&] {
        return settingsRowValue(window.find(QStringLiteral("accountRow"))) == QStringLiteral("未登录");
    }));
    EXPECT_FALSE(window.find(QStringLiteral("logoutRow"))->isEnabled());
    EXPECT_FALSE(window.find(QStringLiteral("deleteAccountRow"))->isEnabled());
}

TEST(DesktopSettingsScreenTest, CloudPageRunsARecoveryActionFromItsRow)
{
    SettingsWindow window(QStringLiteral("cloud"));
    ASSERT_TRUE(waitUntil([&] {
        QWidget *row = window.find(QStringLiteral("usedBytesRow"));
        return row && settingsRowValue(row) == QStringLiteral("700.0 MB");
    }));
    EXPECT_EQ(settingsRowValue(window.find(QStringLiteral("quotaBytesRow"))), QStringLiteral("5.00 GB"));
    saveScreenshot(window.screen.get(), QStringLiteral("settings_cloud"));
    static_cast<DesktopSettingsRow *>(window.find(QStringLiteral("recoveryRow-clear_cache")))->tap();
    ASSERT_TRUE(waitUntil([&] { return window.services.count(QStringLiteral("cloudStorageDetails")) == 2; }));
    EXPECT_EQ(window.services.count(QStringLiteral("runCloudRecovery:clear_cache")), 1);
    EXPECT_EQ(window.prompts.confirmations.value(0).text, QStringLiteral("缓存会重新生成，项目文件会保留。"));
}

TEST(DesktopSettingsScreenTest, DevicesPageListsThisDesktopAndRemovesAnother)
{
    SettingsWindow window(QStringLiteral("devices"));
    ASSERT_TRUE(waitUntil([&] { return window.find(QStringLiteral("deviceRow-phone")) != nullptr; }));
    QWidget *self = window.find(QStringLiteral("deviceRow-kelvra_1_this"));
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(self->findChild<QLabel *>(QStringLiteral("settingsRowTitle"))->toolTip(),
              QStringLiteral("ada-laptop（当前设备）"));
    EXPECT_EQ(window.find<QPushButton>(QStringLiteral("deviceRevokeButton-kelvra_1_this"))->text(), QStringLiteral("退出"));
    saveScreenshot(window.screen.get(), QStringLiteral("settings_devices"));
    window.find<QPushButton>(QStringLiteral("deviceRevokeButton-phone"))->click();
    ASSERT_TRUE(waitUntil([&] { return window.find(QStringLiteral("deviceRow-phone")) == nullptr; }));
    EXPECT_EQ(window.services.count(QStringLiteral("revokeDevice:phone")), 1);

    window.find<QPushButton>(QStringLiteral("deviceRevokeButton-kelvra_1_this"))->click();
    ASSERT_TRUE(waitUntil([&] { return window.closes.size() == 1; }));
    EXPECT_FALSE(window.services.loggedIn);
}

// Below 700 px of page width the rows are built again with the compact
// padding, and again with the desktop one when the window grows.
TEST(DesktopSettingsScreenTest, APageFollowsTheWindowAcrossTheCompactWidth)
{
    SettingsWindow window(QStringLiteral("account"));
    const auto padding = [&] {
        QCoreApplication::processEvents();
        QWidget *content = window.find(QStringLiteral("settingsPageContent"));
        return content ? content->layout()->contentsMargins() : QMargins();
    };
    ASSERT_TRUE(waitUntil([&] { return padding() == settingsContentPadding(true); }));
    window.screen->resize(760, 700);
    ASSERT_TRUE(waitUntil([&] { return padding() == settingsContentPadding(false); }));
    EXPECT_NE(window.find(QStringLiteral("balanceRow")), nullptr);
    saveScreenshot(window.screen.get(), QStringLiteral("settings_account_compact"));
    window.screen->resize(1000, 700);
    ASSERT_TRUE(waitUntil([&] { return padding() == settingsContentPadding(true); }));
}

// A pull past the top of the account and devices pages loads them again.
TEST(DesktopSettingsScreenTest, PullingTheAccountAndDevicesPagesDownReloadsThem)
{
    const struct {
        const char *page;
        const char *loadCall;
    } cases[] = {{"account", "billingBalance"}, {"devices", "listDevices"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.page);
        SettingsWindow window(QString::fromLatin1(c.page));
        const QString call = QString::fromLatin1(c.loadCall);
        ASSERT_TRUE(waitUntil([&] { return window.services.count(call) == 1; }));
        auto *region = window.screen->findChild<SilentRefreshRegion *>();
        ASSERT_NE(region, nullptr);
        region->scrollStarted(true);
        region->overscrolled(-(SilentRefreshRegion::kDefaultTriggerDistance + 10), true);
        region->scrollEnded();
        ASSERT_TRUE(waitUntil([&] { return window.services.count(call) == 2 && !region->isRefreshing(); }));
    }
}

TEST(DesktopSettingsScreenTest, UndoRecordsRestoreFromTheirButtons)
{
    SettingsWindow window;
    window.services.onRestore = [&](const SafeDeleteOperationRecord &record) {
        for (SafeDeleteOperationRecord &each : window.services.operations)
            each.restored = each.restored || each.operationId == record.operationId;
    };
    ASSERT_TRUE(waitUntil([&] { return window.find(QStringLiteral("undoRecordsRow")) != nullptr; }));
    static_cast<DesktopSettingsRow *>(window.find(QStringLiteral("undoRecordsRow")))->tap();
    ASSERT_TRUE(waitUntil([&] { return window.find(QStringLiteral("safeDeleteRow-op-2")) != nullptr; }));
    EXPECT_EQ(window.find(QStringLiteral("safeDeleteRow-op-2"))
                  ->findChild<QLabel *>(QStringLiteral("settingsRowTitle"))
                  ->toolTip(),
              QStringLiteral("2 个文件操作"));
    saveScreenshot(window.screen.get(), QStringLiteral("settings_undo_records"));
    window.find<QPushButton>(QStringLiteral("safeDeleteRestoreButton-op-2"))->click();
    ASSERT_TRUE(waitUntil([&] {
        auto *button = window.find<QPushButton>(QStringLiteral("safeDeleteRestoreButton-op-2"));
        return button && button->text() == QStringLiteral("已恢复");
    }));
    EXPECT_FALSE(window.find<QPushButton>(QStringLiteral("safeDeleteRestoreButton-op-2"))->isEnabled());
    EXPECT_EQ(window.prompts.confirmations.value(0).details,
              (QStringList{QStringLiteral("/home/ada/app/build.log"), QStringLiteral("/home/ada/app/tmp.txt")}));

    window.services.operations.clear();
    SafeDeleteRecordsScreen empty(window.services, window.prompts, window.l10n);
    empty.resize(700, 400);
    empty.show();
    ASSERT_TRUE(waitUntil([&] { return empty.findChild<QLabel *>(QStringLiteral("emptySettingsMessage")) != nullptr; }));
    EXPECT_EQ(empty.findChild<QLabel *>(QStringLiteral("emptySettingsMessage"))->text(), QStringLiteral("暂无可撤销记录"));
}

} // namespace desktop_settings_screen_tests
