#include "services/opencode/opencode_event_stream_parser.h"

#include "core/errors.h"

#include <nlohmann/json.hpp>

OpenCodeEventStreamParser::OpenCodeEventStreamParser()
    : m_lines(kLineLimit)
{
}

QList<Json> OpenCodeEventStreamParser::feed(const QByteArray &bytes)
{
    QList<Json> events;
    for (const Utf8LineDecoder::Line &line : m_lines.feed(bytes))
        takeLine(line, events);
    return events;
}

void OpenCodeEventStreamParser::finish()
{
    QList<Json> dropped;
    for (const Utf8LineDecoder::Line &line : m_lines.finish())
        takeLine(line, dropped);
    m_data.clear();
}

void OpenCodeEventStreamParser::takeLine(const Utf8LineDecoder::Line &line, QList<Json> &events)
{
    if (line.error)
        throw FormatError(*line.error);
    const QString &text = line.text;
    if (text.isEmpty()) {
        const QString data = std::exchange(m_data, QString());
        if (data.trimmed().isEmpty())
            return;
        QString error;
        const std::optional<Json> event = json::parse(data.toUtf8(), &error);
        if (!event)
            throw FormatError(QStringLiteral("OpenCode event is not JSON: ") + error);
        if (event->is_object())
            events.append(*event);
        return;
    }
    if (text.startsWith(u':'))
        return;
    const qsizetype colon = text.indexOf(u':');
    const QStringView name = colon < 0 ? QStringView(text) : QStringView(text).left(colon);
    if (name != u"data")
        return;
    QStringView value = colon < 0 ? QStringView() : QStringView(text).mid(colon + 1);
    if (value.startsWith(u' '))
        value = value.mid(1);
    if (!m_data.isEmpty())
        m_data += u'\n';
    m_data += value;
    if (m_data.size() > kEventLimit)
        throw FormatError(QStringLiteral("OpenCode event exceeds ") + QString::number(kEventLimit) + QStringLiteral(" characters"));
}
