#pragma once

#include <QtCore/QPoint>

class QMouseEvent;
class QWidget;

// Moves a frameless window when the empty part of its title bar is dragged.
// The move is handed to the window system only once the pointer has gone
// past the drag distance with the left button held: a window manager that
// takes the pointer on a mere press would swallow the second click of a
// double click (which maximises) and hold a move no release ends.
class WindowMoveDrag {
public:
    // Feed the bar's press, move and release events; the move starts on the
    // window of `bar`.
    void press(const QMouseEvent *event);
    // True when it handed the move to the window system.
    bool move(QWidget *bar, const QMouseEvent *event);
    // A release that still reaches the bar after the move was handed over
    // came before the window system took the pointer: the move ends here.
    void release(QWidget *bar);

private:
    bool m_pressed = false;
    bool m_moving = false;
    QPoint m_pressAt;
};
