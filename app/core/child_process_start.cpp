#include "core/child_process_start.h"

#include "core/errors.h"

#include <QtCore/QProcess>

#ifndef Q_OS_WIN
#include <csignal>
#include <unistd.h>
#endif
#ifdef __linux__
#include <sys/prctl.h>
#endif

void setNativeCommandLine(QProcess &process, const QString &text)
{
#ifdef Q_OS_WIN
    process.setNativeArguments(text);
#else
    (void)process;
    (void)text;
    throw StateError(QStringLiteral("A native command line exists only on Windows"));
#endif
}

void startApartFromApplication(QProcess &process)
{
#ifdef Q_OS_WIN
    process.setCreateProcessArgumentsModifier([](QProcess::CreateProcessArguments *arguments) {
        constexpr unsigned long kDetachedProcess = 0x00000008;      // DETACHED_PROCESS
        constexpr unsigned long kCreateNewProcessGroup = 0x00000200; // CREATE_NEW_PROCESS_GROUP
        arguments->flags |= kDetachedProcess | kCreateNewProcessGroup;
    });
#else
    // Runs in the child between fork and exec: system calls only.
    process.setChildProcessModifier([] { ::setsid(); });
#endif
}

void startAsGroupEndingWithApplication(QProcess &process)
{
#ifdef Q_OS_WIN
    process.setCreateProcessArgumentsModifier([](QProcess::CreateProcessArguments *arguments) {
        constexpr unsigned long kCreateNewProcessGroup = 0x00000200; // CREATE_NEW_PROCESS_GROUP
        arguments->flags |= kCreateNewProcessGroup;
    });
#else
    const pid_t application = ::getpid();
    // Runs in the child between fork and exec: system calls only.
    process.setChildProcessModifier([application] {
        ::setpgid(0, 0);
#ifdef __linux__
        // The signal follows the thread that started the child, which is the
        // event loop's thread.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != application)
            ::_exit(127); // the application died before the tie was made
#else
        (void)application;
#endif
    });
#endif
}
