#pragma once

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtGui/QColor>
#include <QtWidgets/QWidget>



// A ring in the theme's colour around the control that took the keyboard's
// focus from the keyboard (Tab, Shift+Tab, a shortcut), however the control
// paints itself; a click does not show it. Text fields keep their own
// focused border instead. One per application, watching all its widgets.
class FocusRing : public QObject {
    Q_OBJECT

public:
    FocusRing(QColor colour, QObject *parent = nullptr);
    ~FocusRing() override;

    // The control the ring is shown around; none while hidden.
    QWidget *target() const { return m_target; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void showAround(QWidget *widget);
    void hide();
    void place();

    QColor m_colour;
    QPointer<QWidget> m_target;
    QPointer<QWidget> m_ring;
};
