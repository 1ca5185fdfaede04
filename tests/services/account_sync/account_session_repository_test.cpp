/*
 * Checks how sessions, read marks, the current turn and agent profiles are read from the account's
 * local database, and how sync calls are handed to the sync source. The database tests insert rows
 * with plain SQL through RepositoryFixture and read them back through the repository. The row
 * mapping is tested without a database, by giving sessionFromRow a JSON row and comparing the
 * whole session. The sync tests use a fake source that counts its calls. A source without a
 * signed-in database makes the reads fail, so the fixture sets one before a test begins.
 */
#include "services/account_sync/account_session_repository.h"

#include "core/errors.h"
#include "services/account_sync/account_database_fixture.h"
#include "support/event_loop.h"
#include "support/fake_account_session_sync_source.h"
#include "support/json_fixture.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

namespace {

// Previews are sealed with a visible prefix; only prefixed text opens.
QCoro::Task<std::optional<QString>> openSealedPreview(QString text)
{
    // Text without the prefix gives no value, which stands for a preview that could not be opened.
    if (!text.startsWith(QStringLiteral("sealed:")))
        co_return std::nullopt;
    // "sealed:" is seven characters long, so "sealed:hello" opens as "hello".
    co_return text.mid(7);
}

// Replaces the hook that opens previews and leaves the other options at their defaults.
AccountLocalDatabase::Options previewHooks()
{
    AccountLocalDatabase::Options options;
    options.revealText = openSealedPreview;
    return options;
}

// Joins a test database, a fake sync source signed in to it and the repository under test. The
// database belongs to the base class, so it is built before the members and outlives them.
class RepositoryFixture : public AccountDatabaseFixture {
public:
    RepositoryFixture()
        : AccountDatabaseFixture(previewHooks())
    {
        // The repository reaches the database through the source. Without this pointer its reads
        // end in the signed-out refusal.
        sync.signedInDatabase = &database();
    }

    // Opens the handle on first use and keeps it for later statements. The reference is valid as
    // long as the fixture lives.
    SqliteDatabase &db()
    {
        if (!m_db)
            m_db = waitForTask(database().db());
        return *m_db;
    }

    // Writes past the repository, so a test can create rows in whatever state it needs, such as
    // deleted ones.
    void exec(const QString &sql) { db().exec(sql); }

    QList<PushSession> load() { return waitForTask(repository.load()); }

    // For tests that store one session. The size check is not fatal, and value(0) gives a default
    // session for an empty list, so a failure here shows up as failed expectations and not as a
    // crash.
    PushSession only()
    {
        const QList<PushSession> sessions = load();
        EXPECT_EQ(sessions.size(), 1);
        return sessions.value(0);
    }

    // Must stay declared before the repository, which is built from it and has to be destroyed
    // first.
    FakeAccountSessionSyncSource sync;
    AccountSessionRepository repository{sync};

private:
    // Empty until db() is first called.
    std::shared_ptr<SqliteDatabase> m_db;
};

QStringList sessionIdsOf(const QList<PushSession> &sessions)
{
    QStringList ids;
    for (const PushSession &session : sessions)
        ids.append(session.id);
    return ids;
}

} // namespace

// The times in milliseconds decide the order: idle has no message and counts with its update at
// 1700000005000, ahead of newer at 1700000003000 and older at 1700000001000.
TEST(AccountSessionRepositoryTest, LoadsTheLiveSessionsNewestActivityFirstWithTheirPreviewsOpened)
{
    RepositoryFixture fixture;
    fixture.exec(QStringLiteral(
        "INSERT INTO sessions (session_id, title, last_message_at, last_message_preview_cipher, updated_at) VALUES "
        "('older', 'Older', 1700000001000, 'sealed:hello', 1), "
        "('newer', 'Newer', 1700000003000, 'not sealed', 1), "
        "('idle', 'Idle', 0, '', 1700000005000)"));
    // The deleted session has the latest message time, so it would head the list if deleted rows
    // were not left out.
    fixture.exec(QStringLiteral("INSERT INTO sessions (session_id, deleted, last_message_at, updated_at) VALUES "
                                "('gone', 1, 1700000009000, 1)"));

    const QList<PushSession> sessions = fixture.load();
    // Without a message time the last activity counts.
    EXPECT_EQ(sessionIdsOf(sessions), (QStringList{"idle", "newer", "older"}));
    // The stored text "sealed:hello" has passed through the hook that opens previews.
    EXPECT_EQ(sessions[2].lastMessage, QStringLiteral("hello"));
    EXPECT_EQ(sessions[2].lastMsgTime, QStringLiteral("2023-11-14T22:13:21.000Z"));
    // A preview that does not open reads as empty.
    EXPECT_EQ(sessions[1].lastMessage, QString());
    // A stored message time of 0 means there is none, so the field stays empty and does not become
    // a date in 1970.
    EXPECT_EQ(sessions[0].lastMsgTime, QString());
    // Taken from updated_at, the same fallback that put this session first.
    EXPECT_EQ(sessions[0].lastActive, QStringLiteral("2023-11-14T22:13:25.000Z"));
}

TEST(AccountSessionRepositoryTest, SummarisesAtMostFiveHundredSessions)
{
    RepositoryFixture fixture;
    // Creates 501 sessions, one more than may be returned. Session number i has message time i and
    // update time 0, so the message time alone sets the order, from s501 down to s001.
    fixture.exec(QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 501) "
                                "INSERT INTO sessions (session_id, last_message_at, updated_at) "
                                "SELECT printf('s%03d', i), i, 0 FROM n"));
    const QList<PushSession> sessions = fixture.load();
    // Fatal, since the next check says something only if the list was really cut at the limit.
    ASSERT_EQ(sessions.size(), AccountLocalDatabase::kSessionSummaryLimit);
    // The oldest message is the one left out.
    EXPECT_FALSE(sessionIdsOf(sessions).contains(QStringLiteral("s001")));
}

// --- read marks ---

struct ReadMarkCase {
    const char *name;
    // A read_states row as "(read_through_seq, latest_incoming_seq,
    // unread_count)", or nullptr for none.
    const char *readState;
    // The three numbers from here on are what the loaded session must show, not what is stored.
    qint64 readThroughSeq;
    qint64 latestIncomingSeq;
    qint64 unreadCount;

    friend void PrintTo(const ReadMarkCase &c, std::ostream *out) { *out << c.name; }
};

class SessionReadMarks : public ::testing::TestWithParam<ReadMarkCase> {};

TEST_P(SessionReadMarks, TakeTheLargerOfTheStoredMarkAndTheAgentsLiveMessages)
{
    RepositoryFixture fixture;
    fixture.exec(QStringLiteral("INSERT INTO sessions (session_id) VALUES ('s1')"));
    // Agent replies 4, 5 and 7 in its three sender spellings; the user's
    // message and a deleted reply never count.
    fixture.exec(QStringLiteral(
        "INSERT INTO messages (message_id, session_id, message_seq, sender, status, deleted, created_at, updated_at) "
        "VALUES ('m4', 's1', 4, 'assistant', 'committed', 0, 1, 1), ('m5', 's1', 5, 'ai', 'committed', 0, 2, 2), "
        "('m6', 's1', 6, 'user', 'committed', 0, 3, 3), ('m7', 's1', 7, 'pc', 'committed', 0, 4, 4), "
        "('m8', 's1', 8, 'assistant', 'committed', 1, 5, 5)"));
    // A null pointer leaves the table without a row for the session, which is a different case
    // from a row of zeros.
    if (GetParam().readState) {
        // The three stored numbers are spliced in between the session id and the update time.
        fixture.exec(QStringLiteral("INSERT INTO read_states (session_id, read_through_seq, latest_incoming_seq, "
                                    "unread_count, updated_at) VALUES ('s1', %1, 1)")
                         .arg(QString::fromLatin1(GetParam().readState)));
    }
    const PushSession session = fixture.only();
    EXPECT_EQ(session.readThroughSeq, GetParam().readThroughSeq);
    EXPECT_EQ(session.latestIncomingSeq, GetParam().latestIncomingSeq);
    EXPECT_EQ(session.unreadCount, GetParam().unreadCount);
}

// Without a stored row the replies 4, 5 and 7 give a latest sequence of 7 and three unread. Read
// through 5, only 7 is left, so one is unread, but a stored count of 9 is larger and wins. In the
// last case the stored latest sequence 20 beats 7, and nothing is unread because no reply lies
// beyond 7. Counting the deleted message 8 would show up as a latest sequence of 8.
INSTANTIATE_TEST_SUITE_P(
    Cases, SessionReadMarks,
    ::testing::Values(ReadMarkCase{"NoReadState", nullptr, 0, 7, 3},
                      ReadMarkCase{"ReadThroughCountsOnlyLaterReplies", "5, 0, 0", 5, 7, 1},
                      ReadMarkCase{"AStoredUnreadCountAboveTheTableWins", "5, 0, 9", 5, 7, 9},
                      ReadMarkCase{"AStoredLatestIncomingAboveEveryMessageWins", "7, 20, 0", 7, 20, 0}));

// --- the current turn and the working flag ---

struct CurrentTurnCase {
    const char *name;
    // Placed between single quotes in the SQL, so it may not contain one itself.
    const char *metadataJson;
    // Rows of turns as "(turn_id, state, state_seq, updated_at)"; "" for none.
    const char *turns;
    // Expected of the session and, where a turn is chosen, of that turn as well.
    bool working;
    // The chosen turn's id and state; nullptr for no turn.
    const char *turnId;
    // The state after trimming and lower-casing, so " Completed " in a row is expected as
    // "completed".
    const char *state;

    friend void PrintTo(const CurrentTurnCase &c, std::ostream *out) { *out << c.name; }
};

class SessionWorkingFlag : public ::testing::TestWithParam<CurrentTurnCase> {};

TEST_P(SessionWorkingFlag, ComesFromTheNewestTurnElseFromTheTypingState)
{
    RepositoryFixture fixture;
    fixture.exec(QStringLiteral("INSERT INTO sessions (session_id, metadata_json) VALUES ('s1', '%1')")
                     .arg(QString::fromUtf8(GetParam().metadataJson)));
    // Looks at the first character: empty text means that no turn is stored, and an INSERT without
    // rows would not be valid SQL.
    if (*GetParam().turns) {
        QString rows = QString::fromLatin1(GetParam().turns);
        // Adds the session id and the missing opening quote: "(t1', 'running', 3, 200)" becomes
        // "('s1', 't1', 'running', 3, 200)". The rows in the table therefore begin with a bracket
        // and a turn id starting with t, without a quote before it.
        rows.replace(QStringLiteral("(t"), QStringLiteral("('s1', 't"));
        fixture.exec(QStringLiteral("INSERT INTO turns (session_id, turn_id, state, state_seq, updated_at) VALUES ")
                     + rows);
    }
    const PushSession session = fixture.only();
    EXPECT_EQ(session.working, GetParam().working);
    // Without a stored turn the session has none, and returning here keeps the checks below from
    // reading an empty optional.
    if (!GetParam().turnId) {
        EXPECT_FALSE(session.agentTurn);
        return;
    }
    // Fatal, because the following lines dereference the turn.
    ASSERT_TRUE(session.agentTurn);
    EXPECT_EQ(session.agentTurn->turnId, QString::fromLatin1(GetParam().turnId));
    EXPECT_EQ(session.agentTurn->state, QString::fromLatin1(GetParam().state));
    // When there is a turn, the session's flag and the turn's own flag have to agree.
    EXPECT_EQ(session.agentTurn->working, GetParam().working);
    EXPECT_EQ(session.agentTurn->sessionId, QStringLiteral("s1"));
}

// In the first case t1 and t2 share sequence 3 and t1 wins with the later update, 200 against 100;
// t3 has the latest update of all, 900, but loses with sequence 2. A chosen turn decides the flag
// even if the metadata says the agent is typing. Without a turn, true, the number 1 and "TRUE"
// count as typing, while "yes" and 0 do not.
INSTANTIATE_TEST_SUITE_P(
    Cases, SessionWorkingFlag,
    ::testing::Values(
        CurrentTurnCase{"EqualSequencesPickTheLaterUpdate",
                 "{}", "(t1', 'running', 3, 200), (t2', 'completed', 3, 100), (t3', 'queued', 2, 900)", true, "t1",
                 "running"},
        CurrentTurnCase{"AHigherSequenceWinsOverALaterUpdate", "{}",
                        "(t1', 'running', 3, 200), (t2', 'completed', 4, 100)", false, "t2", "completed"},
        CurrentTurnCase{"AFinishedTurnOutranksTheTypingState", R"({"typing_state":true})",
                 "(t1', ' Completed ', 1, 1)", false, "t1", "completed"},
        CurrentTurnCase{"AnEmptyStateStaysEmpty", "{}", "(t1', '', 1, 1)", false, "t1", ""},
        CurrentTurnCase{"TypingStateTextInAnyCase", R"({"typing_state":"TRUE"})", "", true, nullptr, nullptr},
        CurrentTurnCase{"TypingStateNumberOne", R"({"typing_state":1})", "", true, nullptr, nullptr},
        CurrentTurnCase{"TypingStateBoolean", R"({"typing_state":true})", "", true, nullptr, nullptr},
        CurrentTurnCase{"TypingStateOtherText", R"({"typing_state":"yes"})", "", false, nullptr, nullptr},
        CurrentTurnCase{"TypingStateZero", R"({"typing_state":0})", "", false, nullptr, nullptr}));

// --- the row mapping ---

struct RowCase {
    const char *name;
    // One result row as JSON text. Its metadata_json is itself a string holding JSON, which is why
    // the quotes inside it are escaped.
    const char *row;
    // Changes a session that has nothing but its id set into the one the row must give.
    std::function<void(PushSession &)> expect;

    friend void PrintTo(const RowCase &c, std::ostream *out) { *out << c.name; }
};

class SessionFromRow : public ::testing::TestWithParam<RowCase> {};

TEST_P(SessionFromRow, MapsEveryFieldFromTheMetadataElseTheRow)
{
    // Starts from a default session, so a field that a case does not mention must keep its default
    // in the mapped session too.
    PushSession expected;
    expected.id = QStringLiteral("s1");
    GetParam().expect(expected);
    // Compares whole sessions, so a value that lands in the wrong field fails as surely as a
    // missing one.
    EXPECT_EQ(AccountSessionRepository::sessionFromRow(jsonFixture(GetParam().row)), expected);
}

// The row columns every metadata fallback reads.
#define SESSION_ROW_COLUMNS                                                                                            \
    R"("session_id":" s1 ","title":" Title ","binding_kind":"device","binding_id":"b-id","binding_name":"b-name",)"    \
    R"("unread_count":"4","read_through_seq":2.9,"latest_incoming_seq":"x","last_message_preview":" hi ",)"            \
    R"("last_message_at":0,"updated_at":1700000000000,"active_turn_id":"")"

// What SESSION_ROW_COLUMNS gives when the metadata offers nothing usable. Text is trimmed, so "
// Title " becomes "Title". The latest incoming sequence is "x", which is no number, so it is left
// at its default here, and the empty active_turn_id means no turn.
void rowFallbacks(PushSession &s)
{
    // The one title column serves as both the name and the display name.
    s.name = s.displayName = QStringLiteral("Title");
    s.bindingType = QStringLiteral("device");
    // The binding's id and name go to the device fields and the project fields alike, although the
    // kind is "device".
    s.bindingDeviceId = s.bindingProjectId = QStringLiteral("b-id");
    s.bindingDeviceName = s.bindingProjectName = QStringLiteral("b-name");
    // Stored as the text "4", so numbers in text form are accepted.
    s.unreadCount = 4;
    // The column holds 2.9, and the fraction is cut off, not rounded.
    s.readThroughSeq = 2;
    s.lastMessage = QStringLiteral("hi");
    // The message time is 0, so this comes from updated_at, 1700000000000 milliseconds.
    s.lastActive = QStringLiteral("2023-11-14T22:13:20.000Z");
}

// Metadata that does not parse, or parses to a list, is treated as if it were absent. Blank values
// count as absent one by one: a name of "" or a device id of two spaces falls back to the row's
// column without affecting other fields.
INSTANTIATE_TEST_SUITE_P(
    Cases, SessionFromRow,
    ::testing::Values(
        RowCase{"MetadataNotJson", "{" SESSION_ROW_COLUMNS R"(,"metadata_json":"{oops"})", rowFallbacks},
        RowCase{"MetadataAList", "{" SESSION_ROW_COLUMNS R"(,"metadata_json":"[1,2]"})", rowFallbacks},
        RowCase{"BlankMetadataValuesFallBack",
                "{" SESSION_ROW_COLUMNS R"(,"metadata_json":"{\"binding_device_id\":\"  \",\"name\":\"\"}"})",
                rowFallbacks},
        RowCase{"MetadataWins",
                "{" SESSION_ROW_COLUMNS
                R"(,"metadata_json":"{\"name\":\" N \",\"machine_name\":\"M\",\"project_name\":\"PN\",)"
                R"(\"project_id\":\"PI\",\"project_path\":\"/p\",\"ide_type\":\"vscode\",\"display_name\":\"D\",)"
                R"(\"description\":\"Desc\",\"conversation_project_id\":\"cp\",\"conversation_project_name\":\"CPN\",)"
                R"(\"archived_at\":\"2025-01-01\",\"binding_type\":\"local_project\",\"binding_device_id\":\"dev\",)"
                R"(\"binding_device_name\":\"devname\",\"binding_project_id\":\"bp\",\"binding_project_name\":\"bpn\",)"
                R"(\"binding_project_path\":\"/bp\",\"binding_updated_at\":\"2025-02-02\",\"created_at\":\"c\",)"
                R"(\"last_active\":\"la\",\"typing_state\":\"true\"}"})",
                [](PushSession &s) {
                    // Starts from the fallbacks because this metadata has no counts, read marks or
                    // preview; those still come from the row's columns.
                    rowFallbacks(s);
                    s.name = QStringLiteral("N");
                    s.machineName = QStringLiteral("M");
                    s.projectName = QStringLiteral("PN");
                    // The project's own id and the binding's project id have separate metadata
                    // keys and must not be mixed up: "PI" belongs here and "bp" to the binding.
                    s.projectId = QStringLiteral("PI");
                    s.projectPath = QStringLiteral("/p");
                    s.ideType = QStringLiteral("vscode");
                    s.displayName = QStringLiteral("D");
                    s.description = QStringLiteral("Desc");
                    s.conversationProjectId = QStringLiteral("cp");
                    s.conversationProjectName = QStringLiteral("CPN");
                    s.archivedAt = QStringLiteral("2025-01-01");
                    s.bindingType = QStringLiteral("local_project");
                    s.bindingDeviceId = QStringLiteral("dev");
                    s.bindingDeviceName = QStringLiteral("devname");
                    s.bindingProjectId = QStringLiteral("bp");
                    s.bindingProjectName = QStringLiteral("bpn");
                    s.bindingProjectPath = QStringLiteral("/bp");
                    s.bindingUpdatedAt = QStringLiteral("2025-02-02");
                    // The metadata's times are carried over as text; "c" here and "la" below are
                    // not dates and still come through.
                    s.createdAt = QStringLiteral("c");
                    s.lastActive = QStringLiteral("la");
                    // No turn is active in this row, so the typing state, here the text "true",
                    // decides.
                    s.working = true;
                }},
        RowCase{"TheCurrentTurn",
                R"({"session_id":"s1","metadata_json":"{}","active_turn_id":" t9 ",)"
                R"("active_turn_state":" WAITING_USER ",)"
                R"("active_turn_state_seq":"12","active_turn_kernel_type":" codex ","active_turn_executor_id":"w1",)"
                R"("active_turn_final_message_id":"m1","active_turn_error_detail":" boom ",)"
                R"("active_turn_updated_at":0})",
                [](PushSession &s) {
                    // The row has no typing state, so this follows from the turn: waiting for the
                    // user counts as working.
                    s.working = true;
                    AgentTurnState turn;
                    turn.sessionId = QStringLiteral("s1");
                    turn.turnId = QStringLiteral("t9");
                    // Trimmed and lower-cased from " WAITING_USER ".
                    turn.state = QStringLiteral("waiting_user");
                    // Given as the text "12" in the row.
                    turn.stateSeq = 12;
                    turn.working = true;
                    turn.kernelType = QStringLiteral("codex");
                    turn.executorId = QStringLiteral("w1");
                    turn.finalMessageId = QStringLiteral("m1");
                    // Trimmed like the turn id and the kernel type, which also carry spaces in the
                    // row.
                    turn.errorDetail = QStringLiteral("boom");
                    s.agentTurn = turn;
                }}));

#undef SESSION_ROW_COLUMNS

// --- agent profiles ---

TEST(AccountSessionRepositoryTest, ReadsTheAgentProfileOfALiveSessionOnly)
{
    RepositoryFixture fixture;
    // The deleted session gets a profile row below as well, so finding no profile for it shows
    // that the session's deletion counts, not a missing row.
    fixture.exec(QStringLiteral("INSERT INTO sessions (session_id, deleted) VALUES ('s1', 0), ('gone', 1)"));
    fixture.exec(QStringLiteral(
        "INSERT INTO agent_profiles (session_id, kernel, source, model, effort, provider_instance_id, revision, "
        "updated_at) VALUES ('s1', 'claude_code', 'devin', ' sonnet ', 'high', 'ignored', 3, 1), "
        "('gone', 'codex', '', 'm', '', '', 1, 1)"));

    // The spaces around the id are trimmed before the lookup.
    const std::optional<SessionAgentProfileState> profile =
        waitForTask(fixture.repository.loadAgentProfile(QStringLiteral(" s1 ")));
    ASSERT_TRUE(profile);
    // Comparing the dumped text pins the key names and their order, and shows that
    // provider_instance_id is not passed on. The model " sonnet " comes out trimmed.
    EXPECT_EQ(json::dumpText(profile->toProfileJson()),
              QStringLiteral(R"({"session_id":"s1","kernel_type":"claude_code","model_source":"devin",)"
                             R"("model_id":"sonnet","reasoning_effort":"high","revision":3})"));
    // A deleted session and an unknown one both give no value and no error.
    EXPECT_EQ(waitForTask(fixture.repository.loadAgentProfile(QStringLiteral("gone"))), std::nullopt);
    EXPECT_EQ(waitForTask(fixture.repository.loadAgentProfile(QStringLiteral("unknown"))), std::nullopt);
    // A blank id is a mistake of the caller and fails with an error, unlike an id that is merely
    // not found.
    EXPECT_EQ(waitForError(fixture.repository.loadAgentProfile(QStringLiteral("  "))),
              QStringLiteral("sessionId: must not be empty"));
}

// With no signed-in database set, the source refuses, and both reads must fail with its message
// unchanged.
TEST(AccountSessionRepositoryTest, PassesTheCoordinatorsRefusalThrough)
{
    FakeAccountSessionSyncSource signedOut;
    AccountSessionRepository repository(signedOut);
    const QString refusal = QString::fromLatin1(FakeAccountSessionSyncSource::kSignedOutMessage);
    EXPECT_EQ(waitForError(repository.load()), refusal);
    EXPECT_EQ(waitForError(repository.loadAgentProfile(QStringLiteral("s1"))), refusal);
}

// --- driving sync ---

TEST(AccountSessionRepositoryTest, StartsSyncThenWakesIt)
{
    FakeAccountSessionSyncSource sync;
    AccountSessionRepository repository(sync);
    // One call to start() leads to one start and one wake on the source, as the counters below
    // show.
    waitForTask(repository.start());
    EXPECT_EQ(sync.starts, 1);
    EXPECT_EQ(sync.wakes, 1);

    int notices = 0;
    // Listens through the repository while the notice is published on the source, which shows that
    // the two are connected.
    const BroadcastSubscription listening = repository.changes().listen([&](const AccountSyncNotice &) { ++notices; });
    sync.notices().publish(AccountSyncNotice());
    // Checked straight after publishing, so the listener has to be called within publish() and not
    // later from the event loop.
    EXPECT_EQ(notices, 1);
}

// A catch-up that finishes in time leaves the wake count at 1. One that runs out of time is
// followed by a second wake, which makes it 2, so that the remaining work goes on after the call
// has returned.
TEST(AccountSessionRepositoryTest, SynchronizeNowWakesOnceMoreOnlyWhenTheCatchUpRanOutOfTime)
{
    for (const bool catchesUp : {true, false}) {
        // A new fake for each round, so that the counters and recorded lists start empty.
        FakeAccountSessionSyncSource sync;
        sync.catchesUp = catchesUp;
        AccountSessionRepository repository(sync);
        waitForTask(repository.synchronizeNow());
        // The list holds one entry, so there was a single catch-up, and its budget was ten
        // seconds.
        EXPECT_EQ(sync.catchUpBudgets, QList<std::chrono::milliseconds>{std::chrono::seconds(10)});
        // The wake count at the moment the catch-up began. It is already 1, so the first wake
        // comes before the catch-up and not after it.
        EXPECT_EQ(sync.wakesBeforeCatchUp, QList<int>{1});
        EXPECT_EQ(sync.wakes, catchesUp ? 1 : 2);
    }
}
