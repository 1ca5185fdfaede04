#pragma once

#include "screens/frame/window_move_drag.h"

#include <QtWidgets/QWidget>

class ToviraLocalizationsContext;
class WindowControls;

// The top strip of the screens shown before the main screen: the frameless
// window has no system title bar, so this strip moves the window (a double
// click maximises or restores it) and holds the window buttons.
class SignInWindowBar : public QWidget {
    Q_OBJECT

public:
    explicit SignInWindowBar(ToviraLocalizationsContext &l10n, QWidget *parent = nullptr);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;

private:
    WindowControls *m_controls = nullptr;
    WindowMoveDrag m_moveDrag;
};
