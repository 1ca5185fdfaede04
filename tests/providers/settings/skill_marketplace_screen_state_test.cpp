/*
 * Runs the marketplace, ranking and details states against a scripted cloud, and checks the value
 * helpers beneath them without any cloud. The fixture registers default answers, page() builds a
 * state over the shared api and cache, and a test then starts a task and looks at the state and at
 * the requests the cloud received. Registering a route again replaces its earlier answer. Where
 * the order of answers matters, onDeferred hands the responders to the test, which sends each
 * answer when it chooses; waitUntil must see a request arrive before the test moves on, or the
 * positions in the held list would mean nothing.
 */
#include "providers/settings/skill_marketplace_screen_state.h"
#include "providers/settings/skill_marketplace_values.h"
#include "providers/settings/skill_ranking_screen_state.h"

#include "core/errors.h"
#include "services/cloud/api_service.h"
#include "services/skills/skill_marketplace_cache.h"
#include "services/skills/skill_marketplace_install.h"

#include "support/account_stack.h"
#include "support/event_loop.h"
#include "support/json_fixture.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

// The marketplace page over the fake cloud, signed in as a@x.io.
class SkillMarketplaceStateTest : public AccountStack, public ::testing::Test {
protected:
    SkillMarketplaceStateTest()
    {
        // Default answers for a page with one recommended skill and nothing installed. The star in
        // the install route stands for the skill id.
        cloud.on("GET", QStringLiteral("/api/skills/discovery"), FakeResponse::json(200, discoveryOf("s1")));
        cloud.on("GET", QStringLiteral("/api/skills/installed"), FakeResponse::json(200, R"({"skills": []})"));
        cloud.on("POST", QStringLiteral("/api/skills/*/install"), FakeResponse::json(200, R"({"ok": true})"));
    }

    // Builds the body by joining text, so id is not escaped, and extra lands just before the
    // closing brace and has to begin with a comma, as in , "skills_enabled": false.
    static QByteArray discoveryOf(const char *id, const char *extra = "")
    {
        return QByteArray(R"({"categories": ["办公"], "recommended": [{"id": ")") + id
             + R"(", "name": "n"}], "trending": [], "newest": [])" + extra + "}";
    }

    std::unique_ptr<SkillMarketplaceScreenState> page(bool userEndpoint = false)
    {
        // The flag is captured by value because the state asks for it after page() has returned.
        // The last part, the callback that receives a new session id, stays empty here.
        return std::make_unique<SkillMarketplaceScreenState>(
            SkillMarketplaceParts{api, cache, installers, [userEndpoint] { return userEndpoint; }, {}});
    }

    // The provider below reads this member when it is called, so a test signs out by resetting it
    // even though api is already built. The token provider goes on returning a token.
    std::optional<QString> account = QStringLiteral("a@x.io");
    // cloud, clock and snapshots come from the AccountStack base, so they are built before these
    // members and destroyed after them. That matters because api is given a pointer to the clock.
    ApiService api{cloud.url(), QString(),
                   ApiServiceOptions{.userTokenProvider = [] { return std::optional<QString>(QStringLiteral("tok")); },
                                     .accountIdProvider = [this] { return account; },
                                     .clock = &clock}};
    SkillMarketplaceCache cache{snapshots};
    SkillComponentInstallers installers;
};

SkillItem skillWithId(const char *id)
{
    SkillItem skill;
    skill.id = QString::fromUtf8(id);
    skill.name = QStringLiteral("n");
    // The install test expects this amount back as max_price_micro.
    skill.priceMicro = 2500000;
    return skill;
}

} // namespace

TEST_F(SkillMarketplaceStateTest, ALateDiscoveryAnswerIsCachedUnderItsCategoryButNotShown)
{
    auto state = page();
    // Holds the unanswered requests in order of arrival, so the test can decide which load is
    // answered first.
    QList<FakeResponder> held;
    cloud.onDeferred("GET", QStringLiteral("/api/skills/discovery"),
                     [&held](const FakeRequest &, FakeResponder responder) { held.append(std::move(responder)); });
    auto office = startTask(state->selectCategory(QStringLiteral("办公")));
    // Waiting here fixes the order: held[0] belongs to 办公 and held[1] to 其他.
    ASSERT_TRUE(waitUntil([&] { return held.size() == 1; }));
    auto other = startTask(state->selectCategory(QStringLiteral("其他")));
    ASSERT_TRUE(waitUntil([&] { return held.size() == 2; }));

    // Answers the category that is no longer selected, while the request for the selected one is
    // still open.
    held[0].respond(FakeResponse::json(200, discoveryOf("late")));
    ASSERT_TRUE(waitUntil([&] { return office->done; }));
    EXPECT_TRUE(state->recommended().isEmpty());
    // Polled rather than read once, so the check holds whether or not the cache write has ended
    // when the task is done.
    ASSERT_TRUE(waitUntil([&] { return waitForTask(cache.loadDiscovery(QStringLiteral("办公"))).has_value(); }));

    held[1].respond(FakeResponse::json(200, discoveryOf("current")));
    ASSERT_TRUE(waitUntil([&] { return other->done; }));
    ASSERT_EQ(state->recommended().size(), 1);
    EXPECT_EQ(state->recommended().first().id, QStringLiteral("current"));
}

TEST_F(SkillMarketplaceStateTest, ADoubleClickOnAddInstallsOnce)
{
    auto state = page();
    QList<FakeResponder> held;
    cloud.onDeferred("POST", QStringLiteral("/api/skills/s1/install"),
                     [&held](const FakeRequest &, FakeResponder responder) { held.append(std::move(responder)); });
    auto first = startTask(state->installSkill(skillWithId("s1")));
    auto second = startTask(state->installSkill(skillWithId("s1")));
    // The cloud's answer is still held, so the second call can only be done by finding s1 busy and
    // returning without a request.
    EXPECT_TRUE(second->done);
    ASSERT_TRUE(waitUntil([&] { return held.size() == 1; }));
    EXPECT_TRUE(state->isBusy(QStringLiteral("s1")));
    held[0].respond(FakeResponse::json(200, R"({"ok": true})"));
    ASSERT_TRUE(waitUntil([&] { return first->done; }));
    EXPECT_FALSE(state->isBusy(QStringLiteral("s1")));
    // Counted after the first task has ended, so a second request sent late would show up here
    // too.
    EXPECT_EQ(cloud.requests("POST", QStringLiteral("/api/skills/s1/install")).size(), 1);
    EXPECT_EQ(cloud.requests("POST", QStringLiteral("/api/skills/s1/install")).first().json(),
              jsonFixture(R"({"max_price_micro": 2500000})"));

    // A refused add shows the cloud's reason and frees the skill.
    cloud.on("POST", QStringLiteral("/api/skills/s2/install"),
             FakeResponse::json(200, R"({"ok": false, "error": "insufficient credits"})"));
    // The refusal arrives with status 200, so the ok field in the body is what tells it from a
    // success.
    waitForTask(state->installSkill(skillWithId("s2")));
    EXPECT_EQ(state->errorText(), QStringLiteral("insufficient credits"));
    EXPECT_FALSE(state->isBusy(QStringLiteral("s2")));
}

TEST_F(SkillMarketplaceStateTest, SkillsAreRunnableOnlyWithThePlatformModelAndTheCloudsConsent)
{
    struct Case {
        bool userEndpoint;
        const char *extra;
        bool runnable;
    };
    // A missing flag counts as consent, and so does the text "false", since only the boolean false
    // withdraws it. In the last row the user's own endpoint outweighs the cloud's true.
    const Case cases[] = {
        {false, "", true},
        {false, R"(, "skills_enabled": false)", false},
        {false, R"(, "skills_enabled": "false")", true},
        {true, R"(, "skills_enabled": true)", false},
    };
    for (const Case &c : cases) {
        auto state = page(c.userEndpoint);
        cloud.on("GET", QStringLiteral("/api/skills/discovery"), FakeResponse::json(200, discoveryOf("s1", c.extra)));
        waitForTask(state->bootstrap());
        // The cache belongs to the fixture and is shared by all rows, so a discovery stored by the
        // row before could otherwise decide this one.
        waitForTask(state->refreshDiscovery(true));
        EXPECT_EQ(state->skillsRunnable(), c.runnable) << c.extra;
        EXPECT_EQ(state->userEndpointSelected(), c.userEndpoint);
    }
}

TEST_F(SkillMarketplaceStateTest, WithoutASignedInUserNothingOfTheAccountIsLoaded)
{
    // Only the account id goes away. A token alone must not be enough to load account data.
    account.reset();
    auto state = page();
    waitForTask(state->bootstrap());
    waitForTask(state->refreshInstalled(true));
    waitForTask(state->refreshCreator(true));
    EXPECT_FALSE(state->canInstallSkills());
    // The requests are checked rather than the lists on the page, because an empty list looks the
    // same whether or not the cloud was asked.
    EXPECT_TRUE(cloud.requests("GET", QStringLiteral("/api/skills/installed")).isEmpty());
    EXPECT_TRUE(cloud.requests("GET", QStringLiteral("/api/creator/skills")).isEmpty());
}

TEST_F(SkillMarketplaceStateTest, UploadsReadTheFormAndBlockUnreadablePrices)
{
    cloud.on("POST", QStringLiteral("/api/creator/skills"), FakeResponse::json(200, R"({"ok": true})"));
    // Both reads get an answer too, in case the state fetches the creator's data again around the
    // upload.
    cloud.on("GET", QStringLiteral("/api/creator/skills"), FakeResponse::json(200, R"({"skills": []})"));
    cloud.on("GET", QStringLiteral("/api/creator/finance"), FakeResponse::json(200, R"({})"));
    auto state = page();
    SkillUploadForm form;
    form.name = QStringLiteral(" PPT maker ");
    form.content = QStringLiteral(" # body ");
    form.category = QStringLiteral("演示文稿");
    // Mixes the full-width comma, the ASCII comma and line feeds. The two feeds at the end must
    // not add empty keywords.
    form.triggerKeywords = QStringLiteral("PPT，演示文稿, slides\n\n");
    form.price = QStringLiteral(" 1.5 ");
    EXPECT_TRUE(waitForTask(state->uploadSkill(form)));
    const Json sent = cloud.requests("POST", QStringLiteral("/api/creator/skills")).first().json();
    EXPECT_EQ(sent["name"], "PPT maker");
    EXPECT_EQ(sent["content"], "# body");
    EXPECT_EQ(sent["price_micro"], 1500000);
    EXPECT_EQ(sent["trigger_keywords"], jsonFixture(R"(["PPT", "演示文稿", "slides"])"));

    // "inf" and "nan" are forms a floating-point parser can accept, and 1e400 lies beyond the
    // range of a double, so a successful parse alone does not make a price valid.
    for (const char *blocked : {"abc", "-1", "inf", "nan", "1e400"}) {
        form.price = QString::fromUtf8(blocked);
        EXPECT_FALSE(waitForTask(state->uploadSkill(form))) << blocked;
    }
    // The price is made readable again so that the blank name alone blocks this upload.
    form.price = QStringLiteral("1");
    form.name = QStringLiteral("  ");
    EXPECT_FALSE(waitForTask(state->uploadSkill(form)));
    // Still the one request from the valid form: five bad prices and one blank name sent nothing.
    EXPECT_EQ(cloud.requests("POST", QStringLiteral("/api/creator/skills")).size(), 1);
    // A blocked form is reported through the false result and leaves the error text empty.
    EXPECT_TRUE(state->errorText().isEmpty());
}

TEST_F(SkillMarketplaceStateTest, AnAiCreationAnswerWithoutASessionIsAFormatError)
{
    // Declared before state because the callback keeps a reference to it.
    QStringList opened;
    auto state = std::make_unique<SkillMarketplaceScreenState>(SkillMarketplaceParts{
        api, cache, installers, {}, [&opened](QString id) { opened.append(id); }});
    // A missing session and a blank id are treated alike, even though ok is true in both.
    for (const char *answer : {R"({"ok": true})", R"({"ok": true, "session": {"id": "  "}})"}) {
        cloud.on("POST", QStringLiteral("/api/creator/sessions"), FakeResponse::json(200, answer));
        waitForTask(state->createSkillWithAi());
        EXPECT_EQ(state->errorText(), QStringLiteral("FormatException: 创建会话结果无效")) << answer;
        // The running flag has to fall after a failure as well, or the creation could not be tried
        // again.
        EXPECT_FALSE(state->aiCreationRunning());
    }
    cloud.on("POST", QStringLiteral("/api/creator/sessions"),
             FakeResponse::json(200, R"({"ok": true, "session": {"id": " s-9 "}})"));
    waitForTask(state->createSkillWithAi());
    // The id arrives trimmed. A list of exactly one entry also shows that the two bad answers
    // opened nothing.
    EXPECT_EQ(opened, QStringList{QStringLiteral("s-9")});
    // The success clears the error left by the loop above.
    EXPECT_TRUE(state->errorText().isEmpty());
}

TEST_F(SkillMarketplaceStateTest, ARankingChoiceDuringALoadGetsOneFollowUpLoad)
{
    QList<FakeResponder> held;
    cloud.onDeferred("GET", QStringLiteral("/api/skills/rankings"),
                     [&held](const FakeRequest &, FakeResponder responder) { held.append(std::move(responder)); });
    SkillRankingScreenState rankings(api, installers, defaultSkillCategories(), QStringLiteral("全部"), true);
    auto first = startTask(rankings.load());
    ASSERT_TRUE(waitUntil([&] { return held.size() == 1; }));
    // The choice 全部 adds no category to the query.
    EXPECT_EQ(cloud.requests("GET", QStringLiteral("/api/skills/rankings")).first().rawQuery, "period=week");
    // Both choices fall into the load that is still open. Together they must cause one more
    // request, not one each.
    startTask(rankings.choosePeriod(QStringLiteral("month")));
    startTask(rankings.chooseCategory(QStringLiteral("办公")));

    held[0].respond(FakeResponse::json(200, R"({"skills": [{"id": "old", "name": "n", "rank": 1}]})"));
    ASSERT_TRUE(waitUntil([&] { return held.size() == 2; }));
    // The answer for the earlier selection is not shown.
    EXPECT_TRUE(rankings.skills().isEmpty());
    // The follow-up carries the newest value of each choice, month and 办公, instead of replaying
    // them one by one.
    const FakeRequest followUp = cloud.requests("GET", QStringLiteral("/api/skills/rankings")).last();
    EXPECT_EQ(followUp.query(QStringLiteral("period")), QStringLiteral("month"));
    EXPECT_EQ(followUp.query(QStringLiteral("category")), QStringLiteral("办公"));
    // A rank of 0 does not keep a skill off the list.
    held[1].respond(FakeResponse::json(200, R"({"skills": [{"id": "new", "name": "n", "rank": 0}]})"));
    ASSERT_TRUE(waitUntil([&] { return first->done; }));
    ASSERT_EQ(rankings.skills().size(), 1);
    EXPECT_EQ(rankings.skills().first().id, QStringLiteral("new"));
    EXPECT_EQ(cloud.requests("GET", QStringLiteral("/api/skills/rankings")).size(), 2);
    EXPECT_FALSE(rankings.isLoading());
}

TEST_F(SkillMarketplaceStateTest, DetailsAddOnceAndShowAFailureForRetry)
{
    int calls = 0;
    bool fail = true;
    // Counts its calls and fails for as long as fail is set, so one action serves both the failure
    // and the retry.
    SkillAddAction add = [&]() -> QCoro::Task<void> {
        ++calls;
        if (fail)
            throw AppError(QStringLiteral("Exception: no credits"));
        // This keyword is what makes the lambda a coroutine. Without it the throw would leave the
        // call itself instead of being stored in the task and raised at the await.
        co_return;
    };
    SkillDetailsScreenState details(skillWithId("s1"), true, add);
    waitForTask(details.add());
    EXPECT_EQ(details.errorText(), QStringLiteral("no credits"));
    EXPECT_TRUE(details.addEnabled());
    fail = false;
    waitForTask(details.add());
    // The skill is already added, so this call must not reach the action: one failure and one
    // success make the 2 calls checked below.
    waitForTask(details.add());
    EXPECT_TRUE(details.isAdded());
    EXPECT_EQ(calls, 2);

    SkillItem installed = skillWithId("s2");
    installed.installed = true;
    // An item that is already installed starts as added, without a call to the action.
    EXPECT_TRUE(SkillDetailsScreenState(installed, true, add).isAdded());
    EXPECT_FALSE(SkillDetailsScreenState(skillWithId("s3"), false, add).addEnabled());
}

TEST(SkillMarketplaceValuesTest, CategoriesAndDiscoverySkills)
{
    // " 办公 " is trimmed and then dropped as a duplicate, the empty text is dropped, and the number
    // 7 becomes text.
    EXPECT_EQ(parseSkillCategories(jsonFixture(R"(["全部", "办公", " 办公 ", "", 7])")),
              (QStringList{QStringLiteral("全部"), QStringLiteral("办公"), QStringLiteral("7")}));
    // 全部 alone names no real category, so the built-in list takes over, just as it does for null.
    EXPECT_EQ(parseSkillCategories(jsonFixture(R"(["全部"])")), defaultSkillCategories());
    EXPECT_EQ(parseSkillCategories(Json()), defaultSkillCategories());
    EXPECT_EQ(defaultSkillCategories().size(), 12);

    QList<SkillItem> recommended;
    QList<SkillItem> newest;
    for (int i = 0; i < 8; ++i) {
        // The temporary byte array lives until the end of the statement, so its pointer is valid
        // while skillWithId copies the text.
        recommended.append(skillWithId(QByteArray("r" + QByteArray::number(i)).constData()));
        newest.append(skillWithId(QByteArray((i < 2 ? "r" : "n") + QByteArray::number(i)).constData()));
    }
    // The inputs are r0 to r7 and r0, r1, n2 to n7. Without duplicates that makes 14, but the
    // result stops at 9, so n2 is the only newest skill that still fits.
    const QList<SkillItem> merged = mergeDiscoverySkills(recommended, newest);
    ASSERT_EQ(merged.size(), 9);
    EXPECT_EQ(merged[8].id, QStringLiteral("n2"));
}

TEST(SkillMarketplaceValuesTest, PricesInMicroCredits)
{
    struct Case {
        const char *text;
        std::optional<qint64> micro;
    };
    // Prices are rounded to whole millionths with halves going up: 0.0000025 is 2.5 and gives 3,
    // 0.0000015 is 1.5 and gives 2. 1e13 credits would be 1e19 millionths, more than qint64 holds.
    // Zero is a valid price, while an empty text is none.
    const Case cases[] = {
        {"1.5", 1500000},  {"0.0000025", 3}, {" 0 ", 0},        {"0.0000015", 2},
        {"abc", std::nullopt}, {"-1", std::nullopt}, {"inf", std::nullopt}, {"nan", std::nullopt},
        {"1e400", std::nullopt}, {"1e13", std::nullopt}, {"", std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(parseSkillPriceMicro(QString::fromUtf8(c.text)), c.micro) << c.text;
}

TEST(SkillMarketplaceValuesTest, KeywordsSplitAtCommasAndLineFeeds)
{
    EXPECT_EQ(splitTriggerKeywords(QStringLiteral("PPT，演示文稿, slides\n\n")),
              (QStringList{QStringLiteral("PPT"), QStringLiteral("演示文稿"), QStringLiteral("slides")}));
    // Separators and blanks alone give an empty list, not a list of empty keywords.
    EXPECT_TRUE(splitTriggerKeywords(QStringLiteral(" ,，\n ")).isEmpty());
}

TEST(SkillMarketplaceValuesTest, PayoutIsOfferedToAVerifiedAccountHoldingTheMinimum)
{
    struct Case {
        const char *finance;
        bool enabled;
        const char *accountLabel;
    };
    // Both conditions must hold. The first row has the money but no verified account, the second
    // has 5000000 of the 10000000 needed, and the third shows that exactly the minimum is enough.
    // The last row names neither an account nor a minimum and is refused.
    const Case cases[] = {
        {R"({"balance": {"available_micro": 50000000}, "minimum_payout_micro": 10000000,
             "payout_account": {"verification_status": "pending"}})", false, "审核中"},
        {R"({"balance": {"available_micro": 5000000}, "minimum_payout_micro": 10000000,
             "payout_account": {"verification_status": "verified"}})", false, "已验证"},
        {R"({"balance": {"available_micro": 10000000}, "minimum_payout_micro": 10000000,
             "payout_account": {"verification_status": "verified"}})", true, "已验证"},
        {R"({"balance": {"available_micro": 10000000}})", false, "未设置"},
    };
    for (const Case &c : cases) {
        Json document = Json::object();
        document["finance"] = jsonFixture(c.finance);
        const CreatorFinance finance = CreatorFinance::fromDocument(document);
        EXPECT_EQ(canRequestCreatorPayout(finance), c.enabled) << c.finance;
        EXPECT_EQ(payoutAccountLabel(finance.payoutAccountStatus), QString::fromUtf8(c.accountLabel));
    }
    // Without a balance object the available amount comes from the top.
    EXPECT_EQ(CreatorFinance::fromDocument(jsonFixture(R"({"available_micro": "7", "finance": {}})")).availableMicro, 7);
    // A list in place of the finance object reads as zero, but payout_requests of the wrong shape,
    // below, throws.
    EXPECT_EQ(CreatorFinance::fromDocument(jsonFixture(R"({"finance": []})")).availableMicro, 0);
    EXPECT_THROW(CreatorFinance::fromDocument(jsonFixture(R"({"finance": {"payout_requests": {}}})")), FormatError);
}
