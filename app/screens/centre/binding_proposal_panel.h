#pragma once

#include "models/project_binding_proposal_item.h"

#include <QtWidgets/QFrame>

class QLabel;
class QPushButton;
class ToviraCentreState;
class ToviraLocalizationsContext;

// The agent's newest proposal to bind the selected session to a folder of
// this computer, above the composer: the folder's name and path, and the
// buttons that bind the session to it or decline, both off while the answer
// is on its way. Hidden while there is none.
class BindingProposalPanel final : public QFrame {
    Q_OBJECT

public:
    BindingProposalPanel(const ToviraLocalizationsContext &l10n, ToviraCentreState &state, QWidget *parent = nullptr);

    QPushButton *acceptButton() const { return m_accept; }
    QPushButton *declineButton() const { return m_decline; }

private:
    void refresh();

    const ToviraLocalizationsContext &m_l10n;
    ToviraCentreState &m_state;
    ProjectBindingProposalItem m_shown;
    QLabel *m_title = nullptr;
    QLabel *m_path = nullptr;
    QPushButton *m_decline = nullptr;
    QPushButton *m_accept = nullptr;
};
