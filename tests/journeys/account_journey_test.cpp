// Signing in, signing up with an invite code, signing out and in again, as
// a user does it in the program's window.

#include "journey_fixture.h"

#include <QtWidgets/QWidget>

namespace {

class AccountJourney : public JourneyTest {};

} // namespace

TEST_F(AccountJourney, SignsUpWithTheInviteCodeSignsOutAndSignsInAgain)
{
    startProgram();
    ASSERT_TRUE(waitForScreen(QStringLiteral("requiredLoginScreen")));
    screenshot(QStringLiteral("gate"));

    // A wrong password keeps the gate and says why.
    signInThroughGate(cloud->account(), QStringLiteral("not-the-password"));
    QWidget *gate = journey::visible(QStringLiteral("requiredLoginScreen"));
    ASSERT_TRUE(waitUntil([&] { return journey::visible(QStringLiteral("signInError")) != nullptr; }, journey::kWatchdog))
        << journey::visibleTexts(gate).join(QStringLiteral(" | ")).toStdString();
    EXPECT_EQ(screen(), QStringLiteral("requiredLoginScreen"));

    // A new account through the invite code.
    journey::click(QStringLiteral("registrationModeSegment"));
    journey::retype(QStringLiteral("accountInput"), QStringLiteral("newcomer@tovira.local"));
    journey::retype(QStringLiteral("passwordInput"), QStringLiteral("Newcomer-Pass-1"));
    journey::retype(QStringLiteral("confirmationInput"), QStringLiteral("Newcomer-Pass-1"));
    journey::retype(QStringLiteral("inviteCodeInput"), cloud->inviteCode());
    screenshot(QStringLiteral("gate_sign_up"));
    journey::click(QStringLiteral("signInButton"));
    ASSERT_TRUE(waitForScreen(QStringLiteral("mainScreen")));
    screenshot(QStringLiteral("main_screen_new_account"));

    // Signing out from the account page of the settings.
    journey::click(QStringLiteral("openSettingsButton"));
    journey::click(QStringLiteral("settingsNav-account"));
    journey::click(QStringLiteral("logoutRow"));
    ASSERT_TRUE(waitForScreen(QStringLiteral("requiredLoginScreen")));
    EXPECT_FALSE(journey::visible(QStringLiteral("desktopSettingsScreen")));

    // The development account signs in again on the same desktop.
    signInThroughGate(cloud->account(), cloud->password());
    ASSERT_TRUE(waitForScreen(QStringLiteral("mainScreen")));
    screenshot(QStringLiteral("main_screen_signed_in_again"));
    // This desktop works for the account signed in now.
    EXPECT_TRUE(waitUntil([&] { return !cloudState().value("workers", Json::array()).empty(); }, journey::kWatchdog))
        << cloudState().dump();
}
