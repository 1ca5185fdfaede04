/*
 * Carries stop, takeover and resume actions to the computer-control broker, and posts the spoken
 * text of a voice conversation to the cloud API. A desktop action is first checked against the
 * broker's active run, then put into a JSON object and handed to the method that also takes
 * ready-made action data. A stop goes further than the broker: it flags the matching execution and
 * aborts its kernel session. The host state supplies both lookups, executions by command id and
 * active commands by session id.
 */
#include "services/execution_host/worker/worker_computer_control.h"

#include "core/errors.h"
#include "services/cloud/api_service.h"
#include "services/cloud/routes/api_route.h"
#include "services/cloud/routes/api_worker_receipt_routes.h"
#include "services/execution_host/execution_host_state.h"

#include <nlohmann/json.hpp>

WorkerComputerControl::WorkerComputerControl(ExecutionHostState &state, const ExecutionHostNeighbours &neighbours)
    : m_state(state)
    , m_neighbours(neighbours)
{
}

QCoro::Task<bool> WorkerComputerControl::handleLocalComputerControlAction(QString action,
                                                                          std::optional<QString> runId)
{
    // Trimmed and lowercased first, so " Stop " counts as "stop"; other words end here before the
    // broker is asked.
    const QString normalised = action.trimmed().toLower();
    if (normalised != u"stop" && normalised != u"takeover" && normalised != u"resume")
        co_return false;
    const std::optional<ComputerControlRunState> run = m_neighbours.computerControl->activeRun();
    if (!run || !run->active())
        co_return false;
    // A missing or blank run id accepts whichever run is active; only a non-blank id that differs
    // from it is refused.
    if (runId && !runId->trimmed().isEmpty() && runId->trimmed() != run->id)
        co_return false;
    Json data = Json::object();
    // The clock's microseconds make the id, so actions taken in different microseconds get
    // different ids.
    data["action_id"] = json::fromString(QStringLiteral("local_control_")
                                         + QString::number(m_state.clock.now().microsecondsSinceEpoch()));
    data["run_id"] = json::fromString(run->id);
    data["command_id"] = json::fromString(run->commandId);
    data["action"] = json::fromString(normalised);
    co_await handleComputerControlAction(std::move(data));
    co_return true;
}

QCoro::Task<void> WorkerComputerControl::handleComputerControlAction(Json data)
{
    const LifetimeToken alive = m_lifetime.token();
    // This copy keeps the broker alive through the wait, even when this object is destroyed
    // meanwhile; the token then tells whether members may still be used.
    const std::shared_ptr<HostComputerControlBroker> broker = m_neighbours.computerControl;
    co_await broker->handleWorkerAction(data);
    if (!alive)
        co_return;
    // A stop ends the turn even when the broker had no matching run: the
    // user asked for the command to stop.
    if (json::textForm(data, "action").trimmed().toLower() == u"stop")
        co_await interruptComputerControlCommand(json::textForm(data, "command_id").trimmed());
}

QCoro::Task<void> WorkerComputerControl::interruptComputerControlCommand(QString commandId)
{
    const std::shared_ptr<WorkerCommandExecution> *execution = m_state.executions.find(commandId);
    if (!execution)
        co_return;
    // A stop that comes before the turn's server session exists has nothing
    // to abort yet: the flag makes the turn end as soon as it gets there.
    (*execution)->cancelRequested = true;
    // Copied before the wait, because the command can finish and leave the registry while the
    // abort is under way.
    const QString sessionId = (*execution)->sessionId;
    const std::shared_ptr<HostOpenCodeRuntime> openCode = m_neighbours.openCode;
    // Only turns of the platform kernel are ended here; abortSession tells
    // whether the session has an OpenCode binding at all.
    const bool aborted = co_await openCode->abortSession(sessionId);
    // When abortSession gives false the turn is left alone here, and only the flag set above asks
    // it to end.
    if (aborted)
        openCode->cancelTurn(sessionId);
}

QCoro::Task<void> WorkerComputerControl::pushVoiceToolOutput(OpenCodeVoiceToolOutput output)
{
    // Hands back the free function's task without awaiting it, so the task depends on the host
    // state and not on this object.
    return pushOpenCodeVoiceToolOutput(m_state, std::move(output));
}

QCoro::Task<void> pushOpenCodeVoiceToolOutput(ExecutionHostState &state, OpenCodeVoiceToolOutput output)
{
    // The entry also supplies the command id and lease token of the body, and it is read only
    // before the request is awaited.
    const ActiveCommandContext *active = state.activeCommands.find(output.sessionId);
    if (!active)
        co_return;
    Json body = Json::object();
    body["worker_id"] = json::fromString(state.workerId);
    body["command_id"] = json::fromString(active->commandId);
    body["lease_token"] = json::fromString(active->leaseToken);
    body["session_id"] = json::fromString(output.sessionId);
    body["tool_call_id"] = json::fromString(output.callId);
    body["purpose"] = json::fromString(output.purpose);
    body["text"] = json::fromString(output.speechText);
    const QStringList path{QStringLiteral("api"), QStringLiteral("voice"), QStringLiteral("tool-output")};
    ApiRequest request = api_routes::withWorkerHeaders(
        api_routes::routeRequest("POST", path, body, WorkerComputerControl::kVoiceOutputTimeout), state.routeIdentity());
    if (state.isCloudMachine())
        request.exactHeaders->append({"X-Kelvra-Worker-ID", state.workerId.toUtf8()});
    const ApiAnswer answer = co_await state.api.fetch(request);
    if (!answer.isSuccess())
        throw HttpError(answer.statusCode,
                        QStringLiteral("Voice tool delivery failed: HTTP ") + QString::number(answer.statusCode));
}
