#pragma once

#include "agent_kernel/devin/devin_process_launcher.h"
#include "agent_kernel/kernel_account.h"
#include "core/json.h"
#include "core/json_object.h"
#include "core/json_value.h"
#include "core/lifetime.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

class AcpAgentConnection;
class AgentDiagnosticLogService;
class Clock;
class CredentialStore;
class DevinCliLoginProcess;

// The Devin kernel's account: the stored API key and the Devin CLI's own
// credential, signing the agent in with either, the CLI's sign-in and the
// agent's browser sign-in, the account status and the sign-out. It knows
// whether the running agent is signed in.
class DevinAccount {
public:
    static constexpr char kApiKeyEntry[] = "devin.api_key";

    // `startAgent` starts the kernel's agent, at once when it runs.
    DevinAccount(AcpAgentConnection &connection, AgentDiagnosticLogService &log, CredentialStore &credentials,
                 DevinProcessLauncher launcher, Clock &clock, QString component,
                 std::function<QCoro::Task<void>()> startAgent);
    DevinAccount(const DevinAccount &) = delete;
    DevinAccount &operator=(const DevinAccount &) = delete;

    // The running agent accepted a sign-in.
    bool isSignedIn() const { return m_authenticated; }
    // A new agent, or one that asked for a sign-in, is not signed in.
    void markSignedOut() { m_authenticated = false; }
    // The sign-in methods the agent offered when it started; the first one
    // is the browser sign-in's.
    void setAuthMethods(QList<JsonObject> methods) { m_authMethods = std::move(methods); }
    // Work resumed after the kernel was disposed fails with its StateError.
    void markDisposed() { m_closed = true; }

    // The stored API key, trimmed; empty when none.
    QCoro::Task<QString> readApiKey();
    // A key that trims to nothing deletes the stored one.
    QCoro::Task<void> saveApiKey(QString key);
    // Signs the freshly started agent in with a stored credential when there
    // is one; a refusal is recorded, not raised.
    QCoro::Task<void> autoAuthenticate();
    // Signs the agent in with the stored API key or the CLI's credential;
    // false, without starting it, when there is neither.
    QCoro::Task<bool> authenticateWithCredential();
    // Starts the CLI's sign-in (else the agent's browser sign-in) in the
    // background; the challenge is always empty.
    QCoro::Task<KernelLoginChallenge> startLogin();
    // Never fails and never starts the agent.
    QCoro::Task<KernelAccountStatus> currentStatus();
    // Forgets the sign-in and the stored key, ends the agent and signs the
    // CLI out.
    QCoro::Task<void> logout();

private:
    QCoro::Task<QString> resolveCredential();
    static QString readCliCredential();
    QCoro::Task<void> authenticateWithToken(QString token, QString via);
    void startBrowserAuth();
    QCoro::Task<void> runBrowserAuth(QCoro::Task<JsonValue> authentication);
    QCoro::Task<void> completeCliLogin(std::shared_ptr<DevinCliLoginProcess> login, QString initialCredential);
    void record(const QString &event, const Json &fields);
    void requireOpen(const LifetimeToken &alive) const;

    AcpAgentConnection &m_connection;
    AgentDiagnosticLogService &m_log;
    CredentialStore &m_credentials;
    const DevinProcessLauncher m_launcher;
    Clock &m_clock;
    const QString m_component;
    std::function<QCoro::Task<void>()> m_startAgent;
    QList<JsonObject> m_authMethods;
    bool m_authenticated = false;
    bool m_closed = false;

    // Last: destroyed first.
    Lifetime m_lifetime;
};
