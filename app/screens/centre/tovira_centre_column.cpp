/*
 * Stacks the centre column's parts and lets the state decide which of them show. Each state change
 * runs refresh, which swaps canvas and thread and sets the indicator and the approvals; resize and
 * show events pass the window's height down to the approval panel.
 */
#include "screens/centre/tovira_centre_column.h"

#include "l10n/tovira_localizations_context.h"
#include "providers/centre/tovira_centre_state.h"
#include "screens/centre/binding_proposal_panel.h"
#include "screens/centre/pending_approval_panel.h"
#include "screens/centre/start_canvas.h"
#include "screens/centre/working_thinking_indicator.h"

#include <QtWidgets/QVBoxLayout>

namespace {

constexpr int kCentreColumnPadding = 16;

} // namespace

ToviraCentreColumn::ToviraCentreColumn(ToviraCentreState &state, QWidget *threadPane, QWidget *notes,
                                       QWidget *composer, const ToviraLocalizationsContext &l10n, Clock &clock,
                                       QWidget *parent)
    : QWidget(parent)
    , m_state(state)
    , m_thread(threadPane)
    , m_composer(composer)
{
    setObjectName(QStringLiteral("agent_center"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, kCentreColumnPadding);
    layout->setSpacing(8);

    // The localizations are asked for at the press, so they are what the context holds then.
    m_canvas = new StartCanvas(
        l10n, [this, texts = &l10n](int index) { m_state.pressPromptChip(index, texts->localizations()); }, this);
    // Canvas and thread share stretch 1, but refresh shows one at a time, so that one gets the
    // spare height.
    layout->addWidget(m_canvas, 1);
    if (m_thread)
        layout->addWidget(m_thread, 1);
    m_thinking = new WorkingThinkingIndicator(clock, this);
    layout->addWidget(m_thinking, 0, Qt::AlignLeft);

    auto *lower = new QVBoxLayout;
    lower->setContentsMargins(kCentreColumnPadding, 0, kCentreColumnPadding, 0);
    lower->setSpacing(8);
    if (notes)
        lower->addWidget(notes);
    lower->addWidget(new BindingProposalPanel(l10n, state, this));
    m_approvals = new PendingApprovalPanel(l10n, state, this);
    lower->addWidget(m_approvals);
    if (m_composer)
        lower->addWidget(m_composer);
    layout->addLayout(lower);

    // Connected after the approval panel made its own connection; Qt runs slots in that order, so
    // the visibility set here, which also asks for a session, overrides the panel's.
    connect(&state, &ToviraCentreState::changed, this, &ToviraCentreColumn::refresh);
    refresh();
}

// m_thread turns null if the pane is deleted elsewhere; the next refresh then falls back to the
// canvas.
void ToviraCentreColumn::refresh()
{
    // Without a thread pane there is nothing but the canvas to show.
    const bool canvas = !m_thread || m_state.showsStartCanvas();
    m_canvas->setVisible(canvas);
    if (m_thread)
        m_thread->setVisible(!canvas);
    m_thinking->setVisible(!canvas && m_state.showsThinking());
    m_approvals->setVisible(m_state.hasSession() && !m_state.pendingApprovals().isEmpty());
}

void ToviraCentreColumn::applyWindowHeight()
{
    m_approvals->setWindowHeight(window()->height());
}

void ToviraCentreColumn::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    applyWindowHeight();
}

// The column can be resized before it sits in its final window, so the height is read again on
// show.
void ToviraCentreColumn::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    applyWindowHeight();
}
