/*
 * Runs one AccountSyncLoopRunner by hand: the pass function hands out the task of a fresh
 * completer, so a test decides when a pass ends, with which result or error, and how far the
 * virtual clock moves before it looks for the next pass. The outcome is read from the number of
 * completers made, the count of stop callbacks, active() and the failures in the log. A test calls
 * make() before start(), and current() once a pass has begun, because each step uses what the one
 * before it created.
 */
#include "services/account_sync/account_sync_loop_runner.h"

#include "core/completer.h"
#include "core/errors.h"
#include "core/virtual_clock.h"
#include "services/account_sync/account_sync_frame.h"
#include "services/cloud/api_service.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"

#include "support/event_loop.h"
#include "support/recorded_failures.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>

namespace {

using LoopRunnerNext = AccountSyncLoopRunner::Next;

// A runner named "body" whose passes the test ends one by one, on a frame
// whose client is signed in while `token` is set.
class LoopRunnerFixture {
public:
    // The log is built from clock and dir, so both have to stay declared before it.
    LoopRunnerFixture()
        : log(clock, EnvironmentMap{}, dir.filePath(QStringLiteral("logs")))
    {
        ApiServiceOptions options;
        // Reads the member at each call, so a test signs the client out by clearing token later.
        // The provider then returns an optional that holds an empty string, not nullopt.
        options.userTokenProvider = [this] { return std::optional<QString>(token); };
        options.clock = &clock;
        api = std::make_unique<ApiService>(QStringLiteral("https://cloud.example"), QString(), std::move(options));
        frame = std::make_unique<AccountSyncFrame>(*api, [] { return QStringLiteral("device-1"); }, log);
        // start() begins no loop while this is false.
        frame->runState().running = true;
    }

    ~LoopRunnerFixture()
    {
        // The owner goes first; a pass still awaited then ends, and the
        // loop finds the owner gone.
        owner.reset();
        // Goes over the passes a test has already ended as well, so complete() is called a second
        // time on those.
        for (const Completer<LoopRunnerNext> &pass : passes)
            pass.complete(LoopRunnerNext::runAgain());
        // The runner was given the frame and the frame was given the api, so they go in reverse
        // order of their making.
        runner.reset();
        frame.reset();
        api.reset();
    }

    // An empty rule leaves the runner to its own handling of failures: recorded and retried while
    // the coordinator runs, unrecorded and final once it has stopped.
    AccountSyncLoopRunner &make(AccountSyncLoopRunner::FailureRule rule = {})
    {
        // Each call adds one completer, so passes.size() is the number of passes begun so far.
        const auto pass = [this] {
            passes.emplace_back();
            return passes.back().task();
        };
        runner = std::make_unique<AccountSyncLoopRunner>(*frame, QStringLiteral("body"), pass,
                                                         [this] { ++stopped; }, std::move(rule));
        return *runner;
    }

    // Needs a runner from make() and an owner that has not been reset, since both are
    // dereferenced.
    void start() { runner->start(owner->token()); }
    // The pass begun last. There must be one, as back() on an empty deque is undefined.
    Completer<LoopRunnerNext> &current() { return passes.back(); }
    void advance(std::chrono::milliseconds by) { clock.advance(by); }

    TempDir dir;
    VirtualClock clock;
    AgentDiagnosticLogService log;
    QString token = QStringLiteral("token-1");
    std::unique_ptr<ApiService> api;
    std::unique_ptr<AccountSyncFrame> frame;
    // Resetting this is how a test makes the owner go away while a pass is still awaited.
    std::optional<Lifetime> owner{std::in_place};
    // A deque: a pass ended here may start the next one, whose completer
    // must not move the one still running.
    std::deque<Completer<LoopRunnerNext>> passes;
    // Counts the calls of the stop callback, which does nothing else. A pass that follows a stop
    // is therefore the runner's own doing.
    int stopped = 0;
    std::unique_ptr<AccountSyncLoopRunner> runner;
};

TEST(AccountSyncLoopRunner, StartsOneLoopAndOnlyWhileTheCoordinatorRuns)
{
    LoopRunnerFixture fixture;
    AccountSyncLoopRunner &runner = fixture.make();
    AccountSyncRunState &run = fixture.frame->runState();

    run.running = false;
    fixture.start();
    EXPECT_FALSE(runner.active());
    EXPECT_TRUE(fixture.passes.empty());

    run.running = true;
    fixture.start();
    // The loop is already active, so this call must not begin a second pass beside the first.
    fixture.start();
    EXPECT_TRUE(runner.active());
    EXPECT_EQ(fixture.passes.size(), 1u);

    // running is still true, so it is disposed alone that ends the loop after this pass and
    // refuses the start that follows.
    run.disposed = true;
    fixture.current().complete(LoopRunnerNext::runAgain());
    EXPECT_FALSE(runner.active());
    EXPECT_EQ(fixture.stopped, 1);
    fixture.start();
    EXPECT_FALSE(runner.active());
    EXPECT_EQ(fixture.passes.size(), 1u);
}

struct LoopRunnerRestCase {
    const char *name;
    LoopRunnerNext next;
    bool wokenDuringPass;
    // How far the clock moves after the pass has ended, before the passes are counted.
    std::chrono::milliseconds idle;
    bool passesAgain;
};

class AccountSyncLoopRunnerRest : public ::testing::TestWithParam<LoopRunnerRestCase> {};

TEST_P(AccountSyncLoopRunnerRest, SleepsAsThePassAsksUntilWokenOrTimedOut)
{
    const LoopRunnerRestCase &row = GetParam();
    LoopRunnerFixture fixture;
    AccountSyncLoopRunner &runner = fixture.make();
    fixture.start();
    // The wake comes before there is a sleep to end. The runner has to remember it until the pass
    // is over, or the sleep that follows would miss it.
    if (row.wokenDuringPass)
        runner.wake();
    fixture.current().complete(row.next);
    fixture.advance(row.idle);
    EXPECT_EQ(fixture.passes.size(), row.passesAgain ? 2u : 1u);

    // Whatever the sleep, a wake ends it.
    runner.wake();
    // Rows that already had their second pass stay at 2 as well: that pass is still open, and a
    // wake during a pass begins no other beside it.
    EXPECT_EQ(fixture.passes.size(), 2u);
    EXPECT_TRUE(runner.active());
    EXPECT_EQ(fixture.stopped, 0);
}

// The two rows with a 5 s limit take it from both sides: after 4999 ms there is still one pass,
// after 5000 ms there are two.
INSTANTIATE_TEST_SUITE_P(
    Cases, AccountSyncLoopRunnerRest,
    ::testing::Values(
        LoopRunnerRestCase{"runAgain", LoopRunnerNext::runAgain(), false, 0ms, true},
        LoopRunnerRestCase{"sleepsWithoutLimit", LoopRunnerNext::sleepUntilWoken(), false, 1h, false},
        LoopRunnerRestCase{"wakeDuringPassSkipsTheSleep", LoopRunnerNext::sleepUntilWoken(), true, 0ms, true},
        LoopRunnerRestCase{"sleepsUpToItsTimeout", LoopRunnerNext::sleepUntilWoken(5s), false, 4999ms, false},
        LoopRunnerRestCase{"passesAgainAtItsTimeout", LoopRunnerNext::sleepUntilWoken(5s), false, 5s, true}),
    [](const ::testing::TestParamInfo<LoopRunnerRestCase> &info) { return std::string(info.param.name); });

TEST(AccountSyncLoopRunner, RetriesAFailureOrAPassThatGotNothingDoneAfterAGrowingBackoffThatASuccessResets)
{
    LoopRunnerFixture fixture;
    fixture.make();
    fixture.start();
    // Ends the current pass and checks that the next begins between the two bounds. The clock
    // first stops 1 ms before the shortest wait, then moves on to the longest: for 1600 and 2400
    // it advances 1599 ms, then 801 ms.
    const auto endAndWait = [&](bool fail, std::chrono::milliseconds shortest, std::chrono::milliseconds longest) {
        const size_t before = fixture.passes.size();
        if (fail)
            fixture.current().completeError(ConnectionError(QStringLiteral("cloud is down")));
        else
            fixture.current().complete(LoopRunnerNext::backOffAsAfterAFailure());
        fixture.advance(shortest - 1ms);
        EXPECT_EQ(fixture.passes.size(), before);
        fixture.advance(longest - shortest + 1ms);
        EXPECT_EQ(fixture.passes.size(), before + 1);
    };

    // 1 s, 2 s, then 4 s, each 0.8 to 1.2 times as long but never under
    // 1 s, whether the pass failed or got nothing done; a success starts
    // over.
    endAndWait(true, 1000ms, 1200ms);
    // 2 s times 0.8 is 1600 ms and times 1.2 is 2400 ms. The step still doubles although this pass
    // did not fail, so both kinds of ending share one count.
    endAndWait(false, 1600ms, 2400ms);
    endAndWait(true, 3200ms, 4800ms);
    fixture.current().complete(LoopRunnerNext::runAgain());
    // One pass from start(), three after the backoffs, and one that began as soon as the success
    // ended, without any advance of the clock.
    ASSERT_EQ(fixture.passes.size(), 5u);
    endAndWait(false, 1000ms, 1200ms);
    endAndWait(true, 1600ms, 2400ms);

    // Only failures are recorded.
    const QStringList failures = recordedFailures(fixture.log);
    // Three of the five waits above followed an error; the two passes that only asked for a
    // backoff leave no line.
    ASSERT_EQ(failures.size(), 3) << failures.join('\n').toStdString();
    for (const QString &line : failures)
        EXPECT_TRUE(line.startsWith(QStringLiteral("body failed")) && line.contains(QStringLiteral("cloud is down")))
            << line.toStdString();
    EXPECT_EQ(fixture.stopped, 0);
}

enum class LoopRunnerEnding { stopped, signedOut, ruleRefuses, ownerGone };

struct LoopRunnerEndingCase {
    const char *name;
    LoopRunnerEnding ending;
    // How many calls of the stop callback are expected.
    int stopped;
    // Whether another pass begins without the test calling start() again.
    bool restarts;
};

class AccountSyncLoopRunnerEnd : public ::testing::TestWithParam<LoopRunnerEndingCase> {};

TEST_P(AccountSyncLoopRunnerEnd, EndsAndTellsTheOwnerUnlessTheOwnerIsGone)
{
    const LoopRunnerEndingCase &row = GetParam();
    LoopRunnerFixture fixture;
    // The rule refuses in the ruleRefuses row alone. The other rows end their pass without an
    // error.
    AccountSyncLoopRunner &runner =
        fixture.make([&](const std::exception_ptr &) { return row.ending != LoopRunnerEnding::ruleRefuses; });
    fixture.start();

    const bool fails = row.ending == LoopRunnerEnding::ruleRefuses;
    switch (row.ending) {
    case LoopRunnerEnding::stopped:
        fixture.frame->runState().running = false;
        break;
    case LoopRunnerEnding::signedOut:
        fixture.token.clear();
        break;
    case LoopRunnerEnding::ruleRefuses:
        break;
    case LoopRunnerEnding::ownerGone:
        fixture.owner.reset();
        break;
    }
    if (fails)
        fixture.current().completeError(ConnectionError(QStringLiteral("cloud is down")));
    else
        fixture.current().complete(LoopRunnerNext::runAgain());

    EXPECT_EQ(fixture.stopped, row.stopped);
    // After a refused failure the coordinator is still running, so the runner reports the stop
    // once and then begins a new loop by itself, which makes the second pass.
    EXPECT_EQ(fixture.passes.size(), row.restarts ? 2u : 1u);
    // With the owner gone no further pass begins and no callback comes, yet active() stays true,
    // because the ending loop leaves that state as it was.
    EXPECT_EQ(runner.active(), row.restarts || row.ending == LoopRunnerEnding::ownerGone);
    // The failure rule decides what is recorded.
    EXPECT_TRUE(recordedFailures(fixture.log).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AccountSyncLoopRunnerEnd,
    ::testing::Values(LoopRunnerEndingCase{"stopped", LoopRunnerEnding::stopped, 1, false},
                      LoopRunnerEndingCase{"signedOut", LoopRunnerEnding::signedOut, 1, false},
                      LoopRunnerEndingCase{"ruleRefusesWhileRunning", LoopRunnerEnding::ruleRefuses, 1, true},
                      LoopRunnerEndingCase{"ownerGone", LoopRunnerEnding::ownerGone, 0, false}),
    [](const ::testing::TestParamInfo<LoopRunnerEndingCase> &info) { return std::string(info.param.name); });

TEST(AccountSyncLoopRunner, WithoutARuleAFailureWhileStoppedEndsTheLoopUnrecorded)
{
    LoopRunnerFixture fixture;
    AccountSyncLoopRunner &runner = fixture.make();
    fixture.start();
    // Cleared before the error arrives, so the failure counts as part of the stop. While running
    // is true, the same kind of error would be recorded and retried after a backoff.
    fixture.frame->runState().running = false;
    fixture.current().completeError(ConnectionError(QStringLiteral("aborted")));
    EXPECT_FALSE(runner.active());
    EXPECT_EQ(fixture.stopped, 1);
    EXPECT_TRUE(recordedFailures(fixture.log).isEmpty());
}

} // namespace
