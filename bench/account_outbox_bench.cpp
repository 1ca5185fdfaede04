// The account outbox's cost per item: enqueueing a new turn, claiming it and
// committing it through AccountLocalDatabase, next to the raw SQLite C API
// doing the same inserts, claims and deletes on a file of the same schema and
// pragmas. Both commit every item in its own transaction with a full sync, as
// the outbox must; the figures are CPU time of the thread, so the wait for
// the disk, the same for both, does not drown what the class adds on top.
//
//   account_outbox_bench [items per round]

#include "bench_timer.h"
#include "raw_sqlite.h"

#include "core/clock.h"
#include "core/sha256.h"
#include "core/sqlite_connection_pool.h"
#include "services/account_sync/account_local_database.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QTemporaryDir>

#include <qcoro/qcorotask.h>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr qint64 kLeaseMillis = 900'000;
// Taken from the class, so the raw side's batch size follows it when it changes.
constexpr int kClaimLimit = AccountLocalDatabase::kOutboxClaimLimit;

// Microseconds of the thread's CPU time for a whole round of each step.
struct Timings {
    // Starts above any real round, so the first keepBest replaces it.
    double enqueue = 1e300;
    double claim = 1e300;
    double commit = 1e300;

    // Each step keeps its own minimum, so the three figures may come from different rounds: (5, 9,
    // 4) and (6, 7, 4) give (5, 7, 4).
    void keepBest(const Timings &round)
    {
        enqueue = std::min(enqueue, round.enqueue);
        claim = std::min(claim, round.claim);
        commit = std::min(commit, round.commit);
    }
};

// Runs the work once on the calling thread and returns the difference of two readings of that
// thread's clock. Work done on another thread is not in the figure.
template<typename Work>
double timed(Work &&work)
{
    const double start = threadMicroseconds();
    work();
    return threadMicroseconds() - start;
}

// One new turn as the coordinator hands it in: the client id names the
// message, the turn and the outbox row; body and payload arrive sealed.
struct Item {
    QString sessionId;
    QString clientId;
    QString bodyCipher;
    QString bodySha256;
    QString payloadCipher;
    QString payloadSha256;
    qint64 createdAt = 0;
};

// The round is part of each id, so later rounds can add to the same database without repeating
// one: round 1, item 9 becomes r1-c9 in session-1. The items are spread over eight sessions, and
// their creation times rise by one, which gives the raw claim a definite order.
std::vector<Item> itemsOfRound(int round, int count)
{
    std::vector<Item> items;
    items.reserve(std::size_t(count));
    for (int i = 0; i < count; ++i) {
        const QString id = QStringLiteral("r%1-c%2").arg(round).arg(i);
        const QString body = QStringLiteral("tce1:sealed body of ") + id;
        const QString payload = QStringLiteral("tce1:sealed create-turn payload of ") + id;
        items.push_back(Item{
            .sessionId = QStringLiteral("session-%1").arg(i % 8),
            .clientId = id,
            .bodyCipher = body,
            .bodySha256 = sha256Hex(body.toUtf8()),
            .payloadCipher = payload,
            .payloadSha256 = sha256Hex(payload.toUtf8()),
            .createdAt = 1'700'000'000'000 + i,
        });
    }
    return items;
}

// Runs the three steps in the order they depend on: the claim fills the list whose leases the
// commit hands back. The outbox must hold no other due rows at the start, or they would be claimed
// too and the count check would throw.
Timings throughTheClass(AccountLocalDatabase &database, const std::vector<Item> &items, qint64 now)
{
    Timings timings;
    timings.enqueue = timed([&] {
        for (const Item &item : items) {
            // The request is built inside the timed part, so its string copies count towards the
            // enqueue figure.
            const UserMessageEnqueue request{
                .sessionId = item.sessionId,
                .messageId = QStringLiteral("local_") + item.clientId,
                .clientMessageId = item.clientId,
                .clientTurnId = item.clientId,
                .bodyCipher = item.bodyCipher,
                .bodySha256 = item.bodySha256,
                .createdAt = item.createdAt,
                .createTurnPayloadCipher = item.payloadCipher,
                .createTurnPayloadSha256 = item.payloadSha256,
            };
            // Waits for each task before the next starts, so the items go in one by one, as they
            // do on the raw side.
            QCoro::waitFor(database.enqueueUserMessage(request));
        }
    });
    std::vector<ClaimedOutboxItem> claimed;
    timings.claim = timed([&] {
        while (true) {
            // The empty claim that ends the loop is timed as well. With a limit of 20, 500 items
            // take 25 full claims and a last empty one.
            const std::vector<ClaimedOutboxItem> batch = QCoro::waitFor(
                database.claimOutbox(QStringLiteral("bench-loop"), QStringLiteral("bench-boot"), kLeaseMillis, now));
            if (batch.empty())
                break;
            claimed.insert(claimed.end(), batch.begin(), batch.end());
        }
    });
    timings.commit = timed([&] {
        for (const ClaimedOutboxItem &item : claimed) {
            if (!QCoro::waitFor(database.markOutboxCommitted(item.lease())))
                throw std::runtime_error("a claimed row was not committed");
        }
    });
    // Checked after the timing, so the test adds nothing to the figures; a round that lost or
    // gained rows must not be compared.
    if (claimed.size() != items.size())
        throw std::runtime_error("the class claimed a different number of rows");
    return timings;
}

// The raw C API on its own connection: statements prepared once, errors end
// the program.
class RawOutbox {
public:
    // The tables must already exist in the file, since SQLite looks up table and column names when
    // it prepares a statement.
    explicit RawOutbox(const QString &path)
        : m_sql(path)
    {
        // IMMEDIATE takes the write lock at the start. A claim reads before it writes, and with a
        // plain BEGIN it would have to turn its read lock into a write lock midway, which can fail
        // as busy.
        m_begin = prepare("BEGIN IMMEDIATE");
        m_commit = prepare("COMMIT");
        // Only the first item of a session inserts a row; for the others OR IGNORE leaves the
        // existing one, and m_lastMessage then updates it.
        m_session = prepare("INSERT OR IGNORE INTO sessions (session_id, revision, deleted, last_message_seq, "
                            "last_message_id, last_message_at, last_message_preview_cipher, updated_at) "
                            "VALUES (?, 0, 0, 0, '', 0, '', ?)");
        m_message = prepare("INSERT INTO messages (message_id, session_id, message_seq, client_message_id, "
                            "client_turn_id, turn_id, sender, body_cipher, body_sha256, body_id, body_state, status, "
                            "revision, deleted, created_at, updated_at) VALUES (?, ?, NULL, ?, ?, '', 'user', ?, ?, "
                            "'', 'ready', 'queued_local', 0, 0, ?, ?)");
        // Bind indexes count the question marks, not the columns: created_at is the 13th column
        // but index 6. Making a literal into a mark, or the reverse, shifts the numbers used in
        // enqueue.
        m_outbox = prepare("INSERT INTO reliable_outbox (event_id, kind, session_id, client_turn_id, payload_cipher, "
                           "payload_sha256, state, attempt_count, next_retry_monotonic_ms, lease_owner, "
                           "lease_boot_id, lease_deadline_monotonic_ms, created_at, updated_at, last_error) "
                           "VALUES (?, 'create_turn', ?, ?, ?, ?, 'pending', 0, 0, '', '', 0, ?, ?, '')");
        m_lastMessage = prepare("UPDATE sessions SET last_message_id = ?, last_message_at = ?, "
                                "last_message_preview_cipher = ?, updated_at = ? WHERE session_id = ?");
        // New rows carry a retry time of 0, so they are due at once. The event id settles the
        // order of rows with equal creation times.
        m_due = prepare("SELECT event_id FROM reliable_outbox WHERE state = 'pending' AND next_retry_monotonic_ms <= ? "
                        "ORDER BY created_at ASC, event_id ASC LIMIT ?");
        // The state test makes the update a no-op for a row that is no longer pending; claimBatch
        // sees that from the change count.
        m_lease = prepare("UPDATE reliable_outbox SET state = 'leased', lease_owner = 'bench-loop', "
                          "lease_boot_id = 'bench-boot', lease_deadline_monotonic_ms = ?, updated_at = ? "
                          "WHERE event_id = ? AND state = 'pending'");
        m_read = prepare("SELECT * FROM reliable_outbox WHERE event_id = ?");
        // Matches only a row leased with the owner and boot id that m_lease writes. The literals
        // in the two statements must stay the same, or nothing is deleted and the commit step
        // throws.
        m_delete = prepare("DELETE FROM reliable_outbox WHERE event_id = ? AND state = 'leased' "
                           "AND lease_owner = 'bench-loop' AND lease_boot_id = 'bench-boot'");
    }

    // A copy would hold pointers to statements prepared on the other object's connection.
    RawOutbox(const RawOutbox &) = delete;
    RawOutbox &operator=(const RawOutbox &) = delete;

    // Follows the same steps and checks as throughTheClass, so that the two timings can be set
    // side by side. Only the ids pass from claim to commit, because the lease's owner and boot id
    // are fixed in the SQL.
    Timings run(const std::vector<Item> &items, qint64 now)
    {
        Timings timings;
        timings.enqueue = timed([&] {
            for (const Item &item : items)
                enqueue(item);
        });
        std::vector<std::string> claimed;
        timings.claim = timed([&] {
            // The condition does all the work: each call appends to claimed. The loop ends because
            // leased rows leave the pending state and are not selected again.
            while (claimBatch(now, claimed)) {
            }
        });
        timings.commit = timed([&] {
            for (const std::string &id : claimed) {
                // There is no BEGIN here: outside a transaction SQLite commits each statement by
                // itself, so each item still pays for its own commit.
                bindText(m_delete, 1, id);
                stepDone(m_delete);
                // A delete that matches no row is still a success to SQLite, so only the change
                // count shows that the row was there under this lease.
                if (m_sql.changes() != 1)
                    throw std::runtime_error("a claimed row was not deleted");
            }
        });
        if (claimed.size() != items.size())
            throw std::runtime_error("the baseline claimed a different number of rows");
        return timings;
    }

private:
    sqlite3_stmt *prepare(const char *sql) { return m_sql.prepare(sql); }
    void stepDone(sqlite3_stmt *statement) { m_sql.stepDone(statement); }
    // Ids read back from SQLite are std::string while the fields of an item are QString, hence the
    // two overloads.
    static void bindText(sqlite3_stmt *statement, int index, const std::string &text)
    {
        RawSqlite::bindText(statement, index, text);
    }
    static void bindText(sqlite3_stmt *statement, int index, const QString &text)
    {
        RawSqlite::bindText(statement, index, text);
    }

    // Writes the session, the message, the outbox row and the session's last message in one
    // transaction, so they become visible together. The statements are shared by all items, and
    // each call binds every mark again before stepping.
    void enqueue(const Item &item)
    {
        const QString messageId = QStringLiteral("local_") + item.clientId;
        stepDone(m_begin);
        bindText(m_session, 1, item.sessionId);
        sqlite3_bind_int64(m_session, 2, item.createdAt);
        stepDone(m_session);
        bindText(m_message, 1, messageId);
        bindText(m_message, 2, item.sessionId);
        bindText(m_message, 3, item.clientId);
        bindText(m_message, 4, item.clientId);
        bindText(m_message, 5, item.bodyCipher);
        bindText(m_message, 6, item.bodySha256);
        sqlite3_bind_int64(m_message, 7, item.createdAt);
        sqlite3_bind_int64(m_message, 8, item.createdAt);
        stepDone(m_message);
        // The client id serves as the event id, by which the claim and the delete later find this
        // row.
        bindText(m_outbox, 1, item.clientId);
        bindText(m_outbox, 2, item.sessionId);
        bindText(m_outbox, 3, item.clientId);
        bindText(m_outbox, 4, item.payloadCipher);
        bindText(m_outbox, 5, item.payloadSha256);
        sqlite3_bind_int64(m_outbox, 6, item.createdAt);
        sqlite3_bind_int64(m_outbox, 7, item.createdAt);
        stepDone(m_outbox);
        // An UPDATE creates nothing, so it relies on the session row that m_session made sure of
        // above. The sealed body itself is stored as the preview.
        bindText(m_lastMessage, 1, messageId);
        sqlite3_bind_int64(m_lastMessage, 2, item.createdAt);
        bindText(m_lastMessage, 3, item.bodyCipher);
        sqlite3_bind_int64(m_lastMessage, 4, item.createdAt);
        bindText(m_lastMessage, 5, item.sessionId);
        stepDone(m_lastMessage);
        stepDone(m_commit);
    }

    // Leases up to one claim's worth of due rows in one transaction and
    // reads each back, as a claim does; false when none was due.
    bool claimBatch(qint64 now, std::vector<std::string> &claimed)
    {
        stepDone(m_begin);
        std::vector<std::string> due;
        sqlite3_bind_int64(m_due, 1, now);
        sqlite3_bind_int(m_due, 2, kClaimLimit);
        while (sqlite3_step(m_due) == SQLITE_ROW)
            due.emplace_back(reinterpret_cast<const char *>(sqlite3_column_text(m_due, 0)));
        // Ends the read before the loop below changes the state it selects by, and lets the next
        // call bind again: SQLite refuses to bind a statement that has been stepped but not reset.
        // The ids were copied into due because the column text is valid only until the next step
        // or reset.
        sqlite3_reset(m_due);
        for (const std::string &id : due) {
            // The deadline counts from the caller's now: 1000 in the first round gives 901000.
            sqlite3_bind_int64(m_lease, 1, now + kLeaseMillis);
            sqlite3_bind_int64(m_lease, 2, now);
            bindText(m_lease, 3, id);
            stepDone(m_lease);
            // Counts just the update above, so it must be read before another write runs on this
            // connection.
            if (m_sql.changes() != 1)
                continue;
            bindText(m_read, 1, id);
            // The step reads the row for the sake of its cost; only the id is kept, as the delete
            // needs no more.
            if (sqlite3_step(m_read) == SQLITE_ROW)
                claimed.push_back(id);
            sqlite3_reset(m_read);
        }
        stepDone(m_commit);
        // Reports whether rows were due, not whether the batch was full, so a last batch of 5
        // still returns true and the next, empty call ends the loop.
        return !due.empty();
    }

    RawSqlite m_sql;
    sqlite3_stmt *m_begin = nullptr;
    sqlite3_stmt *m_commit = nullptr;
    sqlite3_stmt *m_session = nullptr;
    sqlite3_stmt *m_message = nullptr;
    sqlite3_stmt *m_outbox = nullptr;
    sqlite3_stmt *m_lastMessage = nullptr;
    sqlite3_stmt *m_due = nullptr;
    sqlite3_stmt *m_lease = nullptr;
    sqlite3_stmt *m_read = nullptr;
    sqlite3_stmt *m_delete = nullptr;
};

// The times are for a whole round, so both are divided by its items: 25000 microseconds for 500
// items become 50.
void print(const char *what, double ours, double baseline, int count)
{
    printFigures(what, "raw SQLite C API", Figures{ours / count, baseline / count});
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    // toInt gives 0 for text that is not a number, so such an argument, like zero or a negative
    // one, runs with a single item.
    const int count = argc > 1 ? std::max(1, QString::fromLocal8Bit(argv[1]).toInt()) : 500;
    constexpr int kRounds = 3;

    // Declared outside the try block, so the folder is removed only after the objects that use
    // files in it are destroyed, also when an exception ends the run.
    QTemporaryDir temp;
    if (!temp.isValid()) {
        std::fprintf(stderr, "cannot create a temporary folder\n");
        return 1;
    }
    try {
        // Declared before the database that uses it, so it is destroyed after it.
        SqliteConnectionPool connections;
        AccountLocalDatabase::Options options;
        options.applicationSupportRoot = temp.path();
        AccountLocalDatabase database(QStringLiteral("bench@example.com"), connections, Clock::system(), options);
        QCoro::waitFor(database.open());

        RawOutbox raw(baselineAccountFile(connections, options));

        // Alternate the two and keep the best round of each, so that a busy
        // neighbour on the machine does not decide the comparison.
        Timings ours;
        Timings baseline;
        for (int round = 0; round < kRounds; ++round) {
            // Built once per round outside the timed steps: the hashing is in neither figure, and
            // both sides get the same items.
            const std::vector<Item> items = itemsOfRound(round, count);
            // A made-up time will do, as the raw claim only needs it to be no earlier than the
            // retry time 0 of new rows.
            const qint64 now = 1000 + round;
            ours.keepBest(throughTheClass(database, items, now));
            baseline.keepBest(raw.run(items, now));
        }
        std::printf("items: %d per round, best of %d rounds, CPU time per item\n", count, kRounds);
        print("enqueue of a new turn", ours.enqueue, baseline.enqueue, count);
        print("claim (20 per claim)", ours.claim, baseline.claim, count);
        print("commit", ours.commit, baseline.commit, count);
    } catch (const std::exception &error) {
        // Errors thrown in the try block, such as a failed count check, end here with exit code 1
        // and no table of figures, since printing starts only after the last round.
        std::fprintf(stderr, "benchmark failed: %s\n", error.what());
        return 1;
    }
    return 0;
}
