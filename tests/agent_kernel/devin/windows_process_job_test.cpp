/*
 * Tests how a process job is attached and closed, using a fake handle that logs its calls and a
 * virtual clock that moves only when a test advances it. Closing terminates the tree, reads the
 * process count every 20 ms until it is zero or five seconds have passed, and then closes the
 * handle. The handle moves into the job, so the tests steer it through a raw pointer and read
 * results from a shared log that outlives it. Parameter tables cover a failure at each step, and
 * single tests cover the time limit, shared closes and a job dropped during its close.
 */
#include "agent_kernel/devin/windows_process_job.h"

#include "agent_kernel/devin/fake_job_handle.h"
#include "core/virtual_clock.h"

#include "support/event_loop.h"

#include <gtest/gtest.h>

namespace {

using Calls = std::vector<std::string>;

// The message of the error the task raised; a failure of the test when the
// task succeeded or raised another type.
template<typename Error, typename T>
QString failureOf(QCoro::Task<T> task)
{
    try {
        waitForTask(std::move(task));
    } catch (const Error &error) {
        return error.message();
    } catch (...) {
        ADD_FAILURE() << "unexpected error: " << errorMessage(std::current_exception()).toStdString();
        return {};
    }
    // Reached only when nothing was thrown. ADD_FAILURE does not stop the test, so the empty
    // result goes on to the caller's comparison.
    ADD_FAILURE() << "the task succeeded";
    return {};
}

// A job over a fake handle that the test can still reach. The job owns the handle, so fake dangles
// once job is reset; log is shared and stays readable.
struct JobOnFake {
    explicit JobOnFake(Clock &clock, std::vector<std::uint32_t> counts = {0})
    {
        auto handle = std::make_unique<FakeJobHandle>(log, clock);
        // Taken before the move below, which leaves handle null.
        fake = handle.get();
        // The counts are handed out in order, one for each read; a lone {2} keeps answering 2 for
        // all 251 reads of the time-out test.
        fake->counts = std::move(counts);
        job = std::make_unique<WindowsProcessJob>(std::move(handle), clock);
    }
    std::shared_ptr<FakeJobHandle::Log> log = std::make_shared<FakeJobHandle::Log>();
    FakeJobHandle *fake = nullptr;
    std::unique_ptr<WindowsProcessJob> job;
};

struct CloseCase {
    const char *name;
    std::vector<std::uint32_t> counts;
    // Spelled as the call appears in the log, such as "terminate".
    const char *failingStep;
    const char *failure;
    Calls expectedCalls;
    // Clock time of each count read, measured from the start of the test's clock.
    std::vector<std::chrono::microseconds> expectedCountTimes;
    bool closedAfter;
};

// Names the row in test output instead of dumping its bytes.
void PrintTo(const CloseCase &row, std::ostream *out)
{
    *out << row.name;
}

class WindowsProcessJobCloseSteps : public ::testing::TestWithParam<CloseCase> {};

} // namespace

TEST_P(WindowsProcessJobCloseSteps, TerminatesWaitsAndClosesTheHandleOnEveryPath)
{
    const CloseCase &row = GetParam();
    VirtualClock clock;
    JobOnFake job(clock, row.counts);
    job.fake->failingStep = row.failingStep;
    job.fake->failure = row.failure;

    // The task runs at once up to its first wait, which is why the first count is read at time 0,
    // before the clock moves.
    auto closing = job.job->close();
    // Long enough for the 40 ms of the longest row and well inside the five-second limit, so no
    // row ends by timing out.
    clock.advance(1s);

    if (*row.failure)
        EXPECT_EQ(failureOf<StateError>(std::move(closing)), QString::fromUtf8(row.failure));
    else
        EXPECT_NO_THROW(waitForTask(std::move(closing)));
    EXPECT_EQ(job.log->calls, row.expectedCalls);
    // The exit code is logged once even in the row where terminate is refused.
    EXPECT_EQ(job.log->exitCodes, std::vector<std::uint32_t>{1});
    EXPECT_EQ(job.log->countTimes, row.expectedCountTimes);
    EXPECT_EQ(job.fake->isClosed(), row.closedAfter);
}

// A refused terminate skips the count and goes straight to close, and a failed count still leads
// to close. Only a failing close leaves the handle open. In ExitsWhilePolled the counts 3, 1, 0
// are read at 0, 20 and 40 ms, and the zero ends the polling.
INSTANTIATE_TEST_SUITE_P(
    Cases, WindowsProcessJobCloseSteps,
    ::testing::Values(
        CloseCase{"AlreadyEmpty", {0}, "", "", {"terminate", "activeProcessCount", "close"}, {0us}, true},
        CloseCase{"ExitsWhilePolled",
                  {3, 1, 0},
                  "",
                  "",
                  {"terminate", "activeProcessCount", "activeProcessCount", "activeProcessCount", "close"},
                  {0ms, 20ms, 40ms},
                  true},
        CloseCase{"TerminateRefused",
                  {1},
                  "terminate",
                  "TerminateJobObject failed: 5",
                  {"terminate", "close"},
                  {},
                  true},
        CloseCase{"CountFails",
                  {1},
                  "activeProcessCount",
                  "QueryInformationJobObject failed: 6",
                  {"terminate", "activeProcessCount", "close"},
                  {0us},
                  true},
        CloseCase{"CloseHandleFails",
                  {0},
                  "close",
                  "CloseHandle for ACP job failed: 6",
                  {"terminate", "activeProcessCount", "close"},
                  {0us},
                  false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(WindowsProcessJobTest, ATreeThatNeverExitsFailsAfterFiveSecondsWithTheHandleClosed)
{
    VirtualClock clock;
    JobOnFake job(clock, {2});
    auto closing = job.job->close();

    // One millisecond short of the limit: the close must still be waiting and the handle still
    // open.
    clock.advance(4999ms);
    EXPECT_FALSE(closing.isReady());
    EXPECT_FALSE(job.fake->isClosed());
    clock.advance(1ms);
    ASSERT_TRUE(closing.isReady());
    try {
        waitForTask(std::move(closing));
        ADD_FAILURE() << "the close succeeded";
    } catch (const TimeoutError &error) {
        EXPECT_EQ(error.message(), QStringLiteral("ACP process tree did not exit"));
        EXPECT_EQ(error.duration(), 5s);
    }
    EXPECT_TRUE(job.fake->isClosed());

    // Read every 20 ms from the start through the 5 s bound.
    ASSERT_EQ(job.log->countTimes.size(), 251u);
    for (std::size_t i = 0; i < job.log->countTimes.size(); ++i)
        EXPECT_EQ(job.log->countTimes[i], 20ms * int(i)) << "read " << i;

    // The outcome is remembered: a later close neither terminates nor
    // closes again.
    const Calls before = job.log->calls;
    EXPECT_EQ(failureOf<TimeoutError>(job.job->close()), QStringLiteral("ACP process tree did not exit"));
    EXPECT_EQ(job.log->calls, before);
}

TEST(WindowsProcessJobTest, ConcurrentClosesShareOneTermination)
{
    VirtualClock clock;
    // Two non-zero counts put two 20 ms waits before the zero, so both closes are pending until 40
    // ms.
    JobOnFake job(clock, {2, 2, 0});
    auto first = job.job->close();
    auto second = job.job->close();
    EXPECT_FALSE(first.isReady());
    EXPECT_FALSE(second.isReady());

    clock.advance(40ms);
    ASSERT_TRUE(first.isReady());
    ASSERT_TRUE(second.isReady());
    EXPECT_NO_THROW(waitForTask(std::move(first)));
    EXPECT_NO_THROW(waitForTask(std::move(second)));
    // Called after the end, it is ready without the clock moving and adds nothing to the log
    // checked below.
    auto third = job.job->close();
    EXPECT_TRUE(third.isReady());
    EXPECT_NO_THROW(waitForTask(std::move(third)));

    const Calls expected{"terminate", "activeProcessCount", "activeProcessCount", "activeProcessCount", "close"};
    EXPECT_EQ(job.log->calls, expected);
}

TEST(WindowsProcessJobTest, ACloseOutlivesTheJobThatStartedIt)
{
    VirtualClock clock;
    JobOnFake job(clock, {1, 0});
    auto closing = job.job->close();
    // The first read returned 1, so the close is waiting for its next read when the job goes.
    job.job.reset();

    clock.advance(20ms);
    EXPECT_NO_THROW(waitForTask(std::move(closing)));
    // Read from the log, because fake may no longer point to a live handle after the reset.
    EXPECT_TRUE(job.log->closed);
}

namespace {

struct AttachCase {
    const char *name;
    const char *failingStep;
    const char *failure;
    Calls expectedCalls;
};

// Names the row in test output instead of dumping its bytes.
void PrintTo(const AttachCase &row, std::ostream *out)
{
    *out << row.name;
}

class WindowsProcessJobAttachSteps : public ::testing::TestWithParam<AttachCase> {};

} // namespace

TEST_P(WindowsProcessJobAttachSteps, ClosesTheHandleBeforeRaisingAFailure)
{
    const AttachCase &row = GetParam();
    VirtualClock clock;
    // Kept apart from the handle, which is moved into attach and cannot be asked afterwards.
    auto log = std::make_shared<FakeJobHandle::Log>();
    auto handle = std::make_unique<FakeJobHandle>(log, clock);
    handle->failingStep = row.failingStep;
    handle->failure = row.failure;

    auto attaching = WindowsProcessJob::attach(std::move(handle), 4242, clock);
    if (*row.failure) {
        EXPECT_EQ(failureOf<StateError>(std::move(attaching)), QString::fromUtf8(row.failure));
        // On failure the caller gets no job that could close the handle, so attach must have
        // closed it before the error arrives.
        EXPECT_TRUE(log->closed);
    } else {
        EXPECT_NE(waitForTask(std::move(attaching)), nullptr);
        EXPECT_FALSE(log->closed);
    }
    EXPECT_EQ(log->calls, row.expectedCalls);
}

// Two rows fail at the same step with different messages, which shows that the handle's own text
// reaches the caller unchanged. A failure at the first step never gets as far as assignProcess.
INSTANTIATE_TEST_SUITE_P(
    Cases, WindowsProcessJobAttachSteps,
    ::testing::Values(
        AttachCase{"Attached", "", "", {"enableKillOnClose", "assignProcess"}},
        AttachCase{"NoMemoryForLimits", "enableKillOnClose", "Allocate job limits failed", {"enableKillOnClose", "close"}},
        AttachCase{"LimitRefused",
                   "enableKillOnClose",
                   "SetInformationJobObject failed: 87",
                   {"enableKillOnClose", "close"}},
        AttachCase{"ProcessGone",
                   "assignProcess",
                   "OpenProcess failed for ACP: 87",
                   {"enableKillOnClose", "assignProcess", "close"}},
        AttachCase{"AssignRefused",
                   "assignProcess",
                   "AssignProcessToJobObject failed for ACP: 5",
                   {"enableKillOnClose", "assignProcess", "close"}}),
    [](const auto &info) { return std::string(info.param.name); });
