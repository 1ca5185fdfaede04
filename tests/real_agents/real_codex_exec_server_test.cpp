/*
 * Takes one exec server through its whole life with the Codex binary the fixture found. The
 * process id read while it runs outlives the stop, so the end is checked with the operating system
 * as well as with the service's own snapshot.
 */
#include "real_codex_fixture.h"

#include "services/diagnostics/agent_diagnostic_log_service.h"
#include "services/execution_host/remote_codex/codex_exec_server_service.h"

#include "support/environment_override.h"

#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/types.h>

namespace {

// The real program's exec server, started, seen and stopped by the service
// on the loopback address, offline.
TEST_F(RealCodexFixture, TheServiceStartsProbesAndStopsTheRealExecServer)
{
    int port = 0;
    {
        // Port 0 lets the system pick a free port; leaving this scope closes the socket, so the
        // server can bind that number.
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    EnvironmentOverride home("CODEX_HOME", QFile::encodeName(codexHome()));
    QDir().mkpath(codexHome());
    AgentDiagnosticLogService log(Clock::system(), EnvironmentMap{}, folder.filePath(QStringLiteral("logs")));
    CodexExecServerOptions options;
    options.port = port;
    options.executable = executable;
    options.listenHost = QStringLiteral("127.0.0.1");
    // The options keep only a pointer, so the log is declared before the service and destroyed
    // after it.
    options.diagnosticLog = &log;
    CodexExecServerService service(std::move(options));

    waitForTask(service.start(), kRealWatchdog);
    const std::optional<qint64> pid = service.serverProcessId();
    ASSERT_TRUE(pid);
    const CodexExecServerSnapshot snapshot = waitForTask(service.snapshot(), kRealWatchdog);
    EXPECT_TRUE(snapshot.ready);
    EXPECT_EQ(snapshot.port, port);
    EXPECT_TRUE(snapshot.version.contains(requiredCodexVersion())) << snapshot.version.toStdString();

    waitForTask(service.stop(), kRealWatchdog);
    EXPECT_EQ(service.serverProcessId(), std::nullopt);
    // Signal 0 delivers nothing and only tests that the process exists; an unreaped child would
    // still count as existing.
    EXPECT_NE(::kill(pid_t(*pid), 0), 0) << "the server is gone";
    const CodexExecServerSnapshot after = waitForTask(service.snapshot(), kRealWatchdog);
    EXPECT_FALSE(after.ready);
}

} // namespace
