/*
 * Drives the reply rules, marketplace, ranking and skill details pages against a development cloud
 * process. The fixture signs in, builds the API client, rule routes and marketplace cache on one
 * account stack, and bundles them into the services handed to the pages. A test pushes a page onto
 * the navigator, starts work through the page's state object, waits for the answer, then looks for
 * widgets by object name. A state can change before the widgets that show it, so the tests run the
 * event loop between the two.
 */
#include "screens/settings/reply_rules_screen.h"
#include "screens/settings/settings_page_stack.h"
#include "screens/settings/skill_marketplace_screen.h"

#include "l10n/tovira_localizations_context.h"
#include "providers/settings/reply_rules_editor_state.h"
#include "providers/settings/skill_marketplace_screen_state.h"
#include "providers/settings/skill_pages_services.h"
#include "providers/settings/skill_ranking_screen_state.h"
#include "services/cloud/api_service.h"
#include "services/cloud/routes/api_reply_rule_routes.h"
#include "services/skills/skill_marketplace_cache.h"
#include "services/skills/skill_marketplace_install.h"

#include "support/account_stack.h"
#include "support/dev_cloud_process.h"
#include "support/event_loop.h"
#include "support/widget_test_environment.h"

#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QTabBar>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

// The rules and skills pages against the development cloud, signed in as
// its development account.
class SkillPagesScreenTest : public ::testing::Test {
protected:
    // Builds from the bottom up, as the later objects take the ones made before them. A fatal
    // assertion here keeps the test body from running, so the tests can use these pointers without
    // checking them.
    void SetUp() override
    {
        ASSERT_TRUE(cloud.start()) << cloud.error().toStdString();
        token = json::text(cloud.signIn(), "token");
        ASSERT_FALSE(token.isEmpty());
        stack = std::make_unique<AccountStack>(cloud.url());
        // The providers read the token and the account from the fixture at each call instead of
        // holding copies, and the options carry the address of the stack's clock. Fixture and
        // stack must therefore outlive the client.
        api = std::make_unique<ApiService>(
            cloud.url(), QString(),
            ApiServiceOptions{.userTokenProvider = [this] { return std::optional<QString>(token); },
                              .accountIdProvider = [this] { return std::optional<QString>(cloud.account()); },
                              .clock = &stack->clock});
        replyRules = std::make_unique<api_routes::ReplyRuleRoutes>(*api, stack->snapshots);
        cache = std::make_unique<SkillMarketplaceCache>(stack->snapshots);
        // The last callback hands out no session repository; the rules test counts on that for its
        // empty project tab.
        services = std::make_unique<SkillPagesServices>(SkillPagesServices{
            *api, stack->clock, *replyRules, *cache, installers, [] { return false; },
            []() -> AccountSessionRepository * { return nullptr; }});
        navigator = std::make_unique<SettingsPageStack>();
    }

    // Members are destroyed from the last to the first, so the navigator goes before the services,
    // client and stack its pages were built on, and the cloud process goes last. Keep that order
    // when adding one.
    DevCloudProcess cloud;
    QString token;
    std::unique_ptr<AccountStack> stack;
    std::unique_ptr<ApiService> api;
    std::unique_ptr<api_routes::ReplyRuleRoutes> replyRules;
    std::unique_ptr<SkillMarketplaceCache> cache;
    SkillComponentInstallers installers;
    std::unique_ptr<SkillPagesServices> services;
    ToviraLocalizationsContext l10n;
    std::unique_ptr<SettingsPageStack> navigator;
};

} // namespace

TEST_F(SkillPagesScreenTest, TheMarketplaceTabsShowTheCloudsSkills)
{
    auto *screen = new SkillMarketplaceScreen(*services, l10n, *navigator);
    navigator->push(screen);
    navigator->resize(1200, 820);
    navigator->show();
    SkillMarketplaceScreenState &state = screen->state();
    // The test takes the second recommended skill by index, so it must not go on with a shorter
    // list.
    ASSERT_TRUE(waitUntil([&] { return state.recommended().size() >= 8; }));

    // Adding from a card reaches the cloud and shows up on the added tab.
    const SkillItem pdf = state.recommended()[1];
    waitForTask(state.installSkill(pdf));
    ASSERT_TRUE(waitUntil([&] { return state.installed().size() == 1; }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(saveScreenshot(navigator.get(), QStringLiteral("marketplace_discover")).endsWith(".png"));

    screen->selectTab(SkillMarketplaceScreenState::installedTab);
    QCoreApplication::processEvents();
    EXPECT_TRUE(screen->findChild<QWidget *>(QStringLiteral("desktopInstalledSkillCard-") + pdf.id));
    EXPECT_FALSE(saveScreenshot(navigator.get(), QStringLiteral("marketplace_installed")).isEmpty());

    screen->selectTab(SkillMarketplaceScreenState::creatorTab);
    SkillUploadForm form;
    form.name = QStringLiteral("周报生成");
    form.content = QStringLiteral("# 周报\n按模板整理本周进展。");
    form.category = QStringLiteral("个人效率");
    form.price = QStringLiteral("0.5");
    ASSERT_TRUE(waitForTask(state.uploadSkill(form)));
    ASSERT_EQ(state.creatorSkills().size(), 1);
    EXPECT_EQ(state.creatorSkills().first().status, QStringLiteral("draft"));
    // A payout needs an account on file: the same query turns true once updatePayoutAccount has
    // finished.
    EXPECT_FALSE(state.canRequestPayout());
    waitForTask(state.updatePayoutAccount(QStringLiteral("bank"), QStringLiteral("Ada"), QStringLiteral("6222")));
    EXPECT_TRUE(state.canRequestPayout());
    QCoreApplication::processEvents();
    auto *payout = screen->findChild<QPushButton *>(QStringLiteral("creatorRequestPayout"));
    ASSERT_TRUE(payout);
    EXPECT_TRUE(payout->isEnabled());
    EXPECT_FALSE(saveScreenshot(navigator.get(), QStringLiteral("marketplace_creator")).isEmpty());

    // Submitting moves the skill uploaded above from draft to review and leaves no error text
    // behind.
    waitForTask(state.submitSkill(state.creatorSkills().first()));
    EXPECT_EQ(state.creatorSkills().first().status, QStringLiteral("review"));
    EXPECT_TRUE(state.errorText().isEmpty());
}

TEST_F(SkillPagesScreenTest, RankingsAndDetailsOpenOverTheMarketplace)
{
    auto *screen = new SkillMarketplaceScreen(*services, l10n, *navigator);
    navigator->push(screen);
    navigator->resize(1000, 760);
    navigator->show();
    ASSERT_TRUE(waitUntil([&] { return !screen->state().trending().isEmpty(); }));

    screen->openRankings();
    auto *rankings = qobject_cast<SkillRankingScreen *>(navigator->top());
    ASSERT_TRUE(rankings);
    // A list that is filled while a load is still running does not count: the next lines read its
    // first entry and make a row name from that entry's id.
    ASSERT_TRUE(waitUntil([&] { return !rankings->state().skills().isEmpty() && !rankings->state().isLoading(); }));
    EXPECT_EQ(rankings->state().skills().first().rank, 1);
    // The rows are built from the loaded list on the next turn of the loop:
    // the screenshot waits for them.
    const QString firstRow = QStringLiteral("skillListRow-") + rankings->state().skills().first().id;
    // The row is looked up anew on each poll, since it may not exist on the first ones.
    ASSERT_TRUE(waitUntil([&] {
        QWidget *row = rankings->findChild<QWidget *>(firstRow);
        return row && row->isVisible();
    }));
    EXPECT_FALSE(saveScreenshot(navigator.get(), QStringLiteral("skill_rankings")).isEmpty());
    navigator->pop();

    screen->openSkillDetails(screen->state().trending().first());
    auto *details = qobject_cast<SkillDetailsScreen *>(navigator->top());
    ASSERT_TRUE(details);
    waitForTask(details->state().add());
    EXPECT_TRUE(details->state().isAdded());
    QCoreApplication::processEvents();
    auto *done = details->findChild<QPushButton *>(QStringLiteral("skillDetailsDone"));
    ASSERT_TRUE(done);
    EXPECT_FALSE(saveScreenshot(navigator.get(), QStringLiteral("skill_details")).isEmpty());
    // Done closes the details page, which leaves the marketplace on top; its installed list may
    // catch up later, hence the wait.
    done->click();
    EXPECT_EQ(navigator->top(), screen);
    ASSERT_TRUE(waitUntil([&] { return screen->state().installed().size() == 1; }));

    // A summary longer than the window scrolls instead of being cut off.
    SkillItem wordy = screen->state().trending().first();
    // 80 copies of a 47-character sentence and the 79 spaces between them make 3839 characters.
    // The change is to a local copy, so the page has to show the item it is handed.
    wordy.summary = QStringList(80, QStringLiteral("A long summary line that wraps across the page.")).join(u' ');
    screen->openSkillDetails(wordy);
    details = qobject_cast<SkillDetailsScreen *>(navigator->top());
    ASSERT_TRUE(details);
    auto *scroll = details->findChild<QScrollArea *>(QStringLiteral("skillDetailsScroll"));
    ASSERT_TRUE(scroll);
    // A maximum above 0 means the text is taller than the viewport; 0 on the horizontal bar means
    // it wrapped to the width.
    ASSERT_TRUE(waitUntil([&] { return scroll->verticalScrollBar()->maximum() > 0; }));
    EXPECT_EQ(scroll->horizontalScrollBar()->maximum(), 0);
    EXPECT_FALSE(saveScreenshot(navigator.get(), QStringLiteral("skill_details_long")).isEmpty());
}

TEST_F(SkillPagesScreenTest, TheRulesPageEditsTheGlobalRules)
{
    auto *screen = new ReplyRulesScreen(*services, l10n, *navigator);
    navigator->push(screen);
    navigator->resize(1000, 700);
    navigator->show();
    auto *global = screen->findChild<ReplyRulesScopeEditor *>(QStringLiteral("global_fixed_rules"));
    ASSERT_TRUE(global);
    ASSERT_TRUE(waitUntil([&] { return global->state().status() == QStringLiteral("cloud"); }));
    ReplyRuleItem rule;
    rule.id = QStringLiteral("fixed_1");
    rule.name = QStringLiteral("简洁");
    rule.content = QStringLiteral("回答要简洁。");
    waitForTask(global->state().persistRules({rule}));
    QCoreApplication::processEvents();
    // A row's object name ends in its rule's id, so this finds the row of the rule just saved.
    EXPECT_TRUE(global->findChild<QWidget *>(QStringLiteral("replyRuleRow-fixed_1")));
    EXPECT_FALSE(saveScreenshot(navigator.get(), QStringLiteral("reply_rules_global")).isEmpty());

    // Without an account's session list the project tab has nothing to edit.
    screen->tabs()->setCurrentIndex(1);
    QCoreApplication::processEvents();
    EXPECT_TRUE(screen->findChild<QLabel *>(QStringLiteral("replyRulesNoProjects")));
}
