#pragma once

#include "models/agent_approval_item.h"
#include "models/computer_control_run_state.h"
#include "models/project_binding_proposal_item.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class ApiService;

// The cloud routes a session's chat state calls besides account sync:
// approvals, the computer-control run, project-binding proposals and the
// session's agent-profile revision. The application's goes through the API
// client (forApi); tests script their own.
class ChatSessionCloud {
public:
    virtual ~ChatSessionCloud() = default;

    // The client and the device id provider must outlive the result.
    static std::shared_ptr<ChatSessionCloud> forApi(ApiService &api, std::function<QString()> deviceId);

    virtual QCoro::Task<QList<AgentApprovalItem>> listAgentApprovals(QString sessionId) = 0;
    virtual QCoro::Task<void> decideAgentApproval(QString approvalId, bool approved) = 0;
    virtual QCoro::Task<std::optional<ComputerControlRunState>> getComputerControlState(QString sessionId) = 0;
    virtual QCoro::Task<ComputerControlRunState> sendComputerControlAction(QString action, QString runId) = 0;
    virtual QCoro::Task<QList<ProjectBindingProposalItem>> listProjectBindingProposals(QString sessionId) = 0;
    virtual QCoro::Task<void> decideProjectBindingProposal(QString sessionId, QString proposalId, bool accepted) = 0;
    virtual QCoro::Task<qint64> sessionAgentProfileRevision(QString sessionId) = 0;
};
