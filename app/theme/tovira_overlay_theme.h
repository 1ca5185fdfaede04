#pragma once

#include <QtCore/QRect>
#include <QtCore/QSize>
#include <QtGui/QColor>

// The computer-control overlay bar: a fixed look in device pixels, the same
// in light and dark mode, so the bar reads alike above any application.
namespace tovira_overlay_theme {

inline constexpr QSize kBarSize{430, 52};
inline constexpr int kBarCornerRadius = 7;
inline constexpr int kButtonCornerRadius = 4;
inline constexpr QRect kStatusDot{16, 22, 8, 8};
inline constexpr QRect kStatusTextArea{34, 0, 238, 52};
inline constexpr QRect kTakeOverButton{278, 10, 76, 32};
inline constexpr QRect kStopButton{362, 10, 56, 32};
// Below the top of the work area.
inline constexpr int kTopGap = 14;
inline constexpr int kFontPixelSize = 15;
inline constexpr int kFontWeight = 500;
inline constexpr const char *kFontFamily = "Segoe UI";

inline QColor barFill() { return QColor(250, 250, 248); }
inline QColor text() { return QColor(34, 38, 35); }
inline QColor statusDot() { return QColor(47, 117, 82); }
inline QColor takeOverFill() { return QColor(232, 237, 233); }
inline QColor stopFill() { return QColor(242, 233, 231); }
inline QColor stopText() { return QColor(160, 63, 51); }

} // namespace tovira_overlay_theme
