#pragma once

#include "core/broadcast.h"
#include "models/agent_approval_item.h"
#include "models/project_binding_proposal_item.h"
#include "models/push_message.h"

#include <QtCore/QList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

class MessageProvider;

// What the centre column reads of the selected session's chat state;
// MessageProvider is the real one (see centreSourceFor), tests give their own.
class CentreChatSource {
public:
    virtual ~CentreChatSource() = default;
    virtual QList<PushMessage> timelineMessages() const = 0;
    virtual bool pcTyping() const = 0;
    virtual QList<AgentApprovalItem> pendingApprovals() const = 0;
    // The agent's proposals to bind the session to a folder, newest first.
    virtual QList<ProjectBindingProposalItem> pendingBindingProposals() const = 0;
    // Completes once the cloud accepted the decision; throws when it did not.
    virtual QCoro::Task<void> decideApproval(AgentApprovalItem item, bool approved) = 0;
    [[nodiscard]] virtual BroadcastSubscription addListener(std::function<void()> listener) = 0;
};

// The provider must outlive the source.
std::unique_ptr<CentreChatSource> centreSourceFor(MessageProvider &provider);
