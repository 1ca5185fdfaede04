#pragma once

#include "screens/shell/shell_sidebar.h"

#include <QtGui/QMouseEvent>
#include <QtWidgets/QApplication>

#include "support/event_loop.h"

// The sidebar's lines are painted by one view: a line or one of its buttons
// is found by its UI key and clicked where it is drawn, as the window system
// would. False when nothing has the key.
// `settle` runs the events the click left, as the window system's loop
// would; a test that changes the list before they run passes false.
inline bool clickSidebarKey(ShellSidebar &sidebar, const QString &uiKey, Qt::MouseButton button = Qt::LeftButton,
                            bool settle = true)
{
    ShellSidebarList *list = sidebar.list();
    const QRect target = list->rectOfKey(uiKey);
    if (target.isEmpty())
        return false;
    QWidget *viewport = list->viewport();
    // Left of centre: a line's own buttons sit at its right end.
    const QPointF at(target.left() + std::min(20, target.width() / 2), target.center().y());
    const QPointF global = viewport->mapToGlobal(at);
    QMouseEvent press(QEvent::MouseButtonPress, at, global, button, button, Qt::NoModifier);
    QApplication::sendEvent(viewport, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, global, button, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &release);
    if (settle)
        drainEvents();
    return true;
}
