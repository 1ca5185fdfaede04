#pragma once

#include "providers/composer/composer_action_state.h"

#include <QtWidgets/QToolButton>

class ToviraLocalizationsContext;

// The composer's round button: an upward arrow that sends, or a square that
// stops the session's work while the composer is empty and the session
// works.
class ComposerSendButton final : public QToolButton {
    Q_OBJECT

public:
    static constexpr int kSize = 36;

    ComposerSendButton(QWidget *parent, const ToviraLocalizationsContext &l10n);

    ComposerActionState actionState() const { return m_state; }
    // enabled only counts for the send face; stop is always enabled.
    void setActionState(ComposerActionState state, bool canSubmit);

Q_SIGNALS:
    void sendClicked();
    void stopClicked();

private:
    const ToviraLocalizationsContext &m_l10n;
    ComposerActionState m_state = ComposerActionState::idle;
    bool m_applied = false;
};
