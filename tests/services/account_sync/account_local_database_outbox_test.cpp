/*
 * Exercises the outbox of AccountLocalDatabase: queued messages, turn inputs and uploads go in, a
 * delivery loop claims them under a lease, and the holder of that lease reports a retry, a commit
 * or a permanent failure. Each test drives the asynchronous calls with waitForTask on its own
 * fixture, then checks the rows through outboxItem or through a second, raw connection to the same
 * file. Claim, retry and recovery times are plain numbers handed in by the test, so they may run
 * backwards or restart between calls. An outcome needs the lease of an earlier claim, which is why
 * most tests enqueue, claim and only then report. Two parameterised suites cover refused
 * identities and refused arguments.
 */
#include "services/account_sync/account_local_database.h"

#include "services/account_sync/account_database_fixture.h"
#include "support/event_loop.h"

#include <QtCore/QFileInfo>

#include <gtest/gtest.h>

#include <ostream>

#include <nlohmann/json.hpp>

#include <functional>

namespace {

// Default identity of the claiming loop. A lease belongs to an owner and a boot id together, so
// tests pass another value for one of the two to play a rival loop or a later run.
const QString kLeaseOwner = QStringLiteral("delivery-loop");
const QString kBootId = QStringLiteral("boot-1");
// Fifteen minutes in milliseconds. Deadlines in the tests are the claim's time plus this value, so
// a claim at 50 gives a lease until 900,050.
constexpr qint64 kLeaseMillis = 900'000;

// Gives a null Json when the item does not exist, so a lookup of a missing row makes the field
// checks fail rather than throwing on an empty optional here.
Json outboxRow(AccountLocalDatabase &database, const QString &eventId)
{
    return waitForTask(database.outboxItem(eventId)).value_or(Json());
}

// Reads through a separate connection, so it sees only what the database has committed to the
// file. The id is pasted into the SQL text unescaped, so callers must pass ids without quotes.
Json messageRow(AccountDatabaseFixture &fixture, const QString &messageId)
{
    SqliteDatabase db = openRawDatabase(fixture.path());
    return queryRow(db, QStringLiteral("SELECT * FROM messages WHERE message_id = '%1'").arg(messageId));
}

std::vector<ClaimedOutboxItem> claim(AccountLocalDatabase &database, qint64 now, const QString &owner = kLeaseOwner,
                                     const QString &boot = kBootId)
{
    return waitForTask(database.claimOutbox(owner, boot, kLeaseMillis, now));
}

// Claims whatever is due and expects exactly one item. The check is EXPECT because ASSERT cannot
// be used in a function that returns a value; after a failure the caller goes on with the first
// item, or with an empty one if nothing was claimed.
ClaimedOutboxItem claimOne(AccountLocalDatabase &database, qint64 now)
{
    std::vector<ClaimedOutboxItem> claimed = claim(database, now);
    EXPECT_EQ(claimed.size(), 1u);
    return claimed.empty() ? ClaimedOutboxItem{} : claimed.front();
}

QStringList idsOf(const std::vector<ClaimedOutboxItem> &items)
{
    QStringList ids;
    for (const ClaimedOutboxItem &item : items)
        ids.append(item.eventId);
    return ids;
}

} // namespace

// --- enqueueing ---

TEST(AccountOutboxTest, ANewTurnWritesItsMessageItsItemAndTheSessionsLastMessage)
{
    AccountDatabaseFixture fixture;
    AccountLocalDatabase &database = fixture.database();
    // The blanks around the session id are deliberate: the rows below must hold the trimmed "s1",
    // both in messages and in the outbox.
    UserMessageEnqueue request = userMessage(QStringLiteral(" s1 "), QStringLiteral("c1"), 1000);
    waitForTask(database.enqueueUserMessage(request));

    const Json message = messageRow(fixture, QStringLiteral("local_c1"));
    EXPECT_EQ(json::text(message, "session_id"), QStringLiteral("s1"));
    // A locally queued message has no sequence number yet, and the column must be null rather than
    // zero.
    EXPECT_TRUE(json::member(message, "message_seq")->is_null());
    EXPECT_EQ(json::text(message, "client_message_id"), QStringLiteral("c1"));
    EXPECT_EQ(json::text(message, "client_turn_id"), QStringLiteral("c1"));
    // A null and an empty QString compare equal, so this line accepts either as "no turn id yet".
    // The client turn id is already known at this point.
    EXPECT_EQ(json::text(message, "turn_id"), QString());
    EXPECT_EQ(json::text(message, "sender"), QStringLiteral("user"));
    EXPECT_EQ(json::text(message, "body_cipher"), request.bodyCipher);
    EXPECT_EQ(json::text(message, "body_sha256"), request.bodySha256);
    EXPECT_EQ(json::text(message, "body_state"), QStringLiteral("ready"));
    EXPECT_EQ(json::text(message, "status"), QStringLiteral("queued_local"));
    EXPECT_EQ(json::integer(message, "created_at"), 1000);
    EXPECT_EQ(json::integer(message, "updated_at"), 1000);

    // The outbox item is found under the client turn id, while the message row has the same id
    // with "local_" in front.
    const Json item = outboxRow(database, QStringLiteral("c1"));
    EXPECT_EQ(json::text(item, "kind"), QStringLiteral("create_turn"));
    EXPECT_EQ(json::text(item, "session_id"), QStringLiteral("s1"));
    EXPECT_EQ(json::text(item, "client_turn_id"), QStringLiteral("c1"));
    EXPECT_EQ(json::text(item, "payload_cipher"), request.createTurnPayloadCipher);
    EXPECT_EQ(json::text(item, "payload_sha256"), request.createTurnPayloadSha256);
    EXPECT_EQ(json::text(item, "state"), QStringLiteral("pending"));
    EXPECT_EQ(json::integer(item, "attempt_count"), 0);
    EXPECT_EQ(json::integer(item, "created_at"), 1000);

    SqliteDatabase db = openRawDatabase(fixture.path());
    const Json session = queryRow(db, QStringLiteral("SELECT * FROM sessions"));
    // The session's last message is set in the same call, with the message's own id, time and
    // ciphertext, so a session list can show it before anything is delivered.
    EXPECT_EQ(json::text(session, "last_message_id"), QStringLiteral("local_c1"));
    EXPECT_EQ(json::integer(session, "last_message_at"), 1000);
    EXPECT_EQ(json::text(session, "last_message_preview_cipher"), request.bodyCipher);
}

TEST(AccountOutboxTest, TheSameTurnAgainIsDeliveredAgainWithoutASecondCopy)
{
    AccountDatabaseFixture fixture;
    AccountLocalDatabase &database = fixture.database();
    const UserMessageEnqueue request = userMessage(QStringLiteral("s1"), QStringLiteral("c1"), 1000);
    waitForTask(database.enqueueUserMessage(request));
    // Zero is early enough: a new row has no retry time to wait for, and its creation time of 1000
    // plays no part in whether it is due.
    const ClaimedOutboxItem item = claimOne(database, 0);
    ASSERT_TRUE(waitForTask(database.markClaimedOutboxPermanentFailure(item.lease(), QStringLiteral("refused"))));
    ASSERT_EQ(json::text(messageRow(fixture, QStringLiteral("local_c1")), "status"), QStringLiteral("failed"));

    // Moves the fixture's clock as well as the request's time, so the check for 5000 below shows
    // that the update time of a turn comes from the request.
    fixture.clock.advance(std::chrono::seconds(1));
    UserMessageEnqueue again = request;
    again.createdAt = 5000;
    waitForTask(database.enqueueUserMessage(again));

    const Json row = outboxRow(database, QStringLiteral("c1"));
    EXPECT_EQ(json::text(row, "state"), QStringLiteral("pending"));
    // Queueing again clears the error and the failed state but keeps the attempt count and the
    // first creation time. The row is reset in place, not replaced.
    EXPECT_EQ(json::integer(row, "attempt_count"), 1);
    EXPECT_EQ(json::text(row, "last_error"), QString());
    EXPECT_EQ(json::integer(row, "updated_at"), 5000);
    EXPECT_EQ(json::integer(row, "created_at"), 1000);
    // Only the outbox item is reset. The message keeps the status that the failure gave it until
    // something else changes it.
    EXPECT_EQ(json::text(messageRow(fixture, QStringLiteral("local_c1")), "status"), QStringLiteral("failed"));
    SqliteDatabase db = openRawDatabase(fixture.path());
    EXPECT_EQ(queryInteger(db, QStringLiteral("SELECT count(*) FROM messages")), 1);
    EXPECT_EQ(queryInteger(db, QStringLiteral("SELECT count(*) FROM reliable_outbox")), 1);
}

// One attempt to use a known id for something else. The name also becomes part of the test's name,
// so it must be unique in the suite and hold only letters, digits and underscores.
struct ReuseCase {
    const char *name;
    std::function<QCoro::Task<void>(AccountLocalDatabase &)> enqueue;
    const char *error;

    // GoogleTest finds this by argument-dependent lookup and prints the case by name; without it
    // the parameter would appear as raw bytes in the output.
    friend void PrintTo(const ReuseCase &c, std::ostream *out) { *out << c.name; }
};

class IdentityReuse : public ::testing::TestWithParam<ReuseCase> {};

TEST_P(IdentityReuse, IsRefusedAndWritesNothing)
{
    AccountDatabaseFixture fixture;
    AccountLocalDatabase &database = fixture.database();
    // Seeds one turn, c1, and one upload, u1, both in session s1. Each case below collides with
    // one of these two.
    waitForTask(database.enqueueUserMessage(userMessage(QStringLiteral("s1"), QStringLiteral("c1"), 1000)));
    waitForTask(database.enqueueReliableOutboxEvent(ReliableOutboxEventEnqueue{
        .eventId = QStringLiteral("u1"),
        .kind = QStringLiteral("attachment_upload"),
        .sessionId = QStringLiteral("s1"),
        .clientTurnId = QStringLiteral("u1"),
        .payloadCipher = QStringLiteral("p"),
        .payloadSha256 = fakeSha256(QStringLiteral("upload")),
    }));
    // Takes the whole contents rather than single rows, so a refused call that leaves any partial
    // write behind, even in another table, fails the comparison.
    const Json before = databaseContents(fixture.path());

    EXPECT_EQ(waitForError(GetParam().enqueue(database)), QString::fromLatin1(GetParam().error));
    EXPECT_EQ(databaseContents(fixture.path()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IdentityReuse,
    ::testing::Values(
        ReuseCase{"turn_with_another_payload",
                  [](AccountLocalDatabase &database) {
                      // The body is the same as in the seeded message, so the message itself
                      // matches and the changed payload hash is what gets refused. That is why the
                      // error speaks of the turn and not of the message. The later time of 2000 is
                      // no conflict: a repeated turn may carry a new time.
                      UserMessageEnqueue request = userMessage(QStringLiteral("s1"), QStringLiteral("c1"), 2000);
                      request.createTurnPayloadSha256 = fakeSha256(QStringLiteral("another payload"));
                      return database.enqueueUserMessage(request);
                  },
                  "client turn identity was reused"},
        ReuseCase{"turn_in_another_session",
                  [](AccountLocalDatabase &database) {
                      // A new session row would be written first; it must go
                      // back with the rest.
                      return database.enqueueUserMessage(
                          userMessage(QStringLiteral("s2"), QStringLiteral("c1"), 2000));
                  },
                  "client message identity was reused"},
        ReuseCase{"message_with_another_body",
                  [](AccountLocalDatabase &database) {
                      return database.enqueueUserMessage(
                          userMessage(QStringLiteral("s1"), QStringLiteral("c1"), 2000, QStringLiteral("other")));
                  },
                  "client message identity was reused"},
        ReuseCase{"client_message_id_of_another_message",
                  [](AccountLocalDatabase &database) {
                      // The row id local_other is free, but c1 already belongs to local_c1. The
                      // clash must be found through the client message id, not through the row's
                      // own id.
                      UserMessageEnqueue request = userMessage(QStringLiteral("s1"), QStringLiteral("c1"), 2000);
                      request.messageId = QStringLiteral("local_other");
                      return database.enqueueUserMessage(request);
                  },
                  "client message identity was reused"},
        ReuseCase{"upload_with_another_kind",
                  [](AccountLocalDatabase &database) {
                      // Everything but the kind equals the seeded upload, payload hash included,
                      // so a match on id and payload alone is not enough to count as a repeat.
                      return database.enqueueReliableOutboxEvent(ReliableOutboxEventEnqueue{
                          .eventId = QStringLiteral("u1"),
                          .kind = QStringLiteral("other_kind"),
                          .sessionId = QStringLiteral("s1"),
                          .clientTurnId = QStringLiteral("u1"),
                          .payloadCipher = QStringLiteral("p"),
                          .payloadSha256 = fakeSha256(QStringLiteral("upload")),
                      });
                  },
                  "reliable outbox identity was reused"},
        ReuseCase{"upload_in_another_session",
                  [](AccountLocalDatabase &database) {
                      // Here only the session differs from the seeded upload.
                      return database.enqueueReliableOutboxEvent(ReliableOutboxEventEnqueue{
                          .eventId = QStringLiteral("u1"),
                          .kind = QStringLiteral("attachment_upload"),
                          .sessionId = QStringLiteral("s3"),
                          .clientTurnId = QStringLiteral("u1"),
                          .payloadCipher = QStringLiteral("p"),
                          .payloadSha256 = fakeSha256(QStringLiteral("upload")),
                      });
                  },
                  "reliable outbox identity was reused"}),
    [](const ::testing::TestParamInfo<ReuseCase> &info) { return std::string(info.param.name); });

// Unlike a turn or an upload, a turn input is not put back to pending when it is queued again: a
// repeat is accepted without an error and leaves the row as it is, failed or not.
TEST(AccountOutboxTest, AnInputRepeatedChangesNothingEvenAfterItFailed)
{
    AccountDatabaseFixture fixture;
    AccountLocalDatabase &database = fixture.database();
    waitForTask(database.enqueueTurnInput(turnInput(QStringLiteral("s1"), QStringLiteral("i1"), QStringLiteral("t9"), 100)));

    const Json message = messageRow(fixture, QStringLiteral("local_i1"));
    // An input joins a turn that exists already, so its turn id is filled from the start, and the
    // client turn id is the same t9. The input's own id, i1, names the message and the outbox
    // item.
    EXPECT_EQ(json::text(message, "turn_id"), QStringLiteral("t9"));
    EXPECT_EQ(json::text(message, "client_turn_id"), QStringLiteral("t9"));
    EXPECT_EQ(json::text(message, "client_message_id"), QStringLiteral("i1"));
    const Json item = outboxRow(database, QStringLiteral("i1"));
    EXPECT_EQ(json::text(item, "kind"), QStringLiteral("turn_input"));
    EXPECT_EQ(json::text(item, "client_turn_id"), QStringLiteral("t9"));

    ASSERT_TRUE(waitForTask(database.markClaimedOutboxPermanentFailure(claimOne(database, 0).lease(),
                                                                       QStringLiteral("turn ended"))));
    const Json before = databaseContents(fixture.path());
    TurnInputEnqueue again = turnInput(QStringLiteral("s1"), QStringLiteral("i1"), QStringLiteral("t9"), 100);
    // Even a changed payload hash is neither stored nor refused. The same change on a turn would
    // raise the identity error tested above.
    again.payloadSha256 = fakeSha256(QStringLiteral("changed"));
    waitForTask(database.enqueueTurnInput(again));
    EXPECT_EQ(databaseContents(fixture.path()), before);
}

TEST(AccountOutboxTest, AnUploadIsQueuedAtTheCurrentTimeAndResetWhenQueuedAgain)
{
    AccountDatabaseFixture fixture;
    AccountLocalDatabase &database = fixture.database();
    const ReliableOutboxEventEnqueue upload{
        .eventId = QStringLiteral("u1"),
        .kind = QStringLiteral("attachment_upload"),
        .sessionId = QStringLiteral("s1"),
        .clientTurnId = QStringLiteral(" u1 "),
        .payloadCipher = QStringLiteral("p"),
        .payloadSha256 = fakeSha256(QStringLiteral("upload")),
    };
    waitForTask(database.enqueueReliableOutboxEvent(upload));
    // Uploads carry no time of their own and are stamped from the fixture's clock. Reading the
    // clock after the call gives the same value because it is not advanced in between.
    const qint64 queuedAt = fixture.clock.now().millisecondsSinceEpoch();
    EXPECT_EQ(json::integer(outboxRow(database, QStringLiteral("u1")), "created_at"), queuedAt);
    EXPECT_EQ(json::text(outboxRow(database, QStringLiteral("u1")), "client_turn_id"), QStringLiteral("u1"));

    // The user cancels: the item fails in whatever state it is.
    claimOne(database, 0);
    // Cancelling takes only the event id and no lease, so it works although the loop holds the
    // row, and it removes the holder's claim on it.
    waitForTask(database.markOutboxPermanentFailure(QStringLiteral("u1")));
    Json row = outboxRow(database, QStringLiteral("u1"));
    EXPECT_EQ(json::text(row, "state"), QStringLiteral("permanent_failure"));
    EXPECT_EQ(json::text(row, "last_error"), QStringLiteral("attachment upload cancelled"));
    EXPECT_EQ(json::text(row, "lease_owner"), QString());

    fixture.clock.advance(std::chrono::seconds(30));
    waitForTask(database.enqueueReliableOutboxEvent(upload));
    row = outboxRow(database, QStringLiteral("u1"));
    EXPECT_EQ(json::text(row, "state"), QStringLiteral("pending"));
    // The claim and the cancellation together count as one attempt, and queueing again does not
    // reset that. The creation time also stays, while the update time follows the advanced clock.
    EXPECT_EQ(json::integer(row, "attempt_count"), 1);
    EXPECT_EQ(json::integer(row, "created_at"), queuedAt);
    EXPECT_EQ(json::integer(row, "updated_at"), fixture.clock.now().millisecondsSinceEpoch());
}

// The message must be found by its own client id, which equals the event id, and not by way of the
// outbox row. Otherwise a cancellation that arrives after the row is gone would leave the message
// queued for good.
TEST(AccountOutboxTest, ACancelledUploadMarksItsMessagesFailedEvenWithoutARow)
{
    AccountDatabaseFixture fixture;
    AccountLocalDatabase &database = fixture.database();
    waitForTask(database.enqueueUserMessage(userMessage(QStringLiteral("s1"), QStringLiteral("attachment:a1"), 10)));
    std::shared_ptr<SqliteDatabase> db = waitForTask(database.db());
    // Removes the item behind the back of the public calls, leaving a message whose delivery row
    // no longer exists.
    db->exec("DELETE FROM reliable_outbox");
    waitForTask(database.markOutboxPermanentFailure(QStringLiteral("attachment:a1")));
    EXPECT_EQ(json::text(messageRow(fixture, QStringLiteral("local_attachment:a1")), "status"), QStringLiteral("failed"));
}

// --- argument checks ---

struct ArgumentCase {
    // Used as the test's name by the generator at the end of the suite, so the same limits on
    // characters and uniqueness apply as for ReuseCase.
    const char *name;
    std::function<QCoro::Task<void>(AccountLocalDatabase &)> call;
    const char *error;

    friend void PrintTo(const ArgumentCase &c, std::ostream *out) { *out << c.name; }
};

class OutboxArguments : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(OutboxArguments, AreCheckedInOrderBeforeTheFileIsTouched)
{
    AccountDatabaseFixture fixture;
    EXPECT_EQ(waitForError(GetParam().call(fixture.database())), QString::fromLatin1(GetParam().error));
    // The file must not exist even though the fixture and its database object do: arguments are
    // checked before the first opening, which is what creates the file. A case that touched the
    // database beforehand would break this check.
    EXPECT_FALSE(QFileInfo::exists(fixture.path()));
}

// Must stay below kLeaseOwner and kBootId. All three are initialised at run time in the order of
// their definition, and this one copies the other two. Cases copy it and blank one field.
const OutboxLease kLeaseOfC1{QStringLiteral("c1"), kLeaseOwner, kBootId};

INSTANTIATE_TEST_SUITE_P(
    Cases, OutboxArguments,
    ::testing::Values(
        ArgumentCase{"blank_session_first",
                     [](AccountLocalDatabase &database) {
                         // Three arguments are wrong at once, and only the session may be
                         // reported. Cases with several faults like this one pin the order of the
                         // checks as well as their texts.
                         UserMessageEnqueue request = userMessage(QStringLiteral(" "), QStringLiteral("c1"), 1);
                         request.messageId.clear();
                         request.bodySha256 = QStringLiteral("nope");
                         return database.enqueueUserMessage(request);
                     },
                     "sessionId: must not be empty"},
        ArgumentCase{"blank_message_id",
                     [](AccountLocalDatabase &database) {
                         UserMessageEnqueue request = userMessage(QStringLiteral("s1"), QStringLiteral("c1"), 1);
                         // A tab counts as blank just as a space does. The client turn id is empty
                         // too, so this also fixes that the message id is checked first.
                         request.messageId = QStringLiteral("\t");
                         request.clientTurnId.clear();
                         return database.enqueueUserMessage(request);
                     },
                     "messageId: must not be empty"},
        ArgumentCase{"blank_client_turn_id",
                     [](AccountLocalDatabase &database) {
                         UserMessageEnqueue request = userMessage(QStringLiteral("s1"), QStringLiteral("c1"), 1);
                         request.clientTurnId.clear();
                         return database.enqueueUserMessage(request);
                     },
                     "clientTurnId: must not be empty"},
        ArgumentCase{"upper_case_body_hash",
                     [](AccountLocalDatabase &database) {
                         UserMessageEnqueue request = userMessage(QStringLiteral("s1"), QStringLiteral("c1"), 1);
                         // Changes the hash only if it contains a letter from a to f; a hash made
                         // of digits alone would stay valid and the call would succeed.
                         request.bodySha256 = request.bodySha256.toUpper();
                         return database.enqueueUserMessage(request);
                     },
                     "bodySha256: must be a lowercase SHA-256"},
        ArgumentCase{"short_payload_hash",
                     [](AccountLocalDatabase &database) {
                         UserMessageEnqueue request = userMessage(QStringLiteral("s1"), QStringLiteral("c1"), 1);
                         // Leaves 63 of the 64 hex digits, so the length is checked as well as the
                         // alphabet.
                         request.createTurnPayloadSha256.chop(1);
                         return database.enqueueUserMessage(request);
                     },
                     "createTurnPayloadSha256: must be a lowercase SHA-256"},
        ArgumentCase{"blank_input_turn",
                     [](AccountLocalDatabase &database) {
                         TurnInputEnqueue request = turnInput(QStringLiteral("s1"), QStringLiteral("i1"), QStringLiteral(" "), 1);
                         request.payloadSha256.clear();
                         return database.enqueueTurnInput(request);
                     },
                     "turnId: must not be empty"},
        ArgumentCase{"empty_input_payload_hash",
                     [](AccountLocalDatabase &database) {
                         TurnInputEnqueue request = turnInput(QStringLiteral("s1"), QStringLiteral("i1"), QStringLiteral("t"), 1);
                         // An empty hash is refused by the same check as a malformed one; it does
                         // not mean "no hash given".
                         request.payloadSha256.clear();
                         return database.enqueueTurnInput(request);
                     },
                     "payloadSha256: must be a lowercase SHA-256"},
        ArgumentCase{"blank_upload_kind",
                     [](AccountLocalDatabase &database) {
                         // The session, the client turn and the hash are empty too, yet the kind
                         // is what gets reported.
                         return database.enqueueReliableOutboxEvent(ReliableOutboxEventEnqueue{
                             .eventId = QStringLiteral("u1"), .kind = QStringLiteral(""), .sessionId = QString(),
                             .clientTurnId = {}, .payloadCipher = {}, .payloadSha256 = {}});
                     },
                     "kind: must not be empty"},
        ArgumentCase{"negative_clock",
                     [](AccountLocalDatabase &database) {
                         return discard(database.claimOutbox(kLeaseOwner, kBootId, kLeaseMillis, -1));
                     },
                     "invalid outbox lease timing or limit"},
        ArgumentCase{"lease_of_no_time",
                     [](AccountLocalDatabase &database) {
                         return discard(database.claimOutbox(kLeaseOwner, kBootId, 0, 10));
                     },
                     "invalid outbox lease timing or limit"},
        ArgumentCase{"claim_without_boot",
                     [](AccountLocalDatabase &database) {
                         // The duration and the time are invalid as well, so the identity of the
                         // caller is checked before the timing.
                         return discard(database.claimOutbox(kLeaseOwner, QString(), 0, -1));
                     },
                     "bootId: must not be empty"},
        ArgumentCase{"negative_retry_time_first",
                     [](AccountLocalDatabase &database) {
                         // The lease is entirely empty, but the negative retry time is reported:
                         // this call checks its time before it looks at the lease.
                         return discard(database.scheduleOutboxRetry(-5, OutboxLease{}, QString()));
                     },
                     "nextRetryMonotonicMillis: must not be negative"},
        ArgumentCase{"retry_without_owner",
                     [](AccountLocalDatabase &database) {
                         OutboxLease lease = kLeaseOfC1;
                         lease.leaseOwner = QStringLiteral(" ");
                         return discard(database.scheduleOutboxRetry(5, lease, QString()));
                     },
                     "leaseOwner: must not be empty"},
        ArgumentCase{"commit_without_boot",
                     [](AccountLocalDatabase &database) {
                         OutboxLease lease = kLeaseOfC1;
                         lease.leaseBootId.clear();
                         return discard(database.markOutboxCommitted(lease));
                     },
                     "leaseBootId: must not be empty"},
        ArgumentCase{"failure_without_event",
                     [](AccountLocalDatabase &database) {
                         // With every field of the lease empty, the event id is the first to be
                         // named.
                         return discard(database.markClaimedOutboxPermanentFailure(OutboxLease{}, QString()));
                     },
                     "eventId: must not be empty"},
        ArgumentCase{"cancel_without_event",
                     [](AccountLocalDatabase &database) { return database.markOutboxPermanentFailure(QStringLiteral(" ")); },
                     "eventId: must not be empty"},
        ArgumentCase{"recovery_with_negative_clock",
                     [](AccountLocalDatabase &database) {
                         return discard(database.recoverOutboxLeases(kBootId, -1));
                     },
                     "nowMonotonicMillis: must not be negative"}),
    [](const ::testing::TestParamInfo<ArgumentCase> &info) { return std::string(info.param.name); });

// --- claiming and leases ---

TEST(AccountOutboxTest, AClaimTakesTheTwentyOldestDueRowsThenTheRest)
{
    AccountDatabaseFixture fixture;
    AccountLocalDatabase &database = fixture.database();
    QStringList expected;
    // Created in reverse id order, with ties in time broken by id.
    for (int i = 24; i >= 0; --i) {
        // Padded to two digits so that text order equals number order. Without the padding "c10"
        // would sort before "c2" and the expected list would be wrong.
        const QString id = QStringLiteral("c%1").arg(i, 2, 10, QLatin1Char('0'));
        // Halving gives pairs with equal times: c00 and c01 both get 1000, c24 gets 1012. Since
        // c01 is inserted before c00, insertion order cannot produce the expected result; only
        // sorting by time and then by id does.
        waitForTask(database.enqueueUserMessage(userMessage(QStringLiteral("s1"), id, 1000 + (i / 2))));
    }
    for (int i = 0; i < 25; ++i)
        expected.append(QStringLiteral("c%1").arg(i, 2, 10, QLatin1Char('0')));

    // The time of 50 lies below every creation time, and all rows are due anyway. Creation times
    // only sort the rows; being due is measured on the monotonic clock.
    const std::vector<ClaimedOutboxItem> first = claim(database, 50);
    EXPECT_EQ(idsOf(first), expected.mid(0, 20));
    const ClaimedOutboxItem &item = first.front();
    EXPECT_EQ(item.kind, QStringLiteral("create_turn"));
    EXPECT_EQ(item.sessionId, QStringLiteral("s1"));
    EXPECT_EQ(item.clientTurnId, QStringLiteral("c00"));
    EXPECT_EQ(item.payloadCipher, QStringLiteral("sealed payload of c00"));
    EXPECT_EQ(item.leaseOwner, kLeaseOwner);
    EXPECT_EQ(item.leaseBootId, kBootId);
    EXPECT_EQ(item.attemptCount, 0);
    EXPECT_EQ(json::integer(outboxRow(database, QStringLiteral("c00")), "lease_deadline_monotonic_ms"), 50 + kLeaseMillis);

    // The first 20 rows are leased until 900,050, so the second claim gets the remaining five and
    // the third finds nothing.
    EXPECT_EQ(idsOf(claim(database, 51)), expected.mid(20));
    EXPECT_TRUE(claim(database, 52).empty());
}

TEST(AccountOutboxTest, ALeaseIsClaimableWhenItsRunIsOverOrItsDeadlinePassed)
{
    AccountDatabaseFixture fixture;
    AccountLocalDatabase &database = fixture.database();
    waitForTask(database.enqueueUserMessage(userMessage(QStringLiteral("s1"), QStringLiteral("c1"), 1)));
    // The lease runs until 901,000. The rival below asks at 900,999, one millisecond too early.
    ASSERT_EQ(claim(database, 1000).size(), 1u);

    // Another delivery loop of the same run waits for the deadline.
    EXPECT_TRUE(claim(database, 1000 + kLeaseMillis - 1, QStringLiteral("other loop")).empty());
    // A run that starts anew owns nothing of the old one, whatever its clock.
    const std::vector<ClaimedOutboxItem> taken = claim(database, 5, kLeaseOwner, QStringLiteral("boot-2"));
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken.front().leaseBootId, QStringLiteral("boot-2"));
    // Its lease holds against the first run's loop until its own deadline.
    EXPECT_TRUE(claim(database, 4 + kLeaseMillis, QStringLiteral("other loop"), QStringLiteral("boot-2")).empty());
    // A deadline equal to the current time counts as passed: the lease taken at 5 ends at 900,005,
    // holds at 900,004 and is free at 900,005.
    EXPECT_EQ(claim(database, 5 + kLeaseMillis, QStringLiteral("other loop"), QStringLiteral("boot-2")).size(), 1u);
}

TEST(AccountOutboxTest, AClaimTakesPendingRowsAndRunOutLeasesTogetherOldestFirst)
{
    AccountDatabaseFixture fixture;
    AccountLocalDatabase &database = fixture.database();
    for (int i = 0; i < 25; ++i) {
        // Ids and creation times rise together here, so the expected order is simply r00 to r24
        // with the rows that are not due left out.
        const QString id = QStringLiteral("r%1").arg(i, 2, 10, QLatin1Char('0'));
        waitForTask(database.enqueueUserMessage(userMessage(QStringLiteral("s1"), id, 100 + i)));
    }
    // Leases of runs whose boot ids sort before and after the caller's, one
    // of this run past its deadline and one still held; a row waiting for
    // its retry and one given up on.
    std::shared_ptr<SqliteDatabase> db = waitForTask(database.db());
    // Sets up leases of several runs directly, which claims alone could not do without disturbing
    // the other rows. r01 and r03 have 4000 ms left at the time of the claim, so only their
    // foreign boot ids make them claimable; r05 has the caller's boot id and ends exactly then;
    // r07 is still held.
    db->exec("UPDATE reliable_outbox SET state = 'leased', lease_owner = 'loop', "
             "lease_boot_id = CASE event_id WHEN 'r01' THEN 'boot-0' WHEN 'r03' THEN 'boot-2' ELSE 'boot-1' END, "
             "lease_deadline_monotonic_ms = CASE event_id WHEN 'r05' THEN 1000 ELSE 5000 END "
             "WHERE event_id IN ('r01', 'r03', 'r05', 'r07')");
    db->exec("UPDATE reliable_outbox SET next_retry_monotonic_ms = 1001 WHERE event_id = 'r09'");
    db->exec("UPDATE reliable_outbox SET state = 'permanent_failure' WHERE event_id = 'r11'");

    QStringList due;
    for (int i = 0; i < 25; ++i) {
        if (i != 7 && i != 9 && i != 11)
            due.append(QStringLiteral("r%1").arg(i, 2, 10, QLatin1Char('0')));
    }
    const std::vector<ClaimedOutboxItem> first = claim(database, 1000);
    // Of 25 rows r07, r09 and r11 are not due, which leaves 22. The first claim takes r00 to r22
    // without those three, and the second gets r23 and r24.
    EXPECT_EQ(idsOf(first), due.mid(0, 20));
    for (const ClaimedOutboxItem &item : first)
        EXPECT_EQ(item.leaseBootId, kBootId) << item.eventId.toStdString();
    EXPECT_EQ(idsOf(claim(database, 1000)), due.mid(20));
    EXPECT_TRUE(claim(database, 1000).empty());
    // r09 becomes due when the time reaches its retry value of 1001. r07 is still leased until
    // 5000 and r11 never comes back.
    EXPECT_EQ(idsOf(claim(database, 1001)), QStringList{QStringLiteral("r09")});

    // A run whose boot id sorts before this one's takes over all its leases.
    QStringList leased;
    for (int i = 0; i < 25; ++i) {
        if (i != 11)
            leased.append(QStringLiteral("r%1").arg(i, 2, 10, QLatin1Char('0')));
    }
    // By now every row but the failed r11 is leased under boot-1, r07 included, so 24 rows are
    // open to the other run. It gets the first 20 of them, r00 to r20 without r11, although no
    // deadline has passed.
    EXPECT_EQ(idsOf(claim(database, 1001, kLeaseOwner, QStringLiteral("boot-0"))), leased.mid(0, 20));
}

TEST(AccountOutboxTest, OutcomesCountOnlyForTheHolderOfTheLease)
{
    AccountDatabaseFixture fixture;
    AccountLocalDatabase &database = fixture.database();
    waitForTask(database.enqueueUserMessage(userMessage(QStringLiteral("s1"), QStringLiteral("c1"), 1)));
    // Held until 900,010. The rival claims at exactly that time under the same boot id, so from
    // then on the two leases differ only in their owner.
    const ClaimedOutboxItem mine = claimOne(database, 10);

    // The lease expires and another loop takes the row.
    const std::vector<ClaimedOutboxItem> theirs = claim(database, 10 + kLeaseMillis, QStringLiteral("other loop"));
    ASSERT_EQ(theirs.size(), 1u);
    // A late outcome is no error: the call returns false and leaves the row to its new holder. A
    // loop must therefore look at the result before it treats its report as recorded.
    EXPECT_FALSE(waitForTask(database.scheduleOutboxRetry(99, mine.lease(), QStringLiteral("late"))));
    EXPECT_FALSE(waitForTask(database.markOutboxCommitted(mine.lease())));
    EXPECT_FALSE(waitForTask(database.markClaimedOutboxPermanentFailure(mine.lease(), QStringLiteral("late"))));
    Json row = outboxRow(database, QStringLiteral("c1"));
    EXPECT_EQ(json::text(row, "lease_owner"), QStringLiteral("other loop"));
    EXPECT_EQ(json::text(row, "state"), QStringLiteral("leased"));
    // A refused failure must not reach the message either, or the user would see it as failed
    // while another loop is still delivering it.
    EXPECT_EQ(json::text(messageRow(fixture, QStringLiteral("local_c1")), "status"), QStringLiteral("queued_local"));

    // The holder's retry.
    EXPECT_TRUE(waitForTask(database.scheduleOutboxRetry(5000, theirs.front().lease(), QStringLiteral("offline"))));
    row = outboxRow(database, QStringLiteral("c1"));
    EXPECT_EQ(json::text(row, "state"), QStringLiteral("pending"));
    EXPECT_EQ(json::integer(row, "attempt_count"), 1);
    EXPECT_EQ(json::integer(row, "next_retry_monotonic_ms"), 5000);
    EXPECT_EQ(json::text(row, "lease_owner"), QString());
    EXPECT_EQ(json::integer(row, "lease_deadline_monotonic_ms"), 0);
    EXPECT_EQ(json::text(row, "last_error"), QStringLiteral("offline"));
    EXPECT_TRUE(claim(database, 4999).empty());

    // The holder's commit, once.
    const ClaimedOutboxItem again = claimOne(database, 5000);
    EXPECT_EQ(again.attemptCount, 1);
    EXPECT_TRUE(waitForTask(database.markOutboxCommitted(again.lease())));
    // The first commit deleted the row, so there is no lease left to match and the repeat returns
    // false.
    EXPECT_FALSE(waitForTask(database.markOutboxCommitted(again.lease())));
    EXPECT_FALSE(waitForTask(database.outboxItem(QStringLiteral("c1"))));
}

TEST(AccountOutboxTest, LeaseRecoveryReleasesLeasesOfEndedRunsAndExpiredOnes)
{
    AccountDatabaseFixture fixture;
    AccountLocalDatabase &database = fixture.database();
    for (const char *id : {"old-run", "expired", "live"})
        waitForTask(database.enqueueUserMessage(userMessage(QStringLiteral("s1"), QString::fromLatin1(id), 1)));
    std::shared_ptr<SqliteDatabase> db = waitForTask(database.db());
    // Gives the rows an attempt count and a retry time that differ from those of a fresh row, so
    // the checks below can tell a released lease from a reset item.
    db->exec("UPDATE reliable_outbox SET state = 'leased', lease_owner = 'loop', attempt_count = 2, "
             "next_retry_monotonic_ms = 700, lease_boot_id = CASE event_id WHEN 'old-run' THEN 'boot-0' ELSE 'boot-1' END, "
             "lease_deadline_monotonic_ms = CASE event_id WHEN 'live' THEN 5000 ELSE 1000 END");

    EXPECT_EQ(waitForTask(database.recoverOutboxLeases(QStringLiteral("boot-1"), 1000)), 2);

    for (const char *id : {"old-run", "expired"}) {
        const Json row = outboxRow(database, QString::fromLatin1(id));
        EXPECT_EQ(json::text(row, "state"), QStringLiteral("pending")) << id;
        EXPECT_EQ(json::text(row, "lease_boot_id"), QString()) << id;
        // Releasing a lease is not an outcome: the attempt count stays at 2 and the retry time at
        // 700, and only the state and the lease fields go back.
        EXPECT_EQ(json::integer(row, "attempt_count"), 2) << id;
        EXPECT_EQ(json::integer(row, "next_retry_monotonic_ms"), 700) << id;
    }
    EXPECT_EQ(json::text(outboxRow(database, QStringLiteral("live")), "state"), QStringLiteral("leased"));
}

TEST(AccountOutboxTest, ARetryTimeOfAnEarlierRunIsBroughtIntoTheNewRun)
{
    AccountDatabaseFixture fixture;
    AccountLocalDatabase &database = fixture.database();
    // 36,000,000 ms. The monotonic clock restarts with each run, so a retry time written near this
    // value would keep a row waiting for about ten hours after a restart.
    constexpr qint64 tenHours = 10LL * 3600 * 1000;
    for (const char *id : {"late", "early", "leased"})
        waitForTask(database.enqueueUserMessage(userMessage(QStringLiteral("s1"), QString::fromLatin1(id), 1)));
    // Run one: its clock stands at ten hours when its last attempts fail.
    for (const ClaimedOutboxItem &item : claim(database, tenHours)) {
        if (item.eventId == QStringLiteral("late"))
            waitForTask(database.scheduleOutboxRetry(tenHours + 60'000, item.lease(), QStringLiteral("offline")));
        if (item.eventId == QStringLiteral("early"))
            waitForTask(database.scheduleOutboxRetry(300'000, item.lease(), QStringLiteral("offline")));
    }

    // Run two starts with its clock at zero.
    fixture.reopenInstance();
    // Fetched again after the reopening; everything below goes through this reference and not
    // through the earlier one.
    AccountLocalDatabase &restarted = fixture.database();
    // Only the released lease is counted. The retry time of "late" is changed by the same call but
    // does not add to the result.
    EXPECT_EQ(waitForTask(restarted.recoverOutboxLeases(QStringLiteral("boot-2"), 0)), 1);

    const std::optional<qint64> next = waitForTask(restarted.nextOutboxAttemptMonotonicMillis());
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, 0) << "the released lease is due at once";
    // "late" was due at 36,060,000 on the old clock and is pulled in to the longest delay counted
    // from the new time, zero. "early", at 300,000, is within that delay and keeps its value.
    EXPECT_EQ(json::integer(outboxRow(restarted, QStringLiteral("late")), "next_retry_monotonic_ms"),
              AccountLocalDatabase::kOutboxLongestRetryDelayMillis);
    EXPECT_EQ(json::integer(outboxRow(restarted, QStringLiteral("early")), "next_retry_monotonic_ms"), 300'000);
    EXPECT_EQ(json::integer(outboxRow(restarted, QStringLiteral("leased")), "next_retry_monotonic_ms"), 0);

    EXPECT_EQ(idsOf(waitForTask(restarted.claimOutbox(kLeaseOwner, QStringLiteral("boot-2"), kLeaseMillis, 0))),
              QStringList{QStringLiteral("leased")});
    // This claim holds two limits on the constant: it must be at least 300,000 for "early" to be
    // due, and below 900,000 so that the lease just taken on "leased" is still running. Changing
    // the constant beyond them changes the expected list.
    EXPECT_EQ(idsOf(waitForTask(restarted.claimOutbox(kLeaseOwner, QStringLiteral("boot-2"), kLeaseMillis,
                                                      AccountLocalDatabase::kOutboxLongestRetryDelayMillis))),
              (QStringList{QStringLiteral("early"), QStringLiteral("late")}));

    // A retry set in the running run is never moved.
    const qint64 now = AccountLocalDatabase::kOutboxLongestRetryDelayMillis;
    // The claim's time is late enough for the leases of all three rows to have ended, so each of
    // them gets a new retry time, 256,000 ms ahead.
    for (const ClaimedOutboxItem &item :
         waitForTask(restarted.claimOutbox(kLeaseOwner, QStringLiteral("boot-2"), kLeaseMillis, now + kLeaseMillis)))
        waitForTask(restarted.scheduleOutboxRetry(now + kLeaseMillis + 256'000, item.lease(), QStringLiteral("offline")));
    waitForTask(restarted.recoverOutboxLeases(QStringLiteral("boot-2"), now + kLeaseMillis + 1));
    EXPECT_EQ(json::integer(outboxRow(restarted, QStringLiteral("late")), "next_retry_monotonic_ms"),
              now + kLeaseMillis + 256'000);
}

TEST(AccountOutboxTest, TheNextAttemptIsTheEarliestRetryOrLeaseDeadline)
{
    AccountDatabaseFixture fixture;
    AccountLocalDatabase &database = fixture.database();
    // An empty outbox gives no value at all, so a caller can tell "nothing to wait for" from "due
    // at zero".
    EXPECT_FALSE(waitForTask(database.nextOutboxAttemptMonotonicMillis()));

    waitForTask(database.enqueueUserMessage(userMessage(QStringLiteral("s1"), QStringLiteral("a"), 1)));
    waitForTask(database.enqueueUserMessage(userMessage(QStringLiteral("s1"), QStringLiteral("b"), 2)));
    const std::vector<ClaimedOutboxItem> claimed = claim(database, 100);
    ASSERT_EQ(claimed.size(), 2u);
    // The first item is "a", the older one. Once it has failed it no longer counts, and what
    // remains is the lease on "b", which ends at 900,100.
    waitForTask(database.markClaimedOutboxPermanentFailure(claimed[0].lease(), QStringLiteral("no")));
    EXPECT_EQ(waitForTask(database.nextOutboxAttemptMonotonicMillis()), 100 + kLeaseMillis);
    // Reporting the retry clears the lease, so its deadline drops out and the earlier retry time
    // of 7000 takes over.
    waitForTask(database.scheduleOutboxRetry(7000, claimed[1].lease(), QStringLiteral("later")));
    EXPECT_EQ(waitForTask(database.nextOutboxAttemptMonotonicMillis()), 7000);
    waitForTask(database.markClaimedOutboxPermanentFailure(claimOne(database, 7000).lease(), QStringLiteral("no")));
    EXPECT_FALSE(waitForTask(database.nextOutboxAttemptMonotonicMillis())) << "only failed rows";
}
