/*
 * Tests the durable event queue against a real SQLite file: schema, sealing of payloads, queue
 * order, state changes and the rebinding of stored receipts. The test class joins googletest with
 * the shared fixture, which supplies the file, a clock the tests move by hand, the cipher and
 * direct access to rows and diagnostics. Tests drive the store through its asynchronous tasks,
 * waiting for each result, and then read the table past the store to see what was really written.
 * Stores with a foreign cipher write rows the main store cannot open, which brings out its
 * handling of unreadable payloads.
 */
#include "services/execution_host/agent_events/durable_agent_event_store.h"

#include "core/errors.h"
#include "core/sqlite_database.h"
#include "core/sha256.h"
#include "services/execution_host/execution_host_command_outcome.h"
#include "services/execution_host/agent_events/turn_finalization_protocol.h"

#include "support/agent_event_fixture.h"
#include "support/event_loop.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

// The two scopes differ only in the worker id at their end, which is enough to make them separate
// queues.
const QString kStoreScope = QStringLiteral("worker-finalize-v1:https://cloud|account:a|id:w1");
const QString kStoreOtherScope = QStringLiteral("worker-finalize-v1:https://cloud|account:a|id:w2");

class DurableAgentEventStoreTest : public ::testing::Test, public AgentEventFixture {
protected:
    void enqueue(const QString &eventId, const Json &payload, const QString &scope = kStoreScope,
                 const QString &session = QStringLiteral("s1"))
    {
        waitForTask(store->enqueue(eventId, payload, scope, session));
    }
    // Asks at the fixture's current time, so a test must advance the clock before a later retry
    // shows up. This is no plain read: an unreadable head is turned into a permanent failure on
    // the way.
    QStringList due(const QString &scope = kStoreScope)
    {
        QStringList ids;
        for (const DurableAgentEventJob &job : waitForTask(store->dueJobs(clock.now().millisecondsSinceEpoch(), scope)))
            ids << job.eventId;
        return ids;
    }

    // Base classes are built before members, so the fixture is ready when this initializer calls
    // makeStore().
    std::unique_ptr<DurableAgentEventStore> store = makeStore();
};

} // namespace

TEST_F(DurableAgentEventStoreTest, AFileOfTheFirstSchemaKeepsItsItemsAndFindsItsHeadByIndex)
{
    enqueue(QStringLiteral("e1"), sampleEvent(1), kStoreScope, QStringLiteral("s1"));
    enqueue(QStringLiteral("e2"), sampleEvent(2), kStoreScope, QStringLiteral("s1"));
    waitForTask(store->close());
    // The store is closed and destroyed before the file is changed behind its back, so the new one
    // has to find out the schema version for itself.
    store.reset();
    // The file as the first schema left it.
    execute("DROP INDEX durable_agent_events_live; PRAGMA user_version = 1");

    store = makeStore();
    // Both rows survive the upgrade in their old order: e1 is still the head, and e2 waits behind
    // it.
    EXPECT_EQ(due(), QStringList{QStringLiteral("e1")});
    SqliteDatabase db(databasePath());
    EXPECT_EQ(db.userVersion(), 2);
    SqliteStatement plan = db.prepare(
        "EXPLAIN QUERY PLAN SELECT MIN(queue_seq) FROM durable_agent_events"
        " WHERE scope_hash = 'x' AND state <> 'permanent_failure'");
    QStringList steps;
    // Column 3 of EXPLAIN QUERY PLAN is the readable text of a step, which names the index SQLite
    // picked.
    while (plan.step())
        steps << plan.columnText(3);
    // The head of a queue is looked up, not found by reading every row.
    EXPECT_TRUE(steps.join(u'\n').contains(QStringLiteral("durable_agent_events_live"))) << steps.join(u'\n').toStdString();
}

TEST_F(DurableAgentEventStoreTest, OpensTheFileInWalModeWithTheSchemaAndKeepsPayloadsSealed)
{
    EXPECT_EQ(DurableAgentEventStore::defaultDatabasePath(QStringLiteral("/data")),
              QStringLiteral("/data/Tovira/reliable_delivery/agent_events.db"));
    // The padded ids are stored trimmed; the row is looked up as "e1" below and its session reads
    // "s1".
    enqueue(QStringLiteral(" e1 "), sampleEvent(1), kStoreScope, QStringLiteral(" s1 "));

    SqliteDatabase db(databasePath());
    EXPECT_EQ(db.userVersion(), 2);
    // WAL mode is recorded in the database file itself, so this second connection sees what the
    // store set up.
    SqliteStatement mode = db.prepare("PRAGMA journal_mode");
    ASSERT_TRUE(mode.step());
    EXPECT_EQ(mode.columnText(0), QStringLiteral("wal"));
    for (const char *index : {"durable_agent_events_due", "durable_agent_events_live"}) {
        SqliteStatement found = db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?");
        found.bind(1, QString::fromLatin1(index));
        EXPECT_TRUE(found.step()) << index;
    }
    // The constraints are the table's own, not only the store's care.
    EXPECT_THROW(db.exec("UPDATE durable_agent_events SET state = 'done'"), SqliteError);
    // The copied row repeats the scope hash and event id of a stored one, and the table has to
    // refuse that pair even when the store is bypassed.
    EXPECT_THROW(db.exec("INSERT INTO durable_agent_events (scope_hash, event_id, session_id, payload, payload_hash,"
                         " created_at, updated_at) SELECT scope_hash, event_id, 's', 'p', 'h', 0, 0"
                         " FROM durable_agent_events"),
                 SqliteError);

    const auto stored = row(QStringLiteral("e1"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->scopeHash, sha256Hex(kStoreScope.toUtf8()));
    EXPECT_EQ(stored->sessionId, QStringLiteral("s1"));
    // The sealed text carries a format prefix, and the word "event" from the sample payload must
    // not show through it.
    EXPECT_TRUE(stored->payload.startsWith(QStringLiteral("tce1:")));
    EXPECT_FALSE(stored->payload.contains(QStringLiteral("event")));
    // The hash covers the plain canonical JSON and not the sealed text, so it can tell whether two
    // payloads are equal whatever their sealed form looks like.
    EXPECT_EQ(stored->payloadHash, sha256Hex(QByteArray(R"({"n":1,"text":"event"})")));
    EXPECT_EQ(waitForTask(cipher.decrypt(stored->payload)), QStringLiteral(R"({"n":1,"text":"event"})"));
    EXPECT_EQ(stored->state, QStringLiteral("pending"));
    EXPECT_EQ(stored->createdAt, clock.now().millisecondsSinceEpoch());
}

TEST_F(DurableAgentEventStoreTest, EnqueueReArmsTheSameItemAndRefusesAReusedIdWithOtherContent)
{
    enqueue(QStringLiteral("e1"), *json::parse(QByteArray(R"({"a":1,"b":{"x":1,"y":2}})")));
    enqueue(QStringLiteral("e2"), sampleEvent(2));
    // The failure counts as the first attempt and leaves an error text; the re-arming below has to
    // keep the count and clear the text.
    waitForTask(store->markPermanentFailure(QStringLiteral("HTTP 404"), QStringLiteral("e1"), kStoreScope));
    const auto first = row(QStringLiteral("e1"));
    clock.advance(5s);

    // Same content with its keys in another order: re-armed at its old place.
    enqueue(QStringLiteral("e1"), *json::parse(QByteArray(R"({"b":{"y":2,"x":1},"a":1})")));
    const auto rearmed = row(QStringLiteral("e1"));
    EXPECT_EQ(rearmed->queueSeq, first->queueSeq);
    EXPECT_EQ(rearmed->createdAt, first->createdAt);
    EXPECT_EQ(rearmed->attemptCount, 1);
    EXPECT_EQ(rearmed->state, QStringLiteral("pending"));
    EXPECT_EQ(rearmed->lastError, QString());
    // Only the update time follows the clock, which moved on by 5 s; the creation time and queue
    // place are those of the first enqueue.
    EXPECT_EQ(rearmed->updatedAt, clock.now().millisecondsSinceEpoch());
    EXPECT_EQ(due(), QStringList{QStringLiteral("e1")});

    struct Reuse {
        const char *payload;
        const char *session;
    };
    // The first case changes the payload (a is 2 instead of 1), the second only the session. Both
    // are refused with the same message, so the session belongs to an item's identity too.
    for (const Reuse reuse : {Reuse{R"({"a":2,"b":{"x":1,"y":2}})", "s1"}, Reuse{R"({"a":1,"b":{"x":1,"y":2}})", "s2"}}) {
        EXPECT_EQ(waitForError(store->enqueue(QStringLiteral("e1"), *json::parse(QByteArray(reuse.payload)), kStoreScope,
                                              QString::fromUtf8(reuse.session))),
                  QStringLiteral("event_id was reused with different payload"));
    }
    // The refused calls must not have sealed and written the payload again.
    EXPECT_EQ(row(QStringLiteral("e1"))->payload, rearmed->payload);

    // Another scope is another queue.
    enqueue(QStringLiteral("e1"), sampleEvent(9), kStoreOtherScope);
    // Two rows in the first scope and one in the other: the same event id may exist once in each.
    EXPECT_EQ(rows().size(), 3);

    // Ids and scope are trimmed before the check, so blanks count as missing. None of the refused
    // calls adds a row, as the count after them shows.
    EXPECT_EQ(waitForError(store->enqueue(QStringLiteral(" "), sampleEvent(1), kStoreScope, QStringLiteral("s1"))),
              QStringLiteral("eventId and sessionId are required"));
    EXPECT_EQ(waitForError(store->enqueue(QStringLiteral("e3"), sampleEvent(1), kStoreScope, QString())),
              QStringLiteral("eventId and sessionId are required"));
    EXPECT_EQ(waitForError(store->enqueue(QStringLiteral("e3"), sampleEvent(1), QStringLiteral("  "), QStringLiteral("s1"))),
              QStringLiteral("scopeKey is required"));
    EXPECT_EQ(rows().size(), 3);
}

TEST_F(DurableAgentEventStoreTest, OnlyTheHeadOfTheLiveQueueIsEverDue)
{
    enqueue(QStringLiteral("a"), sampleEvent(1));
    enqueue(QStringLiteral("b"), sampleEvent(2));
    enqueue(QStringLiteral("other"), sampleEvent(3), kStoreOtherScope);
    const qint64 now = clock.now().millisecondsSinceEpoch();

    // Although a and b are both pending, only a is returned. The other scope has its own head and
    // is not held up by this one.
    const auto jobs = waitForTask(store->dueJobs(now, kStoreScope));
    ASSERT_EQ(jobs.size(), 1);
    EXPECT_EQ(jobs[0], (DurableAgentEventJob{QStringLiteral("a"), QStringLiteral("s1"), JsonObject(sampleEvent(1)), 0,
                                             QStringLiteral("pending"), QString()}));
    EXPECT_EQ(due(kStoreOtherScope), QStringList{QStringLiteral("other")});

    // While the head is being sent nothing is due, so b cannot overtake it. A row in sending still
    // counts as pending, which makes the count 2.
    waitForTask(store->markSending(QStringLiteral("a"), kStoreScope));
    EXPECT_EQ(due(), QStringList());
    EXPECT_EQ(waitForTask(store->pendingCount(kStoreScope)), 2);

    // A head that waits for its retry holds back a due row behind it.
    waitForTask(store->scheduleRetry(QStringLiteral("  HTTP 503  "), QStringLiteral("a"), now + 1000, kStoreScope));
    EXPECT_EQ(due(), QStringList());
    EXPECT_EQ(row(QStringLiteral("a"))->lastError, QStringLiteral("HTTP 503"));
    clock.advance(1s);
    EXPECT_EQ(due(), QStringList{QStringLiteral("a")});
    // Scheduling the retry counted the attempt; marking the row as sending did not.
    EXPECT_EQ(waitForTask(store->dueJobs(clock.now().millisecondsSinceEpoch(), kStoreScope))[0].attemptCount, 1);

    // A permanent failure no longer blocks, and no longer counts as pending.
    waitForTask(store->markPermanentFailure(QStringLiteral("HTTP 404"), QStringLiteral("a"), kStoreScope));
    EXPECT_EQ(due(), QStringList{QStringLiteral("b")});
    EXPECT_EQ(waitForTask(store->pendingCount(kStoreScope)), 1);
    // One attempt from the retry and one from the permanent failure. The failed row stays in the
    // table, it just no longer takes part in the queue.
    EXPECT_EQ(row(QStringLiteral("a"))->attemptCount, 2);

    // Removal takes the last live row of this scope, so nothing is due and nothing is pending,
    // although the failed row a remains.
    waitForTask(store->removeCommitted(QStringLiteral("b"), kStoreScope));
    EXPECT_EQ(due(), QStringList());
    EXPECT_EQ(waitForTask(store->pendingCount(kStoreScope)), 0);
}

TEST_F(DurableAgentEventStoreTest, InterruptedSendingReturnsToPendingWithItsHistory)
{
    enqueue(QStringLiteral("a"), sampleEvent(1));
    // Gives the row a history of one attempt, an error text and a retry time of 0, so that the
    // reset can be seen to keep it.
    waitForTask(store->scheduleRetry(QStringLiteral("timeout"), QStringLiteral("a"), 0, kStoreScope));
    waitForTask(store->markSending(QStringLiteral("a"), kStoreScope));
    enqueue(QStringLiteral("x"), sampleEvent(1), kStoreOtherScope);
    waitForTask(store->markSending(QStringLiteral("x"), kStoreOtherScope));

    // Meant for rows a stopped process left in sending: they would block their queue for good,
    // since a sending head is never due. Only the given scope is reset, so x stays in sending.
    waitForTask(store->resetInterruptedSending(kStoreScope));
    const auto reset = row(QStringLiteral("a"));
    EXPECT_EQ(reset->state, QStringLiteral("pending"));
    EXPECT_EQ(reset->nextAttemptAt, 0);
    EXPECT_EQ(reset->attemptCount, 1);
    EXPECT_EQ(reset->lastError, QStringLiteral("timeout"));
    EXPECT_EQ(row(QStringLiteral("x"))->state, QStringLiteral("sending"));
}

TEST_F(DurableAgentEventStoreTest, AnUnreadableHeadBecomesPermanentIsReportedAndFreesTheRowBehind)
{
    // A cipher with its own credential store has another key, so what it seals cannot be opened by
    // the main store's cipher.
    MemoryCredentialStore foreignCredentials;
    LocalCacheCipher foreign(foreignCredentials);
    auto foreignStore = makeStore(&foreign);
    // Enqueued first, so that the undecryptable row is the head and the other two wait behind it.
    waitForTask(foreignStore->enqueue(QStringLiteral("sealed"), sampleEvent(1), kStoreScope, QStringLiteral("s1")));
    enqueue(QStringLiteral("not-object"), sampleEvent(2));
    enqueue(QStringLiteral("good"), sampleEvent(3));
    // A payload sealed with the right key that is no JSON object.
    const QString array = waitForTask(cipher.encrypt(QStringLiteral("[1,2]")));
    execute(QStringLiteral("UPDATE durable_agent_events SET payload = '%1' WHERE event_id = 'not-object'").arg(array));

    QList<DurableAgentEventUnreadableRow> published;
    const auto subscription =
        store->unreadableRows().listen([&](const DurableAgentEventUnreadableRow &row) { published.append(row); });

    // Each call deals with one unreadable head and returns nothing: the first retires "sealed",
    // the second "not-object". Only the third reaches the readable row.
    EXPECT_EQ(due(), QStringList());
    EXPECT_EQ(due(), QStringList());
    EXPECT_EQ(due(), QStringList{QStringLiteral("good")});

    EXPECT_EQ(row(QStringLiteral("sealed"))->state, QStringLiteral("permanent_failure"));
    // The two kinds of damage keep separate error texts: a payload that cannot be opened, and one
    // that opens but holds no JSON object.
    EXPECT_EQ(row(QStringLiteral("sealed"))->lastError, QStringLiteral("local agent event payload cannot be decrypted"));
    EXPECT_EQ(row(QStringLiteral("not-object"))->lastError, QStringLiteral("invalid local agent event payload"));
    ASSERT_EQ(published.size(), 2);
    EXPECT_EQ(published[0].eventId, QStringLiteral("sealed"));
    // The report names the queue by its hash, the same form the table stores, and not by the plain
    // scope key.
    EXPECT_EQ(published[0].scopeHash, DurableAgentEventStore::scopeHash(kStoreScope));
    EXPECT_EQ(diagnostics(QStringLiteral("agent_event_unreadable")).size(), 2);
}

TEST_F(DurableAgentEventStoreTest, PersistedJobsSkipsUnreadableRowsInsteadOfFailingAsAWhole)
{
    enqueue(QStringLiteral("first"), sampleEvent(1));
    MemoryCredentialStore foreignCredentials;
    LocalCacheCipher foreign(foreignCredentials);
    // The temporary store lives until the end of the full statement, so the task has finished
    // before the store is destroyed.
    waitForTask(makeStore(&foreign)->enqueue(QStringLiteral("sealed"), sampleEvent(2), kStoreScope, QStringLiteral("s2")));
    enqueue(QStringLiteral("last"), sampleEvent(3));
    waitForTask(store->markPermanentFailure(QStringLiteral("HTTP 404"), QStringLiteral("last"), kStoreScope));

    const auto jobs = waitForTask(store->persistedJobs(kStoreScope));
    // Unlike dueJobs, this lists rows in every state, permanent failures included, in queue order.
    // Only the row that cannot be opened is left out.
    ASSERT_EQ(jobs.size(), 2);
    EXPECT_EQ(jobs[0], (DurableAgentEventJob{QStringLiteral("first"), QStringLiteral("s1"), JsonObject(sampleEvent(1)), 0,
                                             QStringLiteral("pending"), QString()}));
    EXPECT_EQ(jobs[1], (DurableAgentEventJob{QStringLiteral("last"), QStringLiteral("s1"), JsonObject(sampleEvent(3)), 1,
                                             QStringLiteral("permanent_failure"), QStringLiteral("HTTP 404")}));
    const auto sealed = row(QStringLiteral("sealed"));
    // Listing has a side effect too: the unreadable row is marked as a permanent failure, with one
    // attempt counted.
    EXPECT_EQ(sealed->state, QStringLiteral("permanent_failure"));
    EXPECT_EQ(sealed->attemptCount, 1);
    const auto reports = diagnostics(QStringLiteral("agent_event_unreadable"));
    ASSERT_EQ(reports.size(), 1);
    // Session and event id come from the row's own columns, so they can be reported although the
    // payload stays closed.
    EXPECT_EQ(reports[0]["session_id"], "s2");
    EXPECT_EQ(reports[0]["fields"]["event_id"], "sealed");

    // Met again, the row is reported again but not counted as another attempt.
    waitForTask(store->persistedJobs(kStoreScope));
    EXPECT_EQ(row(QStringLiteral("sealed"))->attemptCount, 1);
}

TEST(DurableAgentEventStoreFormsTest, CanonicalJsonSortsByUtf16CodeUnitsAndWritesTextAsItIs)
{
    // U+1F600 is a surrogate pair (D83D ...), which sorts before U+FF5E in
    // UTF-16 although its code point is larger.
    const Json payload = *json::parse(QString::fromUtf8(
        R"({"～":2,"😀":1,"b":{"z":[{"d":1,"c":2.0}],"a":null},"A":"é\n\"<&>\u2028"})"));
    // Keys are sorted at every depth while array order stays. The number 2.0 keeps its fraction,
    // and non-ASCII text, even U+2028, is written raw and not as an escape. Any change here would
    // alter the payload hash of stored rows.
    EXPECT_EQ(DurableAgentEventStore::canonicalJson(payload),
              QString::fromUtf8(R"({"A":"é\n\"<&>)") + QChar(0x2028)
                  + QString::fromUtf8(R"(","b":{"a":null,"z":[{"c":2.0,"d":1}]},"😀":1,"～":2})"));
    // The scope is trimmed before hashing, so padding does not open a second queue. A blank scope
    // gives an empty result instead of the hash of nothing.
    EXPECT_EQ(DurableAgentEventStore::scopeHash(QStringLiteral("  key ")), sha256Hex("key"));
    EXPECT_EQ(DurableAgentEventStore::scopeHash(QStringLiteral("  ")), QString());
}

// A key that differs from another only by leading byte order marks is a
// key of its own: none is dropped, and the text does not change when the
// stored payload is written again.
TEST_F(DurableAgentEventStoreTest, KeysWithLeadingByteOrderMarksKeepEveryMemberThroughTheStore)
{
    const std::string bom = "\xEF\xBB\xBF";
    Json payload = Json::object();
    payload[bom + "k"] = 1;
    payload["k"] = 2;
    payload[bom + bom + "k"] = Json{{bom + "n", 3}, {"n", 4}};
    // The mark is U+FEFF, which sorts after "k", so the plain key comes first. One mark sorts
    // before two, as the second code unit is "k" against U+FEFF. The nested object follows the
    // same order.
    const std::string expected =
        R"({"k":2,")" + bom + R"(k":1,")" + bom + bom + R"(k":{"n":4,")" + bom + R"(n":3}})";
    EXPECT_EQ(DurableAgentEventStore::canonicalJson(payload).toStdString(), expected);

    enqueue(QStringLiteral("e1"), payload);
    const auto jobs = waitForTask(store->persistedJobs(kStoreScope));
    ASSERT_EQ(jobs.size(), 1);
    // The payload has been written, sealed, opened and parsed again by now; a key lost or merged
    // on the way would change this text.
    EXPECT_EQ(DurableAgentEventStore::canonicalJson(jobs[0].payload.json()).toStdString(), expected);
    // The same payload enqueued again is the same item, not a reused id.
    EXPECT_NO_THROW(enqueue(QStringLiteral("e1"), jobs[0].payload.json()));
}

TEST(DurableAgentEventStoreFormsTest, BoundedErrorTrimsAndCutsWithoutSplittingASurrogatePair)
{
    EXPECT_EQ(DurableAgentEventStore::boundedError(QStringLiteral("  short \n")), QStringLiteral("short"));
    // Trimming comes first and the cut second: the 1200 letters are cut to 1000, and the leading
    // blanks take up none of that limit.
    const QString long1200 = QStringLiteral("  ") + QString(1200, QLatin1Char('x')) + QStringLiteral("  ");
    EXPECT_EQ(DurableAgentEventStore::boundedError(long1200), QString(1000, QLatin1Char('x')));
    // The 1,000th code unit would be the first half of an emoji.
    const QString emoji = QString::fromUtf8("😀");
    // 999 letters and the pair make 1001 code units. Cutting at 1000 would leave half a pair, so
    // the whole emoji goes and 999 units remain.
    const QString atCut = QString(999, QLatin1Char('x')) + emoji + QStringLiteral("tail");
    EXPECT_EQ(DurableAgentEventStore::boundedError(atCut), QString(999, QLatin1Char('x')));
    // 998 letters and the pair fill exactly 1000 code units, so the emoji is kept and only the
    // tail is cut.
    const QString beforeCut = QString(998, QLatin1Char('x')) + emoji + QStringLiteral("tail");
    EXPECT_EQ(DurableAgentEventStore::boundedError(beforeCut), QString(998, QLatin1Char('x')) + emoji);
}

namespace {

// The arguments of one rebind call that must be refused; the name only labels the test.
struct RebindCase {
    const char *name;
    qint64 generation;
    const char *commandId;
    const char *eventId;
    const char *session;
    const char *worker;
};

class DurableAgentEventStoreRebind : public DurableAgentEventStoreTest,
                                     public ::testing::WithParamInterface<RebindCase> {};

} // namespace

TEST_F(DurableAgentEventStoreTest, RebindPutsTheNewLeaseIntoAStoredReceiptAndReArmsIt)
{
    enqueue(QStringLiteral("finalize_c1"), storedFinalization(QStringLiteral("c1"), 3));
    // The second kind of receipt: a command result with generation 0. Rebinding has to accept both
    // kinds, each under its own event id prefix.
    const Json result = turn_finalization::commandResultPayload(QStringLiteral("w1"), QStringLiteral("c2"), 0,
                                                                QStringLiteral("executed"), QStringLiteral("ok"),
                                                                QStringLiteral("lease-1"), QStringLiteral("a"));
    enqueue(QStringLiteral("result_c2"), result);
    // One receipt waits for a retry 60 s ahead and the other has failed for good, so the rebind
    // must re-arm from both states.
    waitForTask(store->scheduleRetry(QStringLiteral("HTTP 503"), QStringLiteral("finalize_c1"),
                                     clock.now().millisecondsSinceEpoch() + 60000, kStoreScope));
    waitForTask(store->markPermanentFailure(QStringLiteral("HTTP 410"), QStringLiteral("result_c2"), kStoreScope));
    const auto before = row(QStringLiteral("finalize_c1"));

    waitForTask(store->rebindFinalizationLease(3, QStringLiteral("c1"), QStringLiteral("finalize_c1"),
                                               QStringLiteral("lease-2"), kStoreScope, QStringLiteral("s1"),
                                               QStringLiteral("w1")));
    waitForTask(store->rebindFinalizationLease(0, QStringLiteral("c2"), QStringLiteral("result_c2"),
                                               QStringLiteral("lease-2"), kStoreScope, QStringLiteral("s1"),
                                               QStringLiteral("w1")));

    const auto jobs = waitForTask(store->persistedJobs(kStoreScope));
    ASSERT_EQ(jobs.size(), 2);
    for (const DurableAgentEventJob &job : jobs) {
        EXPECT_EQ(job.state, QStringLiteral("pending"));
        EXPECT_EQ(job.lastError, QString());
        // Each receipt had one attempt before the rebind; re-arming keeps that count and clears
        // only state, error and waiting time.
        EXPECT_EQ(job.attemptCount, 1);
        EXPECT_EQ(job.payload.json()["request"]["lease_token"], "lease-2");
    }
    const Json &request = jobs[0].payload.json()["request"];
    // The hash leaves the lease out, so the rebound receipt still passes.
    EXPECT_EQ(json::text(request, "payload_sha256"), v1FinalizePayloadSha256(QStringLiteral("c1"), request));
    const auto after = row(QStringLiteral("finalize_c1"));
    // The receipt keeps its place in the queue, and its retry time drops to 0, so it is due now
    // and not in 60 s.
    EXPECT_EQ(after->queueSeq, before->queueSeq);
    EXPECT_EQ(after->nextAttemptAt, 0);
    // The row's own hash does cover the lease, unlike the one inside the request, so it has to be
    // written anew with the payload.
    EXPECT_EQ(after->payloadHash,
              sha256Hex(DurableAgentEventStore::canonicalJson(jobs[0].payload.json()).toUtf8()));
    EXPECT_EQ(due(), QStringList{QStringLiteral("finalize_c1")});

    // Rebinding again with the same lease is allowed: the receipt still matches.
    waitForTask(store->rebindFinalizationLease(3, QStringLiteral("c1"), QStringLiteral("finalize_c1"),
                                               QStringLiteral("lease-2"), kStoreScope, QStringLiteral("s1"),
                                               QStringLiteral("w1")));
}

TEST_P(DurableAgentEventStoreRebind, RefusesAReceiptOfAnotherIdentityAndChangesNothing)
{
    enqueue(QStringLiteral("finalize_c1"), storedFinalization(QStringLiteral("c1"), 3));
    enqueue(QStringLiteral("result_c2"),
            turn_finalization::commandResultPayload(QStringLiteral("w1"), QStringLiteral("c2"), 4,
                                                    QStringLiteral("failed"), QStringLiteral("boom"),
                                                    QStringLiteral("lease-1"), QStringLiteral("a")));
    // Holds the result of command c2 under the id of c3, so that only the event id is wrong when a
    // case asks for it.
    enqueue(QStringLiteral("result_c3"),
            turn_finalization::commandResultPayload(QStringLiteral("w1"), QStringLiteral("c2"), 4,
                                                    QStringLiteral("failed"), QStringLiteral("boom"),
                                                    QStringLiteral("lease-1"), QStringLiteral("a")));
    const auto before = rows();
    const RebindCase c = GetParam();
    EXPECT_EQ(waitForError(store->rebindFinalizationLease(
                  c.generation, QString::fromUtf8(c.commandId), QString::fromUtf8(c.eventId),
                  QStringLiteral("lease-2"), kStoreScope, QString::fromUtf8(c.session), QString::fromUtf8(c.worker))),
              QStringLiteral("terminal receipt identity does not match assignment"));
    EXPECT_EQ(rows().size(), before.size());
    // Compares the sealed texts, so even sealing the same content again would be noticed.
    for (qsizetype i = 0; i < before.size(); ++i)
        EXPECT_EQ(rows()[i].payload, before[i].payload);
}

// Each case departs from a matching call in one point. The stored finalization fits generation 3,
// command c1, session s1 and worker w1; the stored result fits generation 4 and command c2. The
// case names become part of the test names, so they must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, DurableAgentEventStoreRebind,
    ::testing::Values(RebindCase{"finalize_other_generation", 4, "c1", "finalize_c1", "s1", "w1"},
                      RebindCase{"finalize_other_worker", 3, "c1", "finalize_c1", "s1", "w2"},
                      RebindCase{"finalize_other_session", 3, "c1", "finalize_c1", "s2", "w1"},
                      RebindCase{"finalize_other_command", 3, "c9", "finalize_c1", "s1", "w1"},
                      RebindCase{"result_other_generation", 5, "c2", "result_c2", "s1", "w1"},
                      // A result stored under an id that is not "result_" and its command.
                      RebindCase{"result_under_foreign_event_id", 4, "c2", "result_c3", "s1", "w1"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DurableAgentEventStoreTest, RebindFailuresLeaveTheRowAsItWas)
{
    enqueue(QStringLiteral("finalize_c1"), storedFinalization(QStringLiteral("c1"), 3));
    // A changed final text no longer matches the stored hash.
    Json tampered = storedFinalization(QStringLiteral("c2"), 3);
    // The added blank comes after the payload was built, so the hash inside the request still
    // belongs to the old text.
    tampered["request"]["final_text"] = "done ";
    enqueue(QStringLiteral("finalize_c2"), tampered);
    MemoryCredentialStore foreignCredentials;
    LocalCacheCipher foreign(foreignCredentials);
    waitForTask(makeStore(&foreign)->enqueue(QStringLiteral("finalize_c3"), storedFinalization(QStringLiteral("c3"), 3),
                                             kStoreScope, QStringLiteral("s1")));
    // Generation, session and worker always match here, so the command id and the lease alone
    // decide which error comes back.
    const auto rebind = [&](const char *commandId, const char *lease) {
        const QString id = QString::fromUtf8(commandId);
        return waitForError(store->rebindFinalizationLease(3, id, QStringLiteral("finalize_") + id,
                                                           QString::fromUtf8(lease), kStoreScope, QStringLiteral("s1"),
                                                           QStringLiteral("w1")));
    };
    // A blank lease is refused even for the intact receipt c1. The others differ by row: c9 was
    // never stored, c2 fails its hash check and c3 is sealed with a foreign key.
    EXPECT_EQ(rebind("c1", "  "), QStringLiteral("leaseToken is required"));
    EXPECT_EQ(rebind("c9", "lease-2"), QStringLiteral("terminal receipt is missing"));
    EXPECT_EQ(rebind("c2", "lease-2"), QStringLiteral("terminal receipt identity does not match assignment"));
    EXPECT_EQ(rebind("c3", "lease-2"), QStringLiteral("terminal receipt cannot be decrypted"));
    EXPECT_EQ(row(QStringLiteral("finalize_c1"))->payload, rows()[0].payload);
    // The intact receipt still carries its first lease, so the refused call with the blank one
    // wrote nothing into it.
    EXPECT_EQ(waitForTask(store->persistedJobs(kStoreScope))[0].payload.json()["request"]["lease_token"], "lease-1");
    // The row that cannot be read is a permanent failure wherever it is met.
    EXPECT_EQ(row(QStringLiteral("finalize_c3"))->state, QStringLiteral("permanent_failure"));
}

TEST_F(DurableAgentEventStoreTest, ReArmsOnlyFinalizationsRefusedUnderTheOldErrorDetailLimit)
{
    // A receipt is re-armed only if it failed for good, with exactly the known error text, and its
    // detail is longer than 4000 and at most 65536 bytes. The cases sit on both sides of each
    // limit, then break one of the other conditions at a size that would pass.
    struct Case {
        const char *name;
        qsizetype detailBytes;
        const char *lastError;
        bool permanent;
        bool rearmed;
    };
    const char *refused = R"(Agent event delivery failed: HTTP 422: {"error":"invalid_turn_request"})";
    const Case cases[] = {
        {"just_over_the_old_limit", 4001, refused, true, true},
        {"at_the_new_limit", 65536, refused, true, true},
        {"within_the_old_limit", 4000, refused, true, false},
        {"over_the_new_limit", 65537, refused, true, false},
        {"another_refusal", 4001, "Agent event delivery failed: HTTP 422: bad", true, false},
        {"still_pending", 4001, refused, false, false},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets its own command and event id, so no case meets the content of an earlier
        // one.
        const QString commandId = QStringLiteral("c%1").arg(++n);
        const QString eventId = QStringLiteral("finalize_") + commandId;
        Json payload = storedFinalization(commandId, 2, QStringLiteral("x"));
        // The stored detail is what an older version sent, not bounded anew.
        payload["request"]["error_detail"] = std::string(c.detailBytes, 'e');
        // The detail was replaced after the fixture built the payload, so the hash has to be
        // computed again for the receipt to match itself.
        payload["request"]["payload_sha256"] =
            v1FinalizePayloadSha256(commandId, payload["request"]).toStdString();
        enqueue(eventId, payload);
        if (c.permanent)
            waitForTask(store->markPermanentFailure(QString::fromUtf8(c.lastError), eventId, kStoreScope));
        // The retry takes a job as persistedJobs returns it, so the state, error and detail come
        // from the stored row.
        DurableAgentEventJob job;
        for (const DurableAgentEventJob &stored : waitForTask(store->persistedJobs(kStoreScope))) {
            if (stored.eventId == eventId)
                job = stored;
        }
        EXPECT_EQ(waitForTask(store->retryLegacyErrorLimitReceipt(job, kStoreScope)), c.rearmed);
        const auto after = row(eventId);
        // Pending has two causes here: the receipt was re-armed, or it never failed in the first
        // place.
        EXPECT_EQ(after->state, QString::fromLatin1(c.rearmed || !c.permanent ? "pending" : "permanent_failure"));
        if (c.rearmed) {
            EXPECT_EQ(after->lastError, QString());
            // Re-arming must send the same content again: the decrypted payload, long detail
            // included, equals what was enqueued.
            EXPECT_EQ(waitForTask(cipher.decrypt(after->payload)),
                      DurableAgentEventStore::canonicalJson(payload));
        }
        waitForTask(store->removeCommitted(eventId, kStoreScope));
    }
}

TEST_F(DurableAgentEventStoreTest, ACloseMidwayIsWaitedForAndTheNextOperationOpensAgain)
{
    enqueue(QStringLiteral("a"), sampleEvent(1));
    // Started but not waited for, so the close below can meet the count while it is still under
    // way.
    auto count = startTask(store->pendingCount(kStoreScope));
    waitForTask(store->close());
    // The close finishes only after the running operation, which still delivers its proper result
    // and no error.
    ASSERT_TRUE(count->done);
    EXPECT_EQ(*count->value, 1);
    enqueue(QStringLiteral("b"), sampleEvent(2));
    // The count of 2 shows that the reopened store works on the same file, with the row from
    // before the close still in it.
    EXPECT_EQ(waitForTask(store->pendingCount(kStoreScope)), 2);
}
