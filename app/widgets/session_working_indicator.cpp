/*
 * Draws a small state mark from two flags, working and queued. contentFor turns the flags into
 * what to show, and both the painting and the animation decide by its result. A change of flag or
 * visibility goes through updateAnimation, which runs the spin only while a visible widget shows
 * the spinning ring. Its ticks ask for repaints, and paintEvent reads the angle back from it.
 */
#include "widgets/session_working_indicator.h"

#include "theme/tovira_desktop_theme.h"
#include "theme/tovira_icons.h"

#include <QtCore/QVariantAnimation>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>

namespace {

// The desktop's "show animations" switch reaches Qt as its general UI
// effects flag; off means the user asked for reduced animations.
bool workingIndicatorAnimationsReduced()
{
    return !QApplication::isEffectEnabled(Qt::UI_General);
}

constexpr int kWorkingIndicatorSpinPeriodMs = 1000;
// The arc drawn while spinning, as a fraction of the circle.
constexpr qreal kWorkingIndicatorSpinningArc = 0.28;

} // namespace

SessionWorkingIndicator::SessionWorkingIndicator(const ToviraDesktopTheme &theme, Fields fields, QWidget *parent)
    : QWidget(parent)
    , m_fields(fields)
    , m_colour(fields.colour.value_or(theme.colors.primary))
{
    setFixedSize(m_fields.slotWidth, m_fields.size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void SessionWorkingIndicator::setWorking(bool working)
{
    if (m_fields.working == working)
        return;
    m_fields.working = working;
    updateAnimation();
    update();
}

void SessionWorkingIndicator::setQueued(bool queued)
{
    if (m_fields.queued == queued)
        return;
    m_fields.queued = queued;
    updateAnimation();
    update();
}

SessionWorkingIndicator::Content SessionWorkingIndicator::content() const
{
    return contentFor(m_fields.working, m_fields.queued);
}

SessionWorkingIndicator::Content SessionWorkingIndicator::contentFor(bool working, bool queued)
{
    // Working is tested first, so queued counts only while working; queued alone shows nothing.
    if (!working)
        return Content::nothing;
    if (queued)
        return Content::hourglass;
    return workingIndicatorAnimationsReduced() ? Content::stillRing : Content::spinningRing;
}

bool SessionWorkingIndicator::isAnimating() const
{
    return m_spin && m_spin->state() == QAbstractAnimation::Running;
}

void SessionWorkingIndicator::updateAnimation()
{
    // Qt updates the visible state before it sends the event for showing or hiding a widget, so
    // both handlers already get the new value here.
    const bool wanted = isVisible() && content() == Content::spinningRing;
    if (!wanted) {
        if (m_spin)
            m_spin->stop();
        return;
    }
    if (!m_spin) {
        // Created at the first spin and then reused; the widget owns it as its parent.
        m_spin = new QVariantAnimation(this);
        m_spin->setStartValue(0.0);
        m_spin->setEndValue(360.0);
        m_spin->setDuration(kWorkingIndicatorSpinPeriodMs);
        m_spin->setLoopCount(-1);
        connect(m_spin, &QVariantAnimation::valueChanged, this, [this] { update(); });
    }
    // A stopped spin starts again at 0 degrees; a running one goes on without a jump.
    if (m_spin->state() != QAbstractAnimation::Running)
        m_spin->start();
}

void SessionWorkingIndicator::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    updateAnimation();
}

void SessionWorkingIndicator::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    updateAnimation();
}

void SessionWorkingIndicator::paintEvent(QPaintEvent *)
{
    const Content shown = content();
    if (shown == Content::nothing)
        return;
    QPainter painter(this);
    const int size = m_fields.size;
    // Centres the square in the slot: at the default width 18 and size 14 it starts at x = 2, y =
    // 0.
    const QRectF box((width() - size) / 2.0, (height() - size) / 2.0, size, size);
    // There is no animation before the first spin; the marks that stand still ignore the angle.
    const qreal rotation = m_spin ? m_spin->currentValue().toReal() : 0.0;
    paintContent(painter, box, shown, m_colour, rotation, devicePixelRatioF());
}

void SessionWorkingIndicator::paintContent(QPainter &painter, const QRectF &box, Content content, const QColor &colour,
                                           qreal rotation, qreal devicePixelRatio)
{
    // Direct callers may pass nothing too; without this test it would fall through to the spinning
    // arc.
    if (content == Content::nothing)
        return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    if (content == Content::hourglass) {
        painter.drawPixmap(box.topLeft(),
                           toviraGlyphPixmap(QStringLiteral("hourglass"), int(box.width()), colour, devicePixelRatio));
        painter.restore();
        return;
    }
    QPen pen(colour, kStrokeWidth);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // The pen covers half its width on each side of the line, so the ring moves in by 0.85 to stay
    // inside the box: size 14 gives a diameter of 12.3.
    const QRectF ring = box.adjusted(kStrokeWidth / 2, kStrokeWidth / 2, -kStrokeWidth / 2, -kStrokeWidth / 2);
    // Angles in sixteenths of a degree, counter-clockwise from three o'clock;
    // the ring starts at twelve and runs clockwise.
    if (content == Content::stillRing)
        painter.drawArc(ring, 90 * 16, -int(kStillFraction * 360 * 16));
    else
        painter.drawArc(ring, int((90 - rotation) * 16), -int(kWorkingIndicatorSpinningArc * 360 * 16));
    painter.restore();
}
