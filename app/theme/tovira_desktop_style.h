#pragma once

#include <QtWidgets/QProxyStyle>

struct ToviraDesktopTheme;

// Fusion with the theme's behaviour where a style sheet cannot express it:
// the tooltip delay, the text field's frame (a 1.4-pixel focus border) and
// padding, the tick box, and the menu's item font.
class ToviraDesktopStyle : public QProxyStyle {
    Q_OBJECT
public:
    explicit ToviraDesktopStyle(const ToviraDesktopTheme &theme);

    int styleHint(StyleHint hint, const QStyleOption *option = nullptr, const QWidget *widget = nullptr,
                  QStyleHintReturn *returnData = nullptr) const override;
    void drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                       const QWidget *widget = nullptr) const override;
    int pixelMetric(PixelMetric metric, const QStyleOption *option = nullptr,
                    const QWidget *widget = nullptr) const override;
    QRect subElementRect(SubElement element, const QStyleOption *option, const QWidget *widget) const override;
    QSize sizeFromContents(ContentsType type, const QStyleOption *option, const QSize &contentsSize,
                           const QWidget *widget) const override;
    void polish(QWidget *widget) override;
    using QProxyStyle::polish;

private:
    const ToviraDesktopTheme &m_theme;
};
