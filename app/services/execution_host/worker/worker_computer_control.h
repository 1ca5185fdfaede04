#pragma once

#include "core/json.h"
#include "core/lifetime.h"
#include "services/execution_host/execution_host_neighbours.h"

#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <optional>

class ExecutionHostState;

// One completed speak tool call of the platform kernel in a voice
// conversation; purpose is "question", "result" or "error".
struct OpenCodeVoiceToolOutput {
    QString sessionId{};
    QString callId{};
    QString speechText{};
    QString purpose{};
};

// Posts the spoken text for the session's active command; nothing without
// one. HttpError "Voice tool delivery failed: HTTP <status>" on a refusal.
// The state must outlive the call.
QCoro::Task<void> pushOpenCodeVoiceToolOutput(ExecutionHostState &state, OpenCodeVoiceToolOutput output);

// What the user can do to a running turn besides steering and interrupting
// it: stop, take over or resume its computer-control run (from another
// device through the link, or from this desktop's window), and hear what
// the platform kernel says in a voice conversation.
class WorkerComputerControl {
public:
    static constexpr std::chrono::seconds kVoiceOutputTimeout{20};

    // The state and neighbours must outlive the object.
    WorkerComputerControl(ExecutionHostState &state, const ExecutionHostNeighbours &neighbours);
    WorkerComputerControl(const WorkerComputerControl &) = delete;
    WorkerComputerControl &operator=(const WorkerComputerControl &) = delete;

    // A desktop action on the run it shows: true when applied; false for an
    // action other than stop, takeover and resume, without an active run,
    // or for another run than `runId`.
    QCoro::Task<bool> handleLocalComputerControlAction(QString action, std::optional<QString> runId);
    // Applies the action to the broker; a stop also ends the command's turn
    // when it runs on the platform kernel.
    QCoro::Task<void> handleComputerControlAction(Json data);
    QCoro::Task<void> interruptComputerControlCommand(QString commandId);
    // pushOpenCodeVoiceToolOutput on the host's state.
    QCoro::Task<void> pushVoiceToolOutput(OpenCodeVoiceToolOutput output);

private:
    ExecutionHostState &m_state;
    const ExecutionHostNeighbours &m_neighbours;
    Lifetime m_lifetime;
};
