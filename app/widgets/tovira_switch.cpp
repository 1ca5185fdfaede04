/*
 * Paints an on/off button whose sizes and colours come from the theme's switch metrics.
 * QAbstractButton keeps the checked state; the track colour and the thumb's place are worked out
 * from it on each call, so nothing is cached here. The theme is held by reference and must outlive
 * the switch.
 */
#include "widgets/tovira_switch.h"

#include "theme/tovira_desktop_theme.h"

#include <QtGui/QPainter>

ToviraSwitch::ToviraSwitch(const ToviraDesktopTheme &theme, QWidget *parent)
    : QAbstractButton(parent)
    , m_theme(theme)
{
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize ToviraSwitch::sizeHint() const
{
    return m_theme.switchMetrics.trackSize;
}

QColor ToviraSwitch::trackColour() const
{
    return isChecked() ? m_theme.switchMetrics.trackOn : m_theme.switchMetrics.trackOff;
}

QRect ToviraSwitch::thumbRect() const
{
    const ToviraSwitchMetrics &metrics = m_theme.switchMetrics;
    const QRect track(QPoint(0, 0), metrics.trackSize);
    const int diameter = isChecked() ? metrics.thumbDiameterOn : metrics.thumbDiameterOff;
    // The thumb keeps the same distance to the track's end in both states.
    const int inset = (track.height() - diameter) / 2;
    // QRect's right() is left + width - 1, hence the + 1. On a track of 40 by 20 with a thumb of
    // 16, the inset is 2 and x is 39 + 1 - 2 - 16 = 22.
    const int x = isChecked() ? track.right() + 1 - inset - diameter : inset;
    return QRect(x, (track.height() - diameter) / 2, diameter, diameter);
}

void ToviraSwitch::paintEvent(QPaintEvent *)
{
    const ToviraSwitchMetrics &metrics = m_theme.switchMetrics;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled())
        painter.setOpacity(0.38);
    const QRectF track(QPointF(0, 0), QSizeF(metrics.trackSize));
    painter.setPen(Qt::NoPen);
    painter.setBrush(trackColour());
    painter.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    painter.setBrush(metrics.thumb);
    painter.drawEllipse(thumbRect());
}
