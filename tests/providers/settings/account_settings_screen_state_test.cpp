#include "core/errors.h"
#include "providers/settings/account_settings_screen_state.h"
#include "support/event_loop.h"
#include "support/fake_settings_page_services.h"
#include "support/qt_printers.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace account_settings_state_tests {

struct AccountPage {
    FakeSettingsPageServices services;
    FakeSettingsPrompts prompts;
    AccountSettingsScreenState state{services, prompts};
    int closes = 0;

    AccountPage()
    {
        QObject::connect(&state, &AccountSettingsScreenState::closeToFirstRoute, [this] { ++closes; });
    }
};

TEST(AccountSettingsScreenState, LoadsTheBalanceAndTheFirstFiveTransactions)
{
    AccountPage page;
    EXPECT_EQ(page.state.accountText(), QStringLiteral("ada@example.com"));
    EXPECT_FALSE(page.state.balanceMicro());
    page.services.balance = Json{{"balance_micro", "1500000"}};
    for (int i = 0; i < 8; ++i)
        page.services.transactions.append(JsonObject(Json{{"desc", "t" + std::to_string(i)}}));
    waitForTask(page.state.loadBilling());
    EXPECT_EQ(page.state.balanceMicro(), 1500000);
    ASSERT_EQ(page.state.transactions().size(), 5);
    ASSERT_EQ(page.services.transactions.size(), 8);
    EXPECT_EQ(page.state.transactions().last(), page.services.transactions.at(4));
    EXPECT_EQ(page.state.billingError(), QString());
}

TEST(AccountSettingsScreenState, AFailedLoadKeepsTheLastValuesAndShowsWhy)
{
    AccountPage page;
    page.services.balance = Json{{"balance_micro", 2000000}};
    waitForTask(page.state.loadBilling());
    page.services.balance = Json{{"balance_micro", 1}};
    page.services.failures.insert(QStringLiteral("billingTransactions"),
                                  std::make_exception_ptr(AppError(QStringLiteral("HTTP 502"))));
    waitForTask(page.state.loadBilling());
    EXPECT_EQ(page.state.balanceMicro(), 2000000);
    EXPECT_EQ(page.state.billingError(), QStringLiteral("HTTP 502"));
    // Both requests went out together, each time.
    EXPECT_EQ(page.services.count(QStringLiteral("billingBalance")), 2);
    EXPECT_EQ(page.services.count(QStringLiteral("billingTransactions")), 2);
}

TEST(AccountSettingsScreenState, SignOutClosesToTheFirstRoute)
{
    AccountPage page;
    waitForTask(page.state.logout());
    EXPECT_EQ(page.services.count(QStringLiteral("logout")), 1);
    EXPECT_EQ(page.closes, 1);
    EXPECT_EQ(page.state.accountText(), QStringLiteral("未登录"));
    EXPECT_FALSE(page.state.isLoggedIn());
}

TEST(AccountSettingsScreenState, DeletionNeedsAPasswordAndShowsTheRefusal)
{
    AccountPage page;
    waitForTask(page.state.requestAccountDeletion());
    page.prompts.password = QString();
    waitForTask(page.state.requestAccountDeletion());
    EXPECT_EQ(page.prompts.passwordAsks, 2);
    EXPECT_EQ(page.services.count(QStringLiteral("requestAccountDeletion")), 0);

    page.prompts.password = QStringLiteral(" secret ");
    page.services.deletionRefusal = QStringLiteral("密码错误");
    waitForTask(page.state.requestAccountDeletion());
    EXPECT_EQ(page.services.calls.last(), QStringLiteral("requestAccountDeletion: secret "));
    ASSERT_EQ(page.prompts.messages.size(), 1);
    EXPECT_EQ(page.prompts.messages[0], std::pair(QStringLiteral("无法删除账号"), QStringLiteral("密码错误")));
    EXPECT_FALSE(page.state.isDeleting());
    EXPECT_EQ(page.closes, 0);

    page.services.deletionRefusal.reset();
    waitForTask(page.state.requestAccountDeletion());
    EXPECT_EQ(page.closes, 1);
    EXPECT_FALSE(page.services.loggedIn);
}

TEST(AccountSettingsScreenState, DeletionIsIgnoredWhileOneRuns)
{
    AccountPage page;
    page.prompts.password = QStringLiteral("pw");
    Completer<void> gate;
    page.services.gates.insert(QStringLiteral("requestAccountDeletion"), gate);
    auto first = startTask(page.state.requestAccountDeletion());
    EXPECT_TRUE(page.state.isDeleting());
    waitForTask(page.state.requestAccountDeletion());
    EXPECT_EQ(page.prompts.passwordAsks, 1);
    gate.complete();
    ASSERT_TRUE(waitUntil([&] { return first->done; }));
    EXPECT_FALSE(page.state.isDeleting());
}

TEST(AccountSettingsScreenState, SignedOutOffersNothing)
{
    AccountPage page;
    page.services.signOut();
    page.prompts.password = QStringLiteral("pw");
    waitForTask(page.state.requestAccountDeletion());
    waitForTask(page.state.logout());
    EXPECT_EQ(page.prompts.passwordAsks, 0);
    EXPECT_EQ(page.services.count(QStringLiteral("logout")), 0);
}

} // namespace account_settings_state_tests
