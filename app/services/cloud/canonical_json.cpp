#include "services/cloud/canonical_json.h"

#include "core/errors.h"
#include "core/sha256.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace {

QString fromUtf8(const std::string &text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

void writeString(QString &out, const QString &text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    out += QLatin1Char('"');
    for (const QChar c : text) {
        const char16_t unit = c.unicode();
        switch (unit) {
        case u'"':
            out += QLatin1String("\\\"");
            break;
        case u'\\':
            out += QLatin1String("\\\\");
            break;
        case u'\b':
            out += QLatin1String("\\b");
            break;
        case u'\t':
            out += QLatin1String("\\t");
            break;
        case u'\n':
            out += QLatin1String("\\n");
            break;
        case u'\f':
            out += QLatin1String("\\f");
            break;
        case u'\r':
            out += QLatin1String("\\r");
            break;
        default:
            // Control characters, the HTML-sensitive characters and the two
            // line separators that break JavaScript string literals.
            if (unit < 0x20 || unit == u'&' || unit == u'<' || unit == u'>' || unit == 0x2028 || unit == 0x2029) {
                out += QLatin1String("\\u");
                out += QLatin1Char(kHex[(unit >> 12) & 0xF]);
                out += QLatin1Char(kHex[(unit >> 8) & 0xF]);
                out += QLatin1Char(kHex[(unit >> 4) & 0xF]);
                out += QLatin1Char(kHex[unit & 0xF]);
            } else {
                out += c;
            }
        }
    }
    out += QLatin1Char('"');
}

// The shortest decimal that reads back as the same double, in the form of
// ECMAScript's Number-to-String (plain digits for decimal exponents from -7
// to 21, else d.ddde±n), with ".0" kept on integral values.
void writeReal(QString &out, double value)
{
    if (!std::isfinite(value))
        throw ArgumentError(QStringLiteral("canonical JSON cannot hold a real that is not finite"));
    if (value == 0) {
        out += std::signbit(value) ? QLatin1String("-0.0") : QLatin1String("0.0");
        return;
    }
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view scientific(buffer, std::size_t(result.ptr - buffer));
    const std::size_t e = scientific.find('e');
    std::string_view mantissa = scientific.substr(0, e);
    const int exponent = std::stoi(std::string(scientific.substr(e + 1)));

    std::string sign;
    if (mantissa.front() == '-') {
        sign = "-";
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (const char ch : mantissa) {
        if (ch != '.')
            digits += ch;
    }
    const int k = int(digits.size());
    const int n = exponent + 1; // position of the decimal point after the first digit run

    std::string text;
    if (k <= n && n <= 21) {
        text = digits + std::string(std::size_t(n - k), '0') + ".0";
    } else if (0 < n && n <= 21) {
        text = digits.substr(0, std::size_t(n)) + "." + digits.substr(std::size_t(n));
    } else if (-6 < n && n <= 0) {
        text = "0." + std::string(std::size_t(-n), '0') + digits;
    } else {
        text = digits.substr(0, 1);
        if (k > 1)
            text += "." + digits.substr(1);
        text += (n - 1 < 0 ? "e-" : "e+") + std::to_string(std::abs(n - 1));
    }
    out += QString::fromLatin1(sign + text);
}

bool utf16Less(const QString &a, const QString &b)
{
    return std::lexicographical_compare(a.utf16(), a.utf16() + a.size(), b.utf16(), b.utf16() + b.size(),
                                        [](char16_t x, char16_t y) { return x < y; });
}

void write(QString &out, const Json &value)
{
    switch (value.type()) {
    case Json::value_t::object: {
        std::vector<std::pair<QString, const Json *>> members;
        members.reserve(value.size());
        for (auto it = value.begin(); it != value.end(); ++it)
            members.emplace_back(fromUtf8(it.key()), &it.value());
        std::stable_sort(members.begin(), members.end(),
                         [](const auto &a, const auto &b) { return utf16Less(a.first, b.first); });
        out += QLatin1Char('{');
        bool first = true;
        for (const auto &[key, member] : members) {
            if (!first)
                out += QLatin1Char(',');
            first = false;
            writeString(out, key);
            out += QLatin1Char(':');
            write(out, *member);
        }
        out += QLatin1Char('}');
        return;
    }
    case Json::value_t::array: {
        out += QLatin1Char('[');
        bool first = true;
        for (const Json &element : value) {
            if (!first)
                out += QLatin1Char(',');
            first = false;
            write(out, element);
        }
        out += QLatin1Char(']');
        return;
    }
    case Json::value_t::string:
        writeString(out, fromUtf8(value.get_ref<const std::string &>()));
        return;
    case Json::value_t::number_integer:
        out += QString::number(value.get<qint64>());
        return;
    case Json::value_t::number_unsigned:
        out += QString::number(value.get<quint64>());
        return;
    case Json::value_t::number_float:
        writeReal(out, value.get<double>());
        return;
    case Json::value_t::boolean:
        out += value.get<bool>() ? QLatin1String("true") : QLatin1String("false");
        return;
    case Json::value_t::null:
    case Json::value_t::discarded:
    case Json::value_t::binary:
        out += QLatin1String("null");
        return;
    }
}

} // namespace

QString canonicalGoJson(const Json &value)
{
    QString out;
    write(out, value);
    return out;
}

QString payloadSha256(const Json &value)
{
    return sha256Hex(canonicalGoJson(value).toUtf8());
}
