/*
 * Tells a title bar drag from a click: press() records the start, move() hands over once the
 * pointer has travelled far enough, and release() ends a move still marked as running.
 */
#include "screens/frame/window_move_drag.h"

#include "platform/window_move_resize.h"

#include <QtGui/QMouseEvent>
#include <QtGui/QWindow>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>

#include <utility>

void WindowMoveDrag::press(const QMouseEvent *event)
{
    m_pressed = event->button() == Qt::LeftButton;
    m_moving = false;
    m_pressAt = event->globalPosition().toPoint();
}

bool WindowMoveDrag::move(QWidget *bar, const QMouseEvent *event)
{
    if (!m_pressed || !(event->buttons() & Qt::LeftButton))
        return false;
    // With a drag distance of 10, an offset of (6, 3) waits and (6, 4) starts.
    if ((event->globalPosition().toPoint() - m_pressAt).manhattanLength() < QApplication::startDragDistance())
        return false;
    // Cleared before the attempt, so a refused move is not retried until the next press.
    m_pressed = false;
    QWindow *handle = bar->window()->windowHandle();
    m_moving = handle && handle->startSystemMove();
    return m_moving;
}

void WindowMoveDrag::release(QWidget *bar)
{
    m_pressed = false;
    if (std::exchange(m_moving, false))
        cancelSystemMoveResize(bar->window()->windowHandle());
}
