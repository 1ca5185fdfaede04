#include "screens/sign_in/account_sign_in_form.h"
#include "screens/sign_in/credential_restore_screen.h"
#include "screens/sign_in/required_login_screen.h"

#include "core/completer.h"
#include "l10n/tovira_localizations_context.h"
#include "support/event_loop.h"
#include "support/widget_test_environment.h"

#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QPushButton>

#include <gtest/gtest.h>

namespace {

class WaitingSignIn final : public AccountSignInActions {
public:
    bool isLoaded() const override { return true; }
    QCoro::Task<std::optional<QString>> login(QString account, QString password) override
    {
        sent << account + QLatin1Char('|') + password;
        co_return co_await answer;
    }
    QCoro::Task<std::optional<QString>> registerAccount(QString, QString, QString) override
    {
        co_return co_await answer;
    }
    QStringList sent;
    Completer<std::optional<QString>> answer;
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
    form->state().togglePasswordShown();
    EXPECT_EQ(form->passwordInput()->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(form->confirmationInput()->echoMode(), QLineEdit::Normal);
    form->submit();
    EXPECT_TRUE(form->errorLine()->isVisible());
    EXPECT_EQ(form->errorLine()->text(), "请输入账号和密码");
    saveScreenshot(&gate, QStringLiteral("sign_in_gate_registration"));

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
    actions.answer.complete(QStringLiteral("账号或密码错误"));
    ASSERT_TRUE(waitUntil([&] { return form.mainButton()->isEnabled(); }));
    EXPECT_EQ(form.errorLine()->text(), "账号或密码错误");
}

TEST(SignInScreensTest, TheRestoreScreenIsTheIconAlone)
{
    ToviraLocalizationsContext l10n;
    CredentialRestoreScreen restore(l10n);
    restore.resize(1000, 700);
    restore.show();
    const QLabel *icon = restore.findChild<QLabel *>(QStringLiteral("credentialRestoreIcon"));
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->size(), QSize(56, 56));
    EXPECT_TRUE(icon->text().isEmpty());
    // Centred in the window, the strip at the top notwithstanding.
    EXPECT_NEAR(icon->mapTo(&restore, icon->rect().center()).y(), restore.rect().center().y(), 1);
    saveScreenshot(&restore, QStringLiteral("credential_restore"));
}

// The frameless window has no system title bar before sign-in: both
// screens carry a strip with the window buttons, whose close closes it.
TEST(SignInScreensTest, TheScreensBeforeSignInCanCloseTheirWindow)
{
    ToviraLocalizationsContext l10n;
    WaitingSignIn actions;
    for (int screen = 0; screen < 2; ++screen) {
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        if (screen == 0)
            layout->addWidget(new CredentialRestoreScreen(l10n));
        else
            layout->addWidget(new RequiredLoginScreen(actions, l10n));
        window.resize(1000, 700);
        window.show();
        ASSERT_NE(window.findChild<QWidget *>(QStringLiteral("signInWindowBar")), nullptr) << screen;
        auto *close = window.findChild<QPushButton *>(QStringLiteral("window_close"));
        ASSERT_NE(close, nullptr) << screen;
        ASSERT_NE(window.findChild<QPushButton *>(QStringLiteral("window_minimize")), nullptr) << screen;
        close->click();
        EXPECT_FALSE(window.isVisible()) << screen;
    }
}

} // namespace
