/*
 * Turns one round button into either a send or a stop control. setActionState() sets the face and
 * whether it can be pressed, and a click reads the state stored there to pick the signal.
 */
#include "screens/composer/composer_send_button.h"

#include "l10n/tovira_localizations_context.h"
#include "theme/tovira_desktop_theme.h"
#include "theme/tovira_icons.h"

ComposerSendButton::ComposerSendButton(QWidget *parent, const ToviraLocalizationsContext &l10n)
    : QToolButton(parent)
    , m_l10n(l10n)
{
    setObjectName(QStringLiteral("composer-send-button"));
    setFixedSize(kSize, kSize);
    setIconSize(QSize(18, 18));
    setCursor(Qt::PointingHandCursor);
    const ToviraDesktopTheme &theme = ToviraDesktopTheme::light();
    // The first arg() fills %1 and %2, the second fills %3 with 36 / 2 = 18: a radius of half the
    // side makes the square a circle.
    setStyleSheet(QStringLiteral("#composer-send-button { background: %1; border: none; border-radius: %3px; }"
                                 "#composer-send-button:disabled { background: %2; }")
                      .arg(theme.filledButton.background.name(), theme.filledButton.disabledBackground.name())
                      .arg(kSize / 2));
    connect(this, &QToolButton::clicked, this, [this] {
        if (m_state == ComposerActionState::working)
            Q_EMIT stopClicked();
        else
            Q_EMIT sendClicked();
    });
    setActionState(ComposerActionState::idle, false);
}

void ComposerSendButton::setActionState(ComposerActionState state, bool canSubmit)
{
    const bool stop = state == ComposerActionState::working;
    const bool enabled = stop || canSubmit;
    if (m_applied && state == m_state && isEnabled() == enabled)
        return;
    // The constructor's first call passes idle, which m_state already holds, so without m_applied
    // no icon or tooltip would be set. Later only a change into or out of working swaps them.
    const bool faceChanged = !m_applied || (m_state == ComposerActionState::working) != stop;
    m_applied = true;
    m_state = state;
    setEnabled(enabled);
    if (faceChanged) {
        const ToviraDesktopTheme &theme = ToviraDesktopTheme::light();
        setIcon(toviraGlyph(stop ? QStringLiteral("square") : QStringLiteral("arrow-up"),
                            theme.filledButton.foreground));
        const QString tip = m_l10n.tr(stop ? QStringLiteral("停止") : QStringLiteral("发送"));
        setToolTip(tip);
        setAccessibleName(tip);
    }
}
