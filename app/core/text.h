#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <optional>

// Decodes UTF-8 and refuses any invalid sequence (where QString::fromUtf8
// would quietly put in replacement characters).
std::optional<QString> decodeUtf8Strict(const QByteArray &bytes);

// Decodes UTF-8 as QString::fromUtf8 does (an invalid sequence becomes a
// replacement character) but keeps a leading byte-order mark, which
// QString::fromUtf8 drops: inside a value it is text, and dropping it made a
// value read, written and read again come back changed.
QString utf8Text(QByteArrayView bytes);

// The text trimmed and cut to at most `maxUnits` UTF-16 code units, never
// inside a surrogate pair: half a pair is not text, so the whole pair goes.
QString boundedText(const QString &text, qsizetype maxUnits);

// Base64 with the URL-safe alphabet, written with "=" padding. The reader
// accepts text with or without padding and refuses any other character.
QByteArray base64UrlEncode(const QByteArray &bytes);
std::optional<QByteArray> base64UrlDecode(const QByteArray &text);

// The first `limit` UTF-16 code units of the text, one fewer when the cut
// would split a surrogate pair.
QString leftCodeUnits(const QString &text, qsizetype limit);
// The last `limit` UTF-16 code units, one fewer when the first kept unit
// would be the low half of a surrogate pair.
QString rightCodeUnits(const QString &text, qsizetype limit);
