/*
 * Checks how chat drafts are kept in two places, sealed in the account database and as a sealed
 * copy in the preferences. A save writes the database, then the preference copy, then announces
 * the change; a load asks the database first and turns to the preference copy when the database
 * has no draft. The stores a fixture hands out share one storage and one stream of changes, so a
 * test can compare what different sessions, accounts and database handles see. Tasks run to their
 * end through waitForTask, or are started together where their order is the point.
 */
#include "services/account_sync/chat_draft_store.h"

#include "core/errors.h"
#include "core/memory_credential_store.h"
#include "core/preference_store.h"
#include "core/sha256.h"
#include "services/account_sync/account_database_fixture.h"
#include "services/account_sync/account_local_database.h"
#include "support/event_loop.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

// The application's wiring of the drafts on test parts: the account
// database's own handle (as the sync coordinator holds it) and the draft
// storage share one connection pool and one application-support folder.
class DraftFixture : public AccountDatabaseFixture {
public:
    DraftFixture()
    {
        // The subscription is the last member, so it is destroyed before the list its callback
        // appends to and before the storage it listens to.
        listening =
            storage.changes().listen([this](const ChatDraftStateChange &announced) { changes.append(announced); });
    }

    // Makes a new store at each call. What one store saves is visible to the next because both
    // work on the same storage.
    ChatDraftStore store(const QString &session = QStringLiteral("s1"),
                         const QString &account = QString::fromLatin1(kAccount))
    {
        return ChatDraftStore(storage, account, session);
    }

    // Reads the stored envelope over a connection of its own, past the store and its cipher. max()
    // without GROUP BY yields one row even if no draft matches, so coalesce turns a missing draft
    // into an empty string instead of an empty result.
    QString draftCipher(const QString &session = QStringLiteral("s1"))
    {
        SqliteDatabase raw = openRawDatabase(path());
        const QString sql =
            QStringLiteral("SELECT coalesce(max(body_cipher), '') FROM drafts WHERE session_id = '%1'").arg(session);
        return queryText(raw, sql);
    }

    // An envelope that does not open reads as an empty string, so a comparison with the expected
    // text fails instead of the test ending on a missing value.
    QString opened(const QString &envelope) { return waitForTask(cipher.decrypt(envelope)).value_or(QString()); }

    MemoryCredentialStore credentials;
    LocalCacheCipher cipher{credentials};
    MemoryPreferenceStore preferences;
    // Takes the preferences and the cipher's two functions, so those members have to be declared
    // before it.
    ChatDraftStorage storage{ChatDraftStorage::Services{preferences, cipher.encryptor(), cipher.decryptor(),
                                                        connections, clock, dir.path()}};
    QList<ChatDraftStateChange> changes;
    BroadcastSubscription listening;
};

// Builds the change expected for the fixture's account, with the address in the trimmed,
// lower-case form in which it is announced.
ChatDraftStateChange draftChange(const QString &session, bool hasDraft)
{
    return ChatDraftStateChange{QStringLiteral("person@example.com"), session, hasDraft};
}

} // namespace

TEST(ChatDraftStoreTest, SavesInTheDatabaseThenThePreferenceCopyAndAnnounces)
{
    DraftFixture fixture;
    ChatDraftStore store = fixture.store();
    // The key hashes account and session with a zero byte between them. The length has to be
    // given, 18 + 1 + 2 = 21, because QByteArray would otherwise stop at the zero byte and leave
    // out the session.
    EXPECT_EQ(store.preferenceKey(),
              QStringLiteral("chat_draft_v1_") + sha256Hex(QByteArray("person@example.com\0s1", 21)));

    waitForTask(store.save(QStringLiteral("hello")));
    EXPECT_EQ(fixture.opened(fixture.draftCipher()), QStringLiteral("hello"));
    // The copy is sealed too: it has to pass through the cipher before it equals the text.
    EXPECT_EQ(fixture.opened(fixture.preferences.string(store.preferenceKey()).value_or(QString())),
              QStringLiteral("hello"));
    EXPECT_EQ(waitForTask(store.load()), QStringLiteral("hello"));

    // Blanks are a draft that is kept, but not one worth a marker.
    waitForTask(store.save(QStringLiteral("   ")));
    EXPECT_EQ(waitForTask(store.load()), QStringLiteral("   "));

    waitForTask(store.clear());
    // An empty string here means that the clear left no envelope in the drafts table for this
    // session.
    EXPECT_EQ(fixture.draftCipher(), QString());
    EXPECT_FALSE(fixture.preferences.contains(store.preferenceKey()));
    EXPECT_EQ(waitForTask(store.load()), QString());
    // One change for each of the three calls. The blank text is announced as no draft although
    // load() returns it, and the clear announces the same state again, so equal changes in a row
    // are not merged.
    EXPECT_EQ(fixture.changes, (QList<ChatDraftStateChange>{draftChange(QStringLiteral("s1"), true),
                                                            draftChange(QStringLiteral("s1"), false),
                                                            draftChange(QStringLiteral("s1"), false)}));
}

TEST(ChatDraftStoreTest, AddressesOneDraftWhateverTheAccountsCaseOrBlanks)
{
    DraftFixture fixture;
    // Blanks around both parts are cut off, but the case is folded in the account alone.
    ChatDraftStore spelled = fixture.store(QStringLiteral(" s1 "), QStringLiteral("  PERSON@example.COM "));
    waitForTask(spelled.save(QStringLiteral("x")));
    EXPECT_EQ(waitForTask(fixture.store(QStringLiteral("s1"), QStringLiteral("person@example.com")).load()),
              QStringLiteral("x"));
    // The session id keeps its case.
    EXPECT_EQ(waitForTask(fixture.store(QStringLiteral("S1")).load()), QString());
    // The two spellings used above count as one account, listed in its normalized form.
    EXPECT_EQ(fixture.storage.accounts(), QStringList{QStringLiteral("person@example.com")});
    // The comparison normalizes its argument as well, so a listener may pass the address as it was
    // typed.
    EXPECT_TRUE(fixture.changes.first().matchesAccount(QStringLiteral(" Person@Example.com")));
}

TEST(ChatDraftStoreTest, ADraftOfAnUnknownSessionMakesAPlaceholderSessionThatTheSessionListShows)
{
    DraftFixture fixture;
    // The database has no session named "new" yet. Without a placeholder row the session list
    // would have nothing to show for a chat that so far consists of a draft.
    waitForTask(fixture.store(QStringLiteral("new")).save(QStringLiteral("draft")));
    const std::vector<Json> summaries = waitForTask(fixture.database().sessionSummaries());
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0]["session_id"], "new");
    EXPECT_EQ(summaries[0]["revision"], 0);
    EXPECT_EQ(summaries[0]["title"], "");
    // The time of the save, on the fixture's clock.
    EXPECT_EQ(summaries[0]["updated_at"], fixture.clock.now().millisecondsSinceEpoch());
}

TEST(ChatDraftStoreTest, LoadsAPreferenceOnlyDraftAndCopiesItIntoTheDatabase)
{
    DraftFixture fixture;
    const ChatDraftStore store = fixture.store();
    const QString envelope = waitForTask(fixture.cipher.encrypt(QStringLiteral("old draft")));
    // Written past the store, so the draft exists in the preferences while the database has none.
    ASSERT_TRUE(fixture.preferences.setString(store.preferenceKey(), envelope));

    EXPECT_EQ(waitForTask(store.load()), QStringLiteral("old draft"));
    // load() did more than read: it stored the draft in the database, where the next load finds it
    // first.
    EXPECT_EQ(fixture.opened(fixture.draftCipher()), QStringLiteral("old draft"));
    // The draft is copied, not moved.
    EXPECT_TRUE(fixture.preferences.contains(store.preferenceKey()));

    // Plain text under the key does not open: no draft.
    const ChatDraftStore plain = fixture.store(QStringLiteral("s2"));
    ASSERT_TRUE(fixture.preferences.setString(plain.preferenceKey(), QStringLiteral("plain")));
    EXPECT_EQ(waitForTask(plain.load()), QString());
    // A value that does not open is not copied into the database either. There it would hide
    // whatever valid copy is put under the key later.
    EXPECT_EQ(fixture.draftCipher(QStringLiteral("s2")), QString());
}

TEST(ChatDraftStoreTest, ADatabaseDraftThatDoesNotOpenHidesAValidPreferenceCopy)
{
    DraftFixture fixture;
    const ChatDraftStore store = fixture.store();
    const QString envelope = waitForTask(fixture.cipher.encrypt(QStringLiteral("valid")));
    ASSERT_TRUE(fixture.preferences.setString(store.preferenceKey(), envelope));
    // saveDraft() takes the sealed text as it is, so this puts an envelope into the database that
    // the cipher cannot open.
    waitForTask(fixture.database().saveDraft(QStringLiteral("tce1:broken"), QStringLiteral("s1")));
    // What decides is whether the database has a draft, not whether that draft opens. The fallback
    // to the preferences is for a missing one.
    EXPECT_EQ(waitForTask(store.load()), QString());
}

TEST(ChatDraftStoreTest, SavesOfOneStoreLandInCallOrder)
{
    DraftFixture fixture;
    ChatDraftStore store = fixture.store();
    // The three saves are started before any of them is awaited, so the store itself has to keep
    // them in order. Otherwise the empty text could land last and wipe out "three".
    auto first = startTask(store.save(QStringLiteral("one")));
    auto second = startTask(store.save(QString()));
    auto third = startTask(store.save(QStringLiteral("three")));
    ASSERT_TRUE(waitUntil([&] { return first->done && second->done && third->done; }));
    EXPECT_EQ(waitForTask(store.load()), QStringLiteral("three"));
    // The changes come in call order too, and the save in the middle is announced even though a
    // later one replaces its text.
    EXPECT_EQ(fixture.changes, (QList<ChatDraftStateChange>{draftChange(QStringLiteral("s1"), true),
                                                            draftChange(QStringLiteral("s1"), false),
                                                            draftChange(QStringLiteral("s1"), true)}));
}

TEST(ChatDraftStoreTest, RefusesASaveWithoutAccountOrSessionAndAnnouncesNothing)
{
    DraftFixture fixture;
    // Blanks are cut off before the check, so an account made of blanks counts as missing.
    EXPECT_EQ(waitForError(fixture.store(QStringLiteral("s1"), QStringLiteral("  ")).save(QStringLiteral("x"))),
              QStringLiteral("account is required for draft storage"));
    EXPECT_EQ(waitForError(fixture.store(QStringLiteral(" ")).save(QStringLiteral("x"))),
              QStringLiteral("sessionId: must not be empty"));
    EXPECT_EQ(waitForError(fixture.store(QStringLiteral(" ")).clear()), QStringLiteral("sessionId: must not be empty"));
    EXPECT_TRUE(fixture.changes.isEmpty());
    // Loading without a session is no error: it gives an empty draft, unlike save() and clear(),
    // which throw.
    EXPECT_EQ(waitForTask(fixture.store(QStringLiteral(" ")).load()), QString());

    // A refused preference write ends the save after the database has it;
    // the next save of the same store still runs.
    ChatDraftStore store = fixture.store();
    fixture.preferences.setFailWrites(true);
    EXPECT_EQ(waitForError(store.save(QStringLiteral("kept"))), QStringLiteral("Chat draft was not persisted"));
    // The announcement comes after both writes, so a save that fails at the second one stays
    // silent although the database has changed.
    EXPECT_TRUE(fixture.changes.isEmpty());
    fixture.preferences.setFailWrites(false);
    EXPECT_EQ(waitForTask(store.load()), QStringLiteral("kept"));
    waitForTask(store.save(QStringLiteral("next")));
    EXPECT_EQ(waitForTask(store.load()), QStringLiteral("next"));
}

TEST(ChatDraftStoreTest, ClearAllEmptiesTheDraftsOfEveryAccountTouchedInThisProcess)
{
    DraftFixture fixture;
    waitForTask(fixture.store(QStringLiteral("s1")).save(QStringLiteral("a")));
    waitForTask(fixture.store(QStringLiteral("s2"), QStringLiteral("other@example.com")).save(QStringLiteral("b")));
    // An account whose database this process never opened through a store.
    AccountLocalDatabase::Options options;
    // The same folder and connection pool as the storage uses, but the handle is made directly, so
    // the storage does not learn of this account.
    options.applicationSupportRoot = fixture.dir.path();
    auto untouched = std::make_unique<AccountLocalDatabase>(QStringLiteral("third@example.com"), fixture.connections,
                                                            fixture.clock, std::move(options));
    waitForTask(untouched->saveDraft(QStringLiteral("tce1:x"), QStringLiteral("s3")));

    // Static and given the storage, since it works across accounts and sessions rather than on the
    // draft of one store.
    waitForTask(ChatDraftStore::clearAll(fixture.storage));
    EXPECT_TRUE(fixture.preferences.keys(QString::fromLatin1(ChatDraftStore::kKeyPrefix)).isEmpty());
    // nullopt means that there is no draft at all, which is different from a stored empty text.
    EXPECT_EQ(waitForTask(fixture.storage.database(QString::fromLatin1(AccountDatabaseFixture::kAccount))
                              .loadDraft(QStringLiteral("s1"))),
              std::nullopt);
    AccountLocalDatabase &other = fixture.storage.database(QStringLiteral("other@example.com"));
    EXPECT_EQ(waitForTask(other.loadDraft(QStringLiteral("s2"))), std::nullopt);
    // Survives because clearAll() goes through the accounts the storage has used, not through the
    // database files in the folder.
    EXPECT_EQ(waitForTask(untouched->loadDraft(QStringLiteral("s3"))), QStringLiteral("tce1:x"));
}

TEST(ChatDraftStoreTest, KeepsSavingAndLoadingAfterTheCoordinatorClosedItsDatabase)
{
    DraftFixture fixture;
    // The coordinator's handle is open first; the draft store's handle
    // shares its connection.
    waitForTask(fixture.database().open());
    ChatDraftStore store = fixture.store();
    waitForTask(store.save(QStringLiteral("before")));

    waitForTask(fixture.database().close());
    EXPECT_FALSE(fixture.database().isOpen());
    // The close ends the coordinator's use of the shared connection, not the connection the drafts
    // depend on.
    EXPECT_EQ(waitForTask(store.load()), QStringLiteral("before"));
    waitForTask(store.save(QStringLiteral("after")));
    EXPECT_EQ(waitForTask(store.load()), QStringLiteral("after"));
    // Still one connection after the close and another save: the drafts did not open a second one
    // to the same file.
    EXPECT_EQ(fixture.connections.sharedConnectionCount(), 1);

    // The coordinator's handle goes away for good (sign-out); the drafts
    // of the same file still work.
    fixture.reopenInstance();
    waitForTask(store.save(QStringLiteral("later")));
    EXPECT_EQ(waitForTask(store.load()), QStringLiteral("later"));
    // Read over a separate connection, so the text has reached the database file and is not merely
    // visible through the store's own handle.
    EXPECT_EQ(fixture.opened(fixture.draftCipher()), QStringLiteral("later"));
}
