/*
 * Lays a text out on one line and reads back which fonts its glyph runs came from.
 */
#include "support/glyph_coverage.h"

#include <QtGui/QGlyphRun>
#include <QtGui/QRawFont>
#include <QtGui/QTextLayout>

QStringList fontsDrawing(const QFont &font, const QString &text)
{
    QTextLayout layout(text, font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    QStringList families;
    // A run has a single font, so mixed text gives several entries and a family can repeat.
    for (const QGlyphRun &run : layout.glyphRuns()) {
        families << run.rawFont().familyName();
        // Glyph 0 is every font's missing-glyph box.
        if (run.glyphIndexes().contains(0u))
            families << QStringLiteral("missing glyph");
    }
    return families;
}
