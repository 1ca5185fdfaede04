/*
 * Checks the run that fetches account settings ahead of use: reply rules, devices, and the
 * discovered and installed skills. One call to warm() asks all four routes and hands the answers
 * to their caches, provided there is an account and a token and the last run is long enough ago.
 * The fixture counts the requests reaching a fake cloud, so sharing, skipping and repeating a run
 * all show as numbers of paths.
 */
#include "services/account_sync/settings_cache_warmup_service.h"

#include "services/cloud/device_registry_service.h"
#include "services/cloud/routes/api_reply_rule_routes.h"
#include "services/cloud/routes/route_case.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"

#include "support/event_loop.h"
#include "support/temp_dir.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

// The skill marketplace's caches, as the warm-up fills them.
class RecordingSkillCaches final : public SkillMarketplaceCacheSink {
public:
    QCoro::Task<void> saveDiscovery(Json response, QString category) override
    {
        // Each save becomes one line of kind, category or account, and JSON, so a single string
        // comparison covers both the arguments and the payload.
        saved.append(QStringLiteral("discovery ") + category + QLatin1Char(' ') + json::dumpText(response));
        co_return;
    }

    QCoro::Task<void> saveInstalled(QString account, Json response) override
    {
        saved.append(QStringLiteral("installed ") + account + QLatin1Char(' ') + json::dumpText(response));
        co_return;
    }

    QStringList saved;
};

const QStringList kWarmedRoutes{QStringLiteral("/api/reply_rules"), QStringLiteral("/api/devices"),
                                QStringLiteral("/api/skills/discovery"), QStringLiteral("/api/skills/installed")};

// The API client, cloud, clock, snapshots, device registry, account and token come from
// RouteClient. The members below are built on them, and the service comes last because it refers
// to the rest.
class WarmupFixture : public RouteClient {
public:
    WarmupFixture()
        : RouteClient(QString())
    {
        accountId = QStringLiteral(" Ann@Example.com ");
    }

    void answerEveryRoute()
    {
        cloud.on("GET", QStringLiteral("/api/reply_rules"),
                 FakeResponse::json(200, R"({"reply_rules":{"version":1,"fixed_rules":[],"optional_rules":[]}})"));
        cloud.on("GET", QStringLiteral("/api/devices"), FakeResponse::json(200, R"({"devices":[{"id":"d1"}]})"));
        cloud.on("GET", QStringLiteral("/api/skills/discovery"), FakeResponse::json(200, R"({"skills":[]})"));
        cloud.on("GET", QStringLiteral("/api/skills/installed"), FakeResponse::json(200, R"({"skills":["k"]})"));
    }

    // The warm-up requests the cloud has received, by path.
    QStringList warmed() const
    {
        QStringList paths;
        // Requests to other paths are left out, so the counts cover the warm-up alone. Sorting
        // makes the result independent of the order in which requests arrive.
        for (const FakeRequest &request : cloud.requests()) {
            if (kWarmedRoutes.contains(QString::fromUtf8(request.path)))
                paths.append(QString::fromUtf8(request.path));
        }
        paths.sort();
        return paths;
    }

    void warm() { waitForTask(service.warm(api)); }

    TempDir logs;
    AgentDiagnosticLogService diagnostics{clock, EnvironmentMap{}, logs.path()};
    RecordingSkillCaches skills;
    api_routes::ReplyRuleRoutes replyRules{api, snapshots};
    SettingsCacheWarmupService service{SettingsCacheWarmupServices{clock, devices, replyRules, &skills, diagnostics}};
};

// The paths expected after a number of full runs, sorted like warmed(): two runs give eight
// entries, each path twice in a row.
QStringList sortedRoutes(int times)
{
    QStringList routes;
    for (int i = 0; i < times; ++i)
        routes += kWarmedRoutes;
    routes.sort();
    return routes;
}

} // namespace

TEST(SettingsCacheWarmupServiceTest, OneRunForCallersAtOnceAndNoneWithinTwoMinutesOfTheLast)
{
    WarmupFixture fixture;
    fixture.answerEveryRoute();
    // Both calls start before either is awaited. The second has to join the first one's run, so
    // four requests arrive instead of eight, and both callers finish without an error.
    auto first = startTask(fixture.service.warm(fixture.api));
    auto second = startTask(fixture.service.warm(fixture.api));
    ASSERT_TRUE(waitUntil([&] { return first->done && second->done; }));
    EXPECT_FALSE(first->error);
    EXPECT_FALSE(second->error);
    EXPECT_EQ(fixture.warmed(), sortedRoutes(1));

    // What the run stored: the device list of the account and both skill
    // answers.
    const std::optional<QList<AccountDevice>> devices =
        waitForTask(fixture.devices.loadCachedDevices(QStringLiteral("ann@example.com")));
    ASSERT_TRUE(devices);
    ASSERT_EQ(devices->size(), 1);
    EXPECT_EQ(devices->first().id, QStringLiteral("d1"));
    // The two skill answers may be stored in either order.
    fixture.skills.saved.sort();
    EXPECT_EQ(fixture.skills.saved, (QStringList{QStringLiteral(R"(discovery 全部 {"skills":[]})"),
                                                 QStringLiteral(R"(installed ann@example.com {"skills":["k"]})")}));

    // At 119 seconds the last run still counts as fresh and nothing is asked. One more second
    // makes 120, which is enough for a new run.
    fixture.clock.advance(std::chrono::seconds(119));
    fixture.warm();
    EXPECT_EQ(fixture.warmed(), sortedRoutes(1));
    fixture.clock.advance(std::chrono::seconds(1));
    fixture.warm();
    EXPECT_EQ(fixture.warmed(), sortedRoutes(2));
}

TEST(SettingsCacheWarmupServiceTest, AsksNothingWithoutAnAccountOrAToken)
{
    WarmupFixture fixture;
    // First the account alone is blank, then the token alone; values of spaces count as missing.
    fixture.accountId = QStringLiteral("  ");
    fixture.warm();
    fixture.accountId = QStringLiteral("ann@example.com");
    fixture.userToken = QStringLiteral(" ");
    fixture.warm();
    // Counts requests to any path, which is stricter than warmed().
    EXPECT_EQ(fixture.cloud.requestCount(), 0);
}

TEST(SettingsCacheWarmupServiceTest, RecordsEachFailedRequestAndStillCountsTheRun)
{
    WarmupFixture fixture; // every route answers 404
    fixture.warm();
    // All four routes were asked although they fail: one failure does not stop the others, and
    // warm() itself does not throw.
    EXPECT_EQ(fixture.warmed(), sortedRoutes(1));
    QStringList events;
    // The log can hold records of other components, so only those of the warm-up are collected.
    for (const JsonObject &record : fixture.diagnostics.recentRecords()) {
        if (record.json()["component"] == "settings_cache_warmup")
            events.append(json::text(record.json(), "event"));
    }
    events.sort();
    // The reply rules stand in with an empty answer instead of failing.
    EXPECT_EQ(events, (QStringList{"devices_failed", "installed_skills_failed", "skill_discovery_failed"}));
    EXPECT_TRUE(fixture.skills.saved.isEmpty());

    // Sixty seconds is within the two-minute pause, so a run with failures holds back the next one
    // just like a successful run.
    fixture.clock.advance(std::chrono::seconds(60));
    fixture.warm();
    EXPECT_EQ(fixture.warmed(), sortedRoutes(1));
}

TEST(SettingsCacheWarmupServiceTest, WithoutTheSkillCachesAsksForTheRulesAndDevicesAlone)
{
    WarmupFixture fixture;
    fixture.answerEveryRoute();
    // A null sink is allowed and means there is nowhere to store skills, so neither skill route is
    // requested even though the cloud would answer both.
    SettingsCacheWarmupService withoutSkills{SettingsCacheWarmupServices{
        fixture.clock, fixture.devices, fixture.replyRules, nullptr, fixture.diagnostics}};
    waitForTask(withoutSkills.warm(fixture.api));
    EXPECT_EQ(fixture.warmed(), (QStringList{QStringLiteral("/api/devices"), QStringLiteral("/api/reply_rules")}));
}
