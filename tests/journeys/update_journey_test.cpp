// A newer desktop build listed by the cloud, as a user of this system meets
// it: the cloud's installer is a Windows program, so a Linux build takes
// none. "Get update" opens no update dialog, and the page says there is
// nothing for this system.

#include "journey_fixture.h"

#include <QtCore/QUrl>
#include <QtWidgets/QLabel>

namespace {

class UpdateJourney : public JourneyTest {
protected:
    // The manifest of a newer Windows build, its installer on the cloud's
    // own host and port, as the cloud lists it.
    Json newerWindowsBuild() const
    {
        QUrl installer(cloud->url());
        installer.setScheme(QStringLiteral("https"));
        installer.setPath(QStringLiteral("/dl/tovira-windows-9.9.9-setup.exe"));
        return Json{{"app", "tovira"},
                    {"platform", "windows"},
                    {"version_name", "9.9.9"},
                    {"version_code", 999},
                    {"force", false},
                    {"title", "A new version"},
                    {"changelog", Json::array({"Faster replies"})},
                    {"apk_url", json::fromString(installer.toString())},
                    {"sha256", std::string(64, 'a')},
                    {"size", 4096}};
    }
};

} // namespace

TEST_F(UpdateJourney, ANewerWindowsBuildIsNotOfferedToThisLinuxBuild)
{
    ASSERT_EQ(cloud->admin("POST", QStringLiteral("/devcloud/desktop-update"), newerWindowsBuild()).status, 200);
    startSignedIn();
    journey::click(QStringLiteral("openSettingsButton"));
    ASSERT_NE(journey::waitFor(QStringLiteral("desktopSettingsScreen")), nullptr);
    journey::click(QStringLiteral("settingsNav-general"));
    journey::click(QStringLiteral("manualUpdateRow"));
    QString said;
    ASSERT_TRUE(waitUntil(
        [&] {
            auto *status = qobject_cast<QLabel *>(journey::visible(QStringLiteral("generalStatusText")));
            said = status ? status->text() : QString();
            return !said.isEmpty();
        },
        journey::kWatchdog));
    EXPECT_EQ(said, QStringLiteral("No updates available"));
    EXPECT_EQ(journey::visible(QStringLiteral("desktopUpdateDialog")), nullptr);
    screenshot(QStringLiteral("newer_windows_build_not_offered"));
}
