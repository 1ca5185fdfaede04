/*
 * Checks the marketplace side of skills: reading records and labelling prices and errors, caching
 * answers, and adding a skill together with its component. The cache tests save through
 * `SkillMarketplaceCache` and load again under differently written keys or other accounts, to show
 * which of them share an entry. The install test follows the whole path, from the cloud's answer
 * to the install request, through the component manifest inside it, to the files on disk. Members
 * such as `snapshots`, `preferences`, `cloud` and `clock` come from `AccountStack`.
 */
#include "services/skills/skill_item.h"
#include "services/skills/skill_marketplace_cache.h"
#include "services/skills/skill_marketplace_install.h"

#include "core/errors.h"
#include "core/sha256.h"
#include "services/account_sync/account_snapshot_store.h"
#include "services/cloud/api_request_exception.h"
#include "services/cloud/api_service.h"

#include "support/account_stack.h"
#include "support/event_loop.h"
#include "support/json_fixture.h"
#include "support/temp_dir.h"
#include "support/zip_fixture.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

TEST(SkillItemTest, ReadsRecordsLeniently)
{
    // Of these entries only the first and the last survive, because an empty id, an empty name or
    // a value that is not an object drops the entry. Odd fields inside a kept record fall back to
    // 0 or false instead.
    const QList<SkillItem> items = parseSkillItems(jsonFixture(R"([
        {"id": "s1", "name": " PDF ", "owner_email": "a@b.c", "current_version": "3", "price_micro": 2500000.7,
         "installed": true, "enabled": "true", "successful_invocations": "12", "unique_users": null, "rank": "x",
         "permissions": ["gui", "", "  ", " network:api.example.com ", "subprocess:git", "network:", "custom"],
         "license_url": "https://example.com"},
        {"id": "", "name": "no id"},
        {"id": "s2", "name": ""},
        "not an object",
        {"id": 7, "name": "seven", "current_version": "3.9"}
    ])"));
    ASSERT_EQ(items.size(), 2);
    const SkillItem &pdf = items[0];
    // Names are kept with their spaces, unlike those in `InstalledSkillsSnapshot`, which are
    // trimmed.
    EXPECT_EQ(pdf.name, QStringLiteral(" PDF "));
    EXPECT_EQ(pdf.currentVersion, 3);
    // The fraction of 2500000.7 is cut off, not rounded up.
    EXPECT_EQ(pdf.priceMicro, 2500000);
    EXPECT_TRUE(pdf.installed);
    EXPECT_FALSE(pdf.enabled);
    EXPECT_EQ(pdf.successfulInvocations, 12);
    EXPECT_EQ(pdf.uniqueUsers, 0);
    EXPECT_EQ(pdf.rank, 0);
    // Blank permissions are left out and unknown ones shown as they are. `network:` without a host
    // still gets a label with nothing in the host's place, hence the doubled space in the expected
    // text.
    EXPECT_EQ(pdf.permissionLabel(),
              QStringLiteral("界面操作 / GUI control、联网 api.example.com / Network api.example.com、运行 git / Run git、"
                             "联网  / Network 、custom"));
    EXPECT_EQ(pdf.priceLabel(), QStringLiteral("2.50 积分/次 / 2.50 credits/use"));
    EXPECT_EQ(items[1].id, QStringLiteral("7"));
    // A fraction inside a string does not parse and gives 0, whereas the number 3.9 further down
    // is cut to 3.
    EXPECT_EQ(items[1].currentVersion, 0);
    EXPECT_FALSE(items[1].installed);
    EXPECT_TRUE(parseSkillItems(Json()).isEmpty());
    // A single record is read without an id or a name; dropping such records is the work of
    // `parseSkillItems`.
    EXPECT_EQ(SkillItem::fromJson(jsonFixture(R"({"current_version": 3.9})")).currentVersion, 3);
    // A wrong type for the permissions is an error, while null on the next line means none.
    EXPECT_THROW(SkillItem::fromJson(jsonFixture(R"({"permissions": "gui"})")), FormatError);
    EXPECT_TRUE(SkillItem::fromJson(jsonFixture(R"({"permissions": null})")).permissions.isEmpty());
}

TEST(SkillItemTest, CreditsAndPriceLabels)
{
    struct Case {
        qint64 micro;
        const char *credits;
        const char *price;
    };
    // One credit is 1000000 micro. Whole credits are shown without decimals and all else with two,
    // so 1234567 becomes 1.23. A price of 1 micro shows as 0.00 but is not called free; only zero
    // and negative prices are.
    const Case cases[] = {
        {0, "0", "免费 / Free"},
        {-500000, "-0.50", "免费 / Free"},
        {1, "0.00", "0.00 积分/次 / 0.00 credits/use"},
        {1000000, "1", "1 积分/次 / 1 credits/use"},
        {1500000, "1.50", "1.50 积分/次 / 1.50 credits/use"},
        {1234567, "1.23", "1.23 积分/次 / 1.23 credits/use"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(creditsLabel(c.micro), QString::fromUtf8(c.credits)) << c.micro;
        SkillItem item;
        item.priceMicro = c.micro;
        EXPECT_EQ(item.priceLabel(), QString::fromUtf8(c.price)) << c.micro;
    }
}

TEST(SkillItemTest, CleanErrorDropsOneLeadingExceptionWord)
{
    // The word is dropped only at the very start and only once, along with any spaces behind it.
    // The last case shows that the space is optional.
    EXPECT_EQ(cleanError(AppError(QStringLiteral("Exception:   insufficient credits"))),
              QStringLiteral("insufficient credits"));
    EXPECT_EQ(cleanError(AppError(QStringLiteral("Exception: Exception: twice"))), QStringLiteral("Exception: twice"));
    EXPECT_EQ(cleanError(AppError(QStringLiteral("no Exception: here"))), QStringLiteral("no Exception: here"));
    // Without a message of its own the error is described by its status.
    EXPECT_EQ(cleanError(ApiRequestException(402, QString())), QStringLiteral("HTTP 402"));
    EXPECT_EQ(cleanError(ApiRequestException(400, QStringLiteral("bad price"))), QStringLiteral("bad price"));
    // Standard exceptions are handled too, passed in as an exception pointer.
    EXPECT_EQ(cleanError(std::make_exception_ptr(std::runtime_error("Exception:raw"))), QStringLiteral("raw"));
}

namespace {

class SkillMarketplaceCacheTest : public AccountStack, public ::testing::Test {};

} // namespace

TEST_F(SkillMarketplaceCacheTest, KeepsPublicAnswersForAllAndAccountAnswersPerAccount)
{
    SkillMarketplaceCache cache(snapshots);
    const Json discovery = jsonFixture(R"({"recommended": [{"id": "s1", "name": "pdf"}]})");
    // Saved with spaces and a capital, then loaded as `office`: the category is trimmed and put
    // into lower case before it becomes a key.
    waitForTask(cache.saveDiscovery(discovery, QStringLiteral("  Office ")));
    EXPECT_EQ(waitForTask(cache.loadDiscovery(QStringLiteral("office"))), discovery);
    // Has to come before the next save, which fills the entry for the empty category. That entry
    // is also the one ` ALL ` leads to.
    EXPECT_EQ(waitForTask(cache.loadDiscovery(QString())), std::nullopt);
    waitForTask(cache.saveDiscovery(discovery, QString()));
    EXPECT_EQ(waitForTask(cache.loadDiscovery(QStringLiteral(" ALL "))), discovery);
    waitForTask(cache.saveDiscovery(discovery, QStringLiteral("全部")));
    // Reads the store directly. An entry for all categories exists by now, so a load through the
    // cache could not show that this category is kept under its own name.
    EXPECT_TRUE(waitForTask(AccountSnapshotStore(snapshots, QStringLiteral("kelvra-public-cache"),
                                                 QStringLiteral("skill_marketplace.discovery"), QStringLiteral("全部"))
                                .load()));

    const Json search = jsonFixture(R"({"skills": []})");
    // Query and category are both normalised and both belong to the key. The match is on the whole
    // query, so `pdf` does not find `pdf tools`.
    waitForTask(cache.saveSearch(QStringLiteral(" PDF tools "), QStringLiteral("Office"), search));
    EXPECT_EQ(waitForTask(cache.loadSearch(QStringLiteral("pdf tools"), QStringLiteral("office "))), search);
    EXPECT_EQ(waitForTask(cache.loadSearch(QStringLiteral("pdf"), QStringLiteral("office"))), std::nullopt);

    const Json installed = jsonFixture(R"({"skills_enabled": true, "skills": []})");
    waitForTask(cache.saveInstalled(QStringLiteral("a@example.com"), installed));
    EXPECT_EQ(waitForTask(cache.loadInstalled(QStringLiteral("a@example.com"))), installed);
    EXPECT_EQ(waitForTask(cache.loadInstalled(QStringLiteral("b@example.com"))), std::nullopt);
    waitForTask(cache.saveCreator(QStringLiteral("a@example.com"), jsonFixture(R"({"skills": [], "finance": {}})")));
    EXPECT_TRUE(waitForTask(cache.loadCreator(QStringLiteral("a@example.com"))));

    // Without an account nothing of the account's is kept.
    const qsizetype stored = preferences.keys().size();
    waitForTask(cache.saveInstalled(QString(), installed));
    waitForTask(cache.saveCreator(QString(), installed));
    EXPECT_EQ(preferences.keys().size(), stored);
    EXPECT_EQ(waitForTask(cache.loadInstalled(QString())), std::nullopt);
}

namespace {

class SkillInstallTest : public AccountStack, public ::testing::Test {
protected:
    // The bases are constructed before this member, so the `cloud` and `clock` it uses already
    // exist.
    ApiService api{cloud.url(), QString(),
                   ApiServiceOptions{.userTokenProvider = [] { return std::optional<QString>(QStringLiteral("tok")); },
                                     .accountIdProvider = [] { return std::optional<QString>(QStringLiteral("A@x.io")); },
                                     .clock = &clock}};
    TempDir dir;

    SkillComponentServiceOptions componentOptions()
    {
        SkillComponentServiceOptions options;
        options.root = dir.filePath(QStringLiteral("Components"));
        options.clock = &clock;
        SkillComponentPlatformProfile profile;
        profile.platform = QStringLiteral("linux-x64");
        // Only completes the profile: the component in this test declares no bootstrap.
        profile.bootstrap = [](const QString &file, const QString &) {
            return ProgramInvocation{"/bin/sh", {file.toStdString()}};
        };
        options.platform = profile;
        return options;
    }
};

} // namespace

TEST_F(SkillInstallTest, AddsTheSkillThenItsComponent)
{
    const QByteArray archive = zipArchive({ZipEntry::file(QStringLiteral("run.sh"), "echo\n")});
    const QString fileName = QStringLiteral("kelvra-component-pdf-linux-x64-2.0.0.zip");
    cloud.on("GET", QStringLiteral("/dl/") + fileName, FakeResponse::text(200, archive, "application/zip"));
    Json component = Json::object();
    component["skill_id"] = "skill_kelvra_pdf";
    component["component_id"] = "pdf";
    component["version"] = "2.0.0";
    component["platform"] = "linux-x64";
    component["download_path"] = json::fromString(QStringLiteral("/dl/") + fileName);
    component["file_name"] = json::fromString(fileName);
    component["sha256"] = json::fromString(sha256Hex(archive));
    component["size"] = archive.size();
    component["entrypoint"] = "run.sh";
    Json answer = Json::object();
    answer["ok"] = true;
    answer["component"] = component;
    // The install request's answer carries the manifest, so one call both adds the skill and tells
    // what to download.
    cloud.on("POST", QStringLiteral("/api/skills/s1/install"), FakeResponse::json(200, json::dump(answer)));

    SkillComponentInstallers installers(componentOptions());
    waitForTask(installSkillWithComponent(installers, api, QStringLiteral("s1"), 2500000));
    // The price given by the caller is sent as the highest acceptable one.
    EXPECT_EQ(cloud.requests("POST", QStringLiteral("/api/skills/s1/install")).first().json(),
              jsonFixture(R"({"max_price_micro": 2500000})"));
    EXPECT_TRUE(QFileInfo::exists(dir.filePath(QStringLiteral("Components/pdf/2.0.0/run.sh"))));
    // Asking twice for the same `api` must give the same installer, since calls can share an
    // installation only within one service.
    EXPECT_EQ(installers.installerFor(api), installers.installerFor(api));

    // No component, or one that is not an object: nothing is installed.
    for (const char *body : {R"({"ok": true})", R"({"ok": true, "component": "pdf"})"}) {
        cloud.on("POST", QStringLiteral("/api/skills/s2/install"), FakeResponse::json(200, body));
        waitForTask(installSkillWithComponent(installers, api, QStringLiteral("s2"), 0));
    }
    EXPECT_EQ(cloud.requests("GET", QStringLiteral("/dl/") + fileName).size(), 1);

    // A component that fails leaves the skill added and reports the failure.
    component["sha256"] = std::string(64, '0');
    answer["component"] = component;
    // Clears the earlier installation of the same version, so this attempt starts with nothing on
    // disk and has to download.
    QDir(dir.filePath(QStringLiteral("Components/pdf"))).removeRecursively();
    cloud.on("POST", QStringLiteral("/api/skills/s3/install"), FakeResponse::json(200, json::dump(answer)));
    EXPECT_EQ(waitForError(installSkillWithComponent(installers, api, QStringLiteral("s3"), 0)),
              QStringLiteral("skill component integrity check failed"));
}
