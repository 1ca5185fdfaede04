#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtGui/QFont>

// The families of the fonts that draw the text in this font, through its
// fallbacks, in the order of the text; a character no font draws shows as
// the missing-glyph box and adds "missing glyph" to the list.
QStringList fontsDrawing(const QFont &font, const QString &text);
