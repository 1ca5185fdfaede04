#include "core/utf8_line_decoder.h"

#include "core/text.h"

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

bool Utf8LineDecoder::refuses(qsizetype lineBytes, QList<Line> &lines)
{
    if (m_lineLimit <= 0 || lineBytes <= m_lineLimit)
        return false;
    m_overLimit = true;
    m_afterCarriageReturn = false;
    // Released, not only cleared: the point is to give the memory back.
    m_partial = QByteArray();
    lines.append(Line{QString(), lineTooLongText(m_lineLimit)});
    return true;
}

QList<Utf8LineDecoder::Line> Utf8LineDecoder::feed(const QByteArray &bytes)
{
    QList<Line> lines;
    if (m_overLimit)
        return lines;
    const char *data = bytes.constData();
    const qsizetype size = bytes.size();
    qsizetype start = 0;
    for (qsizetype at = 0; at < size; ++at) {
        const char byte = data[at];
        if (m_afterCarriageReturn) {
            m_afterCarriageReturn = false;
            if (byte == '\n') {
                start = at + 1;
                continue;
            }
        }
        if (byte != '\n' && byte != '\r')
            continue;
        if (refuses(m_partial.size() + (at - start), lines))
            return lines;
        m_partial.append(data + start, at - start);
        takeLine(lines);
        start = at + 1;
        m_afterCarriageReturn = byte == '\r';
    }
    if (refuses(m_partial.size() + (size - start), lines))
        return lines;
    m_partial.append(data + start, size - start);
    return lines;
}

QList<Utf8LineDecoder::Line> Utf8LineDecoder::finish()
{
    QList<Line> lines;
    if (!m_overLimit && !m_partial.isEmpty())
        takeLine(lines);
    m_afterCarriageReturn = false;
    return lines;
}

void Utf8LineDecoder::takeLine(QList<Line> &lines)
{
    if (auto text = decodeUtf8Strict(m_partial))
        lines.append(Line{std::move(*text), std::nullopt});
    else
        lines.append(Line{QString(), malformedUtf8Text()});
    m_partial.clear();
}
