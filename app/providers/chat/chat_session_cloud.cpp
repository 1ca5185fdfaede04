/*
 * Passes a chat session's cloud calls on to the matching api_routes functions, all through one
 * ApiService held by reference. The methods that only forward hand back the route's own task, so a
 * failure reaches whoever awaits that task. The object caches no answer between calls, and the
 * class is local to this file, so forApi is how other code gets one.
 */
#include "providers/chat/chat_session_cloud.h"

#include "models/session_agent_profile_state.h"
#include "services/cloud/api_service.h"
#include "services/cloud/routes/api_command_routes.h"
#include "services/cloud/routes/api_profile_routes.h"

namespace {

class ApiChatSessionCloud final : public ChatSessionCloud {
public:
    ApiChatSessionCloud(ApiService &api, std::function<QString()> deviceId)
        : m_api(api)
        , m_deviceId(std::move(deviceId))
    {
    }

    QCoro::Task<QList<AgentApprovalItem>> listAgentApprovals(QString sessionId) override
    {
        return api_routes::listAgentApprovals(m_api, std::move(sessionId));
    }
    QCoro::Task<void> decideAgentApproval(QString approvalId, bool approved) override
    {
        // The device id is asked for at each decision rather than stored once, so a provider whose
        // answer changes is followed. An empty std::function would throw when called, so it is
        // tested first and an empty id is sent instead.
        return api_routes::decideAgentApproval(m_api, std::move(approvalId), approved,
                                               m_deviceId ? m_deviceId() : QString());
    }
    QCoro::Task<std::optional<ComputerControlRunState>> getComputerControlState(QString sessionId) override
    {
        return api_routes::getComputerControlState(m_api, std::move(sessionId));
    }
    QCoro::Task<ComputerControlRunState> sendComputerControlAction(QString action, QString runId) override
    {
        return api_routes::sendComputerControlAction(m_api, std::move(action), std::move(runId));
    }
    QCoro::Task<QList<ProjectBindingProposalItem>> listProjectBindingProposals(QString sessionId) override
    {
        return api_routes::listProjectBindingProposals(m_api, std::move(sessionId));
    }
    QCoro::Task<void> decideProjectBindingProposal(QString sessionId, QString proposalId, bool accepted) override
    {
        return api_routes::decideProjectBindingProposal(m_api, std::move(sessionId), std::move(proposalId), accepted);
    }
    // A coroutine of its own, unlike its neighbours, because it has to wait for the whole profile
    // before it can return just the revision.
    QCoro::Task<qint64> sessionAgentProfileRevision(QString sessionId) override
    {
        const SessionAgentProfileState profile = co_await api_routes::getSessionAgentProfile(m_api, sessionId);
        co_return profile.revision;
    }

private:
    ApiService &m_api;
    std::function<QString()> m_deviceId;
};

} // namespace

std::shared_ptr<ChatSessionCloud> ChatSessionCloud::forApi(ApiService &api, std::function<QString()> deviceId)
{
    return std::make_shared<ApiChatSessionCloud>(api, std::move(deviceId));
}
