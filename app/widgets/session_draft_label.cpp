/*
 * Styles a plain one-line label once in its constructor and sets its text again on each locale
 * change. The localizations object is held by reference, so it must outlive the label.
 */
#include "widgets/session_draft_label.h"

#include "l10n/tovira_localizations_context.h"
#include "theme/tovira_desktop_theme.h"

SessionDraftLabel::SessionDraftLabel(const ToviraLocalizationsContext &l10n, const ToviraDesktopTheme &theme,
                                     std::optional<QColor> colour, QWidget *parent)
    : QLabel(parent)
    , m_l10n(l10n)
    , m_colour(colour.value_or(theme.colors.error))
{
    setFont(theme.font({.size = 10.5, .weight = 500, .lineHeight = std::nullopt, .colour = m_colour}));
    QPalette palette = this->palette();
    palette.setColor(QPalette::WindowText, m_colour);
    setPalette(palette);
    setWordWrap(false);
    setTextFormat(Qt::PlainText);
    // Sets the first text, since the signal reports only later changes.
    retranslate();
    connect(&l10n, &ToviraLocalizationsContext::localeChanged, this, &SessionDraftLabel::retranslate);
}

void SessionDraftLabel::retranslate()
{
    setText(m_l10n.tr(QStringLiteral("草稿")));
}
