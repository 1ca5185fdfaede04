/*
 * Lowers the process's soft limit on open files, then checks that raiseOpenFileLimit brings it up
 * to the hard limit and returns the value reached.
 */
#include "platform/open_file_limit.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

namespace {

TEST(OpenFileLimitTest, TheSoftLimitIsRaisedToTheHardLimit)
{
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    if (original.rlim_max == RLIM_INFINITY || original.rlim_max <= 256)
        GTEST_SKIP() << "the hard limit leaves no lower soft limit to raise from";
    rlimit lowered = original;
    // Only the soft value changes: an unprivileged process that lowers its hard limit cannot raise
    // it again.
    lowered.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

    const long long raised = raiseOpenFileLimit();

    rlimit now{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    ::setrlimit(RLIMIT_NOFILE, &original);
    EXPECT_EQ(now.rlim_cur, original.rlim_max);
    EXPECT_EQ(raised, static_cast<long long>(original.rlim_max));
}

} // namespace
