#include "services/execution_host/remote_codex/codex_exec_server_service.h"

#include "core/process_runner.h"
#include "core/virtual_clock.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"
#include "support/environment_override.h"
#include "support/event_loop.h"
#include "support/temp_dir.h"
#include "support/text_fixture.h"

#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <sys/types.h>

namespace {

int freePort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

// Blocks for up to 100 ms of real time. A refused connection gives false, so callers that wait for
// a server poll this through waitUntil().
bool acceptsConnections(int port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, quint16(port));
    return socket.waitForConnected(100);
}

// Signal 0 delivers nothing and only asks whether the pid exists. A child that has ended but was
// not yet reaped still exists, so false also means that the service collected its process.
bool processAlive(qint64 pid)
{
    return ::kill(pid_t(pid), 0) == 0;
}

// Runs helpers for real and remembers each call.
class RecordingRunner final : public ProcessRunner {
public:
    explicit RecordingRunner(Clock &clock)
        : m_system(clock)
    {
    }
    QCoro::Task<ProcessRunResult> run(QString program, QStringList arguments, std::chrono::milliseconds timeout) override
    {
        // Recorded before the helper runs, so a helper that fails or times out is counted too. The
        // program is element 0 and its arguments follow.
        calls.append(QStringList{program} + arguments);
        co_return co_await m_system.run(program, arguments, timeout);
    }
    QList<QStringList> calls;

private:
    SystemProcessRunner m_system;
};

// The service over the stand-in program on a free loopback port; time runs
// on the virtual clock.
class ExecServerTest : public ::testing::Test {
protected:
    // Declared first because the log and the runner are built with this clock and must be
    // destroyed before it.
    VirtualClock clock;
    TempDir dir;
    AgentDiagnosticLogService log{clock, EnvironmentMap{}, dir.filePath(q("logs"))};
    RecordingRunner runner{clock};
    // Chosen once per test and shared by every makeService() call, which is how a second service
    // meets the server of the first.
    int port = freePort();

    // The options point at members of the fixture, so a service must not outlive the test that
    // made it.
    std::unique_ptr<CodexExecServerService> makeService(QString executable = q(TOVIRA_FAKE_EXEC_SERVER),
                                                        QString listenHost = q("127.0.0.1"))
    {
        CodexExecServerOptions options;
        options.port = port;
        options.executable = executable;
        options.listenHost = listenHost;
        options.runner = &runner;
        options.clock = &clock;
        options.diagnosticLog = &log;
        // An empty answer means no guest address, so a service made with an empty listen host has
        // nothing to fall back on.
        options.guestAddress = []() -> QCoro::Task<QString> { co_return QString(); };
        return std::make_unique<CodexExecServerService>(std::move(options));
    }

    // Lets real work happen between steps of virtual time: the stand-in
    // starts in real time while the service waits on the clock.
    bool pump(const std::function<bool()> &condition)
    {
        // Each round gives 50 ms of real time and then 250 ms of virtual time: at most about 10 s
        // real and 50 s virtual. The condition is tried before the clock moves, so one that
        // already holds costs no virtual time.
        for (int step = 0; step < 200; ++step) {
            if (waitUntil(condition, 50ms))
                return true;
            clock.advance(250ms);
        }
        return false;
    }
    void startAndWait(CodexExecServerService &service)
    {
        auto started = startTask(service.start());
        // ASSERT_TRUE leaves only this helper, so callers run on after a start that never ended.
        ASSERT_TRUE(pump([&] { return started->done; }));
        if (started->error)
            std::rethrow_exception(started->error);
    }
    // Once the server listens the snapshot needs no time of its own; moving
    // the clock here would let the probe's limit lapse on a loaded machine.
    bool isReady(CodexExecServerService &service) { return waitForTask(service.snapshot()).ready; }
};

TEST(ExecServerSettings, ThePortComesFromTheEnvironmentWithinItsRange)
{
    const struct {
        std::optional<QString> value;
        // The accepted range is 1024 to 65535 with both ends included: 80 and 65536 fall back to
        // 4611. Surrounding blanks are trimmed, and an unset variable, an empty one and plain text
        // all give the default.
        int port;
    } cases[] = {{std::nullopt, 4611}, {q("80"), 4611},     {q("65536"), 4611}, {q("text"), 4611},
                 {q("1024"), 1024},    {q("65535"), 65535}, {q(" 2000 "), 2000}, {q(""), 4611}};
    for (const auto &row : cases) {
        SCOPED_TRACE(row.value.value_or(q("<unset>")).toStdString());
        EnvironmentMap environment;
        if (row.value)
            environment.insert(q("KELVRA_CODEX_EXEC_PORT"), *row.value);
        EXPECT_EQ(CodexExecServerService::portFrom(environment), row.port);
    }
}

TEST(ExecServerSettings, TheGuestAddressPrefersTheCloudNetworkThenAnyPrivateOne)
{
    const struct {
        QStringList addresses;
        const char *selected;
    } cases[] = {
        {{q("10.0.0.5"), q("172.29.3.4")}, "172.29.3.4"},
        {{q("192.168.1.2"), q("8.8.8.8")}, "192.168.1.2"},
        {{q("8.8.8.8"), q("1.1.1.1")}, ""},
        {{q(" "), q(" 172.16.0.1 ")}, "172.16.0.1"},
        {{q("172.32.0.1"), q("172.15.0.1"), q("127.0.0.1")}, ""},
        {{q("10.x.0.1"), q("10.0.0.1.5"), q("10.1.2.3")}, "10.1.2.3"},
        {{}, ""},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.addresses.join(q(",")).toStdString());
        EXPECT_EQ(CodexExecServerService::selectGuestIPv4(row.addresses), q(row.selected));
    }
}

TEST(ExecServerSettings, EveryInterfaceOnlyBehindAConfirmedFirewallRule)
{
    // The flag only widens an address that was found. Without a guest address there is no host,
    // whatever the flag says.
    EXPECT_EQ(CodexExecServerService::chooseListenHost(q("172.29.3.4"), false), q("172.29.3.4"));
    EXPECT_EQ(CodexExecServerService::chooseListenHost(q("172.29.3.4"), true), q("0.0.0.0"));
    EXPECT_EQ(CodexExecServerService::chooseListenHost({}, true), std::nullopt);
    EXPECT_EQ(CodexExecServerService::chooseListenHost({}, false), std::nullopt);
}

TEST_F(ExecServerTest, WithoutAGuestAddressNothingStarts)
{
    const auto service = makeService(q(TOVIRA_FAKE_EXEC_SERVER), QString());
    startAndWait(*service);
    EXPECT_EQ(service->serverProcessId(), std::nullopt);
    EXPECT_TRUE(runner.calls.isEmpty());
    // No timer left means that the start gave up and is not waiting to try again.
    EXPECT_EQ(clock.activeTimerCount(), 0);
}

TEST_F(ExecServerTest, AMissingExecutableStartsNothingAndSchedulesNoRestart)
{
    const auto service = makeService(dir.filePath(q("missing/codex.exe")));
    startAndWait(*service);
    EXPECT_EQ(service->serverProcessId(), std::nullopt);
    EXPECT_TRUE(runner.calls.isEmpty()) << "neither the version nor a firewall command runs";
    EXPECT_EQ(clock.activeTimerCount(), 0);
}

TEST_F(ExecServerTest, StartsTheServerOnTheListenHostAndReportsItReady)
{
    const QString argumentsLog = dir.filePath(q("arguments.log"));
    // Set before the start because a child process receives its environment at launch.
    EnvironmentOverride logged("FAKE_EXEC_SERVER_LOG", QFile::encodeName(argumentsLog));
    const auto service = makeService();
    startAndWait(*service);

    ASSERT_TRUE(service->serverProcessId());
    // Only the version query goes through the runner; the server process does not, and a loopback
    // host causes no firewall command.
    EXPECT_EQ(runner.calls, (QList<QStringList>{{q(TOVIRA_FAKE_EXEC_SERVER), q("--version")}}));
    EXPECT_EQ(waitForTask(service->snapshot()), (CodexExecServerSnapshot{true, QString(), port, q("codex-cli 0.0.1-fake")}));
    const QByteArray listening = "exec-server --listen ws://127.0.0.1:" + QByteArray::number(port);
    EXPECT_TRUE(dir.read(q("arguments.log")).contains(listening));

    // A second service finds the port taken by a listening server and
    // starts nothing of its own.
    const auto second = makeService();
    startAndWait(*second);
    EXPECT_EQ(second->serverProcessId(), std::nullopt);

    waitForTask(service->stop());
}

TEST_F(ExecServerTest, AKilledServerIsReplacedThreeSecondsLaterButNotAfterStop)
{
    const auto service = makeService();
    startAndWait(*service);
    const qint64 first = *service->serverProcessId();

    ::kill(pid_t(first), SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return !service->serverProcessId(); }));
    // Virtual time stood still while the exit was noticed, so the delay is exact: 2900 ms stays
    // 100 ms short of 3000 ms, and the next step reaches it.
    clock.advance(2900ms);
    drainEvents();
    EXPECT_EQ(service->serverProcessId(), std::nullopt) << "no restart before 3 s";
    clock.advance(100ms);
    ASSERT_TRUE(pump([&] { return service->serverProcessId().has_value(); }));
    EXPECT_NE(*service->serverProcessId(), first);
    // The new server comes up in real time, while the clock stands.
    EXPECT_TRUE(waitUntil([&] { return acceptsConnections(port); }));
    EXPECT_TRUE(isReady(*service));

    const qint64 second = *service->serverProcessId();
    waitForTask(service->stop());
    EXPECT_FALSE(processAlive(second));
    // Ten seconds is well past the 3 s delay, so a restart still pending after stop() would show
    // here.
    clock.advance(10s);
    drainEvents();
    EXPECT_EQ(service->serverProcessId(), std::nullopt);
    EXPECT_EQ(runner.calls.size(), 2) << "one version query per start, none after stop";
}

TEST_F(ExecServerTest, AHeldServerThatNeverListensIsStoppedBeforeAnotherStarts)
{
    EnvironmentOverride deaf("FAKE_EXEC_SERVER_DEAF", QByteArray("1"));
    EnvironmentOverride logged("FAKE_EXEC_SERVER_LOG", QFile::encodeName(dir.filePath(q("runs.log"))));
    const auto service = makeService();
    startAndWait(*service); // the readiness limit passes; the process is left running
    ASSERT_TRUE(service->serverProcessId());
    const qint64 first = *service->serverProcessId();

    // This snapshot is more than a query: finding its process not listening, the service ends it
    // and starts another. That takes virtual time, hence pump() and not isReady().
    auto snapshot = startTask(service->snapshot());
    ASSERT_TRUE(pump([&] { return snapshot->done; }));
    EXPECT_FALSE(snapshot->value->ready);
    ASSERT_TRUE(service->serverProcessId());
    EXPECT_NE(*service->serverProcessId(), first);
    EXPECT_FALSE(processAlive(first));
    // The first was asked to end, and ended, before the second ran: two
    // servers would contend for one port.
    QList<QByteArray> runs = dir.read(q("runs.log")).split('\n');
    // Drops version queries and the empty piece after the last newline, leaving the server's
    // events in order.
    runs.removeIf([](const QByteArray &line) { return line.isEmpty() || line == "--version"; });
    const QByteArray listen = "exec-server --listen ws://127.0.0.1:" + QByteArray::number(port);
    EXPECT_EQ(runs, (QList<QByteArray>{listen, "terminated", listen}));

    waitForTask(service->stop());
}

TEST_F(ExecServerTest, AServerThatIgnoresTheTerminationSignalIsKilledAfterFiveSeconds)
{
    EnvironmentOverride stubborn("FAKE_EXEC_SERVER_IGNORE_TERM", QByteArray("1"));
    const auto service = makeService();
    startAndWait(*service);
    const qint64 pid = *service->serverProcessId();

    auto stopping = startTask(service->stop());
    // The clock stands, so real time alone must not end the stop.
    EXPECT_FALSE(waitUntil([&] { return stopping->done; }, 300ms));
    EXPECT_TRUE(processAlive(pid));
    // 4900 ms and the later 100 ms make up the 5 s limit; the check between them catches a kill
    // that comes early.
    clock.advance(4900ms);
    EXPECT_FALSE(waitUntil([&] { return stopping->done; }, 100ms));
    clock.advance(100ms);
    ASSERT_TRUE(waitUntil([&] { return stopping->done; }));
    EXPECT_FALSE(processAlive(pid));
}

} // namespace
