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
// multi-byte UTF-8 sequence. A line that is not valid UTF-8 comes out as a
// refused line, and the lines after it go on as usual.
class Utf8LineDecoder {
public:
    // How much of a line over the limit a refused line keeps: enough for a
    // reader to find the message's envelope, which peers write first.
    static constexpr qsizetype kRefusedHeadLimit = qsizetype(64) * 1024;

    struct Line {
        QString text;
        // Set, with text empty, when the line is refused: its bytes are not
        // valid UTF-8, or it is longer than the limit.
        std::optional<QString> error;
        // A refused line's bytes, for a reader that still wants to look into
        // it: all of them for malformed text, the first kRefusedHeadLimit
        // (at most the limit) of a line over the limit.
        QByteArray refusedBytes;

        friend bool operator==(const Line &, const Line &) = default;
    };

    // Lines have no length limit.
    Utf8LineDecoder() = default;
    // A line longer than the limit (in bytes, without its end) is not held:
    // as soon as it passes the limit the decoder gives it as a refused line
    // with lineTooLongText(), then drops the rest of it as it arrives, so
    // that a peer that never ends its line cannot fill memory. The line
    // after it comes out as usual.
    explicit Utf8LineDecoder(qsizetype lineLimit);

    // The lines that the bytes complete, in order.
    QList<Line> feed(const QByteArray &bytes);
    // At the end of the stream: the unterminated last line, if any.
    QList<Line> finish();

    // The bytes of the partial line held now; never more than the limit.
    qsizetype heldBytes() const { return m_partial.size(); }

    static const QString &malformedUtf8Text();
    static QString lineTooLongText(qsizetype lineLimit);

private:
    void takeLine(QList<Line> &lines);
    // Whether a line of this many bytes is refused; if so, gives it with the
    // start of its bytes and drops the rest of it from now on.
    bool refuses(qsizetype lineBytes, const char *segment, qsizetype segmentSize, QList<Line> &lines);

    qsizetype m_lineLimit = 0;
    // The rest of a refused line is being dropped, up to its end.
    bool m_skipping = false;
    QByteArray m_partial;
    // The last byte was a carriage return: a line feed right after it
    // belongs to the same line end.
    bool m_afterCarriageReturn = false;
};
