#include "platform/forced_process_kill.h"

#include "support/event_loop.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace {

// Alive and not a zombie.
bool isRunning(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(file, text))
        return false;
    const std::size_t nameEnd = text.rfind(')');
    return nameEnd != std::string::npos && nameEnd + 2 < text.size() && text[nameEnd + 2] != 'Z'
           && text[nameEnd + 2] != 'X';
}

// A child of this process that leads its own group, with a grandchild in
// that group; both sleep until killed (or for a minute at most).
struct ChildWithGrandchild {
    pid_t child = 0;
    pid_t grandchild = 0;
};

ChildWithGrandchild forkChildWithGrandchild()
{
    int channel[2];
    if (::pipe(channel) != 0)
        return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::setpgid(0, 0);
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            ::sleep(60);
            ::_exit(0);
        }
        (void)!::write(channel[1], &grandchild, sizeof grandchild);
        ::sleep(60);
        ::_exit(0);
    }
    ::close(channel[1]);
    pid_t grandchild = 0;
    if (child <= 0 || ::read(channel[0], &grandchild, sizeof grandchild) != sizeof grandchild)
        grandchild = 0;
    ::close(channel[0]);
    return {child, grandchild};
}

} // namespace

TEST(ForcedProcessKillPosixTest, EndsARunningChildWithItsGroupAndNothingThatIsNotAnUnreapedChild)
{
    const ChildWithGrandchild tree = forkChildWithGrandchild();
    ASSERT_GT(tree.child, 0);
    ASSERT_GT(tree.grandchild, 0);

    // The grandchild is not this process's child: its id is left alone.
    EXPECT_FALSE(forceKillProcessTree(tree.grandchild));
    EXPECT_TRUE(isRunning(tree.grandchild));

    EXPECT_TRUE(forceKillProcessTree(tree.child));
    EXPECT_TRUE(waitUntil([&] { return !isRunning(tree.grandchild); }));
    // Ended but not yet reaped: nothing is sent to its id any more.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, id_t(tree.child), &info, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(forceKillProcessTree(tree.child));
    EXPECT_EQ(::waitpid(tree.child, nullptr, 0), tree.child);
    // Reaped: the id may belong to anyone now.
    EXPECT_FALSE(forceKillProcessTree(tree.child));
}
