/*
 * Holds the light theme's values and turns them into what Qt widgets read: fonts, a palette and a
 * style sheet. makeLightTheme() fills one struct, light() keeps the single copy of it, and apply()
 * gives the results to the application together with a ToviraDesktopStyle and a FocusRing. The
 * sheet covers buttons, menus, drop-downs, scroll bars, tabs and tooltips, while text fields and
 * the tick box are painted by the style from the same struct. Sizes are kept in pixels and become
 * points only where a QFont is made.
 */
#include "theme/tovira_desktop_theme.h"

#include "theme/focus_ring.h"
#include "theme/tovira_desktop_style.h"

#include <QtWidgets/QApplication>

#include <tuple>

namespace {

// The top byte of the literal is the alpha. fromRgba() keeps it, whereas the QColor constructor
// for a QRgb ignores it, so opaque colours have to be written with a leading FF.
QColor themeArgb(QRgb value)
{
    return QColor::fromRgba(value);
}

// A colour laid over another at some opacity, as the toolkit draws the hover
// and pressed layers of a button.
QColor themeOverlaid(const QColor &base, const QColor &layer, qreal opacity)
{
    // Each channel moves from the base towards the layer by the opacity: red 47 under white at
    // 0.08 becomes 47 + 208 * 0.08, about 64. The alpha of both inputs is ignored and the result
    // is opaque.
    return QColor::fromRgbF(base.redF() + (layer.redF() - base.redF()) * opacity,
                            base.greenF() + (layer.greenF() - base.greenF()) * opacity,
                            base.blueF() + (layer.blueF() - base.blueF()) * opacity);
}

// Writes a colour as style sheet text: "#rrggbb" when opaque, otherwise rgba() with the alpha on
// the 0 to 255 scale, so the ink colour at 0.38 becomes "rgba(36, 42, 38, 97)". An invalid QColor
// reports full alpha and would come out as black, which is why callers test optional colours with
// isValid() first.
QString themeCss(const QColor &colour)
{
    if (colour.alpha() == 255)
        return colour.name(QColor::HexRgb);
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(colour.red())
        .arg(colour.green())
        .arg(colour.blue())
        .arg(colour.alpha());
}

// Works on its own copy and replaces the alpha instead of scaling it, so a colour that was already
// translucent loses its old value. The alpha runs from 0 to 1.
QColor themeWithAlpha(QColor colour, qreal alpha)
{
    colour.setAlphaF(float(alpha));
    return colour;
}

// The groups are filled in an order that matters: the text, field, button, choice and switch
// groups read theme.colors or theme.mutedText, so those two have to be set before them. A colour
// written as {} stays invalid, which the code reading it takes as "none" or as a cue for its
// default.
ToviraDesktopTheme makeLightTheme()
{
    ToviraDesktopTheme theme;
    const QColor white(Qt::white);
    const QColor ink = themeArgb(0xFF242A26);

    theme.colors = {
        .primary = themeArgb(0xFF2F7664),
        .onPrimary = white,
        .secondary = themeArgb(0xFFC96E55),
        .onSecondary = white,
        .surface = white,
        .onSurface = ink,
        .surfaceContainerLowest = white,
        .surfaceContainerLow = themeArgb(0xFFF7F8F5),
        .surfaceContainer = themeArgb(0xFFF5F5F2),
        .surfaceContainerHigh = themeArgb(0xFFECEDE9),
        .outline = themeArgb(0xFFD4DAD4),
        .outlineVariant = themeArgb(0xFFE3E6E1),
        .error = themeArgb(0xFFC65349),
    };
    theme.pageBackground = themeArgb(0xFFFBFBF9);
    theme.divider = themeArgb(0xFFE3E6E1);
    theme.dividerThickness = 1;
    theme.mutedText = themeArgb(0xFF68716B);

    // The colour emoji faces come last before the generic family: names
    // with emoji draw their pictures, not a missing-glyph box.
    theme.fontFamilies = {
        QStringLiteral("Segoe UI Variable"), QStringLiteral("Segoe UI"), QStringLiteral("Microsoft YaHei UI"),
        QStringLiteral("Microsoft YaHei"), QStringLiteral("PingFang SC"), QStringLiteral("Noto Sans CJK SC"),
        QStringLiteral("Segoe UI Emoji"), QStringLiteral("Noto Color Emoji"), QStringLiteral("sans-serif"),
    };
    // Qt tries the families in order and moves on when one lacks a glyph. The symbol and math
    // faces therefore stand behind the text faces, and the emoji faces again come just before the
    // generic family.
    theme.chatFontFamilies = {
        QStringLiteral("Microsoft YaHei"), QStringLiteral("PingFang SC"), QStringLiteral("Helvetica Neue"),
        QStringLiteral("Segoe UI Symbol"), QStringLiteral("Cambria Math"), QStringLiteral("Arial Unicode MS"),
        QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Segoe UI Emoji"), QStringLiteral("Noto Color Emoji"),
        QStringLiteral("sans-serif"),
    };
    theme.monospaceFontFamilies = {
        QStringLiteral("Consolas"), QStringLiteral("Cascadia Mono"), QStringLiteral("DejaVu Sans Mono"),
        QStringLiteral("monospace"),
    };

    // A missing weight leaves QFont's default in font(), and an empty colour makes colour() answer
    // onSurface. Of these styles, bodySmall alone brings its own colour, the muted one.
    theme.text = {
        .headlineSmall = {23, 600, 1.25, {}},
        .titleLarge = {19, 600, 1.3, {}},
        .titleMedium = {15, 600, 1.35, {}},
        .bodyLarge = {15, std::nullopt, 1.55, {}},
        .bodyMedium = {14, std::nullopt, 1.5, {}},
        .bodySmall = {12, std::nullopt, 1.45, theme.mutedText},
        .labelLarge = {13, 600, std::nullopt, {}},
    };

    // Read by ToviraDesktopStyle rather than by the style sheet. The style takes QLineEdit's own
    // margins off both paddings, so they must not be smaller than those margins.
    theme.field = {
        .fill = white,
        .border = theme.colors.outline,
        .borderWidth = 1,
        .focusedBorder = theme.colors.primary,
        .focusedBorderWidth = 1.4,
        .radius = 8,
        .hint = themeArgb(0xFF6F7871),
        .horizontalPadding = 13,
        .verticalPadding = 12,
    };

    // A :hover or :pressed background replaces the normal one instead of lying over it. The layers
    // are therefore blended into the primary colour beforehand; a translucent white would let the
    // page show through the button.
    theme.filledButton = {
        .background = theme.colors.primary,
        .foreground = white,
        .border = {},
        .disabledBackground = themeArgb(0xFFE3E6E1),
        .disabledForeground = themeArgb(0xFFAFB6B1),
        .hover = themeOverlaid(theme.colors.primary, white, 0.08),
        .highlight = themeOverlaid(theme.colors.primary, white, 0.1),
        .minimumSize = {40, 38},
        .horizontalPadding = 15,
        .radius = 8,
    };
    // With no background of its own, the button can use translucent ink for hover and press, and
    // whatever lies behind it shows through. The valid border colour is what makes
    // themeButtonRules() draw a border and subtract it from the minimum size.
    theme.outlinedButton = {
        .background = {},
        .foreground = ink,
        .border = theme.colors.outline,
        .disabledBackground = {},
        .disabledForeground = themeWithAlpha(ink, 0.38),
        .hover = themeWithAlpha(ink, 0.08),
        .highlight = themeWithAlpha(ink, 0.1),
        .minimumSize = {40, 38},
        .horizontalPadding = 14,
        .radius = 8,
    };
    theme.textButton = {
        .background = {},
        .foreground = ink,
        .border = {},
        .disabledBackground = {},
        .disabledForeground = themeWithAlpha(ink, 0.38),
        .hover = themeWithAlpha(ink, 0.08),
        .highlight = themeWithAlpha(ink, 0.1),
        .minimumSize = {36, 36},
        .horizontalPadding = 10,
        .radius = 8,
    };
    // Without horizontal padding the minimum size alone makes the button 36 pixels square. Both
    // the QToolButton rules and the "icon" kind of QPushButton are made from this group.
    theme.iconButton = {
        .background = {},
        .foreground = theme.mutedText,
        .border = {},
        .disabledBackground = {},
        .disabledForeground = themeWithAlpha(theme.mutedText, 0.38),
        .hover = themeArgb(0xFFECEDE9),
        .highlight = themeArgb(0xFFE7F1ED),
        .minimumSize = {36, 36},
        .horizontalPadding = 0,
        .radius = 6,
    };

    theme.menu = {
        .background = white,
        .border = themeArgb(0xFFE3E6E1),
        .radius = 8,
        .popupElevation = 6,
        .menuElevation = 5,
        .padding = 5,
        .itemTextSize = 13.5,
        .itemHorizontalPadding = 11,
        .itemMinimumSize = {146, 42},
        .itemRadius = 6,
    };
    theme.dialog = {.background = white, .border = themeArgb(0xFFE3E6E1), .elevation = 12, .radius = 8};
    // The colours go both into the palette and into the QToolTip rule, while the delay is answered
    // by ToviraDesktopStyle::styleHint().
    theme.tooltip = {
        .background = ink,
        .foreground = white,
        .radius = 5,
        .textSize = 12,
        .showDelay = std::chrono::milliseconds(450),
    };
    theme.scrollBar = {
        .thickness = 10,
        .handleMargin = 2,
        .handleMinimumLength = 32,
        .handle = themeWithAlpha(ink, 0.22),
        .handleHover = themeWithAlpha(ink, 0.38),
    };
    // Shared by drop-downs and tick boxes: the indicator values belong to the tick box, while the
    // other measures shape the drop-down. The minimum height counts the whole drop-down, so
    // styleSheet() takes off two border pixels and writes 32 for 34.
    theme.choice = {
        .background = white,
        .border = theme.colors.outline,
        .disabledBackground = theme.colors.surfaceContainerLow,
        .disabledBorder = theme.colors.outlineVariant,
        .disabledText = themeWithAlpha(ink, 0.38),
        .radius = 8,
        .horizontalPadding = 10,
        .minimumHeight = 34,
        .indicatorSize = 18,
        .indicatorRadius = 4,
    };
    theme.switchMetrics = {
        .thumb = white,
        .trackOn = theme.colors.primary,
        .trackOff = themeArgb(0xFFD4DAD4),
        .trackSize = {52, 32},
        .thumbDiameterOn = 24,
        .thumbDiameterOff = 16,
    };
    theme.shell = {
        .titleBarHeight = 48,
        .titleBarBackground = white,
        .sidebarBackground = themeArgb(0xFFF7F8F7),
        .selectedRow = themeArgb(0xFFE3EEEA),
        .activeAction = themeArgb(0xFFE3EEEA),
        .groupHeaderTint = themeArgb(0xFFEFF3F1),
        .skeletonBlock = themeArgb(0xFFE9ECEA),
        .badgeBackground = themeArgb(0xFFC96E55),
        .badgeForeground = white,
        .captionHover = themeArgb(0xFFE8EAE9),
        .closeHover = themeArgb(0xFFE81123),
        .closeHoverIcon = white,
        // Amber: a run is in control of this computer.
        .controlChip = themeArgb(0xFFFFF1CC),
        .controlChipText = themeArgb(0xFF6B4A00),
        .controlPulse = themeArgb(0xFF2E9B4F),
    };
    return theme;
}

// The style sheet's minimum sizes count the contents only, without padding
// and border; the theme's count the whole button.
QString themeButtonRules(const QString &selector, const ToviraButtonMetrics &button, int engineExtra = 0)
{
    // A valid border colour stands for a border of one pixel; an invalid one gives "none" and
    // takes nothing off the size.
    const int borderWidth = button.border.isValid() ? 1 : 0;
    const QString border = borderWidth ? QStringLiteral("1px solid ") + themeCss(button.border) : QStringLiteral("none");
    // For the outlined button, 40 wide less 2 * 14 padding and 2 * 1 border leaves 10, and 38 high
    // less 2 leaves 36. There is no vertical padding to subtract. The icon tool button, with an
    // engineExtra of 3, goes from 36 to 33 both ways.
    const int minWidth = button.minimumSize.width() - 2 * button.horizontalPadding - 2 * borderWidth - engineExtra;
    const int minHeight = button.minimumSize.height() - 2 * borderWidth - engineExtra;
    // Each arg() call fills the lowest marker still left, so the calls have to follow the
    // numbering. A padding wider than the minimum size would make the width negative, hence the
    // floor at 0.
    QString rules = QStringLiteral("%1 { min-width: %2px; min-height: %3px; padding: 0px %4px; border: %5; border-radius: %6px;"
                                   " color: %7; background-color: %8; }\n")
                        .arg(selector)
                        .arg(qMax(0, minWidth))
                        .arg(qMax(0, minHeight))
                        .arg(button.horizontalPadding)
                        .arg(border)
                        .arg(button.radius)
                        .arg(themeCss(button.foreground))
                        .arg(button.background.isValid() ? themeCss(button.background) : QStringLiteral("transparent"));
    // The state rules weigh the same, so where several match the later one wins. A pressed button
    // is usually hovered too, so :pressed has to follow :hover, and :disabled comes last to
    // override both.
    if (button.hover.isValid())
        rules += QStringLiteral("%1:hover { background-color: %2; }\n").arg(selector, themeCss(button.hover));
    if (button.highlight.isValid())
        rules += QStringLiteral("%1:pressed { background-color: %2; }\n").arg(selector, themeCss(button.highlight));
    // The disabled text colour is written without a validity test, so every button group has to
    // supply one.
    rules += QStringLiteral("%1:disabled { color: %2; background-color: %3; }\n")
                 .arg(selector, themeCss(button.disabledForeground),
                      button.disabledBackground.isValid() ? themeCss(button.disabledBackground) : QStringLiteral("transparent"));
    return rules;
}

} // namespace

// Built on the first call and then shared. The object lasts until the program ends, so a style may
// keep a reference to it.
const ToviraDesktopTheme &ToviraDesktopTheme::light()
{
    static const ToviraDesktopTheme theme = makeLightTheme();
    return theme;
}

// Converts at 96 pixels to the inch and 72 points to the inch, which is a factor of 0.75: 14
// pixels become 10.5 points.
qreal toviraPixelsToPoints(qreal pixels)
{
    return pixels * 72.0 / 96.0;
}

// Makes the QFont for a text style from its size and weight only; the style's colour has to be
// fetched separately through colour().
QFont ToviraDesktopTheme::font(const ToviraTextStyle &style) const
{
    QFont font;
    font.setFamilies(fontFamilies);
    font.setStyleHint(QFont::SansSerif);
    font.setPointSizeF(toviraPixelsToPoints(style.size));
    // Without a weight the font keeps the default one, so the style follows whatever QFont starts
    // with.
    if (style.weight)
        font.setWeight(QFont::Weight(*style.weight));
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0);
    return font;
}

QFont ToviraDesktopTheme::monospaceFont(qreal size) const
{
    QFont font;
    font.setFamilies(monospaceFontFamilies);
    // The hint and the fixed pitch steer Qt's choice of a substitute when none of the named
    // families is installed.
    font.setStyleHint(QFont::Monospace);
    font.setFixedPitch(true);
    font.setPointSizeF(toviraPixelsToPoints(size));
    return font;
}

// Differs from font() in its family list and in taking a bare pixel size, so the weight stays at
// QFont's default.
QFont ToviraDesktopTheme::chatFont(qreal size) const
{
    QFont font;
    font.setFamilies(chatFontFamilies);
    font.setStyleHint(QFont::SansSerif);
    font.setPointSizeF(toviraPixelsToPoints(size));
    return font;
}

// The fallback lets a text style leave its colour out and follow the theme's normal text colour.
QColor ToviraDesktopTheme::colour(const ToviraTextStyle &style) const
{
    return style.colour.isValid() ? style.colour : colors.onSurface;
}

// Gives widgets that no style rule reaches the same colours as the rest. setColor() without a
// group writes the active, inactive and disabled groups alike, so the disabled text colours have
// to be set after the general ones or they would be overwritten.
QPalette ToviraDesktopTheme::palette() const
{
    QPalette palette;
    const QColor white(Qt::white);
    palette.setColor(QPalette::Window, pageBackground);
    palette.setColor(QPalette::WindowText, colors.onSurface);
    palette.setColor(QPalette::Base, field.fill);
    palette.setColor(QPalette::AlternateBase, colors.surfaceContainerLow);
    palette.setColor(QPalette::Text, colors.onSurface);
    palette.setColor(QPalette::PlaceholderText, field.hint);
    palette.setColor(QPalette::Button, colors.surface);
    palette.setColor(QPalette::ButtonText, colors.onSurface);
    palette.setColor(QPalette::BrightText, white);
    palette.setColor(QPalette::Highlight, colors.primary);
    palette.setColor(QPalette::HighlightedText, colors.onPrimary);
    palette.setColor(QPalette::Link, colors.primary);
    palette.setColor(QPalette::LinkVisited, colors.primary);
    palette.setColor(QPalette::ToolTipBase, tooltip.background);
    palette.setColor(QPalette::ToolTipText, tooltip.foreground);
    palette.setColor(QPalette::Light, white);
    palette.setColor(QPalette::Midlight, colors.outlineVariant);
    palette.setColor(QPalette::Mid, colors.outline);
    palette.setColor(QPalette::Dark, mutedText);
    palette.setColor(QPalette::Shadow, colors.onSurface);
    // The same 0.38 that the outlined and text buttons and the menu items use, so disabled text
    // looks alike whether the palette or the sheet colours it.
    const QColor disabledText = themeWithAlpha(colors.onSurface, 0.38);
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, disabledText);
    return palette;
}

QString ToviraDesktopTheme::styleSheet() const
{
    // Text fields are drawn by the desktop style (a fractional focus border
    // the style sheet cannot express), so no rule here may match them.
    QString sheet;
    // The plain rules have to come before the ones for a kind. An attribute selector weighs as
    // much as a state such as :hover, so "QPushButton:disabled" and the base rule of the "filled"
    // kind tie, and the later one wins. Each kind then brings its own state rules to override its
    // base.
    sheet += themeButtonRules(QStringLiteral("QPushButton"), outlinedButton);
    sheet += themeButtonRules(QStringLiteral("QPushButton[toviraButton=\"filled\"]"), filledButton);
    sheet += themeButtonRules(QStringLiteral("QPushButton[toviraButton=\"text\"]"), textButton);
    // The style sheet engine adds three pixels to each side of every tool
    // button it sizes.
    sheet += themeButtonRules(QStringLiteral("QToolButton"), iconButton, 3);
    // This is a QPushButton, so engineExtra stays at 0 and the full 36 pixels are written.
    sheet += themeButtonRules(QStringLiteral("QPushButton[toviraButton=\"icon\"]"), iconButton);
    // Hides the small arrow Qt draws on a tool button that has a menu and gives back its width.
    sheet += QStringLiteral("QToolButton::menu-indicator { image: none; width: 0px; }\n");
    // A field's own action buttons keep the size the field gives them, so
    // that the field centres them.
    sheet += QStringLiteral("QLineEdit QToolButton { min-width: 0px; min-height: 0px; padding: 0px; border: none; }\n");
    sheet += QStringLiteral("QMenu { background-color: %1; border: 1px solid %2; border-radius: %3px; padding: %4px; }\n")
                 .arg(themeCss(menu.background), themeCss(menu.border))
                 .arg(menu.radius)
                 .arg(menu.padding);
    // The minimum width counts the contents only, so 146 less 2 * 11 of padding gives 124. The
    // height has no padding to lose and stays at 42.
    sheet += QStringLiteral("QMenu::item { min-width: %1px; min-height: %2px; padding: 0px %3px; border-radius: %4px;"
                            " color: %5; background-color: transparent; }\n")
                 .arg(menu.itemMinimumSize.width() - 2 * menu.itemHorizontalPadding)
                 .arg(menu.itemMinimumSize.height())
                 .arg(menu.itemHorizontalPadding)
                 .arg(menu.itemRadius)
                 .arg(themeCss(colors.onSurface));
    // "selected" is the item under the pointer or reached with the arrow keys, not a checked one.
    sheet += QStringLiteral("QMenu::item:selected { background-color: %1; }\n").arg(themeCss(colors.surfaceContainerHigh));
    sheet += QStringLiteral("QMenu::item:disabled { color: %1; }\n").arg(themeCss(themeWithAlpha(colors.onSurface, 0.38)));
    sheet += QStringLiteral("QMenu::separator { height: %1px; background-color: %2; margin: 4px 0px; }\n")
                 .arg(dividerThickness)
                 .arg(themeCss(divider));
    // The list that opens from a drop-down takes the menu's background and border, so both kinds
    // of popup match.
    sheet += QStringLiteral("QComboBox QAbstractItemView { background-color: %1; border: 1px solid %2; }\n")
                 .arg(themeCss(menu.background), themeCss(menu.border));
    sheet += QStringLiteral("QDialog { background-color: %1; }\n").arg(themeCss(dialog.background));
    // Scroll bars: no arrow buttons and no painted track, only the handle.
    for (const auto &[orientation, length, breadth] :
         {std::tuple{QStringLiteral("vertical"), QStringLiteral("height"), QStringLiteral("width")},
          std::tuple{QStringLiteral("horizontal"), QStringLiteral("width"), QStringLiteral("height")}}) {
        // The thickness is set across the bar: the width of a vertical one, the height of a
        // horizontal one. The length along the bar is left to the layout.
        sheet += QStringLiteral("QScrollBar:%1 { background: transparent; border: none; margin: 0px; %2: %3px; }\n")
                     .arg(orientation, breadth)
                     .arg(scrollBar.thickness);
        // The margin of 2 on both sides leaves a handle 6 pixels across in a bar of 10. The radius
        // of 10 / 2 - 2 = 3 is half of that, which makes the ends fully round. The minimum length
        // keeps the handle easy to grab in a very long document.
        sheet += QStringLiteral("QScrollBar::handle:%1 { background: %2; border-radius: %3px; margin: %4px; min-%5: %6px; }\n")
                     .arg(orientation, themeCss(scrollBar.handle))
                     .arg(scrollBar.thickness / 2 - scrollBar.handleMargin)
                     .arg(scrollBar.handleMargin)
                     .arg(length)
                     .arg(scrollBar.handleMinimumLength);
        sheet += QStringLiteral("QScrollBar::handle:%1:hover { background: %2; }\n")
                     .arg(orientation, themeCss(scrollBar.handleHover));
        // A length of 0 takes the arrow buttons out of the bar, so the handle can use its whole
        // length.
        sheet += QStringLiteral("QScrollBar::add-line:%1, QScrollBar::sub-line:%1 { border: none; background: none; %2: 0px; }\n")
                     .arg(orientation, length);
        sheet += QStringLiteral("QScrollBar::add-page:%1, QScrollBar::sub-page:%1 { background: none; }\n").arg(orientation);
    }
    // Drop-downs: a bordered field like the text fields; a disabled one is
    // greyed so that it does not look choosable.
    sheet += QStringLiteral("QComboBox { background-color: %1; border: 1px solid %2; border-radius: %3px; padding: 0px %4px;"
                            " min-height: %5px; color: %6; }\n")
                 .arg(themeCss(choice.background), themeCss(choice.border))
                 .arg(choice.radius)
                 .arg(choice.horizontalPadding)
                 .arg(choice.minimumHeight - 2)
                 .arg(themeCss(colors.onSurface));
    // The border keeps its width and only changes colour, so a drop-down does not change size when
    // it is disabled.
    sheet += QStringLiteral("QComboBox:disabled { background-color: %1; border-color: %2; color: %3; }\n")
                 .arg(themeCss(choice.disabledBackground), themeCss(choice.disabledBorder), themeCss(choice.disabledText));
    sheet += QStringLiteral("QComboBox::drop-down { border: none; width: 24px; }\n");
    // Keep equal to the PM_CheckBoxLabelSpacing value in ToviraDesktopStyle::pixelMetric().
    sheet += QStringLiteral("QCheckBox { spacing: 8px; }\n");
    // Tab bars are segmented like the AI page's source tabs.
    sheet += QStringLiteral("QTabBar::tab { border: 1px solid %1; padding: 8px 16px; background: %2; color: %3; margin: 0px; }\n")
                 .arg(themeCss(colors.outline), themeCss(colors.surface), themeCss(colors.onSurface));
    sheet += QStringLiteral("QTabBar::tab:selected { background: %1; color: %2; }\n")
                 .arg(themeCss(colors.secondary), themeCss(colors.onSecondary));
    // Both markers are %1, so one arg() fills the width and the height. No colours are given,
    // because ToviraDesktopStyle::drawPrimitive() paints the box and its mark.
    sheet += QStringLiteral("QCheckBox::indicator { width: %1px; height: %1px; }\n").arg(choice.indicatorSize);
    // The text size is written in pixels as the theme holds it, without the conversion to points
    // that the QFont methods need.
    sheet += QStringLiteral("QToolTip { background-color: %1; color: %2; border: none; border-radius: %3px; padding: 4px 8px;"
                            " font-size: %4px; }\n")
                 .arg(themeCss(tooltip.background), themeCss(tooltip.foreground))
                 .arg(tooltip.radius)
                 .arg(tooltip.textSize);
    return sheet;
}

// Installs the theme on the whole application. setStyle() passes ownership of the new style to the
// application, but the style refers back to this theme, so the theme must live as long as the
// style is in use. The focus ring is looked up by type among the application's direct children, so
// a repeated call does not add a second one.
void ToviraDesktopTheme::apply(QApplication &application) const
{
    application.setStyle(new ToviraDesktopStyle(*this));
    application.setPalette(palette());
    // The default for widgets without a font of their own: 14 pixels, set as 10.5 points.
    application.setFont(font(text.bodyMedium));
    application.setStyleSheet(styleSheet());
    // Where the keyboard's focus is, whatever the control.
    if (!application.findChild<FocusRing *>(QString(), Qt::FindDirectChildrenOnly))
        new FocusRing(colors.primary, &application);
}
