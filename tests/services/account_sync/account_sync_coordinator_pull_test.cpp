/*
 * Runs the account sync pull loop against a fake cloud server and a clock the tests advance by
 * hand, and checks what the loop requests, stores, acknowledges and records as failed. A typical
 * test lets the coordinator settle, which leaves one long poll held at the server, then queues the
 * next answer and waits for its effect. Effects are read from the server's recorded requests, the
 * failure list and the messages table. Pauses are checked from both sides: nothing may happen just
 * before the shortest one ends, and the pull must come once the longest has passed. The
 * large-answer tests take one oversized batch through reading, applying and the whole loop.
 */
#include "services/account_sync/account_sync_coordinator.h"

#include "core/sqlite_database.h"
#include "services/account_sync/account_database_fixture.h"
#include "services/account_sync/account_sync_coordinator_fixture.h"
#include "services/account_sync/account_sync_pull.h"
#include "support/event_loop.h"
#include "support/sync_event_fixture.h"

#include <QtCore/QTimer>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace std::chrono_literals;

namespace {

// The sequence number goes into both the event and its payload, so the two agree. The digest
// belongs to the payload given here, so a test that edits the payload afterwards gets an event
// that no longer verifies.
Json messageEventJson(qint64 seq, const QString &sessionId, const QString &messageId)
{
    Json payload = Json::object();
    payload["session_id"] = json::fromString(sessionId);
    payload["sender"] = "assistant";
    payload["content"] = "hello";
    payload["message_seq"] = seq;
    EventSpec spec;
    spec.type = QStringLiteral("message.upsert");
    spec.seq = seq;
    spec.entityId = messageId;
    spec.payload = payload;
    spec.sessionId = sessionId;
    return syncEventJson(spec);
}

// Counts rows across all sessions. COUNT(*) without grouping yields exactly one row even for an
// empty table, so a single step() is enough before the column is read.
qint64 messageCount(AccountSyncCoordinatorFixture &fixture)
{
    const auto db = waitForTask(fixture.database().db());
    SqliteStatement count = db->prepare("SELECT COUNT(*) FROM messages");
    count.step();
    return count.columnInt64(0);
}

// The acknowledgement that carries the cursor, or none.
std::optional<FakeRequest> ackOf(AccountSyncCoordinatorFixture &fixture, const QString &nextToken)
{
    // Matching on next_token skips acknowledgements of other batches, so a test can wait for one
    // particular cursor.
    for (const FakeRequest &ack : fixture.cloud.requests("POST", QStringLiteral("/api/v1/sync/ack"))) {
        if (json::text(ack.json(), "next_token") == nextToken)
            return ack;
    }
    return std::nullopt;
}

// A missing parameter becomes a null string, which equals neither "0" nor "25", so a pull without
// it fails the comparison instead of passing as a zero wait.
QString waitSeconds(const FakeRequest &pull)
{
    return pull.query(QStringLiteral("wait_seconds")).value_or(QString());
}

TEST(AccountSyncCoordinatorPull, AFreshDeviceTakesASnapshotThenPullsAtOnceThenLongPolls)
{
    AccountSyncCoordinatorFixture fixture;
    fixture.startAndSettle();

    // Keyed by the cursor row's updated_at, here the clock's start.
    EXPECT_EQ(fixture.server.snapshotKeys(),
              QStringList{QStringLiteral("snapshot:initial:%1").arg(fixture.clock.now().millisecondsSinceEpoch())});
    const QList<FakeRequest> pulls = fixture.server.pulls();
    // The size is asserted, not just expected, because the checks below index into the list.
    ASSERT_EQ(pulls.size(), 2);
    EXPECT_EQ(waitSeconds(pulls[0]), QStringLiteral("0"));
    EXPECT_EQ(waitSeconds(pulls[1]), QStringLiteral("25"));
    // The second pull already continues from the cursor that the snapshot left behind.
    EXPECT_EQ(pulls[1].query(QStringLiteral("since")), QStringLiteral("tok-0"));
    EXPECT_EQ(pulls[1].query(QStringLiteral("limit")), QStringLiteral("200"));
    EXPECT_EQ(pulls[1].query(QStringLiteral("max_bytes")), QStringLiteral("1048576"));
    EXPECT_EQ(pulls[1].header("Authorization"), QByteArray("Bearer token-1"));
    EXPECT_EQ(pulls[1].header("X-Tovira-Device-ID"), QByteArray("device-1"));
    EXPECT_EQ(pulls[1].header("X-Tovira-Protocol"), QByteArray("1"));
    EXPECT_FALSE(pulls[1].header("Content-Type").has_value());
}

TEST(AccountSyncCoordinatorPull, WakeAbortsTheLongPollWithoutCountingAFailure)
{
    AccountSyncCoordinatorFixture fixture;
    fixture.startAndSettle();

    fixture.coordinator().wake();
    // Both counters are needed: the abandoned poll shows that the old request was dropped, the
    // held one that the loop went on to a new long poll. The total of four is two pulls from
    // settling, one that does not wait and the new long poll.
    EXPECT_TRUE(waitUntil([&] { return fixture.server.abandonedPolls() == 1 && fixture.server.heldPolls() == 1; }));
    const QList<FakeRequest> pulls = fixture.server.pulls();
    ASSERT_EQ(pulls.size(), 4);
    EXPECT_EQ(waitSeconds(pulls[2]), QStringLiteral("0"));
    EXPECT_EQ(waitSeconds(pulls[3]), QStringLiteral("25"));
    EXPECT_TRUE(fixture.recordedFailures().isEmpty()) << fixture.recordedFailures().join('\n').toStdString();
}

TEST(AccountSyncCoordinatorPull, ARefusalThatIsNotRetryableStopsEveryLoopUntilTheNextStart)
{
    for (const int status : {401, 403, 426}) {
        // A new fixture for each status keeps the counts and the stopped state of one round out of
        // the next.
        AccountSyncCoordinatorFixture fixture;
        fixture.startAndSettle();
        fixture.server.queuePullResponse(FakeResponse::json(status, "{}"));
        fixture.coordinator().wake();
        ASSERT_TRUE(waitUntil([&] { return !fixture.coordinator().isRunning(); })) << status;
        const qsizetype pulls = fixture.server.pulls().size();
        // Ten minutes is far beyond a first retry pause of at most 1.2 s, so a loop that was
        // merely backing off would pull again and change the count.
        fixture.clock.advance(10min);
        drainEvents();
        EXPECT_EQ(fixture.server.pulls().size(), pulls) << status;

        // The refusal is not remembered: an explicit start() must bring the loop back to a held
        // long poll.
        waitForTask(fixture.coordinator().start());
        EXPECT_TRUE(waitUntil([&] { return fixture.server.heldPolls() == 1; })) << status;
    }
}

TEST(AccountSyncCoordinatorPull, AServerErrorBacksOffOnTheClockAndIsRecorded)
{
    AccountSyncCoordinatorFixture fixture;
    fixture.startAndSettle();
    fixture.server.queuePullResponse(FakeResponse::json(503, "busy"));
    fixture.coordinator().wake();
    ASSERT_TRUE(waitUntil([&] { return fixture.recordedFailures().size() == 1; }));
    const qsizetype pulls = fixture.server.pulls().size();

    fixture.clock.advance(990ms); // the first retry waits 1 to 1.2 s
    drainEvents();
    EXPECT_EQ(fixture.server.pulls().size(), pulls);
    // 990 ms + 220 ms = 1210 ms, just past the longest first pause of 1200 ms, so the retry is due
    // whatever jitter was drawn.
    fixture.clock.advance(220ms);
    EXPECT_TRUE(waitUntil([&] { return fixture.server.heldPolls() == 1; }));
    // One more pull, and it is the one being held: the retry goes straight to a long poll without
    // a pull that does not wait before it.
    EXPECT_EQ(fixture.server.pulls().size(), pulls + 1);
    EXPECT_TRUE(fixture.recordedFailures().first().contains(QStringLiteral("pull failed")));
}

TEST(AccountSyncCoordinatorPull, ABatchIsAcknowledgedOnlyOnceItsApplyCommitted)
{
    AccountSyncCoordinatorFixture fixture;
    fixture.startAndSettle();
    // Holds the number of sessions named by each notice. The single entry expected at the end also
    // proves that the failed apply sent no notice.
    std::vector<int> noticeSizes;
    const BroadcastSubscription listening = fixture.coordinator().notices().listen(
        [&](const AccountSyncNotice &notice) { noticeSizes.push_back(int(notice.sessionIds().size())); });

    // An event whose payload does not match its digest fails the apply.
    Json broken = messageEventJson(1, QStringLiteral("s1"), QStringLiteral("m1"));
    // Edited after the digest was made, so the event still has its shape and only the digest check
    // can refuse it.
    broken["payload"]["content"] = "changed";
    // No wake() is needed here, since a queued batch answers the long poll that is already held.
    fixture.server.queueBatch(syncBatchJson({broken}, QStringLiteral("tok-1")));
    ASSERT_TRUE(waitUntil([&] { return fixture.recordedFailures().size() == 1; }));
    EXPECT_FALSE(ackOf(fixture, QStringLiteral("tok-1")));
    EXPECT_EQ(messageCount(fixture), 0);

    // The failed apply left the client at tok-0, so the server is put back to the same cursor
    // before it offers the intact batch under the same token.
    fixture.server.setCursor(QStringLiteral("tok-0"), 0);
    fixture.server.queueBatch(
        syncBatchJson({messageEventJson(1, QStringLiteral("s1"), QStringLiteral("m1"))}, QStringLiteral("tok-1")));
    // Longer than the 1200 ms that a first retry can wait at most.
    fixture.clock.advance(1300ms);
    ASSERT_TRUE(waitUntil([&] { return ackOf(fixture, QStringLiteral("tok-1")).has_value(); }));
    EXPECT_EQ(messageCount(fixture), 1);
    EXPECT_EQ(noticeSizes, std::vector<int>{1});
    const FakeRequest ack = *ackOf(fixture, QStringLiteral("tok-1"));
    const QByteArray batchId = json::text(ack.json(), "batch_id").toUtf8();
    // The key is derived from the batch id, so repeating the acknowledgement of one batch would
    // carry the same key.
    EXPECT_EQ(ack.header("Idempotency-Key"), "ack:" + batchId);
    // Compared byte for byte, so the order of the two fields and the absence of spaces matter as
    // well as the values.
    EXPECT_EQ(ack.body, R"({"batch_id":")" + batchId + R"(","next_token":"tok-1"})");
}

TEST(AccountSyncCoordinatorPull, AResetRequiredBatchIsReplacedByASnapshotAndThenAcknowledged)
{
    AccountSyncCoordinatorFixture fixture;
    fixture.startAndSettle();

    // The message exists only in the snapshot. The batch below has no events, so a stored row
    // proves that the snapshot was applied.
    fixture.server.setSnapshot(QStringLiteral("snap-1"), 7, QStringLiteral("tok-7"),
                               {{messageEventJson(7, QStringLiteral("s1"), QStringLiteral("m7"))}});
    std::vector<Json> none;
    Json reset = syncBatchJson(none, QStringLiteral("tok-7"));
    reset["reset_required"] = true;
    reset["first_seq"] = 7;
    reset["last_seq"] = 7;
    fixture.server.queueBatch(reset);
    ASSERT_TRUE(waitUntil([&] { return ackOf(fixture, QStringLiteral("tok-7")).has_value(); }));
    const QStringList keys = fixture.server.snapshotKeys();
    ASSERT_EQ(keys.size(), 2);
    // The first key comes from settling. A snapshot forced by a reset is keyed by the id of the
    // batch that asked for it, not by the cursor row's time.
    EXPECT_EQ(keys[1], QStringLiteral("snapshot:") + json::text(ackOf(fixture, QStringLiteral("tok-7"))->json(), "batch_id"));
    EXPECT_EQ(messageCount(fixture), 1);
    // The stored cursor must have moved along with the rows, or the next pull would start from
    // tok-0 again.
    const Json state = waitForTask(fixture.database().syncState());
    EXPECT_EQ(json::text(state, "opaque_token"), QStringLiteral("tok-7"));
}

TEST(AccountSyncCoordinatorPull, AServerThatAnswersEveryLongPollAtOnceWithNothingIsAskedOnTheBackoff)
{
    AccountSyncCoordinatorFixture fixture;
    fixture.startAndSettle();
    const qsizetype settled = fixture.server.pulls().size();
    // Sent once, this empty batch answers every later pull from the cursor
    // at once, whatever the pull asks to wait.
    std::vector<Json> none;
    fixture.server.queueBatch(syncBatchJson(none, QStringLiteral("tok-0")));
    fixture.coordinator().wake();

    // The pull that asked not to wait is answered as it asked; the long
    // poll after it is answered at once with nothing, and so is every one
    // after that: the pause before the next doubles each time, as after
    // failures.
    const struct {
        std::chrono::milliseconds quiet;
        std::chrono::milliseconds rest;
    } pauses[] = {{990ms, 220ms}, {1990ms, 420ms}, {3990ms, 820ms}};
    // The two added pulls are the one that wake() causes and the long poll that follows it.
    qsizetype pulls = settled + 2;
    for (const auto &pause : pauses) {
        // The loop sleeps once its pass ended; the time-outs of requests
        // are far longer than any of these pauses.
        ASSERT_TRUE(waitUntil([&] {
            // The clock may move only after the loop has set its timer. Advanced earlier, the
            // pause would start from the later time and the counts below would not match.
            const std::optional<std::chrono::microseconds> next = fixture.clock.nextTimerIn();
            return fixture.server.pulls().size() == pulls && next && *next <= pause.quiet + pause.rest;
        }));
        fixture.clock.advance(pause.quiet);
        drainEvents();
        EXPECT_EQ(fixture.server.pulls().size(), pulls);
        fixture.clock.advance(pause.rest);
        ASSERT_TRUE(waitUntil([&] { return fixture.server.pulls().size() == pulls + 1; }));
        ++pulls;
        EXPECT_EQ(waitSeconds(fixture.server.pulls().last()), QStringLiteral("25"));
    }
    // The pauses grow as after failures, yet an empty answer is not a failure and must leave no
    // record.
    EXPECT_TRUE(fixture.recordedFailures().isEmpty()) << fixture.recordedFailures().join('\n').toStdString();
}

TEST(AccountSyncCoordinatorPull, AnAnswerThatIsNoJsonSaysWhyTheParserRefusedIt)
{
    AccountSyncCoordinatorFixture fixture;
    fixture.startAndSettle();
    fixture.server.queuePullResponse(FakeResponse::json(200, "<html>upstream busy</html>"));
    fixture.coordinator().wake();
    ASSERT_TRUE(waitUntil([&] { return fixture.recordedFailures().size() == 1; }));
    QString reason;
    // The test parses the same text itself to learn the parser's reason, so the expectation does
    // not depend on the parser's exact wording.
    ASSERT_FALSE(json::parse(QByteArray("<html>upstream busy</html>"), &reason));
    EXPECT_TRUE(fixture.recordedFailures().first().endsWith(QStringLiteral("sync response must be an object: ")
                                                             + reason))
        << fixture.recordedFailures().first().toStdString();
}

// A batch of 50,000 events, its answer just under the 16 MiB that an answer
// may hold, with every digest right: only its size is wrong.
const QByteArray &largeAnswer()
{
    // Built once, on the first call, and then shared. The tests that count loop turns call this
    // before they create their counter, so the building is not counted.
    static const QByteArray answer = [] {
        std::vector<Json> events;
        events.reserve(50'000);
        for (qint64 seq = 1; seq <= 50'000; ++seq) {
            EventSpec spec;
            spec.type = QStringLiteral("read_state.upsert");
            spec.seq = seq;
            spec.entityId = QStringLiteral("s1");
            spec.sessionId = QStringLiteral("s1");
            events.push_back(syncEventJson(spec));
        }
        return json::dump(syncBatchJson(events, QStringLiteral("tok-50000")));
    }();
    return answer;
}

// Counts the turns of the event loop while the work has not ended yet. A
// turn every millisecond shows the loop going on without keeping a core busy
// beside the worker that does the work.
class LoopTurns {
public:
    LoopTurns()
    {
        m_ticker.setTimerType(Qt::PreciseTimer);
        m_ticker.setInterval(1);
        // The connection ends when m_ticker is destroyed, and the ticker is a member, so the
        // captured pointer is not used after the object is gone.
        QObject::connect(&m_ticker, &QTimer::timeout, [this] {
            if (!m_ended)
                ++m_whileWorking;
        });
        m_ticker.start();
    }
    // Freezes the count. It must be called as soon as the work ends, or turns made while the test
    // is still waiting would be counted as well.
    void ended() { m_ended = true; }
    int whileWorking() const { return m_whileWorking; }

private:
    QTimer m_ticker;
    bool m_ended = false;
    int m_whileWorking = 0;
};

TEST(AccountSyncLargeAnswer, IsReadWhileTheLoopGoesOn)
{
    // Together the two bounds put the average event at roughly 315 to 335 bytes. If the event
    // format changes size, these fail first and show that the answer no longer tests what it
    // should.
    ASSERT_LT(largeAnswer().size(), qint64(16) << 20);
    ASSERT_GT(largeAnswer().size(), qint64(15) << 20);
    LoopTurns turns;
    // The lambda has to stay a named variable: a coroutine reads its captures from the lambda
    // object, which must therefore outlive the task.
    const auto read = [&turns]() -> QCoro::Task<AccountSyncBatch> {
        AccountSyncBatch batch = co_await AccountSyncPull::readAnswer(largeAnswer());
        turns.ended();
        co_return batch;
    };
    const AccountSyncBatch batch = waitForTask(read(), 60s);
    EXPECT_EQ(batch.events.size(), 50'000u);
    // A read that blocked this thread would give the timer no chance to fire, and the count would
    // stay at zero.
    EXPECT_GT(turns.whileWorking(), 0);
}

TEST(AccountSyncLargeAnswer, IsCheckedWhileTheLoopGoesOnAndRefusedForItsSize)
{
    AccountDatabaseFixture fixture;
    const AccountSyncBatch batch = waitForTask(AccountSyncPull::readAnswer(largeAnswer()), 60s);
    LoopTurns turns;
    const auto apply = [&]() -> QCoro::Task<void> {
        // The apply is expected to throw, so the exception is kept until ended() has run and is
        // then thrown on for waitForError to see.
        std::exception_ptr failure;
        try {
            co_await fixture.database().applySyncBatch(batch);
        } catch (...) {
            failure = std::current_exception();
        }
        turns.ended();
        if (failure)
            std::rethrow_exception(failure);
    };
    // The digests are checked before the count, in their order.
    EXPECT_EQ(waitForError(apply(), 60s), QStringLiteral("SyncBatchValidationException: batch has too many events"));
    EXPECT_GT(turns.whileWorking(), 0);
}

TEST(AccountSyncLargeAnswer, FromTheServerIsRefusedForItsSizeAndRetried)
{
    AccountSyncCoordinatorFixture fixture;
    fixture.startAndSettle();
    // Sent with status 200, so the refusal can come only from the client's own check of the batch.
    fixture.server.queuePullResponse(FakeResponse::json(200, largeAnswer()));
    fixture.coordinator().wake();
    // Reading and checking the batch takes real time, which the fake clock does not shorten, hence
    // the longer limit.
    ASSERT_TRUE(waitUntil([&] { return fixture.recordedFailures().size() == 1; }, 60s));
    EXPECT_TRUE(fixture.recordedFailures().first().endsWith(QStringLiteral("batch has too many events")))
        << fixture.recordedFailures().first().toStdString();
    EXPECT_EQ(messageCount(fixture), 0);
}

TEST(AccountSyncCoordinatorCatchUp, AnswersTrueOnceThePullAndTheBodiesAreDone)
{
    AccountSyncCoordinatorFixture fixture;
    // Works without start(): the call takes the initial snapshot by itself.
    EXPECT_TRUE(waitForTask(fixture.coordinator().pullUntilCaughtUp(10s)));
    EXPECT_EQ(fixture.server.snapshotKeys().size(), 1);
    EXPECT_EQ(waitForError(fixture.coordinator().pullUntilCaughtUp(0s)),
              QStringLiteral("catch-up limits must be positive"));
}

TEST(AccountSyncCoordinatorCatchUp, FailsWhenAContinuationDoesNotMoveTheCursor)
{
    AccountSyncCoordinatorFixture fixture;
    EXPECT_TRUE(waitForTask(fixture.coordinator().pullUntilCaughtUp(10s)));
    std::vector<Json> none;
    // The batch promises more but names the cursor the client already has after the first
    // catch-up. Following it would ask the same question again without end, so it has to be an
    // error.
    Json stuck = syncBatchJson(none, QStringLiteral("tok-0"));
    stuck["has_more"] = true;
    fixture.server.queueBatch(stuck);
    EXPECT_EQ(waitForError(fixture.coordinator().pullUntilCaughtUp(10s)),
              QStringLiteral("SyncBatchValidationException: sync continuation did not advance its cursor"));
}

} // namespace
