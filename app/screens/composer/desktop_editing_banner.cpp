/*
 * Shows a one-line, elided preview of a message being edited beside a cancel button. setMessage
 * turns the message into one full sentence and keeps it in m_full; elide cuts that sentence to the
 * label's current width and runs again on each resize. The cancel button only calls the owner's
 * callback, so taking the banner away is left to the owner.
 */
#include "screens/composer/desktop_editing_banner.h"

#include "l10n/tovira_localizations_context.h"
#include "models/push_message.h"
#include "theme/tovira_desktop_theme.h"
#include "theme/tovira_icons.h"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QToolButton>

DesktopEditingBanner::DesktopEditingBanner(QWidget *parent, const ToviraLocalizationsContext &l10n,
                                           std::function<void()> onCancel)
    : QFrame(parent)
    , m_l10n(l10n)
    , m_onCancel(std::move(onCancel))
{
    Q_ASSERT(m_onCancel);
    setObjectName(QStringLiteral("DesktopEditingBanner"));
    setMaximumWidth(kMaxWidth);
    const ToviraDesktopTheme &theme = ToviraDesktopTheme::light();
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(10, 4, 4, 4);
    auto *icon = new QLabel(this);
    icon->setPixmap(toviraGlyphPixmap(QStringLiteral("pencil"), 14, theme.mutedText));
    layout->addWidget(icon);
    m_label = new QLabel(this);
    m_label->setObjectName(QStringLiteral("editing-banner-text"));
    // Ignored keeps a long text from asking for its own width; the label takes whatever the
    // stretch gives it.
    m_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    layout->addWidget(m_label, 1);
    m_close = new QToolButton(this);
    m_close->setAutoRaise(true);
    m_close->setIcon(toviraGlyph(QStringLiteral("x"), theme.mutedText));
    m_close->setToolTip(l10n.tr(QStringLiteral("取消编辑")));
    m_close->setAccessibleName(m_close->toolTip());
    connect(m_close, &QToolButton::clicked, this, [this] { m_onCancel(); });
    layout->addWidget(m_close);
}

QString DesktopEditingBanner::previewOf(const PushMessage &message)
{
    QString text = message.displayText();
    // The pair goes first: "a\r\nb" becomes "a b", while replacing the single characters first
    // would leave two spaces.
    text.replace(QLatin1String("\r\n"), QLatin1String(" "));
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    text.replace(QLatin1Char('\r'), QLatin1Char(' '));
    return text.trimmed();
}

void DesktopEditingBanner::setMessage(const PushMessage &message)
{
    const QString preview = previewOf(message);
    // A text of blanks alone trims to empty and gets the sentence without a preview.
    m_full = preview.isEmpty() ? m_l10n.tr(QStringLiteral("正在编辑消息"))
                               : m_l10n.tr(QStringLiteral("正在编辑：{preview}"), {{QStringLiteral("preview"), preview}});
    elide();
}

QString DesktopEditingBanner::text() const
{
    return m_full;
}

void DesktopEditingBanner::resizeEvent(QResizeEvent *event)
{
    QFrame::resizeEvent(event);
    elide();
}

void DesktopEditingBanner::elide()
{
    // Cutting m_full, not the label's text, brings words back when the banner widens. A label
    // narrower than 40 pixels is treated as 40 wide.
    m_label->setText(m_label->fontMetrics().elidedText(m_full, Qt::ElideRight, std::max(40, m_label->width())));
}
