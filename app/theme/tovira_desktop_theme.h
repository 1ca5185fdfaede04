#pragma once

#include <QtCore/QSize>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtGui/QColor>
#include <QtGui/QFont>
#include <QtGui/QPalette>

#include <chrono>
#include <optional>

class QApplication;

// Sizes are logical pixels throughout.

struct ToviraTextStyle {
    qreal size = 14;
    // A CSS-like weight (400 regular, 600 semi-bold); none is the font's own.
    std::optional<int> weight;
    // A multiple of the size; none is the font's own line spacing.
    std::optional<qreal> lineHeight;
    // Invalid: the scheme's text colour (on surface).
    QColor colour;
};

struct ToviraColorScheme {
    QColor primary;
    QColor onPrimary;
    QColor secondary;
    QColor onSecondary;
    QColor surface;
    QColor onSurface;
    QColor surfaceContainerLowest;
    QColor surfaceContainerLow;
    QColor surfaceContainer;
    QColor surfaceContainerHigh;
    QColor outline;
    QColor outlineVariant;
    QColor error;
};

struct ToviraTextStyles {
    ToviraTextStyle headlineSmall;
    ToviraTextStyle titleLarge;
    ToviraTextStyle titleMedium;
    ToviraTextStyle bodyLarge;
    ToviraTextStyle bodyMedium;
    ToviraTextStyle bodySmall;
    ToviraTextStyle labelLarge;
};

struct ToviraFieldMetrics {
    QColor fill;
    QColor border;
    qreal borderWidth = 1;
    QColor focusedBorder;
    qreal focusedBorderWidth = 1.4;
    qreal radius = 8;
    QColor hint;
    int horizontalPadding = 13;
    int verticalPadding = 12;
};

struct ToviraButtonMetrics {
    QColor background;  // invalid: transparent
    QColor foreground;
    QColor border;      // invalid: no border
    QColor disabledBackground;
    QColor disabledForeground;
    QColor hover;       // invalid: the toolkit's own hover
    QColor highlight;   // the pressed colour; invalid: the toolkit's own
    QSize minimumSize;
    int horizontalPadding = 0;
    qreal radius = 8;
};

struct ToviraMenuMetrics {
    QColor background;
    QColor border;
    qreal radius = 8;
    int popupElevation = 6;
    int menuElevation = 5;
    int padding = 5;
    qreal itemTextSize = 13.5;
    int itemHorizontalPadding = 11;
    QSize itemMinimumSize;
    qreal itemRadius = 6;
};

struct ToviraDialogMetrics {
    QColor background;
    QColor border;
    int elevation = 12;
    qreal radius = 8;
};

struct ToviraTooltipMetrics {
    QColor background;
    QColor foreground;
    qreal radius = 5;
    qreal textSize = 12;
    std::chrono::milliseconds showDelay{450};
};

// Scroll bars: a thin rounded handle on a clear track, no arrow buttons.
struct ToviraScrollBarMetrics {
    int thickness = 10;
    int handleMargin = 2;
    int handleMinimumLength = 32;
    QColor handle;
    QColor handleHover;
};

// Drop-downs and tick boxes.
struct ToviraChoiceMetrics {
    QColor background;
    QColor border;
    QColor disabledBackground;
    QColor disabledBorder;
    QColor disabledText;
    int radius = 8;
    int horizontalPadding = 10;
    int minimumHeight = 34;
    int indicatorSize = 18;
    int indicatorRadius = 4;
};

struct ToviraSwitchMetrics {
    QColor thumb;
    QColor trackOn;
    QColor trackOff;
    QSize trackSize;
    int thumbDiameterOn = 24;
    int thumbDiameterOff = 16;
};

// The main screen's frame: title bar, sidebar and caption buttons.
struct ToviraShellChrome {
    int titleBarHeight = 48;
    QColor titleBarBackground;
    QColor sidebarBackground;
    // A selected session row and an active title-bar button.
    QColor selectedRow;
    QColor activeAction;
    QColor groupHeaderTint;
    QColor skeletonBlock;
    QColor badgeBackground;
    QColor badgeForeground;
    QColor captionHover;
    QColor closeHover;
    QColor closeHoverIcon;
    QColor controlChip;
    QColor controlChipText;
    QColor controlPulse;
};

// The application's one theme (light only), and the single owner of how
// Qt widgets look: apply() installs its style, palette, style sheet and
// font on the application; screens read colours, metrics and fonts from
// here and never write a colour of their own.
struct ToviraDesktopTheme {
    static const ToviraDesktopTheme &light();

    ToviraColorScheme colors;
    QColor pageBackground;
    QColor divider;
    qreal dividerThickness = 1;
    // Muted text (body small and secondary labels).
    QColor mutedText;

    // Families in the order they are tried; the CJK family comes before the
    // generic one so Chinese text never falls to a font without it.
    QStringList fontFamilies;
    // Chat text in the thread.
    QStringList chatFontFamilies;
    // Code and command output.
    QStringList monospaceFontFamilies;

    ToviraTextStyles text;
    ToviraFieldMetrics field;
    ToviraButtonMetrics filledButton;
    ToviraButtonMetrics outlinedButton;
    ToviraButtonMetrics textButton;
    ToviraButtonMetrics iconButton;
    ToviraMenuMetrics menu;
    ToviraDialogMetrics dialog;
    ToviraTooltipMetrics tooltip;
    ToviraSwitchMetrics switchMetrics;
    ToviraScrollBarMetrics scrollBar;
    ToviraChoiceMetrics choice;
    ToviraShellChrome shell;

    // The application font in a style (families, size, weight).
    QFont font(const ToviraTextStyle &style) const;
    QFont monospaceFont(qreal size) const;
    // The thread's chat text.
    QFont chatFont(qreal size) const;
    // The style's colour, or the scheme's text colour when it has none.
    QColor colour(const ToviraTextStyle &style) const;

    QPalette palette() const;
    QString styleSheet() const;

    // Installs the theme on the application: the Fusion-based desktop
    // style, the palette, the style sheet and the body font.
    void apply(QApplication &application) const;
};

// Qt fonts are sized in points; the theme speaks in logical pixels at the
// toolkit's 96 logical dots per inch.
qreal toviraPixelsToPoints(qreal pixels);
