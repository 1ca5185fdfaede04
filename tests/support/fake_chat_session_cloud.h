/*
 * Answers come from the public fields the test fills. Deciding and sending leave those fields
 * alone, so a test that expects an item to vanish after a decision must change the list itself.
 * Calls are noted before any wait or throw, so held and failed ones show up in `calls` too.
 */
#pragma once

#include "core/completer.h"
#include "core/errors.h"
#include "providers/chat/chat_session_cloud.h"

#include <QtCore/QStringList>

// The chat state's cloud routes answered from memory at once; every call is
// recorded.
class FakeChatSessionCloud final : public ChatSessionCloud {
public:
    QList<AgentApprovalItem> approvals;
    std::optional<ComputerControlRunState> run;
    QList<ProjectBindingProposalItem> proposals;
    qint64 profileRevision = 1;
    QStringList calls;
    // Holds the answers of list reads (taken when asked) until completed.
    std::optional<Completer<void>> listsHeld;

    QCoro::Task<QList<AgentApprovalItem>> listAgentApprovals(QString) override
    {
        calls.push_back(QStringLiteral("listAgentApprovals"));
        // Copied before the wait, so changing the list while the read is held does not alter this
        // answer.
        const QList<AgentApprovalItem> answer = approvals;
        // Awaits a copy kept by the coroutine, so the test may reset `listsHeld` while a read is
        // still waiting.
        if (listsHeld)
            co_await Completer<void>(*listsHeld);
        co_return answer;
    }
    QCoro::Task<void> decideAgentApproval(QString approvalId, bool approved) override
    {
        // The flag prints as a number: approving a1 records "decideAgentApproval a1 1".
        calls.push_back(QStringLiteral("decideAgentApproval %1 %2").arg(approvalId).arg(approved));
        co_return;
    }
    QCoro::Task<std::optional<ComputerControlRunState>> getComputerControlState(QString) override
    {
        calls.push_back(QStringLiteral("getComputerControlState"));
        const std::optional<ComputerControlRunState> answer = run;
        co_return answer;
    }
    QCoro::Task<ComputerControlRunState> sendComputerControlAction(QString action, QString runId) override
    {
        calls.push_back(QStringLiteral("sendComputerControlAction %1 %2").arg(action, runId));
        // Without a run there is no state to answer with, so the awaiting caller gets the error;
        // the action itself does not alter `run`.
        if (!run)
            throw FormatError(QStringLiteral("computer control response is incomplete"));
        const ComputerControlRunState answer = *run;
        co_return answer;
    }
    QCoro::Task<QList<ProjectBindingProposalItem>> listProjectBindingProposals(QString) override
    {
        calls.push_back(QStringLiteral("listProjectBindingProposals"));
        const QList<ProjectBindingProposalItem> answer = proposals;
        if (listsHeld)
            co_await Completer<void>(*listsHeld);
        co_return answer;
    }
    QCoro::Task<void> decideProjectBindingProposal(QString sessionId, QString proposalId, bool accepted) override
    {
        // The verdict is spelled out here: "decideProjectBindingProposal s1 p1 accepted".
        calls.push_back(QStringLiteral("decideProjectBindingProposal %1 %2 %3")
                            .arg(sessionId, proposalId, accepted ? QStringLiteral("accepted") : QStringLiteral("declined")));
        co_return;
    }
    QCoro::Task<qint64> sessionAgentProfileRevision(QString) override
    {
        calls.push_back(QStringLiteral("sessionAgentProfileRevision"));
        co_return profileRevision;
    }
};
