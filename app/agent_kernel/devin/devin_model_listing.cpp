/*
 * Finds the models to offer by walking down a chain of sources and taking the first that is not
 * empty. listModels drives the chain. Where a session has yet to report, it waits on a Completer
 * kept in that session's state, which either the report or the time limit completes. Results worth
 * keeping pass through remember, so a later call can be answered from the cache. Both coroutines
 * take a lifetime token before they first suspend and test it after a wait before they touch
 * members again, since the object may be gone by then.
 */
#include "agent_kernel/devin/devin_model_listing.h"

#include "agent_kernel/acp/acp_agent_connection.h"
#include "agent_kernel/acp/acp_settled.h"
#include "agent_kernel/devin/devin_account.h"
#include "agent_kernel/devin/devin_kernel_errors.h"
#include "agent_kernel/devin/devin_model_catalog.h"
#include "core/clock.h"
#include "core/completer.h"
#include "core/json.h"
#include "core/json_value.h"
#include "core/with_timeout.h"
#include "services/diagnostics/detached_task.h"

#include <QtCore/QDir>

#include <nlohmann/json.hpp>

#include <exception>
#include <memory>

namespace {

using namespace std::chrono_literals;

// Worst case for one listing: 3 s on a live session, then 30 s to create the probe session and 5 s
// for its catalogue, about 38 s together. The 10 s for the deletion adds nothing, because that
// request runs detached.
constexpr std::chrono::microseconds kSessionModelsWait = 3s;
constexpr std::chrono::microseconds kProbeSessionTimeout = 30s;
constexpr std::chrono::microseconds kProbeModelsWait = 5s;
constexpr std::chrono::microseconds kProbeDeleteTimeout = 10s;

// Awaits a request whose answer nobody needs; its failure is the agent's
// and changes nothing here.
QCoro::Task<void> devinDropAnswer(QCoro::Task<JsonValue> request)
{
    co_await settleAcpRequest(std::move(request));
}

// The catalogue the waiter is given within the limit; none when the limit
// passes first. A lapsed wait completes the waiter itself: once its session
// is gone nothing else would, and the wait on it would stay suspended for
// good, holding what it waits on.
QCoro::Task<QList<KernelModelOption>> devinCatalogueWithin(Clock &clock, std::chrono::microseconds limit,
                                                           Completer<QList<KernelModelOption>> waiter)
{
    QCoro::Task<bool> waiting = finishesWithin(clock, limit, waiter.task());
    const bool reported = co_await std::move(waiting);
    if (!reported) {
        waiter.complete(QList<KernelModelOption>());
        co_return QList<KernelModelOption>();
    }
    // The result can be empty even though the wait finished: when two listings share a waiter, the
    // first to lapse completes it with an empty list, which also ends the other's wait.
    co_return waiter.result();
}

} // namespace

DevinModelListing::DevinModelListing(AcpAgentConnection &connection, DevinSessionTable &sessions,
                                     const DevinAccount &account, AgentDiagnosticLogService &log, Clock &clock,
                                     QString component)
    : m_connection(connection)
    , m_sessions(sessions)
    , m_account(account)
    , m_log(log)
    , m_clock(clock)
    , m_component(std::move(component))
{
}

// The token is tested first, because m_closed may be read only while the object exists. The probe
// calls this inside its try block, so there the error becomes an empty catalogue and does not
// reach the caller.
void DevinModelListing::requireOpen(const LifetimeToken &alive) const
{
    if (!alive || m_closed)
        throw devin_kernel::disposedError();
}

// Replaces the list and restarts its age. The monotonic clock keeps a change of the system time
// from ageing or renewing the cache. An empty list amounts to no cache, since listModels tests for
// emptiness.
void DevinModelListing::remember(const QList<KernelModelOption> &models)
{
    m_cachedModels = models;
    m_modelsCachedAt = m_clock.monotonic();
}

// Resetting the time alone would not be enough: listModels falls back on a cached list of whatever
// age before it offers the fixed one.
void DevinModelListing::clearCache()
{
    m_cachedModels.clear();
    m_modelsCachedAt.reset();
}

QCoro::Task<QList<KernelModelOption>> DevinModelListing::listModels()
{
    const LifetimeToken alive = m_lifetime.token();
    std::shared_ptr<DevinSessionState> live;
    // Only the first state that already has an ACP session id is consulted. The shared pointer
    // keeps that state alive through the wait below, even if the table lets go of it.
    for (const std::shared_ptr<DevinSessionState> &state : m_sessions.states()) {
        if (!state->acpSessionId.isEmpty()) {
            live = state;
            break;
        }
    }
    if (live) {
        if (!live->sessionModels.isEmpty()) {
            remember(live->sessionModels);
            co_return QList<KernelModelOption>(live->sessionModels);
        }
        // An existing waiter is reused, so one report answers every listing that waits on this
        // session.
        if (!live->modelsWaiter)
            live->modelsWaiter = Completer<QList<KernelModelOption>>();
        const Completer<QList<KernelModelOption>> waiter = *live->modelsWaiter;
        QCoro::Task<QList<KernelModelOption>> waiting = devinCatalogueWithin(m_clock, kSessionModelsWait, waiter);
        const QList<KernelModelOption> reported = co_await std::move(waiting);
        if (!alive)
            co_return DevinModelCatalog::fallback();
        if (!reported.isEmpty()) {
            remember(reported);
            co_return reported;
        }
        // The next listing waits afresh.
        if (live->modelsWaiter && live->modelsWaiter->isCompleted())
            live->modelsWaiter.reset();
    }
    // The comparison is strict: a list learnt 299 s ago is returned here, one learnt exactly 300 s
    // ago leads to a probe when the account is signed in.
    if (!m_cachedModels.isEmpty() && m_modelsCachedAt && m_clock.monotonic() - *m_modelsCachedAt < kModelCacheAge)
        co_return QList<KernelModelOption>(m_cachedModels);
    if (m_account.isSignedIn()) {
        QCoro::Task<QList<KernelModelOption>> probing = probeModelOptions();
        const QList<KernelModelOption> probed = co_await std::move(probing);
        if (!alive)
            co_return probed.isEmpty() ? DevinModelCatalog::fallback() : probed;
        if (!probed.isEmpty()) {
            remember(probed);
            co_return probed;
        }
    }
    // The probe gave nothing or was not allowed, so an outdated list is still preferred to the
    // fixed one.
    if (!m_cachedModels.isEmpty())
        co_return QList<KernelModelOption>(m_cachedModels);
    co_return DevinModelCatalog::fallback();
}

QCoro::Task<QList<KernelModelOption>> DevinModelListing::probeModelOptions()
{
    const LifetimeToken alive = m_lifetime.token();
    const QString probeKey = QString::fromLatin1(kModelProbeSessionKey);
    QString acpSessionId;
    std::shared_ptr<DevinSessionState> probe;
    QList<KernelModelOption> models;
    // A failure is only noted here, so that the unbinding and the deletion below run after a
    // failed probe as well as after a successful one.
    std::exception_ptr failure;
    try {
        const Json params{{"cwd", json::fromString(QDir::toNativeSeparators(QDir::tempPath()))},
                          {"mcpServers", Json::array()}};
        QCoro::Task<JsonValue> creating =
            m_connection.request(QStringLiteral("session/new"), params, kProbeSessionTimeout);
        const JsonValue result = co_await std::move(creating);
        requireOpen(alive);
        if (result.json().is_object()) {
            acpSessionId = json::textForm(result.json(), "sessionId");
            models = DevinModelCatalog::fromConfig(result.json());
        }
        // The answer to session/new may come without models. The state is then bound before the
        // wait starts, because a later update can only reach a session that the table knows.
        if (models.isEmpty() && !acpSessionId.isEmpty()) {
            probe = std::make_shared<DevinSessionState>();
            probe->acpSessionId = acpSessionId;
            probe->modelsWaiter = Completer<QList<KernelModelOption>>();
            m_sessions.bind(probeKey, probe);
            QCoro::Task<QList<KernelModelOption>> waiting =
                devinCatalogueWithin(m_clock, kProbeModelsWait, *probe->modelsWaiter);
            models = co_await std::move(waiting);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive)
        co_return QList<KernelModelOption>();
    // Only the probe's own state is removed; if another one has been bound under the key in the
    // meantime, it stays.
    if (probe && m_sessions.stateOf(probeKey) == probe)
        m_sessions.unbind(probeKey);
    if (!acpSessionId.isEmpty() && m_connection.isLive()) {
        const Json params{{"sessionId", json::fromString(acpSessionId)}};
        // A probe session the agent cannot delete dies with the agent: the
        // answer is not read.
        QCoro::Task<JsonValue> deleting =
            m_connection.request(QStringLiteral("session/delete"), params, kProbeDeleteTimeout);
        startDetached(m_log, m_lifetime.token(), m_component, QStringLiteral("probe_delete_failed"),
                      devinDropAnswer(std::move(deleting)));
    }
    // Any failure means no catalogue from the probe.
    co_return failure ? QList<KernelModelOption>() : models;
}
