/*
 * Rewrites a Markdown reply without its code blocks. filter() unifies the line ends, checks that
 * the code fences are closed, has cmark-gfm parse the text and lets ReplyBodyRenderer turn the
 * tree back into Markdown. The renderer works recursively: each block becomes a string, and a
 * parent leaves out children that come back blank, so a container that held only code usually
 * vanishes with it. When the fences do not balance or parsing throws, the text is returned with
 * only its line ends and outer white space changed, code included.
 */
#include "services/chat/reply_body_filter.h"

#include <QtCore/QList>
#include <QtCore/QRegularExpression>
#include <QtCore/QStringList>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <memory>
#include <optional>
#include <stdexcept>

namespace {

struct ParserFree {
    void operator()(cmark_parser *parser) const { cmark_parser_free(parser); }
};
// Freeing the root frees the whole tree, so node pointers are valid only while the document's
// owner lives. The renderer's strings are copies and may outlast it.
struct NodeFree {
    void operator()(cmark_node *node) const { cmark_node_free(node); }
};

// The node kinds of the GFM extensions have no fixed enum values; their type
// names identify them.
bool isExtensionType(cmark_node *node, const char *name)
{
    return qstrcmp(cmark_node_get_type_string(node), name) == 0;
}

// Node kinds without a literal give a null pointer, which becomes an empty string.
QString literalOf(cmark_node *node)
{
    return QString::fromUtf8(cmark_node_get_literal(node));
}

// What the parser's HTML escaping makes of text and inline code.
QString escapeEntities(const QString &text)
{
    QString escaped;
    escaped.reserve(text.size());
    // Going character by character keeps the "&" of an inserted entity from being escaped again:
    // "a<b" becomes "a&lt;b", not "a&amp;lt;b".
    for (const QChar c : text) {
        switch (c.unicode()) {
        case u'&': escaped += QStringLiteral("&amp;"); break;
        case u'<': escaped += QStringLiteral("&lt;"); break;
        case u'>': escaped += QStringLiteral("&gt;"); break;
        case u'"': escaped += QStringLiteral("&quot;"); break;
        default: escaped += c;
        }
    }
    return escaped;
}

bool isBlankPart(const QString &text)
{
    return text.trimmed().isEmpty();
}

// Empty lines are indented too, unlike in renderList(); filter() later reduces lines of mere
// spaces between blocks.
QString indentEveryLine(const QString &text, const QString &indent)
{
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString &line : lines)
        line.prepend(indent);
    return lines.join(QLatin1Char('\n'));
}

// Writes the parsed reply back as Markdown text, block by block.
class ReplyBodyRenderer {
public:
    QString render(cmark_node *document) { return renderChildBlocks(document); }

private:
    QString renderBlock(cmark_node *node);
    QString renderChildBlocks(cmark_node *parent);
    QString renderList(cmark_node *list);
    QString renderListItem(cmark_node *item);
    QString renderTable(cmark_node *table);
    QString renderInlineNodes(cmark_node *parent);
    QString renderInline(cmark_node *node);
    static QString plainText(cmark_node *node);
};

QString ReplyBodyRenderer::renderBlock(cmark_node *node)
{
    // Tables are tested by name before the switch, since the extension's node kind has no constant
    // to use as a case.
    if (isExtensionType(node, "table"))
        return renderTable(node);
    switch (cmark_node_get_type(node)) {
    case CMARK_NODE_CODE_BLOCK:
        // Code stays out of the archive.
        return {};
    case CMARK_NODE_PARAGRAPH:
        return renderInlineNodes(node);
    case CMARK_NODE_HEADING:
        // Underlined headings come out in this form too: the tree holds only the level, so level 2
        // gives "## ".
        return QString(cmark_node_get_heading_level(node), QLatin1Char('#')) + QLatin1Char(' ')
               + renderInlineNodes(node).trimmed();
    case CMARK_NODE_BLOCK_QUOTE: {
        const QString inner = renderChildBlocks(node);
        // A quote that held only code disappears instead of leaving a lone ">".
        if (inner.isEmpty())
            return {};
        QStringList lines = inner.split(QLatin1Char('\n'));
        // Inner text "a", empty line, "b" becomes "> a", ">", "> b"; the bare ">" keeps both
        // paragraphs in one quote.
        for (QString &line : lines)
            line = line.isEmpty() ? QStringLiteral(">") : QStringLiteral("> ") + line;
        return lines.join(QLatin1Char('\n'));
    }
    case CMARK_NODE_LIST:
        return renderList(node);
    case CMARK_NODE_THEMATIC_BREAK:
        return QStringLiteral("---");
    case CMARK_NODE_HTML_BLOCK: {
        QString html = literalOf(node);
        // The literal carries its own line ends, which would add to the blank line that
        // renderChildBlocks() puts between blocks.
        while (html.endsWith(QLatin1Char('\n')))
            html.chop(1);
        return html;
    }
    default:
        return renderChildBlocks(node);
    }
}

// Blank parts are dropped before joining, so a code block between two paragraphs leaves one blank
// line there, not two.
QString ReplyBodyRenderer::renderChildBlocks(cmark_node *parent)
{
    QStringList parts;
    for (cmark_node *child = cmark_node_first_child(parent); child; child = cmark_node_next(child)) {
        const QString part = renderBlock(child);
        if (!isBlankPart(part))
            parts << part;
    }
    return parts.join(QStringLiteral("\n\n"));
}

// Items are joined by single line ends, so a list written with blank lines between its items comes
// out compact.
QString ReplyBodyRenderer::renderList(cmark_node *list)
{
    const bool ordered = cmark_node_get_list_type(list) == CMARK_ORDERED_LIST;
    qint64 number = ordered ? cmark_node_get_list_start(list) : 1;
    QStringList items;
    for (cmark_node *item = cmark_node_first_child(list); item; item = cmark_node_next(item)) {
        if (cmark_node_get_type(item) != CMARK_NODE_ITEM)
            continue;
        // The number advances before the blank check, so remaining items keep their place: in a
        // list starting at 3 whose second item is only code, the output has "3." and "5.".
        const QString marker = ordered ? QString::number(number++) + QStringLiteral(". ") : QStringLiteral("- ");
        const QString text = renderListItem(item);
        if (isBlankPart(text))
            continue;
        // Continuation lines are indented by the marker's width, two for "- " and four for "10. ",
        // so that they still belong to the item. The first line follows the marker itself.
        const QString indent(marker.size(), QLatin1Char(' '));
        QStringList lines = text.split(QLatin1Char('\n'));
        for (qsizetype i = 1; i < lines.size(); ++i) {
            if (!lines[i].isEmpty())
                lines[i].prepend(indent);
        }
        items << marker + lines.join(QLatin1Char('\n'));
    }
    return items.join(QLatin1Char('\n'));
}

// Joins the item's parts with single line ends and leaves the marker and its indent to
// renderList().
QString ReplyBodyRenderer::renderListItem(cmark_node *item)
{
    // A task item's check box leads its first paragraph, as it does when
    // the item is drawn.
    std::optional<QString> checkBox;
    if (isExtensionType(item, "tasklist"))
        checkBox = cmark_gfm_extensions_get_tasklist_item_checked(item) ? QStringLiteral("[x] ")
                                                                         : QStringLiteral("[ ] ");
    QStringList parts;
    for (cmark_node *child = cmark_node_first_child(item); child; child = cmark_node_next(child)) {
        QString part;
        switch (cmark_node_get_type(child)) {
        case CMARK_NODE_CODE_BLOCK:
            // Skips the check box step as well, so a box still waits for the first child that is
            // not code.
            continue;
        case CMARK_NODE_LIST:
            // These two spaces add to the indent of the enclosing renderList(): "- b" nested under
            // a "- " item becomes "  - b" here and "    - b" there. A nested list that held only
            // code turns into two spaces and is dropped as blank.
            part = indentEveryLine(renderList(child), QStringLiteral("  "));
            break;
        case CMARK_NODE_PARAGRAPH:
            part = renderInlineNodes(child);
            break;
        default:
            part = renderBlock(child);
        }
        // The box is used once. It joins the text of a paragraph, but stands on its own line
        // before any other block, whose syntax it would break.
        if (checkBox) {
            if (cmark_node_get_type(child) == CMARK_NODE_PARAGRAPH)
                part.prepend(*checkBox);
            else
                parts << checkBox->trimmed();
            checkBox.reset();
        }
        if (!isBlankPart(part))
            parts << part;
    }
    // Reached when the item had no child other than code; the box alone keeps the item in the
    // list.
    if (checkBox)
        parts << checkBox->trimmed();
    return parts.join(QLatin1Char('\n'));
}

// The first row found serves as the header; a table without rows, or with an empty first row,
// gives nothing.
QString ReplyBodyRenderer::renderTable(cmark_node *table)
{
    QList<QStringList> rows;
    qsizetype width = 0;
    for (cmark_node *row = cmark_node_first_child(table); row; row = cmark_node_next(row)) {
        if (!isExtensionType(row, "table_header") && !isExtensionType(row, "table_row"))
            continue;
        QStringList cells;
        for (cmark_node *cell = cmark_node_first_child(row); cell; cell = cmark_node_next(cell)) {
            if (!isExtensionType(cell, "table_cell"))
                continue;
            QString text = renderInlineNodes(cell);
            // Within a cell, a bare "|" would start another cell and a line end would end the row,
            // so both are replaced.
            text.replace(QLatin1Char('|'), QStringLiteral("\\|")).replace(QLatin1Char('\n'), QStringLiteral("<br>"));
            cells << text.trimmed();
        }
        width = std::max(width, cells.size());
        rows << cells;
    }
    if (rows.isEmpty() || rows.first().isEmpty())
        return {};
    // Pads short rows to the widest one: with a width of 3, a row holding only "a" becomes "| a |
    // |  |".
    const auto line = [width](QStringList cells) -> QString {
        while (cells.size() < width)
            cells << QString();
        return QStringLiteral("| ") + cells.join(QStringLiteral(" | ")) + QStringLiteral(" |");
    };
    QStringList lines{line(rows.first()), line(QStringList(width, QStringLiteral("---")))};
    for (qsizetype i = 1; i < rows.size(); ++i)
        lines << line(rows.at(i));
    return lines.join(QLatin1Char('\n'));
}

// No separator is needed: spaces are part of the text nodes and breaks render as line ends.
QString ReplyBodyRenderer::renderInlineNodes(cmark_node *parent)
{
    QString text;
    for (cmark_node *child = cmark_node_first_child(parent); child; child = cmark_node_next(child))
        text += renderInline(child);
    return text;
}

// Collects the text for an image's description. Only text and inline code count, without escaping;
// emphasis marks, line breaks and inline HTML contribute nothing, so "**a** b" gives "a b".
QString ReplyBodyRenderer::plainText(cmark_node *node)
{
    QString text;
    for (cmark_node *child = cmark_node_first_child(node); child; child = cmark_node_next(child)) {
        const cmark_node_type type = cmark_node_get_type(child);
        text += type == CMARK_NODE_TEXT || type == CMARK_NODE_CODE ? literalOf(child) : plainText(child);
    }
    return text;
}

QString ReplyBodyRenderer::renderInline(cmark_node *node)
{
    if (isExtensionType(node, "strikethrough"))
        return QStringLiteral("~~") + renderInlineNodes(node) + QStringLiteral("~~");
    switch (cmark_node_get_type(node)) {
    // Inline code stays, unlike code blocks, but loses its back-ticks; escaping keeps a "<" in it
    // from reading as HTML.
    case CMARK_NODE_TEXT:
    case CMARK_NODE_CODE:
        return escapeEntities(literalOf(node));
    case CMARK_NODE_SOFTBREAK:
    case CMARK_NODE_LINEBREAK:
        return QStringLiteral("\n");
    case CMARK_NODE_HTML_INLINE:
        return literalOf(node);
    case CMARK_NODE_STRONG:
        return QStringLiteral("**") + renderInlineNodes(node) + QStringLiteral("**");
    case CMARK_NODE_EMPH:
        return QLatin1Char('*') + renderInlineNodes(node) + QLatin1Char('*');
    case CMARK_NODE_LINK: {
        const QString inner = renderInlineNodes(node);
        const QString href = QString::fromUtf8(cmark_node_get_url(node));
        // A link that shows its own address is written bare. An autolinked mail address takes the
        // bracketed form, because its target gains "mailto:" and so differs from the text.
        if (href.isEmpty() || href == inner)
            return inner;
        return QLatin1Char('[') + inner + QStringLiteral("](") + href + QLatin1Char(')');
    }
    case CMARK_NODE_IMAGE: {
        const QString alt = plainText(node);
        const QString src = QString::fromUtf8(cmark_node_get_url(node));
        if (src.isEmpty())
            return alt;
        return QStringLiteral("![") + alt + QStringLiteral("](") + src + QLatin1Char(')');
    }
    default:
        return renderInlineNodes(node);
    }
}

// Failures are thrown as std::runtime_error, which filter() catches to fall back to the unrendered
// text.
std::unique_ptr<cmark_node, NodeFree> parseGitHubMarkdown(const QByteArray &utf8)
{
    // Must come before the look-ups below, which find only registered extensions.
    cmark_gfm_core_extensions_ensure_registered();
    const std::unique_ptr<cmark_parser, ParserFree> parser(cmark_parser_new(CMARK_OPT_DEFAULT));
    if (!parser)
        throw std::runtime_error("cannot create the Markdown parser");
    // The extensions have to be attached before text is fed, or tables, strikethrough and task
    // boxes would be parsed as ordinary text.
    for (const char *name : {"table", "strikethrough", "autolink", "tasklist"}) {
        cmark_syntax_extension *extension = cmark_find_syntax_extension(name);
        if (!extension || !cmark_parser_attach_syntax_extension(parser.get(), extension))
            throw std::runtime_error("the Markdown extension is missing");
    }
    cmark_parser_feed(parser.get(), utf8.constData(), std::size_t(utf8.size()));
    // Finishing hands the tree to the caller, so it stays valid after the parser is freed on
    // return.
    std::unique_ptr<cmark_node, NodeFree> document(cmark_parser_finish(parser.get()));
    if (!document)
        throw std::runtime_error("the Markdown parser gave no document");
    return document;
}

} // namespace

QString ReplyBodyFilter::filter(const QString &text)
{
    QString normalized = text;
    // The pair goes first; replacing lone "\r" before it would turn "\r\n" into two line ends.
    normalized.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n'));
    normalized = normalized.trimmed();
    // An unclosed fence makes the parser treat the rest of its container as code, and the renderer
    // would drop that text. Such a reply is therefore returned unrendered.
    if (normalized.isEmpty() || !hasBalancedFences(normalized))
        return normalized;
    try {
        const std::unique_ptr<cmark_node, NodeFree> document = parseGitHubMarkdown(normalized.toUtf8());
        ReplyBodyRenderer renderer;
        QString rendered = renderer.render(document.get());
        // Lines of mere white space are emptied first so that the second pattern can see the run:
        // "a\n  \n\nb" becomes "a\n\n\nb", then "a\n\nb".
        static const QRegularExpression blankLine(QStringLiteral("\n[ \t]+\n"));
        static const QRegularExpression manyLineEnds(QStringLiteral("\n{3,}"));
        rendered.replace(blankLine, QStringLiteral("\n\n")).replace(manyLineEnds, QStringLiteral("\n\n"));
        // Empty when the reply held nothing but code blocks; the archive then writes no file.
        return rendered.trimmed();
    } catch (const std::exception &) {
        // The reply is archived as written rather than lost.
        return normalized;
    }
}

// Walks the lines with at most one fence open at a time and reports whether none is left open at
// the end.
bool ReplyBodyFilter::hasBalancedFences(const QString &text)
{
    // Allows up to three spaces before the marker; with four, Markdown no longer takes the line
    // for a fence.
    static const QRegularExpression fence(QStringLiteral("^( {0,3})(`{3,}|~{3,})(.*)$"));
    std::optional<std::pair<QChar, qsizetype>> open;
    for (const QStringView line : QStringView(text).split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch match = fence.match(line.toString());
        if (!match.hasMatch())
            continue;
        const QString marker = match.captured(2);
        if (!open) {
            // Both character and length are remembered, because a closing fence must use the same
            // character, be at least as long and have only white space after it. After "````", a
            // line "```" or "~~~~" is content, and "`````" closes.
            open.emplace(marker.front(), marker.size());
        } else if (marker.front() == open->first && marker.size() >= open->second
                   && match.captured(3).trimmed().isEmpty()) {
            open.reset();
        }
    }
    return !open;
}
