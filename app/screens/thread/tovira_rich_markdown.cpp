/*
 * Turns a parsed cmark tree into a styled QTextDocument, paints the formulas and list markers
 * embedded in it, and turns a range of it back into plain text. Building clears the document,
 * registers the object handlers and then runs one writer over the tree. Formulas and markers are
 * stored as object replacement characters whose format properties hold the source or the marker's
 * text. The layout later asks the handlers for sizes and drawing, and they read the same
 * properties, as does the plain text export.
 */
#include "screens/thread/tovira_rich_markdown.h"

#include "markdown/math_typesetter.h"
#include "theme/tovira_desktop_theme.h"

#include <QtGui/QAbstractTextDocumentLayout>
#include <QtGui/QFontMetricsF>
#include <QtGui/QPainter>
#include <QtGui/QTextBlock>
#include <QtGui/QTextCursor>
#include <QtGui/QTextDocument>
#include <QtGui/QTextDocumentFragment>
#include <QtGui/QTextFrame>
#include <QtGui/QTextList>
#include <QtGui/QTextTable>
#include <QtSvg/QSvgRenderer>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

namespace {

constexpr qreal kBodyLineHeight = 155;   // percent
constexpr qreal kCodeLineHeight = 145;   // percent
constexpr qreal kCodeTextSize = 12.5;
constexpr qreal kParagraphBelow = 7;
constexpr qreal kBlockSpacing = 9;
constexpr qreal kDisplayMathSpacing = 5;

struct HeadingLook {
    qreal size;
    qreal above;
    qreal below;
};

// Levels 1 to 4 have their own size; 5 and 6 use the body size.
HeadingLook headingLook(int level, qreal bodySize)
{
    switch (level) {
    case 1: return {22, 8, 7};
    case 2: return {19, 8, 6};
    case 3: return {17, 7, 5};
    case 4: return {15, 6, 4};
    default: return {bodySize, 6, 4};
    }
}

// The hint guides Qt's choice when none of the families is installed. Pixel sizes are whole
// numbers above zero in Qt, hence the rounding and the lower bound: 12.5 becomes 13.
QFont fontWithPixels(const QStringList &families, qreal pixels, QFont::StyleHint hint)
{
    QFont font;
    font.setFamilies(families);
    font.setStyleHint(hint);
    font.setPixelSize(qMax(1, qRound(pixels)));
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0);
    return font;
}

bool isMarkdownNodeType(cmark_node *node, const char *name)
{
    return isChatMarkdownExtensionType(node, name);
}

// Walks the parsed tree once and writes it through one cursor.
class RichMarkdownWriter {
public:
    RichMarkdownWriter(QTextDocument &document, const ToviraRichMarkdownStyle &style, ToviraLatexElementBuilder *math)
        : m_document(document), m_style(style), m_math(math), m_cursor(&document)
    {
        m_body.setFont(style.chatFont(style.fontSize));
        m_body.setForeground(style.text);
        m_document.setDefaultFont(style.chatFont(style.fontSize));
    }

    // The depths travel as arguments instead of being kept in members, so returning from a nested
    // quote or list brings back the outer indent by itself.
    void writeBlocks(cmark_node *parent, int quoteDepth, int listDepth)
    {
        for (cmark_node *node = cmark_node_first_child(parent); node; node = cmark_node_next(node))
            writeBlock(node, quoteDepth, listDepth);
    }

private:
    // Quotes and lists create no frame or QTextList of their own; their nesting shows only in each
    // block's left margin. A paragraph in a list inside a quote gets 15 px plus one kListIndent.
    QTextBlockFormat bodyBlock(int quoteDepth, int listDepth) const
    {
        QTextBlockFormat format;
        format.setLineHeight(kBodyLineHeight, QTextBlockFormat::ProportionalHeight);
        format.setBottomMargin(kParagraphBelow);
        format.setLeftMargin(quoteDepth * 15 + listDepth * kListIndent);
        if (quoteDepth > 0) {
            format.setBackground(m_style.quoteBackground);
            format.setRightMargin(12);
        }
        return format;
    }

    QTextCharFormat bodyChar(int quoteDepth) const
    {
        QTextCharFormat format = m_body;
        if (quoteDepth > 0)
            format.setForeground(m_style.muted);
        return format;
    }

    // The document starts with one empty block: the first block written
    // takes it over instead of leaving an empty line above the reply.
    void startBlock(const QTextBlockFormat &format, const QTextCharFormat &charFormat)
    {
        if (m_freshBlock) {
            m_cursor.setBlockFormat(format);
            m_cursor.setBlockCharFormat(charFormat);
            m_freshBlock = false;
        } else {
            m_cursor.insertBlock(format, charFormat);
        }
    }

    void writeBlock(cmark_node *node, int quoteDepth, int listDepth)
    {
        // Formulas are picked out before the node's type is looked at, so a node that carries one
        // never reaches the cases below.
        if (const auto math = chatMathOf(node)) {
            QTextBlockFormat format = bodyBlock(quoteDepth, listDepth);
            // As tall as the formula: the body's line height would add half
            // a tall formula's height again below it.
            format.setLineHeight(100, QTextBlockFormat::SingleHeight);
            // Blocks' margins collapse: above it, the space after the
            // paragraph before and 5 px more.
            format.setTopMargin(kParagraphBelow + kDisplayMathSpacing);
            // Comes to 12 px, as above. Qt keeps the larger of two adjoining margins, so a
            // paragraph that follows without a top margin stands 12 px away.
            format.setBottomMargin(kDisplayMathSpacing + kParagraphBelow);
            startBlock(format, bodyChar(quoteDepth));
            insertMath(*math, bodyChar(quoteDepth));
            return;
        }
        switch (cmark_node_get_type(node)) {
        case CMARK_NODE_PARAGRAPH:
            startBlock(bodyBlock(quoteDepth, listDepth), bodyChar(quoteDepth));
            writeInlines(node, bodyChar(quoteDepth));
            return;
        case CMARK_NODE_HEADING: {
            const int level = cmark_node_get_heading_level(node);
            const HeadingLook look = headingLook(level, m_style.fontSize);
            QTextBlockFormat format = bodyBlock(quoteDepth, listDepth);
            format.setTopMargin(look.above);
            format.setBottomMargin(look.below);
            QTextCharFormat charFormat = bodyChar(quoteDepth);
            charFormat.setFont(m_style.chatFont(look.size));
            // Must come after setFont, which replaces the weight along with the other font
            // properties.
            charFormat.setFontWeight(QFont::Bold);
            // Levels 5 and 6 share one size; the muted colour tells them apart.
            if (level == 6)
                charFormat.setForeground(m_style.muted);
            startBlock(format, charFormat);
            writeInlines(node, charFormat);
            return;
        }
        case CMARK_NODE_BLOCK_QUOTE:
            writeBlocks(node, quoteDepth + 1, listDepth);
            return;
        case CMARK_NODE_LIST:
            writeList(node, quoteDepth, listDepth);
            return;
        case CMARK_NODE_CODE_BLOCK:
            writeCodeBlock(QString::fromUtf8(cmark_node_get_literal(node)), quoteDepth, listDepth);
            return;
        // Raw HTML is shown as its source in a code box and is not interpreted as markup.
        case CMARK_NODE_HTML_BLOCK:
            writeCodeBlock(QString::fromUtf8(cmark_node_get_literal(node)), quoteDepth, listDepth);
            return;
        case CMARK_NODE_THEMATIC_BREAK: {
            QTextBlockFormat format = bodyBlock(quoteDepth, listDepth);
            // The rule is a property of an otherwise empty block; Qt's layout draws it across the
            // given share of the width.
            format.setProperty(QTextFormat::BlockTrailingHorizontalRulerWidth,
                               QTextLength(QTextLength::PercentageLength, 100));
            format.setBottomMargin(kBlockSpacing);
            startBlock(format, bodyChar(quoteDepth));
            return;
        }
        default:
            break;
        }
        // Node types added by cmark extensions get their numbers at run time, so they cannot be
        // case labels and are compared by name.
        if (isMarkdownNodeType(node, "table")) {
            writeTable(node);
            return;
        }
        // A container without a case of its own is unwrapped: its children are written at the same
        // depth.
        writeBlocks(node, quoteDepth, listDepth);
    }

    // Writes the markers itself, as inline objects at the start of an item's first paragraph.
    // Later children become ordinary blocks one level deeper, which lines them up with the item's
    // text.
    void writeList(cmark_node *list, int quoteDepth, int listDepth)
    {
        const bool ordered = cmark_node_get_list_type(list) == CMARK_ORDERED_LIST;
        // The list's own start is kept, so one that begins at 3 counts 3., 4., 5.
        int number = ordered ? cmark_node_get_list_start(list) : 0;
        for (cmark_node *item = cmark_node_first_child(list); item; item = cmark_node_next(item)) {
            const QString marker = ordered ? QString::number(number++) + QLatin1Char('.')
                                           : (listDepth == 0 ? QStringLiteral("\u2022") : QStringLiteral("\u25e6"));
            bool first = true;
            for (cmark_node *child = cmark_node_first_child(item); child; child = cmark_node_next(child)) {
                if (first && cmark_node_get_type(child) == CMARK_NODE_PARAGRAPH) {
                    // The item's text starts one indent in; its marker hangs
                    // in that indent, on the first line's baseline.
                    QTextBlockFormat format = bodyBlock(quoteDepth, listDepth + 1);
                    // The margin moves the whole block in and this pulls its first line back by
                    // the same amount. ToviraListMarker::intrinsicSize reports exactly kListIndent
                    // as the marker's width, so the text after it lands where wrapped lines begin.
                    // The three uses of kListIndent have to stay equal.
                    format.setTextIndent(-kListIndent);
                    // Items stand close together; after the loop the block the cursor ends in gets
                    // the paragraph's spacing instead.
                    format.setBottomMargin(2);
                    startBlock(format, bodyChar(quoteDepth));
                    insertListMarker(marker, bodyChar(quoteDepth));
                    // The check box is ordinary text after the marker, so it needs no handler and
                    // is copied like the words around it.
                    if (isMarkdownNodeType(item, "tasklist"))
                        m_cursor.insertText(cmark_gfm_extensions_get_tasklist_item_checked(item)
                                                ? QStringLiteral("\u2611 ")
                                                : QStringLiteral("\u2610 "),
                                            bodyChar(quoteDepth));
                    writeInlines(child, bodyChar(quoteDepth));
                } else {
                    writeBlock(child, quoteDepth, listDepth + 1);
                }
                first = false;
            }
        }
        // Space after the list as after a paragraph.
        QTextBlockFormat last = m_cursor.blockFormat();
        last.setBottomMargin(kParagraphBelow);
        m_cursor.setBlockFormat(last);
    }

    // Starts from the surrounding format because the handler takes the marker's font and colour
    // from it, both when measuring and when drawing.
    void insertListMarker(const QString &marker, const QTextCharFormat &around)
    {
        QTextCharFormat object = around;
        object.setObjectType(ToviraListMarker::kObjectType);
        object.setProperty(ToviraListMarker::kMarkerProperty, marker);
        object.setVerticalAlignment(QTextCharFormat::AlignBaseline);
        m_cursor.insertText(QString(QChar::ObjectReplacementCharacter), object);
    }

    void writeCodeBlock(QString code, int quoteDepth, int listDepth)
    {
        // cmark's literal ends with a newline. Left in, it would add an empty last line: two lines
        // of code would split into three. Only one is removed, so blank lines at the end of the
        // code itself stay.
        if (code.endsWith(QLatin1Char('\n')))
            code.chop(1);
        QTextFrameFormat frame;
        frame.setBackground(m_style.codeBackground);
        frame.setBorder(1);
        frame.setBorderBrush(m_style.border);
        frame.setBorderStyle(QTextFrameFormat::BorderStyle_Solid);
        frame.setPadding(10);
        // As wide as the text, however long its lines: they overflow the
        // frame, which the view lets the reader slide along.
        frame.setWidth(QTextLength(QTextLength::PercentageLength, 100));
        frame.setLeftMargin(quoteDepth * 15 + listDepth * kListIndent);
        frame.setBottomMargin(kBlockSpacing);
        if (m_freshBlock && m_cursor.position() == 0)
            m_freshBlock = false;  // a frame cannot take over the first block
        QTextFrame *inserted = m_cursor.insertFrame(frame);
        QTextCharFormat codeChar;
        codeChar.setFont(m_style.codeFont(kCodeTextSize));
        codeChar.setForeground(m_style.text);
        QTextBlockFormat codeBlock;
        codeBlock.setLineHeight(kCodeLineHeight, QTextBlockFormat::ProportionalHeight);
        // Long lines are not wrapped and run past the frame; this is the overflow that
        // threadWideBoxes measures for a code block.
        codeBlock.setNonBreakableLines(true);
        // insertFrame leaves the cursor in the new frame's first block. That block is formatted in
        // place and takes the first line; a block is inserted only for the lines after it.
        m_cursor.setBlockFormat(codeBlock);
        m_cursor.setBlockCharFormat(codeChar);
        const QStringList lines = code.split(QLatin1Char('\n'));
        for (qsizetype i = 0; i < lines.size(); ++i) {
            if (i > 0)
                m_cursor.insertBlock(codeBlock, codeChar);
            m_cursor.insertText(lines[i], codeChar);
        }
        // Leaves the frame: its last position is still inside, and one block further is the empty
        // block behind it. Without this the next paragraph would be written into the code box. The
        // flag lets that paragraph take over the empty block.
        m_cursor = inserted->lastCursorPosition();
        m_cursor.movePosition(QTextCursor::NextBlock);
        m_freshBlock = true;
    }

    void writeTable(cmark_node *table)
    {
        // Qt wants the table's size up front, so a first pass counts. The widest row sets the
        // columns, which keeps r and c of the second pass within the table; a shorter row leaves
        // its last cells empty.
        int rows = 0;
        int columns = 0;
        for (cmark_node *row = cmark_node_first_child(table); row; row = cmark_node_next(row)) {
            ++rows;
            int cells = 0;
            for (cmark_node *cell = cmark_node_first_child(row); cell; cell = cmark_node_next(cell))
                ++cells;
            columns = qMax(columns, cells);
        }
        // QTextCursor::insertTable creates no table for zero rows or columns, and the code below
        // relies on having one.
        if (rows == 0 || columns == 0)
            return;
        QTextTableFormat format;
        format.setBorder(0.8);
        format.setBorderBrush(m_style.border);
        format.setBorderStyle(QTextFrameFormat::BorderStyle_Solid);
        format.setBorderCollapse(true);
        format.setCellSpacing(0);
        format.setCellPadding(0);
        format.setTopMargin(5);
        format.setBottomMargin(5 + kParagraphBelow);
        format.setAlignment(Qt::AlignLeft);
        if (m_freshBlock && m_cursor.position() == 0)
            m_freshBlock = false;
        QTextTable *textTable = m_cursor.insertTable(rows, columns, format);
        int r = 0;
        for (cmark_node *row = cmark_node_first_child(table); row; row = cmark_node_next(row), ++r) {
            // A Markdown table begins with its header row.
            const bool head = r == 0;
            int c = 0;
            for (cmark_node *cell = cmark_node_first_child(row); cell; cell = cmark_node_next(cell), ++c) {
                QTextTableCell tableCell = textTable->cellAt(r, c);
                QTextTableCellFormat cellFormat = tableCell.format().toTableCellFormat();
                cellFormat.setLeftPadding(10);
                cellFormat.setRightPadding(10);
                cellFormat.setTopPadding(8);
                cellFormat.setBottomPadding(8);
                // Collapsed borders are drawn from the cells' own borders.
                cellFormat.setBorder(0.8);
                cellFormat.setBorderBrush(m_style.border);
                cellFormat.setBorderStyle(QTextFrameFormat::BorderStyle_Solid);
                tableCell.setFormat(cellFormat);
                QTextCharFormat charFormat = m_body;
                if (head)
                    charFormat.setFontWeight(QFont::Bold);
                // The writer's one cursor moves into the cell, so writeInlines works here as in a
                // paragraph. After the loops it is taken out of the table again.
                m_cursor = tableCell.firstCursorPosition();
                // A fresh format instead of bodyBlock, whose 7 px bottom margin would add to the
                // cell's 8 px of padding.
                QTextBlockFormat cellBlock;
                cellBlock.setLineHeight(kBodyLineHeight, QTextBlockFormat::ProportionalHeight);
                m_cursor.setBlockFormat(cellBlock);
                writeInlines(cell, charFormat);
            }
        }
        m_cursor = textTable->lastCursorPosition();
        m_cursor.movePosition(QTextCursor::NextBlock);
        m_freshBlock = true;
    }

    void writeInlines(cmark_node *parent, const QTextCharFormat &format)
    {
        for (cmark_node *node = cmark_node_first_child(parent); node; node = cmark_node_next(node))
            writeInline(node, format);
    }

    // Formatting nodes change a copy of the incoming format and hand it to their children, so
    // nesting adds up (emphasis inside strong is bold italic) while the siblings that follow still
    // get the unchanged format.
    void writeInline(cmark_node *node, const QTextCharFormat &format)
    {
        if (const auto math = chatMathOf(node)) {
            insertMath(*math, format);
            return;
        }
        // cmark returns null for nodes without a literal, and fromUtf8 makes an empty string of
        // it, so this can be read before the type is known.
        const QString literal = QString::fromUtf8(cmark_node_get_literal(node));
        switch (cmark_node_get_type(node)) {
        case CMARK_NODE_TEXT:
        case CMARK_NODE_HTML_INLINE:
            m_cursor.insertText(literal, format);
            return;
        case CMARK_NODE_SOFTBREAK:
            // A line separator breaks the line within the block, so paragraph margins and the
            // list's hanging indent do not start over. toviraRichMarkdownPlainText turns it into a
            // newline.
            m_cursor.insertText(m_style.softLineBreak ? QString(QChar::LineSeparator) : QStringLiteral(" "), format);
            return;
        case CMARK_NODE_LINEBREAK:
            m_cursor.insertText(QString(QChar::LineSeparator), format);
            return;
        case CMARK_NODE_CODE: {
            QTextCharFormat code = format;
            code.setFont(m_style.codeFont(kCodeTextSize));
            // setFont has just replaced the weight as well; putting it back keeps code bold inside
            // strong text, headings and table heads.
            code.setFontWeight(format.fontWeight());
            code.setBackground(m_style.codeBackground);
            m_cursor.insertText(literal, code);
            return;
        }
        case CMARK_NODE_EMPH: {
            QTextCharFormat emphasis = format;
            emphasis.setFontItalic(true);
            writeInlines(node, emphasis);
            return;
        }
        case CMARK_NODE_STRONG: {
            QTextCharFormat strong = format;
            strong.setFontWeight(QFont::Bold);
            writeInlines(node, strong);
            return;
        }
        case CMARK_NODE_LINK:
        // An image is not loaded. Its children, the alternative text, are written as a link to the
        // image's address.
        case CMARK_NODE_IMAGE: {
            QTextCharFormat link = format;
            link.setAnchor(true);
            link.setAnchorHref(QString::fromUtf8(cmark_node_get_url(node)));
            const QString title = QString::fromUtf8(cmark_node_get_title(node));
            if (!title.isEmpty())
                link.setToolTip(title);
            link.setForeground(m_style.link);
            link.setFontUnderline(true);
            link.setUnderlineColor(m_style.link);
            writeInlines(node, link);
            return;
        }
        default:
            break;
        }
        if (isMarkdownNodeType(node, "strikethrough")) {
            QTextCharFormat struck = format;
            struck.setFontStrikeOut(true);
            writeInlines(node, struck);
            return;
        }
        // An unknown inline node loses only its own formatting; its children are still written.
        writeInlines(node, format);
    }

    void insertMath(const ChatMath &math, const QTextCharFormat &around)
    {
        // Without a builder no handler for the formula object is registered here, so the source
        // goes in as visible text.
        if (!m_math) {
            QTextCharFormat fallback = around;
            fallback.setFont(m_style.codeFont(m_style.fontSize));
            fallback.setForeground(m_style.muted);
            m_cursor.insertText(ToviraLatexElementBuilder::fallbackText(math), fallback);
            return;
        }
        QTextCharFormat object = around;
        object.setObjectType(ToviraLatexElementBuilder::kObjectType);
        // Only the source and the mode go into the document. Size and image are worked out from
        // these two whenever the layout measures or draws the object.
        object.setProperty(ToviraLatexElementBuilder::kSourceProperty, math.source);
        object.setProperty(ToviraLatexElementBuilder::kDisplayProperty, math.display);
        object.setVerticalAlignment(QTextCharFormat::AlignBaseline);
        m_cursor.insertText(QString(QChar::ObjectReplacementCharacter), object);
    }

    QTextDocument &m_document;
    // Kept by reference, so the style must outlive the writer; buildToviraRichMarkdown uses the
    // writer within a single call.
    const ToviraRichMarkdownStyle &m_style;
    ToviraLatexElementBuilder *m_math;
    QTextCursor m_cursor;
    QTextCharFormat m_body;
    // True while the cursor stands in an empty block that startBlock should fill: the document's
    // first one, or the one behind a code box or table.
    bool m_freshBlock = true;
};

} // namespace

// Sets colours and font families only. The font size and the handling of soft line breaks stay as
// a default style has them.
ToviraRichMarkdownStyle ToviraRichMarkdownStyle::fromTheme(const ToviraDesktopTheme &theme)
{
    ToviraRichMarkdownStyle style;
    style.text = theme.colors.onSurface;
    style.muted = theme.mutedText;
    style.link = theme.colors.primary;
    style.border = theme.colors.outline;
    style.codeBackground = theme.colors.surfaceContainer;
    style.quoteBackground = theme.colors.surfaceContainerLow;
    style.chatFamilies = theme.chatFontFamilies;
    style.codeFamilies = theme.monospaceFontFamilies;
    return style;
}

QFont ToviraRichMarkdownStyle::chatFont(qreal pixelSize) const
{
    return fontWithPixels(chatFamilies, pixelSize, QFont::SansSerif);
}

QFont ToviraRichMarkdownStyle::codeFont(qreal pixelSize) const
{
    return fontWithPixels(codeFamilies, pixelSize, QFont::Monospace);
}

void buildToviraRichMarkdown(QTextDocument &document, const ChatMarkdownTree &tree,
                             const ToviraRichMarkdownStyle &style, ToviraLatexElementBuilder *math)
{
    // Clearing leaves the single empty block that the writer's m_freshBlock starts from.
    document.clear();
    document.setDocumentMargin(0);
    // Handlers are registered before the writer inserts any object, because the layout asks them
    // for sizes once it lays out the text.
    if (math)
        math->registerOn(document);
    // The document owns the handler that draws its list markers.
    document.documentLayout()->registerHandler(ToviraListMarker::kObjectType, new ToviraListMarker(&document));
    RichMarkdownWriter writer(document, style, math);
    writer.writeBlocks(tree.root(), 0, 0);
}

// Takes document positions, with `to` exclusive; an empty or reversed range gives an empty string.
// Table cells are blocks too, so each one starts a new line.
QString toviraRichMarkdownPlainText(const QTextDocument &document, int from, int to)
{
    QString text;
    if (to <= from)
        return text;
    for (QTextBlock block = document.findBlock(from); block.isValid() && block.position() < to;
         block = block.next()) {
        // Puts a newline before each block but the first, even when the first gave no text. With
        // "ab" at 0 and "cd" at 3, the range 1 to 5 gives "b", a newline and "cd".
        if (!text.isEmpty() || block.position() > from)
            if (block.position() >= from)
                text += QLatin1Char('\n');
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            const int start = qMax(from, fragment.position());
            const int end = qMin(to, fragment.position() + fragment.length());
            if (start >= end)
                continue;
            const QTextCharFormat format = fragment.charFormat();
            if (format.objectType() == ToviraListMarker::kObjectType) {
                // The document holds just a placeholder character here, so the marker's text comes
                // from the property, with a space to part it from the item: "1." becomes "1. ".
                text += format.property(ToviraListMarker::kMarkerProperty).toString() + QLatin1Char(' ');
                continue;
            }
            if (format.objectType() == ToviraLatexElementBuilder::kObjectType) {
                const ChatMath math = ToviraLatexElementBuilder::mathOf(format);
                // Qt merges neighbouring characters of equal format into one fragment. Two
                // identical formulas side by side are one fragment of length 2, and the loop
                // writes the source twice.
                for (int i = start; i < end; ++i)
                    text += ToviraLatexElementBuilder::fallbackText(math);
                continue;
            }
            text += fragment.text().mid(start - fragment.position(), end - start);
        }
    }
    text.replace(QChar::LineSeparator, QLatin1Char('\n'));
    text.replace(QChar::Nbsp, QLatin1Char(' '));
    return text;
}

// --- formulas ---

ToviraLatexElementBuilder::ToviraLatexElementBuilder(MathTypesetter &typesetter, ToviraRichMarkdownStyle style,
                                                     QObject *parent)
    : QObject(parent)
    , m_typesetter(typesetter)
    , m_style(std::move(style))
    , m_font(m_style.chatFont(m_style.fontSize))
    , m_fallbackFont(m_style.codeFont(m_style.fontSize))
{
}

// The layout does not take ownership: the builder has to live as long as formulas in the document
// are to be measured and drawn.
void ToviraLatexElementBuilder::registerOn(QTextDocument &document)
{
    document.documentLayout()->registerHandler(kObjectType, this);
}

ChatMath ToviraLatexElementBuilder::mathOf(const QTextFormat &format)
{
    return ChatMath{format.property(kSourceProperty).toString(), format.property(kDisplayProperty).toBool()};
}

// Puts the delimiters back around the source: x+1 becomes $x+1$ inline and \[x+1\] as a display
// formula. Export, missing builder and formulas not yet typeset all share this form.
QString ToviraLatexElementBuilder::fallbackText(const ChatMath &math)
{
    if (math.display)
        return QStringLiteral("\\[") + math.source + QStringLiteral("\\]");
    return QLatin1Char('$') + math.source + QLatin1Char('$');
}

// Gives measuring and drawing one common answer, for the typeset formula or for its source text. A
// result without width or height counts as not typeset, so the object does not shrink to nothing.
ToviraLatexElementBuilder::Geometry ToviraLatexElementBuilder::geometryOf(const ChatMath &math, const QTextFormat &)
{
    Geometry geometry;
    const MathTypesetting result = m_typesetter.lookup(math);
    const QFontMetricsF text(m_font);
    if (result.status == MathTypesetting::Status::typeset && result.widthEx > 0 && result.heightEx > 0) {
        // MathJax measures in ex of the surrounding font; display formulas
        // are set a little larger, as TeX does.
        const qreal ex = text.xHeight() * (math.display ? 1.1 : 1.0);
        // heightEx covers the whole formula and depthEx its part below the baseline. With 3, 1 and
        // an ex of 8 px, the ascent is 16 px and the depth 8 px.
        const qreal ascent = (result.heightEx - result.depthEx) * ex;
        const qreal depth = result.depthEx * ex;
        geometry.typeset = true;
        // Reaches at least as far down as the text does: an ascent of 16 px with no depth and a
        // text descent of 4 px gives a height of 20 px.
        geometry.size = QSizeF(result.widthEx * ex, ascent + qMax(depth, text.descent()));
        geometry.ascent = ascent;
        return geometry;
    }
    const QFontMetricsF fallback(m_fallbackFont);
    geometry.size = QSizeF(fallback.horizontalAdvance(fallbackText(math)), fallback.ascent() + text.descent());
    geometry.ascent = fallback.ascent();
    return geometry;
}

QSizeF ToviraLatexElementBuilder::intrinsicSize(QTextDocument *, int, const QTextFormat &format)
{
    // The text layout stands an inline object on the baseline: the object is
    // only the formula's part above it, and its depth is drawn below, into
    // the line's descent, so that the formula's baseline is the text's.
    // A display formula stands alone on its line: it keeps its whole height.
    const ChatMath math = mathOf(format);
    const Geometry geometry = geometryOf(math, format);
    // For an ascent of 16 px and a full height of 24 px, an inline formula reports 16 and a
    // display formula 24.
    return math.display ? geometry.size : QSizeF(geometry.size.width(), geometry.ascent);
}

QImage ToviraLatexElementBuilder::imageOf(const ChatMath &math, const QSizeF &size, qreal devicePixelRatio)
{
    // Sizes that agree to one decimal share an image. The letter keeps the inline and display
    // renderings of one source apart, and the pixel ratio separates screens of different density.
    const QString key = QString::number(size.width(), 'f', 1) + QLatin1Char('x') + QString::number(size.height(), 'f', 1)
        + QLatin1Char('@') + QString::number(devicePixelRatio) + (math.display ? u'D' : u'T') + math.source;
    if (const auto found = m_images.constFind(key); found != m_images.cend())
        return found.value();
    const MathTypesetting *result = m_typesetter.find(math);
    // An empty image tells drawObject to draw the source text instead.
    if (!result || result->status != MathTypesetting::Status::typeset)
        return {};
    QByteArray svg = result->svg;
    // The SVG leaves its colour open as currentColor; it is replaced by the style's text colour,
    // written as #rrggbb, before the SVG is parsed.
    svg.replace("currentColor", m_style.text.name().toUtf8());
    QSvgRenderer renderer(svg);
    const QTextCharFormat none;
    const QFontMetricsF text(m_font);
    // Has to match the ex in geometryOf, or the drawing and the room kept for it drift apart.
    const qreal ex = text.xHeight() * (math.display ? 1.1 : 1.0);
    // The formula's own extent, which may be less tall than `size`, since that can include the
    // text's descent. Rendering into `size` would stretch the formula.
    const QSizeF drawn(result->widthEx * ex, result->heightEx * ex);
    // Holds device pixels: 100 by 24 at a ratio of 2 makes 200 by 48, and setDevicePixelRatio lets
    // the painter go on in logical units. A QImage with a zero side is null and cannot be painted
    // on, hence the minimum of one pixel.
    QImage image((size * devicePixelRatio).toSize().expandedTo(QSize(1, 1)), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(devicePixelRatio);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(QPointF(0, 0), drawn));
    painter.end();
    m_images.insert(key, image);
    return image;
}

void ToviraLatexElementBuilder::drawObject(QPainter *painter, const QRectF &rect, QTextDocument *, int,
                                           const QTextFormat &format)
{
    const ChatMath math = mathOf(format);
    const Geometry geometry = geometryOf(math, format);
    if (geometry.typeset) {
        const QImage image = imageOf(math, geometry.size, painter->device() ? painter->device()->devicePixelRatioF() : 1);
        if (!image.isNull()) {
            // Drawn at its own size from the top left, not fitted into rect: for an inline formula
            // rect ends at the baseline and the depth hangs below it.
            painter->drawImage(rect.topLeft(), image);
            return;
        }
    }
    painter->save();
    painter->setFont(m_fallbackFont);
    painter->setPen(m_style.muted);
    const QFontMetricsF fallback(m_fallbackFont);
    // drawText takes the baseline, which lies one ascent below the top, matching the ascent that
    // geometryOf reports for the source text.
    painter->drawText(QPointF(rect.left(), rect.top() + fallback.ascent()), fallbackText(math));
    painter->restore();
}

// --- list markers ---

ToviraListMarker::ToviraListMarker(QObject *parent) : QObject(parent) {}

// The width is the same for any marker, so the text after "9." and "10." starts at the same x.
QSizeF ToviraListMarker::intrinsicSize(QTextDocument *, int, const QTextFormat &format)
{
    // Standing on the baseline, the marker is only its part above it.
    return QSizeF(kListIndent, QFontMetricsF(format.toCharFormat().font()).ascent());
}

// Aligns the marker by its right end, so longer numbers grow to the left. If the ink ends 5 px
// after the origin and should end at 20, the text is drawn from 15. The bottom of rect is the
// baseline because intrinsicSize reports the ascent as the height.
void ToviraListMarker::drawObject(QPainter *painter, const QRectF &rect, QTextDocument *, int,
                                  const QTextFormat &format)
{
    const QTextCharFormat charFormat = format.toCharFormat();
    const QString marker = format.property(kMarkerProperty).toString();
    const QFontMetricsF metrics(charFormat.font());
    painter->save();
    painter->setFont(charFormat.font());
    painter->setPen(charFormat.foreground().color());
    // Its right end 7 px before the text, on the text's baseline.
    const qreal right = rect.left() + kListIndent - kListMarkerGap;
    // Its ink, not its advance, ends there: a bullet's advance holds space.
    painter->drawText(QPointF(right - metrics.tightBoundingRect(marker).right(), rect.bottom()), marker);
    painter->restore();
}
