/*
 * Lets the centre column read a MessageProvider through the narrow CentreChatSource interface. The
 * adapter caches nothing: each read, decision and subscription goes straight to the provider, so
 * the column sees its state at the time of the call. The class is local to this file, and
 * centreSourceFor hands it out as the interface, owned by the caller.
 */
#include "providers/centre/centre_chat_source.h"

#include "providers/chat/message_provider.h"

namespace {

class MessageProviderCentreSource final : public CentreChatSource {
public:
    explicit MessageProviderCentreSource(MessageProvider &provider)
        : m_provider(provider)
    {
    }
    QList<PushMessage> timelineMessages() const override { return m_provider.timelineMessages(); }
    bool pcTyping() const override { return m_provider.pcTyping(); }
    QList<AgentApprovalItem> pendingApprovals() const override { return m_provider.pendingApprovals(); }
    QList<ProjectBindingProposalItem> pendingBindingProposals() const override
    {
        return m_provider.bindingProposals();
    }
    QCoro::Task<void> decideApproval(AgentApprovalItem item, bool approved) override
    {
        return m_provider.decideApproval(std::move(item), approved);
    }
    BroadcastSubscription addListener(std::function<void()> listener) override
    {
        return m_provider.addListener(std::move(listener));
    }

private:
    MessageProvider &m_provider;
};

} // namespace

std::unique_ptr<CentreChatSource> centreSourceFor(MessageProvider &provider)
{
    return std::make_unique<MessageProviderCentreSource>(provider);
}
