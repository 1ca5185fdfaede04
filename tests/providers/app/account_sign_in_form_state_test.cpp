/*
 * Drives the sign-in and registration form without a window, against a scripted account service.
 * The form checks its fields, then calls login or registerAccount; the service logs the request as
 * one line and stays suspended until the test completes its answer, which makes the busy state
 * visible. An answer with text is an error to show, and nullopt is success. startTask lets a
 * submit hang while the test looks at the form; waitForTask serves the submits that should end
 * without an answer.
 */
#include "providers/app/account_sign_in_form_state.h"

#include "core/completer.h"
#include "support/event_loop.h"

#include <QtCore/QStringList>

#include <gtest/gtest.h>

namespace {

// The account service as the form sees it: each request waits for the
// test's answer.
class ScriptedSignIn final : public AccountSignInActions {
public:
    bool isLoaded() const override { return loaded; }
    QCoro::Task<std::optional<QString>> login(QString account, QString password) override
    {
        // Logged before the coroutine suspends, so a test can read the request as soon as submit
        // has been started.
        requests << QStringLiteral("login|%1|%2").arg(account, password);
        co_return co_await answer;
    }
    QCoro::Task<std::optional<QString>> registerAccount(QString email, QString password, QString invite) override
    {
        requests << QStringLiteral("register|%1|%2|%3").arg(email, password, invite);
        co_return co_await answer;
    }

    bool loaded = true;
    QStringList requests;
    // Good for one answer; a test that submits a second time assigns a new one first.
    Completer<std::optional<QString>> answer;
};

struct SubmitCase {
    const char *name;
    bool registration;
    const char *account;
    const char *password;
    const char *confirmation;
    const char *invite;
    // The error line, or the request sent when empty.
    const char *error;
    const char *request;
};

// When registering, the rules apply in a fixed order: account and password present, invite code
// present, length, equal passwords. The first broken rule gives the error, so 1234567 against
// 7654321, both too short and different, reports the length.
class SubmitTable : public ::testing::TestWithParam<SubmitCase> {};

TEST_P(SubmitTable, ValidatesInTheFormsOrderThenSendsTrimmedAccountAndExactPassword)
{
    const SubmitCase &row = GetParam();
    ScriptedSignIn service;
    AccountSignInFormState form(service);
    form.setMode(row.registration);
    form.setAccount(QString::fromUtf8(row.account));
    form.setPassword(QString::fromUtf8(row.password));
    form.setConfirmation(QString::fromUtf8(row.confirmation));
    form.setInviteCode(QString::fromUtf8(row.invite));
    auto submitted = startTask(form.submit());
    if (*row.error) {
        // Nothing was sent, so there is no answer to wait for and the task has to be done at once,
        // with the form free for another try.
        EXPECT_TRUE(submitted->done);
        EXPECT_EQ(form.errorText(), std::optional<QString>(QString::fromUtf8(row.error)));
        EXPECT_FALSE(form.isBusy());
        EXPECT_TRUE(service.requests.isEmpty());
        return;
    }
    // The answer never comes in this test, so the form is seen while it waits. Account and invite
    // code are trimmed and the code is put in capitals, so " abcd-efgh " goes out as ABCD-EFGH;
    // the password "abc " keeps its blank.
    EXPECT_EQ(service.requests, QStringList{QString::fromUtf8(row.request)});
    EXPECT_TRUE(form.isBusy());
    EXPECT_FALSE(form.errorText().has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SubmitTable,
    ::testing::Values(
        SubmitCase{"signInEmpty", false, "", "secret", "", "", "请输入账号和密码", ""},
        SubmitCase{"signInBlankAccount", false, "   ", "secret", "", "", "请输入账号和密码", ""},
        SubmitCase{"signInNoPassword", false, "ada@example.com", "", "", "", "请输入账号和密码", ""},
        // No length rule when signing in; the password keeps its blanks.
        SubmitCase{"signInShortPassword", false, " ada@example.com ", "abc ", "", "", "",
                   "login|ada@example.com|abc "},
        SubmitCase{"registerBlankAccount", true, "  ", "longenough", "longenough", "AB", "请输入账号和密码", ""},
        SubmitCase{"registerNoInviteEvenWithMismatch", true, "a@b.c", "longenough", "other", "  ", "请输入邀请码", ""},
        SubmitCase{"registerSevenBeforeMismatch", true, "a@b.c", "1234567", "7654321", "AB", "密码至少 8 位", ""},
        SubmitCase{"registerMismatch", true, "a@b.c", "12345678", "12345679", "AB", "两次输入的密码不一致", ""},
        SubmitCase{"registerSends", true, " a@b.c ", "12345678", "12345678", " abcd-efgh ", "",
                   "register|a@b.c|12345678|ABCD-EFGH"}),
    [](const ::testing::TestParamInfo<SubmitCase> &info) { return std::string(info.param.name); });

struct ModeTextsCase {
    bool registration;
    AccountSignInFormTexts texts;
};

class ModeTexts : public ::testing::TestWithParam<ModeTextsCase> {};

TEST_P(ModeTexts, AreTheFormsOwnTexts)
{
    // Compared as a whole, so a change to a single text or flag fails. The registration hint of at
    // least 8 characters goes with the length rule, which SubmitTable checks with 7 and 8
    // characters; both have to change together.
    EXPECT_EQ(AccountSignInFormTexts::forMode(GetParam().registration), GetParam().texts);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ModeTexts,
    ::testing::Values(
        ModeTextsCase{false, {"账号", "密码", "", false, false, "登录", "还没有账号？收到邀请码后可以在“邀请码注册”里创建。"}},
        ModeTextsCase{true,
                      {"邮箱", "密码", "至少 8 位", true, true, "注册并登录", "Tovira 目前是邀请制内测，需要邀请码才能注册。"}}));

TEST(AccountSignInFormStateTest, ShowsTheReturnedErrorThenStaysBusyOnSuccess)
{
    ScriptedSignIn service;
    AccountSignInFormState form(service);
    form.setAccount(QStringLiteral("ada@example.com"));
    form.setPassword(QStringLiteral("wrong"));
    auto first = startTask(form.submit());
    // The fields are filled and the service is loaded, so it is the unanswered request that blocks
    // another submit.
    EXPECT_FALSE(form.canSubmit());
    // Busy: a second submit and a mode change are ignored.
    waitForTask(form.submit());
    form.setMode(true);
    EXPECT_FALSE(form.isRegistrationMode());
    EXPECT_EQ(service.requests.size(), 1);

    service.answer.complete(QStringLiteral("账号或密码错误"));
    ASSERT_TRUE(waitUntil([&] { return first->done; }));
    EXPECT_FALSE(form.isBusy());
    EXPECT_EQ(form.errorText(), std::optional<QString>(QStringLiteral("账号或密码错误")));

    // Switching while idle clears the error and keeps what was typed.
    form.setMode(true);
    EXPECT_FALSE(form.errorText().has_value());
    EXPECT_EQ(form.account(), QStringLiteral("ada@example.com"));
    EXPECT_EQ(form.password(), QStringLiteral("wrong"));

    form.setMode(false);
    // The first Completer is used up. The new one has to be in place before submit, because login
    // awaits the one it finds at that moment.
    service.answer = Completer<std::optional<QString>>();
    auto second = startTask(form.submit());
    service.answer.complete(std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return second->done; }));
    // Success does not end the busy state, so the form cannot be sent again once it has worked;
    // only an error frees it.
    EXPECT_TRUE(form.isBusy());
    EXPECT_FALSE(form.errorText().has_value());
}

TEST(AccountSignInFormStateTest, SendsNothingBeforeTheStoredCredentialsAreRead)
{
    ScriptedSignIn service;
    service.loaded = false;
    AccountSignInFormState form(service);
    form.setAccount(QStringLiteral("ada@example.com"));
    form.setPassword(QStringLiteral("secret"));
    // Both fields are filled, so the service that is not loaded yet is what stands in the way.
    // Submit then returns quietly, with no request and no error line.
    EXPECT_FALSE(form.canSubmit());
    waitForTask(form.submit());
    EXPECT_TRUE(service.requests.isEmpty());
    EXPECT_FALSE(form.errorText().has_value());
}

TEST(AccountSignInFormStateTest, OnePressShowsBothPasswords)
{
    ScriptedSignIn service;
    AccountSignInFormState form(service);
    EXPECT_FALSE(form.isPasswordShown());
    form.togglePasswordShown();
    EXPECT_TRUE(form.isPasswordShown());
}

} // namespace
