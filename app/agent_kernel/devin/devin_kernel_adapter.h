#pragma once

#include "agent_kernel/acp/acp_agent_connection.h"
#include "agent_kernel/acp/acp_settled.h"
#include "agent_kernel/acp/acp_stall_watchdog.h"
#include "agent_kernel/devin/devin_account.h"
#include "agent_kernel/devin/devin_agent_messages.h"
#include "agent_kernel/devin/devin_model_listing.h"
#include "agent_kernel/devin/devin_process_launcher.h"
#include "agent_kernel/devin/devin_session_configurator.h"
#include "agent_kernel/devin/devin_session_state.h"
#include "agent_kernel/devin/devin_session_table.h"
#include "agent_kernel/devin/devin_work_mode.h"
#include "agent_kernel/kernel_account.h"
#include "agent_kernel/kernel_account_adapter.h"
#include "agent_kernel/kernel_model_option.h"
#include "agent_kernel/session_kernel.h"
#include "core/broadcast.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/json_object.h"
#include "core/json_value.h"
#include "core/lifetime.h"
#include "core/single_flight.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

class AgentDiagnosticLogService;
class CredentialStore;
class DevinAcpClient;
class DevinSessionStore;
class PreferenceStore;

struct DevinKernelAdapterOptions {
    // Absent: no extra environment and the permission mode "dangerous".
    std::optional<DevinProcessLauncher> launcher{};
    // Absent: the system clock. Request time-outs, the waits for a model
    // catalogue, the age of the cached catalogue and the polling of the CLI
    // sign-in run on it.
    Clock *clock = nullptr;
};

// The kernel of the Devin command-line agent, spoken to through the Agent
// Client Protocol: one agent process per adapter, one agent session per
// chat session (its id kept in a binding store across restarts), one turn
// at a time per session.
//
// The adapter acts without asking the user: every session runs in the
// agent's bypass mode, every permission request is confirmed by the adapter
// itself, and the agent's file requests are served inside the session's
// folders. It publishes no approval request.
//
// Everything runs on the application's event loop. The adapter keeps no
// strong hold on its client across a wait, so that destroying it ends the
// agent and fails the requests still waiting; work resumed afterwards sees
// the adapter gone and touches nothing of it.
class DevinKernelAdapter final : public SessionKernel, public KernelAccountAdapter {
public:
    static constexpr char kComponent[] = "devin.kernel";
    static constexpr char kClientVersion[] = "1.1.126";

    DevinKernelAdapter(AgentDiagnosticLogService &diagnosticLog, CredentialStore &credentials,
                       std::shared_ptr<DevinSessionStore> sessionStore, DevinKernelAdapterOptions options = {});
    ~DevinKernelAdapter() override;

    // The bindings of the process-wide adapter, under
    // "tovira.devin_session_bindings.v1".
    static std::shared_ptr<DevinSessionStore> defaultSessionStore(PreferenceStore &preferences);

    // ---- Sessions and turns ---------------------------------------------

    // Launches the agent, says hello and signs it in with a stored
    // credential when there is one; once for concurrent callers, at once
    // while an agent runs.
    QCoro::Task<void> start() override;
    // Binds the session (loading its stored agent session, else making a
    // new one), selects the model and sends the prompt; gives the handle
    // without waiting for the turn to end.
    QCoro::Task<KernelTurnHandle> startTurn(KernelTurnRequest request) override;
    // Cancels the agent session whose id is the thread id; the agent then
    // ends the turn as "cancelled".
    QCoro::Task<void> interruptTurn(QString threadId, QString turnId) override;
    // True when the session had an active turn and a cancel was sent.
    QCoro::Task<bool> interruptSession(QString sessionId);
    // Drops the session's state and its stored binding; the agent is not
    // told.
    QCoro::Task<void> forgetSession(QString sessionId) override;
    // The adapter holds no approval request: always a StateError.
    QCoro::Task<void> respondToApproval(QString engineRequestKey, JsonObject response) override;
    // Ends running turns as "cancelled" without events, forgets every
    // session and ends the agent. The adapter can start again.
    QCoro::Task<void> stop();
    // Final: nothing is emitted afterwards, the adapter stops and its
    // streams close.
    QCoro::Task<void> dispose() override;

    // ---- Models and account: the listing's and the account's --------------

    // From a live session, the cache, a probe session or the fixed list.
    // Never fails and never starts the agent.
    QCoro::Task<QList<KernelModelOption>> listModels();
    // The stored API key, trimmed; empty when none.
    QCoro::Task<QString> readApiKey();
    // A key that trims to nothing deletes the stored one.
    QCoro::Task<void> saveApiKey(QString key) override;
    // Signs the agent in with the stored API key or the Devin CLI's own
    // credential; false, without starting, when there is neither.
    QCoro::Task<bool> authenticateWithCredential() override;
    // Starts the CLI's sign-in (else the agent's browser sign-in) in the
    // background; the challenge is always empty.
    QCoro::Task<KernelLoginChallenge> startLogin() override;
    // Never fails and never starts the agent.
    QCoro::Task<KernelAccountStatus> accountStatus();
    // The same: the adapter keeps no status to refresh.
    QCoro::Task<KernelAccountStatus> accountStatus(bool refresh) override;
    // Forgets the sign-in and the stored key, ends the agent and signs the
    // CLI out.
    QCoro::Task<void> logout() override;

private:
    using ClientPointer = std::shared_ptr<DevinAcpClient>;

    // ---- Sessions and turns ---------------------------------------------

    using Settled = AcpSettled;
    QCoro::Task<void> startInternal(quint64 generation);
    AcpAgentListeners listeners();
    DevinAgentMessageSinks agentMessageSinks();
    QCoro::Task<std::shared_ptr<DevinSessionState>> ensureSession(KernelTurnRequest request);
    void takeSessionModels(DevinSessionState &state, const Json &result);
    QCoro::Task<void> completePrompt(QCoro::Task<JsonValue> prompt, std::shared_ptr<DevinSessionState> state,
                                     Completer<KernelTurnResult> completion, QString sessionId);
    // A turn ended by a full context window, told by the prompt's failure or
    // by the agent's own message.
    static KernelTurnResult contextOverflowResult();
    KernelTurnResult promptFailureResult(const std::exception_ptr &failure, const QString &sessionId);
    void finishTurn(DevinSessionState &state, const KernelTurnResult &result);
    // The watchdog found the silent turn's agent answering nothing.
    void failLostTurn(DevinSessionState &state, qint64 idleMinutes);
    void emitEvent(KernelEvent event);
    void record(const QString &event, const Json &fields, const QString &sessionId = {});
    // Raises the StateError "Devin kernel has been disposed" once the
    // adapter is gone or disposed: the check of its coroutines after a wait.
    // Static, so that the check of an adapter that is gone reads nothing of
    // it (not even the type information of a member call).
    static void requireAlive(const DevinKernelAdapter *self, const LifetimeToken &alive);
    // Raises when a stop (or a newer start) came during a start.
    static void requireGeneration(const DevinKernelAdapter *self, const LifetimeToken &alive, quint64 generation);

    // ==== State ===========================================================

    AgentDiagnosticLogService &m_log;
    std::shared_ptr<DevinSessionStore> m_sessionStore;
    DevinProcessLauncher m_launcher;
    Clock &m_clock;
    const DevinAcpWorkMode m_workMode = DevinAcpWorkMode::bypass;

    SingleFlight<void> m_starting;
    // Moves on at every stop: a start that began before it does not put
    // its agent in place.
    quint64 m_generation = 0;
    DevinSessionTable m_sessions;
    QString m_agentName;
    QString m_agentVersion;
    bool m_disposed = false;

    // After the state it and its listeners touch: it goes before that state.
    AcpAgentConnection m_connection;
    // After the connection they use: they go first, so that their work that
    // the connection's end resumes sees them gone. Its listeners, which
    // reach them, are dropped before its client ends. The listing reads the
    // account; the agent's messages reach the listing.
    DevinAccount m_account;
    DevinModelListing m_models;
    DevinSessionConfigurator m_configurator;
    DevinAgentMessages m_agentMessages;
    AcpStallWatchdog m_stallWatchdog;
    // Last: destroyed first, so that work resumed while the rest is torn
    // down sees the adapter gone.
    Lifetime m_lifetime;
};
