/*
 * Builds the in-flight record of a command from its received fields, and from that record the JSON
 * identity that an interrupt has to match.
 */
#include "services/execution_host/worker_command_execution.h"

#include <nlohmann/json.hpp>

WorkerCommandExecution WorkerCommandExecution::of(const WorkerCommand &command)
{
    WorkerCommandExecution execution;
    execution.commandId = command.commandId;
    execution.leaseToken = command.leaseToken;
    execution.sessionId = command.sessionId;
    execution.turnId = command.turnId;
    execution.assignmentGeneration = command.assignmentGeneration;
    execution.kernelType = command.kernelType;
    execution.modelSource = command.modelSource;
    execution.turnReply = command.isTurnReply();
    return execution;
}

Json WorkerCommandExecution::interruptIdentity() const
{
    Json identity = Json::object();
    identity["session_id"] = json::fromString(sessionId);
    identity["command_id"] = json::fromString(commandId);
    if (!turnId.isEmpty())
        identity["turn_id"] = json::fromString(turnId);
    // Generation 0 is left out rather than sent as a value: session "s", command "c", no turn and
    // generation 0 give just session_id and command_id.
    if (assignmentGeneration > 0)
        identity["assignment_generation"] = assignmentGeneration;
    return identity;
}
