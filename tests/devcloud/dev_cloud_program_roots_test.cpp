#include "main/app_context.h"

#include "core/virtual_clock.h"
#include "models/account_device.h"
#include "services/cloud/auth_service.h"
#include "services/cloud/device_registry_service.h"

#include "support/dev_cloud_process.h"
#include "support/event_loop.h"
#include "support/map_keychain.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// The program's process root against the development cloud: what the
// program does from its first start to a signed-in desktop, with nothing
// scripted on the cloud's side.
class DevCloudProgramRootsTest : public ::testing::Test {
protected:
    AppContextOptions options(const QString &cloudUrl)
    {
        AppContextOptions made;
        made.applicationSupportRoot = root.filePath(QStringLiteral("support"));
        made.preferencesFile = root.filePath(QStringLiteral("data/preferences.json"));
        made.diagnosticLogFolder = root.filePath(QStringLiteral("logs"));
        made.documentsFolder = root.filePath(QStringLiteral("documents"));
        made.cloudBaseUrl = cloudUrl;
        made.keychain = keychain;
        made.clock = &clock;
        return made;
    }

    QList<AccountDevice> devices(AppContext &context, const QString &cloudUrl)
    {
        return waitForTask(context.devices().listDevices(cloudUrl, context.auth().token()));
    }

    TempDir root;
    VirtualClock clock;
    std::shared_ptr<MapKeychain> keychain = std::make_shared<MapKeychain>();
};

TEST_F(DevCloudProgramRootsTest, SignsInRegistersTheDesktopAndKeepsBothAcrossACloudRestartWithItsData)
{
    const QString dataFile = root.filePath(QStringLiteral("cloud.db"));
    auto cloud = std::make_unique<DevCloudProcess>(QStringList{QStringLiteral("--data"), dataFile});
    ASSERT_TRUE(cloud->start()) << cloud->error().toStdString();
    const QString url = cloud->url();
    const QString port = url.section(QLatin1Char(':'), -1);

    AppContext context(options(url));
    waitForTask(context.start());
    // A wrong password is refused with the cloud's answer, and nothing is kept.
    EXPECT_NE(waitForTask(context.auth().login(cloud->account(), QStringLiteral("not the password"))), std::nullopt);
    EXPECT_FALSE(context.auth().isLoggedIn());

    ASSERT_EQ(waitForTask(context.auth().login(cloud->account(), cloud->password())), std::nullopt);
    ASSERT_TRUE(context.auth().isLoggedIn());
    const QString deviceId = context.devices().deviceId();
    ASSERT_FALSE(deviceId.isEmpty());
    waitForTask(context.devices().registerCurrentDevice(context.auth().token()));
    QList<AccountDevice> listed = devices(context, url);
    ASSERT_EQ(listed.size(), 1);
    EXPECT_EQ(listed.front().id, deviceId);
    EXPECT_EQ(listed.front().kind, QStringLiteral("desktop"));

    // The same address, the same data file: the refresh token the program
    // kept still works, and the desktop is still the account's.
    ASSERT_TRUE(cloud->stop());
    cloud = std::make_unique<DevCloudProcess>(
        QStringList{QStringLiteral("--data"), dataFile, QStringLiteral("--port"), port});
    ASSERT_TRUE(cloud->start()) << cloud->error().toStdString();
    ASSERT_TRUE(waitForTask(context.auth().refreshAccessToken()));
    listed = devices(context, url);
    ASSERT_EQ(listed.size(), 1);
    EXPECT_EQ(listed.front().id, deviceId);

    waitForTask(context.stop());
}

} // namespace
