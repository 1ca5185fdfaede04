#pragma once

#include "agent_kernel/claude/claude_endpoint_service.h"
#include "agent_kernel/claude/claude_process_launcher.h"
#include "agent_kernel/kernel_account.h"
#include "core/json.h"
#include "core/lifetime.h"

#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class AgentDiagnosticLogService;
class BroadcastSubscription;
class Clock;
class CredentialStore;
class DevinCliLoginProcess;
class PreferenceStore;

// What the account asks of the kernel that owns it.
struct ClaudeAccountHooks {
    // A turn runs: the connection is not changed under it.
    std::function<bool()> turnRunning;
    // The key or the base URL changed: what was learnt through the old ones
    // is stale.
    std::function<void()> connectionChanged;
    // Ends the agent, so that its next start takes the new sign-in.
    std::function<QCoro::Task<void>()> stopAgent;
};

// The Claude kernel's account: the stored API key and base URL, the account
// status (from the key, else `claude auth status`) with its cache, the
// console sign-in and the sign-out.
class ClaudeAccount {
public:
    static constexpr char kApiKeyEntry[] = "claude.api_key";
    static constexpr std::chrono::seconds kStatusCacheAge{30};

    ClaudeAccount(AgentDiagnosticLogService &log, CredentialStore &credentials, PreferenceStore &preferences,
                  ClaudeProcessLauncher launcher, Clock &clock, QString component, ClaudeAccountHooks hooks);
    ClaudeAccount(const ClaudeAccount &) = delete;
    ClaudeAccount &operator=(const ClaudeAccount &) = delete;

    // Cached for 30 s unless refreshed. Never fails.
    QCoro::Task<KernelAccountStatus> currentStatus(bool refresh);
    // The status is read anew next time: the agent said the sign-in changed,
    // or refused it.
    void clearStatusCache();

    // The stored API key, trimmed; empty when none or unreadable.
    QCoro::Task<QString> readApiKey();
    // Refused while a turn runs. A blank key deletes the stored one; the
    // agent stops so that its next start takes the new key.
    QCoro::Task<void> saveApiKey(QString key);
    QCoro::Task<QString> readBaseUrl();
    // Refused while a turn runs; takes effect at the next start.
    QCoro::Task<void> saveBaseUrl(QString url);

    // Starts `claude auth login --console`; the challenge carries the first
    // URL it prints within 8 s, else an empty one.
    QCoro::Task<KernelLoginChallenge> startLogin();
    QCoro::Task<void> logout();

    // Work resumed after the kernel was disposed fails with its StateError.
    void close() { m_closed = true; }

    // The account status that `claude auth status --json` printed.
    static KernelAccountStatus accountStatusFromCli(const Json &status);

private:
    QCoro::Task<KernelAccountStatus> readAccountStatus();
    QCoro::Task<void> watchLogin(std::shared_ptr<DevinCliLoginProcess> login,
                                 std::shared_ptr<BroadcastSubscription> watching);
    void requireOpen(const LifetimeToken &alive) const;

    AgentDiagnosticLogService &m_log;
    CredentialStore &m_credentials;
    ClaudeEndpointService m_endpoint;
    const ClaudeProcessLauncher m_launcher;
    Clock &m_clock;
    const QString m_component;
    ClaudeAccountHooks m_hooks;
    std::optional<KernelAccountStatus> m_cachedStatus;
    std::optional<std::chrono::microseconds> m_statusCachedAt;
    bool m_closed = false;

    // Last: destroyed first.
    Lifetime m_lifetime;
};
