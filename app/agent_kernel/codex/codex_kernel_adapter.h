#pragma once

#include "agent_kernel/agent_kernel.h"
#include "agent_kernel/codex/codex_account_event.h"
#include "agent_kernel/codex/codex_account_requests.h"
#include "agent_kernel/codex/codex_adapter_diagnostics.h"
#include "agent_kernel/codex/codex_app_server_connection.h"
#include "agent_kernel/codex/codex_dynamic_tool_call.h"
#include "agent_kernel/codex/codex_process_launcher.h"
#include "agent_kernel/codex/codex_server_request_handler.h"
#include "agent_kernel/codex/codex_session_threads.h"
#include "agent_kernel/codex/codex_turn_table.h"
#include "agent_kernel/kernel_account.h"
#include "agent_kernel/kernel_model_option.h"
#include "core/broadcast.h"
#include "core/clock.h"
#include "core/completer.h"
#include "core/json.h"
#include "core/json_object.h"
#include "core/lifetime.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

class AgentDiagnosticLogService;
class CodexRpcClient;
class CodexRpcException;
class CodexThreadStore;
class PreferenceStore;
struct CodexNotificationEffects;
struct JsonRpcNotification;
using CodexRpcNotification = JsonRpcNotification;
struct JsonRpcServerRequest;
using CodexRpcServerRequest = JsonRpcServerRequest;

// Raised by a turn start whose logical turn was interrupted (or the adapter
// stopped) before the app server answered turn/start; the accepted turn has
// been interrupted already. It carries no message.
class CodexTurnStartCancelled : public std::exception {
public:
    const char *what() const noexcept override { return ""; }
};

struct CodexKernelAdapterOptions {
    // Without it no diagnostic records are written.
    AgentDiagnosticLogService *diagnosticLog = nullptr;
    // Absent: no environment overrides, no explicit executable, no external
    // installations.
    std::optional<CodexProcessLauncher> launcher{};
    // Absent: the SQLite store in the per-user application-support folder,
    // taking over older bindings from legacyPreferences when given.
    std::shared_ptr<CodexThreadStore> threadStore{};
    PreferenceStore *legacyPreferences = nullptr;
    // Absent: the system clock. Time-outs, heartbeats, back-off waits and
    // every recorded time come from it.
    Clock *clock = nullptr;
};

// The kernel of the Codex command-line agent. One shared app-server child
// process serves every chat session; each session is bound to one Codex
// thread that survives restarts through the thread store.
//
// A session runs at most one logical turn at a time: the work of one
// startTurn. It is made of one or more physical turns (turn/start calls):
// the first, and the ones the adapter starts by itself after the model was at
// capacity. The logical turn id is the id of its first accepted physical
// turn; every event and result of the logical turn carries it.
//
// The adapter drives the turns and composes the parts that do the rest: the
// connection and lifecycle (CodexAppServerConnection), the turn table
// (CodexTurnTable), the translation of notifications
// (codex_translation), the session threads (CodexSessionThreads), the
// server requests (CodexServerRequestHandler) and the account requests
// (CodexAccountRequests).
//
// Everything runs on the application's event loop; the adapter re-checks its
// state after every wait instead of locking.
class CodexKernelAdapter final : public AgentKernel {
public:
    static constexpr int kMaxPhysicalAttempts = 5;
    static constexpr qint64 kThreadProtocolVersion = CodexSessionThreads::kThreadProtocolVersion;
    static constexpr std::chrono::seconds kReconcileIdleAfter{60};

    explicit CodexKernelAdapter(CodexKernelAdapterOptions options = {});
    ~CodexKernelAdapter() override;

    // ---- Lifecycle, threads and turn start --------------------------------

    // Launches the app server and shakes hands, once for concurrent callers.
    // Waits out runtime maintenance and a running client retirement first.
    QCoro::Task<void> start() override;
    // Closes the connection; running turns complete "failed" with "Codex App
    // Server stopped" and no completion event. The adapter can start again.
    QCoro::Task<void> stop();
    // Once: stops, waits for the turn starts already admitted, and closes
    // the three streams.
    QCoro::Task<void> dispose();
    // Releases the runtime-maintenance hold and every waiter on it.
    void endRuntimeMaintenance();

    // Starts a logical turn; the handle carries the logical turn id.
    QCoro::Task<KernelTurnHandle> startTurn(KernelTurnRequest request) override;
    // A logical turn runs, or a startTurn for the session is being admitted.
    bool isSessionWorking(const QString &sessionId) const;
    // Drops the session's thread binding; its next turn starts a new thread.
    QCoro::Task<void> forgetSession(QString sessionId);
    void unregisterDynamicToolHandler(const QString &sessionId);

    Broadcast<CodexAccountEvent> &accountEvents() { return m_accountEvents; }
    bool isDisposed() const { return m_connection.isDisposed(); }

    // ---- Completion, capacity retry, reconcile, interrupt and steer -------

    // A plain turn/interrupt; the logical turn is left alone.
    QCoro::Task<void> interruptTurn(QString threadId, QString turnId) override;
    // True when an interrupt was carried out (or a waiting retry ended).
    QCoro::Task<bool> interruptSession(QString sessionId);
    // True when the steer was taken (sent, or queued for a pending retry).
    QCoro::Task<bool> steerSession(QString sessionId, QString commandId, QStringList imagePaths, QString text);
    // Single-flight per session: completes a running turn whose completion
    // was missed when the thread is idle and its latest turn has ended.
    QCoro::Task<void> reconcileSession(QString sessionId);

    // Delay before the attempt after `attempts` attempts: 750 ms doubling up
    // to 8 s, times a random factor in [0.8, 1.2), at least 1 ms.
    static std::chrono::milliseconds defaultCapacityRetryBackoff(int attempts);

    // ---- Notifications, items and server requests -------------------------

    // The session's thread object as the app server reports it now; an empty
    // object when the session has no thread binding.
    QCoro::Task<JsonObject> readSessionStatus(QString sessionId);
    QCoro::Task<void> respondToApproval(QString engineRequestKey, JsonObject response) override;
    // Replaces the session's handler. Raises ArgumentError for a blank id.
    void registerDynamicToolHandler(const QString &sessionId, CodexDynamicToolHandler handler);
    // {"success": true|false, "contentItems": [{"type": "inputText", "text"}]}
    static JsonObject dynamicToolSuccess(const QString &text);
    static JsonObject dynamicToolFailure(const QString &text);

    // ---- Account, models and connection upkeep ----------------------------

    // Never fails: a failure gives the error state.
    QCoro::Task<KernelAccountStatus> accountStatus();
    QCoro::Task<KernelLoginChallenge> startLogin();
    QCoro::Task<void> logout();
    QCoro::Task<QList<KernelModelOption>> listModels();
    // Never fails.
    QCoro::Task<bool> healthCheck();
    // When nothing runs or is admitted: holds new starts and turns, stops the
    // adapter and answers true. Otherwise false, changing nothing.
    QCoro::Task<bool> beginRuntimeMaintenanceIfIdle();

    // Value readers that never fail on a missing or mistyped member: the
    // trimmed text form (empty when absent), the array, the object.
    static QString text(const Json *value);
    static Json list(const Json *value);
    static Json map(const Json *value);

private:
    using ClientPointer = std::shared_ptr<CodexRpcClient>;

    CodexAppServerHandlers connectionHandlers();
    CodexServerRequestSinks requestSinks();
    static std::shared_ptr<CodexThreadStore> threadStoreOf(CodexKernelAdapterOptions &options, Clock &clock,
                                                           std::unique_ptr<PreferenceStore> &ownPreferences);

    // ---- Turn start -------------------------------------------------------

    QCoro::Task<KernelTurnHandle> startTurnAdmitted(KernelTurnRequest request);
    static QString turnText(const KernelTurnRequest &request, const QString &text);
    // Throws CodexTurnStartCancelled when the logical turn was interrupted or
    // removed while turn/start was in flight.
    QCoro::Task<void> startPhysicalTurn(CodexLogicalTurn logical, QString clientUserMessageId, QList<JsonObject> input);
    // turn/start failures that count as capacity failures.
    static bool isCapacityFailure(const CodexRpcException &error);

    // ---- Completion and capacity retry ------------------------------------

    void emitEvent(const KernelEvent &event);
    void emitEvent(const std::optional<KernelEvent> &event);
    // Writes the records, changes the table and publishes the events.
    void apply(const CodexNotificationEffects &effects);
    void resolveTurnCompleted(const JsonObject &params);
    void finishTurn(const QString &physicalTurnId, const KernelTurnResult &result);
    // Ends an interrupted logical turn for which no physical turn runs any
    // more: it waited for a capacity retry, or its last one failed at
    // capacity.
    void endInterrupted(const CodexLogicalTurn &logical);
    void failLogicalTurn(const CodexLogicalTurn &logical, const QString &message);
    void beginCapacityRetry(const CodexLogicalTurn &logical, const JsonObject &params, const QString &errorText,
                            const QString &physicalTurnId);
    QCoro::Task<void> resumeLogicalTurnAfterCapacity(CodexLogicalTurn logical);
    // Waits out the delay; false when the logical turn's wait was ended
    // early (interrupted, stopped or removed).
    QCoro::Task<bool> waitBeforeRetry(CodexLogicalTurn logical, std::chrono::milliseconds delay);

    // ---- Heartbeat, reconcile, interrupt and steer -------------------------

    void recordTurnHeartbeats();
    void startReconcile(const QString &sessionId);
    QCoro::Task<void> reconcileOnce(QString sessionId);
    static bool isNativeTerminal(const QString &status);
    // The session's active turn id and its thread id; none when the session
    // has no active turn or it changed while the thread was looked up.
    QCoro::Task<std::optional<std::pair<QString, QString>>> activeTurnAndThread(QString sessionId);

    // ---- Connection events -------------------------------------------------

    void handleNotification(const CodexRpcNotification &notification);
    // After a transport failure: the client is retired, and every active
    // turn gets an error event and a failed completion.
    void handleTransportFailure(const ClientPointer &client, const CodexRpcException &error);
    void failActiveTurns(const QString &message);

    // ==== State ===========================================================

    Clock &m_clock;
    CodexAdapterDiagnostics m_diagnostics;
    std::unique_ptr<PreferenceStore> m_ownLegacyPreferences;
    Broadcast<CodexAccountEvent> m_accountEvents{BroadcastDelivery::synchronous};
    // Set by dispose: nothing is published afterwards.
    bool m_streamsClosed = false;

    CodexTurnTable m_table;
    CodexAppServerConnection m_connection;
    CodexSessionThreads m_threads;
    CodexServerRequestHandler m_requests;
    CodexAccountRequests m_account;
    QHash<QString, Completer<void>> m_runningReconciles;

    // Last: destroyed first, so that work resumed while the parts are being
    // destroyed sees the adapter as gone.
    Lifetime m_lifetime;
};
