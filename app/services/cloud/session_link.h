#pragma once

#include "core/broadcast.h"
#include "models/agent_approval_item.h"
#include "models/agent_turn_state.h"
#include "models/computer_control_run_state.h"
#include "models/project_binding_proposal_item.h"
#include "models/push_message.h"

#include <QtCore/QString>

// The state of one session link, as published on SessionLink::status().
enum class WsStatus {
    connecting,
    connected,
    // The socket ended without the link closing it, or no pong came in time.
    disconnected,
    // The ticket request or the socket failed; a reconnect follows.
    error,
    // No access token, or the ticket was refused with 401 after a refresh;
    // the link rests until connect() is called again.
    failed,
};

QString wsStatusName(WsStatus status);

// The live link of one open chat session: what the cloud pushes about the
// session, on six streams. WsService is the application's; the chat state
// only sees this.
class SessionLink {
public:
    virtual ~SessionLink() = default;

    // Starts a new attempt; returns at once. Nothing after dispose().
    virtual void connect() = 0;
    // Stops the link for good and closes the six streams.
    virtual void dispose() = 0;

    virtual Broadcast<WsStatus> &status() = 0;
    virtual Broadcast<PushMessage> &messages() = 0;
    virtual Broadcast<AgentApprovalItem> &approvals() = 0;
    virtual Broadcast<ComputerControlRunState> &computerControlStates() = 0;
    virtual Broadcast<ProjectBindingProposalItem> &projectBindingProposals() = 0;
    virtual Broadcast<AgentTurnState> &agentTurns() = 0;
};
