// The worker's cost per command when the cloud floods it: N commands of a
// name the worker does not know arrive at once on the command protocol; each
// is registered and acknowledged, fails, and has its command result written
// to the worker receipt queue and posted from there, one after another, to a
// loopback cloud. The figure is the thread's CPU time from the first frame
// until the cloud has the last result, divided by N, for N of 100, 1,000 and
// 10,000: flat figures are handling linear in the backlog. The baseline is
// the bare part of the same work: N posts of a result of the same size by
// the toolkit's HTTP client to the same server, one after another, measured
// in the same run.
//
//   worker_command_flood_bench

#include "bench_timer.h"

#include "core/json.h"
#include "core/memory_credential_store.h"
#include "core/virtual_clock.h"
#include "services/cloud/api_service.h"
#include "services/desktop/local_cache_cipher.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"
#include "services/diagnostics/detached_task.h"
#include "services/execution_host/agent_events/durable_agent_event_store.h"
#include "services/execution_host/agent_events/worker_receipt_service.h"
#include "services/execution_host/execution_host_config.h"
#include "services/execution_host/execution_host_state.h"
#include "services/execution_host/worker/worker_command.h"
#include "services/execution_host/worker/worker_command_protocol.h"
#include "services/execution_host/worker/worker_frame_sink.h"
#include "services/execution_host/worker/worker_interrupts.h"
#include "services/workspace/cloud_machine_runtime.h"
#include "services/workspace/host_workspace.h"
#include "services/workspace/session_workspace_service.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <functional>
#include <memory>

namespace {

// Answers every HTTP request on 127.0.0.1 with 200 {"ok":true} at once,
// keeping connections open, and counts the requests.
class LoopbackCloud {
public:
    LoopbackCloud()
    {
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection())
                serve(socket);
        });
        if (!m_server.listen(QHostAddress::LocalHost))
            std::abort();
    }

    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()); }
    long requests() const { return m_requests; }

private:
    void serve(QTcpSocket *socket)
    {
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
            buffer->append(socket->readAll());
            for (;;) {
                const qsizetype end = buffer->indexOf("\r\n\r\n");
                if (end < 0)
                    return;
                qsizetype length = 0;
                for (const QByteArray &line : buffer->left(end).split('\n')) {
                    if (line.toLower().startsWith("content-length:"))
                        length = line.mid(15).trimmed().toLongLong();
                }
                if (buffer->size() < end + 4 + length)
                    return;
                buffer->remove(0, end + 4 + length);
                ++m_requests;
                socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n"
                              "{\"ok\":true}");
            }
        });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }

    QTcpServer m_server;
    long m_requests = 0;
};

class SilentSink final : public WorkerFrameSink {
public:
    bool sendWorkerFrame(const QString &, const Json &) override { return true; }
};

// Runs the loop, blocking between events so that waiting costs no CPU time,
// until the condition holds. Objects whose deletion was deferred from here
// (outside any event loop) are deleted each turn, as the application's own
// loop deletes them: left waiting, they pile up in the queue of posted
// events, and every later turn walks past all of them.
void spinUntil(VirtualClock &clock, const std::function<bool()> &condition)
{
    while (!condition()) {
        clock.flush();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (condition())
            return;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
}

QCoro::Task<void> startReceipts(WorkerReceiptService &receipts, bool &started)
{
    co_await receipts.start(QStringLiteral("w1"));
    started = true;
}

// The protocol, its registries and a receipt queue on a fresh store, as the
// host builds them.
struct Worker {
    explicit Worker(LoopbackCloud &cloud)
        : diagnostics(clock, EnvironmentMap{}, dir.filePath(QStringLiteral("logs")))
        , cipher(credentials)
        , api(cloud.url(), QString(),
              ApiServiceOptions{.userTokenProvider = [] { return std::optional<QString>(QStringLiteral("token")); },
                                .accountIdProvider =
                                    [] { return std::optional<QString>(QStringLiteral("bench@example.com")); },
                                .clock = &clock})
        , receipts(api, clock, diagnostics, receiptOptions())
        , state(api, ExecutionHostConfig{}, clock, diagnostics, receipts)
        , interrupts(state, sink, neighbours())
        , protocol(state, sink, interrupts, neighbours())
    {
        workspace->attachHost(state, lifetime.token());
        state.workerId = QStringLiteral("w1");
        state.consoleWriter = [](const QString &) {};
        bool started = false;
        startDetached(diagnostics, lifetime.token(), QStringLiteral("bench"), QStringLiteral("start_failed"),
                      startReceipts(receipts, started));
        spinUntil(clock, [&] { return started; });
    }

    WorkerReceiptServiceOptions receiptOptions()
    {
        WorkerReceiptServiceOptions options;
        options.createStore = [this] {
            return std::make_unique<DurableAgentEventStore>(
                dir.filePath(QStringLiteral("agent_events.db")),
                DurableAgentEventStore::Cipher{cipher.encryptor(), cipher.decryptor()}, clock, diagnostics);
        };
        options.random = [] { return 0.5; };
        return options;
    }

    ExecutionHostNeighbours neighbours()
    {
        ExecutionHostNeighbours set;
        set.workspace = workspace;
        return set;
    }

    QTemporaryDir dir;
    VirtualClock clock;
    AgentDiagnosticLogService diagnostics;
    MemoryCredentialStore credentials;
    LocalCacheCipher cipher;
    ApiService api;
    WorkerReceiptService receipts;
    SilentSink sink;
    std::shared_ptr<HostWorkspace> workspace =
        std::make_shared<HostWorkspace>(std::make_shared<SessionWorkspaceService>(),
                                        std::make_shared<CloudMachineRuntime>(nullptr));
    ExecutionHostState state;
    WorkerInterrupts interrupts;
    WorkerCommandProtocol protocol;
    Lifetime lifetime;
};

WorkerCommand floodCommand(int index)
{
    const Json frame{{"id", "flood-" + std::to_string(index)},
                     {"session_id", "s" + std::to_string(index % 8)},
                     {"command", "no_such_command"},
                     {"lease_token", "lease-" + std::to_string(index)}};
    return std::get<WorkerCommand>(WorkerCommand::fromFrame(frame, WorkerCommandFrame::command));
}

// Microseconds of CPU time per command for a flood of `count`.
double floodPerCommand(int count)
{
    LoopbackCloud cloud;
    Worker worker(cloud);
    std::vector<WorkerCommand> commands;
    commands.reserve(std::size_t(count));
    for (int i = 0; i < count; ++i)
        commands.push_back(floodCommand(i));
    const double start = threadMicroseconds();
    for (WorkerCommand &command : commands)
        startDetached(worker.diagnostics, worker.lifetime.token(), QStringLiteral("bench"),
                      QStringLiteral("command_failed"), worker.protocol.handleWorkerCommand(std::move(command)));
    spinUntil(worker.clock, [&] {
        return cloud.requests() == count && worker.state.executions.isEmpty()
               && worker.receipts.pendingCommandResults().isEmpty();
    });
    return (threadMicroseconds() - start) / count;
}

// Microseconds of CPU time per post of `count` results posted one after
// another by the bare HTTP client.
double barePostsPerCommand(int count)
{
    LoopbackCloud cloud;
    VirtualClock clock;
    QNetworkAccessManager client;
    const QByteArray body = json::dump(Json{{"status", "failed"},
                                            {"result", "Unsupported operation: Unsupported execution command: "
                                                       "no_such_command"},
                                            {"lease_token", "lease-0"}});
    const double start = threadMicroseconds();
    for (int i = 0; i < count; ++i) {
        QNetworkRequest request(QUrl(cloud.url() + QStringLiteral("/api/workers/commands/flood-%1/result").arg(i)));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        request.setRawHeader("Authorization", "Bearer token");
        QNetworkReply *reply = client.post(request, body);
        spinUntil(clock, [&] { return reply->isFinished(); });
        keep(reply->readAll());
        reply->deleteLater();
    }
    return (threadMicroseconds() - start) / count;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    struct Size {
        int commands;
        int rounds;
    };
    for (const Size size : {Size{100, 5}, Size{1000, 3}, Size{10000, 1}}) {
        Figures best{1e300, 1e300};
        for (int round = 0; round < size.rounds; ++round) {
            best.ours = std::min(best.ours, floodPerCommand(size.commands));
            best.baseline = std::min(best.baseline, barePostsPerCommand(size.commands));
        }
        char what[64];
        std::snprintf(what, sizeof what, "flood of %d, per command", size.commands);
        printFigures(what, "bare post of a result", best);
    }
    return 0;
}
