// How fast the Codex client reads notifications from a child, against a bare
// QProcess that reads lines and parses each as JSON, both in one run:
// jsonrpc_read_bench [lines] [rounds]
//
// Each figure counts from the child's start to the last line handled: for
// the client, the last notification delivered to a listener.

#include "agent_kernel/codex/codex_rpc_client.h"
#include "agent_kernel/codex/process_codex_rpc_transport.h"
#include "agent_kernel/devin/windows_process_job.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QProcess>
#include <QtCore/QTimer>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace {

QString writerProgram()
{
    return QStringLiteral(TOVIRA_BENCH_NOTIFICATION_WRITER);
}

// Runs the loop until the condition holds; false after a minute.
bool runUntil(const std::function<bool()> &condition)
{
    QElapsedTimer watchdog;
    watchdog.start();
    while (!condition()) {
        if (watchdog.elapsed() > 60'000)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

template<typename T>
T wait(QCoro::Task<T> task)
{
    return QCoro::waitFor(std::move(task));
}

// Lines a second, or 0 when the run did not finish.
double baseline(int count)
{
    QProcess process;
    int seen = 0;
    const auto readLines = [&] {
        while (process.canReadLine()) {
            const QByteArray line = process.readLine();
            const Json message = Json::parse(line.cbegin(), line.cend(), nullptr, false);
            if (message.is_object() && message.contains("method"))
                ++seen;
        }
    };
    QObject::connect(&process, &QProcess::readyReadStandardOutput, readLines);
    QElapsedTimer timer;
    timer.start();
    process.start(writerProgram(), {QString::number(count)});
    if (!runUntil([&] { return seen == count; }))
        return 0;
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    process.waitForFinished();
    return count / seconds;
}

double ours(int count)
{
    auto process = std::make_unique<QProcess>();
    process->setProcessChannelMode(QProcess::SeparateChannels);
    WindowsProcessJob::prepareChild(*process);
    QElapsedTimer timer;
    timer.start();
    process->start(writerProgram(), {QString::number(count)});
    if (!process->waitForStarted())
        return 0;
    const std::shared_ptr<ProcessCodexRpcTransport> transport =
        wait(ProcessCodexRpcTransport::attach(std::move(process)));
    CodexRpcClient client(transport);
    int seen = 0;
    const BroadcastSubscription subscription =
        client.notifications().listen([&](const CodexRpcNotification &) { ++seen; });
    if (!runUntil([&] { return seen == count; }))
        return 0;
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    wait(client.close());
    return count / seconds;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const int count = argc > 1 ? std::atoi(argv[1]) : 200'000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    double bestOurs = 0;
    double bestBaseline = 0;
    // Alternating, so that both see the same state of the machine.
    for (int round = 0; round < rounds; ++round) {
        bestBaseline = std::max(bestBaseline, baseline(count));
        bestOurs = std::max(bestOurs, ours(count));
    }
    std::printf("ours: %.0f lines/s, baseline: %.0f lines/s (%d lines, best of %d runs, baseline/ours = %.2f)\n",
                bestOurs, bestBaseline, count, rounds, bestOurs > 0 ? bestBaseline / bestOurs : 0.0);
    return bestOurs > 0 && bestBaseline > 0 ? 0 : 1;
}
