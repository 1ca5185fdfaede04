#pragma once

#include <QtGui/QColor>
#include <QtGui/QIcon>
#include <QtGui/QPixmap>
#include <QtCore/QString>

// The embedded glyphs of the icon set (names as in theme/icons/glyphs.txt,
// for example "hourglass"), drawn in one colour. An unknown name gives a
// null icon or pixmap, never a failure.
QIcon toviraGlyph(const QString &name, const QColor &colour);
QPixmap toviraGlyphPixmap(const QString &name, int size, const QColor &colour, qreal devicePixelRatio = 1.0);
bool toviraGlyphExists(const QString &name);

// The application's own icon (window, tray, restore screen), any size.
QIcon toviraAppIcon();
QPixmap toviraAppIconPixmap(int size, qreal devicePixelRatio = 1.0);
