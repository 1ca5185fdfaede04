/*
 * Holds one broadcast stream for each kind of cloud event and hands it out by reference, so a test
 * publishes on the same object the code under test listens to. Connecting only counts, while
 * disposing raises a flag and closes the six streams.
 */
#pragma once

#include "services/cloud/session_link.h"

// A session link that connects nowhere: the test publishes what the cloud
// would push, delivered synchronously, and reads how often it was connected.
class FakeSessionLink final : public SessionLink {
public:
    void connect() override { ++connectCount; }
    // Closes the streams but does not destroy them, so references handed out earlier stay valid
    // until the link itself goes.
    void dispose() override
    {
        disposed = true;
        m_status.close();
        m_messages.close();
        m_approvals.close();
        m_computerControlStates.close();
        m_projectBindingProposals.close();
        m_agentTurns.close();
    }

    Broadcast<WsStatus> &status() override { return m_status; }
    Broadcast<PushMessage> &messages() override { return m_messages; }
    Broadcast<AgentApprovalItem> &approvals() override { return m_approvals; }
    Broadcast<ComputerControlRunState> &computerControlStates() override { return m_computerControlStates; }
    Broadcast<ProjectBindingProposalItem> &projectBindingProposals() override { return m_projectBindingProposals; }
    Broadcast<AgentTurnState> &agentTurns() override { return m_agentTurns; }

    // Counts every call, including one made after dispose, since connect does not look at the
    // flag.
    int connectCount = 0;
    bool disposed = false;

private:
    Broadcast<WsStatus> m_status;
    Broadcast<PushMessage> m_messages;
    Broadcast<AgentApprovalItem> m_approvals;
    Broadcast<ComputerControlRunState> m_computerControlStates;
    Broadcast<ProjectBindingProposalItem> m_projectBindingProposals;
    Broadcast<AgentTurnState> m_agentTurns;
};
