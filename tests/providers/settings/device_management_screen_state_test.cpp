/*
 * Drives the device list page against fake services: loading with and without a cache, the texts
 * of each row, and revoking this device or another one. Tests build a DevicesPage, call load() to
 * fill the list and then revoke(). waitForTask() runs a call to its end, while startTask() with a
 * Completer gate holds it halfway so that the state in between can be checked.
 */
#include "core/errors.h"
#include "providers/settings/device_management_screen_state.h"
#include "support/event_loop.h"
#include "support/fake_settings_page_services.h"
#include "support/qt_printers.h"

#include <gtest/gtest.h>

namespace device_management_state_tests {

AccountDevice settingsDevice(const char *id, const char *name)
{
    return AccountDevice{QString::fromUtf8(id), QString::fromUtf8(name), QStringLiteral("linux"),
                         QStringLiteral("desktop"), {}, {}, {}};
}

// The state is built on the fake services, so services must stay declared before it: members are
// built in order and destroyed in reverse. The constructor body fills the cloud list only after
// the state exists, so the devices reach the page through load().
struct DevicesPage {
    FakeSettingsPageServices services;
    DeviceManagementScreenState state{services};
    int closes = 0;

    DevicesPage()
    {
        // The first id is the one the state takes for the current device; the phone stands for any
        // other device.
        services.cloudDevices = {settingsDevice("kelvra_1_this", "ada-laptop"), settingsDevice("phone", "Ada's phone")};
        QObject::connect(&state, &DeviceManagementScreenState::closeRoute, [this] { ++closes; });
    }
};

TEST(DeviceManagementScreenState, ListsTheCloudsDevicesAndMarksThisOne)
{
    DevicesPage page;
    EXPECT_EQ(page.state.deviceName(), QStringLiteral("ada-laptop"));
    waitForTask(page.state.load());
    ASSERT_EQ(page.state.devices().size(), 2);
    EXPECT_EQ(page.state.deviceTitle(page.state.devices()[0]).in(ToviraLocalizations::chinese()),
              QStringLiteral("ada-laptop（当前设备）"));
    EXPECT_EQ(page.state.deviceTitle(page.state.devices()[0]).in(ToviraLocalizations::english()),
              QStringLiteral("ada-laptop (this device)"));
    // This device's button signs it out, which the English says as such.
    const QString signOut = page.state.revokeLabel(page.state.devices()[0]);
    EXPECT_EQ(ToviraLocalizations::chinese().text(signOut), QStringLiteral("退出"));
    EXPECT_EQ(ToviraLocalizations::english().text(signOut), QStringLiteral("Sign out"));
    EXPECT_EQ(page.state.deviceTitle(page.state.devices()[1]).in(ToviraLocalizations::english()), QStringLiteral("Ada's phone"));
    EXPECT_EQ(page.state.revokeLabel(page.state.devices()[1]), QStringLiteral("移除"));
    // settingsDevice() leaves the last three fields empty, and a device with no last-seen time
    // reads as never online.
    EXPECT_EQ(page.state.lastSeenText(page.state.devices()[1]).in(ToviraLocalizations::chinese()), QStringLiteral("从未在线"));
    // A successful load also writes the list to the cache, which a later failed load can fall back
    // on.
    EXPECT_EQ(page.services.cachedDevices, page.services.cloudDevices);
    EXPECT_EQ(page.state.accountText(), QStringLiteral("ada@example.com"));
}

TEST(DeviceManagementScreenState, ErrorsShowOnlyOnRefreshAndOnlyWithoutACache)
{
    struct Case {
        bool showErrors;
        bool cached;
        const char *error;
    };
    // The request fails in all three rows. A quiet load stays silent even with nothing to show,
    // and a refresh with a cache shows the cached device instead of the error. Only a refresh
    // without a cache reports it.
    const Case cases[] = {{false, false, ""}, {true, true, ""}, {true, false, "Exception: load devices failed"}};
    for (const Case &row : cases) {
        DevicesPage page;
        if (row.cached)
            page.services.cachedDevices = QList<AccountDevice>{settingsDevice("old", "Old")};
        page.services.failures.insert(QStringLiteral("listDevices"),
                                      std::make_exception_ptr(AppError(QStringLiteral("load devices failed"))));
        waitForTask(page.state.load(row.showErrors));
        EXPECT_EQ(page.state.errorText(), QString::fromUtf8(row.error)) << row.showErrors << row.cached;
        EXPECT_EQ(page.state.devices().size(), row.cached ? 1 : 0);
    }
}

TEST(DeviceManagementScreenState, SignedOutMakesNoRequest)
{
    DevicesPage page;
    page.services.signOut();
    waitForTask(page.state.load(true));
    // Signed out, even a load that asks for errors to be shown stops before the cloud call.
    EXPECT_EQ(page.services.count(QStringLiteral("listDevices")), 0);
    EXPECT_EQ(page.state.accountText(), QStringLiteral("未登录"));
}

TEST(DeviceManagementScreenState, RemovingAnotherDeviceDropsItsRowAtOnce)
{
    DevicesPage page;
    waitForTask(page.state.load());
    Completer<void> gate;
    // The gate goes in after the first load, so it holds only the reload that follows the revoke.
    // A count of 2 is the first load plus that reload, which shows that the revoke itself has
    // finished.
    page.services.gates.insert(QStringLiteral("listDevices"), gate);
    auto revoking = startTask(page.state.revoke(page.state.devices()[1]));
    ASSERT_TRUE(waitUntil([&] { return page.services.count(QStringLiteral("listDevices")) == 2; }));
    // The reload is still waiting for the cloud, and the row is gone.
    ASSERT_EQ(page.state.devices().size(), 1);
    // The cached copy loses the device before the reload answers too, so a reload that fails would
    // not bring the row back from it.
    EXPECT_EQ(page.services.cachedDevices->size(), 1);
    gate.complete();
    ASSERT_TRUE(waitUntil([&] { return revoking->done; }));
    EXPECT_EQ(page.closes, 0);
    EXPECT_TRUE(page.services.loggedIn);
}

TEST(DeviceManagementScreenState, TapsOnADeviceAreIgnoredWhileItsRevokeRuns)
{
    DevicesPage page;
    waitForTask(page.state.load());
    Completer<void> gate;
    page.services.gates.insert(QStringLiteral("revokeDevice"), gate);
    // A copy, because the row leaves the list once the revoke succeeds and the id is still needed
    // at the end.
    const AccountDevice phone = page.state.devices()[1];
    auto first = startTask(page.state.revoke(phone));
    auto second = startTask(page.state.revoke(phone));
    // The second call ends at once, without waiting for the gate and without an error text.
    EXPECT_TRUE(second->done);
    EXPECT_TRUE(page.state.isRevoking(phone.id));
    gate.complete();
    ASSERT_TRUE(waitUntil([&] { return first->done; }));
    EXPECT_EQ(page.services.count(QStringLiteral("revokeDevice")), 1);
    EXPECT_EQ(page.state.errorText(), QString());
    EXPECT_FALSE(page.state.isRevoking(phone.id));
}

TEST(DeviceManagementScreenState, RevokingThisDeviceSignsOutAndClosesTheRoute)
{
    DevicesPage page;
    waitForTask(page.state.load());
    waitForTask(page.state.revoke(page.state.devices()[0]));
    // Only the last two calls are compared, so those made by load() don't matter. The revoke has
    // to come before the logout.
    EXPECT_EQ(page.services.calls.mid(page.services.calls.size() - 2),
              (QStringList{QStringLiteral("revokeDevice:kelvra_1_this"), QStringLiteral("logout")}));
    EXPECT_FALSE(page.services.loggedIn);
    EXPECT_EQ(page.closes, 1);
}

TEST(DeviceManagementScreenState, AFailedRemovalKeepsTheListAndShowsWhy)
{
    DevicesPage page;
    waitForTask(page.state.load());
    page.services.failures.insert(QStringLiteral("revokeDevice"),
                                  std::make_exception_ptr(AppError(QStringLiteral("revoke device failed"))));
    waitForTask(page.state.revoke(page.state.devices()[1]));
    // The row goes only after the cloud has accepted the revoke, so a failure leaves both devices
    // listed.
    EXPECT_EQ(page.state.devices().size(), 2);
    EXPECT_EQ(page.state.errorText(), QStringLiteral("Exception: revoke device failed"));
}

} // namespace device_management_state_tests
