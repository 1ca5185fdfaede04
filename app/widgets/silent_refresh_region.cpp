#include "widgets/silent_refresh_region.h"

#include <QtCore/QLoggingCategory>
#include <QtCore/QPointer>
#include <QtGui/QWheelEvent>
#include <QtWidgets/QAbstractScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QVBoxLayout>

Q_LOGGING_CATEGORY(lcSilentRefreshRegion, "tovira.widgets.refresh")

SilentRefreshRegion::SilentRefreshRegion(Refresh onRefresh, QAbstractScrollArea *child, qreal triggerDistance,
                                         QWidget *parent)
    : QWidget(parent)
    , m_onRefresh(std::move(onRefresh))
    , m_child(child)
    , m_triggerDistance(triggerDistance)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(child);
    // The wheel events reach the viewport first; the scroll area scrolls
    // after the filter has seen where the list stood.
    child->viewport()->installEventFilter(this);
}

bool SilentRefreshRegion::atTop() const
{
    const QScrollBar *bar = m_child->verticalScrollBar();
    return !bar || bar->value() <= bar->minimum();
}

void SilentRefreshRegion::scrollStarted(bool byUserDrag)
{
    if (byUserDrag)
        m_pulled = 0;
}

void SilentRefreshRegion::overscrolled(qreal overscroll, bool byUserDrag)
{
    if (byUserDrag && overscroll < 0 && atTop())
        m_pulled += -overscroll;
}

void SilentRefreshRegion::scrollEnded()
{
    const qreal pulled = m_pulled;
    m_pulled = 0;
    if (pulled >= m_triggerDistance)
        startRefresh();
}

void SilentRefreshRegion::startRefresh()
{
    if (m_refreshing || !m_onRefresh)
        return;
    m_refreshing = true;
    // Runs on by itself; the flag is cleared when it ends.
    runRefresh();
}

QCoro::Task<void> SilentRefreshRegion::runRefresh()
{
    QPointer self(this);
    const Refresh operation = m_onRefresh;
    try {
        QCoro::Task<void> refresh = operation();
        co_await refresh;
    } catch (const std::exception &error) {
        // The operation reports its own failures to the user; this only
        // keeps the region usable for the next pull.
        qCWarning(lcSilentRefreshRegion) << "refresh failed:" << error.what();
    } catch (...) {
        qCWarning(lcSilentRefreshRegion) << "refresh failed with a non-standard exception";
    }
    if (!self)
        co_return;
    m_refreshing = false;
}

bool SilentRefreshRegion::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != m_child->viewport() || event->type() != QEvent::Wheel)
        return QWidget::eventFilter(watched, event);
    const auto *wheel = static_cast<QWheelEvent *>(event);
    switch (wheel->phase()) {
    case Qt::ScrollBegin:
        m_dragging = true;
        scrollStarted(true);
        break;
    case Qt::ScrollUpdate: {
        // A finger moving down pulls the content down: a positive delta,
        // the toolkit's negative overscroll once the list is at its top.
        const qreal delta = wheel->pixelDelta().isNull() ? wheel->angleDelta().y() / 8.0 : wheel->pixelDelta().y();
        if (delta > 0)
            overscrolled(-delta, m_dragging);
        break;
    }
    case Qt::ScrollEnd:
        m_dragging = false;
        scrollEnded();
        break;
    case Qt::NoScrollPhase: {
        // A mouse wheel has no phases and no release: upward notches at the
        // top pull, and the pull refreshes as soon as it is long enough.
        // Anything else (a notch down, a page not at its top) starts over.
        const qreal notches = wheel->angleDelta().y() / 120.0;
        if (notches > 0 && atTop()) {
            m_wheelPulled += notches * kWheelNotchDistance;
            if (m_wheelPulled >= m_triggerDistance) {
                m_wheelPulled = 0;
                startRefresh();
            }
        } else {
            m_wheelPulled = 0;
        }
        break;
    }
    case Qt::ScrollMomentum:
        break;
    }
    return QWidget::eventFilter(watched, event);
}
