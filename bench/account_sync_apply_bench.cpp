// The cost of applying pulled sync batches: 10,000 "message.upsert" events in
// batches of 200 applied through AccountLocalDatabase::applySyncBatch
// (validation with every digest, the replay ledger, the session's newest
// message, the cursor) into a fresh database, next to the raw SQLite C API
// inserting the same rows (session, message, ledger row, session update,
// cursor) with the same pragmas and one transaction per batch. Text hooks
// are the identity, so the figures are the database work and not the
// cipher's. Both wall time (with the disk's syncs) and the thread's CPU time
// are shown.
//
//   account_sync_apply_bench [events] [events per batch]

#include "bench_timer.h"
#include "raw_sqlite.h"

#include "core/clock.h"
#include "core/sqlite_connection_pool.h"
#include "services/account_sync/account_local_database.h"
#include "services/cloud/canonical_json.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QTemporaryDir>

#include <nlohmann/json.hpp>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Events are dealt round robin over this many sessions (seq % kSessions), and messagePayload
// divides by the same number, so message numbers rise without repeats inside a session: events 1,
// 21 and 41 go to session-1 as messages 1, 2 and 3. Both places have to use one constant, or
// numbers would collide or leave gaps.
constexpr int kSessions = 20;

// The smallest wall and CPU time seen so far. The two minima are kept separately and may come from
// different rounds; 1e300 lets the first round replace both.
struct Measure {
    double wallMicros = 1e300;
    double cpuMicros = 1e300;

    // Runs the work once and lowers each minimum if this run beat it. The CPU figure covers the
    // calling thread only, so work handed to another thread shows up in the wall time alone.
    template<typename Work>
    void keepBest(Work &&work)
    {
        QElapsedTimer wall;
        wall.start();
        const double cpu = threadMicroseconds();
        work();
        cpuMicros = std::min(cpuMicros, threadMicroseconds() - cpu);
        wallMicros = std::min(wallMicros, double(wall.nsecsElapsed()) / 1000.0);
    }
};

// One payload, the same for a given i on every run. RawApply writes the sender as a literal and
// created_at as the constant 1714979289123, the same instant in milliseconds, so a change to
// either field here has to be made there too.
Json messagePayload(int i)
{
    Json payload = Json::object();
    payload["content"] = "A reply of the agent, long enough to look like one: " + std::to_string(i);
    payload["sender"] = "assistant";
    payload["message_seq"] = i / kSessions + 1;
    payload["client_message_id"] = "client-" + std::to_string(i);
    payload["turn_id"] = "turn-" + std::to_string(i / 2);
    payload["created_at"] = "2024-05-06T07:08:09.123Z";
    payload["metadata"] = Json{{"kernel_type", "codex"}, {"model", "gpt"}};
    return payload;
}

// Cuts events 1..events into consecutive batches with no gap between them. With 450 events and 200
// per batch the ranges are 1-200, 201-400 and 401-450, and only the last has has_more false.
// perBatch must be at least 1, or the loop would not advance; main clamps it.
std::vector<AccountSyncBatch> batchesOf(int events, int perBatch)
{
    std::vector<AccountSyncBatch> batches;
    for (int first = 1; first <= events; first += perBatch) {
        Json list = Json::array();
        const int last = std::min(events, first + perBatch - 1);
        for (int seq = first; seq <= last; ++seq) {
            const Json payload = messagePayload(seq);
            Json event = Json::object();
            event["protocol_version"] = 1;
            event["schema_version"] = 1;
            event["event_id"] = "event-" + std::to_string(seq);
            event["event_type"] = "message.upsert";
            event["account_seq"] = seq;
            event["session_id"] = "session-" + std::to_string(seq % kSessions);
            event["entity_id"] = "message-" + std::to_string(seq);
            event["entity_revision"] = 1;
            event["required"] = true;
            event["server_created_at"] = "2024-05-06T07:08:09.123Z";
            // The digest is taken from the very payload stored in the event below, so any later
            // change to the payload would make the two disagree.
            event["payload_sha256"] = json::fromString(payloadSha256(payload));
            event["payload"] = payload;
            list.push_back(std::move(event));
        }
        Json batch = Json::object();
        batch["protocol_version"] = 1;
        batch["schema_version"] = 1;
        batch["batch_id"] = "batch-" + std::to_string(first);
        batch["first_seq"] = first;
        batch["last_seq"] = last;
        // Replaced by the digest once the batch is parsed.
        batch["batch_sha256"] = "unsealed";
        batch["events"] = std::move(list);
        batch["next_token"] = "token-" + std::to_string(last);
        batch["has_more"] = last < events;
        batch["limited"] = false;
        batch["reset_required"] = false;
        batch["server_time"] = "2024-05-06T07:08:09Z";
        AccountSyncBatch parsed = AccountSyncBatch::fromJson(batch);
        // The digest is computed from the parsed batch, so this has to follow fromJson and come
        // after the last change to the batch. It happens before any timer starts.
        parsed.batchSha256 = parsed.expectedSha256();
        batches.push_back(std::move(parsed));
    }
    return batches;
}

// The same rows through the C API: statements prepared once, errors end the
// program.
class RawApply {
public:
    // Preparing a statement needs its tables to exist, so the path must name a file that already
    // has the account schema.
    explicit RawApply(const QString &path)
        : m_sql(path)
    {
        // A session comes up once in every 20 events; OR IGNORE lets the first one create the row
        // and turns the later inserts into no-ops.
        m_session = prepare("INSERT OR IGNORE INTO sessions (session_id, revision, deleted, updated_at) "
                            "VALUES (?, 0, 0, ?)");
        m_message = prepare("INSERT INTO messages (message_id, session_id, message_seq, client_message_id, "
                            "client_turn_id, turn_id, sender, body_cipher, body_sha256, body_id, body_state, status, "
                            "metadata_json, revision, deleted, created_at, updated_at) "
                            "VALUES (?, ?, ?, ?, '', ?, 'assistant', ?, '', '', 'ready', 'committed', ?, 1, 0, ?, ?)");
        // Numbered parameters let one bound time (?3) fill both last_message_at and updated_at.
        // max() keeps the sequence from falling, while the id and preview are simply overwritten,
        // which fits events that arrive in rising order.
        m_lastMessage = prepare("UPDATE sessions SET last_message_seq = max(last_message_seq, ?1), "
                                "last_message_id = ?2, last_message_at = ?3, last_message_preview_cipher = ?4, "
                                "updated_at = ?3 WHERE session_id = ?5");
        m_ledger = prepare("INSERT INTO processed_events (event_id, account_seq, event_type, payload_sha256, "
                           "processed_at) VALUES (?, ?, 'message.upsert', ?, ?)");
        // An update without an insert: the sync_state row has to be there already, otherwise no
        // cursor is stored.
        m_cursor = prepare("UPDATE sync_state SET opaque_token = ?, last_applied_seq = ?, updated_at = ?");
    }

    // A copy would hold the same statement handles, and the two would overwrite each other's
    // bindings.
    RawApply(const RawApply &) = delete;
    RawApply &operator=(const RawApply &) = delete;

    // Writes one batch in one transaction. IMMEDIATE takes the write lock at the start instead of
    // at the first insert.
    void apply(const AccountSyncBatch &batch)
    {
        exec("BEGIN IMMEDIATE");
        for (const AccountSyncEvent &event : batch.events) {
            const Json &payload = event.payload.json();
            const std::string session = event.sessionId.toStdString();
            const std::string id = event.entityId.toStdString();
            const std::string body = payload["content"].get<std::string>();
            // The metadata is serialised inside the timed work, so the baseline pays for producing
            // this column's text as well as for storing it.
            const std::string metadata = canonicalGoJson(payload["metadata"]).toStdString();
            const qint64 seq = payload["message_seq"].get<qint64>();
            text(m_session, 1, session);
            sqlite3_bind_int64(m_session, 2, 1714979289123);
            step(m_session);
            text(m_message, 1, id);
            text(m_message, 2, session);
            sqlite3_bind_int64(m_message, 3, seq);
            text(m_message, 4, payload["client_message_id"].get<std::string>());
            text(m_message, 5, payload["turn_id"].get<std::string>());
            text(m_message, 6, body);
            text(m_message, 7, metadata);
            sqlite3_bind_int64(m_message, 8, 1714979289123);
            sqlite3_bind_int64(m_message, 9, 1714979289123);
            step(m_message);
            sqlite3_bind_int64(m_lastMessage, 1, seq);
            text(m_lastMessage, 2, id);
            sqlite3_bind_int64(m_lastMessage, 3, 1714979289123);
            text(m_lastMessage, 4, body);
            text(m_lastMessage, 5, session);
            // The update matches by session_id, so it relies on the session insert at the top of
            // the loop having run first.
            step(m_lastMessage);
            text(m_ledger, 1, event.eventId.toStdString());
            sqlite3_bind_int64(m_ledger, 2, event.accountSeq);
            text(m_ledger, 3, event.payloadSha256.toStdString());
            sqlite3_bind_int64(m_ledger, 4, 1);
            step(m_ledger);
        }
        // The cursor moves inside the same transaction as the rows, so a committed file never has
        // a cursor ahead of its messages and ledger.
        text(m_cursor, 1, batch.nextToken.toStdString());
        sqlite3_bind_int64(m_cursor, 2, batch.lastSeq);
        sqlite3_bind_int64(m_cursor, 3, 1);
        step(m_cursor);
        exec("COMMIT");
    }

private:
    sqlite3_stmt *prepare(const char *sql) { return m_sql.prepare(sql); }
    void exec(const char *sql) { m_sql.exec(sql); }
    void step(sqlite3_stmt *statement) { m_sql.stepDone(statement); }
    // Some callers pass temporaries that are gone before step runs, so this relies on bindText
    // taking its own copy of the bytes.
    static void text(sqlite3_stmt *statement, int index, const std::string &value)
    {
        RawSqlite::bindText(statement, index, value);
    }

    RawSqlite m_sql;
    sqlite3_stmt *m_session = nullptr;
    sqlite3_stmt *m_message = nullptr;
    sqlite3_stmt *m_lastMessage = nullptr;
    sqlite3_stmt *m_ledger = nullptr;
    sqlite3_stmt *m_cursor = nullptr;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    // toInt gives 0 for text that is not a number, which the lower bound turns into 1: "abc" means
    // one event here and one event per batch below.
    const int events = argc > 1 ? std::max(1, QString::fromLocal8Bit(argv[1]).toInt()) : 10'000;
    const int perBatch = argc > 2 ? std::clamp(QString::fromLocal8Bit(argv[2]).toInt(), 1, 200) : 200;
    constexpr int kRounds = 3;

    try {
        // Built once, outside the timers, and read by both sides in every round, so neither is
        // charged for making JSON or digests.
        const std::vector<AccountSyncBatch> batches = batchesOf(events, perBatch);
        Measure ours;
        Measure baseline;
        for (int round = 0; round < kRounds; ++round) {
            // A fresh database for each round and each side.
            QTemporaryDir temp;
            if (!temp.isValid())
                throw std::runtime_error("cannot create a temporary folder");
            // Declared after the temporary folder, so the database, the raw connection and the
            // pool are destroyed before the folder is removed.
            SqliteConnectionPool connections;
            AccountLocalDatabase::Options options;
            options.applicationSupportRoot = temp.path();
            AccountLocalDatabase database(QStringLiteral("bench@example.com"), connections, Clock::system(), options);
            QCoro::waitFor(database.open());
            // The account database is opened first, and the raw statements are prepared here, so
            // opening and preparing stay out of both measurements.
            RawApply raw(baselineAccountFile(connections, options));

            // Each batch is waited for before the next is handed in, because a batch continues
            // from the cursor the previous one left. The baseline applies them one by one in the
            // same order.
            ours.keepBest([&] {
                for (const AccountSyncBatch &batch : batches) {
                    const SyncApplyResult result = QCoro::waitFor(database.applySyncBatch(batch));
                    keep(result.throughSeq);
                }
            });
            baseline.keepBest([&] {
                for (const AccountSyncBatch &batch : batches)
                    raw.apply(batch);
            });
        }
        std::printf("%d message events in batches of %d, best of %d rounds on fresh files\n", events, perBatch,
                    kRounds);
        // Times are held in microseconds: 10,000 events in 500,000 us print as 500.0 ms and 20,000
        // events/s.
        const auto line = [events](const char *what, const Measure &m) {
            std::printf("%-32s %9.1f ms wall %10.0f events/s   %9.1f ms CPU\n", what, m.wallMicros / 1000.0,
                        events / (m.wallMicros / 1e6), m.cpuMicros / 1000.0);
        };
        line("applySyncBatch", ours);
        line("raw SQLite C API, same rows", baseline);
        // A ratio above 1 means applySyncBatch took longer than the raw inserts.
        std::printf("ratio %.2fx wall, %.2fx CPU\n", ours.wallMicros / baseline.wallMicros,
                    ours.cpuMicros / baseline.cpuMicros);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "benchmark failed: %s\n", error.what());
        return 1;
    }
    return 0;
}
