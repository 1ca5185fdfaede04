#pragma once

#include <QtWidgets/QWidget>

#include <qcoro/qcorotask.h>

#include <functional>

class QAbstractScrollArea;

// Wraps a scrolling page so that pulling it down past its top by at least
// the trigger distance refreshes it once, with no spinner of its own (the
// page shows its loading state). A pull is a user's drag (a touchpad or
// touch scroll with begin and end phases, counted when it ends) or mouse
// wheel notches upward while the page is at its top (counted as they come);
// the momentum after a fling never refreshes.
class SilentRefreshRegion : public QWidget {
    Q_OBJECT
public:
    using Refresh = std::function<QCoro::Task<void>()>;

    static constexpr qreal kDefaultTriggerDistance = 64;
    // The pull of one wheel notch (120 eighths of a degree): two notches at
    // the top make the default pull.
    static constexpr qreal kWheelNotchDistance = 32;

    // Takes the child into its layout; the refresh reports its own failures.
    SilentRefreshRegion(Refresh onRefresh, QAbstractScrollArea *child, qreal triggerDistance = kDefaultTriggerDistance,
                        QWidget *parent = nullptr);

    QAbstractScrollArea *child() const { return m_child; }
    qreal pulledDistance() const { return m_pulled; }
    bool isRefreshing() const { return m_refreshing; }

    // The scroll notifications of the child, as the wheel and touch events
    // are turned into them.
    void scrollStarted(bool byUserDrag);
    // Negative while pulling down; counts only for a drag at the top.
    void overscrolled(qreal overscroll, bool byUserDrag);
    void scrollEnded();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    bool atTop() const;
    void startRefresh();
    QCoro::Task<void> runRefresh();

    Refresh m_onRefresh;
    QAbstractScrollArea *m_child;
    qreal m_triggerDistance;
    qreal m_pulled = 0;
    bool m_refreshing = false;
    bool m_dragging = false;
    qreal m_wheelPulled = 0;
};
