/*
 * Finds block boundaries in one pass over the finished lines. Two things carry over from line to
 * line: where the text not yet emitted starts, and the fence that is open, if there is one. Blocks
 * and remainder joined together give back the input.
 */
#include "services/execution_host/relay/markdown_block_extraction.h"

namespace {

// The number of leading spaces when there are at most three, else none.
std::optional<qsizetype> blockIndent(const QString &line)
{
    qsizetype spaces = 0;
    while (spaces < line.size() && line.at(spaces) == u' ')
        ++spaces;
    // Four or more spaces rule out a heading or fence, so such a line counts as ordinary text.
    if (spaces > 3)
        return std::nullopt;
    return spaces;
}

bool isHeadingLine(const QString &line)
{
    const std::optional<qsizetype> indent = blockIndent(line);
    if (!indent)
        return false;
    qsizetype end = *indent;
    while (end < line.size() && line.at(end) == u'#')
        ++end;
    const qsizetype signs = end - *indent;
    if (signs < 1 || signs > 6)
        return false;
    // "##" alone and "## Title" are headings; "#tag" is not, for want of white space after the
    // signs.
    return end == line.size() || line.at(end).isSpace();
}

bool isBlankSpan(QStringView text)
{
    return text.trimmed().isEmpty();
}

} // namespace

std::optional<MarkdownFence> markdownFence(const QString &line)
{
    const std::optional<qsizetype> indent = blockIndent(line);
    // A line that is empty or all spaces has no character at the indent to read.
    if (!indent || *indent >= line.size())
        return std::nullopt;
    const QChar marker = line.at(*indent);
    if (marker != u'`' && marker != u'~')
        return std::nullopt;
    qsizetype end = *indent;
    while (end < line.size() && line.at(end) == marker)
        ++end;
    const qsizetype length = end - *indent;
    if (length < 3)
        return std::nullopt;
    return MarkdownFence{marker, length, isBlankSpan(QStringView(line).mid(end))};
}

MarkdownBlockExtraction extractCompletedMarkdownBlocks(const QString &text)
{
    MarkdownBlockExtraction result;
    qsizetype emitStart = 0;
    std::optional<MarkdownFence> openFence;
    // Emits [emitStart, end) when it is not blank and moves the emit start
    // there; blank text stays where it is and joins the next block.
    const auto emitUpTo = [&](qsizetype end, const char *reason) {
        const QStringView block = QStringView(text).mid(emitStart, end - emitStart);
        if (isBlankSpan(block))
            return;
        result.blocks.append({block.toString(), QString::fromLatin1(reason)});
        emitStart = end;
    };

    qsizetype lineStart = 0;
    for (qsizetype feed = text.indexOf(u'\n'); feed >= 0; lineStart = feed + 1, feed = text.indexOf(u'\n', lineStart)) {
        QString line = text.mid(lineStart, feed - lineStart);
        // Dropped for the tests alone; the cuts use positions in text, so the block keeps its
        // "\r\n".
        if (line.endsWith(u'\r'))
            line.chop(1);
        const qsizetype lineEnd = feed + 1;
        const std::optional<MarkdownFence> fence = markdownFence(line);
        if (openFence) {
            // A fence opened with four backticks is not closed by three, by tildes or by
            // "````cpp".
            if (fence && fence->bare && fence->marker == openFence->marker && fence->length >= openFence->length) {
                emitUpTo(lineEnd, "markdown_fence_closed");
                openFence.reset();
            }
            continue;
        }
        if (fence) {
            emitUpTo(lineStart, "markdown_block_before_fence");
            openFence = fence;
        } else if (isBlankSpan(line)) {
            emitUpTo(lineEnd, "markdown_paragraph");
        } else if (isHeadingLine(line)) {
            // In "a\n# T\nb" this emits "a\n", the next call emits "# T\n", and "b" remains.
            emitUpTo(lineStart, "markdown_block_before_heading");
            emitUpTo(lineEnd, "markdown_heading");
        }
    }
    result.remainder = text.mid(emitStart);
    return result;
}
