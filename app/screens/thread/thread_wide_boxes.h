#pragma once

#include <QtCore/QList>
#include <QtCore/QRectF>
#include <QtCore/QtGlobal>

class QTextDocument;

// A part of a message's document wider than the room the bubble gives it: a
// display formula, a line whose inline formula does not fit, a code block
// with a long line, a table with too many columns. The box keeps its place
// and width in the bubble; its content slides sideways under it, so all of
// it can be reached.
struct ThreadWideBox {
    enum class Kind { line, codeBlock, table };

    Kind kind = Kind::line;
    // Where the box lies, in the document's coordinates.
    QRectF rect;
    // A code block's frame around the box, kept as wide as the room (the
    // layout widens it to its longest line); the box itself otherwise.
    QRectF frame;
    // How wide the content under the box is; more than the box.
    qreal contentWidth = 0;

    qreal maxOffset() const { return qMax<qreal>(0, contentWidth - rect.width()); }
    // The bar that shows and moves the box's offset, just below the box.
    QRectF barRect() const;
    QRectF thumbRect(qreal offset) const;
    // The offset that puts the thumb's middle at x (document coordinates).
    qreal offsetForThumbAt(qreal x) const;

    friend bool operator==(const ThreadWideBox &, const ThreadWideBox &) = default;
};

// The wide boxes of a laid-out document whose lines have `width` of room,
// from top to bottom.
QList<ThreadWideBox> threadWideBoxes(const QTextDocument &document, qreal width);
