#pragma once

#include "core/lifetime.h"
#include "models/agent_approval_item.h"
#include "models/computer_control_run_state.h"
#include "models/project_binding_proposal_item.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class ChatSessionCloud;
struct MessageListState;

// What a session asks of its user besides the chat: the agent's pending
// approvals, the computer-control run and the project binding proposals,
// read from the cloud and kept current from the session link.
class SessionInteractions {
public:
    // The state must outlive it; `changed` is called after every change.
    SessionInteractions(const MessageListState &state, std::shared_ptr<ChatSessionCloud> cloud, QString sessionId,
                        std::function<void()> changed);
    SessionInteractions(const SessionInteractions &) = delete;
    SessionInteractions &operator=(const SessionInteractions &) = delete;

    const QList<AgentApprovalItem> &approvals() const { return m_approvals; }
    const std::optional<ComputerControlRunState> &computerControlRun() const { return m_computerControlRun; }
    const QList<ProjectBindingProposalItem> &bindingProposals() const { return m_bindingProposals; }

    QCoro::Task<void> refreshApprovals();
    QCoro::Task<void> refreshComputerControlState();
    QCoro::Task<void> refreshBindingProposals();
    void onApproval(const AgentApprovalItem &item);
    void onComputerControlState(const ComputerControlRunState &run);
    void onBindingProposal(const ProjectBindingProposalItem &proposal);
    QCoro::Task<void> decideApproval(AgentApprovalItem item, bool approved);
    // Tells the cloud the user's answer; the proposal then leaves the list.
    QCoro::Task<void> decideBindingProposal(ProjectBindingProposalItem proposal, bool accepted);
    QCoro::Task<void> sendComputerControlAction(QString action);

private:
    const MessageListState &m_state;
    const std::shared_ptr<ChatSessionCloud> m_cloud;
    const QString m_sessionId;
    std::function<void()> m_changed;
    QList<AgentApprovalItem> m_approvals;
    std::optional<ComputerControlRunState> m_computerControlRun;
    QList<ProjectBindingProposalItem> m_bindingProposals;
    // How many approvals and proposals the link has told of: a list read
    // while one came was taken before it, and is read again.
    quint64 m_approvalEvents = 0;
    quint64 m_bindingProposalEvents = 0;

    // Last: destroyed first.
    Lifetime m_lifetime;
};
