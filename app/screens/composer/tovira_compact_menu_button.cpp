/*
 * Opens a small menu above the button and hands the chosen entry's value to a callback. Every
 * opening builds the menu from m_entries, so changed texts need no update in place. The menu
 * deletes itself on closing, and the QPointer m_menu then turns null; while it is set, a click
 * closes instead of opening.
 */
#include "screens/composer/tovira_compact_menu_button.h"

#include "theme/tovira_desktop_theme.h"

#include <QtWidgets/QMenu>

ToviraCompactMenuButton::ToviraCompactMenuButton(QWidget *parent, const QString &tooltip,
                                                 QList<ToviraCompactMenuEntry> entries,
                                                 std::function<void(const QString &value)> onSelected)
    : QToolButton(parent)
    , m_entries(std::move(entries))
    , m_onSelected(std::move(onSelected))
{
    Q_ASSERT(m_onSelected);
    setToolTip(tooltip);
    setAccessibleName(tooltip);
    setAutoRaise(true);
    setCursor(Qt::PointingHandCursor);
    connect(this, &QToolButton::clicked, this, &ToviraCompactMenuButton::toggleMenu);
}

void ToviraCompactMenuButton::setTexts(const QString &tooltip, const QList<ToviraCompactMenuEntry> &entries)
{
    setToolTip(tooltip);
    setAccessibleName(tooltip);
    m_entries = entries;
    // An open menu still carries the old labels.
    if (m_menu)
        m_menu->close();
}

void ToviraCompactMenuButton::toggleMenu()
{
    if (m_menu) {
        m_menu->close();
        return;
    }
    const ToviraDesktopTheme &theme = ToviraDesktopTheme::light();
    auto *menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setObjectName(QStringLiteral("compact-menu"));
    menu->setFixedWidth(kMenuWidth);
    // The 20 taken from the entry width is the padding of 10 on both sides: 146 leaves 126, the
    // width the labels are elided to below. The height of 42 leaves a minimum of 32.
    menu->setStyleSheet(QStringLiteral("QMenu { border: 1px solid %1; } QMenu::item { min-height: %2px; "
                                       "max-width: %3px; padding: 0 10px; }")
                            .arg(theme.divider.name())
                            .arg(kEntryHeight - 10)
                            .arg(kEntryWidth - 20));
    for (const ToviraCompactMenuEntry &entry : m_entries) {
        const QString label = fontMetrics().elidedText(entry.label, Qt::ElideRight, kEntryWidth - 20);
        QAction *action = menu->addAction(label);
        action->setEnabled(entry.enabled);
        action->setData(entry.value);
        // The value is copied into the handler, so replacing m_entries does not affect a menu
        // already built.
        connect(action, &QAction::triggered, this, [this, value = entry.value] { m_onSelected(value); });
    }
    m_menu = menu;
    const QSize size = menu->sizeHint();
    menu->popup(mapToGlobal(QPoint(0, -size.height() - 4)));
}
