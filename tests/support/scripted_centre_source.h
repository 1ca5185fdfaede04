#pragma once

#include "core/completer.h"
#include "providers/centre/centre_chat_source.h"

#include <variant>
#include <vector>

// A session's chat state held by a test: the messages, flags and approvals
// the centre column reads, a change notice the test sends, and decisions
// that wait until the test answers them, as the cloud's would.
class ScriptedCentreSource final : public CentreChatSource {
public:
    QList<PushMessage> timelineMessages() const override { return messages; }
    bool pcTyping() const override { return typing; }
    QList<AgentApprovalItem> pendingApprovals() const override { return approvals; }
    QList<ProjectBindingProposalItem> pendingBindingProposals() const override { return proposals; }
    QCoro::Task<void> decideApproval(AgentApprovalItem item, bool approved) override
    {
        decisions << std::make_pair(item.id, approved);
        const Completer<void> answer = answers.emplace_back();
        co_await answer;
    }
    BroadcastSubscription addListener(std::function<void()> listener) override
    {
        return changes.listen([listener](const std::monostate &) { listener(); });
    }
    void notify() { changes.publish(std::monostate{}); }

    QList<PushMessage> messages;
    bool typing = false;
    QList<AgentApprovalItem> approvals;
    QList<ProjectBindingProposalItem> proposals;
    QList<std::pair<QString, bool>> decisions;
    std::vector<Completer<void>> answers;
    Broadcast<std::monostate> changes;
};
