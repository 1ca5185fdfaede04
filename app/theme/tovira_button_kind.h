#pragma once

class QAbstractButton;

// The four button looks of the theme. A plain QPushButton is outlined and a
// QToolButton an icon button; the others are chosen per button.
enum class ToviraButtonKind {
    filled,
    outlined,
    text,
    icon,
};

// Marks the button (the "toviraButton" property the style sheet matches) and
// restyles it at once.
void setToviraButtonKind(QAbstractButton *button, ToviraButtonKind kind);
