/*
 * Keeps one composer and its notes in place while the part above them is rebuilt for the selected
 * session. A workspace change reaches followSelection, which moves the working subscription to
 * that session's MessageProvider and hands the provider, or null, to placeCentre; there the state,
 * the thread pane and the column are made and swapped into the top slot of the layout. The editing
 * banner and the error line follow their own signals and meet in refreshNotes, which shows or
 * hides their common holder. Reading positions are carried from one rebuild to the next in
 * m_readingPlaces, keyed by session id.
 */
#include "screens/shell/shell_centre_column.h"

#include "l10n/tovira_localizations_context.h"
#include "providers/centre/tovira_centre_state.h"
#include "providers/chat/message_provider.h"
#include "providers/composer/composer_hooks.h"
#include "providers/composer/tovira_composer_state.h"
#include "providers/shell/tovira_shell_kernels.h"
#include "providers/shell/tovira_shell_screen_state.h"
#include "screens/centre/tovira_centre_column.h"
#include "screens/composer/composer_inline_error.h"
#include "screens/composer/desktop_editing_banner.h"
#include "screens/composer/tovira_composer_view.h"
#include "screens/thread/thread_view.h"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QVBoxLayout>

#include <memory>

namespace {

// Both the composer's maximum width and its stretch factor against two side stretches of 1. In a
// column 1232 wide the margins leave 1200, the box stops at 860 and each side gets 170; at 800
// wide the box takes about 766 of the 768 left.
constexpr int kCentreComposerWidth = 860;

} // namespace

ShellCentreColumn::ShellCentreColumn(QWidget *parent, ToviraShellScreenState &shell, ToviraComposerState &composer,
                                     const ToviraLocalizationsContext &l10n, Clock &clock, ThreadFactory makeThread,
                                     ToviraComposerView::Joins composerJoins)
    : QWidget(parent)
    , m_shell(shell)
    , m_state(composer)
    , m_l10n(l10n)
    , m_clock(clock)
    , m_makeThread(std::move(makeThread))
{
    setObjectName(QStringLiteral("agent_center"));
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 16);
    m_layout->setSpacing(6);

    // The selected session's column goes at the top (followSelection), and
    // ends with the notes over the composer (the editing banner and the
    // inline error line), which stay, handed from one session's column to
    // the next, and the session's approvals.
    m_notes = new QWidget(this);
    m_notes->setObjectName(QStringLiteral("agent_center_notes"));
    auto *notes = new QVBoxLayout(m_notes);
    notes->setContentsMargins(0, 0, 0, 0);
    notes->setSpacing(6);
    m_banner = new DesktopEditingBanner(m_notes, l10n, [this] { m_state.sender().cancelEditMessage(); });
    notes->addWidget(m_banner);
    m_error = new ComposerInlineError(m_notes, l10n, [this] { m_shell.showInlineError(QString()); });
    notes->addWidget(m_error);
    auto *lower = new QHBoxLayout;
    lower->setContentsMargins(16, 0, 16, 0);
    lower->setSpacing(0);
    m_composer = new ToviraComposerView(this, l10n, composer, std::move(composerJoins));
    m_composer->setMaximumWidth(kCentreComposerWidth);
    m_composer->setMinimumWidth(360);
    // The box takes the width up to its maximum; what is left over lies
    // evenly on both sides, so the box stands centred under a wide thread.
    lower->addStretch(1);
    lower->addWidget(m_composer, kCentreComposerWidth);
    lower->addStretch(1);
    m_layout->addLayout(lower);

    connect(&shell.workspace(), &ToviraShellWorkspace::changed, this, &ShellCentreColumn::followSelection);
    connect(&shell.kernels(), &ToviraShellKernels::inlineErrorChanged, this, &ShellCentreColumn::refreshInlineError);
    connect(&composer.sender(), &ToviraComposerSend::changed, this, &ShellCentreColumn::refreshEditing);
    // The signals tell of later changes, so the present state is read once here. The composer,
    // banner and error line must exist by now, since these three calls use them.
    followSelection();
    refreshEditing();
    refreshInlineError();
}

ShellCentreColumn::~ShellCentreColumn() = default;

ToviraCentreColumn *ShellCentreColumn::centre() const
{
    return m_centre;
}

ThreadView *ShellCentreColumn::thread() const
{
    return m_pane ? m_pane->threadView() : nullptr;
}

// A call for a session other than the selected one is dropped: with B selected, a call for A
// leaves B's thread where its reader has it.
void ShellCentreColumn::followLatest(const QString &sessionId)
{
    if (ThreadView *view = thread(); view && sessionId == m_threadSession)
        view->followLatest(true);
}

void ShellCentreColumn::followSelection()
{
    const QString selected = m_shell.workspace().selectedSessionId();
    // With a session selected, a missing pane counts as out of date, so the next workspace change
    // builds the column again; with none selected, no pane is expected.
    if (m_centre && selected == m_threadSession && (m_pane || selected.isEmpty()))
        return;
    // Cancelled even when nothing is selected next, so that the session left behind no longer
    // switches the composer's working state.
    m_working.cancel();
    m_threadSession = selected;
    MessageProvider *provider = nullptr;
    if (!selected.isEmpty() && !m_shell.isDisposed()) {
        provider = &m_shell.providerFor(selected);
        m_working = provider->workingNotifier().listen([this](const bool &working) { m_composer->setWorking(working); });
        m_composer->setWorking(provider->pcTyping());
    } else {
        m_composer->setWorking(false);
    }
    placeCentre(provider);
}

void ShellCentreColumn::placeCentre(MessageProvider *provider)
{
    ToviraCentreState::Inputs inputs;
    if (provider)
        inputs.source = centreSourceFor(*provider);
    ToviraComposerState *composer = &m_state;
    inputs.fillPrompt = [composer](const QString &prompt) {
        startComposerDetached(LifetimeToken(), ComposerHooks{}, QStringLiteral("fill_prompt_failed"),
                              composer->sender().fillPrompt(prompt));
    };
    ToviraShellScreenState *shell = &m_shell;
    // The error line tells of a decision that failed until one is taken,
    // unless something else has been told there since.
    auto failure = std::make_shared<QString>();
    inputs.decisionFailed = [shell, failure](const QString &error) {
        *failure = error.trimmed();
        shell->showInlineError(error);
    };
    // If a decision failed with "x" and the line has since changed to "y", the texts differ and
    // "y" stays; if it still shows "x", it is cleared. Both callbacks share the remembered text
    // through the shared pointer.
    inputs.decisionTaken = [shell, failure] {
        if (!failure->isEmpty() && shell->kernels().inlineError() == *failure)
            shell->showInlineError(QString());
        failure->clear();
    };
    if (provider) {
        // Copied, so that an answer goes to the session the proposal was shown for even if the
        // selection has moved on.
        const QString sessionId = m_threadSession;
        inputs.answerProposal = [shell, sessionId](ProjectBindingProposalItem proposal, bool accepted) {
            return shell->answerBindingProposal(sessionId, std::move(proposal), accepted);
        };
    }
    auto *state = new ToviraCentreState(std::move(inputs));
    // Must run before m_pane and m_paneSession are overwritten below, while they still describe
    // the old thread. Going from A to B and back to A stores A's place on the first move and
    // restores it on the second.
    if (ThreadView *leaving = thread(); leaving && !m_paneSession.isEmpty())
        m_readingPlaces.insert(m_paneSession, leaving->readingPlace());
    m_pane = provider ? m_makeThread(*provider, nullptr) : nullptr;
    m_paneSession = provider ? m_threadSession : QString();
    if (ThreadView *arriving = thread(); arriving && m_readingPlaces.contains(m_paneSession))
        arriving->restoreReadingPlace(m_readingPlaces.value(m_paneSession));
    auto *column = new ToviraCentreColumn(*state, m_pane, m_notes, nullptr, m_l10n, m_clock, this);
    // The state is the column's last child: its widgets, which reach it, go
    // before it.
    state->setParent(column);
    column->layout()->setContentsMargins(0, 0, 0, 0);
    if (QWidget *previous = m_centre) {
        m_layout->replaceWidget(previous, column);
        previous->hide();
        // Deleted later and not at once, since the change of selection may have come from a widget
        // inside this column. By now the notes have been passed to the new column.
        previous->deleteLater();
    } else {
        m_layout->insertWidget(0, column, 1);
    }
    m_centre = column;
}

void ShellCentreColumn::refreshEditing()
{
    const std::optional<PushMessage> &editing = m_state.sender().editingMessage();
    if (editing)
        m_banner->setMessage(*editing);
    m_banner->setVisible(editing.has_value());
    refreshNotes();
}

// Asks isHidden and not isVisible: a child of a hidden holder is not visible whatever its own
// setting, so with isVisible the holder could not come back once hidden.
void ShellCentreColumn::refreshNotes()
{
    // Without a note the holder takes no room (and no spacing) above the
    // approvals.
    m_notes->setVisible(!m_banner->isHidden() || !m_error->isHidden());
}

void ShellCentreColumn::refreshInlineError()
{
    const QString stored = m_shell.kernels().inlineError();
    // The kernels keep the untranslated text and it is translated only for display, so placeCentre
    // can compare the stored text with a failure it remembers.
    m_error->setText(stored.trimmed().isEmpty() ? QString() : m_l10n.tr(stored));
    refreshNotes();
}
