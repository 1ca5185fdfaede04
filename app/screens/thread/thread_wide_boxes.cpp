/*
 * Finds the parts of a laid-out document that reach past a given width and works out the scroll
 * bar that belongs under each. The search walks the blocks in document order and yields one box
 * for a whole top-level frame or table, or one for each overflowing line outside of frames. A box
 * carries its content width, from which the bar, the thumb and the offset for a pointer position
 * are derived. Positions come from the finished text layout, so the document must be laid out
 * first.
 */
#include "screens/thread/thread_wide_boxes.h"

#include <QtGui/QAbstractTextDocumentLayout>
#include <QtGui/QTextBlock>
#include <QtGui/QTextCursor>
#include <QtGui/QTextDocument>
#include <QtGui/QTextFrame>
#include <QtGui/QTextLayout>
#include <QtGui/QTextTable>

#include <algorithm>

namespace {

constexpr qreal kBarGap = 2;
constexpr qreal kBarHeight = 4;
constexpr qreal kMinThumb = 24;
// Less than this past the edge is rounding, not overflow.
constexpr qreal kOverflowTolerance = 0.5;

// The right end of a block's widest line, in document coordinates.
qreal rightmostInk(const QTextBlock &block)
{
    const QTextLayout *layout = block.layout();
    qreal right = 0;
    if (!layout)
        return right;
    for (int i = 0; i < layout->lineCount(); ++i) {
        const QTextLine line = layout->lineAt(i);
        right = std::max(right, layout->position().x() + line.x() + line.naturalTextWidth());
    }
    return right;
}

QTextFrame *frameOf(const QTextDocument &document, const QTextBlock &block)
{
    QTextCursor cursor(const_cast<QTextDocument *>(&document));
    cursor.setPosition(block.position());
    return cursor.currentFrame();
}

// Climbs until the parent is the root, so a frame nested in another counts as part of the outer
// one. The root has no parent and comes back unchanged, which is how the caller tells a plain
// block.
QTextFrame *outermostFrameBelowRoot(QTextFrame *frame, const QTextFrame *root)
{
    while (frame && frame->parentFrame() && frame->parentFrame() != root)
        frame = frame->parentFrame();
    return frame;
}

} // namespace

QRectF ThreadWideBox::barRect() const
{
    return QRectF(rect.left(), rect.bottom() + kBarGap, rect.width(), kBarHeight);
}

QRectF ThreadWideBox::thumbRect(qreal offset) const
{
    const QRectF bar = barRect();
    if (contentWidth <= 0)
        return bar;
    // The thumb takes the visible share of the bar: a 300 px box over 600 px of content gets a 150
    // px thumb. The lower bound is capped at the bar's width because std::clamp needs its bounds
    // in order, even on a bar narrower than kMinThumb.
    const qreal thumb = std::clamp(bar.width() * rect.width() / contentWidth, std::min(kMinThumb, bar.width()), bar.width());
    const qreal travel = bar.width() - thumb;
    const qreal at = maxOffset() > 0 ? travel * std::clamp(offset, qreal(0), maxOffset()) / maxOffset() : 0;
    return QRectF(bar.left() + at, bar.top(), thumb, bar.height());
}

qreal ThreadWideBox::offsetForThumbAt(qreal x) const
{
    const QRectF bar = barRect();
    const qreal thumb = thumbRect(0).width();
    const qreal travel = bar.width() - thumb;
    if (travel <= 0)
        return 0;
    // Reverses thumbRect. With that 150 px thumb, an x 150 px into the bar gives 75 of 150 px of
    // travel, so an offset of 150 out of 300.
    const qreal at = std::clamp(x - bar.left() - thumb / 2, qreal(0), travel);
    return maxOffset() * at / travel;
}

QList<ThreadWideBox> threadWideBoxes(const QTextDocument &document, qreal width)
{
    QList<ThreadWideBox> boxes;
    QAbstractTextDocumentLayout *layout = document.documentLayout();
    const QTextFrame *root = document.rootFrame();
    QTextFrame *lastFrame = nullptr;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        QTextFrame *frame = outermostFrameBelowRoot(frameOf(document, block), root);
        if (frame && frame != root) {
            // A code block or a table is one box, whatever its lines.
            if (frame == lastFrame)
                continue;
            // A frame's blocks follow one another, so remembering the last frame is enough to skip
            // the rest of them.
            lastFrame = frame;
            const QRectF bounds = layout->frameBoundingRect(frame);
            if (qobject_cast<QTextTable *>(frame)) {
                if (bounds.right() > width + kOverflowTolerance) {
                    const QRectF rect(bounds.left(), bounds.top(), width - bounds.left(), bounds.height());
                    boxes.append({ThreadWideBox::Kind::table, rect, rect, bounds.width()});
                }
                continue;
            }
            const QTextFrameFormat format = frame->frameFormat();
            const qreal inset = format.border() + format.padding();
            qreal contentRight = 0;
            for (auto it = frame->begin(); !it.atEnd(); ++it) {
                if (it.currentBlock().isValid())
                    contentRight = std::max(contentRight, rightmostInk(it.currentBlock()));
            }
            const qreal left = bounds.left() + inset;
            // The frame's own right edge may lie beyond the room. With a width of 400 and an inset
            // of 11, the content may reach 389.
            const qreal right = std::min(bounds.right(), width) - inset;
            if (contentRight > right + kOverflowTolerance) {
                const QRectF rect(left, bounds.top() + inset, right - left, bounds.height() - 2 * inset);
                boxes.append({ThreadWideBox::Kind::codeBlock, rect, rect.adjusted(-inset, -inset, inset, inset),
                              contentRight - left});
            }
            continue;
        }
        const QTextLayout *lines = block.layout();
        if (!lines)
            continue;
        const qreal limit = width - block.blockFormat().rightMargin();
        for (int i = 0; i < lines->lineCount(); ++i) {
            const QTextLine line = lines->lineAt(i);
            const qreal left = lines->position().x() + line.x();
            const qreal right = left + line.naturalTextWidth();
            if (right <= limit + kOverflowTolerance)
                continue;
            const QRectF rect(left, lines->position().y() + line.y(), limit - left, line.height());
            boxes.append({ThreadWideBox::Kind::line, rect, rect, right - left});
        }
    }
    return boxes;
}
