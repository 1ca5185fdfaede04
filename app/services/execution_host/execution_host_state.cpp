/*
 * Keeps the bookkeeping of commands in flight and turns it into local stream events, diagnostic
 * records and request credentials. Commands are looked up by id in the executions registry, while
 * the active command and reply turn are looked up by session. When a command's work ends, its
 * execution is marked idle first, and the session is announced as idle only if no other execution
 * of it still runs. Both publish methods do nothing on a cloud machine, after dispose or once
 * their stream is closed.
 */
#include "services/execution_host/execution_host_state.h"

#include "services/cloud/api_service.h"
#include "services/diagnostics/agent_diagnostic_redaction.h"
#include "services/execution_host/agent_events/worker_receipt_service.h"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace {

// Long enough for an error with its detail; the console is no archive.
constexpr int kConsoleLineLimit = 4096;

void writeStandardOutput(const QString &line)
{
    // A console that cannot be written (closed, redirected into a full
    // disk) costs only the line: the diagnostic record is already kept.
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stdout);
    // Standard output is usually fully buffered when redirected; the flush makes each line appear
    // at once.
    std::fflush(stdout);
}

} // namespace

// The quota is read through this->config because the parameter of the same name has already been
// moved from.
ExecutionHostState::ExecutionHostState(ApiService &api, ExecutionHostConfig config, Clock &clock,
                                       AgentDiagnosticLogService &diagnostics, WorkerReceiptService &receipts)
    : api{api}
    , config{std::move(config)}
    , clock{clock}
    , diagnostics{diagnostics}
    , receipts{receipts}
    , cloudStorageQuotaBytes{this->config.cloudStorageQuotaBytes}
    , consoleWriter{writeStandardOutput}
{
}

// From here on both publish methods return early through their isClosed checks; the commandSettled
// stream is left open.
void ExecutionHostState::closeLocalStreams()
{
    m_localMessages.close();
    m_localWorkStates.close();
}

void ExecutionHostState::publishLocalWorkState(const QString &sessionId, bool working, const QString &turnId,
                                               const QString &finishedTurnId)
{
    // The early return also leaves workingSessions as it was, so a cloud machine gets no entries
    // through this method.
    if (disposed || isCloudMachine() || m_localWorkStates.isClosed())
        return;
    // The set is updated before publishing because delivery is synchronous: a listener that calls
    // isSessionWorking must already see the new value.
    if (working)
        workingSessions.insert(sessionId);
    else
        workingSessions.remove(sessionId);
    m_localWorkStates.publish(LocalAgentWorkState{sessionId, working, turnId, finishedTurnId});
}

void ExecutionHostState::publishLocalAgentMessage(const PushMessage &message)
{
    if (disposed || isCloudMachine() || m_localMessages.isClosed())
        return;
    const ActiveCommandContext *active = activeCommands.find(message.sessionId);
    const QString turnId = activeReplyTurns.value(message.sessionId);
    Json map = message.toJson();
    if (active) {
        // With command c1 and cloud turn t1 the conversation id becomes t1; with no turn recorded
        // it falls back to c1. Without an active command the message keeps its own id.
        map["conversation_id"] = json::fromString(turnId.isEmpty() ? active->commandId : turnId);
        // Works on a copy of the metadata, so other keys survive while the ids set below replace
        // any values the message brought along.
        Json metadata = message.metadata.json();
        metadata["command_id"] = json::fromString(active->commandId);
        if (!turnId.isEmpty())
            metadata["turn_id"] = json::fromString(turnId);
        metadata["origin_worker_id"] = json::fromString(workerId);
        map["metadata"] = std::move(metadata);
    }
    std::optional<PushMessage> stamped;
    try {
        stamped = PushMessage::fromJson(map, clock);
    } catch (...) {
        diagnostics.recordFailure(QString::fromLatin1(kComponent), QStringLiteral("local_message_dropped"),
                                  std::current_exception(),
                                  {.commandId = active ? active->commandId : QString(), .sessionId = message.sessionId});
        return;
    }
    m_localMessages.publish(*stamped);
}

void ExecutionHostState::activateSessionCommand(const QString &sessionId, const ActiveCommandContext &context)
{
    const ActiveCommandContext *active = activeCommands.find(sessionId);
    // The same command may activate again, which replaces its stored context; only a different
    // command id is refused.
    if (active && active->commandId != context.commandId)
        throw StateError(QStringLiteral("This session already has an active agent command"));
    activeCommands.insert(sessionId, context);
}

void ExecutionHostState::clearSessionCommand(const QString &sessionId, const QString &commandId)
{
    const ActiveCommandContext *active = activeCommands.find(sessionId);
    // A late clear from a command that has already been succeeded must not remove its successor's
    // entry, hence the comparison of ids.
    if (active && active->commandId == commandId)
        activeCommands.remove(sessionId);
}

void ExecutionHostState::throwIfCancelled(const QString &commandId) const
{
    // A command that is not in the registry counts as not cancelled and passes.
    const std::shared_ptr<WorkerCommandExecution> *execution = executions.find(commandId);
    if (execution && (*execution)->cancelRequested)
        throw KernelTurnCancelledException();
}

QCoro::Task<void> ExecutionHostState::recordTurnEnd(QString commandId, ExecutionHostCommandOutcome outcome)
{
    const LifetimeToken alive = m_lifetime.token();
    const std::shared_ptr<WorkerCommandExecution> *entry = executions.find(commandId);
    if (!entry || !(*entry)->turnReply || (*entry)->turnEndRecorded)
        co_return;
    // The entry points into the registry, which can change during the wait below; this copy keeps
    // the execution alive and reachable until the flag is set.
    const std::shared_ptr<WorkerCommandExecution> execution = *entry;
    std::exception_ptr failure;
    try {
        co_await receipts.recordTurnEnd(execution->assignmentGeneration, commandId, execution->leaseToken, outcome,
                                        execution->modelSource, execution->sessionId);
        // Set only after the store succeeded, so a later call can try again after a failure.
        execution->turnEndRecorded = true;
    } catch (...) {
        failure = std::current_exception();
    }
    // The state may have been destroyed during the wait; log uses its members, so the failure is
    // then dropped silently.
    if (failure && alive)
        log(QStringLiteral("turn end record failed command_id=") + commandId + QStringLiteral(": ")
            + errorTextForm(failure));
}

void ExecutionHostState::finishCommandWork(const QString &sessionId, const QString &commandId)
{
    const std::shared_ptr<WorkerCommandExecution> *entry = executions.find(commandId);
    // The running check makes a second call for the same command do nothing, so the end is
    // published once.
    if (!entry || !(*entry)->running)
        return;
    const std::shared_ptr<WorkerCommandExecution> execution = *entry;
    executions.setRunning(execution, false);
    const std::shared_ptr<WorkerCommandExecution> stillWorking =
        executions.lastRunningOfSession(sessionId, execution.get());
    // If commands A (turn t1) and B (turn t2) share a session and A ends, listeners get working
    // true, turn t2, finished turn t1. When B ends too, they get working false with turn t2 and no
    // finished turn.
    if (stillWorking) {
        publishLocalWorkState(sessionId, true, stillWorking->turnId, execution->turnId);
        return;
    }
    publishLocalWorkState(sessionId, false, execution->turnId);
    Json fields = Json::object();
    fields["is_working"] = false;
    diag(QStringLiteral("worker_work_state_set"), commandId, sessionId, {.fields = JsonObject(fields)});
}

void ExecutionHostState::log(const QString &message)
{
    Json fields = Json::object();
    fields["message"] = json::fromString(message);
    diagnostics.record(QString::fromLatin1(kComponent), QStringLiteral("runtime_log"), fields);
    // An empty writer switches off the console only; the diagnostic record has been made by then.
    if (!consoleWriter)
        return;
    const QString line = QStringLiteral("[kelvra-execution-host] ") + clock.nowUtc().toIso8601() + QLatin1Char(' ')
                         + AgentDiagnosticRedaction::cleanText(message, kConsoleLineLimit);
    consoleWriter(line);
}

void ExecutionHostState::diag(const QString &event, const QString &commandId, const QString &sessionId,
                              const HostDiagnosticOptions &options)
{
    diagnostics.record(QString::fromLatin1(kComponent), event, options.fields.json(),
                       {.commandId = commandId,
                        .level = options.level,
                        .sessionId = sessionId,
                        .threadId = options.threadId,
                        .turnId = options.turnId});
}

QByteArray ExecutionHostState::authorization() const
{
    if (isCloudMachine())
        return "Worker " + config.workerToken.toUtf8();
    // The client's token is read anew on each call, so a changed token takes effect with the next
    // request built.
    return "Bearer " + api.authToken().toUtf8();
}

HttpHeaders ExecutionHostState::headers() const
{
    return HttpHeaders{{"Authorization", authorization()}, {"Content-Type", "application/json; charset=utf-8"}};
}

api_routes::WorkerRouteIdentity ExecutionHostState::routeIdentity() const
{
    return {isCloudMachine(), config.workerToken};
}

void ExecutionHostState::recordStage(const QString &event, const QString &commandId, const QString &sessionId,
                                     const HostStageOptions &options, Json extra, const QString &level)
{
    Json fields = options.fields.json();
    // Extra fields win over the stage's own: a caller's "elapsed_ms" is replaced by the measured
    // one in the end record.
    for (auto it = extra.begin(); it != extra.end(); ++it)
        fields[it.key()] = it.value();
    diag(event, commandId, sessionId,
         {.fields = JsonObject(std::move(fields)),
          .level = level,
          .threadId = options.threadId,
          .turnId = options.turnId});
}

Json ExecutionHostState::stageEndFields(const Stopwatch &watch, const std::exception_ptr &failure)
{
    Json fields = Json::object();
    // The cast cuts off fractions, so 1.9 ms is recorded as 1.
    fields["elapsed_ms"] = qint64(std::chrono::duration_cast<std::chrono::milliseconds>(watch.elapsed()).count());
    if (failure)
        fields["error"] = json::fromString(errorTextForm(failure));
    return fields;
}

Json ExecutionHostState::emptyFields()
{
    return Json::object();
}
