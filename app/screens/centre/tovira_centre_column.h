#pragma once

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

class Clock;
class PendingApprovalPanel;
class QVBoxLayout;
class StartCanvas;
class ToviraCentreState;
class ToviraLocalizationsContext;
class WorkingThinkingIndicator;

// The main screen's centre column, top to bottom: the selected session's
// thread (or the start canvas while nothing was said), the thinking
// indicator while its agent works, the notes above the composer (the banner
// of a message being edited and the inline error line), the agent's proposal
// to bind the session to a folder, the panel of its open approvals, and the
// composer.
//
// It builds neither the thread nor the composer: its maker hands both in,
// with the state that decides what shows. To place it, the main screen makes
// a ToviraCentreState from the selected session's chat state
// (centreSourceFor(provider), none without a selection) and the composer's
// fill-prompt action, and passes the thread pane (ActiveThreadPane, none
// without a selection) and the composer view:
//
//     ToviraCentreState::Inputs inputs;
//     inputs.source = centreSourceFor(provider);     // provider outlives it
//     inputs.fillPrompt = fillPrompt;
//     auto *state = new ToviraCentreState(std::move(inputs), owner);
//     auto *column = new ToviraCentreColumn(*state, threadPane, notes, composerView, l10n, clock);
//     screen.setCentreWidget(column);
//
// The column takes the widgets as its children (the notes may be none); the
// state, the localization and the clock must outlive it.
class ToviraCentreColumn final : public QWidget {
    Q_OBJECT

public:
    ToviraCentreColumn(ToviraCentreState &state, QWidget *threadPane, QWidget *notes, QWidget *composer,
                       const ToviraLocalizationsContext &l10n, Clock &clock, QWidget *parent = nullptr);

    StartCanvas *startCanvas() const { return m_canvas; }
    WorkingThinkingIndicator *thinkingIndicator() const { return m_thinking; }
    PendingApprovalPanel *approvalPanel() const { return m_approvals; }
    QWidget *threadPane() const { return m_thread; }
    QWidget *composer() const { return m_composer; }

protected:
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void refresh();
    void applyWindowHeight();

    ToviraCentreState &m_state;
    QPointer<QWidget> m_thread;
    QPointer<QWidget> m_composer;
    StartCanvas *m_canvas = nullptr;
    WorkingThinkingIndicator *m_thinking = nullptr;
    PendingApprovalPanel *m_approvals = nullptr;
};
