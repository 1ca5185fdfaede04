/*
 * Shows the pending binding proposal and hands the user's answer to the centre state. The
 * constructor builds the widgets without texts; refresh fills them in, once at the end of
 * construction and again on every state or language change. The buttons answer m_shown, the copy
 * refresh last put on screen, so a click refers to the proposal the user was reading.
 */
#include "screens/centre/binding_proposal_panel.h"

#include "l10n/tovira_localizations_context.h"
#include "providers/centre/tovira_centre_state.h"
#include "theme/tovira_button_kind.h"
#include "theme/tovira_desktop_theme.h"

#include <QtCore/QDir>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

namespace {

constexpr int kProposalPadding = 12;

} // namespace

BindingProposalPanel::BindingProposalPanel(const ToviraLocalizationsContext &l10n, ToviraCentreState &state,
                                           QWidget *parent)
    : QFrame(parent)
    , m_l10n(l10n)
    , m_state(state)
{
    setObjectName(QStringLiteral("binding_proposal_panel"));
    const ToviraDesktopTheme &theme = ToviraDesktopTheme::light();
    setAttribute(Qt::WA_StyledBackground);
    // The selector names this class, because QLabel derives from QFrame and a plain QFrame rule
    // would draw the border around the labels as well.
    setStyleSheet(QStringLiteral("BindingProposalPanel { background: %1; border: 1px solid %2; border-radius: 10px; }")
                      .arg(theme.colors.surfaceContainerLowest.name(), theme.colors.outlineVariant.name()));
    // The height hint is also the maximum, so spare height in the surrounding layout goes to its
    // other widgets.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(kProposalPadding, kProposalPadding, kProposalPadding, kProposalPadding);
    layout->setSpacing(6);
    m_title = new QLabel(this);
    m_title->setObjectName(QStringLiteral("binding_proposal_title"));
    m_title->setWordWrap(true);
    ToviraTextStyle titleStyle = theme.text.bodyMedium;
    titleStyle.weight = 600;
    m_title->setFont(theme.font(titleStyle));
    layout->addWidget(m_title);
    m_path = new QLabel(this);
    m_path->setObjectName(QStringLiteral("binding_proposal_path"));
    m_path->setWordWrap(true);
    m_path->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_path->setFont(theme.font(theme.text.bodySmall));
    QPalette muted = m_path->palette();
    muted.setColor(QPalette::WindowText, theme.mutedText);
    m_path->setPalette(muted);
    layout->addWidget(m_path);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    m_decline = new QPushButton(this);
    m_decline->setObjectName(QStringLiteral("binding_proposal_decline"));
    setToviraButtonKind(m_decline, ToviraButtonKind::outlined);
    m_accept = new QPushButton(this);
    m_accept->setObjectName(QStringLiteral("binding_proposal_accept"));
    setToviraButtonKind(m_accept, ToviraButtonKind::filled);
    buttons->addWidget(m_decline);
    buttons->addWidget(m_accept);
    layout->addLayout(buttons);

    // m_shown is read at the click, not when connecting, so one connection serves every later
    // proposal.
    connect(m_decline, &QPushButton::clicked, this, [this] { m_state.answerProposal(m_shown, false); });
    connect(m_accept, &QPushButton::clicked, this, [this] { m_state.answerProposal(m_shown, true); });
    connect(&state, &ToviraCentreState::changed, this, &BindingProposalPanel::refresh);
    connect(&l10n, &ToviraLocalizationsContext::localeChanged, this, &BindingProposalPanel::refresh);
    refresh();
}

void BindingProposalPanel::refresh()
{
    const std::optional<ProjectBindingProposalItem> proposal = m_state.pendingProposal();
    // When the proposal has gone, the panel hides and keeps its old texts and m_shown; the next
    // proposal overwrites them before they can be seen.
    setVisible(proposal.has_value());
    if (!proposal)
        return;
    m_shown = *proposal;
    m_title->setText(m_l10n.tr(QStringLiteral("智能体建议把此会话绑定到本机项目「{name}」"),
                               {{QStringLiteral("name"), proposal->projectName}}));
    // Only the label gets the platform's separators, so on Windows "C:/work/app" reads
    // "C:\work\app". The path in m_shown stays as it came.
    m_path->setText(QDir::toNativeSeparators(proposal->projectPath));
    m_decline->setText(m_l10n.tr(QStringLiteral("不绑定")));
    m_accept->setText(m_l10n.tr(QStringLiteral("绑定此文件夹")));
    // Worked out on each refresh, so the buttons come back on if the answer is over and the same
    // proposal is still pending.
    const bool answering = m_state.isAnswering(proposal->id);
    m_decline->setEnabled(!answering);
    m_accept->setEnabled(!answering);
}
