/*
 * Draws a rounded outline around the control that took focus from the keyboard, using an event
 * filter on the whole application. eventFilter() turns focus changes into showAround() or hide(),
 * and moves and resizes into place(). The outline is a separate child widget of the target's
 * window, made anew when the target sits in another window. Both widget pointers become null when
 * their widget is deleted, so they are tested before use.
 */
#include "theme/focus_ring.h"

#include <QtGui/QFocusEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QAbstractSpinBox>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QWidget>

namespace {

constexpr int kRingWidth = 2;
constexpr int kRingOutset = 2;
constexpr qreal kRingRadius = 6;

// The ring itself: drawn over the control's window, never taking a click.
class FocusRingFace : public QWidget {
public:
    FocusRingFace(QColor colour, QWidget *parent)
        : QWidget(parent)
        , m_colour(colour)
    {
        setObjectName(QStringLiteral("focusRing"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(m_colour, kRingWidth));
        painter.setBrush(Qt::NoBrush);
        // A pen is centred on its path, so the path moves in by half the width, here 1 pixel, or
        // the outer half of the stroke would be clipped.
        const qreal half = kRingWidth / 2.0;
        painter.drawRoundedRect(QRectF(rect()).adjusted(half, half, -half, -half), kRingRadius, kRingRadius);
    }

private:
    QColor m_colour;
};

bool fromKeyboard(Qt::FocusReason reason)
{
    return reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason;
}

// Controls that show their focus on their own.
bool showsOwnFocus(const QWidget *widget)
{
    // A line edit without a frame has no border to show its focus with, so it gets the ring.
    if (const auto *field = qobject_cast<const QLineEdit *>(widget))
        return field->hasFrame();
    return qobject_cast<const QAbstractSpinBox *>(widget) != nullptr;
}

} // namespace

FocusRing::FocusRing(QColor colour, QObject *parent)
    : QObject(parent)
    , m_colour(colour)
{
    qApp->installEventFilter(this);
}

FocusRing::~FocusRing()
{
    // The ring belongs to a window, not to this object. If that window has already deleted it, the
    // pointer is null and nothing happens.
    delete m_ring.data();
}

bool FocusRing::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::FocusIn: {
        auto *widget = qobject_cast<QWidget *>(watched);
        if (widget && widget != m_ring) {
            if (fromKeyboard(static_cast<QFocusEvent *>(event)->reason()) && !showsOwnFocus(widget))
                showAround(widget);
            else
                hide();
        }
        break;
    }
    case QEvent::FocusOut:
        if (watched == m_target)
            hide();
        break;
    case QEvent::Move:
    case QEvent::Resize:
        // Moving an ancestor shifts the target within the window without an event for the target
        // itself.
        if (m_target && watched->isWidgetType() && static_cast<QWidget *>(watched)->isAncestorOf(m_target))
            place();
        if (watched == m_target)
            place();
        break;
    case QEvent::Hide:
        if (watched == m_target)
            hide();
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

void FocusRing::showAround(QWidget *widget)
{
    QWidget *window = widget->window();
    if (!m_ring || m_ring->parentWidget() != window) {
        delete m_ring.data();
        m_ring = new FocusRingFace(m_colour, window);
    }
    m_target = widget;
    place();
    m_ring->show();
    m_ring->raise();
}

void FocusRing::hide()
{
    m_target = nullptr;
    if (m_ring)
        m_ring->hide();
}

void FocusRing::place()
{
    if (!m_ring || !m_target)
        return;
    QWidget *window = m_ring->parentWidget();
    const QRect area(m_target->mapTo(window, QPoint(0, 0)), m_target->size());
    // A control of 100 by 30 gets a ring of 104 by 34, whose 2 pixel stroke fills just the margin
    // around it; at the window's edge that margin is cut off.
    m_ring->setGeometry(area.adjusted(-kRingOutset, -kRingOutset, kRingOutset, kRingOutset).intersected(window->rect()));
    m_ring->update();
}
