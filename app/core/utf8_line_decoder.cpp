#include "core/utf8_line_decoder.h"

#include "core/text.h"

const QString &Utf8LineDecoder::malformedUtf8Text()
{
    static const QString text = QStringLiteral("malformed UTF-8 input");
    return text;
}

QList<Utf8LineDecoder::Line> Utf8LineDecoder::feed(const QByteArray &bytes)
{
    QList<Line> lines;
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
        m_partial.append(data + start, at - start);
        takeLine(lines);
        start = at + 1;
        m_afterCarriageReturn = byte == '\r';
    }
    m_partial.append(data + start, size - start);
    return lines;
}

QList<Utf8LineDecoder::Line> Utf8LineDecoder::finish()
{
    QList<Line> lines;
    if (!m_partial.isEmpty())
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
