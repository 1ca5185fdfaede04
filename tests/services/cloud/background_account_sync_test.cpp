/*
 * Drives background account sync and the push task dispatcher through fakes that append what they
 * do to one shared log. The fixture builds a set of services whose factories create the fake
 * account service and coordinator, and the sync under test calls them in its own order. Tests then
 * compare the log with the expected sequence, so both the steps and their order are checked,
 * including disposal. The dispatcher tests need no fakes: they pass a small coroutine as the sync
 * and look at the boolean the handler returns.
 */
#include "services/cloud/background_account_sync.h"

#include "core/sqlite_database.h"
#include "core/virtual_clock.h"
#include "services/account_sync/account_sync_http_exception.h"
#include "services/cloud/api_request_exception.h"
#include "support/event_loop.h"
#include "support/json_fixture.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <sqlite3.h>

namespace {

// Everything the fakes did, in order.
using Log = QStringList;

// Holds its own copy of the script but only a reference to the log, so the log must outlive the
// service.
class FakeAccountService final : public BackgroundAccountService {
public:
    // The defaults describe an account that loads and is already signed in, so a test names only
    // the fields in which its case differs.
    struct Script {
        bool loadFails = false;
        bool signedIn = true;
        bool restorable = false;
        // What the start-up refresh does: sign in, or nothing.
        bool refreshSignsIn = false;
    };
    FakeAccountService(Script script, Log &log)
        : m_script(script)
        , m_log(log)
    {
    }
    QCoro::Task<void> loadStoredCredentials() override
    {
        // Logged before the throw, so a failed load still shows up as an attempt.
        m_log.push_back(QStringLiteral("load"));
        if (m_script.loadFails)
            throw StateError(QStringLiteral("keychain locked"));
        co_return;
    }
    bool isSignedIn() const override { return m_script.signedIn; }
    bool hasRestorableSession() const override { return m_script.restorable; }
    QCoro::Task<void> refreshOnStartup() override
    {
        m_log.push_back(QStringLiteral("refresh"));
        // Changes this service's copy of the script, so a later isSignedIn() returns true while
        // the test's own script stays as it was.
        if (m_script.refreshSignsIn)
            m_script.signedIn = true;
        co_return;
    }
    QString accessToken() const override { return QStringLiteral("tok"); }
    QString email() const override { return QStringLiteral(" User@Example.com "); }
    QCoro::Task<void> dispose() override
    {
        m_log.push_back(QStringLiteral("dispose account"));
        co_return;
    }

private:
    Script m_script;
    Log &m_log;
};

class FakeDatabase final : public BackgroundSyncDatabase {
public:
    explicit FakeDatabase(Log &log)
        : m_log(log)
    {
    }
    QCoro::Task<void> recordBackgroundSyncTarget(qint64 accountSeq) override
    {
        m_log.push_back(QStringLiteral("target %1").arg(accountSeq));
        co_return;
    }
    QCoro::Task<void> markBackgroundSyncState(QString state, QString errorCode) override
    {
        // An empty error code would leave a trailing space, so "state idle " is trimmed to "state
        // idle"; with a code the entry reads "state retry_wait SqliteError".
        m_log.push_back(QStringLiteral("state %1 %2").arg(state, errorCode).trimmed());
        co_return;
    }
    QCoro::Task<Json> syncState() override { co_return state; }

    // Public so that a test can set the stored progress before a run; syncState() hands it back
    // unchanged.
    Json state = Json::object();

private:
    Log &m_log;
};

class FakeCoordinator final : public BackgroundSyncCoordinator {
public:
    FakeCoordinator(ApiService &api, Log &log, FakeDatabase &database, std::function<bool()> pull)
        : m_log(log)
        , m_database(database)
        , m_pull(std::move(pull))
    {
        // Logging from the constructor records when the coordinator is created relative to the
        // load, and for which account id.
        m_log.push_back(QStringLiteral("coordinator for ") + api.accountCacheId());
    }
    // Lends out the fixture's database; the caller gets a plain pointer and must not delete it.
    QCoro::Task<BackgroundSyncDatabase *> database() override { co_return &m_database; }
    QCoro::Task<bool> pullUntilCaughtUp(std::chrono::milliseconds budget) override
    {
        m_log.push_back(QStringLiteral("pull %1").arg(budget.count()));
        // Runs after the log entry, so a pull that throws is still recorded, and its exception
        // travels through the returned task.
        co_return m_pull();
    }
    QCoro::Task<void> dispose() override
    {
        m_log.push_back(QStringLiteral("dispose coordinator"));
        co_return;
    }

private:
    Log &m_log;
    FakeDatabase &m_database;
    std::function<bool()> m_pull;
};

class BackgroundAccountSyncTest : public ::testing::Test {
protected:
    // The factories capture the fixture by pointer, so the result must not be used after the test
    // ends. The script and pull are captured by value because callers pass temporaries.
    BackgroundSyncServices services(FakeAccountService::Script script, std::function<bool()> pull = [] { return true; })
    {
        BackgroundSyncServices made;
        made.baseUrl = QStringLiteral("https://cloud.example");
        made.apiOptions.clock = &clock;
        made.createAccountService = [this, script](std::function<QString()> baseUrl) {
            // Calls the URL getter rather than ignoring it, which puts the configured base URL in
            // the log for the tests to check.
            log.push_back(QStringLiteral("account for ") + baseUrl());
            return std::make_unique<FakeAccountService>(script, log);
        };
        made.createCoordinator = [this, pull](ApiService &api) {
            return std::make_unique<FakeCoordinator>(api, log, database, pull);
        };
        return made;
    }

    VirtualClock clock;
    // Must stay declared before the database, which binds a reference to it on construction.
    Log log;
    FakeDatabase database{log};
};

TEST_F(BackgroundAccountSyncTest, CaughtUpOnlyWhenTheAppliedSequenceReachesTheTarget)
{
    struct Case {
        const char *name;
        qint64 accountSeq;
        const char *state;
        bool caughtUp;
        bool expected;
    };
    // Success needs both a finished pull and an applied sequence at or above the target: 49 of 50
    // fails, and 60 of 50 still fails when the pull reports false. The sequence is given once as
    // text and otherwise as a number, and a target of 0 passes with no stored sequence at all.
    const Case cases[] = {
        {"reached", 50, R"({"last_applied_seq": "50"})", true, true},
        {"one short", 50, R"({"last_applied_seq": 49})", true, false},
        {"pulls ran out", 50, R"({"last_applied_seq": 60})", false, false},
        {"no target", 0, R"({})", true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        database.state = jsonFixture(c.state);
        const bool caughtUp = c.caughtUp;
        EXPECT_EQ(waitForTask(synchronizeAccountInBackground(services({}, [caughtUp] { return caughtUp; }), c.accountSeq)),
                  c.expected);
        // Compares the whole log, so an extra, missing or reordered step fails. The pull budget is
        // 120000 milliseconds, and the coordinator is disposed before the account service.
        EXPECT_EQ(log, (Log{QStringLiteral("account for https://cloud.example"), QStringLiteral("load"),
                            QStringLiteral("coordinator for user@example.com"), QStringLiteral("target %1").arg(c.accountSeq),
                            QStringLiteral("state running"), QStringLiteral("pull 120000"),
                            c.expected ? QStringLiteral("state idle") : QStringLiteral("state retry_wait"),
                            QStringLiteral("dispose coordinator"), QStringLiteral("dispose account")}));
    }
}

TEST_F(BackgroundAccountSyncTest, WithoutASignInThereIsNothingToSyncOrAuthenticationIsPending)
{
    struct Case {
        const char *name;
        FakeAccountService::Script script;
        std::optional<bool> expected; // none: BackgroundAuthenticationPending
        Log expectedLog;
    };
    const QString account = QStringLiteral("account for https://cloud.example");
    // None of these logs has a coordinator or state entry: the run ends before either, yet still
    // disposes the account service. Having no credentials and nothing to restore counts as
    // success, while unreadable credentials or a refresh that leaves the account signed out raise
    // the pending exception.
    const Case cases[] = {
        {"credentials unreadable", {.loadFails = true}, std::nullopt,
         {account, QStringLiteral("load"), QStringLiteral("dispose account")}},
        {"no credentials", {.signedIn = false}, true, {account, QStringLiteral("load"), QStringLiteral("dispose account")}},
        {"refresh did not restore", {.signedIn = false, .restorable = true}, std::nullopt,
         {account, QStringLiteral("load"), QStringLiteral("refresh"), QStringLiteral("dispose account")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        auto outcome = startTask(synchronizeAccountInBackground(services(c.script), 5));
        ASSERT_TRUE(waitUntil([&] { return outcome->done; }));
        if (c.expected) {
            EXPECT_EQ(outcome->value, c.expected);
        } else {
            ASSERT_TRUE(outcome->error);
            EXPECT_THROW(std::rethrow_exception(outcome->error), BackgroundAuthenticationPending);
        }
        EXPECT_EQ(log, c.expectedLog);
    }

    // When the refresh does sign in, the run carries on to a full sync; with target 0 and the
    // default empty state it ends idle.
    log.clear();
    EXPECT_TRUE(waitForTask(synchronizeAccountInBackground(
        services({.signedIn = false, .restorable = true, .refreshSignsIn = true}), 0)));
    EXPECT_TRUE(log.contains(QStringLiteral("state idle")));
}

TEST_F(BackgroundAccountSyncTest, AFailedSyncRecordsRetryWaitWithTheErrorTypeAndReleasesEverything)
{
    // The explicit return type is needed because a body that only throws would deduce void, which
    // does not fit a function returning bool.
    auto pull = []() -> bool { throw SqliteError(SQLITE_BUSY, QStringLiteral("database is locked"), QString()); };
    auto outcome = startTask(synchronizeAccountInBackground(services({}, pull), 7));
    ASSERT_TRUE(waitUntil([&] { return outcome->done; }));
    ASSERT_TRUE(outcome->error);
    EXPECT_THROW(std::rethrow_exception(outcome->error), SqliteError);
    // Skips the first five entries, which are account, load, coordinator, target and "state
    // running", to leave what happens from the pull onwards.
    EXPECT_EQ(log.mid(5), (Log{QStringLiteral("pull 120000"), QStringLiteral("state retry_wait SqliteError"),
                               QStringLiteral("dispose coordinator"), QStringLiteral("dispose account")}));
}

TEST(PushSyncDispatcherTest, RunsOnlyTheSyncTaskWithItsAccountSequence)
{
    QList<qint64> runs;
    const BackgroundTaskHandler handler = kelvraPushSyncDispatcher([&](qint64 accountSeq) -> QCoro::Task<bool> {
        runs.push_back(accountSeq);
        co_return true;
    });
    // An unknown task name reports done without calling the sync, even though it carries a
    // sequence.
    EXPECT_TRUE(waitForTask(handler(QStringLiteral("other.task"), {{"account_seq", "9"}})));
    EXPECT_TRUE(runs.isEmpty());

    // Text is trimmed and parsed and a number is taken as it is, while a missing or unreadable
    // sequence becomes 0 and the sync still runs.
    const QVariantMap inputs[] = {{{"account_seq", " 42 "}}, {{"account_seq", 43}}, {}, {{"account_seq", "x"}}};
    for (const QVariantMap &input : inputs)
        EXPECT_TRUE(waitForTask(handler(QStringLiteral("kelvra.account.sync"), input)));
    EXPECT_EQ(runs, (QList<qint64>{42, 43, 0, 0}));
}

TEST(PushSyncDispatcherTest, MapsErrorsToDoneOrRunAgain)
{
    struct Case {
        const char *name;
        std::function<void()> raise;
        bool expected;
    };
    // True means done and false means run again. Only the sync answer marked not retryable and the
    // constraint failure end the task; the rest, including an unrecognised error, ask for another
    // run.
    const Case cases[] = {
        {"authentication pending", [] { throw BackgroundAuthenticationPending(); }, false},
        {"sync answer not retryable", [] { throw AccountSyncHttpException(400, QStringLiteral("bad"), QStringLiteral("bad"), false); }, true},
        {"sync answer retryable", [] { throw AccountSyncHttpException(503, QStringLiteral("busy"), QStringLiteral("busy"), true); }, false},
        {"database locked", [] { throw SqliteError(SQLITE_BUSY, QStringLiteral("database is locked"), QString()); }, false},
        {"database constraint", [] { throw SqliteError(SQLITE_CONSTRAINT, QStringLiteral("UNIQUE constraint failed"), QString()); }, true},
        {"time-out", [] { throw TimeoutError(QStringLiteral("request timed out"), std::chrono::seconds(15)); }, false},
        {"connection", [] { throw ConnectionError(QStringLiteral("connection refused")); }, false},
        {"cloud answer", [] { throw ApiRequestException(500, QStringLiteral("oops")); }, false},
        {"anything else", [] { throw StateError(QStringLiteral("odd")); }, false},
    };
    for (const Case &c : cases) {
        const auto raise = c.raise;
        // The coroutine reads raise through the lambda object, so the handler holding it has to
        // live until the wait returns.
        const BackgroundTaskHandler handler = kelvraPushSyncDispatcher([raise](qint64) -> QCoro::Task<bool> {
            raise();
            // Makes the lambda a coroutine, so the exception is carried by the task instead of
            // leaving the call directly.
            co_return true;
        });
        EXPECT_EQ(waitForTask(handler(QStringLiteral("kelvra.account.sync"), {})), c.expected) << c.name;
    }
}

TEST(PushSyncDispatcherTest, RetryableDatabaseErrorTexts)
{
    // The match ignores case and finds the phrase inside a longer message.
    EXPECT_TRUE(isRetryableBackgroundDatabaseError(QStringLiteral("SQLite error 5: Database Is Locked")));
    EXPECT_TRUE(isRetryableBackgroundDatabaseError(QStringLiteral("database is busy")));
    EXPECT_TRUE(isRetryableBackgroundDatabaseError(QStringLiteral("DATABASE_CLOSED")));
    EXPECT_FALSE(isRetryableBackgroundDatabaseError(QStringLiteral("constraint failed")));
}

} // namespace
