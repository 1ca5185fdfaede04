// Signing in, signing up with an invite code, signing out and in again, as
// a user does it in the program's window; the gate's keyboard and its
// password eye.

#include "journey_fixture.h"

#include <QtGui/QAction>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QWidget>

namespace {

class AccountJourney : public JourneyTest {
protected:
    static QLineEdit *input(const QString &name) { return qobject_cast<QLineEdit *>(journey::visible(name)); }

    // The eye inside the password input.
    static QToolButton *passwordEye()
    {
        QLineEdit *password = input(QStringLiteral("passwordInput"));
        if (!password)
            return nullptr;
        for (auto *button : password->findChildren<QToolButton *>()) {
            if (button->isVisible() && button->defaultAction()
                && button->defaultAction()->objectName() == QLatin1String("showPasswordButton"))
                return button;
        }
        return nullptr;
    }

    // Enter, as the keyboard sends it to the window: to whichever input
    // holds the focus.
    void pressEnter() { QTest::keyClick(window()->windowHandle(), Qt::Key_Return); }

    // Types into the input that holds the focus, without clicking it first.
    void typeHere(const QString &text) { journey::typeIntoWindow(window(), text); }

    static QString focusedName()
    {
        return QApplication::focusWidget() ? QApplication::focusWidget()->objectName() : QString();
    }
};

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

TEST_F(AccountJourney, TheGateMovesOnWithEnterShowsThePasswordAndSwitchesBackToSignIn)
{
    startProgram();
    ASSERT_TRUE(waitForScreen(QStringLiteral("requiredLoginScreen")));
    QWidget *gate = journey::visible(QStringLiteral("requiredLoginScreen"));

    // The account input takes the first keys; Enter moves on to the
    // password, and Enter there signs in: a wrong password is refused.
    ASSERT_TRUE(waitUntil([] { return focusedName() == QLatin1String("accountInput"); }, journey::kWatchdog))
        << focusedName().toStdString();
    typeHere(cloud->account());
    pressEnter();
    EXPECT_EQ(focusedName(), QStringLiteral("passwordInput"));
    typeHere(QStringLiteral("wrong-password"));
    EXPECT_EQ(input(QStringLiteral("passwordInput"))->displayText(), QString(14, QChar(0x2022)));
    pressEnter();
    ASSERT_TRUE(waitUntil([&] { return journey::visible(QStringLiteral("signInError")) != nullptr; }, journey::kWatchdog))
        << journey::visibleTexts(gate).join(QStringLiteral(" | ")).toStdString();
    EXPECT_EQ(screen(), QStringLiteral("requiredLoginScreen"));

    // The eye shows what was typed, and hides it again.
    QToolButton *eye = passwordEye();
    ASSERT_NE(eye, nullptr) << "no eye in the password input";
    journey::click(eye);
    EXPECT_EQ(input(QStringLiteral("passwordInput"))->displayText(), QStringLiteral("wrong-password"));
    screenshot(QStringLiteral("gate_password_shown"));
    journey::click(eye);
    EXPECT_EQ(input(QStringLiteral("passwordInput"))->displayText(), QString(14, QChar(0x2022)));

    // Sign up: the refusal goes, the typed account stays, the confirmation
    // and the invite code join; one press of the eye shows both passwords.
    journey::click(QStringLiteral("registrationModeSegment"));
    EXPECT_TRUE(journey::waitGone(QStringLiteral("signInError")));
    ASSERT_NE(journey::waitFor(QStringLiteral("confirmationInput")), nullptr);
    EXPECT_NE(journey::visible(QStringLiteral("inviteCodeInput")), nullptr);
    EXPECT_EQ(input(QStringLiteral("accountInput"))->text(), cloud->account());
    journey::retype(QStringLiteral("confirmationInput"), QStringLiteral("wrong-password"));
    journey::click(passwordEye());
    EXPECT_EQ(input(QStringLiteral("confirmationInput"))->displayText(), QStringLiteral("wrong-password"));
    journey::click(passwordEye());
    EXPECT_EQ(input(QStringLiteral("confirmationInput"))->displayText(), QString(14, QChar(0x2022)));

    // Back to "Sign in": the sign-up inputs go, the button signs in, the
    // typed account and password stay.
    journey::click(QStringLiteral("signInModeSegment"));
    EXPECT_TRUE(journey::waitGone(QStringLiteral("confirmationInput")));
    EXPECT_EQ(journey::visible(QStringLiteral("inviteCodeInput")), nullptr);
    auto *button = qobject_cast<QPushButton *>(journey::visible(QStringLiteral("signInButton")));
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), QStringLiteral("Sign in"));
    EXPECT_EQ(input(QStringLiteral("accountInput"))->text(), cloud->account());
    EXPECT_EQ(input(QStringLiteral("passwordInput"))->text(), QStringLiteral("wrong-password"));
    screenshot(QStringLiteral("gate_back_to_sign_in"));

    // A new account made from the keyboard alone: Enter goes from the
    // account to the password, the confirmation and the invite code, and
    // there it signs up.
    journey::click(QStringLiteral("registrationModeSegment"));
    ASSERT_NE(journey::waitFor(QStringLiteral("confirmationInput")), nullptr);
    const QString newcomer = QStringLiteral("keys@tovira.local");
    const QString password = QStringLiteral("Keyboard-Pass-1");
    journey::retype(QStringLiteral("accountInput"), newcomer);
    pressEnter();
    ASSERT_EQ(focusedName(), QStringLiteral("passwordInput"));
    QTest::keyClick(window()->windowHandle(), Qt::Key_A, Qt::ControlModifier);
    typeHere(password);
    pressEnter();
    ASSERT_EQ(focusedName(), QStringLiteral("confirmationInput"));
    QTest::keyClick(window()->windowHandle(), Qt::Key_A, Qt::ControlModifier);
    typeHere(password);
    pressEnter();
    ASSERT_EQ(focusedName(), QStringLiteral("inviteCodeInput"));
    typeHere(cloud->inviteCode());
    screenshot(QStringLiteral("gate_sign_up_by_keyboard"));
    pressEnter();
    ASSERT_TRUE(waitForScreen(QStringLiteral("mainScreen")));

    // The cloud keeps the new account: it signs in elsewhere.
    const Json signedIn = cloud->send("POST", QStringLiteral("/api/auth/login"),
                                      {{"username", newcomer.toStdString()},
                                       {"password", password.toStdString()},
                                       {"device_id", "device-elsewhere"},
                                       {"device_name", "Phone"},
                                       {"platform", "linux"},
                                       {"device_kind", "desktop"}})
                              .json();
    EXPECT_FALSE(json::text(signedIn, "token").isEmpty()) << signedIn.dump();
}
