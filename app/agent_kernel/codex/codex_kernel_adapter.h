#pragma once

#include "agent_kernel/agent_kernel.h"
#include "agent_kernel/codex/codex_account_event.h"
#include "agent_kernel/codex/codex_dynamic_tool_call.h"
#include "agent_kernel/codex/codex_process_launcher.h"
#include "agent_kernel/codex/codex_rpc_exception.h"
#include "agent_kernel/codex/codex_rpc_notification.h"
#include "agent_kernel/codex/codex_rpc_server_request.h"
#include "agent_kernel/codex/codex_thread_binding.h"
#include "agent_kernel/kernel_account.h"
#include "agent_kernel/kernel_model_option.h"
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
#include <QtCore/QSet>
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
class CodexRpcClient;
class CodexThreadStore;
class PreferenceStore;
struct AgentDiagnosticRecordOptions;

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
// Everything runs on the application's event loop; the adapter re-checks its
// state after every wait instead of locking.
class CodexKernelAdapter final : public AgentKernel {
public:
    static constexpr char kClientVersion[] = "1.1.59";
    static constexpr int kMaxPhysicalAttempts = 5;
    static constexpr int kMaxCompletedTurns = 512;
    static constexpr qint64 kThreadProtocolVersion = 3;
    static constexpr std::chrono::seconds kHeartbeatInterval{30};
    static constexpr std::chrono::seconds kReconcileIdleAfter{60};

    explicit CodexKernelAdapter(CodexKernelAdapterOptions options = {});
    ~CodexKernelAdapter() override;

    // Where the members live: lifecycle, threads and turn start in
    // codex_kernel_adapter.cpp; completion, capacity retry, reconcile,
    // interrupt, steer, the transport-failure path, client retirement and
    // readSessionStatus in codex_kernel_adapter_turns.cpp (the maintenance
    // gate is with the lifecycle); notifications, items, server requests,
    // approvals and tool calls in codex_kernel_adapter_events.cpp; account,
    // login and models in codex_kernel_adapter_account.cpp.

    // ---- Lifecycle, threads and turn start --------------------------------

    // Launches the app server and shakes hands, once for concurrent callers.
    // Waits out runtime maintenance and a running client retirement first.
    QCoro::Task<void> start() override;
    // Closes the connection; running turns complete "failed" with "Codex App
    // Server stopped" and no completion event. The adapter can start again.
    QCoro::Task<void> stop();
    // Once: stops and closes the three streams.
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
    bool isDisposed() const { return m_disposed; }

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
    // object when the session has no thread binding. (turns.cpp)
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
    // (codex_kernel_adapter.cpp)
    QCoro::Task<bool> beginRuntimeMaintenanceIfIdle();

    // Value readers that never fail on a missing or mistyped member: the
    // trimmed text form (empty when absent), the array, the object.
    static QString text(const Json *value);
    static Json list(const Json *value);
    static Json map(const Json *value);

private:
    using ClientPointer = std::shared_ptr<CodexRpcClient>;

    struct CodexLogicalTurnState {
        QString sessionId;
        QString threadId;
        QString commandId;
        QString cwd;
        QString model;
        QString effort;
        std::optional<KernelExecutionEnvironment> executionEnvironment;
        Completer<KernelTurnResult> completion;
        // Completing it ends a capacity-retry wait early.
        Completer<void> retryWait;
        QStringList physicalTurnIds;
        QStringList completedPhysicalTurnIds;
        QStringList agentMessageKeys;
        QList<JsonObject> queuedSteerInput;
        // "" until the first physical turn is accepted, then never changed.
        QString logicalTurnId;
        QString queuedSteerMessageId;
        QString lastError;
        JsonObject lastCompletion;
        int attempts = 0;
        bool retryPending = false;
        bool interrupted = false;
    };
    using LogicalTurn = std::shared_ptr<CodexLogicalTurnState>;

    struct CodexCompletedTurnState {
        QString logicalTurnId;
        QStringList agentMessageKeys;
    };

    struct CodexTurnDiagnosticState {
        QString sessionId;
        QString threadId;
        QString commandId;
        DateTime startedAt;
        DateTime lastEventAt;
        QString lastEvent;
        qint64 agentDeltaCount = 0;
        qint64 reasoningDeltaCount = 0;
        qint64 commandDeltaCount = 0;
        qint64 itemStartedCount = 0;
        qint64 itemCompletedCount = 0;
        qint64 serverRequestCount = 0;

        // Sets the last event and bumps the counter the event name selects.
        // (codex_kernel_adapter_events.cpp)
        void touch(const QString &eventName, const DateTime &now);
    };

    // ==== codex_kernel_adapter.cpp: lifecycle, threads, turn start =========

    void record(const QString &event, const Json &fields, const AgentDiagnosticRecordOptions &options) const;
    void record(const QString &event, const AgentDiagnosticRecordOptions &options) const;
    // `error` = the failure's text, plus the RPC code and the transport
    // details of a CodexRpcException.
    static Json errorFields(const std::exception_ptr &error);
    static QString failureText(const std::exception_ptr &error);
    // The current open client, else "Codex App Server is not running".
    ClientPointer requireClient() const;
    // Not disposed and `client` still current, else the state error.
    void requireCurrentClient(const ClientPointer &client) const;
    QCoro::Task<void> startInternal();
    void subscribe(const ClientPointer &client);
    void cancelSubscriptions();
    QCoro::Task<void> waitForRuntimeMaintenance();
    QCoro::Task<KernelTurnHandle> startTurnAdmitted(KernelTurnRequest request);
    QCoro::Task<void> ensureExecutionEnvironment(KernelExecutionEnvironment environment);
    QString normalizedWorkingDirectory(const QString &workingDirectory, const QString &sessionId,
                                       const std::optional<KernelExecutionEnvironment> &environment) const;
    QCoro::Task<QString> ensureThread(ClientPointer client, QString cwd,
                                      std::optional<KernelExecutionEnvironment> environment, QString model,
                                      QString sessionId);
    QCoro::Task<void> rememberThread(QString sessionId, QString threadId, QString cwd, QString model,
                                     QString environmentId, ClientPointer client);
    static QString turnText(const KernelTurnRequest &request, const QString &text);
    // Throws CodexTurnStartCancelled when the logical turn was interrupted or
    // removed while turn/start was in flight.
    QCoro::Task<void> startPhysicalTurn(LogicalTurn logical, QString clientUserMessageId, QList<JsonObject> input);
    bool isLogicalTurnActive(const LogicalTurn &logical) const;
    void emitEvent(const KernelEvent &event);

    // ==== codex_kernel_adapter_turns.cpp: completion, retry, reconcile =====

    static QString physicalTurnKey(const QString &threadId, const QString &turnId);
    static QString agentMessageKey(const QString &threadId, const QString &turnId, const QString &itemId);
    void emitForSession(const QString &sessionId, KernelEventKind kind, const JsonObject &data, const QString &text,
                        const QString &threadId, const QString &turnId, const QString &itemId = {},
                        const QString &status = {});
    void emitLogicalCompletion(const LogicalTurn &logical, const QString &errorText, const QString &status);
    void resolveTurnCompleted(const JsonObject &params);
    void completeTurn(const QString &physicalTurnId, const KernelTurnResult &result);
    void completeLogicalTurn(const LogicalTurn &logical, const KernelTurnResult &result);
    void removeLogicalTurn(const LogicalTurn &logical);
    void recordTurnHeartbeats();
    void beginCapacityRetry(const LogicalTurn &logical, const JsonObject &params, const QString &errorText,
                            const QString &physicalTurnId);
    QCoro::Task<void> resumeLogicalTurnAfterCapacity(LogicalTurn logical);
    QCoro::Task<void> defaultCapacityRetryWait(std::chrono::milliseconds delay);
    QCoro::Task<void> reconcileOnce(QString sessionId);
    QCoro::Task<JsonObject> latestTurn(QString threadId, QString itemsView);
    // The thread of the session's running turn, from its binding.
    QCoro::Task<QString> activeThreadId(QString sessionId);
    // The session's active turn id and its thread id; none when the session
    // has no active turn or it changed while the thread was looked up.
    QCoro::Task<std::optional<std::pair<QString, QString>>> activeTurnAndThread(QString sessionId);
    static StateError disposedError();
    // turn/start failures that count as capacity failures.
    static bool isCapacityFailure(const CodexRpcException &error);
    static bool isModelCapacityError(const QString &message);
    static bool isNativeTerminal(const QString &status);
    void failLogicalTurn(const LogicalTurn &logical, const QString &message);
    // After a transport failure: an error event and a failed completion for
    // every active turn.
    void failActiveTurns(const QString &message);
    void handleTransportFailure(const ClientPointer &client, const CodexRpcException &error);
    // The pending retirement of the current client (when it is `client`),
    // or the one already pending, or a finished one.
    Completer<void> retireClient(ClientPointer client);
    QCoro::Task<void> runRetirement(ClientPointer client, std::shared_ptr<std::vector<BroadcastSubscription>> subscriptions,
                                    Completer<void> done);
    void recordThreadStatus(const QString &threadId, const JsonObject &status);

    // ==== codex_kernel_adapter_events.cpp: notifications and requests ======

    void handleNotification(const CodexRpcNotification &notification);
    void handleServerRequest(const CodexRpcServerRequest &request);
    // Also called by reconcile with a made-up item/completed.
    void handleItemNotification(const QString &method, const JsonObject &params, const QString &sessionId,
                                const QString &threadId, const QString &turnId);
    void handleErrorNotification(const JsonObject &params, const QString &sessionId, const QString &threadId,
                                 const QString &turnId);
    void touchTurn(const QString &turnId, const QString &eventName);
    QCoro::Task<void> respondToFullAutoApproval(CodexRpcServerRequest request, KernelApprovalKind kind,
                                                QString sessionId);
    void addPendingApproval(const CodexRpcServerRequest &request, KernelApprovalKind kind, const QString &sessionId);
    QCoro::Task<void> handleDynamicToolRequest(CodexRpcServerRequest request, QString sessionId);
    static QString itemText(const Json &item);
    static QString approvalDetail(KernelApprovalKind kind, const Json &params);
    static Json toolArguments(const Json *value);

    // ==== codex_kernel_adapter_account.cpp: account and models =============

    using ClientOperation = std::function<QCoro::Task<JsonValue>(ClientPointer client)>;
    // Starts, runs the operation, and after a transport failure retires the
    // client and runs it once more on a new app server.
    QCoro::Task<JsonValue> withTransportRetry(ClientOperation operation);

    // ==== State ===========================================================

    Clock &m_clock;
    AgentDiagnosticLogService *m_diagnosticLog;
    CodexProcessLauncher m_launcher;
    std::unique_ptr<PreferenceStore> m_ownLegacyPreferences;
    std::shared_ptr<CodexThreadStore> m_threadStore;
    Broadcast<CodexAccountEvent> m_accountEvents{BroadcastDelivery::synchronous};
    // Set by dispose: nothing is published afterwards.
    bool m_streamsClosed = false;

    ClientPointer m_client;
    SingleFlight<void> m_startInProgress;
    std::optional<Completer<void>> m_clientRetirement;
    // Notifications, server requests, failures, diagnostics, in that order.
    std::vector<BroadcastSubscription> m_subscriptions;
    ClockTimer m_heartbeat;
    std::optional<Completer<void>> m_maintenanceHold;
    int m_admissions = 0;
    QSet<QString> m_admittingSessions;
    bool m_disposed = false;

    QHash<QString, QString> m_threadSessions;
    QHash<QString, CodexThreadBinding> m_threadBindings;
    QHash<QString, QString> m_addedEnvironments;
    QHash<QString, LogicalTurn> m_logicalTurns;
    QHash<QString, LogicalTurn> m_logicalTurnsByPhysicalId;
    // Walked in insertion order after a transport failure.
    OrderedMap<QString> m_activeTurnIds;
    QHash<QString, Completer<KernelTurnResult>> m_turnCompleters;
    QHash<QString, JsonObject> m_earlyCompletions;
    OrderedMap<CodexTurnDiagnosticState> m_turnDiagnostics;
    // The oldest entries are dropped beyond kMaxCompletedTurns.
    OrderedMap<CodexCompletedTurnState> m_completedTurns;
    QHash<QString, JsonObject> m_capacityErrors;
    QHash<QString, Completer<void>> m_runningReconciles;

    // Engine request key -> the server request's id as received. Emptied when
    // the app server that issued them goes away.
    QHash<QString, JsonValue> m_pendingApprovals;
    QHash<QString, CodexDynamicToolHandler> m_dynamicToolHandlers;
    QHash<QString, QString> m_agentMessagePhases;
    QHash<QString, JsonObject> m_threadStatuses;

    Lifetime m_lifetime;
};
