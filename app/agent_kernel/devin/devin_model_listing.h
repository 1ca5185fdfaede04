#pragma once

#include "agent_kernel/devin/devin_session_table.h"
#include "agent_kernel/kernel_model_option.h"
#include "core/lifetime.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>

class AcpAgentConnection;
class AgentDiagnosticLogService;
class Clock;
class DevinAccount;

// The models the Devin kernel offers: the catalogue a live session reports,
// else the one learnt lately (kept for a while), else one a probe session
// reports while signed in, else the fixed list.
class DevinModelListing {
public:
    static constexpr char kModelProbeSessionKey[] = "__devin_model_probe__";
    static constexpr std::chrono::seconds kModelCacheAge{300};

    // The probe session is bound in `sessions` under kModelProbeSessionKey
    // while it waits, so that its catalogue update finds it.
    DevinModelListing(AcpAgentConnection &connection, DevinSessionTable &sessions, const DevinAccount &account,
                      AgentDiagnosticLogService &log, Clock &clock, QString component);
    DevinModelListing(const DevinModelListing &) = delete;
    DevinModelListing &operator=(const DevinModelListing &) = delete;

    // Never fails and never starts the agent.
    QCoro::Task<QList<KernelModelOption>> listModels();
    // A catalogue the agent reported: kept for kModelCacheAge.
    void remember(const QList<KernelModelOption> &models);
    // A new agent: what the old one reported is forgotten.
    void clearCache();
    // Work resumed after the kernel was disposed fails with its StateError.
    void markDisposed() { m_closed = true; }

private:
    QCoro::Task<QList<KernelModelOption>> probeModelOptions();
    void requireOpen(const LifetimeToken &alive) const;

    AcpAgentConnection &m_connection;
    DevinSessionTable &m_sessions;
    const DevinAccount &m_account;
    AgentDiagnosticLogService &m_log;
    Clock &m_clock;
    const QString m_component;
    QList<KernelModelOption> m_cachedModels;
    std::optional<std::chrono::microseconds> m_modelsCachedAt;
    bool m_closed = false;

    // Last: destroyed first.
    Lifetime m_lifetime;
};
