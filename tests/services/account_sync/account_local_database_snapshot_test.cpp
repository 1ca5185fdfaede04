/*
 * Drives the account database through taking over a whole snapshot: begin or resume a stage, store
 * its pages in order, prepare the staged events in chunks, and swap them for the live rows in one
 * transaction. The fixture's text hooks turn openings into clock time, so a test can stop a pass
 * at a chosen event and inspect the staging tables and the cursor in sync_state. Other tests cover
 * the parsing of handles and pages and the limits on the chain of page tokens. Staging requires
 * begin() first, and applying requires the last page, whose next token is empty.
 */
#include "services/account_sync/account_local_database.h"

#include "core/completer.h"
#include "core/sha256.h"
#include "core/sqlite_database.h"
#include "services/account_sync/account_database_fixture.h"
#include "services/account_sync/snapshot_page.h"
#include "services/account_sync/sync_apply_errors.h"
#include "support/sync_event_fixture.h"
#include "services/cloud/canonical_json.h"
#include "support/event_loop.h"
#include "support/json_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

#include <nlohmann/json.hpp>

namespace {

// Text hooks that show what passed through them. Opening sealed text costs
// a millisecond of the virtual clock, so a deadline stops a pass after a
// known number of events; a gate, when set, makes the next opening wait.
class SnapshotFixture : public AccountDatabaseFixture {
public:
    SnapshotFixture()
        : AccountDatabaseFixture(hooks())
    {
    }

    // Each instance gets hooks that point back to this one fixture, so gate, waits and the clock
    // carry on across reopen(). Sealing adds a prefix and costs no clock time, so a budget in
    // milliseconds counts openings.
    AccountLocalDatabase::Options hooks()
    {
        AccountLocalDatabase::Options options;
        options.protectText = [](QString text) -> QCoro::Task<QString> { co_return QStringLiteral("sealed:") + text; };
        options.revealText = [this](QString text) { return open(std::move(text)); };
        return options;
    }

    QCoro::Task<std::optional<QString>> open(QString text)
    {
        // The gate is cleared before the wait, so one opening waits and later ones, including
        // those of a repeated swap, pass straight through. Counting comes before co_await, so a
        // test sees waits change while the hook is still held up.
        if (gate) {
            const Completer<void> waitFor = *gate;
            gate.reset();
            ++waits;
            co_await waitFor;
        }
        clock.advance(1ms);
        // Text without the prefix counts as unreadable and yields nullopt, though its millisecond
        // has already been spent. mid(7) drops the seven characters of "sealed:", so "sealed:text"
        // opens as "text".
        if (!text.startsWith(QStringLiteral("sealed:")))
            co_return std::nullopt;
        co_return text.mid(7);
    }

    SqliteDatabase &db()
    {
        if (!m_db)
            m_db = waitForTask(database().db());
        return *m_db;
    }

    void reopen()
    {
        // The kept connection belongs to the old instance. Without the reset, later queries would
        // go on using it after the instance has been replaced.
        m_db.reset();
        reopenInstance(hooks());
    }

    // The value through is the account sequence the snapshot reaches, and nextToken the cursor to
    // continue from afterwards. firstPage matters for a new stage; a resumed one answers with the
    // page it still waits for.
    SnapshotStageState begin(const QString &snapshotId, qint64 through, const QString &nextToken,
                             const QString &firstPage = QStringLiteral("p1"))
    {
        return waitForTask(database().beginOrResumeSnapshotStage(snapshotId, through, nextToken, firstPage));
    }

    // Takes the page's own token first and the following one second, the reverse of
    // stageSnapshotPage(). Both are QStrings, so the compiler would not notice a swap. An empty
    // next token marks the last page.
    SnapshotStageState stagePage(const std::vector<EventSpec> &events, const QString &pageToken,
                                 const QString &nextPageToken, const QString &snapshotId = QStringLiteral("snap"))
    {
        std::vector<AccountSyncEvent> parsed;
        for (const EventSpec &spec : events)
            parsed.push_back(syncEvent(spec));
        return waitForTask(database().stageSnapshotPage(parsed, nextPageToken, pageToken, snapshotId));
    }

    // Returns the error text, or nullopt when the apply finished. A missing deadline means no time
    // limit.
    std::optional<QString> applyError(std::optional<DateTime> deadline, const QString &snapshotId = QStringLiteral("snap"),
                                      qint64 through = 300, const QString &nextToken = QStringLiteral("after-snap"))
    {
        return waitForError(database().applyStagedSnapshot(deadline, nextToken, snapshotId, through));
    }

    Json stageRow() { return queryRow(db(), QStringLiteral("SELECT * FROM snapshot_staging")); }
    Json cursor()
    {
        return queryRow(db(), QStringLiteral("SELECT opaque_token, last_applied_seq, snapshot_id, snapshot_state "
                                             "FROM sync_state"));
    }

    // Works once: open() takes it and clears it. Copies of a Completer share their state, so the
    // test ends the wait through its own copy.
    std::optional<Completer<void>> gate;
    int waits = 0;

private:
    std::shared_ptr<SqliteDatabase> m_db;
};

// Message 1 gets id snap-m1, message sequence 1 and session s1. The session number is i % 3, so
// messages 1 to 5 fall into s1, s2, s0, s1, s2. The offset shifts the account sequence alone:
// snapshotMessages(1, 1, 10) has account sequence 11 but message sequence 1.
std::vector<EventSpec> snapshotMessages(qint64 first, qint64 count, qint64 accountSeqOffset = 0)
{
    std::vector<EventSpec> events;
    for (qint64 i = first; i < first + count; ++i)
        events.push_back({.type = QStringLiteral("message.upsert"), .seq = i + accountSeqOffset,
                          .entityId = QStringLiteral("snap-m%1").arg(i),
                          .payload = Json{{"content", "text"}, {"message_seq", i}},
                          .sessionId = QStringLiteral("s%1").arg(i % 3)});
    return events;
}

} // namespace

TEST(AccountSnapshot, ThreePagesResumeAfterEveryPageAndEveryChunkToTheEnd)
{
    SnapshotFixture fixture;
    // A synchronised message of the copy that the snapshot replaces.
    waitForTask(fixture.database().applySyncBatch(
        syncBatch({{.type = QStringLiteral("message.upsert"), .seq = 1, .entityId = QStringLiteral("old"),
                    .payload = Json::object(), .sessionId = QStringLiteral("s1")}})));

    // Each page is staged by an instance of its own, as after a restart.
    EXPECT_EQ(fixture.begin(QStringLiteral("snap"), 300, QStringLiteral("after-snap")).nextPageToken,
              QStringLiteral("p1"));
    // Each entry is a page's own token and the entry after it that page's next token. The empty
    // last entry tells staging that p3 ends the snapshot.
    const QString pages[] = {QStringLiteral("p1"), QStringLiteral("p2"), QStringLiteral("p3"), QString()};
    for (int page = 0; page < 3; ++page) {
        fixture.reopen();
        // The same identity resumes the stage instead of starting it again. Before the second page
        // it answers p2, one page and 100 events, although begin() passes p1 as the first page.
        const SnapshotStageState resumed = fixture.begin(QStringLiteral("snap"), 300, QStringLiteral("after-snap"));
        EXPECT_EQ(resumed.nextPageToken, pages[page]);
        EXPECT_EQ(resumed.pageCount, page);
        EXPECT_EQ(resumed.entityCount, page * 100);
        const SnapshotStageState staged = fixture.stagePage(snapshotMessages(page * 100 + 1, 100), pages[page], pages[page + 1]);
        EXPECT_EQ(staged.entityCount, (page + 1) * 100);
    }

    // A budget of 130 openings: enough for one chunk of 128, never for the
    // swap of 300. Preparation keeps each committed chunk; the swap is rolled
    // back whole.
    const qint64 ordinals[] = {128, 256, 300, 300};
    // The first pass commits 1 to 128 and loses the two openings it spent on the second chunk; the
    // next commits up to 256. The third needs 44 openings for the rest, then runs out inside the
    // swap with the remaining 86. The fourth has nothing left to prepare and still cannot open
    // 300, so the ordinal stays at 300.
    for (const qint64 ordinal : ordinals) {
        fixture.reopen();
        EXPECT_EQ(fixture.applyError(fixture.clock.nowUtc().plus(130ms)),
                  QStringLiteral("account sync time budget exhausted"));
        EXPECT_EQ(json::integer(fixture.stageRow(), "applied_ordinal"), ordinal);
        EXPECT_EQ(json::text(fixture.cursor(), "snapshot_state"), QStringLiteral("applying"));
        // Readers must see the old copy until the swap commits. A single snapshot row in messages
        // would show up in this list.
        EXPECT_EQ(queryText(fixture.db(), QStringLiteral("SELECT group_concat(message_id) FROM messages")),
                  QStringLiteral("old"));
    }

    fixture.reopen();
    EXPECT_EQ(waitForTask(fixture.database().applyStagedSnapshot(std::nullopt, QStringLiteral("after-snap"),
                                                                 QStringLiteral("snap"), 300))
                  .throughSeq,
              300);
    EXPECT_EQ(fixture.cursor(), jsonFixture(R"({"opaque_token":"after-snap","last_applied_seq":300,
                                                "snapshot_id":"snap","snapshot_state":"ready"})"));
    EXPECT_EQ(queryInteger(fixture.db(), QStringLiteral("SELECT count(*) FROM messages WHERE message_id LIKE 'snap-m%' "
                                                        "AND body_cipher = 'sealed:text'")),
              300);
    EXPECT_EQ(queryInteger(fixture.db(), QStringLiteral("SELECT count(*) FROM messages WHERE message_id = 'old'")), 0);
    EXPECT_EQ(queryInteger(fixture.db(), QStringLiteral("SELECT count(*) FROM snapshot_staging_events")), 0);
    EXPECT_TRUE(fixture.stageRow().is_null());

    // Asked again, the finished snapshot writes nothing.
    const Json after = databaseContents(fixture.path());
    // The clock moves so that a rewritten timestamp would show as a difference. The stage row is
    // gone by now, so the call has to recognise the finished snapshot without it instead of
    // reporting a missing stage.
    fixture.clock.advance(1s);
    EXPECT_EQ(fixture.applyError(std::nullopt), std::nullopt);
    EXPECT_EQ(databaseContents(fixture.path()), after);
}

TEST(AccountSnapshot, TheSwapKeepsUnsentMessagesAndMayMoveTheCursorBack)
{
    SnapshotFixture fixture;
    // Puts the cursor at 5 with messages in s0, s1 and s2. The snapshot below reaches 2, so the
    // swap has to move the cursor back.
    waitForTask(fixture.database().applySyncBatch(syncBatch(snapshotMessages(1, 5), QStringLiteral("tok-5"))));
    waitForTask(fixture.database().enqueueUserMessage(userMessage(QStringLiteral("s7"), QStringLiteral("queued"), 10)));
    waitForTask(fixture.database().enqueueUserMessage(userMessage(QStringLiteral("s7"), QStringLiteral("failed"), 11)));
    // One unsent message is still queued and one has failed for good. Neither is in the snapshot,
    // so a swap that cleared the table would lose the user's text.
    waitForTask(fixture.database().markOutboxPermanentFailure(QStringLiteral("failed")));

    fixture.begin(QStringLiteral("snap"), 2, QStringLiteral("tok-2"));
    std::vector<EventSpec> events = snapshotMessages(1, 2);
    events.push_back({.type = QStringLiteral("session.upsert"), .seq = 1, .entityId = QStringLiteral("s1"),
                      .payload = Json{{"title", "kept"}}});
    fixture.stagePage(events, QStringLiteral("p1"), QString());
    EXPECT_EQ(fixture.applyError(std::nullopt, QStringLiteral("snap"), 2, QStringLiteral("tok-2")), std::nullopt);

    EXPECT_EQ(fixture.cursor(), jsonFixture(R"({"opaque_token":"tok-2","last_applied_seq":2,
                                                "snapshot_id":"snap","snapshot_state":"ready"})"));
    EXPECT_EQ(Json(queryRows(fixture.db(), QStringLiteral("SELECT message_id, status FROM messages ORDER BY message_id"))),
              jsonFixture(R"([{"message_id":"local_failed","status":"failed"},
                             {"message_id":"local_queued","status":"queued_local"},
                             {"message_id":"snap-m1","status":"committed"},
                             {"message_id":"snap-m2","status":"committed"}])"));
    // s0 had message 3 alone, which the snapshot lacks, so the session is marked deleted. s1 gets
    // its title and revision from the upsert, and s2 is there for message 2 with default values.
    // s7 is marked too, but its row has to stay, since the unsent messages still refer to it.
    EXPECT_EQ(Json(queryRows(fixture.db(), QStringLiteral("SELECT session_id, title, deleted, revision FROM sessions "
                                                          "ORDER BY session_id"))),
              jsonFixture(R"([{"session_id":"s0","title":"","deleted":1,"revision":0},
                             {"session_id":"s1","title":"kept","deleted":0,"revision":1},
                             {"session_id":"s2","title":"","deleted":0,"revision":0},
                             {"session_id":"s7","title":"","deleted":1,"revision":0}])"));
    // The record of handled events is emptied with the swap. Sequence 3 was applied before it and
    // has to be accepted a second time, now that the cursor stands at 2.
    EXPECT_EQ(queryInteger(fixture.db(), QStringLiteral("SELECT count(*) FROM processed_events")), 0);

    // The next pull continues after the snapshot's sequence.
    EXPECT_EQ(waitForTask(fixture.database().applySyncBatch(syncBatch(snapshotMessages(3, 1)))).throughSeq, 3);
}

TEST(AccountSnapshot, StagingKeepsItsOrder)
{
    SnapshotFixture fixture;
    fixture.begin(QStringLiteral("snap"), 300, QStringLiteral("after-snap"));
    fixture.stagePage(snapshotMessages(1, 2), QStringLiteral("p1"), QStringLiteral("p2"));

    // The cases run in this order on one stage that waits for p2. Each must fail without touching
    // it, since afterwards the stage still has to hold its two events.
    const struct {
        const char *name;
        std::function<std::optional<QString>()> step;
        const char *error;
    } cases[] = {
        {"a page other than the next",
         [&] { return waitForError(fixture.database().stageSnapshotPage({}, QString(), QStringLiteral("p1"),
                                                                         QStringLiteral("snap"))); },
         "SyncBatchValidationException: snapshot stage page is out of order"},
        {"a page of another snapshot",
         [&] { return waitForError(fixture.database().stageSnapshotPage({}, QString(), QStringLiteral("p2"),
                                                                         QStringLiteral("other"))); },
         "SyncBatchValidationException: snapshot stage page is out of order"},
        {"apply before the last page", [&] { return fixture.applyError(std::nullopt); },
         "SyncBatchValidationException: snapshot stage identity is incomplete"},
        {"a negative cursor",
         [&] { return waitForError(fixture.database().beginOrResumeSnapshotStage(
                   QStringLiteral("snap"), -1, QStringLiteral("n"), QStringLiteral("p"))); },
         "invalid snapshot cursor"},
        {"a blank page token",
         [&] { return waitForError(fixture.database().beginOrResumeSnapshotStage(
                   QStringLiteral("snap"), 1, QStringLiteral("n"), QStringLiteral(" "))); },
         "initialPageToken: must not be empty"},
        {"apply of a snapshot never begun", [&] { return fixture.applyError(std::nullopt, QStringLiteral("other")); },
         "SyncBatchValidationException: snapshot stage is missing"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.step(), QString::fromLatin1(c.error)) << c.name;

    // The same handle resumes; another cursor discards every staged event.
    EXPECT_EQ(fixture.begin(QStringLiteral("snap"), 300, QStringLiteral("after-snap")).entityCount, 2);
    // The next token is part of a stage's identity. Id and sequence match here, yet the two staged
    // events are dropped, because the snapshot would now continue from another cursor.
    EXPECT_EQ(fixture.begin(QStringLiteral("snap"), 300, QStringLiteral("another")).entityCount, 0);
    EXPECT_EQ(queryInteger(fixture.db(), QStringLiteral("SELECT count(*) FROM snapshot_staging_events")), 0);
}

// Staging takes both events; the refusal comes when they are prepared. The first has account
// sequence 11 in a snapshot that reaches 5.
TEST(AccountSnapshot, PreparationRefusesEventsPastTheSnapshotAndUnknownRequiredTypes)
{
    const struct {
        EventSpec event;
        const char *error;
    } cases[] = {
        {snapshotMessages(1, 1, 10).front(), "SyncBatchValidationException: invalid snapshot event"},
        {{.type = QStringLiteral("future.thing"), .seq = 1, .entityId = QStringLiteral("f"), .payload = Json::object()},
         "Unsupported required sync event: future.thing"},
    };
    for (const auto &c : cases) {
        SnapshotFixture fixture;
        fixture.begin(QStringLiteral("snap"), 5, QStringLiteral("after-snap"));
        fixture.stagePage({c.event}, QStringLiteral("p1"), QString());
        EXPECT_EQ(fixture.applyError(std::nullopt, QStringLiteral("snap"), 5), QString::fromLatin1(c.error));
        EXPECT_EQ(json::integer(fixture.stageRow(), "applied_ordinal"), 0);
    }
}

// The swap must not wait while its transaction is open; a text hook that
// waits once (its key still loading) makes it start again.
TEST(AccountSnapshot, TheSwapStartsAgainAfterATextHookThatWaited)
{
    SnapshotFixture fixture;
    fixture.begin(QStringLiteral("snap2"), 3, QStringLiteral("after-snap2"));
    fixture.stagePage(snapshotMessages(1, 3), QStringLiteral("p1"), QString(), QStringLiteral("snap2"));
    // A budget that prepares the three events and stops the swap.
    EXPECT_EQ(waitForError(fixture.database().applyStagedSnapshot(fixture.clock.nowUtc().plus(4ms),
                                                                   QStringLiteral("after-snap2"),
                                                                   QStringLiteral("snap2"), 3)),
              QStringLiteral("account sync time budget exhausted"));
    // Three of the four milliseconds went into preparation and the swap got the last one. With the
    // three events prepared, the next call begins directly with the swap, and that is where the
    // gate catches it.
    EXPECT_EQ(json::integer(fixture.stageRow(), "applied_ordinal"), 3);
    const Completer<void> key;
    fixture.gate = key;
    auto swapping = startTask(fixture.database().applyStagedSnapshot(std::nullopt, QStringLiteral("after-snap2"),
                                                                      QStringLiteral("snap2"), 3));
    ASSERT_TRUE(waitUntil([&] { return fixture.waits == 1; }));
    EXPECT_FALSE(swapping->done);
    // The connection is free while the hook waits.
    waitForTask(fixture.database().enqueueUserMessage(userMessage(QStringLiteral("s9"), QStringLiteral("c9"), 1)));
    key.complete();
    ASSERT_TRUE(waitUntil([&] { return swapping->done; }));
    EXPECT_FALSE(swapping->error) << errorMessage(swapping->error).toStdString();
    EXPECT_EQ(fixture.cursor(), jsonFixture(R"({"opaque_token":"after-snap2","last_applied_seq":3,
                                                "snapshot_id":"snap2","snapshot_state":"ready"})"));
    // The message queued during the wait must survive, so the repeated swap has to work on the
    // tables as they are then and not as it first found them.
    EXPECT_EQ(queryInteger(fixture.db(), QStringLiteral("SELECT count(*) FROM messages WHERE status = 'queued_local'")),
              1);
}

// A cursor left "applying" whose stage is gone or was never completed would
// stop every pass with the same failure; it asks for a fresh snapshot
// instead.
TEST(AccountSnapshot, AnApplyingStateWithoutItsStageHealsToRequired)
{
    // The cursor says 'applying' for snap in each case. That state may stay when a complete stage
    // of the same id exists; with no stage, half a stage or a stage of another id, the apply could
    // not finish.
    const struct {
        const char *name;
        std::function<void(SnapshotFixture &)> arrange;
        bool heals;
    } cases[] = {
        {"no stage", [](SnapshotFixture &) {}, true},
        {"a stage still downloading",
         [](SnapshotFixture &f) {
             f.begin(QStringLiteral("snap"), 2, QStringLiteral("n"));
             f.stagePage(snapshotMessages(1, 1), QStringLiteral("p1"), QStringLiteral("p2"));
         },
         true},
        {"the complete stage of another snapshot",
         [](SnapshotFixture &f) {
             f.begin(QStringLiteral("other"), 2, QStringLiteral("n"));
             f.stagePage(snapshotMessages(1, 1), QStringLiteral("p1"), QString(), QStringLiteral("other"));
         },
         true},
        {"its complete stage",
         [](SnapshotFixture &f) {
             f.begin(QStringLiteral("snap"), 2, QStringLiteral("n"));
             f.stagePage(snapshotMessages(1, 1), QStringLiteral("p1"), QString());
         },
         false},
    };
    for (const auto &c : cases) {
        SnapshotFixture fixture;
        c.arrange(fixture);
        // Set after arrange, so it overrides whatever state begin() and staging may have written.
        // It needs the sync_state row to exist already.
        fixture.db().exec("UPDATE sync_state SET snapshot_state = 'applying', snapshot_id = 'snap'");
        EXPECT_EQ(waitForTask(fixture.database().requireSnapshotWhenApplyLostItsStage()), c.heals) << c.name;
        EXPECT_EQ(json::text(fixture.cursor(), "snapshot_state"),
                  c.heals ? QStringLiteral("required") : QStringLiteral("applying"))
            << c.name;
        // The result tells whether this call changed the state. A second call finds 'required' or
        // the intact stage and has nothing to do.
        EXPECT_FALSE(waitForTask(fixture.database().requireSnapshotWhenApplyLostItsStage())) << c.name;
    }
}

// --- handles and pages ---

struct HandleCase {
    const char *name;
    const char *handle;
    // Here nullopt stands for no expected sequence, just as an empty expectedToken stands for no
    // expected cursor.
    std::optional<qint64> expectedSeq;
    const char *expectedToken;
    bool valid;

    friend void PrintTo(const HandleCase &c, std::ostream *out) { *out << c.name; }
};

class SnapshotHandleParse : public ::testing::TestWithParam<HandleCase> {};

TEST_P(SnapshotHandleParse, RefusesAnIncompleteOrUnexpectedHandle)
{
    const HandleCase &c = GetParam();
    const Json handle = jsonFixture(c.handle);
    if (c.valid) {
        // The valid cases describe the same snapshot: " snap " is trimmed, and the sequence "7"
        // given as text is read as a number.
        const SnapshotHandle parsed = SnapshotHandle::fromJson(handle, c.expectedSeq, QString::fromLatin1(c.expectedToken));
        EXPECT_EQ(parsed.throughSeq, 7);
        EXPECT_EQ(parsed.snapshotId, QStringLiteral("snap"));
        return;
    }
    try {
        SnapshotHandle::fromJson(handle, c.expectedSeq, QString::fromLatin1(c.expectedToken));
        // Without this, a handle that parses although it should be refused would pass the test
        // silently.
        ADD_FAILURE() << "parsed";
    } catch (const FormatError &error) {
        EXPECT_EQ(error.message(), QStringLiteral("snapshot handle is incomplete"));
    }
}

// The last two handles are complete in themselves. They are refused because the sequence 7 differs
// from the expected 8, and the cursor n from the expected m.
INSTANTIATE_TEST_SUITE_P(
    Cases, SnapshotHandleParse,
    ::testing::Values(
        HandleCase{"complete", R"({"snapshot_id":" snap ","through_seq":7,"page_token":"p","next_token":"n"})",
                   std::nullopt, "", true},
        HandleCase{"sequence as text", R"({"snapshot_id":"snap","through_seq":"7","page_token":"p","next_token":"n"})",
                   7, "n", true},
        HandleCase{"no sequence", R"({"snapshot_id":"snap","page_token":"p","next_token":"n"})", std::nullopt, "",
                   false},
        HandleCase{"fractional sequence",
                   R"({"snapshot_id":"snap","through_seq":7.5,"page_token":"p","next_token":"n"})", std::nullopt, "",
                   false},
        HandleCase{"negative sequence", R"({"snapshot_id":"snap","through_seq":-1,"page_token":"p","next_token":"n"})",
                   std::nullopt, "", false},
        HandleCase{"blank page token", R"({"snapshot_id":"snap","through_seq":7,"page_token":" ","next_token":"n"})",
                   std::nullopt, "", false},
        HandleCase{"another sequence than the batch's",
                   R"({"snapshot_id":"snap","through_seq":7,"page_token":"p","next_token":"n"})", 8, "", false},
        HandleCase{"another cursor than the batch's",
                   R"({"snapshot_id":"snap","through_seq":7,"page_token":"p","next_token":"n"})", 7, "m", false}));

namespace {

// The digest is taken over the page with page_sha256 empty and then written into that field, so
// the field has to be blank while hashing. Id and through_seq match kHandle, which leaves a case
// to change just what it wants refused.
Json pageJson(const std::vector<Json> &entities, bool hasMore, const char *nextPageToken)
{
    Json page = Json::object();
    page["snapshot_id"] = "snap";
    page["through_seq"] = 300;
    page["page_sha256"] = "";
    page["entities"] = entities;
    page["has_more"] = hasMore;
    page["next_page_token"] = nextPageToken;
    page["page_sha256"] = json::fromString(AccountSyncEvent::canonicalSha256(page));
    return page;
}

// Needed after a change to a finished page. Blanking comes first, or the old digest would be
// hashed into the new one.
void reseal(Json &page)
{
    page["page_sha256"] = "";
    page["page_sha256"] = json::fromString(AccountSyncEvent::canonicalSha256(page));
}

struct PageCase {
    const char *name;
    std::function<Json()> page;
    // Replaces the body when set.
    const char *rawBody;
    bool wrongHeader;
    qint64 staged;
    // The expected message, or "(valid)" for a page that must parse.
    const char *error;

    friend void PrintTo(const PageCase &c, std::ostream *out) { *out << c.name; }
};

const SnapshotHandle kHandle{QStringLiteral("snap"), 300, QStringLiteral("p1"), QStringLiteral("after-snap")};

} // namespace

class SnapshotPageIntegrity : public ::testing::TestWithParam<PageCase> {};

TEST_P(SnapshotPageIntegrity, ChecksInOrder)
{
    const PageCase &c = GetParam();
    const QByteArray body = c.rawBody ? QByteArray(c.rawBody) : json::dump(c.page());
    // The header covers the raw bytes as sent, while page_sha256 covers the canonical JSON. They
    // are two checks, and a case can break one and satisfy the other.
    const QString header = c.wrongHeader ? sha256Hex("other") : sha256Hex(body);
    try {
        const SnapshotPage page = SnapshotPage::parse(body, header, kHandle, c.staged, QStringLiteral("p1"));
        EXPECT_EQ(QString::fromLatin1(c.error), QStringLiteral("(valid)"));
        EXPECT_EQ(page.entities.size(), 2u);
    } catch (const AppError &error) {
        EXPECT_EQ(error.message(), QString::fromLatin1(c.error));
    }
}

// Some cases sit just past a limit: 199,999 stored entities and two more make 200,001, and 201
// entities are too many for one page. has_more and next_page_token must agree: a token without
// more pages is refused, and so is more without a token, a blank one counting as none. The token
// p1 is refused because it names the page being parsed.
INSTANTIATE_TEST_SUITE_P(
    Cases, SnapshotPageIntegrity,
    ::testing::Values(
        PageCase{"valid", [] { return pageJson({syncEventJson(snapshotMessages(1, 1)[0]), syncEventJson(snapshotMessages(2, 1)[0])}, true, "p2"); },
                 nullptr, false, 0, "(valid)"},
        PageCase{"header of other bytes", [] { return pageJson({}, false, ""); }, nullptr, true, 0,
                 "SyncBatchValidationException: snapshot content SHA-256 mismatch"},
        PageCase{"not an object", nullptr, "[1]", false, 0, "snapshot page must be an object"},
        PageCase{"not UTF-8", nullptr, "{\"a\":\"\xff\"}", false, 0, "snapshot page must be an object"},
        PageCase{"another snapshot",
                 [] {
                     Json page = pageJson({}, false, "");
                     page["snapshot_id"] = "other";
                     // Resealed so that the identity is the one thing wrong with the page.
                     reseal(page);
                     return page;
                 },
                 nullptr, false, 0, "SyncBatchValidationException: snapshot page identity mismatch"},
        PageCase{"sequence as text",
                 [] {
                     Json page = pageJson({syncEventJson(snapshotMessages(1, 1)[0]), syncEventJson(snapshotMessages(2, 1)[0])},
                                          false, "");
                     page["through_seq"] = "300";
                     reseal(page);
                     return page;
                 },
                 nullptr, false, 0, "(valid)"},
        PageCase{"page digest of another page",
                 [] {
                     Json page = pageJson({}, false, "");
                     // Added after sealing and not resealed. The header is computed from the final
                     // body and fits, so it is the page digest that catches the change.
                     page["extra"] = 1;
                     return page;
                 },
                 nullptr, false, 0, "SyncBatchValidationException: snapshot page SHA-256 mismatch"},
        PageCase{"201 entities",
                 [] { return pageJson(std::vector<Json>(201, syncEventJson(snapshotMessages(1, 1)[0])), false, ""); },
                 nullptr, false, 0, "snapshot entities are invalid"},
        PageCase{"an entity not an object", [] { return pageJson({Json(1)}, false, ""); }, nullptr, false, 0,
                 "snapshot entity must be an object"},
        PageCase{"past the entity limit",
                 [] { return pageJson({syncEventJson(snapshotMessages(1, 1)[0]), syncEventJson(snapshotMessages(2, 1)[0])}, true, "p2"); },
                 nullptr, false, 199'999, "SyncBatchValidationException: snapshot exceeded the entity limit"},
        PageCase{"a next page without more", [] { return pageJson({}, false, "p2"); }, nullptr, false, 0,
                 "snapshot page continuation is invalid"},
        PageCase{"more without a next page", [] { return pageJson({}, true, " "); }, nullptr, false, 0,
                 "snapshot page continuation is invalid"},
        PageCase{"the same page again", [] { return pageJson({}, true, "p1"); }, nullptr, false, 0,
                 "SyncBatchValidationException: snapshot page continuation did not advance"}));

TEST(SnapshotPageChain, ARepeatedTokenOrTooManyPagesStopTheDownload)
{
    SnapshotPageChain chain;
    // The second argument is the number of pages already staged. It is passed in and not counted
    // by the chain, so a resumed download can keep its true total.
    chain.beforeFetch(QStringLiteral("p1"), 0);
    chain.beforeFetch(QStringLiteral("p2"), 1);
    const auto errorOf = [&](const QString &token, qint64 staged) -> QString {
        try {
            chain.beforeFetch(token, staged);
        } catch (const SyncBatchValidationException &error) {
            return error.reason();
        }
        return QStringLiteral("(fetched)");
    };
    // p1 is two tokens back, so the chain has to remember earlier tokens and not just the last
    // one. A loop over several pages is caught this way.
    EXPECT_EQ(errorOf(QStringLiteral("p1"), 2), QStringLiteral("snapshot page continuation did not advance"));
    // With 4,999 pages staged one more may be fetched; with 5,000 the limit is reached.
    EXPECT_EQ(errorOf(QStringLiteral("p3"), 4999), QStringLiteral("(fetched)"));
    EXPECT_EQ(errorOf(QStringLiteral("p4"), 5000), QStringLiteral("snapshot exceeded the page limit"));
}
