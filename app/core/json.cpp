#include "core/json.h"

#include "core/json_bytes.h"
#include "core/json_reader.h"
#include "core/text.h"

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace json {

namespace {

// The library's own document builder, stopped at the first level deeper
// than the limit. The builder keeps its open values on a heap stack, so
// neither parsing nor the partial value left behind recurses.
class DepthLimitedBuilder {
public:
    explicit DepthLimitedBuilder(Json &root)
        : m_builder(root, false)
    {
    }

    const QString &failure() const { return m_error; }

    bool null() { return m_builder.null(); }
    bool boolean(bool value) { return m_builder.boolean(value); }
    bool number_integer(Json::number_integer_t value) { return m_builder.number_integer(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return m_builder.number_unsigned(value); }
    bool number_float(Json::number_float_t value, const Json::string_t &text)
    {
        return m_builder.number_float(value, text);
    }
    bool string(Json::string_t &value) { return m_builder.string(value); }
    bool binary(Json::binary_t &value) { return m_builder.binary(value); }
    bool key(Json::string_t &value) { return m_builder.key(value); }
    bool start_object(std::size_t size) { return enter() && m_builder.start_object(size); }
    bool end_object()
    {
        --m_depth;
        return m_builder.end_object();
    }
    bool start_array(std::size_t size) { return enter() && m_builder.start_array(size); }
    bool end_array()
    {
        --m_depth;
        return m_builder.end_array();
    }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &failure)
    {
        m_error = QString::fromUtf8(failure.what());
        return false;
    }

private:
    bool enter()
    {
        if (++m_depth <= kMaxDepth)
            return true;
        m_error = QStringLiteral("nesting deeper than %1 levels").arg(kMaxDepth);
        return false;
    }

    nlohmann::detail::json_sax_dom_parser<Json> m_builder;
    int m_depth = 0;
    QString m_error;
};

} // namespace

std::optional<Json> parse(const QByteArray &utf8, QString *error)
{
    {
        Json value;
        if (readWellFormed(std::string_view(utf8.constData(), std::size_t(utf8.size())), value))
            return value;
    }
    // The library's parser tells what is wrong, or takes what the reader
    // left to it.
    Json value;
    DepthLimitedBuilder builder(value);
    if (!Json::sax_parse(utf8.cbegin(), utf8.cend(), &builder)) {
        if (error)
            *error = builder.failure();
        return std::nullopt;
    }
    return value;
}

std::optional<Json> parse(const QString &text, QString *error)
{
    return parse(text.toUtf8(), error);
}

namespace {

// Where JSON text is written. Single bytes and short pieces go in without a
// call into the string's out-of-line members: room is made in steps, and
// what is left unused is cut off when the sink is done.
class Sink {
public:
    explicit Sink(std::string &text)
        : m_text(text)
        , m_size(text.size())
    {
    }
    ~Sink() { m_text.resize(m_size); }
    Sink(const Sink &) = delete;
    Sink &operator=(const Sink &) = delete;

    void put(char c)
    {
        makeRoom(1);
        m_text[m_size++] = c;
    }
    void put(const void *bytes, std::size_t count)
    {
        makeRoom(count);
        std::memcpy(m_text.data() + m_size, bytes, count);
        m_size += count;
    }
    void put(std::string_view text) { put(text.data(), text.size()); }

    // Room for up to `count` bytes written through the pointer; commit()
    // takes the end of what was written, and without it nothing counts.
    char *claim(std::size_t count)
    {
        makeRoom(count);
        return m_text.data() + m_size;
    }
    void commit(const char *end) { m_size = std::size_t(end - m_text.data()); }

private:
    // Each step makes twice the spare room of the one before, so that a long
    // text is grown a few times only, while a sink that writes one short
    // piece fills little beyond it.
    void makeRoom(std::size_t count)
    {
        if (m_size + count <= m_text.size())
            return;
        m_text.resize(m_size + count + m_spare);
        m_spare *= 2;
    }

    std::string &m_text;
    std::size_t m_size;
    std::size_t m_spare = 128;
};

// The ASCII bytes that stop a plain copy for each kind of escaping.
using SpecialBytes = std::array<bool, 128>;
constexpr SpecialBytes specialBytes(Escaping escaping)
{
    SpecialBytes special{};
    for (int byte = 0; byte < 0x20; ++byte)
        special[std::size_t(byte)] = true;
    special['"'] = special['\\'] = true;
    if (escaping == Escaping::htmlSafe)
        special['&'] = special['<'] = special['>'] = true;
    return special;
}
constexpr SpecialBytes kPlainSpecials = specialBytes(Escaping::plain);
constexpr SpecialBytes kHtmlSafeSpecials = specialBytes(Escaping::htmlSafe);

// Writes the escape of an ASCII byte that cannot go out as it is.
char *putEscape(char *out, unsigned char byte)
{
    static constexpr char kHex[] = "0123456789abcdef";
    *out++ = '\\';
    switch (byte) {
    case '"':
    case '\\':
        *out++ = char(byte);
        return out;
    case '\b':
        *out++ = 'b';
        return out;
    case '\t':
        *out++ = 't';
        return out;
    case '\n':
        *out++ = 'n';
        return out;
    case '\f':
        *out++ = 'f';
        return out;
    case '\r':
        *out++ = 'r';
        return out;
    default:
        *out++ = 'u';
        *out++ = '0';
        *out++ = '0';
        *out++ = kHex[byte >> 4];
        *out++ = kHex[byte & 0xF];
        return out;
    }
}

// The quoted text; false, with nothing written, when it is not well-formed
// UTF-8.
bool putQuoted(Sink &sink, std::string_view text, Escaping escaping)
{
    const bool htmlSafe = escaping == Escaping::htmlSafe;
    const SpecialBytes &special = htmlSafe ? kHtmlSafeSpecials : kPlainSpecials;
    // No byte grows to more than six: a control character's escape, or that
    // of U+2028 for its three bytes.
    char *out = sink.claim(6 * text.size() + 2);
    *out++ = '"';
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const auto *const end = p + text.size();
    while (p != end) {
        if (end - p >= 8 && bytes::plainBlock(p, htmlSafe)) {
            std::memcpy(out, p, 8);
            out += 8;
            p += 8;
            continue;
        }
        if (*p < 0x80) {
            if (special[*p])
                out = putEscape(out, *p);
            else
                *out++ = char(*p);
            ++p;
            continue;
        }
        const int length = bytes::sequenceLength(p, end);
        if (length == 0)
            return false;
        // E2 80 A8 and E2 80 A9 are U+2028 and U+2029.
        if (htmlSafe && length == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
            std::memcpy(out, p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
            out += 6;
        } else {
            std::memcpy(out, p, std::size_t(length));
            out += length;
        }
        p += length;
    }
    *out++ = '"';
    sink.commit(out);
    return true;
}

// The library's own writer, for what the writer below leaves to it: reals,
// binary values, and strings that are not well-formed UTF-8 (which it
// replaces).
void putByLibrary(Sink &out, const Json &value)
{
    out.put(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void putString(Sink &out, const std::string &text)
{
    if (!putQuoted(out, text, Escaping::plain))
        putByLibrary(out, Json(text));
}

template<typename Integer>
void putInteger(Sink &out, Integer value)
{
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.put(digits, std::size_t(end - digits));
}

// The same bytes as the library's compact dump, without its walk through
// every byte of every string: plain runs of text are copied whole.
void putCompact(Sink &out, const Json &value)
{
    switch (value.type()) {
    case Json::value_t::object: {
        out.put('{');
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first)
                out.put(',');
            first = false;
            putString(out, it.key());
            out.put(':');
            putCompact(out, it.value());
        }
        out.put('}');
        return;
    }
    case Json::value_t::array: {
        out.put('[');
        bool first = true;
        for (const Json &element : value) {
            if (!first)
                out.put(',');
            first = false;
            putCompact(out, element);
        }
        out.put(']');
        return;
    }
    case Json::value_t::string:
        putString(out, value.get_ref<const std::string &>());
        return;
    case Json::value_t::boolean:
        out.put(value.get<bool>() ? std::string_view("true") : std::string_view("false"));
        return;
    case Json::value_t::null:
        out.put(std::string_view("null"));
        return;
    case Json::value_t::number_integer:
        putInteger(out, value.get<std::int64_t>());
        return;
    case Json::value_t::number_unsigned:
        putInteger(out, value.get<std::uint64_t>());
        return;
    case Json::value_t::number_float:
    case Json::value_t::binary:
    case Json::value_t::discarded:
        putByLibrary(out, value);
        return;
    }
}

} // namespace

QByteArray dump(const Json &value)
{
    // The text is built in one buffer kept for the thread and copied out at
    // its final size, so that a dump pays for one allocation instead of the
    // steps a fresh buffer grows in. Nothing below calls dump() again.
    thread_local std::string text;
    text.clear();
    {
        Sink out(text);
        putCompact(out, value);
    }
    QByteArray result(text.data(), qsizetype(text.size()));
    // A rare huge document does not keep its room for the thread's life.
    if (text.capacity() > 64 * 1024)
        std::string().swap(text);
    return result;
}

bool isWellFormedUtf8(std::string_view bytes)
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const auto *const end = p + bytes.size();
    while (p != end) {
        // Eight ASCII bytes at a time.
        if (end - p >= 8) {
            std::uint64_t block;
            std::memcpy(&block, p, 8);
            if ((block & 0x8080808080808080ULL) == 0) {
                p += 8;
                continue;
            }
        }
        if (*p < 0x80) {
            ++p;
            continue;
        }
        const int length = bytes::sequenceLength(p, end);
        if (length == 0)
            return false;
        p += length;
    }
    return true;
}

bool appendQuoted(std::string &out, std::string_view text, Escaping escaping)
{
    Sink sink(out);
    return putQuoted(sink, text, escaping);
}

QString dumpText(const Json &value)
{
    return QString::fromUtf8(dump(value));
}

namespace {

// The UTF-8 of the text. Most texts written into JSON are ids and names in
// ASCII: those are narrowed straight into the string, without the trip
// through a QByteArray, after one vectorised scan that tells they are ASCII.
std::string utf8Text(const QString &text)
{
    if (!QtPrivate::isAscii(QStringView(text)))
        return text.toStdString();
    std::string out(std::size_t(text.size()), '\0');
    const QChar *units = text.constData();
    for (qsizetype i = 0; i < text.size(); ++i)
        out[std::size_t(i)] = char(units[i].unicode());
    return out;
}

} // namespace

Json fromString(const QString &text)
{
    return Json(utf8Text(text));
}

Json fromStringList(const QStringList &list)
{
    Json array = Json::array();
    for (const QString &item : list)
        array.push_back(utf8Text(item));
    return array;
}

std::string key(const QString &text)
{
    return utf8Text(text);
}

const Json *member(const Json &object, std::string_view key)
{
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    if (it == object.end())
        return nullptr;
    return &*it;
}

std::optional<QString> asString(const Json &value)
{
    if (!value.is_string())
        return std::nullopt;
    const auto &s = value.get_ref<const std::string &>();
    return utf8Text(QByteArrayView(s.data(), qsizetype(s.size())));
}

std::optional<qint64> asInteger(const Json &value)
{
    if (value.is_number_integer() && !value.is_number_unsigned())
        return value.get<qint64>();
    if (value.is_number_unsigned()) {
        const auto u = value.get<quint64>();
        if (u > quint64(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return qint64(u);
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // 2^63 is the first real that no longer fits.
        if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
            return qint64(d);
    }
    return std::nullopt;
}

std::optional<qint64> asIntegerLenient(const Json &value)
{
    if (auto i = asInteger(value))
        return i;
    if (value.is_string()) {
        bool ok = false;
        const qint64 parsed = asString(value)->trimmed().toLongLong(&ok, 10);
        if (ok)
            return parsed;
    }
    return std::nullopt;
}

QStringList asStringList(const Json &value)
{
    QStringList list;
    if (!value.is_array())
        return list;
    for (const Json &item : value) {
        if (auto s = asString(item))
            list.push_back(*s);
    }
    return list;
}

std::optional<QString> asTextForm(const Json &value)
{
    if (value.is_null())
        return std::nullopt;
    if (value.is_string())
        return asString(value);
    if (value.is_boolean())
        return value.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    return dumpText(value);
}

std::optional<QString> presentTextForm(const Json &object, std::string_view key)
{
    const Json *value = member(object, key);
    return value ? asTextForm(*value) : std::nullopt;
}

QString textForm(const Json &object, std::string_view key)
{
    return presentTextForm(object, key).value_or(QString());
}

std::optional<qint64> asIntegerTruncating(const Json &value)
{
    if (value.is_number_float()) {
        const double d = std::trunc(value.get<double>());
        if (std::isfinite(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
            return qint64(d);
        return std::nullopt;
    }
    return asIntegerLenient(value);
}

std::optional<qint64> integerTruncating(const Json &object, std::string_view key)
{
    const Json *value = member(object, key);
    return value ? asIntegerTruncating(*value) : std::nullopt;
}

std::optional<QString> string(const Json &object, std::string_view key)
{
    const Json *value = member(object, key);
    return value ? asString(*value) : std::nullopt;
}

QString text(const Json &object, std::string_view key, const QString &fallback)
{
    return string(object, key).value_or(fallback);
}

std::optional<qint64> integer(const Json &object, std::string_view key)
{
    const Json *value = member(object, key);
    return value ? asInteger(*value) : std::nullopt;
}

qint64 integerOr(const Json &object, std::string_view key, qint64 fallback)
{
    return integer(object, key).value_or(fallback);
}

std::optional<qint64> integerLenient(const Json &object, std::string_view key)
{
    const Json *value = member(object, key);
    return value ? asIntegerLenient(*value) : std::nullopt;
}

std::optional<double> number(const Json &object, std::string_view key)
{
    const Json *value = member(object, key);
    if (!value || !value->is_number())
        return std::nullopt;
    return value->get<double>();
}

std::optional<bool> boolean(const Json &object, std::string_view key)
{
    const Json *value = member(object, key);
    if (!value || !value->is_boolean())
        return std::nullopt;
    return value->get<bool>();
}

bool booleanOr(const Json &object, std::string_view key, bool fallback)
{
    return boolean(object, key).value_or(fallback);
}

QStringList stringList(const Json &object, std::string_view key)
{
    const Json *value = member(object, key);
    return value ? asStringList(*value) : QStringList{};
}

} // namespace json
