#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string_view>

// Every JSON value of the application: keeps the order in which keys were
// written, tells integers from reals and keeps 64-bit integers exact.
using Json = nlohmann::ordered_json;

namespace json {

// The deepest nesting of arrays and objects that parsing accepts. Copying,
// comparing and dumping a value recurse once per level, so a deeper document
// from outside could exhaust the stack; it is refused before it is built.
inline constexpr int kMaxDepth = 512;

// Parsing never throws: invalid text (including invalid UTF-8) and documents
// nested deeper than kMaxDepth give none, with the reason in `error` when
// one is given.
std::optional<Json> parse(const QByteArray &utf8, QString *error = nullptr);
std::optional<Json> parse(const QString &text, QString *error = nullptr);

// Compact text: no spaces, keys in insertion order, reals keep a fraction
// ("1.0"), non-ASCII written as UTF-8. Invalid UTF-8 inside strings is
// replaced rather than failing the whole document.
QByteArray dump(const Json &value);
QString dumpText(const Json &value);

// For writers of JSON text. Well-formed UTF-8 has no overlong forms, no
// surrogates and nothing above U+10FFFF.
bool isWellFormedUtf8(std::string_view bytes);
enum class Escaping {
    // Quotation mark, backslash and control characters, as dump() writes them.
    plain,
    // Also &, <, > and the line separators U+2028 and U+2029, which break
    // HTML and JavaScript string literals.
    htmlSafe,
};
// Appends the text as a JSON string literal: escapes in their short form
// where JSON has one, else as \u with four lower-case hex digits. False,
// with nothing appended, when the text is not well-formed UTF-8.
bool appendQuoted(std::string &out, std::string_view text, Escaping escaping);

Json fromString(const QString &text);
Json fromStringList(const QStringList &list);

// Lenient member readers for objects: a missing member, a non-object value
// or a member of another type gives the default.
const Json *member(const Json &object, std::string_view key);
std::optional<QString> string(const Json &object, std::string_view key);
QString text(const Json &object, std::string_view key, const QString &fallback = {});
// Integers only (an integral real such as 3.0 counts); text does not.
std::optional<qint64> integer(const Json &object, std::string_view key);
qint64 integerOr(const Json &object, std::string_view key, qint64 fallback);
// An integer, an integral real, or text holding a decimal integer.
std::optional<qint64> integerLenient(const Json &object, std::string_view key);
std::optional<double> number(const Json &object, std::string_view key);
// JSON true or false only.
std::optional<bool> boolean(const Json &object, std::string_view key);
bool booleanOr(const Json &object, std::string_view key, bool fallback);
// The string elements of an array member; other elements are skipped.
QStringList stringList(const Json &object, std::string_view key);

// Value conversions with the same rules as the member readers.
std::optional<QString> asString(const Json &value);
std::optional<qint64> asInteger(const Json &value);
std::optional<qint64> asIntegerLenient(const Json &value);
QStringList asStringList(const Json &value);

// The text form of any value, for records whose wire types vary: a string as
// it stands, a number's decimal digits, "true" or "false", arrays and objects
// as compact JSON. Null gives none.
std::optional<QString> asTextForm(const Json &value);
// The text form of a member when it is present and not null.
std::optional<QString> presentTextForm(const Json &object, std::string_view key);
// The text form of a member; absent or null gives empty text.
QString textForm(const Json &object, std::string_view key);
// An integer, a real truncated toward zero, or text holding a decimal integer.
std::optional<qint64> asIntegerTruncating(const Json &value);
std::optional<qint64> integerTruncating(const Json &object, std::string_view key);

std::string key(const QString &text);

} // namespace json
