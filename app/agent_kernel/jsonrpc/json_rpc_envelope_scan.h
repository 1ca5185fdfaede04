#pragma once

#include <QtCore/QByteArrayView>

#include <optional>

// A lenient look at a line that could not be read as a message (invalid
// text, a number out of range, nesting too deep, a line cut at the length
// limit): what its top-level object still tells of its envelope. Only the
// structure is followed (strings, brackets and commas), so bytes that are not
// UTF-8 and a line that stops halfway do no harm; values are not checked.
struct JsonRpcEnvelopeScan {
    // The top-level "id" when it is a whole number, or a string of decimal
    // digits; the first one when there are several.
    std::optional<qint64> id;
    // The top level has a "method" that is not null: a notification or a
    // request of the peer, not an answer.
    bool hasMethod = false;

    // The request this line answers, as far as can be told.
    std::optional<qint64> answeredRequest() const { return hasMethod ? std::nullopt : id; }

    static JsonRpcEnvelopeScan of(QByteArrayView line);
};
