/*
 * Feeds batches of sync events to an account's local database and checks the rows, the stored
 * cursor and the errors that result. Tests describe events as EventSpec values, send them through
 * apply() or applyError() of ApplyFixture, and then read the tables with plain SQL. The first
 * tests treat the batch as a unit: replay, sequence gaps, rollback, token. A parameterized table
 * then pins how columns merge when events for one entity arrive in turn, and the last tests cover
 * optimistic messages and local paths. The sequence stored by one batch decides which numbers the
 * next may carry: already applied events again, or new ones starting at stored plus one.
 */
#include "services/account_sync/account_local_database.h"

#include "core/sqlite_database.h"
#include "services/account_sync/account_database_fixture.h"
#include "services/account_sync/sync_apply_errors.h"
#include "support/sync_event_fixture.h"
#include "services/desktop/runtime_paths.h"
#include "support/event_loop.h"
#include "support/json_fixture.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>

#include <ostream>

#include <nlohmann/json.hpp>

namespace {

// Stands in for the text protection hook. The visible prefix lets an expected value show whether a
// column went through the hook: "third" is stored as "sealed:third". The text is taken by value so
// that the coroutine owns its copy.
QCoro::Task<QString> markSealed(QString text)
{
    co_return QStringLiteral("sealed:") + text;
}

class ApplyFixture : public AccountDatabaseFixture {
public:
    // The options go to the base constructor, which creates the database with the hook already in
    // place.
    ApplyFixture()
        : AccountDatabaseFixture(sealingHooks())
    {
    }

    // Static because it runs before the base class is constructed, when no member function of the
    // object may be called yet.
    static AccountLocalDatabase::Options sealingHooks()
    {
        AccountLocalDatabase::Options options;
        options.protectText = markSealed;
        return options;
    }

    // Waits for the batch to finish, so a test can read the tables on its next line. Tests that
    // check the cursor pass a token of their own; the others share the default.
    SyncApplyResult apply(const std::vector<EventSpec> &events, const QString &nextToken = QStringLiteral("next"))
    {
        return waitForTask(database().applySyncBatch(syncBatch(events, nextToken)));
    }

    // The error text of a batch that is meant to fail. An optional without a value equals no
    // string, so comparing the result with a message also demands that there was an error.
    std::optional<QString> applyError(const std::vector<EventSpec> &events)
    {
        return waitForError(database().applySyncBatch(syncBatch(events)));
    }

    // Fetches the handle from the database under test at first use and keeps it. It is not renewed
    // by reopenInstance(), so a test that replaces the instance must not go on reading through it.
    SqliteDatabase &db()
    {
        if (!m_db)
            m_db = waitForTask(database().db());
        return *m_db;
    }

    std::vector<Json> rows(const QString &sql) { return queryRows(db(), sql); }

    // Token and sequence are read together because they must move together: a token is only
    // meaningful for the sequence it was stored with.
    Json cursor() { return queryRow(db(), QStringLiteral("SELECT opaque_token, last_applied_seq FROM sync_state")); }

    // Every table but the cursor's time of change and the ledger's time of
    // applying, which a repeated batch may move.
    Json contents()
    {
        // Only sync_state.updated_at is removed here. The other columns that databaseContents()
        // returns, the ledger's included, take part in the comparison, so a row that is written
        // again with a new time shows up as a difference.
        Json all = databaseContents(path());
        for (Json &row : all["sync_state"])
            row.erase("updated_at");
        return all;
    }

private:
    // As a member of the derived class it is released before the base class destroys the database
    // and the connection pool.
    std::shared_ptr<SqliteDatabase> m_db;
};

// A message event in session "s1". No event id is given, so the default derived from the sequence
// applies, such as "ev-4" for sequence 4; the rollback cases rely on that form.
EventSpec messageSpec(qint64 seq, const char *id, const char *payload, qint64 revision = 1)
{
    return {.type = QStringLiteral("message.upsert"), .seq = seq, .entityId = QString::fromLatin1(id),
            .payload = jsonFixture(payload), .sessionId = QStringLiteral("s1"), .revision = revision};
}

// The same for any event type, also in session "s1". For session and read state events the entity
// is the session itself, so those callers pass "s1" as the entity too.
EventSpec eventSpec(const char *type, qint64 seq, const char *entity, const char *payload, qint64 revision = 1)
{
    return {.type = QString::fromLatin1(type), .seq = seq, .entityId = QString::fromLatin1(entity),
            .payload = jsonFixture(payload), .sessionId = QStringLiteral("s1"), .revision = revision};
}

} // namespace

// The three events write to different tables, so the comparison covers messages, turns and read
// marks as well as the ledger and the cursor.
TEST(AccountSyncApply, TheSameBatchTwiceChangesNothing)
{
    ApplyFixture fixture;
    const std::vector<EventSpec> events{
        messageSpec(1, "m1", R"({"content":"hello","message_seq":1})"),
        eventSpec("turn.upsert", 2, "t1", R"({"state":"running","state_seq":1})"),
        eventSpec("read_state.upsert", 3, "s1", R"({"read_through_seq":1})"),
    };
    EXPECT_EQ(fixture.apply(events, QStringLiteral("tok-3")).throughSeq, 3);
    const Json first = fixture.contents();
    // Without this step a replay that rewrote its rows would store the same times as before and go
    // unnoticed.
    fixture.clock.advance(5s);
    EXPECT_EQ(fixture.apply(events, QStringLiteral("tok-3")).throughSeq, 3);
    EXPECT_EQ(fixture.contents(), first);
    EXPECT_EQ(json::text(fixture.cursor(), "opaque_token"), QStringLiteral("tok-3"));
}

// The second batch overlaps the first: with 3 stored, events 1 to 3 are replays and only 4 and 5
// are new.
TEST(AccountSyncApply, AppliesOnlyTheEventsPastTheStoredSequence)
{
    ApplyFixture fixture;
    std::vector<EventSpec> events;
    // The character pointer belongs to a temporary that lives until the end of the statement,
    // which is enough because messageSpec() copies it into a QString.
    for (int seq = 1; seq <= 5; ++seq)
        events.push_back(messageSpec(seq, QStringLiteral("m%1").arg(seq).toLatin1().constData(),
                                 R"({"content":"x"})"));
    fixture.apply({events.begin(), events.begin() + 3});
    // The third message changed locally since: a replay must not write it
    // again.
    fixture.db().exec("UPDATE messages SET body_cipher = 'kept' WHERE message_id = 'm3'");
    EXPECT_EQ(fixture.apply(events).throughSeq, 5);
    EXPECT_EQ(queryText(fixture.db(), QStringLiteral("SELECT body_cipher FROM messages WHERE message_id = 'm3'")),
              QStringLiteral("kept"));
    // Five ledger rows for eight delivered events: the three replays are not recorded a second
    // time.
    EXPECT_EQ(queryInteger(fixture.db(), QStringLiteral("SELECT count(*) FROM processed_events")), 5);
    EXPECT_EQ(queryInteger(fixture.db(), QStringLiteral("SELECT count(*) FROM messages")), 5);
}

// Ten events are applied first, so in each case 11 is the next valid sequence. Most cases put a
// valid message 11 in the batch beside the faulty event, which gives the rollback something to
// undo if it was already written.
TEST(AccountSyncApply, FailuresRollTheWholeBatchBack)
{
    ApplyFixture fixture;
    std::vector<EventSpec> first;
    for (int seq = 1; seq <= 10; ++seq)
        first.push_back(eventSpec("read_state.upsert", seq, "s1", R"({"read_through_seq":1})"));
    fixture.apply(first, QStringLiteral("tok-10"));
    const Json before = fixture.contents();

    // In "gap" the batch starts at 12 while 10 is stored. The replay case sends sequence 10 again
    // with read_through_seq 2 where 1 was committed. The two id cases reuse "ev-4", which is in
    // the ledger, and "ev-11", which belongs to the event just before in the same batch. The blank
    // session is a single space, which counts as empty.
    const struct {
        const char *name;
        std::vector<EventSpec> batch;
        // Compared as a whole, so rewording an error in the code means changing it here as well.
        const char *error;
    } cases[] = {
        {"gap", {messageSpec(12, "m12", "{}")},
         "SyncBatchValidationException: account sequence gap: expected 11, got 12"},
        {"replay of another event",
         {eventSpec("read_state.upsert", 10, "s1", R"({"read_through_seq":2})"), messageSpec(11, "m11", "{}")},
         "SyncBatchValidationException: replayed event does not match the committed event"},
        {"unknown required type",
         {messageSpec(11, "m11", "{}"), eventSpec("future.thing", 12, "f", "{}")},
         "Unsupported required sync event: future.thing"},
        {"new event under an applied id",
         {messageSpec(11, "m11", "{}"), EventSpec{.type = QStringLiteral("message.upsert"), .seq = 12,
                                              .entityId = QStringLiteral("m12"), .sessionId = QStringLiteral("s1"),
                                              .eventId = QStringLiteral("ev-4")}},
         "SyncBatchValidationException: new event reuses an applied event id"},
        {"one id for two new events",
         {messageSpec(11, "m11", "{}"), EventSpec{.type = QStringLiteral("message.upsert"), .seq = 12,
                                              .entityId = QStringLiteral("m12"), .sessionId = QStringLiteral("s1"),
                                              .eventId = QStringLiteral("ev-11")}},
         "SyncBatchValidationException: new event reuses an applied event id"},
        {"blank session",
         {messageSpec(11, "m11", "{}"), EventSpec{.type = QStringLiteral("turn.upsert"), .seq = 12,
                                              .entityId = QStringLiteral("t1"),
                                              .payload = jsonFixture(R"({"session_id":" "})")}},
         "event.sessionId: must not be empty"},
    };
    // The cases share one fixture, which works only because a failed batch leaves nothing behind.
    // If one did leave a change, the cases after it would start from a wrong state and fail too.
    for (const auto &c : cases) {
        EXPECT_EQ(fixture.applyError(c.batch), QString::fromLatin1(c.error)) << c.name;
        EXPECT_EQ(fixture.contents(), before) << c.name;
    }

}

// The skipped event must still use up its sequence. If 1 were not counted, message 2 would be
// refused as a gap.
TEST(AccountSyncApply, AnUnrequiredUnknownTypeIsSkippedButCounted)
{
    ApplyFixture fixture;
    EventSpec unknown = eventSpec("future.thing", 1, "f", "{}");
    // With the flag left at its default, the same type fails the batch, as the rollback cases
    // show.
    unknown.required = false;
    EXPECT_EQ(fixture.apply({unknown, messageSpec(2, "m2", "{}")}).throughSeq, 2);
    EXPECT_EQ(queryText(fixture.db(), QStringLiteral("SELECT event_type FROM processed_events WHERE account_seq = 1")),
              QStringLiteral("future.thing"));
}

// The late batch ends at 1 while 2 is stored. It is accepted as a replay, reports 2 rather than
// its own end, and its older token is dropped; storing "tok-1" would pair an old token with a
// newer sequence.
TEST(AccountSyncApply, ADelayedBatchNeverRewindsTheToken)
{
    ApplyFixture fixture;
    fixture.apply({messageSpec(1, "m1", "{}"), messageSpec(2, "m2", "{}")}, QStringLiteral("tok-2"));
    EXPECT_EQ(fixture.apply({messageSpec(1, "m1", "{}")}, QStringLiteral("tok-1")).throughSeq, 2);
    EXPECT_EQ(fixture.cursor(), jsonFixture(R"({"opaque_token":"tok-2","last_applied_seq":2})"));
}

TEST(AccountSyncApply, AResetBatchIsRefusedBeforeAnythingIsWritten)
{
    ApplyFixture fixture;
    // Built as JSON so that the flag can be changed before parsing. The batch is resealed after
    // the edit, and the expected text ties the refusal to the flag rather than to altered
    // contents.
    Json batch = syncBatchJson({syncEventJson(messageSpec(1, "m1", "{}"))});
    batch["reset_required"] = true;
    resealBatchJson(batch);
    EXPECT_EQ(waitForError(fixture.database().applySyncBatch(AccountSyncBatch::fromJson(batch))),
              QStringLiteral("The server requires a snapshot reset"));
    EXPECT_EQ(queryInteger(fixture.db(), QStringLiteral("SELECT count(*) FROM messages")), 0);
}

// --- the column rules ---

struct ConflictCase {
    // Describes the rule under test and is what a failing case prints.
    const char *name;
    // Applied one batch after the other.
    std::vector<std::vector<EventSpec>> batches;
    // Queries that can return several rows need an ORDER BY, since the rows are compared as an
    // array, in order.
    const char *query;
    // A JSON array with one object per row, keyed by column name or alias. Columns that hold JSON
    // are compared as text, hence the escaped quotes and the fixed key order inside them.
    const char *expected;

    // GoogleTest finds this by argument lookup and prints the name; without it a failure would
    // show the raw bytes of the struct.
    friend void PrintTo(const ConflictCase &c, std::ostream *out) { *out << c.name; }
};

class AccountSyncConflictRules : public ::testing::TestWithParam<ConflictCase> {};

// Applies the batches of one case in order to a new database, then compares the result of a single
// query.
TEST_P(AccountSyncConflictRules, KeepTheNewerValue)
{
    ApplyFixture fixture;
    for (const std::vector<EventSpec> &batch : GetParam().batches) {
        // Cases leave the sequence at 0 and are numbered here. In a new file the first event
        // becomes 1; after a batch of three events the next batch starts at 4. This keeps the
        // cases free of gaps, so only revisions and state numbers decide which value wins.
        const qint64 through = queryInteger(fixture.db(), QStringLiteral("SELECT last_applied_seq FROM sync_state"));
        // The parameter is const, so the numbers go into a copy.
        std::vector<EventSpec> numbered = batch;
        for (std::size_t i = 0; i < numbered.size(); ++i)
            numbered[i].seq = through + qint64(i) + 1;
        fixture.apply(numbered);
    }
    EXPECT_EQ(Json(fixture.rows(QString::fromLatin1(GetParam().query))), jsonFixture(GetParam().expected));
}

// Columns of one row can follow different rules. Message revision 2 after 3 leaves body and
// message_seq 1 alone, yet raises the session's last_message_seq to 4 and replaces its preview.
// Read marks 10, 7, 8 stay at 10, while the unread count goes 2, ignores 5 from revision 1, and
// takes 0 from revision 3. A file message's client id is "attachment:" plus the trimmed file id,
// or the message id when there is none, and an existing prefix is not doubled. ISO times become
// milliseconds since the epoch.
INSTANTIATE_TEST_SUITE_P(
    Cases, AccountSyncConflictRules,
    ::testing::Values(
        ConflictCase{"an older message revision leaves the row but moves the session's newest message",
                     {{messageSpec(0, "m1", R"({"content":"third","message_seq":1})", 3)},
                      {messageSpec(0, "m1", R"({"content":"second","message_seq":4})", 2)}},
                     "SELECT m.body_cipher, m.message_seq, s.last_message_seq, s.last_message_preview_cipher "
                     "FROM messages m JOIN sessions s USING (session_id)",
                     R"([{"body_cipher":"sealed:third","message_seq":1,"last_message_seq":4,
                          "last_message_preview_cipher":"sealed:second"}])"},
        ConflictCase{"a message keeps its sequence and ids when the update has none",
                     {{messageSpec(0, "m1", R"({"message_seq":2,"client_message_id":"c1","turn_id":"t1"})")},
                      {messageSpec(0, "m1", R"({"status":"done","metadata":{"k":1}})", 2)}},
                     "SELECT message_seq, client_message_id, turn_id, status, metadata_json, sender FROM messages",
                     R"([{"message_seq":2,"client_message_id":"c1","turn_id":"t1","status":"done",
                          "metadata_json":"{\"k\":1}","sender":"assistant"}])"},
        ConflictCase{"a lower state_seq keeps the state yet takes the client turn and an empty final message",
                     {{eventSpec("turn.upsert", 0, "t1",
                             R"({"state":"running","state_seq":5,"kernel_type":"codex","client_turn_id":"a",
                                 "started_at":"2024-05-06T07:08:09Z"})")},
                      {eventSpec("turn.upsert", 0, "t1",
                             R"({"state":"queued","state_seq":3,"kernel_type":"devin","client_turn_id":"b",
                                 "final_message_id":"m9","started_at":5})")}},
                     "SELECT state, state_seq, kernel_type, client_turn_id, final_message_id, started_at FROM turns",
                     R"([{"state":"running","state_seq":5,"kernel_type":"codex","client_turn_id":"b",
                          "final_message_id":"m9","started_at":1714979289000}])"},
        ConflictCase{"read marks only grow; the unread count follows the newer revision",
                     {{eventSpec("read_state.upsert", 0, "s1",
                             R"({"read_through_seq":10,"latest_incoming_seq":12,"unread_count":2})", 2)},
                      {eventSpec("read_state.upsert", 0, "s1",
                             R"({"read_through_seq":7,"latest_incoming_seq":"13","unread_count":5})", 1)},
                      {eventSpec("read_state.upsert", 0, "s1", R"({"read_through_seq":8,"unread_count":0})", 3)}},
                     "SELECT read_through_seq, latest_incoming_seq, unread_count, revision FROM read_states",
                     R"([{"read_through_seq":10,"latest_incoming_seq":13,"unread_count":0,"revision":3}])"},
        ConflictCase{"a file message is keyed by its file id",
                     {{messageSpec(0, "m1", R"({"msg_type":" file ","file_id":" f1 ","client_message_id":"c1"})")},
                      {messageSpec(0, "m2", R"({"msg_type":"file","client_message_id":"c2"})")},
                      {messageSpec(0, "m3", R"({"msg_type":"file","file_id":"attachment:f3"})")}},
                     "SELECT message_id, client_message_id FROM messages ORDER BY message_id",
                     R"([{"message_id":"m1","client_message_id":"attachment:f1"},
                         {"message_id":"m2","client_message_id":"attachment:m2"},
                         {"message_id":"m3","client_message_id":"attachment:f3"}])"},
        ConflictCase{"a message names a placeholder session that its own event fills",
                     {{messageSpec(0, "m1", "{}")},
                      {eventSpec("session.upsert", 0, "s1", R"({"name":"Named","binding_kind":"device"})")}},
                     "SELECT title, binding_kind, deleted, revision FROM sessions",
                     R"([{"title":"Named","binding_kind":"device","deleted":0,"revision":1}])"},
        ConflictCase{"a deleted session stays deleted when its messages arrive",
                     {{eventSpec("session.deleted", 0, "s1", "{}", 2)}, {messageSpec(0, "m2", "{}")}},
                     "SELECT s.deleted, s.revision, m.deleted AS message_deleted FROM sessions s JOIN messages m "
                     "USING (session_id)",
                     R"([{"deleted":1,"revision":2,"message_deleted":0}])"},
        ConflictCase{"a session's preview is stored sealed and kept out of its metadata",
                     {{eventSpec("session.upsert", 0, "s1",
                             R"({"title":"T","last_message_preview_cipher":"secret","last_message_preview":"secret",
                                 "last_message_at":"2024-05-06T07:08:09.5Z","pinned":true})")}},
                     "SELECT last_message_preview_cipher, last_message_at, metadata_json FROM sessions",
                     R"([{"last_message_preview_cipher":"sealed:secret","last_message_at":1714979289500,
                          "metadata_json":"{\"last_message_at\":\"2024-05-06T07:08:09.5Z\",\"pinned\":true,\"title\":\"T\"}"}])"},
        ConflictCase{"an older agent profile is ignored",
                     {{eventSpec("agent_profile.upsert", 0, "s1", R"({"kernel_type":"codex","model_id":"a"})", 2)},
                      {eventSpec("agent_profile.upsert", 0, "s1", R"({"kernel":"devin","model":"b"})", 1)}},
                     "SELECT kernel, model, revision FROM agent_profiles",
                     R"([{"kernel":"codex","model":"a","revision":2}])"},
        ConflictCase{"a skill installation without fields is enabled and keeps its payload as metadata",
                     {{eventSpec("skill_installation.upsert", 0, "k1", R"({"source":"store"})")},
                      {eventSpec("skill_installation.upsert", 0, "k2", R"({"enabled":"0","metadata":{"v":2}})")}},
                     "SELECT skill_id, enabled, metadata_json FROM skill_installations ORDER BY skill_id",
                     R"([{"skill_id":"k1","enabled":1,"metadata_json":"{\"source\":\"store\"}"},
                         {"skill_id":"k2","enabled":0,"metadata_json":"{\"v\":2}"}])"},
        ConflictCase{"a reply rule's text is sealed; deletion is a tombstone",
                     {{eventSpec("reply_rule.upsert", 0, "r1", R"({"body":"be brief"})")},
                      {eventSpec("reply_rule.deleted", 0, "r1", R"({"body":"be brief"})", 2)}},
                     "SELECT scope, body_cipher, deleted FROM reply_rules",
                     R"([{"scope":"global","body_cipher":"sealed:be brief","deleted":1}])"},
        ConflictCase{"a device revocation is noted",
                     {{eventSpec("device.revoked", 0, "d1", "{}")}},
                     "SELECT key, value FROM local_meta WHERE key LIKE 'device_revoked:%'",
                     R"([{"key":"device_revoked:d1","value":"2024-05-06T07:08:09Z"}])"}));

// The enqueued turn leaves a local message row with client id "c1". The server's event must take
// over that row instead of adding a second one, or the user would see the message twice.
TEST(AccountSyncApply, TheServerCopyOfAnOptimisticMessageTakesItsRow)
{
    ApplyFixture fixture;
    waitForTask(fixture.database().enqueueUserMessage(userMessage(QStringLiteral("s1"), QStringLiteral("c1"), 100)));
    // The spaces around "c1" are deliberate: the id has to be trimmed before it is matched. The
    // payload has no status, so "committed" comes from applying the event.
    fixture.apply({messageSpec(1, "m1", R"({"client_message_id":" c1 ","sender":"user","content":"hi","message_seq":1,
                                       "body_id":"b1","byte_size":3})")});
    EXPECT_EQ(Json(fixture.rows(QStringLiteral("SELECT message_id, client_message_id, status, sender FROM messages"))),
              jsonFixture(R"([{"message_id":"m1","client_message_id":"c1","status":"committed","sender":"user"}])"));
    // The body row must point to the server's message id, not to the one the local row had before.
    EXPECT_EQ(queryText(fixture.db(), QStringLiteral("SELECT message_id FROM message_bodies")), QStringLiteral("m1"));
}

// A local path names a file on this device. A path that arrives in a sync
// payload is never stored, and whatever a column holds is only handed out
// when it lies in the application's data folder.
TEST(AccountSyncApply, LocalPathsFromTheServerAreNeverStoredOrHandedOut)
{
    ApplyFixture fixture;
    // Three kinds of event can bring a path: a message with a body id, an attachment and a message
    // body. Message "m2" is there for the body "b2" to belong to.
    fixture.apply({messageSpec(1, "m1", R"({"body_id":"b1","local_path":"/etc/passwd"})"), messageSpec(2, "m2", "{}"),
                   eventSpec("attachment.upsert", 3, "a1", R"({"message_id":"m1","local_path":"/etc/passwd"})"),
                   eventSpec("message_body.upsert", 4, "b2", R"({"message_id":"m2","local_path":"/etc/shadow"})")});
    EXPECT_EQ(queryInteger(fixture.db(), QStringLiteral("SELECT count(*) FROM attachments WHERE local_path != ''")), 0);
    EXPECT_EQ(queryInteger(fixture.db(), QStringLiteral("SELECT count(*) FROM message_bodies WHERE local_path != ''")), 0);

    // This device's own copies stay through later events.
    const QString dataFolder = fixture.database().dataFolder();
    // An assertion that ends the test, because the paths below are all built on this folder.
    ASSERT_EQ(dataFolder, RuntimePaths::dataDirIn(fixture.dir.path()));
    // No file is created under this name, so the reads below also show that a path can be handed
    // out without its file being present.
    const QString own = dataFolder + QStringLiteral("/files/a1.png");
    // There is no WHERE clause, so each row gets the path. Writing it with SQL bypasses the sync
    // code, which would not store a path from a payload.
    fixture.db().prepare("UPDATE attachments SET local_path = ?").bind(1, own).step();
    fixture.db().prepare("UPDATE message_bodies SET local_path = ?").bind(1, own).step();
    // The attachment event has a newer revision and so updates the row, but the local path must
    // survive even then.
    fixture.apply({eventSpec("attachment.upsert", 5, "a1", R"({"message_id":"m1","local_path":"/tmp/x"})", 2),
                   eventSpec("message_body.upsert", 6, "b2", R"({"message_id":"m2","local_path":"/tmp/x"})")});
    EXPECT_EQ(queryText(fixture.db(), QStringLiteral("SELECT local_path FROM attachments")), own);
    // Two bodies exist, "b1" from the message's body_id and "b2" from its own event. Both hold the
    // same path, so the order of concatenation does not matter.
    EXPECT_EQ(queryText(fixture.db(), QStringLiteral("SELECT group_concat(local_path) FROM message_bodies")),
              own + QLatin1Char(',') + own);

    ASSERT_TRUE(QDir().mkpath(dataFolder + QStringLiteral("/files")));
    const QString outside = fixture.dir.filePath(QStringLiteral("outside.txt"));
    QFile outsideFile(outside);
    ASSERT_TRUE(outsideFile.open(QIODevice::WriteOnly));
    outsideFile.close();
    // The link's own path lies inside the data folder but its target does not, so a check of the
    // path's text alone would let it through. The target file has to exist for the link to
    // resolve.
    ASSERT_TRUE(QFile::link(outside, dataFolder + QStringLiteral("/files/link")));
    // The second case shows that the cleaned path is returned, not the stored text. The "-sibling"
    // folder begins with the same characters as the data folder without lying in it, which a bare
    // prefix comparison would miss. A relative path is refused even though it names a file that
    // would be allowed in absolute form.
    const struct {
        QString stored;
        // An empty string means that the path was withheld; Qt treats null and empty strings as
        // equal here.
        QString handedOut;
    } reads[] = {
        {own, own},
        {dataFolder + QStringLiteral("/files/../files/a1.png"), own},
        {dataFolder + QStringLiteral("/../outside"), QString()},
        {dataFolder + QStringLiteral("-sibling/file"), QString()},
        {QStringLiteral("files/a1.png"), QString()},
        {QStringLiteral("/etc/passwd"), QString()},
        {dataFolder + QStringLiteral("/files/link"), QString()},
    };
    for (const auto &read : reads) {
        fixture.db().prepare("UPDATE attachments SET local_path = ?").bind(1, read.stored).step();
        const AccountMessagePage page = waitForTask(fixture.database().querySessionMessagePage(QStringLiteral("s1")));
        // A value that no case expects, so a page without the attachment's row fails instead of
        // passing for a withheld path.
        QString handedOut = QStringLiteral("(no attachment row)");
        for (const Json &row : page.rows) {
            if (json::text(row, "attachment_id") == QLatin1String("a1"))
                handedOut = json::text(row, "attachment_local_path");
        }
        EXPECT_EQ(handedOut, read.handedOut) << read.stored.toStdString();
    }
}
