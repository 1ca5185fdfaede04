/*
 * Checks how read marks travel from the screen to the cloud. A mark is sent at once, stays pending
 * until answered, and is retried by timer and persisted under a key for the current scope if it
 * fails. The fixture joins the service to a scripted cloud whose requests stay open until the test
 * answers or fails them by index, and to a virtual clock, so in-flight states and retry times are
 * exact. Sequence 0 marks everything read and follows rules of its own.
 */
#include "services/account_sync/session_read_sync_service.h"

#include "core/completer.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/preference_store.h"
#include "core/virtual_clock.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"

#include "support/event_loop.h"
#include "support/temp_dir.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <ostream>

namespace {

// Base URL and account joined by a bar. With nobody signed in, the part after the bar is empty.
constexpr const char *kScope = "https://cloud.example|ann@example.com";
// URL-safe Base64 of kScope with its "==" padding dropped.
constexpr const char *kScopeKey = "kelvra.session_read.pending.aHR0cHM6Ly9jbG91ZC5leGFtcGxlfGFubkBleGFtcGxlLmNvbQ";

// A cloud whose mark-read answers the test gives, one request at a time.
class ScriptedReadApi final : public SessionReadApi {
public:
    struct Call {
        QString sessionId;
        qint64 readThroughSeq;
        Completer<SessionReadState> answer;
    };

    QString scope() const override { return currentScope; }

    QCoro::Task<SessionReadState> markSessionRead(QString sessionId, qint64 readThroughSeq) override
    {
        // Copies of a Completer share one state: the test completes the copy in the list, and that
        // resumes the coroutine awaiting this one.
        const Completer<SessionReadState> answer;
        // Recorded before the coroutine suspends, so a test can look at the request as soon as the
        // mark has been started.
        calls.append(Call{sessionId, readThroughSeq, answer});
        co_return co_await answer;
    }

    QString currentScope = QString::fromLatin1(kScope);
    QList<Call> calls;
};

class ReadSyncFixture {
public:
    ReadSyncFixture() { makeService(); }
    ~ReadSyncFixture() { failOutstanding(); }

    // A new service over the same preferences, as after a restart.
    void makeService()
    {
        // Requests of the previous service must end while that service still exists, since their
        // coroutines resume inside it.
        failOutstanding();
        auto api = std::make_unique<ScriptedReadApi>();
        // The scope is carried over from the old cloud, so a restart does not change who is signed
        // in.
        if (cloud)
            api->currentScope = cloud->currentScope;
        // The service takes ownership of the API, and this raw pointer is kept for scripting it.
        // It is replaced here before the old service is destroyed, so it must not be cached across
        // makeService().
        cloud = api.get();
        service = std::make_unique<SessionReadSyncService>(std::move(api),
                                                           SessionReadSyncServices{preferences, clock, diagnostics});
    }

    // Starts a mark; it completes once its request has been answered.
    std::shared_ptr<detail::TaskOutcome<void>> mark(qint64 seq, const QString &session = QStringLiteral("s1"))
    {
        return startTask(service->markRead(session, seq));
    }

    // Calls are numbered from 0 in the order they were sent since the last makeService(). The
    // answer may differ from the sequence asked for.
    void answer(int call, qint64 readThrough)
    {
        SessionReadState state;
        state.sessionId = cloud->calls.at(call).sessionId;
        state.readThroughSeq = readThrough;
        cloud->calls.at(call).answer.complete(state);
    }

    // Every request still waiting fails, so that no mark stays suspended.
    void failOutstanding()
    {
        if (!cloud)
            return;
        // Goes by index and reads the size again on each pass, because failing one request can
        // resume code that appends another.
        for (qsizetype i = 0; i < cloud->calls.size(); ++i) {
            if (!cloud->calls.at(i).answer.isCompleted())
                fail(int(i));
        }
    }

    void fail(int call)
    {
        cloud->calls.at(call).answer.completeError(std::make_exception_ptr(AppError(QStringLiteral("HTTP 503"))));
    }

    QStringList sent() const
    {
        QStringList sent;
        for (const ScriptedReadApi::Call &call : cloud->calls)
            sent.append(call.sessionId + QLatin1Char('=') + QString::number(call.readThroughSeq));
        return sent;
    }

    // Reads the raw preference under the key of kScope, so it shows nothing that was stored for a
    // different scope.
    std::optional<Json> persisted() const
    {
        const std::optional<QString> stored = preferences.string(QString::fromLatin1(kScopeKey));
        return stored ? json::parse(*stored) : std::nullopt;
    }

    TempDir logs;
    VirtualClock clock;
    MemoryPreferenceStore preferences;
    AgentDiagnosticLogService diagnostics{clock, EnvironmentMap{}, logs.path()};
    ScriptedReadApi *cloud = nullptr;
    // Declared last so that it is destroyed first, as it works with the preferences, clock and
    // diagnostics above.
    std::unique_ptr<SessionReadSyncService> service;
};

} // namespace

TEST(SessionReadSyncServiceTest, KeysThePendingSetByTheScopeWithoutPadding)
{
    EXPECT_EQ(SessionReadSyncService::preferenceKey(QString::fromLatin1(kScope)), QString::fromLatin1(kScopeKey));
}

TEST(SessionReadSyncServiceTest, SendsNothingForWhatTheCloudHasConfirmed)
{
    ReadSyncFixture fixture;
    auto first = fixture.mark(12);
    ASSERT_EQ(fixture.sent(), QStringList{"s1=12"});
    fixture.answer(0, 12);
    ASSERT_TRUE(waitUntil([&] { return first->done; }));
    EXPECT_EQ(fixture.service->confirmedSequence(QStringLiteral("s1")), 12);
    EXPECT_EQ(fixture.service->pendingSequence(QStringLiteral("s1")), std::nullopt);
    EXPECT_FALSE(fixture.persisted());

    // With 12 confirmed and nothing pending, both 10 and 0 finish at once without a request; 13 is
    // above 12 and is sent.
    EXPECT_TRUE(fixture.mark(10)->done);
    EXPECT_TRUE(fixture.mark(0)->done);
    fixture.mark(13);
    EXPECT_EQ(fixture.sent(), (QStringList{"s1=12", "s1=13"}));
}

TEST(SessionReadSyncServiceTest, NeverAsksAgainForAMarkTheCloudAnsweredLower)
{
    // A cloud that counts fewer incoming messages than the screen does reads
    // through less than was asked; asking again would loop.
    ReadSyncFixture fixture;
    auto first = fixture.mark(7);
    // The cloud confirms 0 for a request of 7. The mark counts as answered all the same, and from
    // then on 7 and anything lower is not sent again for this session.
    fixture.answer(0, 0);
    ASSERT_TRUE(waitUntil([&] { return first->done; }));
    EXPECT_EQ(fixture.service->pendingSequence(QStringLiteral("s1")), std::nullopt);

    EXPECT_TRUE(fixture.mark(7)->done);
    EXPECT_TRUE(fixture.mark(5)->done);
    EXPECT_EQ(fixture.sent(), QStringList{"s1=7"});
    // Something newer is still asked for, and another session's marks are
    // its own.
    fixture.mark(8);
    fixture.mark(7, QStringLiteral("s2"));
    EXPECT_EQ(fixture.sent(), (QStringList{"s1=7", "s1=8", "s2=7"}));
}

TEST(SessionReadSyncServiceTest, ZeroOutranksNumbersAndALowerNumberNeverReplacesAHigherOne)
{
    ReadSyncFixture fixture;
    fixture.mark(5);
    fixture.mark(3); // while 5 is in flight
    EXPECT_EQ(fixture.service->pendingSequence(QStringLiteral("s1")), 5);
    fixture.fail(0);
    EXPECT_EQ(fixture.service->pendingSequence(QStringLiteral("s1")), 5);
    // The failed 5 is kept for a later run; the 3 made in the meantime has left no trace.
    EXPECT_EQ(fixture.persisted(), Json::object({{"s1", 5}}));

    // Replaces the 5 that waits for its retry and goes out immediately, without waiting for the
    // timer.
    fixture.mark(0);
    EXPECT_EQ(fixture.service->pendingSequence(QStringLiteral("s1")), 0);
    fixture.mark(7); // while 0 is in flight
    EXPECT_EQ(fixture.service->pendingSequence(QStringLiteral("s1")), 0);
    EXPECT_EQ(fixture.sent(), (QStringList{"s1=5", "s1=0"}));
    // A pending 0 is never persisted.
    EXPECT_FALSE(fixture.persisted());

    // The answer to 0 settles the session: the 7 marked in the meantime is not left pending
    // either.
    fixture.answer(1, 20);
    EXPECT_EQ(fixture.service->pendingSequence(QStringLiteral("s1")), std::nullopt);
}

TEST(SessionReadSyncServiceTest, RetriesAFailedMarkEveryFiveSecondsWithOneTimer)
{
    ReadSyncFixture fixture;
    fixture.mark(8);
    // Each pass fails the newest request and expects exactly one more. After ten passes there are
    // eleven requests, so the last one has index 10.
    for (int attempt = 0; attempt < 10; ++attempt) {
        fixture.fail(attempt);
        EXPECT_TRUE(fixture.service->isRetryWaiting());
        EXPECT_EQ(fixture.clock.activeTimerCount(), 1);
        // Stops one millisecond short of the five seconds to pin the delay: nothing may be sent at
        // 4999 ms, and the retry must be out at 5000 ms.
        fixture.clock.advance(std::chrono::milliseconds(4999));
        EXPECT_EQ(fixture.cloud->calls.size(), attempt + 1);
        fixture.clock.advance(std::chrono::milliseconds(1));
        ASSERT_EQ(fixture.cloud->calls.size(), attempt + 2);
        EXPECT_EQ(fixture.cloud->calls.last().readThroughSeq, 8);
    }
    fixture.answer(10, 8);
    EXPECT_FALSE(fixture.service->isRetryWaiting());
    EXPECT_FALSE(fixture.persisted());
}

TEST(SessionReadSyncServiceTest, DropsAFailedMarkOfEverything)
{
    ReadSyncFixture fixture;
    auto marking = fixture.mark(0);
    fixture.fail(0);
    ASSERT_TRUE(waitUntil([&] { return marking->done; }));
    // The failure is not passed to the caller: a mark of everything ends quietly and is neither
    // kept nor retried.
    EXPECT_FALSE(marking->error);
    EXPECT_EQ(fixture.service->pendingSequence(QStringLiteral("s1")), std::nullopt);
    EXPECT_FALSE(fixture.service->isRetryWaiting());
    // Two retry periods long, so a retry scheduled by mistake would show up in the list of
    // requests.
    fixture.clock.advance(std::chrono::seconds(10));
    EXPECT_EQ(fixture.sent(), QStringList{"s1=0"});
}

struct RemoteStateCase {
    const char *name;
    qint64 pending;
    // Whether the mark is still pending after the cloud reports 9 as read.
    bool kept;

    friend void PrintTo(const RemoteStateCase &c, std::ostream *out) { *out << c.name; }
};

class RemoteReadState : public ::testing::TestWithParam<RemoteStateCase> {};

TEST_P(RemoteReadState, RemovesThePendingMarksItReaches)
{
    ReadSyncFixture fixture;
    // A failed 0 is dropped, so the route used for numbers cannot leave one pending. Here it has
    // to wait behind a request that is still open.
    if (GetParam().pending == 0) {
        fixture.mark(1);
        fixture.mark(0); // pending while 1 is in flight
    } else {
        fixture.mark(GetParam().pending);
        fixture.fail(0); // pending, its retry waiting
    }
    ASSERT_EQ(fixture.service->pendingSequence(QStringLiteral("s1")), GetParam().pending);

    SessionReadState state;
    state.sessionId = QStringLiteral("s1");
    state.readThroughSeq = 9;
    fixture.service->acceptRemoteState(state);
    EXPECT_EQ(fixture.service->confirmedSequence(QStringLiteral("s1")), 9);
    EXPECT_EQ(fixture.service->pendingSequence(QStringLiteral("s1")),
              GetParam().kept ? std::optional<qint64>(GetParam().pending) : std::nullopt);
    // A mark the remote state reaches must leave the preferences too, or a restart would send it
    // again.
    EXPECT_EQ(fixture.persisted().has_value(), GetParam().kept);
}

// The remote state is 9: pending 9 and 4 are covered and removed, 11 lies beyond it and stays, and
// 0 is removed by any such state.
INSTANTIATE_TEST_SUITE_P(Cases, RemoteReadState,
                         ::testing::Values(RemoteStateCase{"Reached", 9, false}, RemoteStateCase{"Passed", 4, false},
                                           RemoteStateCase{"NotReached", 11, true},
                                           RemoteStateCase{"Everything", 0, false}));

TEST(SessionReadSyncServiceTest, SendsWhatAnEarlierRunLeftPendingOnceTheAccountLoads)
{
    ReadSyncFixture fixture;
    // Only two entries are usable: " s2 " is trimmed and its "4" read as a number, and s1 is
    // plain. The negative number, the text "x" and the blank session id are dropped.
    ASSERT_TRUE(fixture.preferences.setString(QString::fromLatin1(kScopeKey),
                                              QStringLiteral(R"({" s2 ":"4","s3":-1,"s4":"x","s1":7," ":3})")));
    auto flushing = startTask(fixture.service->flushPending());
    QStringList sent = fixture.sent();
    // Sorted because the order in which restored marks are sent is not part of the contract.
    sent.sort();
    EXPECT_EQ(sent, (QStringList{"s1=7", "s2=4"}));
    for (int call = 0; call < fixture.cloud->calls.size(); ++call)
        fixture.answer(call, fixture.cloud->calls.at(call).readThroughSeq);
    EXPECT_TRUE(waitUntil([&] { return flushing->done; }));
    EXPECT_FALSE(fixture.preferences.contains(QString::fromLatin1(kScopeKey)));

    // The first mark of a restarted run loads the scope and sends the rest
    // at once, without waiting for a retry.
    ASSERT_TRUE(fixture.preferences.setString(QString::fromLatin1(kScopeKey), QStringLiteral(R"({"s1":7})")));
    fixture.makeService();
    fixture.mark(3, QStringLiteral("s9"));
    fixture.clock.flush();
    // The new mark goes first, and the restored 7 follows without the clock having been moved on
    // by a retry delay.
    EXPECT_EQ(fixture.sent(), (QStringList{"s9=3", "s1=7"}));

    // A value that is not a JSON object is ignored.
    ASSERT_TRUE(fixture.preferences.setString(QString::fromLatin1(kScopeKey), QStringLiteral("[1]")));
    fixture.makeService();
    waitForTask(fixture.service->flushPending());
    EXPECT_TRUE(fixture.cloud->calls.isEmpty());
}

TEST(SessionReadSyncServiceTest, PersistsNothingWithoutAnAccountAndLoadsTheAccountsOwnKeyAfterSignIn)
{
    ReadSyncFixture fixture;
    ASSERT_TRUE(fixture.preferences.setString(QString::fromLatin1(kScopeKey), QStringLiteral(R"({"s1":7})")));
    fixture.cloud->currentScope = QStringLiteral("https://cloud.example|");
    fixture.mark(5, QStringLiteral("s2"));
    fixture.fail(0);
    // The failed mark of the signed-out scope is not written under a key of its own; only the
    // account's entry planted above exists.
    EXPECT_EQ(fixture.preferences.keys(QString::fromLatin1(SessionReadSyncService::kKeyPrefix)),
              QStringList{QString::fromLatin1(kScopeKey)});

    // Signing in drops the signed-out scope's marks and loads the account's.
    fixture.cloud->currentScope = QString::fromLatin1(kScope);
    // The change of scope is noticed by the next mark; nothing else tells the service about the
    // sign-in.
    fixture.mark(2, QStringLiteral("s3"));
    fixture.clock.flush();
    // The s2 mark appears once, from before the sign-in. Sending it again would put a signed-out
    // mark on the account.
    EXPECT_EQ(fixture.sent(), (QStringList{"s2=5", "s3=2", "s1=7"}));
    EXPECT_EQ(fixture.service->pendingSequence(QStringLiteral("s2")), std::nullopt);
    EXPECT_EQ(fixture.service->scope(), QString::fromLatin1(kScope));
}

TEST(SessionReadSyncServiceTest, PublishesEachAnswerAndReportsARefusedWriteToTheMarker)
{
    ReadSyncFixture fixture;
    QList<SessionReadState> updates;
    const BroadcastSubscription listening =
        fixture.service->updates().listen([&](const SessionReadState &state) { updates.append(state); });
    fixture.mark(4);
    fixture.answer(0, 6);
    ASSERT_TRUE(waitUntil([&] { return updates.size() == 1; }));
    // Listeners get the sequence the cloud answered, 6, and not the 4 that was asked for.
    EXPECT_EQ(updates[0].readThroughSeq, 6);

    fixture.preferences.setFailWrites(true);
    // Nobody answers this request, so the error can come only from the refused write.
    EXPECT_EQ(waitForError(fixture.service->markRead(QStringLiteral("s2"), 3)),
              QStringLiteral("Pending read marks were not persisted"));
}
