/*
 * Paints a word with moving dots, timed by the clock it is given. A show event notes the start
 * time and begins a periodic tick, tick turns the elapsed time into a dot count, and paintEvent
 * draws that count; a hide event cancels the timer.
 */
#include "screens/centre/working_thinking_indicator.h"

#include "providers/centre/tovira_centre_state.h"
#include "theme/tovira_desktop_theme.h"

#include <QtGui/QFontMetricsF>
#include <QtGui/QPainter>

#include <cmath>

namespace {

constexpr qreal kThinkingTextSize = 12.5;
constexpr int kThinkingDotSlot = 22;
constexpr int kThinkingPaddingX = 18;
constexpr int kThinkingPaddingY = 6;
// A third of the period: every change of the dot count is drawn on time.
constexpr std::chrono::milliseconds kThinkingTick{kThinkingPeriod / 3};

QFont thinkingFont()
{
    const ToviraDesktopTheme &theme = ToviraDesktopTheme::light();
    ToviraTextStyle style = theme.text.bodySmall;
    style.size = kThinkingTextSize;
    return theme.font(style);
}

} // namespace

WorkingThinkingIndicator::WorkingThinkingIndicator(Clock &clock, QWidget *parent)
    : QWidget(parent)
    , m_clock(clock)
{
    setObjectName(QStringLiteral("working_thinking_indicator"));
    setFont(thinkingFont());
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

// Counts the whole dot slot and not the dots drawn, so the size is the same for one dot or three.
QSize WorkingThinkingIndicator::sizeHint() const
{
    const QFontMetricsF metrics(font());
    return QSize(int(std::ceil(metrics.horizontalAdvance(QStringLiteral("Thinking")))) + kThinkingDotSlot +
                     2 * kThinkingPaddingX,
                 int(std::ceil(metrics.height())) + 2 * kThinkingPaddingY);
}

void WorkingThinkingIndicator::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // A further show event must not restart a running cycle.
    if (m_timer.isActive())
        return;
    m_startedAt = m_clock.monotonic();
    // The count may still be 3 from the last time it was shown.
    m_dots = 1;
    m_timer = m_clock.periodic(kThinkingTick, [this] { tick(); });
}

void WorkingThinkingIndicator::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    m_timer.cancel();
}

void WorkingThinkingIndicator::tick()
{
    // Derived from elapsed time and not by counting ticks, so a late tick still lands on the right
    // count.
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(m_clock.monotonic() - m_startedAt);
    const int dots = thinkingDotCount(elapsed);
    if (dots == m_dots)
        return;
    m_dots = dots;
    update();
}

void WorkingThinkingIndicator::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(ToviraDesktopTheme::light().mutedText);
    const QFontMetricsF metrics(font());
    const QString word = QStringLiteral("Thinking");
    // drawText places the baseline, so adding the ascent puts the top of the text at the padding.
    const qreal baseline = kThinkingPaddingY + metrics.ascent();
    painter.drawText(QPointF(kThinkingPaddingX, baseline), word);
    painter.drawText(QPointF(kThinkingPaddingX + metrics.horizontalAdvance(word), baseline),
                     QString(m_dots, QLatin1Char('.')));
}
