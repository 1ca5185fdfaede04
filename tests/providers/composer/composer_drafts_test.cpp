/*
 * Drives the composer's drafts over real storage and a virtual clock, so the save delay can be
 * stepped to the millisecond. Typing goes into the text model, whose change signal schedules a
 * save; the save lands on disk after the pause, or earlier when a session switch or a dispose
 * flushes it. The tests compare three places that may differ for a while: the text field, the
 * drafts' memory with its markers, and the stored copy. Loads and writes finish on the real event
 * loop, so they are waited for separately from the virtual time.
 */
#include "providers/composer/composer_drafts.h"

#include "providers/composer/composer_draft_storage.h"

#include "core/memory_credential_store.h"
#include "core/preference_store.h"
#include "core/sqlite_connection_pool.h"
#include "core/virtual_clock.h"
#include "providers/composer/composer_text_model.h"
#include "services/account_sync/chat_draft_store.h"
#include "services/desktop/local_cache_cipher.h"
#include "support/event_loop.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

namespace {

constexpr const char *kDraftAccount = "Person@Example.com";

// The drafts over the real storage; the composer text is the model a text
// field would mirror.
class DraftsFixture : public ComposerDraftStorage {
public:
    DraftsFixture()
    {
        // The drafts are the context object, so Qt drops this connection when they are destroyed,
        // which happens before the text model goes.
        QObject::connect(&text, &ComposerTextModel::changed, &drafts,
                         [this] { drafts.scheduleComposerDraftSave(text.text()); });
    }

    // What is on disk once every write handed in so far has landed.
    QString stored(const QString &sessionId)
    {
        // Waiting first makes an empty answer meaningful: no write was handed in, rather than one
        // being still on its way.
        waitForTask(storeFor(sessionId).whenSaved());
        return waitForTask(storeFor(sessionId).load());
    }

    // The old text is flushed while `selected` still names its session, because the drafts learn
    // the current session through the hook that reads this field. The restore comes last, once the
    // field has nothing left to lose.
    void select(const QString &sessionId)
    {
        drafts.flushCurrentComposerDraft();
        selected = sessionId;
        drafts.restoreComposerDraft(sessionId);
    }

    void type(const QString &value) { text.setTextWithCaret(value, value.size()); }

    ComposerTextModel text;
    QString selected = QStringLiteral("s1");
    QStringList lines;
    // Declared last, because it is built from the text model and its hooks read `selected` and
    // `lines`; members are initialised in this order and destroyed in reverse. The account carries
    // spaces and lower case, unlike the constant above, so matching has to ignore both.
    ToviraComposerDrafts drafts{
        ToviraComposerDrafts::Services{text, clock, [this](const QString &id) -> ChatDraftStore & { return storeFor(id); },
                                       &storage.changes(),
                                       ComposerHooks{.selectedSessionId = [this] { return selected; },
                                                     .printLine = [this](const QString &line) { lines.append(line); }}},
        QStringLiteral(" person@example.com ")};
};

TEST(ComposerDrafts, TypingMarksAtOnceAndWritesOncePerPause)
{
    DraftsFixture f;
    f.type(QStringLiteral("h"));
    f.clock.advance(300ms);
    f.type(QStringLiteral("he"));
    EXPECT_EQ(f.drafts.draftText(QStringLiteral("s1")), QStringLiteral("he"));
    EXPECT_TRUE(f.drafts.draftSessionIds().contains(QStringLiteral("s1")));
    // Each keystroke restarts the 400 ms: "he" came at 300, so the write is due at 700. This stops
    // at 699, where a delay counted from the first key would already have written at 400.
    f.clock.advance(399ms);
    EXPECT_EQ(f.stored(QStringLiteral("s1")), QString());
    f.clock.advance(1ms);
    EXPECT_EQ(f.stored(QStringLiteral("s1")), QStringLiteral("he"));

    // Blanks are a draft that is kept, but show no marker.
    f.type(QStringLiteral("   "));
    EXPECT_FALSE(f.drafts.draftSessionIds().contains(QStringLiteral("s1")));
    f.clock.advance(400ms);
    EXPECT_EQ(f.stored(QStringLiteral("s1")), QStringLiteral("   "));
}

TEST(ComposerDrafts, SwitchingWithinTheDelaySavesAtOnceAndThePendingSaveNeverLands)
{
    DraftsFixture f;
    f.type(QStringLiteral("first session text"));
    f.select(QStringLiteral("s2"));
    EXPECT_FALSE(f.drafts.isSavePending());
    EXPECT_EQ(f.stored(QStringLiteral("s1")), QStringLiteral("first session text"));
    // Nothing is stored for s2, so the restore has to empty the field instead of leaving the text
    // of s1 in it.
    EXPECT_EQ(f.text.text(), QString());

    f.type(QStringLiteral("second"));
    // This also passes the moment when the save for s1 would have come due, as the test moved no
    // time since that typing.
    f.clock.advance(400ms);
    EXPECT_EQ(f.stored(QStringLiteral("s2")), QStringLiteral("second"));
    EXPECT_EQ(f.stored(QStringLiteral("s1")), QStringLiteral("first session text"));

    // Back to the first: its text comes from memory, no load needed.
    f.select(QStringLiteral("s1"));
    EXPECT_EQ(f.text.text(), QStringLiteral("first session text"));
    // Putting a text back changes the model just as typing does, yet it must not schedule a save.
    EXPECT_FALSE(f.drafts.isSavePending());
}

TEST(ComposerDrafts, ASentTextNeverComesBackAsTheDraft)
{
    DraftsFixture f;
    f.type(QStringLiteral("send me"));
    f.clock.advance(400ms);
    f.type(QStringLiteral("send me now"));
    // Without a pending save the rest would prove nothing about one landing late.
    ASSERT_TRUE(f.drafts.isSavePending());
    // The send empties the field (without saving that as an edit), then
    // clears the draft while the last keystroke's save is still pending.
    f.drafts.replaceComposerText(QString());
    f.drafts.clearCurrentComposerDraft();
    f.clock.advance(1s);
    // Two texts could come back here: "send me", which is already on disk, and "send me now",
    // whose save was pending. Clearing has to remove the first and cancel the second.
    EXPECT_EQ(f.stored(QStringLiteral("s1")), QString());
    EXPECT_FALSE(f.drafts.draftSessionIds().contains(QStringLiteral("s1")));
    f.select(QStringLiteral("s2"));
    f.select(QStringLiteral("s1"));
    EXPECT_EQ(f.text.text(), QString());
}

TEST(ComposerDrafts, RestoreLoadsAnUnknownDraftUnlessTheUserTypedFirst)
{
    DraftsFixture f;
    waitForTask(f.storeFor(QStringLiteral("s2")).save(QStringLiteral("kept on disk")));
    waitForTask(f.storeFor(QStringLiteral("s3")).save(QStringLiteral("also on disk")));

    f.select(QStringLiteral("s2"));
    ASSERT_TRUE(waitUntil([&] { return f.text.text() == QStringLiteral("kept on disk"); }, kTestWatchdog));
    EXPECT_TRUE(f.drafts.draftSessionIds().contains(QStringLiteral("s2")));

    f.select(QStringLiteral("s3"));
    // The test lets no event loop turn pass between the restore and this typing, so the stored
    // text arrives for a field already in use and must not replace it.
    f.type(QStringLiteral("typed first"));
    ASSERT_TRUE(waitUntil([&] { return f.drafts.isKnown(QStringLiteral("s3")); }, kTestWatchdog));
    EXPECT_EQ(f.text.text(), QStringLiteral("typed first"));
    EXPECT_EQ(f.drafts.draftText(QStringLiteral("s3")), QStringLiteral("typed first"));
}

TEST(ComposerDrafts, ListedDraftsLoadTogetherAndOnlyOnce)
{
    DraftsFixture f;
    waitForTask(f.storeFor(QStringLiteral("a")).save(QStringLiteral("draft a")));
    waitForTask(f.storeFor(QStringLiteral("b")).save(QStringLiteral("  ")));
    // The ids come with spaces, a repeat and a blank: " a " and "a" are one session, and the blank
    // one is dropped.
    waitForTask(f.drafts.loadComposerDrafts({QStringLiteral(" a "), QStringLiteral("b"), QStringLiteral("a"),
                                             QStringLiteral(""), QStringLiteral("c")}));
    EXPECT_EQ(f.drafts.draftSessionIds(), QSet<QString>{QStringLiteral("a")});
    EXPECT_EQ(f.drafts.draftText(QStringLiteral("b")), QStringLiteral("  "));
    // A session with nothing stored becomes known with an empty text, which differs from the
    // nullopt given for a session never loaded.
    EXPECT_EQ(f.drafts.draftText(QStringLiteral("c")), QString());
    EXPECT_FALSE(f.drafts.isKnown(QString()));

    // Known sessions are not read again, even when the disk changed.
    waitForTask(f.storeFor(QStringLiteral("a")).clear());
    waitForTask(f.drafts.loadComposerDrafts({QStringLiteral("a")}));
    EXPECT_EQ(f.drafts.draftText(QStringLiteral("a")), QStringLiteral("draft a"));
}

TEST(ComposerDrafts, ChangesFromElsewhereMoveMarkersOfThisAccountOnly)
{
    DraftsFixture f;
    f.type(QStringLiteral("mine"));
    ChatDraftStore other(f.storage, QStringLiteral("other@example.com"), QStringLiteral("s9"));
    waitForTask(other.save(QStringLiteral("theirs")));
    EXPECT_FALSE(f.drafts.draftSessionIds().contains(QStringLiteral("s9")));

    ChatDraftStore elsewhere(f.storage, QStringLiteral("PERSON@example.com"), QStringLiteral("s9"));
    waitForTask(elsewhere.save(QStringLiteral("from another screen")));
    EXPECT_TRUE(f.drafts.draftSessionIds().contains(QStringLiteral("s9")));
    EXPECT_EQ(f.text.text(), QStringLiteral("mine"));
    // A change from elsewhere moves the marker only; the text stays unknown until it is loaded.
    EXPECT_EQ(f.drafts.draftText(QStringLiteral("s9")), std::nullopt);
}

TEST(ComposerDrafts, DisposeFlushesTheSelectedDraftAndStopsListening)
{
    DraftsFixture f;
    f.type(QStringLiteral("last words"));
    f.drafts.dispose();
    EXPECT_EQ(f.stored(QStringLiteral("s1")), QStringLiteral("last words"));
    const int revision = f.drafts.draftMarkerRevision();
    // This account differs from the drafts' own only in case and spaces, so the account filter
    // cannot be why the revision stays the same.
    ChatDraftStore elsewhere(f.storage, QString::fromLatin1(kDraftAccount), QStringLiteral("s5"));
    waitForTask(elsewhere.save(QStringLiteral("x")));
    EXPECT_EQ(f.drafts.draftMarkerRevision(), revision);
}

} // namespace
