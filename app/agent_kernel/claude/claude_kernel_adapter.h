#pragma once

#include "agent_kernel/acp/acp_agent_connection.h"
#include "agent_kernel/acp/acp_stall_watchdog.h"
#include "agent_kernel/claude/claude_account.h"
#include "agent_kernel/claude/claude_model_catalogue.h"
#include "agent_kernel/claude/claude_process_launcher.h"
#include "agent_kernel/claude/claude_session_opener.h"
#include "agent_kernel/claude/claude_session_state.h"
#include "agent_kernel/claude/claude_session_table.h"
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
#include <QtCore/QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class AgentDiagnosticLogService;
class CredentialStore;
class DevinAcpClient;
class DevinAcpError;
class DevinSessionStore;
class PreferenceStore;
struct AcpSessionUpdate;
struct JsonRpcNotification;
struct JsonRpcServerRequest;

struct ClaudeKernelAdapterOptions {
    // Absent: a launcher without extra environment.
    std::optional<ClaudeProcessLauncher> launcher{};
    // Absent: the system clock. Request time-outs, the caches' ages, the
    // stall watchdog and the sign-in's waits run on it.
    Clock *clock = nullptr;
    // The model ids of the user's gateway (base URL, key). Absent: no
    // gateway catalogue, which counts as an empty list.
    std::function<QCoro::Task<QStringList>(QString baseUrl, QString apiKey)> fetchGatewayModels{};
    // The final text of a turn that ended at or after the time, from Claude
    // Code's own transcript. Absent: readEndedTurnFromTranscript in the
    // user's profile.
    std::function<QCoro::Task<std::optional<QString>>(QString acpSessionId, DateTime since)> transcriptReader{};
};

// The kernel of Claude Code, driven through its ACP adapter program under
// Node.js: one agent process per adapter, one agent session per chat
// session (its id kept in a binding store across restarts), one turn at a
// time per session.
//
// The adapter acts without asking the user: each session runs in the
// agent's most permissive mode it offers, and every permission request is
// answered by the adapter itself. A turn whose agent falls silent for
// 20 minutes is recovered from Claude Code's transcript when that shows the
// turn ended, and fails when the agent no longer answers at all.
//
// Everything runs on the application's event loop. Work resumed after the
// adapter is gone touches nothing of it.
class ClaudeKernelAdapter final : public SessionKernel, public KernelAccountAdapter {
public:
    static constexpr char kComponent[] = "claude.kernel";
    static constexpr char kClientVersion[] = "1.1.126";

    ClaudeKernelAdapter(AgentDiagnosticLogService &diagnosticLog, CredentialStore &credentials,
                        PreferenceStore &preferences, std::shared_ptr<DevinSessionStore> sessionStore,
                        ClaudeKernelAdapterOptions options = {});
    ~ClaudeKernelAdapter() override;

    // The bindings of the process-wide adapter, under
    // "tovira.claude_session_bindings.v1".
    static std::shared_ptr<DevinSessionStore> defaultSessionStore(PreferenceStore &preferences);

    // ---- Agent, sessions and turns ------------------------------------------

    // Launches the agent and says hello (and names the user's gateway to it);
    // once for concurrent callers, at once while an agent runs.
    QCoro::Task<void> start() override;
    // Binds the session (resume, else load, else a new agent session),
    // selects model and effort and sends the prompt; gives the handle
    // without waiting for the turn to end.
    QCoro::Task<KernelTurnHandle> startTurn(KernelTurnRequest request) override;
    QCoro::Task<void> interruptTurn(QString threadId, QString turnId) override;
    // True when the session had an active turn and a cancel was sent.
    QCoro::Task<bool> interruptSession(QString sessionId);
    // Puts new user input into the session's running turn; true when the
    // agent took it.
    QCoro::Task<bool> steerSession(QString sessionId, QString text, QStringList imagePaths, QStringList filePaths);
    // Closes the agent session and drops the binding.
    QCoro::Task<void> forgetSession(QString sessionId) override;
    // The adapter holds no approval request: always a StateError.
    QCoro::Task<void> respondToApproval(QString engineRequestKey, JsonObject response) override;
    // Ends running turns as "cancelled" without events and ends the agent;
    // bindings stay. The adapter can start again.
    QCoro::Task<void> stop();
    QCoro::Task<void> dispose() override;

    // ---- Models and account ---------------------------------------------------

    // The cache (300 s), a probe session while signed in, else the stale
    // cache or the fixed list. Never fails.
    QCoro::Task<QList<KernelModelOption>> listModels();
    // Cached for 30 s unless refreshed. Never fails.
    QCoro::Task<KernelAccountStatus> accountStatus(bool refresh = false) override;
    // The stored API key, trimmed; empty when none or unreadable.
    QCoro::Task<QString> readApiKey();
    // Refused while a turn runs. A blank key deletes the stored one; the
    // agent stops so that its next start takes the new key.
    QCoro::Task<void> saveApiKey(QString key) override;
    QCoro::Task<QString> readBaseUrl();
    // Refused while a turn runs; takes effect at the next start.
    QCoro::Task<void> saveBaseUrl(QString url);
    // Starts `claude auth login --console`; the challenge carries the first
    // URL it prints within 8 s, else an empty one.
    QCoro::Task<KernelLoginChallenge> startLogin() override;
    QCoro::Task<void> logout() override;

    // ---- Functions of the kernel that need no adapter ------------------------

    static bool isContextFullText(const QString &text);
    static bool isAuthError(const DevinAcpError &error);
    static QString authErrorHint(const DevinAcpError &error);
    // The account status that `claude auth status --json` printed.
    static KernelAccountStatus accountStatusFromCli(const Json &status);
    // "Claude Opus 4.1" for "claude-opus-4-1" (and with a date or
    // "-thinking" behind it); empty for any other id.
    static QString gatewayModelDisplayName(const QString &modelId);
    static QList<KernelModelOption> fallbackModels();

    // Test seam: the period and idle limit of the stall watchdog.
    void setStallTiming(std::chrono::microseconds limit, std::chrono::microseconds interval);

private:
    using ClientPointer = std::shared_ptr<DevinAcpClient>;
    using StatePointer = std::shared_ptr<ClaudeSessionState>;

    QCoro::Task<void> startInternal(quint64 generation);
    AcpAgentListeners listeners();
    QCoro::Task<void> completePrompt(QCoro::Task<JsonValue> prompt, StatePointer state,
                                     Completer<KernelTurnResult> completion, QString sessionId);
    KernelTurnResult promptFailureResult(const std::exception_ptr &failure, const QString &sessionId);
    void finishTurn(ClaudeSessionState &state, const KernelTurnResult &result);
    void emitEvent(KernelEventKind kind, const QString &sessionId, const QString &turnId, KernelEvent::Details details);
    void logEvent(const QString &event, const Json &fields, const QString &sessionId = {});
    static void requireAlive(const ClaudeKernelAdapter *self, const LifetimeToken &alive);
    // Raises when a stop (or a newer start) came during a start.
    static void requireGeneration(const ClaudeKernelAdapter *self, const LifetimeToken &alive, quint64 generation);

    // Updates and permission requests.
    void onNotification(const JsonRpcNotification &notification);
    void onServerRequest(const std::weak_ptr<DevinAcpClient> &client, const JsonRpcServerRequest &request);
    void handleSessionUpdate(const AcpSessionUpdate &update);
    void handlePermissionRequest(const ClientPointer &client, const JsonRpcServerRequest &request);

    // The watchdog found the silent turn ended with the text.
    void endStalledTurn(const StatePointer &state, const QString &sessionId, const QString &text);
    // The watchdog found the silent turn's agent answering nothing.
    void failLostTurn(const StatePointer &state, qint64 idleMinutes);

    // ==== State =============================================================

    AgentDiagnosticLogService &m_log;
    std::shared_ptr<DevinSessionStore> m_sessionStore;
    ClaudeProcessLauncher m_launcher;
    Clock &m_clock;
    std::function<QCoro::Task<QStringList>(QString, QString)> m_fetchGatewayModels;

    SingleFlight<void> m_starting;
    // Moves on at every stop: a start that began before it does not put its
    // agent in place.
    quint64 m_generation = 0;
    bool m_steeringSupported = false;
    ClaudeSessionTable m_sessions;
    bool m_disposed = false;

    // After the state its listeners touch: it goes before that state.
    AcpAgentConnection m_connection;
    // After the connection and the sessions they use: work of theirs resumed
    // while those are torn down sees them gone.
    ClaudeAccount m_account;
    ClaudeModelCatalogue m_models;
    ClaudeSessionOpener m_sessionOpener;
    AcpStallWatchdog m_stallWatchdog;
    // Last: destroyed first, so that work resumed while the rest is torn
    // down sees the adapter gone.
    Lifetime m_lifetime;
};
