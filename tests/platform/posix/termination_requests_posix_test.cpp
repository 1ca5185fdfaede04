#include "platform/termination_requests.h"

#include "support/event_loop.h"

#include <csignal>

#include <gtest/gtest.h>

namespace {

TEST(TerminationRequestsTest, EachSignalReachesTheEventLoopOnceAndTheWatchEnds)
{
    int requests = 0;
    ASSERT_TRUE(watchTerminationRequests([&requests] { ++requests; }));
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        const int before = requests;
        ASSERT_EQ(::raise(signal), 0);
        // The handler only writes to the pipe: nothing runs before the loop
        // reads it.
        EXPECT_EQ(requests, before);
        EXPECT_TRUE(waitUntil([&] { return requests == before + 1; }));
    }
    stopWatchingTerminationRequests();

    // With the watch gone, an ignored signal is the default's business again
    // and reaches nobody.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGHUP, &ignore, &previous), 0);
    EXPECT_EQ(previous.sa_handler, SIG_DFL);
    ::raise(SIGHUP);
    drainEvents();
    EXPECT_EQ(requests, 3);
    ::sigaction(SIGHUP, &previous, nullptr);
}

} // namespace
