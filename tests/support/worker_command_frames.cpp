/*
 * Assembles the JSON frames of worker commands and reads them through the app's own parser.
 * workerCommand and workerSteer both build with commandFrame and read with readFrame; they differ
 * in the command name and the frame kind.
 */
#include "support/worker_command_frames.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

Json commandFrame(Json params, const QString &commandId, const QString &command, const QString &sessionId,
                  const QString &leaseToken)
{
    Json frame = Json::object();
    frame["id"] = json::fromString(commandId);
    frame["session_id"] = json::fromString(sessionId);
    // An empty name leaves the key out altogether, which is how workerSteer gets its frame.
    if (!command.isEmpty())
        frame["command"] = json::fromString(command);
    frame["lease_token"] = json::fromString(leaseToken);
    // Params {"model_id": "m", "text": "hi"} give a frame with model_id "m" and params {"text":
    // "hi"}. `params` is a copy, so erasing does not touch the caller's object.
    for (const char *key : {"kernel_type", "model_id", "reasoning_effort"}) {
        if (params.is_object() && params.contains(key)) {
            frame[key] = params[key];
            params.erase(key);
        }
    }
    frame["params"] = std::move(params);
    return frame;
}

WorkerCommand readFrame(const Json &data, WorkerCommandFrame frame)
{
    std::variant<WorkerCommand, WorkerCommand::Rejection> read = WorkerCommand::fromFrame(data, frame);
    if (const auto *rejected = std::get_if<WorkerCommand::Rejection>(&read)) {
        ADD_FAILURE() << "refused: " << rejected->reason.toStdString() << " " << data.dump();
        // ADD_FAILURE does not stop the test, so the caller goes on with a default command.
        return {};
    }
    return std::get<WorkerCommand>(std::move(read));
}

WorkerCommand workerCommand(Json params, const QString &commandId, const QString &command, const QString &sessionId,
                            const QString &leaseToken)
{
    return readFrame(commandFrame(std::move(params), commandId, command, sessionId, leaseToken));
}

WorkerCommand workerSteer(Json params, const QString &commandId, const QString &sessionId, const QString &leaseToken)
{
    return readFrame(commandFrame(std::move(params), commandId, {}, sessionId, leaseToken), WorkerCommandFrame::steer);
}
