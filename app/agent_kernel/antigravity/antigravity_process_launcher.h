#pragma once

#include "agent_kernel/acp/devin_acp_transport.h"
#include "core/environment.h"
#include "core/json.h"

#include <QtCore/QByteArray>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class Clock;

// Finds the Antigravity ACP server and starts it: each start in a launch
// folder of its own (its TMP and TEMP), with a proxy that answers, and
// without the Gemini and Google API keys or the application's secret
// variables. The launcher also owns the server's account files under the
// Gemini home: it copies the Antigravity CLI's sign-in into the server's
// token file unless the user signed out of the kernel, keeps a template of
// that file, and removes launch folders that earlier runs left behind.
//
// A plain value: every path is derived from the merged environment (the
// application's, with the extra environment laid over it, names compared
// with case) each time it is used, and nothing is cached. Several launchers
// share the server folder and the temporary root.
struct AntigravityProcessLauncher {
    static constexpr char kServerName[] = "agy_acp_server";
    static constexpr char kCliCredentialTarget[] = "gemini:antigravity";
    static constexpr std::chrono::milliseconds kProxyProbeTimeout{800};
    // A launch folder whose owner marker is not yet written counts as fresh
    // this long.
    static constexpr std::chrono::seconds kUnmarkedFolderGrace{120};

    // The blob of the CLI's credential; none when there is none.
    using CredentialReader = std::function<std::optional<QByteArray>()>;
    // The ids of the running servers; none when they cannot be listed.
    using ServerLister = std::function<std::optional<QSet<qint64>>()>;

    // Laid over the application's environment; the execution host sets
    // TOVIRA_SESSION_ID here for a chat session's server.
    EnvironmentMap extraEnvironment{};
    // Empty: the system's credential store.
    CredentialReader cliCredentialReader{};
    // Empty: the system's process table.
    ServerLister serverLister{};
    // The proxy probes' time-out and the age of launch folders run on it;
    // absent: the system clock.
    Clock *clock = nullptr;

    EnvironmentMap mergedEnvironment() const;

    // GEMINI_HOME when not blank, else <USERPROFILE, else HOME>/.gemini.
    QString geminiHome() const;
    // <Gemini home>/antigravity-acp
    QString serverFolder() const;
    // <server folder>/acp_token.json, written by the server when it signs in.
    QString tokenPath() const;
    // <server folder>/settings.json
    QString settingsPath() const;
    // While it exists the CLI's sign-in is never imported.
    QString optOutMarkerPath() const;
    // The token file without its refresh token.
    QString tokenTemplatePath() const;
    // <LOCALAPPDATA, else the system's temporary folder>/Kelvra/agy-temp
    QString tempRoot() const;

    // The server's path: the override TOVIRA_AGY_ACP_PATH when it names a
    // file; else the first existing well-known location; else the first
    // match on the search path. Raises a StateError naming the install
    // script when none is found.
    QCoro::Task<QString> resolveServer() const;
    // Starts the server in a new launch folder, writes its owner marker and
    // hands it to the ACP process transport.
    QCoro::Task<std::shared_ptr<DevinAcpTransport>> launch() const;

    // The first reachable of TOVIRA_AGY_HTTPS_PROXY, HTTPS_PROXY,
    // https_proxy and the system proxy, exactly as written; "" when none
    // answers.
    QCoro::Task<QString> resolveProxy() const;
    // Whether a TCP connection to the proxy's host and port (default 80,
    // also for https) opens within 800 ms.
    static QCoro::Task<bool> proxyReachable(QString proxy, Clock &clock);
    // The user's enabled system proxy as a URL, or "".
    static QString systemProxy();
    // The proxy URL of a WinINet proxy-server text ("host:port", or
    // "http=...;https=..." preferring https), or "".
    static QString proxyFromWinInet(const QString &text);

    // Copies the CLI's refresh token into a new token file built on the
    // template and marks the settings for a personal Google sign-in. False,
    // changing nothing, when the user opted out, the token file exists, the
    // CLI has no refresh token or the template no client id. Raises on file
    // errors and on a credential whose "token" is not an object.
    bool importCliAccount() const;
    // The CLI credential's blob read as a UTF-8 JSON object; none otherwise.
    std::optional<Json> readCliCredential() const;
    void rememberTokenTemplate() const;
    // The settings file's object; empty when it is missing or unreadable.
    Json readSettings() const;
    void setAutoImportDisabled(bool disabled) const;

    // Deletes launch folders of servers that no longer run and, when no
    // server runs at all, the servers' unpacked runtimes ("_MEI..."); gives
    // the bytes freed. Raises when the root cannot be listed.
    qint64 cleanStaleExtractions() const;
    // The ids of the running servers, or {-1} when they cannot be listed.
    QSet<qint64> runningServerPids() const;
};
