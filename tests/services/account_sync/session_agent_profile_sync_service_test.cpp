/*
 * Checks how an agent profile is kept per session in a preference store, once as a cached copy and
 * once as a pending change waiting under its own key. Both keys are built from base URL, account
 * and session id, and the reads and writes here go through them, so a test can plant raw text
 * under a key and see how the reader treats it. The store is in memory and each coroutine is run
 * to its end before the next step.
 */
#include "services/account_sync/session_agent_profile_sync_service.h"

#include "core/json.h"
#include "core/preference_store.h"

#include "support/event_loop.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

// The stray spaces and capitals are deliberate: these raw values must lead to the same entry as
// the trimmed lower-case spelling.
const QString kProfileBaseUrl = QStringLiteral(" HTTPS://A.example ");
const QString kProfileAccount = QStringLiteral(" U@X.io");

SessionAgentProfileState profileOf(const QString &sessionId, qint64 revision = 3)
{
    return SessionAgentProfileState::fromProfileJson(Json::object({{"session_id", sessionId.toStdString()},
                                                                   {"kernel_type", "codex"},
                                                                   {"model_id", "gpt"},
                                                                   {"revision", revision}}));
}

} // namespace

TEST(SessionAgentProfileSyncServiceTest, KeysKeepTheBase64PaddingAndTheSessionCase)
{
    // The encoded part must equal the one expected for the pending key below, although that call
    // passes the base URL and account already normalised. Changing the trimming, the lower-casing
    // or the padding would orphan entries already stored.
    EXPECT_EQ(SessionAgentProfileSyncService::cacheKey(kProfileBaseUrl, kProfileAccount, QStringLiteral(" s12 ")),
              QStringLiteral("session_agent_profile.v1.aHR0cHM6Ly9hLmV4YW1wbGUAdUB4LmlvAHMxMg=="));
    EXPECT_EQ(SessionAgentProfileSyncService::pendingKey(QStringLiteral("https://a.example"), QStringLiteral("u@x.io"),
                                                         QStringLiteral("s12")),
              QStringLiteral("session_agent_profile.pending.v1.aHR0cHM6Ly9hLmV4YW1wbGUAdUB4LmlvAHMxMg=="));
    // Only surrounding spaces are removed from a session id; its case is kept, so S12 and s12 are
    // two entries.
    EXPECT_NE(SessionAgentProfileSyncService::cacheKey(kProfileBaseUrl, kProfileAccount, QStringLiteral("S12")),
              SessionAgentProfileSyncService::cacheKey(kProfileBaseUrl, kProfileAccount, QStringLiteral("s12")));
    // A blank part gives no key at all, and an account of a single space counts as blank.
    for (const auto &[base, account, session] : {std::tuple{"", "u", "s"}, {"b", " ", "s"}, {"b", "u", ""}})
        EXPECT_FALSE(SessionAgentProfileSyncService::cacheKey(base, account, session));
}

TEST(SessionAgentProfileSyncServiceTest, ReadsBackTheCacheAndDropsOnlyUndecodableText)
{
    MemoryPreferenceStore preferences;
    waitForTask(SessionAgentProfileSyncService::write(preferences, kProfileAccount, profileOf(QStringLiteral("s1")), kProfileBaseUrl));
    const auto read = waitForTask(SessionAgentProfileSyncService::read(preferences, kProfileAccount, kProfileBaseUrl, QStringLiteral(" s1")));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->revision, 3);
    EXPECT_EQ(read->toProfileJson()["model_id"], "gpt");

    const QString key = *SessionAgentProfileSyncService::cacheKey(kProfileBaseUrl, kProfileAccount, QStringLiteral("s1"));
    // The text is a valid profile, but for another session than its key names. The read refuses it
    // yet leaves it stored.
    ASSERT_TRUE(preferences.setString(key, json::dumpText(profileOf(QStringLiteral("other")).toProfileJson())));
    EXPECT_FALSE(waitForTask(SessionAgentProfileSyncService::read(preferences, kProfileAccount, kProfileBaseUrl, QStringLiteral("s1"))));
    EXPECT_TRUE(preferences.contains(key));

    ASSERT_TRUE(preferences.setString(key, QStringLiteral("{broken")));
    EXPECT_FALSE(waitForTask(SessionAgentProfileSyncService::read(preferences, kProfileAccount, kProfileBaseUrl, QStringLiteral("s1"))));
    EXPECT_FALSE(preferences.contains(key));

    // The broken entry was removed just above, so an empty store here shows that a write without
    // an account stores nothing.
    waitForTask(SessionAgentProfileSyncService::write(preferences, QString(), profileOf(QStringLiteral("s1")), kProfileBaseUrl));
    EXPECT_TRUE(preferences.keys().isEmpty());
}

TEST(SessionAgentProfileSyncServiceTest, ClearsThePendingChangeOnlyWhileItIsTheSameOne)
{
    MemoryPreferenceStore preferences;
    const PendingSessionAgentProfile older{QStringLiteral("A"), profileOf(QStringLiteral("s1"), 4)};
    const PendingSessionAgentProfile newer{QStringLiteral("B"), profileOf(QStringLiteral("s1"), 5)};
    waitForTask(SessionAgentProfileSyncService::writePending(preferences, kProfileAccount, newer, kProfileBaseUrl));
    // The stored change is B with revision 5, so clearing with A and revision 4 reports false and
    // must leave B intact. Otherwise finishing an old upload could discard a newer edit.
    EXPECT_FALSE(waitForTask(SessionAgentProfileSyncService::clearPendingIfSame(preferences, kProfileAccount, older, kProfileBaseUrl)));
    const auto kept =
        waitForTask(SessionAgentProfileSyncService::readPending(preferences, kProfileAccount, kProfileBaseUrl, QStringLiteral("s1")));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->changeId, QStringLiteral("B"));
    EXPECT_EQ(kept->profile.revision, 5);
    EXPECT_TRUE(waitForTask(SessionAgentProfileSyncService::clearPendingIfSame(preferences, kProfileAccount, newer, kProfileBaseUrl)));
    EXPECT_TRUE(preferences.keys().isEmpty());

    const QString key = *SessionAgentProfileSyncService::pendingKey(kProfileBaseUrl, kProfileAccount, QStringLiteral("s1"));
    // Unreadable text, an empty change id and a profile that is not an object each read as no
    // pending change. Unlike the cache, the pending reader leaves even undecodable text in place.
    for (const char *bad : {"{broken", R"({"change_id":"","profile":{"session_id":"s1"}})",
                            R"({"change_id":"C","profile":"s1"})"}) {
        ASSERT_TRUE(preferences.setString(key, QString::fromUtf8(bad)));
        EXPECT_FALSE(waitForTask(
            SessionAgentProfileSyncService::readPending(preferences, kProfileAccount, kProfileBaseUrl, QStringLiteral("s1"))))
            << bad;
        EXPECT_TRUE(preferences.contains(key));
    }
}
