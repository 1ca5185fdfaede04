#pragma once

#include "core/clock.h"
#include "core/environment.h"
#include "core/lifetime.h"
#include "services/execution_host/execution_host_neighbours.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class AgentDiagnosticLogService;
class ProcessRunner;
class QProcess;

// The exec server's state for the cloud storage report.
struct CodexExecServerSnapshot {
    // The port accepted a WebSocket connection.
    bool ready = false;
    // "" when none was found.
    QString guestIPv4;
    int port = 0;
    QString version;

    friend bool operator==(const CodexExecServerSnapshot &, const CodexExecServerSnapshot &) = default;
};

struct CodexExecServerOptions {
    // configuredPort() when none is given.
    std::optional<int> port = std::nullopt;
    // resolveExecutable() when none is given.
    std::optional<QString> executable = std::nullopt;
    // The address to listen on, in place of the rule below (tests: loopback).
    QString listenHost = {};
    // Runs "--version" and the firewall commands; a system runner on the
    // clock when none is given. Not owned.
    ProcessRunner *runner = nullptr;
    Clock *clock = nullptr;
    // Required, not owned: records the failures of restarts and stops that
    // nobody awaits.
    AgentDiagnosticLogService *diagnosticLog = nullptr;
    // This machine's guest address; discoverGuestIPv4() when none is given.
    std::function<QCoro::Task<QString>()> guestAddress = {};
};

// The Codex command-line agent's exec server on a cloud machine: started
// with "exec-server --listen ws://<host>:<port>", watched, restarted 3 s
// after it exits while it is wanted, and reported with this machine's guest
// address for the cloud storage report.
//
// It never listens on every interface unless the firewall rule that admits
// only the guest network is confirmed in place; otherwise it binds the guest
// address alone, and without a guest address it does not start.
//
// Everything runs on the event loop; the starting flag makes start attempts
// exclusive and the restart timer is single.
class CodexExecServerService final : public HostExecServer {
public:
    static constexpr int kDefaultPort = 4611;
    static constexpr std::chrono::seconds kRestartDelay{3};
    static constexpr std::chrono::seconds kReadinessLimit{20};
    static constexpr std::chrono::milliseconds kReadinessInterval{250};
    static constexpr std::chrono::seconds kProbeLimit{2};
    static constexpr std::chrono::seconds kStopGrace{5};
    static constexpr std::chrono::seconds kVersionLimit{10};
    static constexpr std::chrono::seconds kFirewallLimit{10};

    explicit CodexExecServerService(CodexExecServerOptions options = {});
    ~CodexExecServerService() override;
    CodexExecServerService(const CodexExecServerService &) = delete;
    CodexExecServerService &operator=(const CodexExecServerService &) = delete;

    // KELVRA_CODEX_EXEC_PORT when it is an integer from 1024 to 65535 after
    // trimming, else 4611.
    static int configuredPort();
    static int portFrom(const EnvironmentMap &environment);
    // KELVRA_CODEX_EXEC_PATH when not blank, else the runtime shipped below
    // the application folder.
    static QString resolveExecutable();
    // Where to listen: every interface only with the firewall rule confirmed,
    // else the guest address; none without a guest address.
    static std::optional<QString> chooseListenHost(const QString &guestAddress, bool firewallConfirmed);

    int port() const { return m_port; }
    // The running server's process id, while the service holds one.
    std::optional<qint64> serverProcessId() const;

    // Makes the service wanted and runs one start attempt; completes when
    // the server listens or the attempt gave up. While another attempt runs
    // it completes at once. A failure to start is raised after the restart
    // has been scheduled.
    QCoro::Task<void> start() override;
    // Not wanted any more: no restarts; the process is asked to end and
    // killed when it has not within 5 s.
    QCoro::Task<void> stop() override;
    // Starts stop() without waiting for it.
    void dispose() override;
    // Runs a start attempt first while wanted; a closed port while wanted
    // schedules a restart.
    QCoro::Task<CodexExecServerSnapshot> snapshot();

    // Every IPv4 address of every interface, in order, selected from.
    static QCoro::Task<QString> discoverGuestIPv4();
    // The first trimmed address in 172.29.0.0/16, else the first private
    // one (10/8, 172.16/12, 192.168/16), else "".
    static QString selectGuestIPv4(const QStringList &addresses);

private:
    QCoro::Task<void> startAttempt();
    QCoro::Task<void> runAttempt();
    QCoro::Task<bool> probe(QString host);
    QCoro::Task<void> stopProcess(std::shared_ptr<QProcess> process);
    QCoro::Task<QString> guestAddress();
    void scheduleRestart();
    void watchExit(const std::shared_ptr<QProcess> &process);

    int m_port;
    CodexExecServerOptions m_options;
    Clock &m_clock;
    std::unique_ptr<ProcessRunner> m_ownRunner;
    ProcessRunner *m_runner;

    std::shared_ptr<QProcess> m_process;
    ClockTimer m_restartTimer;
    bool m_wanted = false;
    bool m_starting = false;
    QString m_version;
    // Where the current server listens, for the probes.
    QString m_probeHost = QStringLiteral("127.0.0.1");

    Lifetime m_lifetime;
};
