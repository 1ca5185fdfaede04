/*
 * Collects `data` lines in m_data until an empty line closes the event, then parses it. m_refused
 * skips the rest of one bad event, while m_failed silences the parser for good. feed() is called
 * for each piece of the body and finish() once at its end.
 */
#include "services/opencode/opencode_event_stream_parser.h"

#include <nlohmann/json.hpp>

#include <utility>

OpenCodeEventStreamParser::OpenCodeEventStreamParser()
    : m_lines(kLineLimit)
{
}

OpenCodeEventStreamParser::Read OpenCodeEventStreamParser::feed(const QByteArray &bytes)
{
    Read read;
    if (m_failed)
        return read;
    for (const Utf8LineDecoder::Line &line : m_lines.feed(bytes)) {
        takeLine(line, read);
        if (read.failure) {
            m_failed = true;
            break;
        }
    }
    return read;
}

void OpenCodeEventStreamParser::finish()
{
    // Lines still held by the decoder are taken into a throwaway result, so nothing they complete
    // is delivered.
    Read dropped;
    for (const Utf8LineDecoder::Line &line : m_lines.finish())
        takeLine(line, dropped);
    m_data.clear();
    m_refused = false;
}

void OpenCodeEventStreamParser::refuseEvent(QString failure, Read &read)
{
    m_data.clear();
    m_refused = true;
    read.failure = std::move(failure);
}

void OpenCodeEventStreamParser::takeLine(const Utf8LineDecoder::Line &line, Read &read)
{
    if (line.error) {
        refuseEvent(*line.error, read);
        return;
    }
    const QString &text = line.text;
    if (text.isEmpty()) {
        const QString data = std::exchange(m_data, QString());
        // Both members are reset before this test, so the next event starts clean whichever way
        // this one ends.
        if (std::exchange(m_refused, false) || data.trimmed().isEmpty())
            return;
        QString error;
        const std::optional<Json> event = json::parse(data.toUtf8(), &error);
        if (!event) {
            read.failure = QStringLiteral("OpenCode event is not JSON: ") + error;
            return;
        }
        if (event->is_object())
            read.events.append(*event);
        return;
    }
    if (m_refused || text.startsWith(u':'))
        return;
    const qsizetype colon = text.indexOf(u':');
    const QStringView name = colon < 0 ? QStringView(text) : QStringView(text).left(colon);
    if (name != u"data")
        return;
    // A bare "data" without a colon counts as an empty value.
    QStringView value = colon < 0 ? QStringView() : QStringView(text).mid(colon + 1);
    if (value.startsWith(u' '))
        value = value.mid(1);
    // "data: {" followed by "data: }" gives "{", a line feed and "}".
    if (!m_data.isEmpty())
        m_data += u'\n';
    m_data += value;
    if (m_data.size() > kEventLimit)
        refuseEvent(QStringLiteral("OpenCode event exceeds ") + QString::number(kEventLimit) + QStringLiteral(" characters"),
                    read);
}
