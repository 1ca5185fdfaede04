/*
 * Holds one session's approvals, project binding proposals and computer control run, and calls
 * m_changed when they alter. The refresh methods read them from the cloud, the on-methods take
 * single changes as they arrive, and the remaining methods send the user's choice and then update
 * what is held. Changes can arrive while a read is awaited, so the two lists use event counters
 * and the run its stateSeq to reject an outdated read. After each await the coroutines test their
 * lifetime token before touching a member.
 */
#include "providers/chat/session_interactions.h"

#include "providers/chat/chat_session_cloud.h"
#include "providers/chat/message_list_state.h"

namespace {

// Compares position by position, so the same items in another order count as a change, while a
// difference in any other field does not.
bool sameIdsAndStatuses(const auto &held, const auto &fresh)
{
    if (held.size() != fresh.size())
        return false;
    for (qsizetype i = 0; i < held.size(); ++i) {
        if (held.at(i).id != fresh.at(i).id || held.at(i).status != fresh.at(i).status)
            return false;
    }
    return true;
}

// A list read again while the link told of a change during the read; after
// this many reads the link's news stand.
constexpr int kListReads = 3;

} // namespace

SessionInteractions::SessionInteractions(const MessageListState &state, std::shared_ptr<ChatSessionCloud> cloud,
                                         QString sessionId, std::function<void()> changed)
    : m_state(state)
    , m_cloud(std::move(cloud))
    , m_sessionId(std::move(sessionId))
    , m_changed(std::move(changed))
{
}

QCoro::Task<void> SessionInteractions::refreshApprovals()
{
    const LifetimeToken alive = m_lifetime.token();
    // The local copy keeps the cloud object alive through the await, even if this object is
    // destroyed meanwhile.
    const std::shared_ptr<ChatSessionCloud> cloud = m_cloud;
    for (int read = 0; read < kListReads; ++read) {
        // Remembers the counter to detect an approval event during the read. If it was 7 before
        // and is 8 after, the answer may predate that event, so it is discarded and the list read
        // again. After the last such read the loop ends and the list stays as the events left it.
        const quint64 events = m_approvalEvents;
        const QList<AgentApprovalItem> fresh = co_await cloud->listAgentApprovals(m_sessionId);
        if (!alive || m_state.disposed)
            co_return;
        if (events != m_approvalEvents)
            continue;
        // An unchanged list is not announced, which spares listeners a pointless update.
        if (!sameIdsAndStatuses(m_approvals, fresh)) {
            m_approvals = fresh;
            m_changed();
        }
        co_return;
    }
}

QCoro::Task<void> SessionInteractions::refreshComputerControlState()
{
    const LifetimeToken alive = m_lifetime.token();
    const std::shared_ptr<ChatSessionCloud> cloud = m_cloud;
    const std::optional<ComputerControlRunState> run = co_await cloud->getComputerControlState(m_sessionId);
    if (!alive || m_state.disposed)
        co_return;
    // Without a run in the cloud only an active one is cleared; a run that is no longer active
    // stays held.
    if (!run) {
        if (m_computerControlRun && m_computerControlRun->active()) {
            m_computerControlRun.reset();
            m_changed();
        }
        co_return;
    }
    // Sequences are compared only within one run: with 6 held, a read of 5 or 6 is dropped, while
    // a run with another id is taken whatever its sequence.
    if (m_computerControlRun && m_computerControlRun->id == run->id
        && m_computerControlRun->stateSeq >= run->stateSeq)
        co_return;
    m_computerControlRun = run;
    m_changed();
}

QCoro::Task<void> SessionInteractions::refreshBindingProposals()
{
    const LifetimeToken alive = m_lifetime.token();
    const std::shared_ptr<ChatSessionCloud> cloud = m_cloud;
    // Works like the loop in refreshApprovals, with a counter of its own, so an approval event
    // does not force this list to be read again.
    for (int read = 0; read < kListReads; ++read) {
        const quint64 events = m_bindingProposalEvents;
        const QList<ProjectBindingProposalItem> fresh = co_await cloud->listProjectBindingProposals(m_sessionId);
        if (!alive || m_state.disposed)
            co_return;
        if (events != m_bindingProposalEvents)
            continue;
        if (!sameIdsAndStatuses(m_bindingProposals, fresh)) {
            m_bindingProposals = fresh;
            m_changed();
        }
        co_return;
    }
}

void SessionInteractions::onApproval(const AgentApprovalItem &item)
{
    if (item.sessionId != m_sessionId)
        return;
    // Counted before looking at the list, because even an event that changes nothing here can make
    // a running read outdated, such as the decision of an approval not held yet.
    ++m_approvalEvents;
    // A pending approval replaces its held copy in place, so it keeps its position, or joins at
    // the end. Any other status removes it.
    if (item.status == QLatin1String("pending")) {
        const auto held = std::find_if(m_approvals.begin(), m_approvals.end(),
                                       [&](const AgentApprovalItem &approval) { return approval.id == item.id; });
        if (held != m_approvals.end())
            *held = item;
        else
            m_approvals.push_back(item);
        m_changed();
        return;
    }
    if (m_approvals.removeIf([&](const AgentApprovalItem &approval) { return approval.id == item.id; }) > 0)
        m_changed();
}

void SessionInteractions::onComputerControlState(const ComputerControlRunState &run)
{
    if (run.sessionId != m_sessionId)
        return;
    // The same rule as in refreshComputerControlState. The sequence tells old from new, so no
    // event counter is needed for the run.
    if (m_computerControlRun && m_computerControlRun->id == run.id && run.stateSeq <= m_computerControlRun->stateSeq)
        return;
    m_computerControlRun = run;
    m_changed();
}

void SessionInteractions::onBindingProposal(const ProjectBindingProposalItem &proposal)
{
    if (proposal.sessionId != m_sessionId)
        return;
    ++m_bindingProposalEvents;
    // Removing first means a repeated proposal is held once and moves to the front; one that is no
    // longer pending just disappears.
    m_bindingProposals.removeIf([&](const ProjectBindingProposalItem &held) { return held.id == proposal.id; });
    if (proposal.isPending())
        m_bindingProposals.push_front(proposal);
    m_changed();
}

QCoro::Task<void> SessionInteractions::decideApproval(AgentApprovalItem item, bool approved)
{
    const LifetimeToken alive = m_lifetime.token();
    const std::shared_ptr<ChatSessionCloud> cloud = m_cloud;
    co_await cloud->decideAgentApproval(item.id, approved);
    if (!alive || m_state.disposed)
        co_return;
    // Reached only once the cloud call has completed; if it throws, the approval stays in the
    // list. An event may have removed the item already, in which case this removes nothing.
    m_approvals.removeIf([&](const AgentApprovalItem &approval) { return approval.id == item.id; });
    m_changed();
}

QCoro::Task<void> SessionInteractions::decideBindingProposal(ProjectBindingProposalItem proposal, bool accepted)
{
    const LifetimeToken alive = m_lifetime.token();
    const std::shared_ptr<ChatSessionCloud> cloud = m_cloud;
    co_await cloud->decideProjectBindingProposal(m_sessionId, proposal.id, accepted);
    if (!alive || m_state.disposed)
        co_return;
    // onBindingProposal may have removed the proposal and announced it during the await, so
    // listeners are told only if it was still held.
    if (m_bindingProposals.removeIf([&](const ProjectBindingProposalItem &held) { return held.id == proposal.id; }) > 0)
        m_changed();
}

QCoro::Task<void> SessionInteractions::sendComputerControlAction(QString action)
{
    const LifetimeToken alive = m_lifetime.token();
    // An action needs an active run to address; without one nothing is sent.
    if (m_state.disposed || !m_computerControlRun || !m_computerControlRun->active())
        co_return;
    // Copied before the await, since an event or a refresh can replace or reset the held run in
    // the meantime.
    const QString runId = m_computerControlRun->id;
    const std::shared_ptr<ChatSessionCloud> cloud = m_cloud;
    const ComputerControlRunState run = co_await cloud->sendComputerControlAction(action, runId);
    if (!alive || m_state.disposed)
        co_return;
    m_computerControlRun = run;
    m_changed();
}
