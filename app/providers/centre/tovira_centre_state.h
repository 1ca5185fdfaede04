#pragma once

#include "core/broadcast.h"
#include "core/lifetime.h"
#include "l10n/tovira_localizations.h"
#include "models/agent_approval_item.h"
#include "models/project_binding_proposal_item.h"
#include "providers/centre/centre_chat_source.h"

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>

// One chip of the start canvas: its label and its prompt are localisation
// keys; the prompt goes into the composer in the user's language.
struct CentrePromptChip {
    const char *labelKey;
    const char *prompt;
};
std::span<const CentrePromptChip> startCanvasPromptChips();

// The approval panel is at most 0.42 of the window's height, kept between
// 220 and 340 px; a card's detail box at most 0.2 of it, kept between 96 and
// 180 px.
int approvalPanelMaxHeight(int windowHeight);
int approvalDetailMaxHeight(int windowHeight);

// The thinking indicator's dots at a time since it started: one in the first
// third of each 900 ms period, two in the second, three in the last.
int thinkingDotCount(std::chrono::milliseconds sinceStart);
inline constexpr std::chrono::milliseconds kThinkingPeriod{900};

// The centre column's state: whether it shows the start canvas or the
// thread, the thinking indicator below the newest message, and the selected
// session's open approvals with the decisions on their way to the cloud.
// Holds no widget; the column draws it and calls back into it.
class ToviraCentreState : public QObject {
    Q_OBJECT

public:
    struct Inputs {
        // The selected session's chat state (centreSourceFor), none while
        // no session is selected.
        std::unique_ptr<CentreChatSource> source;
        // Puts a prompt into the composer (making sure a session exists);
        // never sends.
        std::function<void(const QString &prompt)> fillPrompt;
        // Told when a decision could not reach the cloud; the card stays
        // and can be answered again.
        std::function<void(const QString &error)> decisionFailed;
        // Told when the cloud took a decision: a failure told before is
        // over.
        std::function<void()> decisionTaken;
        // The user's answer to the agent's proposal to bind the session to
        // a folder: accepted binds the session to it, then the cloud is
        // told either way. Throws when that fails (told as a decision is).
        std::function<QCoro::Task<void>(ProjectBindingProposalItem, bool accepted)> answerProposal;
    };

    explicit ToviraCentreState(Inputs inputs, QObject *parent = nullptr);
    ~ToviraCentreState() override;

    bool hasSession() const { return m_inputs.source != nullptr; }
    // No session, or nothing said in its chat yet and its agent idle.
    bool showsStartCanvas() const { return m_startCanvas; }
    // The agent works on a turn: the indicator stands below the newest
    // message.
    bool showsThinking() const { return m_thinking; }
    const QList<AgentApprovalItem> &pendingApprovals() const { return m_approvals; }

    // A decision runs at a time per approval: both of its buttons are off
    // until the cloud answered, so a double click cannot post two, possibly
    // opposite, decisions. After a failure they are on again.
    bool isDeciding(const QString &approvalId) const { return m_deciding.contains(approvalId); }
    void decide(const AgentApprovalItem &item, bool approved);

    // The newest pending proposal to bind the session to a folder.
    std::optional<ProjectBindingProposalItem> pendingProposal() const;
    // One answer at a time per proposal, as for decisions.
    bool isAnswering(const QString &proposalId) const { return m_answering.contains(proposalId); }
    void answerProposal(const ProjectBindingProposalItem &proposal, bool accepted);

    void pressPromptChip(int index, const ToviraLocalizations &l10n);

Q_SIGNALS:
    void changed();

private:
    void refresh();
    QCoro::Task<void> runDecision(AgentApprovalItem item, bool approved);
    QCoro::Task<void> runAnswer(ProjectBindingProposalItem proposal, bool accepted);

    Inputs m_inputs;
    BroadcastSubscription m_subscription;
    bool m_startCanvas = true;
    bool m_thinking = false;
    QList<AgentApprovalItem> m_approvals;
    QSet<QString> m_deciding;
    QList<ProjectBindingProposalItem> m_proposals;
    QSet<QString> m_answering;
    Lifetime m_lifetime;
};
