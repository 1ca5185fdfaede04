/*
 * Checks the requests that the skill, creator and billing route functions send, and how their
 * answers come back. Each table row pairs one call with the expected method, path, query, body and
 * deadline, and is handed to the parameterised RouteRequest test. The tests after the table script
 * answers on the fake cloud, then call a route and compare the decoded JSON or the error. An
 * answer has to be registered with cloud.on before the call that is meant to receive it.
 */
#include "services/cloud/routes/api_skill_routes.h"

#include "core/errors.h"
#include "core/virtual_clock.h"
#include "services/cloud/api_request_exception.h"
#include "services/cloud/api_service.h"
#include "services/cloud/routes/route_case.h"

#include "support/event_loop.h"
#include "devcloud/fake_cloud.h"
#include "support/json_fixture.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

using namespace api_routes;

namespace {

// Gives each field a different value, so two fields swapped on their way into the createSkill body
// would make the comparison fail.
SkillDraft draftFixture()
{
    SkillDraft draft;
    draft.name = QStringLiteral("Release notes");
    draft.summary = QStringLiteral("Writes notes");
    draft.category = QStringLiteral("写作");
    draft.sourceUrl = QStringLiteral("https://example.com/src");
    draft.licenseSpdx = QStringLiteral("MIT");
    draft.licenseUrl = QStringLiteral("https://example.com/license");
    draft.attribution = QStringLiteral("Ann");
    // The newline is one real character here; in the expected body it appears as the two-character
    // JSON escape, because that text is a raw string.
    draft.content = QStringLiteral("# Steps\n");
    draft.triggerKeywords = {QStringLiteral("notes"), QStringLiteral("release")};
    draft.priceMicro = 2'500'000;
    return draft;
}

// A nullptr body stands for an empty request body, which differs from the "{}" that
// creationSession sends. Category names are trimmed and then percent-encoded as UTF-8, so the two
// characters of " 写作 " become six escaped bytes. The value 全部 drops the category parameter, and a
// blank search drops q, but an empty rankings period is still sent as "period=". Skill ids are
// escaped as a single path segment: "a/../b?x" goes out as "a%2F..%2Fb%3Fx", since a bare slash or
// question mark would change the path or start a query. A price limit of 0 is sent too, not left
// out.
INSTANTIATE_TEST_SUITE_P(
    SkillRoutes, RouteRequest,
    ::testing::Values(
        RouteCase{"installed", [](ApiService &api) { return discard(getInstalledSkills(api)); },
                  {"GET", "/api/skills/installed", "", nullptr}, 15s},
        RouteCase{"discoveryAllCategories", [](ApiService &api) { return discard(getSkillDiscovery(api)); },
                  {"GET", "/api/skills/discovery", "", nullptr}, 15s},
        RouteCase{"discoveryCategoryTrimmed",
                  [](ApiService &api) { return discard(getSkillDiscovery(api, QStringLiteral(" 写作 "))); },
                  {"GET", "/api/skills/discovery", "category=%E5%86%99%E4%BD%9C", nullptr}, 15s},
        RouteCase{"marketEverythingNoQuery",
                  [](ApiService &api) { return discard(getSkillMarket(api, QStringLiteral(" 全部 "), QStringLiteral("  "))); },
                  {"GET", "/api/skills/market", "", nullptr}, 15s},
        RouteCase{"marketSearchThenCategory",
                  [](ApiService &api) {
                      // The search text is trimmed and its ampersand escaped, because a bare one
                      // would end the q value early. The query puts q before category although the
                      // arguments come the other way round.
                      return discard(getSkillMarket(api, QStringLiteral("dev"), QStringLiteral(" pdf & docs ")));
                  },
                  {"GET", "/api/skills/market", "q=pdf%20%26%20docs&category=dev", nullptr}, 15s},
        RouteCase{"rankingsEmptyPeriodStillSent",
                  [](ApiService &api) { return discard(getSkillRankings(api, QStringLiteral("全部"), QString())); },
                  {"GET", "/api/skills/rankings", "period=", nullptr}, 15s},
        RouteCase{"rankingsPeriodThenCategory",
                  [](ApiService &api) { return discard(getSkillRankings(api, QStringLiteral("dev"), QStringLiteral(" week "))); },
                  {"GET", "/api/skills/rankings", "period=week&category=dev", nullptr}, 15s},
        RouteCase{"install", [](ApiService &api) { return discard(installSkill(api, QStringLiteral("sk-1"), 3'000'000)); },
                  {"POST", "/api/skills/sk-1/install", "", R"({"max_price_micro":3000000})"}, 15s},
        RouteCase{"installIdStaysOneSegment",
                  [](ApiService &api) { return discard(installSkill(api, QStringLiteral("a/../b?x"), 0)); },
                  {"POST", "/api/skills/a%2F..%2Fb%3Fx/install", "", R"({"max_price_micro":0})"}, 15s},
        RouteCase{"uninstall", [](ApiService &api) { return uninstallSkill(api, QStringLiteral("sk-1")); },
                  {"DELETE", "/api/skills/sk-1/install", "", nullptr}, 15s},
        RouteCase{"enable", [](ApiService &api) { return setSkillEnabled(api, QStringLiteral("sk-1"), false); },
                  {"PATCH", "/api/skills/sk-1/installation", "", R"({"enabled":false})"}, 15s},
        RouteCase{"creatorSkills", [](ApiService &api) { return discard(getCreatorSkills(api)); },
                  {"GET", "/api/creator/skills", "", nullptr}, 15s},
        RouteCase{"creatorFinance", [](ApiService &api) { return discard(getCreatorFinance(api)); },
                  {"GET", "/api/creator/finance", "", nullptr}, 10s},
        RouteCase{"payout", [](ApiService &api) { return createCreatorPayout(api, 12'000'000); },
                  {"POST", "/api/creator/payouts", "", R"({"amount_micro":12000000})"}, 15s},
        RouteCase{"payoutAccount",
                  [](ApiService &api) {
                      // The account object travels unchanged, nested under a "details" key.
                      return updateCreatorPayoutAccount(
                          api, JsonObject(jsonFixture(R"({"provider":"alipay","account_name":"Ann","account":"a@x"})")));
                  },
                  {"PUT", "/api/creator/payout-account", "",
                   R"({"details":{"provider":"alipay","account_name":"Ann","account":"a@x"}})"},
                  15s},
        RouteCase{"creationSession", [](ApiService &api) { return discard(createSkillCreationSession(api)); },
                  {"POST", "/api/creator/sessions", "", "{}"}, 15s},
        RouteCase{"createSkill", [](ApiService &api) { return createSkill(api, draftFixture()); },
                  {"POST", "/api/creator/skills", "",
                   R"({"name":"Release notes","summary":"Writes notes","category":"写作",)"
                   R"("source_url":"https://example.com/src","license_spdx":"MIT",)"
                   R"("license_url":"https://example.com/license","attribution":"Ann","content":"# Steps\n",)"
                   R"("trigger_keywords":["notes","release"],"price_micro":2500000})"},
                  20s},
        RouteCase{"submit", [](ApiService &api) { return submitSkill(api, QStringLiteral("sk-1")); },
                  {"POST", "/api/creator/skills/sk-1/submit", "", nullptr}, 15s},
        RouteCase{"balance", [](ApiService &api) { return discard(getBillingBalance(api)); },
                  {"GET", "/api/billing/balance", "", nullptr}, 10s},
        RouteCase{"transactions", [](ApiService &api) { return discard(getBillingTransactions(api)); },
                  {"GET", "/api/billing/transactions", "", nullptr}, 10s}),
    routeCaseName);

// Plain fixture for tests without a RouteCase parameter; googletest builds a new one per test, so
// scripted answers do not carry over.
class SkillRoutesTest : public RouteClient, public ::testing::Test {};

// Runs through four outcomes in turn: a plain object, an HTTP error status, a refusal inside a 200
// answer, and a top-level array.
TEST_F(SkillRoutesTest, AnswersAreDecodedByTheClient)
{
    cloud.on("GET", "/api/billing/balance", FakeResponse::json(200, R"({"balance_micro":1500000})"));
    EXPECT_EQ(waitForTask(getBillingBalance(api)), jsonFixture(R"({"balance_micro":1500000})"));

    cloud.on("POST", "/api/skills/sk-1/install", FakeResponse::json(402, R"({"error":"insufficient_balance"})"));
    // Caught by hand because both the status and the message taken from the "error" field are
    // checked.
    try {
        waitForTask(installSkill(api, QStringLiteral("sk-1"), 1));
        ADD_FAILURE() << "no error";
    } catch (const ApiRequestException &error) {
        EXPECT_EQ(error.statusCode(), 402);
        EXPECT_EQ(error.message(), QStringLiteral("insufficient_balance"));
    }

    // A success-only operation still fails on a refusal inside a 2xx answer.
    cloud.on("POST", "/api/creator/skills/sk-1/submit", FakeResponse::json(200, R"({"ok":false,"reason":"incomplete"})"));
    // With "ok" false, the text of "reason" becomes the error message, even though the status is
    // 200.
    EXPECT_EQ(waitForError(submitSkill(api, QStringLiteral("sk-1"))), QStringLiteral("incomplete"));

    // A top-level array is not an object, so the caller receives it wrapped under "raw": [1]
    // arrives as {"raw":[1]}.
    cloud.on("GET", "/api/creator/skills", FakeResponse::json(200, "[1]"));
    EXPECT_EQ(waitForTask(getCreatorSkills(api)), jsonFixture(R"({"raw":[1]})"));
}

// Pins down how the transaction list is filtered. In the first case 3, "x" and null are dropped
// from five entries, leaving the two objects in their original order. A missing or null list
// counts as empty, while an object or a string in its place is a FormatError.
TEST_F(SkillRoutesTest, TransactionsKeepTheObjectsInOrder)
{
    struct Case {
        const char *body;
        const char *expected; // a JSON list, or nullptr for a FormatError
    };
    const Case cases[] = {
        {R"({"transactions":[{"type":"topup","amount":5},3,"x",null,{"type":"use","desc":"d"}]})",
         R"([{"type":"topup","amount":5},{"type":"use","desc":"d"}])"},
        {R"({"ok":true})", "[]"},
        {R"({"transactions":null})", "[]"},
        {R"({"transactions":[]})", "[]"},
        {R"({"transactions":{"type":"topup"}})", nullptr},
        {R"({"transactions":"none"})", nullptr},
    };
    for (const Case &c : cases) {
        // Registered again in each round, so that the call below is answered with this case's
        // body.
        cloud.on("GET", "/api/billing/transactions", FakeResponse::json(200, c.body));
        // Handled first because a null expected text must not reach jsonFixture.
        if (!c.expected) {
            EXPECT_THROW(waitForTask(getBillingTransactions(api)), FormatError) << c.body;
            continue;
        }
        // Starts as an explicit array: a default Json value is null, which would not equal [] in
        // the cases where the loop adds nothing.
        Json list = Json::array();
        for (const JsonObject &item : waitForTask(getBillingTransactions(api)))
            list.push_back(item.json());
        EXPECT_EQ(list, jsonFixture(c.expected)) << c.body;
    }
}

} // namespace
