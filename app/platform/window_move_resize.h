#pragma once

class QWindow;

// Ends a move or resize that the window system was asked to run
// (QWindow::startSystemMove/Resize) when the button was released before it
// took the pointer: some window managers would otherwise go on until the
// next click, the window following the pointer with no button held. Does
// nothing where the window system ends it on its own.
void cancelSystemMoveResize(QWindow *window);
