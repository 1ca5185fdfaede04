/*
 * Checks the stored list of a session's file messages. Saving writes the whole list with a
 * timestamp into a snapshot document per account and session, and loading parses that document and
 * picks out the file messages. The tests go through the cache and also straight to the snapshot
 * store, to see what was written and to plant documents the cache would not write itself.
 */
#include "services/account_sync/session_file_catalog_cache.h"

#include "core/json.h"
#include "services/account_sync/account_snapshot_store.h"

#include "support/account_stack.h"
#include "support/event_loop.h"
#include "support/json_fixture.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

class SessionFileCatalogCacheTest : public AccountStack, public ::testing::Test {
protected:
    std::optional<QList<PushMessage>> load(const QString &sessionId = QStringLiteral("s1"))
    {
        return waitForTask(cache.load(kAccount, sessionId));
    }

    // Stores a raw document where the cache keeps the session's list.
    void storeDocument(const Json &document)
    {
        // Account, kind and session must match what the cache uses, or load() would find nothing
        // and the cases expecting no list would pass for the wrong reason.
        waitForTask(AccountSnapshotStore(snapshots, kAccount, QStringLiteral("session_file_catalog"), QStringLiteral("s1"))
                        .save(JsonObject(document)));
    }

    static QStringList idsOf(const QList<PushMessage> &messages)
    {
        QStringList ids;
        for (const PushMessage &message : messages)
            ids << message.id;
        return ids;
    }

    const QString kAccount = QStringLiteral("user@example.com");
    // Built from the snapshots and clock of the AccountStack base, which is constructed before
    // this member.
    SessionFileCatalogCache cache{snapshots, clock};
};

} // namespace

TEST_F(SessionFileCatalogCacheTest, KeepsTheFileMessagesInStoredOrder)
{
    const Json stored = jsonFixture(R"([
        {"id": "m2", "msg_type": "file", "file_id": "f2", "file_name": "b.txt", "created_at": "2026-01-01T00:00:02Z"},
        {"id": "m1", "msg_type": "text", "content": "hello", "created_at": "2026-01-01T00:00:01Z"},
        {"id": "m3", "msg_type": "file", "file_id": "f3", "file_name": "a.txt", "created_at": "2026-01-01T00:00:03Z"}])");
    QList<PushMessage> files;
    for (const Json &message : stored)
        files.append(PushMessage::fromJson(message));
    waitForTask(cache.save(kAccount, QStringLiteral("s1"), files));

    const auto loaded = load();
    ASSERT_TRUE(loaded);
    // The text message m1 is left out. The order stays m2, m3, while sorting by file name would
    // put m3 (a.txt) ahead of m2 (b.txt).
    EXPECT_EQ(idsOf(*loaded), (QStringList{QStringLiteral("m2"), QStringLiteral("m3")}));
    EXPECT_EQ(loaded->at(0), files.at(0));

    const auto document = waitForTask(
        AccountSnapshotStore(snapshots, kAccount, QStringLiteral("session_file_catalog"), QStringLiteral("s1")).load());
    ASSERT_TRUE(document);
    EXPECT_EQ(json::text(document->json(), "saved_at"), clock.nowUtc().toIso8601());
    EXPECT_TRUE(json::text(document->json(), "saved_at").endsWith(QLatin1Char('Z')));
    // The text message was stored as well: filtering happens on load, not on save.
    EXPECT_EQ(document->value("files")->size(), 3u);

    EXPECT_EQ(load(QStringLiteral("s2")), std::nullopt);
    waitForTask(cache.clear(kAccount, QStringLiteral("s1")));
    EXPECT_EQ(load(), std::nullopt);
}

TEST_F(SessionFileCatalogCacheTest, ReadsStoredDocumentsLeniently)
{
    struct Case {
        const char *document;
        // No value means that load() yields no list, which is distinct from an empty list of
        // files.
        std::optional<QStringList> ids;
    };
    // A missing "files" or one that is not an array yields no list, while an empty array is a
    // valid, empty catalog.
    const Case cases[] = {
        {R"({"saved_at": "x"})", std::nullopt},
        {R"({"files": {"id": "m1"}})", std::nullopt},
        {R"({"files": []})", QStringList{}},
        // Entries that are not objects are skipped.
        {R"({"files": [1, "m", null, {"id": "m1", "msg_type": "file", "file_id": "f1"}]})", QStringList{QStringLiteral("m1")}},
        // One entry that does not parse spoils the whole list.
        {R"({"files": [{"id": "m1", "msg_type": "file", "file_id": "f1"}, {"id": 5, "msg_type": "file"}]})", std::nullopt},
    };
    for (const Case &c : cases) {
        storeDocument(jsonFixture(c.document));
        const auto loaded = load();
        // Only ids are compared, but the optional is kept so that "no list" and "empty list"
        // cannot be mistaken for each other.
        EXPECT_EQ(loaded ? std::optional<QStringList>(idsOf(*loaded)) : std::nullopt, c.ids) << c.document;
    }
}
