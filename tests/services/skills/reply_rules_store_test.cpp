/*
 * Checks how reply rules are kept per account and entry: first the mapping from scopes to entry
 * ids, then the round trip of an envelope, then the local fallback. The stores built here share
 * the fixture's snapshots and clock, so one store can read what another wrote. Tasks are waited
 * for one by one, because later checks depend on earlier saves.
 */
#include "services/skills/reply_rules_store.h"

#include "core/date_time.h"
#include "core/json.h"
#include "services/account_sync/account_snapshot_store.h"

#include "support/account_stack.h"
#include "support/event_loop.h"
#include "support/json_fixture.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

class ReplyRulesStoreTest : public AccountStack, public ::testing::Test {
protected:
    ReplyRulesStore store(const QString &account, const QString &entry)
    {
        return ReplyRulesStore(snapshots, clock, account, entry);
    }
};

} // namespace

TEST(ReplyRulesStoreEntryTest, EntryIdsOfScopesAndEffectiveRules)
{
    struct Case {
        const char *type;
        const char *id;
        const char *entry;
    };
    // The type is trimmed and matched without regard to case, but as a whole word: "projects"
    // falls back to the global entry. A global scope drops its id, so "proj-1" still gives
    // "global_default". A blank project id becomes "default", and a path is kept as it is.
    const Case cases[] = {
        {"global", "default", "global_default"},
        {"global", "proj-1", "global_default"},
        {" Project ", " proj-1 ", "project_proj-1"},
        {"PROJECT", "  ", "project_default"},
        {"projects", "proj-1", "global_default"},
        {"", "", "global_default"},
        {"project", "C:\\Work\\App", "project_C:\\Work\\App"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ReplyRulesStore::scopeEntryId(QString::fromUtf8(c.type), QString::fromUtf8(c.id)),
                  QString::fromUtf8(c.entry))
            << c.type << " / " << c.id;
    }
    EXPECT_EQ(ReplyRulesStore::effectiveEntryId(QStringLiteral(" proj-1 ")), QStringLiteral("effective_proj-1"));
    EXPECT_EQ(ReplyRulesStore::effectiveEntryId(QString()), QStringLiteral("effective_default"));
}

TEST_F(ReplyRulesStoreTest, KeepsTheEnvelopeUnchangedAsTheAccountsSnapshot)
{
    // The date has neither seconds nor a zone, so the comparison below fails if saving rewrites
    // it.
    const Json envelope = jsonFixture(R"({"reply_rules": {"version": 2, "fixed_rules": [], "optional_rules": []},
                                          "status": "cloud", "updated_at": "2026-01-02 03:04", "scope_id": "default"})");
    const ReplyRulesStore global = store(QStringLiteral("user@example.com"), QStringLiteral("global_default"));
    EXPECT_EQ(waitForTask(global.load()), std::nullopt);
    waitForTask(global.save(JsonObject(envelope)));

    EXPECT_EQ(waitForTask(global.load())->json(), envelope);
    // Reading through the general snapshot store pins the kind "reply_rules" and the entry id
    // under which the data is kept.
    const auto snapshot = waitForTask(AccountSnapshotStore(snapshots, QStringLiteral("user@example.com"),
                                                           QStringLiteral("reply_rules"), QStringLiteral("global_default"))
                                          .load());
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->json(), envelope);
    // Entries of one account are separate: saving the global one leaves this one empty.
    EXPECT_EQ(waitForTask(store(QStringLiteral("user@example.com"), QStringLiteral("project_default")).load()), std::nullopt);

    // A later save replaces the copy.
    waitForTask(global.save(JsonObject(jsonFixture(R"({"status": "cloud"})"))));
    EXPECT_EQ(waitForTask(global.load())->json(), jsonFixture(R"({"status": "cloud"})"));

    // Without an account nothing is kept.
    const ReplyRulesStore signedOut = store(QStringLiteral(" "), QStringLiteral("global_default"));
    waitForTask(signedOut.save(JsonObject(envelope)));
    EXPECT_EQ(waitForTask(signedOut.load()), std::nullopt);
    // Both saves for the signed-in account went to one key, and the blank account added none.
    EXPECT_EQ(preferences.keys().size(), 1);
}

TEST_F(ReplyRulesStoreTest, AFallbackIsStoredWithTheLocalTime)
{
    const Json document = jsonFixture(R"({"version": 1, "optional_rules": [],
        "fixed_rules": [{"id": "f1", "name": "a", "content": "A", "enabled": true, "order": 0}]})");
    const ReplyRulesStore global = store(QStringLiteral("user@example.com"), QStringLiteral("global_default"));
    const JsonObject envelope = waitForTask(global.saveFallback(JsonObject(document)));

    QStringList keys;
    for (const auto &item : envelope.json().items())
        keys << QString::fromStdString(item.key());
    // The whole list is compared, so an extra key such as "scope_id" would fail here.
    EXPECT_EQ(keys, (QStringList{QStringLiteral("reply_rules"), QStringLiteral("status"), QStringLiteral("updated_at")}));
    EXPECT_EQ(*envelope.value("reply_rules"), document);
    EXPECT_EQ(json::text(envelope.json(), "status"), QStringLiteral("local_fallback"));
    const QString updatedAt = json::text(envelope.json(), "updated_at");
    EXPECT_FALSE(updatedAt.endsWith(QLatin1Char('Z')));
    const auto parsed = DateTime::parse(updatedAt);
    ASSERT_TRUE(parsed);
    EXPECT_FALSE(parsed->isUtc());
    // This compares instants, not clock readings, so it holds in whatever zone the test runs. It
    // needs the clock to still give the moment used by the save.
    EXPECT_TRUE(parsed->isAtSameMomentAs(clock.now()));

    // The returned envelope must be the stored one, including its time.
    EXPECT_EQ(waitForTask(global.load())->json(), envelope.json());

    // This comes last because writes fail from here on. A failed write must reach the caller as an
    // error, not as an envelope that was never stored.
    preferences.setFailWrites(true);
    EXPECT_EQ(waitForError(global.saveFallback(JsonObject(document))), QStringLiteral("Account snapshot was not persisted"));
}
