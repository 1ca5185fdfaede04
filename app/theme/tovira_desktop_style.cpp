/*
 * Lays the theme's measures and painting over the Fusion style and passes on whatever it does not
 * handle. For a framed line edit three methods have to agree: sizeFromContents() adds the padding,
 * subElementRect() takes it off again for the text, and drawPrimitive() paints the box. The tick
 * box likewise gets its size from pixelMetric() and its look from drawPrimitive().
 */
#include "theme/tovira_desktop_style.h"

#include "theme/tovira_desktop_theme.h"

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMenu>
#include <QtWidgets/QStyleFactory>
#include <QtWidgets/QStyleOptionFrame>

#include <algorithm>

namespace {

// QLineEdit keeps a margin of its own inside the contents rectangle (two
// pixels across, one down); the theme's padding counts from the border.
constexpr int kLineEditOwnHorizontalMargin = 2;
constexpr int kLineEditOwnVerticalMargin = 1;

// The cast gives null for a missing or different option, and the caller then falls back to the
// base style. A line width of 0 means the frame is turned off, as for the field inside a spin box,
// and is left to the base style too.
bool isToviraFramedLineEdit(const QStyleOption *option, const QWidget *widget)
{
    const auto *frame = qstyleoption_cast<const QStyleOptionFrame *>(option);
    return frame && frame->lineWidth > 0 && qobject_cast<const QLineEdit *>(widget);
}

} // namespace

// The theme is kept by reference, so it has to outlive the style. QProxyStyle takes ownership of
// the Fusion style.
ToviraDesktopStyle::ToviraDesktopStyle(const ToviraDesktopTheme &theme)
    : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion")))
    , m_theme(theme)
{
}

int ToviraDesktopStyle::styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                                  QStyleHintReturn *returnData) const
{
    if (hint == SH_ToolTip_WakeUpDelay)
        return int(m_theme.tooltip.showDelay.count());
    return QProxyStyle::styleHint(hint, option, widget, returnData);
}

void ToviraDesktopStyle::drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                                       const QWidget *widget) const
{
    if ((element == PE_PanelLineEdit || element == PE_FrameLineEdit) && isToviraFramedLineEdit(option, widget)) {
        // Returning here keeps the base style from adding its own frame over the panel.
        if (element == PE_FrameLineEdit)
            return;  // drawn with the panel
        const ToviraFieldMetrics &field = m_theme.field;
        const bool focused = option->state & State_HasFocus;
        // Half the pen lies on each side of its path: a 1.4 pixel border is inset by 0.7 and a 1
        // pixel border by 0.5, so both share the same outer edge.
        const qreal width = focused ? field.focusedBorderWidth : field.borderWidth;
        // The stroke sits inside the rectangle so a wider focus border grows
        // inwards and the field keeps its size.
        const QRectF box = QRectF(option->rect).adjusted(width / 2, width / 2, -width / 2, -width / 2);
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(QPen(focused ? field.focusedBorder : field.border, width));
        painter->setBrush(option->state & State_Enabled ? field.fill : m_theme.colors.surfaceContainer);
        painter->drawRoundedRect(box, field.radius, field.radius);
        painter->restore();
        return;
    }
    if (element == PE_IndicatorCheckBox) {
        // A rounded box in the theme's colours: outlined when clear, filled
        // with a white tick when ticked, greyed when disabled.
        const ToviraChoiceMetrics &choice = m_theme.choice;
        const bool enabled = option->state & State_Enabled;
        // A partly checked box is filled like a ticked one, then gets a dash instead of the tick.
        const bool ticked = option->state & (State_On | State_NoChange);
        // 0.75 is half the 1.5 pixel pen, which keeps the outline from being clipped. An 18 pixel
        // indicator leaves a box of 16.5, and the marks are placed by fractions of it so that they
        // scale.
        const QRectF box = QRectF(option->rect).adjusted(0.75, 0.75, -0.75, -0.75);
        const QColor accent = enabled ? m_theme.colors.primary : choice.disabledText;
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(QPen(ticked ? accent : (enabled ? choice.border : choice.disabledBorder), 1.5));
        painter->setBrush(ticked ? accent : (enabled ? choice.background : choice.disabledBackground));
        painter->drawRoundedRect(box, choice.indicatorRadius, choice.indicatorRadius);
        if (option->state & State_On) {
            QPainterPath tick;
            tick.moveTo(box.left() + box.width() * 0.24, box.top() + box.height() * 0.52);
            tick.lineTo(box.left() + box.width() * 0.43, box.top() + box.height() * 0.70);
            tick.lineTo(box.left() + box.width() * 0.76, box.top() + box.height() * 0.32);
            painter->setPen(QPen(m_theme.colors.onPrimary, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            painter->setBrush(Qt::NoBrush);
            painter->drawPath(tick);
        } else if (option->state & State_NoChange) {
            painter->setPen(QPen(m_theme.colors.onPrimary, 2, Qt::SolidLine, Qt::RoundCap));
            painter->drawLine(QPointF(box.left() + box.width() * 0.28, box.center().y()),
                              QPointF(box.right() - box.width() * 0.28, box.center().y()));
        }
        painter->restore();
        return;
    }
    QProxyStyle::drawPrimitive(element, option, painter, widget);
}

int ToviraDesktopStyle::pixelMetric(PixelMetric metric, const QStyleOption *option, const QWidget *widget) const
{
    if (metric == PM_IndicatorWidth || metric == PM_IndicatorHeight)
        return m_theme.choice.indicatorSize;
    // Keep equal to the QCheckBox spacing in ToviraDesktopTheme::styleSheet().
    if (metric == PM_CheckBoxLabelSpacing)
        return 8;
    return QProxyStyle::pixelMetric(metric, option, widget);
}

QRect ToviraDesktopStyle::subElementRect(SubElement element, const QStyleOption *option, const QWidget *widget) const
{
    if (element == SE_LineEditContents && isToviraFramedLineEdit(option, widget)) {
        // A padding of 13 gives 11 here, the same amount that sizeFromContents() adds on each
        // side.
        const int horizontal = m_theme.field.horizontalPadding - kLineEditOwnHorizontalMargin;
        // A field squeezed below its size hint keeps its text whole: the
        // vertical padding gives way first (the text is centred anyway).
        const int room = (option->rect.height() - option->fontMetrics.height()) / 2 - kLineEditOwnVerticalMargin;
        // A padding of 12 gives a ceiling of 11. With text 18 high, a field of 42 has room for 11,
        // one of 30 for 5, and one of 16 comes to -2 and is held at 0. std::clamp needs a ceiling
        // of at least 0, so the theme's vertical padding must not be below 1.
        const int vertical = std::clamp(room, 0, m_theme.field.verticalPadding - kLineEditOwnVerticalMargin);
        return option->rect.adjusted(horizontal, vertical, -horizontal, -vertical);
    }
    return QProxyStyle::subElementRect(element, option, widget);
}

QSize ToviraDesktopStyle::sizeFromContents(ContentsType type, const QStyleOption *option, const QSize &contentsSize,
                                           const QWidget *widget) const
{
    if (type == CT_LineEdit && isToviraFramedLineEdit(option, widget)) {
        const int horizontal = m_theme.field.horizontalPadding - kLineEditOwnHorizontalMargin;
        const int vertical = m_theme.field.verticalPadding - kLineEditOwnVerticalMargin;
        // With paddings of 13 and 12, contents of 100 by 20 become 122 by 42.
        return contentsSize + QSize(2 * horizontal, 2 * vertical);
    }
    return QProxyStyle::sizeFromContents(type, option, contentsSize, widget);
}

void ToviraDesktopStyle::polish(QWidget *widget)
{
    QProxyStyle::polish(widget);
    if (auto *menu = qobject_cast<QMenu *>(widget)) {
        // Set after the base polish, so that this font is the one that stays; 13.5 pixels become
        // 10.125 points.
        QFont font = m_theme.font(m_theme.text.bodyMedium);
        font.setPointSizeF(toviraPixelsToPoints(m_theme.menu.itemTextSize));
        menu->setFont(font);
    }
}
