#pragma once

#include "core/broadcast.h"
#include "core/clock.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/json_object.h"
#include "core/lifetime.h"
#include "core/ordered_map.h"
#include "core/task_value.h"
#include "models/push_message.h"
#include "services/cloud/api_request.h"
#include "services/cloud/routes/api_worker_receipt_routes.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"
#include "services/execution_host/execution_host_config.h"
#include "services/execution_host/worker_command_execution.h"
#include "services/execution_host/worker_command_registry.h"

#include <QtCore/QSet>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

class ApiService;
class WorkerReceiptService;

// One published change of a session's local work.
struct LocalAgentWorkState {
    QString sessionId{};
    // Whether any command of the session still does local work.
    bool working = false;
    // The cloud turn of the command the state is about ("" when none).
    QString turnId{};
    // A turn that has just ended while another command of the session works.
    QString finishedTurnId{};

    friend bool operator==(const LocalAgentWorkState &, const LocalAgentWorkState &) = default;
};

// The optional parts of one host diagnostic record.
struct HostDiagnosticOptions {
    JsonObject fields{};
    QString level = QStringLiteral("info");
    QString threadId{};
    QString turnId{};
};

// The optional parts of a traced stage.
struct HostStageOptions {
    JsonObject fields{};
    QString threadId{};
    QString turnId{};
};

// What the collaborators of the execution host share: its configuration and
// flags, the registries of commands in flight (all insertion-ordered), the
// receipts, the two local streams and the host's diagnostic operations.
// Everything runs on the event loop; the collaborators change the registries
// in place and check the flags after each of their waits.
class ExecutionHostState {
public:
    static constexpr const char *kComponent = "execution_host";

    // The client, clock, log and receipts must outlive the state.
    ExecutionHostState(ApiService &api, ExecutionHostConfig config, Clock &clock,
                       AgentDiagnosticLogService &diagnostics, WorkerReceiptService &receipts);
    ExecutionHostState(const ExecutionHostState &) = delete;
    ExecutionHostState &operator=(const ExecutionHostState &) = delete;

    ApiService &api;
    const ExecutionHostConfig config;
    Clock &clock;
    AgentDiagnosticLogService &diagnostics;
    // Also holds the pendingFinalizations, pendingCommandResults and
    // deliveredReceipts registries.
    WorkerReceiptService &receipts;

    // From the moment a start passes its checks until it fails, stop or
    // dispose.
    bool started = false;
    // Final.
    bool disposed = false;
    // "" until the first successful registration; kept across stop.
    QString workerId{};
    // Parameters of the latest accepted command of each session.
    OrderedMap<JsonObject> sessionParams;
    // The one agent command running in each session.
    OrderedMap<ActiveCommandContext> activeCommands;
    // The cloud turn of the reply running in each session.
    OrderedMap<QString> activeReplyTurns;
    // Every command received and not yet settled, by command id; a
    // coroutine holds its own execution and tells by identity whether the
    // registry still holds it.
    WorkerCommandRegistry executions;
    QSet<QString> workingSessions;
    // The configured quota, replaced by a positive quota of a later command.
    qint64 cloudStorageQuotaBytes;
    // The most bytes a worker file may bring when nobody declared its size
    // (command attachments, an upload without "file_size"): the program's
    // download cap, 512 MiB.
    qint64 undeclaredFileByteLimit = kUndeclaredFileByteLimit;
    static constexpr qint64 kUndeclaredFileByteLimit = qint64(512) * 1024 * 1024;

    // Writes one console line; standard output unless replaced.
    std::function<void(const QString &line)> consoleWriter;

    bool isCloudMachine() const { return config.isCloudMachine(); }
    bool isSessionWorking(const QString &sessionId) const { return workingSessions.contains(sessionId); }

    Broadcast<PushMessage> &localAgentMessages() { return m_localMessages; }
    Broadcast<LocalAgentWorkState> &localAgentWorkStates() { return m_localWorkStates; }
    void closeLocalStreams();
    // The id of every command the moment its outcome is set; synchronous.
    Broadcast<QString> &commandSettled() { return m_commandSettled; }

    // Nothing on a cloud machine, after dispose or once the stream is
    // closed.
    void publishLocalWorkState(const QString &sessionId, bool working, const QString &turnId,
                               const QString &finishedTurnId = {});
    // Stamps a message of a session with an active command with that
    // command, its cloud turn and this worker, and re-reads it. A message
    // that fails to re-read is recorded in the diagnostic log and dropped;
    // this never raises.
    void publishLocalAgentMessage(const PushMessage &message);

    // StateError "This session already has an active agent command" when
    // another command is active in the session; recording the same command
    // again is allowed.
    void activateSessionCommand(const QString &sessionId, const ActiveCommandContext &context);
    // Only when the session's active command is that one.
    void clearSessionCommand(const QString &sessionId, const QString &commandId);
    // KernelTurnCancelledException once the command's cancel flag is set.
    void throwIfCancelled(const QString &commandId) const;
    // Ends the command's share of the session's local work state.
    void finishCommandWork(const QString &sessionId, const QString &commandId);
    // At the end of a reply's kernel turn, before anything else of the end
    // goes out: stores the finalization its outcome makes
    // (WorkerReceiptService::recordTurnEnd), so that a process that dies from
    // here on answers a redelivery of the command with it instead of running
    // the turn again. Nothing for a command that is no turn reply, or whose
    // end is stored already; a failure is logged, and the turn's end goes
    // on as it would without the record.
    QCoro::Task<void> recordTurnEnd(QString commandId, ExecutionHostCommandOutcome outcome);

    // A "runtime_log" record, then one console line
    // "[kelvra-execution-host] <UTC time> <message>" with secrets redacted.
    void log(const QString &message);
    void diag(const QString &event, const QString &commandId, const QString &sessionId,
              const HostDiagnosticOptions &options = {});
    // The Authorization value of the host's own calls: "Worker <token>" on a
    // cloud machine, else "Bearer " and the client's token.
    QByteArray authorization() const;
    // Authorization and "Content-Type: application/json; charset=utf-8".
    HttpHeaders headers() const;
    // Whose credentials the worker routes carry.
    api_routes::WorkerRouteIdentity routeIdentity() const;

    // Runs the action (a callable giving a QCoro::Task) as a timed stage:
    // "<stage>_started", then "<stage>_completed" with elapsed_ms, or
    // "<stage>_failed" at level "error" with elapsed_ms and error, after
    // which the failure is raised again.
    template<typename Action>
    auto traceStage(Action action, QString commandId, QString stage, QString sessionId, HostStageOptions options = {})
        -> decltype(action());

private:
    void recordStage(const QString &event, const QString &commandId, const QString &sessionId,
                     const HostStageOptions &options, Json extra, const QString &level);
    // elapsed_ms, and error when the stage failed.
    static Json stageEndFields(const Stopwatch &watch, const std::exception_ptr &failure);
    static Json emptyFields();

    Broadcast<PushMessage> m_localMessages{BroadcastDelivery::synchronous};
    Broadcast<LocalAgentWorkState> m_localWorkStates{BroadcastDelivery::synchronous};
    Broadcast<QString> m_commandSettled{BroadcastDelivery::synchronous};
    Lifetime m_lifetime;
};

template<typename Action>
auto ExecutionHostState::traceStage(Action action, QString commandId, QString stage, QString sessionId,
                                    HostStageOptions options) -> decltype(action())
{
    using Result = typename TaskValue<decltype(action())>::type;
    const LifetimeToken alive = m_lifetime.token();
    const Stopwatch watch(clock);
    recordStage(stage + QStringLiteral("_started"), commandId, sessionId, options, emptyFields(),
                QStringLiteral("info"));
    std::exception_ptr failure;
    std::optional<std::conditional_t<std::is_void_v<Result>, bool, Result>> value;
    try {
        auto task = action();
        if constexpr (std::is_void_v<Result>) {
            co_await std::move(task);
            value.emplace(true);
        } else {
            value.emplace(co_await std::move(task));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive)
        recordStage(stage + (failure ? QStringLiteral("_failed") : QStringLiteral("_completed")), commandId,
                    sessionId, options, stageEndFields(watch, failure),
                    failure ? QStringLiteral("error") : QStringLiteral("info"));
    if (failure)
        std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<Result>)
        co_return std::move(*value);
}
