#pragma once

#include "agent_kernel/kernel_model_option.h"
#include "core/json.h"
#include "core/lifetime.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>

class AcpAgentConnection;
class AgentDiagnosticLogService;
class ClaudeAccount;
class Clock;

// The models the Claude kernel offers: learnt from a probe session of the
// running agent while signed in and kept for a while, else the fixed list.
// Models of the user's gateway are named after their ids.
class ClaudeModelCatalogue {
public:
    static constexpr std::chrono::seconds kModelCacheAge{300};

    // `startAgent` starts the kernel's agent (at once when it runs) before a
    // probe.
    ClaudeModelCatalogue(AcpAgentConnection &connection, ClaudeAccount &account, AgentDiagnosticLogService &log,
                         Clock &clock, QString component, std::function<QCoro::Task<void>()> startAgent);
    ClaudeModelCatalogue(const ClaudeModelCatalogue &) = delete;
    ClaudeModelCatalogue &operator=(const ClaudeModelCatalogue &) = delete;

    // The cache (300 s), a probe session while signed in, else the stale
    // cache or the fixed list. Never fails.
    QCoro::Task<QList<KernelModelOption>> listModels();
    // The next list probes again.
    void clearCache();
    // The model ids of the gateway the agent was started with; empty without
    // a gateway.
    void setGatewayModelIds(QStringList ids) { m_gatewayModelIds = std::move(ids); }
    // A probe still running when the kernel is disposed gives the fixed list.
    void close() { m_closed = true; }

    // "Claude Opus 4.1" for "claude-opus-4-1" (and with a date or
    // "-thinking" behind it); empty for any other id.
    static QString gatewayModelDisplayName(const QString &modelId);
    static QList<KernelModelOption> fallbackModels();

private:
    QCoro::Task<QList<KernelModelOption>> probeModelOptions();
    KernelModelOption modelOptionFor(const Json &value, const QList<Json> &options, bool isDefault) const;
    void requireOpen(const LifetimeToken &alive) const;

    AcpAgentConnection &m_connection;
    ClaudeAccount &m_account;
    AgentDiagnosticLogService &m_log;
    Clock &m_clock;
    const QString m_component;
    std::function<QCoro::Task<void>()> m_startAgent;
    QList<KernelModelOption> m_cachedModels;
    std::optional<std::chrono::microseconds> m_modelsCachedAt;
    QStringList m_gatewayModelIds;
    bool m_closed = false;

    // Last: destroyed first.
    Lifetime m_lifetime;
};
