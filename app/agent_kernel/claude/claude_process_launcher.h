#pragma once

#include "agent_kernel/acp/devin_acp_transport.h"
#include "core/clock.h"
#include "core/environment.h"
#include "core/json_object.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class DevinCliLoginProcess;

// Finds Node.js, the Claude ACP adapter's entry script and the `claude`
// command on this machine, builds the environment of everything it starts
// and starts the adapter (as the ACP agent) or `claude auth …`. A plain
// value: every call reads the environment and the disk afresh.
//
// The merged environment is the application's with the extra environment
// laid over it (names compared with case); an override variable is read from
// it and trimmed. Searches of the system (the command lookup, `npm root -g`)
// run with the application's own environment.
struct ClaudeProcessLauncher {
    static constexpr std::chrono::seconds kLookupTimeout{10};
    static constexpr std::chrono::seconds kNpmTimeout{20};
    static constexpr std::chrono::seconds kCommandTimeout{20};

    // The execution host sets TOVIRA_SESSION_ID here for a chat session's
    // agent.
    EnvironmentMap extraEnvironment{};

    // TOVIRA_NODE_PATH when it names a file; else the lookup of "node" on the
    // search path; else <ProgramFiles>/nodejs/node. Raises the StateError
    // asking for Node.js when none is found.
    QCoro::Task<QString> resolveNode(Clock &clock = Clock::system()) const;
    // TOVIRA_CLAUDE_ACP_PATH when it names a file; else
    // @agentclientprotocol/claude-agent-acp/dist/index.js under
    // <APPDATA>/npm/node_modules, then under the root `npm root -g` prints
    // (npm runs whenever there is no override). Raises the StateError naming
    // the npm package when none exists.
    QCoro::Task<QString> resolveAcpEntry(Clock &clock = Clock::system()) const;
    // TOVIRA_CLAUDE_PATH when it names a file; else the lookup of "claude";
    // else <home>/.local/bin/claude. None is no failure.
    QCoro::Task<std::optional<QString>> resolveClaude(Clock &clock = Clock::system()) const;

    // The environment of the ACP adapter and of every `claude auth …` run:
    // the merged environment without the application's secret-bearing
    // variables, "NO_COLOR" "1", on Windows the PowerShell search-path
    // rewrite, then the key, the base URL and the model list where given.
    EnvironmentMap childEnvironment(const QString &apiKey = {}, const QString &baseUrl = {},
                                    const QStringList &modelIds = {}) const;
    // Starts `node <entry> --hide-claude-auth` with the child environment
    // (plus CLAUDE_CONFIG_DIR with a settings file listing the models when a
    // base URL and models are given, and CLAUDE_CODE_EXECUTABLE when the
    // `claude` command is found) and hands it to the ACP process transport.
    QCoro::Task<std::shared_ptr<DevinAcpTransport>> launch(QString apiKey = {}, QString baseUrl = {},
                                                           QStringList modelIds = {}) const;
    // `claude auth status --json`: the JSON object between the output's
    // first "{" and last "}"; an empty object on any failure.
    QCoro::Task<JsonObject> runAuthStatus(Clock &clock = Clock::system()) const;
    // Starts `claude auth login --console` apart from the application.
    QCoro::Task<std::unique_ptr<DevinCliLoginProcess>> launchConsoleLogin() const;
    // Runs `claude auth logout`; its failures (not found, no start, over
    // 20 s) pass on, its exit code is not looked at.
    QCoro::Task<void> logout(Clock &clock = Clock::system()) const;

    // The newest "claude-<alias>-…" id of the list (not "-thinking") for the
    // aliases "opus", "sonnet" and "haiku", with or without "[1m]"; else the
    // alias unchanged.
    static QString gatewayModelForAlias(const QString &alias, const QStringList &modelIds);

    EnvironmentMap mergedEnvironment() const;
    // Where the settings file of the models goes: Kelvra/Claude/config under
    // LOCALAPPDATA on Windows (as before: XDG_DATA_HOME, USERPROFILE, else
    // the temporary folder), elsewhere under the user's configuration home
    // (XDG_CONFIG_HOME when absolute, else HOME/.config). None when neither
    // is set: never the shared temporary folder.
    static std::optional<QString> configFolder(const EnvironmentMap &environment,
                                               PathStyle style = hostPathStyle());

private:
    // The `claude` command with the arguments, else the adapter's "--cli"
    // mode under Node.js.
    struct Command {
        QString executable;
        QStringList arguments;
    };
    QCoro::Task<Command> claudeCommand(QStringList arguments, Clock &clock) const;
};

// What the PowerShell search-path rewrite looks at on the disk.
struct ClaudeShellEnvironmentProbe {
    // Whether a file exists; the disk when absent.
    std::function<bool(const QString &)> fileExists{};
    // The folders that may hold a PowerShell shipped with the application;
    // <application folder>/runtime/powershell/windows-x64 and the same under
    // the current folder when absent.
    std::optional<QStringList> shippedCandidates{};
};

// Rewrites "Path" and "PSModulePath" (names found without regard to case,
// written in exactly these forms) so that a complete PowerShell shipped with
// the application comes first and the folders of incomplete PowerShells,
// with their modules, are left out. Windows path rules.
EnvironmentMap claudeWindowsShellEnvironment(EnvironmentMap environment, const ClaudeShellEnvironmentProbe &probe = {});
