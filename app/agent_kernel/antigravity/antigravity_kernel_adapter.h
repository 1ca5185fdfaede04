#pragma once

#include "agent_kernel/acp/acp_agent_connection.h"
#include "agent_kernel/acp/acp_settled.h"
#include "agent_kernel/acp/acp_stall_watchdog.h"
#include "agent_kernel/acp/acp_turn_state.h"
#include "agent_kernel/antigravity/antigravity_process_launcher.h"
#include "agent_kernel/kernel_account.h"
#include "agent_kernel/kernel_account_adapter.h"
#include "agent_kernel/kernel_model_option.h"
#include "agent_kernel/session_kernel.h"
#include "core/broadcast.h"
#include "core/clock.h"
#include "core/completer.h"
#include "core/date_time.h"
#include "core/json.h"
#include "core/json_object.h"
#include "core/json_value.h"
#include "core/lifetime.h"
#include "core/ordered_map.h"
#include "core/single_flight.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <vector>
#include <nlohmann/json.hpp>

class AgentDiagnosticLogService;
class CredentialStore;
class DevinAcpClient;
class DevinAcpError;
class DevinSessionStore;
class PreferenceStore;
struct AcpSessionUpdate;
struct JsonRpcServerRequest;

// One chat session's binding to an ACP session of the Antigravity server and
// its turn. Shared with the work that runs for the session, so that work
// resumed after a wait still refers to the state it began with.
struct AntigravitySessionState : AcpTurnState {
    QString currentModelId{};
    // The kind each running tool call announced, by its id.
    QHash<QString, QString> toolKinds{};
};

struct AntigravityKernelAdapterOptions {
    // Absent: no extra environment.
    std::optional<AntigravityProcessLauncher> launcher{};
    // Absent: the system clock. Request time-outs, the prompt's limit, the
    // account cache's ages, the retry pause, the wait for a sign-in URL and
    // the second clean-up run on it.
    Clock *clock = nullptr;
};

// The kernel of the Antigravity ACP server: one server process per adapter,
// one ACP session per chat session (its id kept in a binding store across
// restarts), one turn at a time per session. Every session runs in the
// server's "yolo" mode and every permission request is confirmed by the
// adapter itself: it publishes no approval request.
//
// Account status and the model catalogue come from the server's files and
// from probe sessions, cached; a sign-in URL that the server prints on its
// error output means that it wants the user signed in.
//
// Everything runs on the application's event loop. The adapter keeps no
// strong hold on its client across a wait, so that destroying it ends the
// server; work resumed afterwards sees the adapter gone.
class AntigravityKernelAdapter final : public SessionKernel, public KernelAccountAdapter {
public:
    static constexpr char kComponent[] = "antigravity.kernel";
    static constexpr char kClientVersion[] = "1.1.131";
    static constexpr char kLegacyApiKeyEntry[] = "antigravity.gemini_api_key";
    static constexpr std::chrono::seconds kPromptLimit{300};

    AntigravityKernelAdapter(AgentDiagnosticLogService &diagnosticLog, CredentialStore &credentials,
                             std::shared_ptr<DevinSessionStore> sessionStore,
                             AntigravityKernelAdapterOptions options = {});
    ~AntigravityKernelAdapter() override;

    // The bindings of the process-wide adapter, under
    // "tovira.antigravity_session_bindings.v1".
    static std::shared_ptr<DevinSessionStore> defaultSessionStore(PreferenceStore &preferences);

    // ---- Connection, sessions and turns ------------------------------------

    // Imports the CLI's sign-in, cleans old launch folders, launches the
    // server and says hello; once for concurrent callers, at once while a
    // server runs.
    QCoro::Task<void> start() override;
    // Binds the session (resuming or loading its stored ACP session, else
    // making a new one), selects the model and sends the prompt; gives the
    // handle without waiting for the turn to end.
    QCoro::Task<KernelTurnHandle> startTurn(KernelTurnRequest request) override;
    QCoro::Task<void> interruptTurn(QString threadId, QString turnId) override;
    // True when the session had an active turn and a cancel was sent.
    QCoro::Task<bool> interruptSession(QString sessionId);
    QCoro::Task<void> forgetSession(QString sessionId) override;
    // Always a StateError: the adapter holds no approval request.
    QCoro::Task<void> respondToApproval(QString engineRequestKey, JsonObject response) override;
    // Ends running turns as "cancelled" without events, forgets every
    // session, ends the server and cleans old launch folders.
    QCoro::Task<void> stop();
    QCoro::Task<void> dispose() override;

    // The URLs of the Google sign-in that the server prints.
    Broadcast<QString> &signInUrls() { return m_signInUrls; }

    // ---- Models and account -----------------------------------------------

    // The cached catalogue, else a probe's; the two fallback models (not
    // cached) while not signed in. Fails with the cached error's text.
    QCoro::Task<QList<KernelModelOption>> listModels();
    // Never fails: failures become an error status.
    QCoro::Task<KernelAccountStatus> accountStatus(bool refresh) override;
    QCoro::Task<void> retryAccountNow() override;
    // Starts the server and the Google sign-in, and gives its URL once the
    // server printed it, or an empty one after 8 s; the sign-in goes on in
    // the background.
    QCoro::Task<KernelLoginChallenge> startLogin() override;
    // Keeps the CLI's sign-in out, signs the server out and stops it. Fails
    // only when the opt-out marker cannot be written.
    QCoro::Task<void> logout() override;

    static KernelAccountStatus accountStatusFromSettings(bool tokenFileExists, const Json &settings);
    static QList<KernelModelOption> modelOptionsFrom(const Json &answer);
    static QList<KernelModelOption> fallbackModels();
    // Of the options of a permission request: the first "allow_always", else
    // "allow_once", else one that is not a refusal and whose name or id
    // says allow, accept or yes; "" when none fits.
    static QString pickAutoConfirmOption(const QList<Json> &options);
    // The Google accounts OAuth URL in a line of the server's error output.
    static std::optional<QString> signInUrlIn(const QString &line);

private:
    using ClientPointer = std::shared_ptr<DevinAcpClient>;

    using Settled = AcpSettled;

    // ---- Connection, sessions and turns ------------------------------------

    QCoro::Task<void> startInternal(quint64 generation);
    AcpAgentListeners listeners();
    QCoro::Task<void> removeLegacyApiKey();
    void ensureAccountCredential();
    void cleanStaleExtractions();
    // "session/new", tried once more after a recoverable failure; failures
    // come out as connection errors.
    QCoro::Task<Json> requestSessionNew(Json params);
    QCoro::Task<std::shared_ptr<AntigravitySessionState>> ensureSession(KernelTurnRequest request);
    QCoro::Task<void> bindSession(QString sessionId, std::shared_ptr<AntigravitySessionState> state, Json answer);
    QCoro::Task<bool> setConfigOption(std::shared_ptr<AntigravitySessionState> state, QString configId, QString value);
    QCoro::Task<void> completePrompt(QCoro::Task<JsonValue> prompt, std::shared_ptr<AntigravitySessionState> state,
                                     Completer<KernelTurnResult> completion, QString sessionId);
    KernelTurnResult promptFailureResult(const std::exception_ptr &failure, const QString &sessionId);
    void finishTurn(AntigravitySessionState &state, const KernelTurnResult &result);
    // The watchdog found the silent turn's server answering nothing.
    void failLostTurn(AntigravitySessionState &state, qint64 idleMinutes);
    void emitEvent(KernelEventKind kind, const QString &sessionId, const QString &turnId, KernelEvent::Details details);
    void record(const QString &event, const Json &fields = Json::object(), const QString &sessionId = {});
    void stopBestEffort();
    QCoro::Task<void> stopRecording();
    static void requireAlive(const AntigravityKernelAdapter *self, const LifetimeToken &alive);
    static void requireGeneration(const AntigravityKernelAdapter *self, const LifetimeToken &alive,
                                  quint64 generation);

    // ---- What the server sends on its own ----------------------------------

    void onSessionUpdate(const AcpSessionUpdate &update);
    void onServerRequest(const std::weak_ptr<DevinAcpClient> &client, const JsonRpcServerRequest &request);
    void onErrorLine(const QString &line);

    // ---- Models and account -------------------------------------------------

    QCoro::Task<QList<KernelModelOption>> probeCatalog();
    QCoro::Task<QList<KernelModelOption>> probeCatalogLocked(KernelAccountStatus status);
    QCoro::Task<KernelAccountStatus> accountStatusFor(KernelAccountStatus status, bool refresh);
    QCoro::Task<KernelAccountStatus> probeAccount(KernelAccountStatus status);
    // A place at the end of the probe chain: the step to wait for, and the
    // one to complete once this probe has ended.
    std::pair<Completer<void>, Completer<void>> joinProbeChain();
    KernelAccountStatus statusForConnectionError(const std::exception_ptr &failure) const;
    void rememberAccountStatus(const KernelAccountStatus &status);
    QCoro::Task<void> runLogin(QCoro::Task<JsonValue> authentication, std::shared_ptr<BroadcastSubscription> listening);

    // ==== State ===========================================================

    AgentDiagnosticLogService &m_log;
    CredentialStore &m_credentials;
    std::shared_ptr<DevinSessionStore> m_sessionStore;
    AntigravityProcessLauncher m_launcher;
    Clock &m_clock;

    SingleFlight<void> m_starting;
    // Moves on at every stop: a start that began before it does not put
    // its server in place.
    quint64 m_generation = 0;
    OrderedMap<std::shared_ptr<AntigravitySessionState>> m_sessions;
    QHash<QString, QString> m_appSessionByAcpSession;
    bool m_loginInProgress = false;
    bool m_signInUrlSeen = false;
    bool m_disposed = false;

    std::optional<KernelAccountStatus> m_cachedStatus;
    std::optional<std::chrono::microseconds> m_cachedStatusAt;
    QList<KernelModelOption> m_catalog;
    SingleFlight<KernelAccountStatus> m_accountProbe;
    SingleFlight<QList<KernelModelOption>> m_catalogProbe;
    // Ends when the last probe asked for has ended.
    Completer<void> m_probeTail;

    Broadcast<QString> m_signInUrls{BroadcastDelivery::synchronous};
    // The second clean-up after a stop.
    ClockTimer m_laterCleanUp;

    // After the state its listeners touch: it goes before that state.
    AcpAgentConnection m_connection;
    // After the connection it checks: it goes first.
    AcpStallWatchdog m_stallWatchdog;
    // Last: destroyed first, so that work resumed while the rest is torn
    // down sees the adapter gone.
    Lifetime m_lifetime;
};
