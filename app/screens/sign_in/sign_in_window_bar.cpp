/*
 * Forwards mouse input on an otherwise empty strip to m_moveDrag, which needs press, move and
 * release in that order, and hands double clicks to the window controls at its right end.
 */
#include "screens/sign_in/sign_in_window_bar.h"

#include "screens/shell/desktop_title_bar.h"
#include "theme/tovira_desktop_theme.h"

#include <QtGui/QMouseEvent>
#include <QtGui/QWindow>
#include <QtWidgets/QHBoxLayout>

SignInWindowBar::SignInWindowBar(ToviraLocalizationsContext &l10n, QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("signInWindowBar"));
    setFixedHeight(ToviraDesktopTheme::light().shell.titleBarHeight);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The stretch takes all spare width and pushes the controls to the right edge.
    layout->addStretch(1);
    m_controls = new WindowControls(l10n, this);
    layout->addWidget(m_controls, 0, Qt::AlignTop);
}

void SignInWindowBar::mousePressEvent(QMouseEvent *event)
{
    // The window system moves the window, as with a system title bar.
    m_moveDrag.press(event);
    // Taken, so that the moves of the drag come here.
    event->accept();
}

void SignInWindowBar::mouseMoveEvent(QMouseEvent *event)
{
    m_moveDrag.move(this, event);
    QWidget::mouseMoveEvent(event);
}

void SignInWindowBar::mouseReleaseEvent(QMouseEvent *event)
{
    m_moveDrag.release(this);
    QWidget::mouseReleaseEvent(event);
}

void SignInWindowBar::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        m_controls->toggleMaximize();
    // The base handler calls mousePressEvent(), so a double click also reaches m_moveDrag as a
    // press.
    QWidget::mouseDoubleClickEvent(event);
}
