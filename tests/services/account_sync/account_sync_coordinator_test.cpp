/*
 * Checks the coordinator's rules outside the pull loop: how an error answer is read, how long a
 * retry waits, which type an attachment name gets, and what start, stop, account changes and
 * dispose do. The first three are plain functions tested with tables of rows. The lifecycle tests
 * run a coordinator from the fixture against a fake server, and change the fixture's account or
 * token to see how the coordinator reacts. The last one drives a separate background coordinator
 * built from the same context.
 */
#include "services/account_sync/account_sync_coordinator.h"

#include "services/account_sync/account_background_sync_coordinator.h"

#include "models/push_message.h"
#include "services/account_sync/account_sync_coordinator_fixture.h"
#include "support/event_loop.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace std::chrono_literals;

namespace {

// One error answer and what must be read from it. The name also becomes the test's name, so it has
// to be unique among the rows.
struct ResponseErrorCase {
    const char *name;
    int status;
    QByteArray body;
    QString code;
    QString message;
    // With an error object, a missing or non-boolean flag counts as false, even on a 503. Without
    // one the status decides: 408, 429, 500 and 503 may be retried, 409 may not.
    bool retryable;
    // The text shown for the error: the trimmed server message, else the code, else "HTTP" with
    // the status. A 503 with only the code "busy" therefore reads "busy", and one with an HTML
    // body reads "HTTP 503".
    QString text;
};

class CoordinatorResponseError : public ::testing::TestWithParam<ResponseErrorCase> {};

TEST_P(CoordinatorResponseError, TheErrorObjectAloneDecidesWhenThereIsOne)
{
    const ResponseErrorCase &row = GetParam();
    const ApiAnswer answer{row.status, {{"Content-Type", "application/json"}}, row.body};
    const AccountSyncHttpException error = AccountSyncCoordinator::responseError(answer);
    EXPECT_EQ(error.statusCode(), row.status);
    EXPECT_EQ(error.code(), row.code);
    EXPECT_EQ(error.serverMessage(), row.message);
    EXPECT_EQ(error.message(), row.text);
    EXPECT_EQ(error.retryable(), row.retryable);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CoordinatorResponseError,
    ::testing::Values(
        ResponseErrorCase{"an object saying no on a 5xx", 503,
                          R"({"error":{"code":"busy","message":"  try later ","retryable":false}})", "busy",
                          "try later", false, "try later"},
        ResponseErrorCase{"an object without the flag", 503, R"({"error":{"code":"busy"}})", "busy", "", false,
                          "busy"},
        ResponseErrorCase{"a flag that is not a boolean", 400, R"({"error":{"code":7,"retryable":"true"}})", "7",
                          "", false, "7"},
        ResponseErrorCase{"a 5xx without JSON", 503, "<html>down</html>", "", "", true, "HTTP 503"},
        ResponseErrorCase{"a 409 without an error object", 409, R"({"detail":"x"})", "", "", false, "HTTP 409"},
        ResponseErrorCase{"429 without a body", 429, "", "", "", true, "HTTP 429"},
        ResponseErrorCase{"an error that is not an object", 408, R"({"error":"late"})", "", "", true, "HTTP 408"},
        ResponseErrorCase{"a 500 with nothing", 500, "", "", "", true, "HTTP 500"}),
    [](const auto &info) {
        // GoogleTest accepts only letters, digits and underscores in these names, so "a 500 with
        // nothing" becomes "a_500_with_nothing".
        QString name = QString::fromLatin1(info.param.name);
        name.replace(QLatin1Char(' '), QLatin1Char('_'));
        name.remove(QLatin1Char('\''));
        return name.toStdString();
    });

TEST(CoordinatorRetryDelay, DoublesFromOneSecondToTheEighthStepWithTwentyPercentJitter)
{
    // The random value from 0 to 1 maps to a factor from 0.8 to 1.2 on the doubled second. Attempt
    // 3 at 0.5 gives 4000 × 1.0; attempt 9 at 0 gives 256000 × 0.8 = 204800.
    struct Row {
        qint64 attempt;
        double random;
        qint64 expectedMs;
    };
    const Row rows[] = {
        {1, 0.0, 1000},      // 800 ms lifted to the floor
        {1, 0.9999, 1200},   // the top of the jitter
        {0, 0.5, 1000},      // attempts below 1 count as the first
        {3, 0.5, 4000},
        {9, 0.0, 204800},    // the shift stops at 8
        {20, 0.9999, 307190},
    };
    for (const Row &row : rows) {
        const qint64 delay = AccountSyncCoordinator::retryDelay(row.attempt, row.random).count();
        // The 10 ms tolerance absorbs rounding, for example 1199.96 ms against the expected 1200.
        EXPECT_NEAR(double(delay), double(row.expectedMs), 10.0) << "attempt " << row.attempt;
    }
    // Without a second argument the function draws its own random value, so only the range can be
    // checked. The lower bound is 1000 and not 800 because of the floor.
    for (int i = 0; i < 50; ++i) {
        const qint64 delay = AccountSyncCoordinator::retryDelay(1).count();
        EXPECT_GE(delay, 1000);
        EXPECT_LE(delay, 1200);
    }
}

TEST(CoordinatorMimeType, TheFirstMatchingEndingOfTheTrimmedLowerCasedNameWins)
{
    // The match is on the whole ending: "notes.markdown" does not end in a known one and gets the
    // general type, as the empty name does, while "notes.md" is recognised.
    const std::pair<const char *, const char *> rows[] = {
        {"  REPORT.PDF ", "application/pdf"},
        {"notes.markdown", "application/octet-stream"},
        {"notes.md", "text/markdown"},
        {"sheet.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"photo.JPEG", "image/jpeg"},
        {"", "application/octet-stream"},
    };
    for (const auto &[name, type] : rows)
        EXPECT_EQ(attachmentMimeType(QString::fromUtf8(name)), QString::fromUtf8(type)) << name;
}

TEST(AccountSyncCoordinatorLifecycle, RefusesAContextWithoutTheCipherHooks)
{
    AccountSyncCoordinatorFixture fixture;
    for (const bool withoutProtect : {true, false}) {
        // A new copy of the context in each round, so that exactly one of the two hooks is
        // missing.
        AccountSyncCoordinatorContext context = fixture.context();
        if (withoutProtect)
            context.protectText = nullptr;
        else
            context.revealText = nullptr;
        // The refusal comes when the coordinator is created, before it could store or read any
        // text.
        EXPECT_THROW(AccountSyncCoordinator::isolated(*fixture.api, context), ArgumentError) << withoutProtect;
    }
}

TEST(AccountSyncCoordinatorLifecycle, StartWithoutTokenOrAccountDoesNothing)
{
    // Each round clears one of the two and leaves the other set, so either one missing must be
    // enough to prevent the start.
    for (const bool withoutToken : {true, false}) {
        AccountSyncCoordinatorFixture fixture;
        (withoutToken ? fixture.token : fixture.account).clear();
        waitForTask(fixture.coordinator().start());
        drainEvents();
        EXPECT_FALSE(fixture.coordinator().isRunning());
        EXPECT_EQ(fixture.cloud.requestCount(), 0);
    }
}

TEST(AccountSyncCoordinatorLifecycle, ASecondStartAddsNoLoops)
{
    AccountSyncCoordinatorFixture fixture;
    fixture.startAndSettle();
    const int pulls = int(fixture.server.pulls().size());
    waitForTask(fixture.coordinator().start());
    // Gives a wrongly added loop the chance to send its first pull before the counts are compared.
    drainEvents();
    EXPECT_EQ(fixture.server.pulls().size(), pulls);
    EXPECT_EQ(fixture.server.heldPolls(), 1);
}

TEST(AccountSyncCoordinatorLifecycle, StopDuringALongPollAbortsItAndAStartRunsAgain)
{
    AccountSyncCoordinatorFixture fixture;
    fixture.startAndSettle();

    waitForTask(fixture.coordinator().stop());
    EXPECT_FALSE(fixture.coordinator().isRunning());
    // stop() has finished on the client's side, but the server notices the dropped connection
    // through the event loop, so this has to be waited for.
    EXPECT_TRUE(waitUntil([&] { return fixture.server.abandonedPolls() == 1; }));
    EXPECT_TRUE(fixture.recordedFailures().isEmpty()) << fixture.recordedFailures().join('\n').toStdString();

    waitForTask(fixture.coordinator().start());
    EXPECT_TRUE(waitUntil([&] { return fixture.server.heldPolls() == 1; }));
}

TEST(AccountSyncCoordinatorLifecycle, DatabaseFollowsTheAccountOfTheApiClient)
{
    AccountSyncCoordinatorFixture fixture;
    // This reference is used again after the account changes, so the coordinator must close the
    // old database but keep its object alive.
    AccountLocalDatabase &first = fixture.database();
    EXPECT_EQ(first.accountId(), QStringLiteral("user@example.com"));

    // The blanks and capitals check that the account id is trimmed and lower-cased before it
    // selects a database.
    fixture.account = QStringLiteral(" Other@Example.com ");
    AccountLocalDatabase &second = fixture.database();
    EXPECT_EQ(second.accountId(), QStringLiteral("other@example.com"));
    EXPECT_FALSE(first.isOpen());
    EXPECT_TRUE(second.isOpen());

    fixture.account.clear();
    EXPECT_EQ(waitForError(fixture.coordinator().database()), QStringLiteral("authenticated account is required"));
}

TEST(AccountSyncCoordinatorLifecycle, ImportsLegacyMessagesIntoTheSignedInAccountsDatabaseOnly)
{
    AccountSyncCoordinatorFixture fixture;
    PushMessage text;
    text.id = QStringLiteral("m1");
    text.content = QStringLiteral("hello");
    text.sender = QStringLiteral("mobile");
    text.createdAt = DateTime::fromMillisecondsSinceEpoch(1'700'000'000'000, true);
    // A copy that differs only in id and type, so its absence from the page below can be due only
    // to the stream type.
    PushMessage delta = text;
    delta.id = QStringLiteral("m2");
    delta.msgType = QStringLiteral("stream");
    const QList<PushMessage> messages{text, delta};
    waitForTask(fixture.coordinator().importLegacyMessages(QStringLiteral("s1"), messages));

    const AccountMessagePage page = waitForTask(fixture.coordinator().sessionMessagePage(QStringLiteral("s1")));
    ASSERT_EQ(page.rows.size(), 1u);
    EXPECT_EQ(json::text(page.rows[0], "message_id"), QStringLiteral("m1"));
    // The legacy sender "mobile" is stored as "user".
    EXPECT_EQ(json::text(page.rows[0], "sender"), QStringLiteral("user"));
    EXPECT_EQ(json::text(page.rows[0], "body"), QStringLiteral("hello"));

    fixture.account.clear();
    EXPECT_EQ(waitForError(fixture.coordinator().importLegacyMessages(QStringLiteral("s1"), messages)),
              QStringLiteral("authenticated account is required"));
}

TEST(AccountSyncCoordinatorLifecycle, DisposeIsFinalAndClosesTheNoticeStream)
{
    AccountSyncCoordinatorFixture fixture;
    fixture.startAndSettle();
    waitForTask(fixture.coordinator().dispose());
    EXPECT_TRUE(fixture.coordinator().notices().isClosed());
    EXPECT_TRUE(fixture.coordinator().isDisposed());
    // A second dispose and a start do nothing.
    waitForTask(fixture.coordinator().dispose());
    // Unlike after stop(), a start is ignored here without an error.
    waitForTask(fixture.coordinator().start());
    EXPECT_FALSE(fixture.coordinator().isRunning());
}

TEST(AccountSyncCoordinatorLifecycle, TheBackgroundFactoryPullsOnItsOwnAndKeepsTheBackgroundMarks)
{
    AccountSyncCoordinatorFixture fixture;
    const auto create = accountBackgroundSyncCoordinatorFactory(fixture.context());
    // The factory's coordinator is separate from the fixture's own, which this test never starts,
    // so the one snapshot counted below comes from the background pull.
    std::unique_ptr<BackgroundSyncCoordinator> background = create(*fixture.api);
    BackgroundSyncDatabase *database = waitForTask(background->database());
    EXPECT_TRUE(waitForTask(background->pullUntilCaughtUp(kBackgroundCatchUpBudget)));
    EXPECT_EQ(fixture.server.snapshotKeys().size(), 1);

    // The target only ever rises: after 10, the calls with 4 and 0 leave it at 10, so a late or
    // empty notification cannot lower it.
    waitForTask(database->recordBackgroundSyncTarget(10));
    waitForTask(database->recordBackgroundSyncTarget(4));
    waitForTask(database->recordBackgroundSyncTarget(0));
    waitForTask(database->markBackgroundSyncState(QStringLiteral("retry_wait"), QStringLiteral(" Timeout ")));
    Json state = waitForTask(database->syncState());
    EXPECT_EQ(json::integerLenient(state, "target_account_seq"), 10);
    EXPECT_EQ(json::text(state, "background_state"), QStringLiteral("retry_wait"));
    EXPECT_EQ(json::text(state, "background_error_code"), QStringLiteral("Timeout"));

    // Going idle clears the stored error code, even though the call passes one.
    waitForTask(database->markBackgroundSyncState(QStringLiteral("idle"), QStringLiteral("ignored")));
    state = waitForTask(database->syncState());
    EXPECT_EQ(json::text(state, "background_error_code"), QString());
    // A state outside the three known names is refused with an error that names the argument.
    EXPECT_EQ(waitForError(database->markBackgroundSyncState(QStringLiteral("paused"), QString())),
              QStringLiteral("state: must be idle, running or retry_wait"));
    waitForTask(background->dispose());
}

} // namespace
