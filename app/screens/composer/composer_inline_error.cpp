/*
 * Shows an error text beside an icon-only close button and takes no space while that text is
 * blank. A click on the button hides nothing by itself: it only runs the dismiss callback, and the
 * row disappears once setText() receives a blank text.
 */
#include "screens/composer/composer_inline_error.h"

#include "l10n/tovira_localizations_context.h"
#include "theme/tovira_desktop_theme.h"
#include "theme/tovira_icons.h"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QToolButton>

ComposerInlineError::ComposerInlineError(QWidget *parent, const ToviraLocalizationsContext &l10n,
                                         std::function<void()> onDismiss)
    : QFrame(parent)
    , m_onDismiss(std::move(onDismiss))
{
    Q_ASSERT(m_onDismiss);
    setObjectName(QStringLiteral("ComposerInlineError"));
    setMaximumWidth(kMaxWidth);
    const ToviraDesktopTheme &theme = ToviraDesktopTheme::light();
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(10, 2, 4, 2);
    m_label = new QLabel(this);
    m_label->setWordWrap(true);
    m_label->setStyleSheet(QStringLiteral("color: %1;").arg(theme.colors.error.name()));
    layout->addWidget(m_label, 1);
    auto *close = new QToolButton(this);
    close->setAutoRaise(true);
    close->setIcon(toviraGlyph(QStringLiteral("x"), theme.colors.error));
    close->setToolTip(l10n.tr(QStringLiteral("关闭")));
    close->setAccessibleName(close->toolTip());
    connect(close, &QToolButton::clicked, this, [this] { m_onDismiss(); });
    layout->addWidget(close);
    // Hidden explicitly, so that showing the parent does not reveal an empty row before the first
    // setText().
    setVisible(false);
}

void ComposerInlineError::setText(const QString &text)
{
    m_label->setText(text);
    // Text of nothing but spaces hides the row too, though text() still returns it untrimmed.
    setVisible(!text.trimmed().isEmpty());
}

QString ComposerInlineError::text() const
{
    return m_label->text();
}
