/*
 * Checks that account snapshots are sealed before they reach the preference store and are served
 * from memory afterwards. A store turns account, namespace and id into one hashed key and works on
 * a storage object that joins the preferences, a cipher pair and the memory cache. Stores over one
 * storage therefore share its cache, while a second storage over the same preferences behaves like
 * a restarted process and has to decrypt. The last two tests hold the cipher at a gate, so that a
 * clear or save can overtake work already under way.
 */
#include "services/account_sync/account_snapshot_store.h"

#include "core/completer.h"
#include "core/json.h"
#include "core/memory_credential_store.h"
#include "core/preference_store.h"
#include "core/text.h"
#include "services/desktop/local_cache_cipher.h"

#include "support/event_loop.h"
#include "support/json_fixture.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

// Written out rather than computed, so that a change in what is hashed, which would orphan entries
// already stored, makes the key checks fail.
const QString kUserHash = QStringLiteral("b4c9a289323b21a01c3e940f150eb9b8c542587f1abfd8f0e1cc1ffc5e475514");
const QString kDevicesListHash = QStringLiteral("bf39b5a6feb7e8e44ccbcf9194532fd40829da254b3e5c5a9ae2520bd25d75c2");

// Entries of one account share everything up to the last dot, which is the part accountKeyPrefix
// returns.
QString expectedKey(const QString &accountHash, const QString &entryHash)
{
    return QStringLiteral("account_snapshot.v1.") + accountHash + QLatin1Char('.') + entryHash;
}

// Holds the encryption back until the test completes the gate. The gate is taken by value, and
// completing the test's own object still releases this one. The coroutine owns the text as well,
// but only points to the cipher, which has to outlive the task.
QCoro::Task<QString> encryptAfter(Completer<void> gate, LocalCacheCipher *cipher, QString text)
{
    co_await gate;
    co_return co_await cipher->encrypt(text);
}

QCoro::Task<std::optional<QString>> decryptAfter(Completer<void> gate, LocalCacheCipher *cipher, QString text)
{
    co_await gate;
    co_return co_await cipher->decrypt(text);
}

class AccountSnapshotStoreTest : public ::testing::Test {
protected:
    // Makes a new store on each call but binds it to the fixture's one storage, so whatever is
    // remembered between calls lives in the storage.
    AccountSnapshotStore store(const char *account, const char *ns, const char *id)
    {
        return AccountSnapshotStore(storage, QString::fromUtf8(account), QString::fromUtf8(ns), QString::fromUtf8(id));
    }

    // Flattens the result to plain JSON, or to nullopt when nothing is found, for direct
    // comparison. The temporary store lives to the end of the full expression, hence until
    // waitForTask has returned.
    std::optional<Json> load(const char *account, const char *ns, const char *id)
    {
        const auto loaded = waitForTask(store(account, ns, id).load());
        return loaded ? std::optional<Json>(loaded->json()) : std::nullopt;
    }

    void save(const char *account, const char *ns, const char *id, const Json &document)
    {
        waitForTask(store(account, ns, id).save(JsonObject(document)));
    }

    // Counts the decryptions, to tell a memory hit from a read of the
    // preference store.
    LocalCacheCipher::Decryptor countingDecryptor()
    {
        return [this](QString text) {
            ++decryptions;
            return cipher.decrypt(std::move(text));
        };
    }

    // Declaration order matters: the cipher is built on the credentials, and the storage on the
    // preferences and the cipher, so storage comes last and is destroyed first.
    MemoryPreferenceStore preferences;
    MemoryCredentialStore credentials;
    LocalCacheCipher cipher{credentials};
    int decryptions = 0;
    AccountSnapshotStorage storage{preferences, cipher.encryptor(), countingDecryptor()};
};

} // namespace

TEST(AccountSnapshotStoreKeyTest, HashesTheTrimmedLowerCasedAccountAndTheTrimmedNamespaceAndId)
{
    struct Case {
        const char *account;
        const char *ns;
        const char *id;
        std::optional<QString> expected;
    };
    const QString devices = expectedKey(kUserHash, kDevicesListHash);
    // Row two trims and lower-cases to the values of row one and so gives the same key. If any of
    // the three parts is empty or only white space, there is no key at all.
    const Case cases[] = {
        {"user@example.com", "devices", "list", devices},
        {"  User@Example.COM\t", " devices ", "\nlist ", devices},
        // Namespace and id keep their letter case.
        {"user@example.com", "Devices", "list",
         expectedKey(kUserHash, QStringLiteral("3a17da7fc668e7d72ba3acdd052371e0002c18f14447a843170b0b6b3e118fb9"))},
        {"", "devices", "list", std::nullopt},
        {"   ", "devices", "list", std::nullopt},
        {"user@example.com", " ", "list", std::nullopt},
        {"user@example.com", "devices", "   ", std::nullopt},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(AccountSnapshotStore::storageKeyFor(QString::fromUtf8(c.account), QString::fromUtf8(c.ns),
                                                      QString::fromUtf8(c.id)),
                  c.expected)
            << c.account << " / " << c.ns << " / " << c.id;
    }
    // The prefix ends with the dot after the account hash. A blank account yields none, rather
    // than a bare prefix that would fit all accounts.
    EXPECT_EQ(AccountSnapshotStore::accountKeyPrefix(QStringLiteral(" USER@example.com ")),
              QStringLiteral("account_snapshot.v1.") + kUserHash + QLatin1Char('.'));
    EXPECT_EQ(AccountSnapshotStore::accountKeyPrefix(QStringLiteral(" ")), std::nullopt);
}

TEST_F(AccountSnapshotStoreTest, StoresTheDocumentSealedAndAnotherStorageOpensIt)
{
    const Json document = jsonFixture(
        R"({"saved_at": "2026-01-01T00:00:00.000Z", "devices": [{"name": "私密设备 secret-marker", "n": 1.0}]})");
    save("user@example.com", "devices", "list", document);

    const QString key = expectedKey(kUserHash, kDevicesListHash);
    EXPECT_EQ(preferences.keys(), QStringList{key});
    const QString stored = preferences.string(key).value_or(QString());
    EXPECT_TRUE(stored.startsWith(QStringLiteral("tce1:")));
    // Sealed, not merely encoded: the ciphertext inside the envelope does not
    // hold the text either.
    const auto body = json::parse(base64UrlDecode(stored.mid(5).toLatin1()).value_or(QByteArray()));
    ASSERT_TRUE(body);
    // The envelope is base64url text of a JSON object whose member c is base64url text again, so
    // both layers are undone before searching.
    const QByteArray ciphertext = base64UrlDecode(json::text(*body, "c").toLatin1()).value_or(QByteArray());
    // Guards the two checks below, which the empty bytes of a failed decoding would satisfy.
    EXPECT_GT(ciphertext.size(), 40);
    EXPECT_FALSE(ciphertext.contains("secret-marker"));
    EXPECT_FALSE(ciphertext.contains("devices"));

    // A later process: same preferences and key, empty memory.
    AccountSnapshotStorage later(preferences, cipher);
    const AccountSnapshotStore entry(later, QStringLiteral(" USER@example.com "), QStringLiteral("devices"),
                                     QStringLiteral("list"));
    const auto loaded = waitForTask(entry.load());
    ASSERT_TRUE(loaded);
    // Compares the written text because nlohmann's == takes 1.0 and 1 as equal, while the text
    // shows whether the real number stayed real.
    EXPECT_EQ(json::dumpText(loaded->json()), json::dumpText(document));
    EXPECT_EQ(later.memoryKeys(), QStringList{key});
}

TEST_F(AccountSnapshotStoreTest, CallersNeverChangeTheCachedDocument)
{
    // Tries to reach the cached copy from both ends: through the object passed to save and through
    // the one load returned. If either shared its content with the cache, the last load would not
    // give 1.
    JsonObject document(jsonFixture(R"({"a": 1})"));
    waitForTask(store("u", "n", "i").save(document));
    document.set("a", 2);

    auto loaded = waitForTask(store("u", "n", "i").load());
    ASSERT_TRUE(loaded);
    loaded->set("a", 3);
    loaded->set("b", true);

    EXPECT_EQ(load("u", "n", "i"), jsonFixture(R"({"a": 1})"));
}

TEST_F(AccountSnapshotStoreTest, ServesRepeatedLoadsFromMemory)
{
    const QString key = *store("u", "n", "i").storageKey();
    save("u", "n", "i", jsonFixture(R"({"a": 1})"));
    EXPECT_EQ(load("u", "n", "i"), jsonFixture(R"({"a": 1})"));
    EXPECT_EQ(decryptions, 0);

    // A load that misses memory opens the entry once and keeps it.
    AccountSnapshotStorage fresh(preferences, cipher.encryptor(), countingDecryptor());
    // Each round makes a new store object, so the single decryption shows that the cache belongs
    // to the storage: round one decrypts, rounds two and three do not.
    for (int i = 0; i < 3; ++i) {
        const AccountSnapshotStore entry(fresh, QStringLiteral("u"), QStringLiteral("n"), QStringLiteral("i"));
        const auto loaded = waitForTask(entry.load());
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->json(), jsonFixture(R"({"a": 1})"));
    }
    EXPECT_EQ(decryptions, 1);
    EXPECT_EQ(fresh.memoryKeys(), QStringList{key});
}

TEST_F(AccountSnapshotStoreTest, UnreadableEntriesReadAsAbsentAndAreNotCached)
{
    // Its own credential store gives this cipher a different key, so what it seals has a proper
    // envelope that the fixture's cipher cannot open.
    MemoryCredentialStore otherCredentials;
    LocalCacheCipher otherCipher(otherCredentials);
    const QString key = *store("u", "n", "i").storageKey();

    // The values fail at different stages: the first four are no usable envelope, the fifth needs
    // the other key, and the last three decrypt well but hold an array, a bare string and broken
    // JSON instead of an object.
    const QString values[] = {
        QStringLiteral(R"({"a": 1})"), // plain JSON, never sealed
        QString(),
        QStringLiteral("tce1:"),
        QStringLiteral("tce1:not-base64!"),
        waitForTask(otherCipher.encrypt(QStringLiteral(R"({"a": 1})"))), // another installation's key
        waitForTask(cipher.encrypt(QStringLiteral("[1, 2]"))),
        waitForTask(cipher.encrypt(QStringLiteral(R"("text")"))),
        waitForTask(cipher.encrypt(QStringLiteral("{not json"))),
    };
    for (const QString &value : values) {
        ASSERT_TRUE(preferences.setString(key, value));
        EXPECT_EQ(load("u", "n", "i"), std::nullopt) << value.toStdString();
    }
    ASSERT_TRUE(preferences.setInteger(key, 7));
    EXPECT_EQ(load("u", "n", "i"), std::nullopt);
    EXPECT_TRUE(storage.memoryKeys().isEmpty());

    // Nothing absent was remembered: a readable value is found at once.
    ASSERT_TRUE(preferences.setString(key, waitForTask(cipher.encrypt(QStringLiteral(R"({"a": 2})")))));
    EXPECT_EQ(load("u", "n", "i"), jsonFixture(R"({"a": 2})"));
}

TEST_F(AccountSnapshotStoreTest, WithoutAKeyNothingIsStoredOrFound)
{
    save("u", "devices", "   ", jsonFixture(R"({"a": 1})"));
    save(" ", "devices", "list", jsonFixture(R"({"a": 1})"));
    EXPECT_TRUE(preferences.keys().isEmpty());
    EXPECT_TRUE(storage.memoryKeys().isEmpty());
    EXPECT_EQ(load("u", "devices", "   "), std::nullopt);
    waitForTask(store("u", "", "list").clear());
    waitForTask(AccountSnapshotStore::clearAccount(storage, QStringLiteral("  ")));
}

TEST_F(AccountSnapshotStoreTest, AFailedWriteIsRaisedAndLeavesMemoryAlone)
{
    save("u", "n", "i", jsonFixture(R"({"a": 1})"));
    // From here on removals fail as well as writes, which the clearAccount check below relies on.
    preferences.setFailWrites(true);
    const JsonObject changed(jsonFixture(R"({"a": 2})"));
    EXPECT_EQ(waitForError(store("u", "n", "i").save(changed)),
              QStringLiteral("Account snapshot was not persisted"));
    // Memory may change only after the preferences have accepted the value. Otherwise this load
    // would return 2 now and 1 after a restart.
    EXPECT_EQ(load("u", "n", "i"), jsonFixture(R"({"a": 1})"));

    EXPECT_EQ(waitForError(AccountSnapshotStore::clearAccount(storage, QStringLiteral("u"))),
              QStringLiteral("Account snapshot was not removed"));
}

TEST_F(AccountSnapshotStoreTest, ClearRemovesOneEntryAndClearAccountEveryEntryOfOneAccount)
{
    const Json doc = jsonFixture(R"({"a": 1})");
    const char *publicAccount = "kelvra-public-cache";
    save("one@example.com", "devices", "list", doc);
    save("one@example.com", "reply_rules", "global_default", doc);
    save("one@example.com", "session_file_catalog", "s1", doc);
    save("two@example.com", "devices", "list", doc);
    save(publicAccount, "skill_marketplace.discovery", "all", doc);
    ASSERT_TRUE(preferences.setString(QStringLiteral("general.minimize_to_tray"), QStringLiteral("x")));

    waitForTask(store("one@example.com", "session_file_catalog", "s1").clear());
    EXPECT_EQ(load("one@example.com", "session_file_catalog", "s1"), std::nullopt);
    EXPECT_EQ(load("one@example.com", "devices", "list"), doc);
    // Five snapshots were saved and one was cleared, which leaves four; the tray preference lacks
    // the prefix and is not counted. Clearing the account below takes two more, so the other
    // user's entry and the public one remain.
    EXPECT_EQ(preferences.keys(QStringLiteral("account_snapshot.v1.")).size(), 4);

    waitForTask(AccountSnapshotStore::clearAccount(storage, QStringLiteral(" ONE@example.com ")));
    EXPECT_EQ(preferences.keys(QStringLiteral("account_snapshot.v1.")).size(), 2);
    EXPECT_EQ(storage.memoryKeys().size(), 2);
    EXPECT_EQ(load("one@example.com", "devices", "list"), std::nullopt);
    EXPECT_EQ(load("one@example.com", "reply_rules", "global_default"), std::nullopt);
    EXPECT_EQ(load("two@example.com", "devices", "list"), doc);
    EXPECT_EQ(load(publicAccount, "skill_marketplace.discovery", "all"), doc);
    EXPECT_TRUE(preferences.contains(QStringLiteral("general.minimize_to_tray")));
}

TEST_F(AccountSnapshotStoreTest, ASaveStillSealingWhenItsAccountIsClearedStoresNothing)
{
    const Completer<void> gate;
    AccountSnapshotStorage gated(
        preferences, [&](QString text) { return encryptAfter(gate, &cipher, std::move(text)); }, cipher.decryptor());
    const AccountSnapshotStore entry(gated, QStringLiteral("u"), QStringLiteral("n"), QStringLiteral("i"));

    // QCoro runs a task at once up to its first suspension, so the save is already waiting at the
    // gate when the account is cleared. The clear finds nothing stored yet; the save itself has to
    // notice, once sealing is done, that its account was cleared meanwhile, and drop the document.
    auto saving = entry.save(JsonObject(jsonFixture(R"({"private": true})")));
    waitForTask(AccountSnapshotStore::clearAccount(gated, QStringLiteral("u")));
    gate.complete();
    waitForTask(std::move(saving));

    EXPECT_TRUE(preferences.keys().isEmpty());
    EXPECT_TRUE(gated.memoryKeys().isEmpty());
    EXPECT_EQ(waitForTask(entry.load()), std::nullopt);

    // Saves after the clear are stored as usual.
    waitForTask(entry.save(JsonObject(jsonFixture(R"({"b": 1})"))));
    EXPECT_EQ(waitForTask(entry.load())->json(), jsonFixture(R"({"b": 1})"));
}

TEST_F(AccountSnapshotStoreTest, ALoadOvertakenByASaveDoesNotCacheTheOlderDocument)
{
    save("u", "n", "i", jsonFixture(R"({"v": 1})"));
    const Completer<void> gate;
    AccountSnapshotStorage later(
        preferences, cipher.encryptor(), [&](QString text) { return decryptAfter(gate, &cipher, std::move(text)); });
    const AccountSnapshotStore entry(later, QStringLiteral("u"), QStringLiteral("n"), QStringLiteral("i"));

    // Version 1 is held at the gate while version 2 is saved, which the ungated encryptor lets
    // finish. Once released, the load holds an outdated document: it must hand out version 2 and
    // must not put version 1 into memory.
    auto loading = entry.load();
    waitForTask(entry.save(JsonObject(jsonFixture(R"({"v": 2})"))));
    gate.complete();
    EXPECT_EQ(waitForTask(std::move(loading))->json(), jsonFixture(R"({"v": 2})"));
    EXPECT_EQ(waitForTask(entry.load())->json(), jsonFixture(R"({"v": 2})"));

    // A load overtaken by a clear leaves nothing behind in memory either.
    const Completer<void> secondGate;
    AccountSnapshotStorage third(preferences, cipher.encryptor(), [&](QString text) {
        return decryptAfter(secondGate, &cipher, std::move(text));
    });
    // The preferences still hold version 2, so this load takes its sealed text and waits. The
    // clear then removes the entry, and the text decrypted afterwards must not bring it back into
    // memory.
    auto stale = AccountSnapshotStore(third, QStringLiteral("u"), QStringLiteral("n"), QStringLiteral("i")).load();
    waitForTask(AccountSnapshotStore::clearAccount(third, QStringLiteral("u")));
    secondGate.complete();
    waitForTask(std::move(stale));
    EXPECT_TRUE(third.memoryKeys().isEmpty());
}
