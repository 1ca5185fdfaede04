/*
 * Checks the store that keeps the chat messages of a session as one sealed JSON list under a
 * preference key. Saving compacts the list by dropping heartbeats, keeping the newest 500 messages
 * and cutting long activity texts; loading opens the envelope, or takes a plain list and seals it
 * in place. Each call of store() gives a new store on the same preferences and cipher, so a later
 * load sees what was written there and no state of an earlier store.
 */
#include "services/account_sync/local_message_store.h"

#include "core/json.h"
#include "core/memory_credential_store.h"
#include "core/preference_store.h"
#include "core/sha256.h"
#include "services/desktop/local_cache_cipher.h"

#include "support/event_loop.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

class LocalMessageStoreTest : public ::testing::Test {
protected:
    MemoryCredentialStore credentials;
    LocalCacheCipher cipher{credentials};
    MemoryPreferenceStore preferences;

    LocalMessageStore store(const QString &session = QStringLiteral("s1"))
    {
        return LocalMessageStore(preferences, cipher.encryptor(), cipher.decryptor(), session);
    }

    // Decrypts the preference value without the store, so a test sees what was really written. A
    // value that does not open gives nullopt.
    std::optional<Json> storedList(const QString &key = QStringLiteral("chat_messages_s1"))
    {
        const std::optional<QString> opened = waitForTask(cipher.decrypt(preferences.string(key).value_or(QString())));
        return opened ? json::parse(*opened) : std::nullopt;
    }
};

// Goes through fromJson, so the messages are read in the same way as those from the wire.
PushMessage chatMessage(const QString &id, const QString &type = QStringLiteral("text"),
                    const QString &target = QStringLiteral("chat"), const QString &content = QStringLiteral("x"))
{
    return PushMessage::fromJson(Json::object({{"id", id.toStdString()},
                                               {"session_id", "s1"},
                                               {"msg_type", type.toStdString()},
                                               {"render_target", target.toStdString()},
                                               {"content", content.toStdString()}}));
}

QList<PushMessage> numberedMessages(int count, int heartbeatEvery = 0)
{
    QList<PushMessage> messages;
    for (int i = 0; i < count; ++i) {
        // Zero means no heartbeats, and testing it first also avoids a division by zero. Otherwise
        // the count starts at message 0: with 4, the heartbeats are 0, 4, 8 and so on.
        const bool heartbeat = heartbeatEvery && i % heartbeatEvery == 0;
        messages.append(chatMessage(QString::number(i), heartbeat ? QStringLiteral("heartbeat") : QStringLiteral("text")));
    }
    return messages;
}

} // namespace

struct ActivityCutCase {
    const char *name;
    QString text;
    QString expected;
};

class ActivityCut : public ::testing::TestWithParam<ActivityCutCase> {};

TEST_P(ActivityCut, KeepsTheNewestUnitsWithoutSplittingAPair)
{
    EXPECT_EQ(LocalMessageStore::compactActivityContent(GetParam().text), GetParam().expected);
}

// The limit is 65'536 UTF-16 units, counted from the end. In lowSurrogateEdge the text has 2 +
// 65'535 units, and dropping the whole pair leaves one unit less than the limit. In pairKept it
// has 1 + 2 + 65'534, so dropping the "b" is enough and the pair fills the last two places.
INSTANTIATE_TEST_SUITE_P(
    Cases, ActivityCut,
    ::testing::Values(ActivityCutCase{"exact", QString(65'536, u'a'), QString(65'536, u'a')},
                      ActivityCutCase{"oneOver", QStringLiteral("b") + QString(65'536, u'a'), QString(65'536, u'a')},
                      // The first kept unit would be the low half of 😀: the pair goes whole.
                      ActivityCutCase{"lowSurrogateEdge", QStringLiteral("😀") + QString(65'535, u'a'),
                                      QString(65'535, u'a')},
                      ActivityCutCase{"pairKept", QStringLiteral("b😀") + QString(65'534, u'a'),
                                      QStringLiteral("😀") + QString(65'534, u'a')}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(LocalMessageStoreTest, SavesTheNewestFiveHundredWithoutHeartbeats)
{
    waitForTask(store().saveMessages(numberedMessages(501)));
    std::optional<Json> list = storedList();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 500u);
    // Message 0, the oldest, is the one that had to go.
    EXPECT_EQ((*list)[0]["id"], "1");

    // 150 of the 600 are heartbeats, which leaves 450. They have to go before the limit is
    // applied: cutting to the newest 500 first would leave ids 100 to 599, of which 125 are
    // heartbeats, and so 375 messages.
    waitForTask(store().saveMessages(numberedMessages(600, 4)));
    list = storedList();
    ASSERT_EQ(list->size(), 450u);
    EXPECT_EQ((*list)[0]["id"], "1");
}

TEST_F(LocalMessageStoreTest, CutsALongActivityTextAndDropsWhatNoLongerMatchesIt)
{
    const QString text = QString(70'000, u'z');
    Json wire = chatMessage(QStringLiteral("a1"), QStringLiteral("text"), QStringLiteral("activity"), text).toJson();
    wire["delta"] = "tail";
    wire["is_final"] = true;
    // The hash matches the full text of 70'000 units. After the cut it would be wrong, and a final
    // message whose hash does not match makes the whole list load as empty, so compacting has to
    // remove it. The other metadata stays.
    wire["metadata"] = Json::object(
        {{"final_content_sha256", sha256Hex(text.toUtf8()).toStdString()}, {"tool", "shell"}});
    const QList<PushMessage> compacted = LocalMessageStore::compactMessages({PushMessage::fromJson(wire)});
    ASSERT_EQ(compacted.size(), 1);
    EXPECT_EQ(compacted[0].content.size(), 65'536);
    EXPECT_TRUE(compacted[0].delta.isEmpty());
    const Json metadata = compacted[0].toJson()["metadata"];
    EXPECT_FALSE(metadata.contains("final_content_sha256"));
    EXPECT_EQ(metadata["tool"], "shell");
}

TEST_F(LocalMessageStoreTest, LoadsAndSealsAPlainListAndReadsAnythingElseAsEmpty)
{
    const Json plain = Json::array({chatMessage(QStringLiteral("m1")).toJson(),
                                    chatMessage(QStringLiteral("h"), QStringLiteral("heartbeat")).toJson()});
    ASSERT_TRUE(preferences.setString(QStringLiteral("chat_messages_s1"), json::dumpText(plain)));
    const QList<PushMessage> loaded = waitForTask(store().loadMessages());
    ASSERT_EQ(loaded.size(), 1);
    EXPECT_EQ(loaded[0].id, QStringLiteral("m1"));
    // The first load has replaced the plain text under the key with an envelope.
    EXPECT_TRUE(preferences.string(QStringLiteral("chat_messages_s1"))->startsWith(QStringLiteral("tce1:")));
    // The heartbeat is gone from the stored list too, not just from the result of the load.
    EXPECT_EQ(storedList()->size(), 1u);
    EXPECT_EQ(waitForTask(store().loadMessages()).size(), 1);

    // In turn: no JSON at all, an object in place of a list, a list whose element is no object,
    // and a final message whose hash does not fit its content. One such message is enough to
    // reject the list.
    for (const char *bad : {"neither envelope nor JSON", R"({"id":"m1"})", R"([1])",
                            R"([{"id":"m","msg_type":"text","is_final":true,"content":"x","metadata":{"final_content_sha256":"00"}}])"}) {
        ASSERT_TRUE(preferences.setString(QStringLiteral("chat_messages_s2"), QString::fromUtf8(bad)));
        EXPECT_TRUE(waitForTask(store(QStringLiteral("s2")).loadMessages()).isEmpty()) << bad;
        // An unreadable value is left as it was, neither sealed nor removed.
        EXPECT_EQ(preferences.string(QStringLiteral("chat_messages_s2")), QString::fromUtf8(bad));
    }
}

TEST_F(LocalMessageStoreTest, ClearsOneSessionOrEverySessionKey)
{
    waitForTask(store(QStringLiteral("s1")).saveMessages(numberedMessages(1)));
    waitForTask(store(QStringLiteral("s2")).saveMessages(numberedMessages(1)));
    // Contains the key prefix, but not at the start. clearAll() must match at the start alone, or
    // it would delete this entry of another owner.
    ASSERT_TRUE(preferences.setString(QStringLiteral("old.chat_messages_s3"), QStringLiteral("kept")));
    waitForTask(store(QStringLiteral("s1")).clear());
    EXPECT_FALSE(preferences.contains(QStringLiteral("chat_messages_s1")));
    EXPECT_TRUE(preferences.contains(QStringLiteral("chat_messages_s2")));
    waitForTask(LocalMessageStore::clearAll(preferences));
    EXPECT_EQ(preferences.keys(), QStringList{QStringLiteral("old.chat_messages_s3")});
}
