// A stand-in for the running application in tests, built under the
// application's program name: process scans that look for the application
// by the name of a process's executable find this one.
//
//   tovira PROGRAM [ARGUMENT...]
//
// Starts the program as its child, with the standard streams on /dev/null,
// writes the child's process id and a line feed to standard output, and waits
// for the child to end. Exits with 1 when the child cannot be started.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern char **environ;

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PROGRAM [ARGUMENT...]\n", argv[0]);
        return 1;
    }
    posix_spawn_file_actions_t streams;
    posix_spawn_file_actions_init(&streams);
    posix_spawn_file_actions_addopen(&streams, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&streams, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&streams, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int failure = posix_spawn(&child, argv[1], &streams, nullptr, argv + 1, environ);
    posix_spawn_file_actions_destroy(&streams);
    if (failure != 0) {
        std::fprintf(stderr, "cannot start %s: %s\n", argv[1], std::strerror(failure));
        return 1;
    }
    std::printf("%d\n", int(child));
    std::fflush(stdout);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return 0;
}
