#pragma once

#include "core/json.h"
#include "core/utf8_line_decoder.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

// Reads an OpenCode server's event stream (server-sent events) into one
// JSON object per event. Only `data` fields count: the lines of one event
// are joined with a line feed and parsed at its closing empty line; comment
// lines and the other fields are skipped, a blank event is nothing, and a
// JSON value that is not an object is ignored. Bytes may arrive split
// anywhere, also inside a character.
//
// A line longer than kLineLimit, an event's data past kEventLimit characters, bytes
// that are not UTF-8 and an event that is not JSON make a bad event: it is
// reported, so that the reader can fail the stream (it cannot tell what it
// missed). The good events before it are delivered; from the bad event on
// the parser delivers nothing, since what follows a gap cannot be trusted to
// be in order with what was lost.
class OpenCodeEventStreamParser {
public:
    static constexpr qsizetype kLineLimit = qsizetype(4) * 1024 * 1024;
    static constexpr qsizetype kEventLimit = qsizetype(16) * 1024 * 1024;

    struct Read {
        // The good events the bytes complete, in order.
        QList<Json> events;
        // What was wrong with the first bad event of the bytes, if any.
        std::optional<QString> failure;
    };

    OpenCodeEventStreamParser();

    Read feed(const QByteArray &bytes);
    // At the end of the body: an event without its closing empty line is
    // dropped.
    void finish();

private:
    void takeLine(const Utf8LineDecoder::Line &line, Read &read);
    // Drops the event being read, up to its closing empty line.
    void refuseEvent(QString failure, Read &read);

    Utf8LineDecoder m_lines;
    QString m_data;
    bool m_refused = false;
    // A bad event was met: nothing more is delivered.
    bool m_failed = false;
};
