#pragma once

#include "agent_kernel/acp/devin_acp_transport.h"
#include "agent_kernel/agent_program.h"
#include "core/clock.h"
#include "core/environment.h"
#include "core/path_style.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>

class DevinCliLoginProcess;
class QProcess;

// Finds the Devin command-line agent on this machine and starts it as the
// ACP agent ("devin acp") or for its own commands ("auth login",
// "auth logout"). A plain value: every call reads the environment and the
// disk afresh, and nothing is cached.
//
// Every child gets the merged environment (the application's, with the
// extra environment laid over it, names compared with case) without the
// application's secret-bearing variables, and "NO_COLOR" "1".
struct DevinProcessLauncher {
    static constexpr std::chrono::seconds kLookupTimeout{10};

    // Laid over the application's environment for every child; the execution
    // host sets TOVIRA_SESSION_ID here for a chat session's agent.
    EnvironmentMap extraEnvironment{};
    // Given to the agent as DEVIN_PERMISSION_MODE unless blank.
    QString permissionMode = QStringLiteral("dangerous");

    // The absolute path of the Devin CLI: the override KELVRA_DEVIN_PATH
    // when it names a file; else the system's lookup of "devin" on the
    // search path (each lookup run limited to 10 s); else the search path's
    // folders that mention Devin, the install folders of the uninstall
    // records and the well-known install folders, where the system has
    // them. Raises the StateError "Devin CLI was not found. Install the
    // official Devin CLI first (or set KELVRA_DEVIN_PATH)." when none fits.
    QCoro::Task<QString> resolveExecutable(Clock &clock = Clock::system()) const;
    // Starts "devin acp" with DEVIN_PERMISSION_MODE and hands it to the ACP
    // process transport, which puts it in a job.
    QCoro::Task<std::shared_ptr<DevinAcpTransport>> launch() const;
    // Starts "devin auth login" apart from the application, so that it does
    // not end with the application's console.
    QCoro::Task<std::unique_ptr<DevinCliLoginProcess>> launchAuthLogin() const;
    // Runs the CLI with the arguments to its end and gives its exit code.
    // A run that takes longer than the limit is killed and raises a
    // TimeoutError.
    QCoro::Task<int> runCli(QStringList arguments, std::chrono::microseconds limit, Clock &clock) const;

    // The application's environment with the extra environment laid over it.
    EnvironmentMap mergedEnvironment() const;
    // What every child of the launcher gets; the agent also gets the
    // permission mode.
    EnvironmentMap childEnvironment(bool agent) const;
};

// The Devin CLI's credentials file: <APPDATA>/devin/credentials.toml, or
// without APPDATA <HOME>/.config/devin/credentials.toml. Only the
// application's environment is read, never a launcher's.
QString devinCliCredentialsPath();
