#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

// Splits a byte stream into lines that end at a line feed, a carriage return
// followed by a line feed, or a lone carriage return, and decodes each line
// as strict UTF-8. A partial line is held as bytes until its end arrives, so
// a character split between two reads joins up.
//
// Splitting before decoding is safe: the two end bytes never occur inside a
// multi-byte UTF-8 sequence. A line that is not valid UTF-8 comes out as an
// error, and the lines after it go on as usual.
class Utf8LineDecoder {
public:
    struct Line {
        QString text;
        // Set, with text empty, when the line's bytes are not valid UTF-8.
        std::optional<QString> error;

        friend bool operator==(const Line &, const Line &) = default;
    };

    // Lines have no length limit.
    Utf8LineDecoder() = default;
    // A line longer than the limit (in bytes, without its end) is not held:
    // the decoder gives lineTooLongText() as one error, then takes nothing
    // more, so that a peer that never ends its line cannot fill memory.
    explicit Utf8LineDecoder(qsizetype lineLimit);

    // The lines that the bytes complete, in order.
    QList<Line> feed(const QByteArray &bytes);
    // At the end of the stream: the unterminated last line, if any.
    QList<Line> finish();

    // A line went past the limit; everything after it is dropped.
    bool isOverLimit() const { return m_overLimit; }

    static const QString &malformedUtf8Text();
    static QString lineTooLongText(qsizetype lineLimit);

private:
    void takeLine(QList<Line> &lines);
    // Whether a line of this many bytes is refused; if so, ends the decoder.
    bool refuses(qsizetype lineBytes, QList<Line> &lines);

    qsizetype m_lineLimit = 0;
    bool m_overLimit = false;
    QByteArray m_partial;
    // The last byte was a carriage return: a line feed right after it
    // belongs to the same line end.
    bool m_afterCarriageReturn = false;
};
