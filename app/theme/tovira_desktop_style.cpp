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

bool isToviraFramedLineEdit(const QStyleOption *option, const QWidget *widget)
{
    const auto *frame = qstyleoption_cast<const QStyleOptionFrame *>(option);
    return frame && frame->lineWidth > 0 && qobject_cast<const QLineEdit *>(widget);
}

} // namespace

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
        if (element == PE_FrameLineEdit)
            return;  // drawn with the panel
        const ToviraFieldMetrics &field = m_theme.field;
        const bool focused = option->state & State_HasFocus;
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
    QProxyStyle::drawPrimitive(element, option, painter, widget);
}

QRect ToviraDesktopStyle::subElementRect(SubElement element, const QStyleOption *option, const QWidget *widget) const
{
    if (element == SE_LineEditContents && isToviraFramedLineEdit(option, widget)) {
        const int horizontal = m_theme.field.horizontalPadding - kLineEditOwnHorizontalMargin;
        // A field squeezed below its size hint keeps its text whole: the
        // vertical padding gives way first (the text is centred anyway).
        const int room = (option->rect.height() - option->fontMetrics.height()) / 2 - kLineEditOwnVerticalMargin;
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
        return contentsSize + QSize(2 * horizontal, 2 * vertical);
    }
    return QProxyStyle::sizeFromContents(type, option, contentsSize, widget);
}

void ToviraDesktopStyle::polish(QWidget *widget)
{
    QProxyStyle::polish(widget);
    if (auto *menu = qobject_cast<QMenu *>(widget)) {
        QFont font = m_theme.font(m_theme.text.bodyMedium);
        font.setPointSizeF(toviraPixelsToPoints(m_theme.menu.itemTextSize));
        menu->setFont(font);
    }
}
