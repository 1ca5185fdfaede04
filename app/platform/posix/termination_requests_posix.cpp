/*
 * Turns termination signals into a callback run from the Qt event loop. The handler writes a byte
 * into a pipe; a notifier on the read end wakes the loop, drains the pipe and calls the stored
 * function. The pipe and the watch are process-wide, so starting a watch first ends the previous
 * one.
 */
#include "platform/termination_requests.h"

#include <QtCore/QObject>
#include <QtCore/QSocketNotifier>

#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace {

constexpr std::array<int, 3> kSignals{SIGTERM, SIGINT, SIGHUP};

// The self-pipe: the handler only writes a byte, which the event loop reads.
int g_pipe[2] = {-1, -1};

void onSignal(int)
{
    // write may change errno, which the interrupted code could be about to read.
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

struct Watch {
    std::unique_ptr<QSocketNotifier> notifier;
    std::function<void()> notify;
};

std::unique_ptr<Watch> g_watch;

void closePipe()
{
    for (int &end : g_pipe) {
        if (end >= 0)
            ::close(end);
        end = -1;
    }
}

} // namespace

bool watchTerminationRequests(std::function<void()> notify)
{
    stopWatchingTerminationRequests();
    // Non-blocking, so a full pipe cannot stall the handler, and the draining loop ends once the
    // pipe is empty instead of waiting.
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    g_watch = std::make_unique<Watch>();
    g_watch->notify = std::move(notify);
    g_watch->notifier = std::make_unique<QSocketNotifier>(g_pipe[0], QSocketNotifier::Read);
    QObject::connect(g_watch->notifier.get(), &QSocketNotifier::activated, [] {
        char drained[64];
        while (::read(g_pipe[0], drained, sizeof drained) > 0) {
        }
        if (g_watch && g_watch->notify) {
            // A copy: the callback may end the watch.
            const std::function<void()> notify = g_watch->notify;
            notify();
        }
    });
    // The handlers go in last, when the pipe and the notifier are already there to receive a
    // signal.
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : kSignals) {
        if (::sigaction(signal, &action, nullptr) != 0) {
            stopWatchingTerminationRequests();
            return false;
        }
    }
    return true;
}

void stopWatchingTerminationRequests()
{
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    for (const int signal : kSignals)
        ::sigaction(signal, &fallback, nullptr);
    // The notifier goes before the descriptor it watches is closed.
    g_watch.reset();
    closePipe();
}
