/*
 * Checks the screens shown before the main one: the sign-in gate with its form, and the screen
 * shown while the stored sign-in is read. Two fakes stand behind them: one holds a login or
 * registration open until the test completes it, the other publishes sign-in states to a real app
 * state. The tests then read labels, buttons and positions, and switch the language on a live
 * screen to see the texts follow. Objects that a screen refers to are declared before it, so that
 * they outlive it.
 */
#include "screens/sign_in/account_sign_in_form.h"
#include "screens/sign_in/credential_restore_screen.h"
#include "screens/sign_in/required_login_screen.h"

#include "core/completer.h"
#include "core/virtual_clock.h"
#include "l10n/tovira_localizations_context.h"
#include "providers/app/tovira_app_services.h"
#include "providers/app/tovira_app_state.h"
#include "support/event_loop.h"
#include "support/widget_test_environment.h"

#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QPushButton>

#include <gtest/gtest.h>

namespace {

// Sign-in actions whose requests stay open until the test completes `answer`, which keeps the form
// in its busy state for as long as the test looks at it.
class WaitingSignIn final : public AccountSignInActions {
public:
    bool isLoaded() const override { return true; }
    QCoro::Task<std::optional<QString>> login(QString account, QString password) override
    {
        // Recorded before the first suspension, so the test can read it as soon as the click
        // returns. The bar separates account and password as the form passed them on.
        sent << account + QLatin1Char('|') + password;
        co_return co_await answer;
    }
    QCoro::Task<std::optional<QString>> registerAccount(QString, QString, QString) override
    {
        co_return co_await answer;
    }
    QStringList sent;
    // Shared by login and registration, so one test should have a single request waiting on it.
    Completer<std::optional<QString>> answer;
};

// The sign-in as the root's state reads it, changed by the test; the rest
// of the process does nothing.
class SignInStateServices final : public ToviraAppServices {
public:
    AppSignInState signInState() const override { return state; }
    Broadcast<AppSignInState> &signInChanged() override { return changes; }
    QCoro::Task<void> registerCurrentDevice() override { co_return; }
    QCoro::Task<void> logout() override { co_return; }
    bool minimizeToTrayEnabled() const override { return false; }
    QCoro::Task<void> startExecutionHost() override { co_return; }
    QCoro::Task<void> stopForQuit() override { co_return; }
    void exitProcess(int) override {}
    void wakeAccountSync() override {}
    QCoro::Task<void> resumeReactions() override { co_return; }
    void recordIgnoredFailure(const QString &, std::exception_ptr) override {}

    // Stores the new state before publishing it, so a listener that reads signInState() instead of
    // the published value gets the same answer.
    void setLoadFailed(bool failed)
    {
        state.credentialLoadFailed = failed;
        changes.publish(state);
    }

    AppSignInState state;
    Broadcast<AppSignInState> changes;
};

TEST(SignInScreensTest, TheGateShowsItsCardAndTheFormFollowsItsStateInBothLanguages)
{
    WaitingSignIn actions;
    ToviraLocalizationsContext l10n;
    RequiredLoginScreen gate(actions, l10n);
    gate.resize(1000, 700);
    gate.show();
    AccountSignInForm *form = gate.form();
    EXPECT_EQ(gate.findChild<QLabel *>(QStringLiteral("signInTitle"))->text(), "登录 Tovira");
    // The window is 1000 wide, well over the card's limit, so this shows that the card does not
    // stretch with it.
    EXPECT_LE(gate.findChild<QWidget *>(QStringLiteral("signInCard"))->width(), RequiredLoginScreen::kCardMaximumWidth);
    EXPECT_EQ(form->mainButton()->text(), "登录");
    EXPECT_FALSE(form->confirmationInput()->isVisible());
    EXPECT_EQ(form->passwordInput()->echoMode(), QLineEdit::Password);
    saveScreenshot(&gate, QStringLiteral("sign_in_gate"));
    // The show-password button sits in the middle of its field.
    const QWidget *eye = form->passwordInput()->findChild<QToolButton *>();
    ASSERT_NE(eye, nullptr);
    EXPECT_NEAR(eye->geometry().center().y(), form->passwordInput()->rect().center().y(), 1);

    // Registration mode: its inputs appear; one press reveals both passwords.
    form->findChild<QPushButton *>(QStringLiteral("registrationModeSegment"))->click();
    EXPECT_TRUE(form->confirmationInput()->isVisible());
    EXPECT_TRUE(form->inviteCodeInput()->isVisible());
    EXPECT_EQ(form->inviteCodeInput()->placeholderText(), "XXXX-XXXX-XXXX-XXXX");
    EXPECT_EQ(form->mainButton()->text(), "注册并登录");
    // Goes through the form's state instead of the eye button, to show that one flag drives both
    // password fields.
    form->state().togglePasswordShown();
    EXPECT_EQ(form->passwordInput()->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(form->confirmationInput()->echoMode(), QLineEdit::Normal);
    // Both fields are still empty, so the form answers with its own message, without a reply from
    // the actions.
    form->submit();
    EXPECT_TRUE(form->errorLine()->isVisible());
    EXPECT_EQ(form->errorLine()->text(), "请输入账号和密码");
    saveScreenshot(&gate, QStringLiteral("sign_in_gate_registration"));

    // The error line is already on screen when the language changes and has to change too, so the
    // form cannot just keep the text it first showed. The checks ask only that the Chinese texts
    // are gone, not for a particular English wording.
    l10n.setLocalizations(ToviraLocalizations::english());
    EXPECT_NE(form->mainButton()->text(), "注册并登录");
    EXPECT_NE(form->errorLine()->text(), "请输入账号和密码");
    saveScreenshot(&gate, QStringLiteral("sign_in_gate_english"));
}

TEST(SignInScreensTest, TheMainButtonIsBusyWhileARequestRunsAndShowsTheReturnedError)
{
    WaitingSignIn actions;
    ToviraLocalizationsContext l10n;
    AccountSignInForm form(actions, l10n);
    form.show();
    form.state().setAccount(QStringLiteral(" ada@example.com "));
    form.state().setPassword(QStringLiteral("pw "));
    form.mainButton()->click();
    EXPECT_EQ(actions.sent, QStringList{"ada@example.com|pw "});
    EXPECT_FALSE(form.mainButton()->isEnabled());
    // Completing the answer resumes the login; the button is enabled again once the form has dealt
    // with the result, which the test waits for.
    actions.answer.complete(QStringLiteral("账号或密码错误"));
    ASSERT_TRUE(waitUntil([&] { return form.mainButton()->isEnabled(); }));
    EXPECT_EQ(form.errorLine()->text(), "账号或密码错误");
}

// The icon alone while the stored sign-in loads; a failed read adds the
// line under it, in the current language, without moving the icon.
TEST(SignInScreensTest, TheRestoreScreenIsTheIconWithALineWhileTheStoredSignInCannotBeRead)
{
    ToviraLocalizationsContext l10n;
    SignInStateServices services;
    VirtualClock clock;
    ToviraAppState state(services, clock, false, [] { return true; });
    CredentialRestoreScreen restore(state, l10n);
    restore.resize(1000, 700);
    restore.show();
    const QLabel *icon = restore.findChild<QLabel *>(QStringLiteral("credentialRestoreIcon"));
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->size(), QSize(56, 56));
    // The label has no text, so nothing but the picture is shown in it.
    EXPECT_TRUE(icon->text().isEmpty());
    const QLabel *line = restore.findChild<QLabel *>(QStringLiteral("credentialLoadFailedLine"));
    ASSERT_NE(line, nullptr);
    EXPECT_FALSE(line->isVisible());
    // Centred in the window, the strip at the top notwithstanding.
    const auto iconCentre = [&] { return icon->mapTo(&restore, icon->rect().center()).y(); };
    // Measured in the screen's coordinates, with one pixel allowed for rounding. The same measure
    // is taken after the line appears, to show that the icon has not moved.
    EXPECT_NEAR(iconCentre(), restore.rect().center().y(), 1);
    saveScreenshot(&restore, QStringLiteral("credential_restore"));

    // The line is checked right away, without running the event loop: the change passes from the
    // services through the app state to the screen within the publish call.
    services.setLoadFailed(true);
    EXPECT_TRUE(line->isVisible());
    EXPECT_EQ(line->text(), "无法从系统钥匙串读取保存的登录信息，正在重试…");
    EXPECT_GT(line->y(), icon->geometry().bottom());
    EXPECT_NEAR(iconCentre(), restore.rect().center().y(), 1);
    saveScreenshot(&restore, QStringLiteral("credential_restore_load_failed"));
    l10n.setLocalizations(ToviraLocalizations::english());
    EXPECT_EQ(line->text(), "Cannot read the saved sign-in from the system keyring; retrying...");
    saveScreenshot(&restore, QStringLiteral("credential_restore_load_failed_english"));

    services.setLoadFailed(false);
    // The line goes again once a read succeeds, so the failure is not a final state.
    EXPECT_FALSE(line->isVisible());
}

// The frameless window has no system title bar before sign-in: both
// screens carry a strip with the window buttons, whose close closes it.
TEST(SignInScreensTest, TheScreensBeforeSignInCanCloseTheirWindow)
{
    ToviraLocalizationsContext l10n;
    WaitingSignIn actions;
    SignInStateServices services;
    VirtualClock clock;
    ToviraAppState state(services, clock, false, [] { return true; });
    // Each turn has a window of its own, because the close button under test hides it. The turn
    // number is added to the messages, since both screens run through the same checks.
    for (int screen = 0; screen < 2; ++screen) {
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        // The layout makes the new screen a child of the window, which deletes it at the end of
        // the turn.
        if (screen == 0)
            layout->addWidget(new CredentialRestoreScreen(state, l10n));
        else
            layout->addWidget(new RequiredLoginScreen(actions, l10n));
        window.resize(1000, 700);
        window.show();
        ASSERT_NE(window.findChild<QWidget *>(QStringLiteral("signInWindowBar")), nullptr) << screen;
        auto *close = window.findChild<QPushButton *>(QStringLiteral("window_close"));
        ASSERT_NE(close, nullptr) << screen;
        ASSERT_NE(window.findChild<QPushButton *>(QStringLiteral("window_minimize")), nullptr) << screen;
        close->click();
        // It is the top-level window that must be gone, not just the screen in it. The window
        // lives on the stack, so closing may only hide it and must not delete it.
        EXPECT_FALSE(window.isVisible()) << screen;
    }
}

} // namespace
