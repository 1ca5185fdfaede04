/*
 * Holds what the centre column shows of a chat and passes the user's answers on. refresh reads the
 * source at construction and at each notification, and emits changed only when the values differ.
 * decide and answerProposal mark an item's id, announce it and start a task without waiting; the
 * task clears the mark at its end. While the mark stands, another answer to the same item is
 * ignored.
 */
#include "providers/centre/tovira_centre_state.h"

#include "core/errors.h"
#include "providers/centre/centre_chat_source.h"

#include <QtCore/QDebug>

#include <algorithm>
#include <array>
#include <exception>

namespace {

// pressPromptChip picks a chip by its position here, so the order must match the indices its
// caller passes.
constexpr std::array<CentrePromptChip, 5> kCentrePromptChips{{
    {"生成 PPT", "帮我根据这些资料生成一份 PPT 大纲和初稿。"},
    {"生成报表", "帮我整理数据，生成一份可以发给老板的报表。"},
    {"整理文件", "帮我整理这个文件夹，把重复和过期文件列出来。"},
    {"分析表格", "帮我分析这个 Excel 表格，找出关键结论。"},
    {"检查项目", "帮我检查这个项目最近改动，并总结风险。"},
}};

// The share is cut to a whole number, then clamped. With 0.42, 220 and 340, a height of 701 gives
// 294, 400 gives 168 and so 220, and 1000 gives 420 and so 340.
int centreClampedShare(int windowHeight, double share, int low, int high)
{
    return std::clamp(int(windowHeight * share), low, high);
}

} // namespace

std::span<const CentrePromptChip> startCanvasPromptChips()
{
    return kCentrePromptChips;
}

int approvalPanelMaxHeight(int windowHeight)
{
    return centreClampedShare(windowHeight, 0.42, 220, 340);
}

int approvalDetailMaxHeight(int windowHeight)
{
    return centreClampedShare(windowHeight, 0.2, 96, 180);
}

// The double remainder brings a negative time into the period too. Were the period 900 ms, 450
// would give 1350 / 900 = 1 and so two dots, and -1 would wrap to 899 and give three.
int thinkingDotCount(std::chrono::milliseconds sinceStart)
{
    const auto period = kThinkingPeriod.count();
    const auto within = ((sinceStart.count() % period) + period) % period;
    return std::min<int>(3, int(3 * within / period) + 1);
}

ToviraCentreState::ToviraCentreState(Inputs inputs, QObject *parent)
    : QObject(parent)
    , m_inputs(std::move(inputs))
{
    if (m_inputs.source)
        m_subscription = m_inputs.source->addListener([this] { refresh(); });
    refresh();
}

ToviraCentreState::~ToviraCentreState() = default;

void ToviraCentreState::refresh()
{
    // These values stand when there is no source: the start canvas and no cards.
    bool startCanvas = true;
    bool thinking = false;
    QList<AgentApprovalItem> approvals;
    QList<ProjectBindingProposalItem> proposals;
    if (CentreChatSource *source = m_inputs.source.get()) {
        const QList<PushMessage> messages = source->timelineMessages();
        // Messages with another render target do not end the start canvas; typing does, even
        // before a chat message exists.
        const bool hasChat = std::any_of(messages.cbegin(), messages.cend(), [](const PushMessage &message) {
            return message.renderTarget == QLatin1String("chat");
        });
        thinking = source->pcTyping();
        startCanvas = !hasChat && !thinking;
        approvals = source->pendingApprovals();
        proposals = source->pendingBindingProposals();
    }
    // A decision whose card is gone needs no guard any more.
    for (auto it = m_deciding.begin(); it != m_deciding.end();) {
        const QString id = *it;
        const bool open = std::any_of(approvals.cbegin(), approvals.cend(),
                                      [&](const AgentApprovalItem &item) { return item.id == id; });
        it = open ? std::next(it) : m_deciding.erase(it);
    }
    for (auto it = m_answering.begin(); it != m_answering.end();) {
        const QString id = *it;
        const bool open = std::any_of(proposals.cbegin(), proposals.cend(),
                                      [&](const ProjectBindingProposalItem &item) { return item.id == id; });
        it = open ? std::next(it) : m_answering.erase(it);
    }
    // The marks are not compared here, so code that changes them has to emit changed itself.
    if (startCanvas == m_startCanvas && thinking == m_thinking && approvals == m_approvals && proposals == m_proposals)
        return;
    m_startCanvas = startCanvas;
    m_thinking = thinking;
    m_approvals = std::move(approvals);
    m_proposals = std::move(proposals);
    Q_EMIT changed();
}

std::optional<ProjectBindingProposalItem> ToviraCentreState::pendingProposal() const
{
    // Without a callback to take the answer, no proposal is offered at all.
    if (!m_inputs.answerProposal || m_proposals.isEmpty())
        return std::nullopt;
    return m_proposals.constFirst();
}

void ToviraCentreState::answerProposal(const ProjectBindingProposalItem &proposal, bool accepted)
{
    if (!m_inputs.source || !m_inputs.answerProposal || m_answering.contains(proposal.id))
        return;
    // Marked before the task starts, since the task may finish, and clear the mark, before
    // runAnswer returns.
    m_answering.insert(proposal.id);
    Q_EMIT changed();
    // Nobody waits for the answer; the task guards itself.
    (void)runAnswer(proposal, accepted);
}

QCoro::Task<void> ToviraCentreState::runAnswer(ProjectBindingProposalItem proposal, bool accepted)
{
    const LifetimeToken alive = m_lifetime.token();
    // A copy in the coroutine's own frame, so the callable outlives this object if that is
    // destroyed during the wait.
    const auto answer = m_inputs.answerProposal;
    std::exception_ptr failure;
    try {
        co_await answer(proposal, accepted);
    } catch (...) {
        failure = std::current_exception();
    }
    // The object may have been destroyed during the wait; then the outcome is dropped, as no
    // member may be touched.
    if (!alive)
        co_return;
    // Cleared on failure as well, so that a proposal still open can be answered again.
    m_answering.remove(proposal.id);
    if (failure) {
        const QString text = errorTextForm(failure);
        qWarning().noquote() << "[binding-proposal] answer failed:" << text;
        if (m_inputs.decisionFailed)
            m_inputs.decisionFailed(text);
    } else if (m_inputs.decisionTaken) {
        m_inputs.decisionTaken();
    }
    Q_EMIT changed();
}

void ToviraCentreState::decide(const AgentApprovalItem &item, bool approved)
{
    // The guard goes by id, so a refreshed copy of the same approval is held back too.
    if (!m_inputs.source || m_deciding.contains(item.id))
        return;
    m_deciding.insert(item.id);
    Q_EMIT changed();
    // Nobody waits for the decision; the task guards itself.
    (void)runDecision(item, approved);
}

QCoro::Task<void> ToviraCentreState::runDecision(AgentApprovalItem item, bool approved)
{
    const LifetimeToken alive = m_lifetime.token();
    // Used only to start the call: after the wait the source may be gone, so nothing below reads
    // this pointer.
    CentreChatSource *source = m_inputs.source.get();
    std::exception_ptr failure;
    try {
        co_await source->decideApproval(item, approved);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive)
        co_return;
    // Done before the callbacks and the signal, so that whoever reacts to them finds the item free
    // again.
    m_deciding.remove(item.id);
    if (failure) {
        const QString text = errorTextForm(failure);
        qWarning().noquote() << "[approval] decision failed:" << text;
        if (m_inputs.decisionFailed)
            m_inputs.decisionFailed(text);
    } else if (m_inputs.decisionTaken) {
        m_inputs.decisionTaken();
    }
    Q_EMIT changed();
}

void ToviraCentreState::pressPromptChip(int index, const ToviraLocalizations &l10n)
{
    // With five chips, indices 0 to 4 pass and 5 is ignored. The prompt's Chinese text goes
    // through the localizations before it is filled in.
    const auto chips = startCanvasPromptChips();
    if (index < 0 || index >= int(chips.size()) || !m_inputs.fillPrompt)
        return;
    m_inputs.fillPrompt(l10n.text(QString::fromUtf8(chips[size_t(index)].prompt)));
}
