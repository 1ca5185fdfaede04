/*
 * Maps a button look to the property text that the theme's style sheet selects on, then polishes
 * the button again.
 */
#include "theme/tovira_button_kind.h"

#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QStyle>

void setToviraButtonKind(QAbstractButton *button, ToviraButtonKind kind)
{
    // No style rule names "outlined", so such a QPushButton takes the plain QPushButton rules.
    const char *name = "outlined";
    switch (kind) {
    case ToviraButtonKind::filled:
        name = "filled";
        break;
    case ToviraButtonKind::outlined:
        break;
    case ToviraButtonKind::text:
        name = "text";
        break;
    case ToviraButtonKind::icon:
        name = "icon";
        break;
    }
    button->setProperty("toviraButton", QString::fromLatin1(name));
    // A style sheet reads dynamic properties only when it polishes.
    button->style()->unpolish(button);
    button->style()->polish(button);
}
