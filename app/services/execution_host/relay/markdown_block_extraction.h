#pragma once

#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

// One whole markdown block found in streamed agent text: its text exactly as
// it stood (line endings kept, never trimmed) and why it counts as complete.
struct CompletedMarkdownBlock {
    QString text;
    // "markdown_paragraph", "markdown_fence_closed",
    // "markdown_block_before_fence", "markdown_heading" or
    // "markdown_block_before_heading".
    QString reason;

    friend bool operator==(const CompletedMarkdownBlock &, const CompletedMarkdownBlock &) = default;
};

struct MarkdownBlockExtraction {
    // In text order.
    QList<CompletedMarkdownBlock> blocks;
    // The text after the last completed block.
    QString remainder;
};

// The opening or closing line of a fenced code block.
struct MarkdownFence {
    // '`' or '~'.
    QChar marker;
    // At least 3.
    qsizetype length = 0;
    // Nothing but white space follows the marker.
    bool bare = false;

    friend bool operator==(const MarkdownFence &, const MarkdownFence &) = default;
};

// At most three spaces, then a run of three or more backticks or tildes;
// none for any other line. The line carries no line ending.
std::optional<MarkdownFence> markdownFence(const QString &line);

// Cuts the completed blocks off the front of the text. Only lines ended by a
// line feed are examined, so a line still being written always stays in the
// remainder. A small scanner of its own rather than a markdown parser: it
// only has to find block boundaries in text that is still growing, and must
// never split a fenced block however its inside looks.
MarkdownBlockExtraction extractCompletedMarkdownBlocks(const QString &text);
