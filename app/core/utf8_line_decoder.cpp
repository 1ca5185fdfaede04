/*
 * Turns chunks of bytes into decoded or refused lines. feed looks for line ends and collects
 * segments in m_partial, with refuses checking the length before each append, and takeLine decodes
 * once the end is there. The partial bytes and two flags carry the position from one feed to the
 * next, until finish clears them.
 */
#include "core/utf8_line_decoder.h"

#include "core/text.h"

#include <algorithm>

namespace {

bool isLineEnd(char byte)
{
    return byte == '\n' || byte == '\r';
}

} // namespace

const QString &Utf8LineDecoder::malformedUtf8Text()
{
    static const QString text = QStringLiteral("malformed UTF-8 input");
    return text;
}

Utf8LineDecoder::Utf8LineDecoder(qsizetype lineLimit)
    : m_lineLimit(lineLimit)
{
}

QString Utf8LineDecoder::lineTooLongText(qsizetype lineLimit)
{
    return QStringLiteral("line longer than %1 bytes").arg(lineLimit);
}

bool Utf8LineDecoder::refuses(qsizetype lineBytes, const char *segment, qsizetype segmentSize, QList<Line> &lines)
{
    if (m_lineLimit <= 0 || lineBytes <= m_lineLimit)
        return false;
    const qsizetype headLimit = std::min(kRefusedHeadLimit, m_lineLimit);
    // With limit 10, 8 bytes held and a segment of 5, the line has 13 bytes and the head keeps 8 +
    // 2.
    QByteArray head = m_partial.left(headLimit);
    head.append(segment, std::min(segmentSize, headLimit - head.size()));
    lines.append(Line{QString(), lineTooLongText(m_lineLimit), std::move(head)});
    // Released, not only cleared: the point is to give the memory back.
    m_partial = QByteArray();
    m_skipping = true;
    return true;
}

QList<Utf8LineDecoder::Line> Utf8LineDecoder::feed(const QByteArray &bytes)
{
    QList<Line> lines;
    const char *data = bytes.constData();
    const qsizetype size = bytes.size();
    qsizetype at = 0;
    while (at < size) {
        // The pair may be split between calls: "a\r" gives its line at once, and the "\n" that
        // opens the next chunk must not give an empty one.
        if (m_afterCarriageReturn) {
            m_afterCarriageReturn = false;
            if (data[at] == '\n') {
                ++at;
                continue;
            }
        }
        // Each byte is looked at once, however the line is split.
        const qsizetype end = std::find_if(data + at, data + size, isLineEnd) - data;
        const qsizetype segment = end - at;
        // Tested before the length, so a refused line is reported once however many chunks it
        // spans.
        if (m_skipping) {
            // What is left of a refused line is dropped unread.
        } else if (!refuses(m_partial.size() + segment, data + at, segment, lines)) {
            m_partial.append(data + at, segment);
            // Without an end in this chunk the bytes wait in m_partial; an empty segment before an
            // end gives an empty line.
            if (end < size)
                takeLine(lines);
        }
        if (end == size)
            break;
        m_skipping = false;
        m_afterCarriageReturn = data[end] == '\r';
        at = end + 1;
    }
    return lines;
}

QList<Utf8LineDecoder::Line> Utf8LineDecoder::finish()
{
    QList<Line> lines;
    // A stream that stops right after a line end gives no extra empty line.
    if (!m_skipping && !m_partial.isEmpty())
        takeLine(lines);
    m_partial = QByteArray();
    m_skipping = false;
    m_afterCarriageReturn = false;
    return lines;
}

void Utf8LineDecoder::takeLine(QList<Line> &lines)
{
    if (auto text = decodeUtf8Strict(m_partial))
        lines.append(Line{std::move(*text), std::nullopt, {}});
    else
        lines.append(Line{QString(), malformedUtf8Text(), m_partial});
    m_partial.clear();
}
