#include "services/cloud/canonical_json.h"

#include "core/errors.h"
#include "core/sha256.h"
#include "core/text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

// The text is written as UTF-8 straight from the strings the JSON value
// holds. A string that is not well-formed UTF-8 is taken through UTF-16
// first, each invalid sequence becoming U+FFFD, as the cloud's decoder reads
// it. Byte order marks are text like any other character and are kept
// wherever they stand: a decoder that drops a leading one would shorten the
// string by one mark on every trip through the store or the wire, changing
// the payload's hash each time.

namespace {

std::string throughUtf16(std::string_view text)
{
    return utf8Text(QByteArrayView(text.data(), qsizetype(text.size()))).toStdString();
}

void writeString(std::string &out, std::string_view text)
{
    if (!json::appendQuoted(out, text, json::Escaping::htmlSafe))
        json::appendQuoted(out, throughUtf16(text), json::Escaping::htmlSafe);
}

// The shortest decimal that reads back as the same double, in the form of
// ECMAScript's Number-to-String (plain digits for decimal exponents from -7
// to 21, else d.ddde±n), with ".0" kept on integral values.
void writeReal(std::string &out, double value)
{
    if (!std::isfinite(value))
        throw ArgumentError(QStringLiteral("canonical JSON cannot hold a real that is not finite"));
    if (value == 0) {
        out += std::signbit(value) ? "-0.0" : "0.0";
        return;
    }
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const char *p = buffer;
    if (*p == '-') {
        out += '-';
        ++p;
    }
    // The significant digits without the point, then the exponent.
    char digits[32];
    int k = 0;
    for (; *p != 'e'; ++p) {
        if (*p != '.')
            digits[k++] = *p;
    }
    ++p;
    if (*p == '+')
        ++p;
    int exponent = 0;
    std::from_chars(p, result.ptr, exponent);
    const int n = exponent + 1; // position of the decimal point after the first digit run

    if (k <= n && n <= 21) {
        out.append(digits, std::size_t(k));
        out.append(std::size_t(n - k), '0');
        out += ".0";
    } else if (0 < n && n <= 21) {
        out.append(digits, std::size_t(n));
        out += '.';
        out.append(digits + n, std::size_t(k - n));
    } else if (-6 < n && n <= 0) {
        out += "0.";
        out.append(std::size_t(-n), '0');
        out.append(digits, std::size_t(k));
    } else {
        out += digits[0];
        if (k > 1) {
            out += '.';
            out.append(digits + 1, std::size_t(k - 1));
        }
        out += n - 1 < 0 ? "e-" : "e+";
        char power[8];
        const auto end = std::to_chars(power, power + sizeof power, std::abs(n - 1)).ptr;
        out.append(power, std::size_t(end - power));
    }
}

template<typename Integer>
void writeInteger(std::string &out, Integer value)
{
    char buffer[24];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    out.append(buffer, std::size_t(end - buffer));
}

// Orders UTF-8 texts as their UTF-16 code units would order. Byte order is
// code point order, which UTF-16 follows except that the code points from
// U+E000 (lead bytes EE and EF) come after the surrogate pairs of the
// supplementary planes (lead bytes F0 to F4). Two valid texts that agree up
// to a byte are at the same character boundary there, so only a difference
// between two lead bytes can need the swap.
bool utf16Less(std::string_view a, std::string_view b)
{
    const std::size_t common = std::min(a.size(), b.size());
    const auto difference = std::mismatch(a.data(), a.data() + common, b.data());
    if (difference.first == a.data() + common)
        return a.size() < b.size();
    const auto x = static_cast<unsigned char>(*difference.first);
    const auto y = static_cast<unsigned char>(*difference.second);
    if (x >= 0xEE && y >= 0xEE && (x < 0xF0) != (y < 0xF0))
        return y < 0xF0;
    return x < y;
}

class Writer {
public:
    std::string out;

    void write(const Json &value)
    {
        switch (value.type()) {
        case Json::value_t::object:
            writeObject(value);
            return;
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const Json &element : value) {
                if (!first)
                    out += ',';
                first = false;
                write(element);
            }
            out += ']';
            return;
        }
        case Json::value_t::string:
            writeString(out, value.get_ref<const std::string &>());
            return;
        case Json::value_t::number_integer:
            writeInteger(out, value.get<std::int64_t>());
            return;
        case Json::value_t::number_unsigned:
            writeInteger(out, value.get<std::uint64_t>());
            return;
        case Json::value_t::number_float:
            writeReal(out, value.get<double>());
            return;
        case Json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            return;
        case Json::value_t::null:
        case Json::value_t::discarded:
        case Json::value_t::binary:
            out += "null";
            return;
        }
    }

private:
    struct Member {
        std::string_view key;
        const Json *value;
    };

    void writeObject(const Json &object)
    {
        // The members of every open object share one list: each object
        // appends its own after its parent's and drops them when done.
        const std::size_t begin = m_members.size();
        // Keys that needed the trip through UTF-16; reserved up front so that
        // the views into them stay valid.
        std::vector<std::string> rewritten;
        for (auto it = object.begin(); it != object.end(); ++it) {
            std::string_view key = it.key();
            if (!json::isWellFormedUtf8(key)) {
                if (rewritten.empty())
                    rewritten.reserve(object.size());
                key = rewritten.emplace_back(throughUtf16(key));
            }
            m_members.push_back(Member{key, &it.value()});
        }
        const auto first = m_members.begin() + std::ptrdiff_t(begin);
        const auto byKey = [](const Member &a, const Member &b) { return utf16Less(a.key, b.key); };
        if (!std::is_sorted(first, m_members.end(), byKey))
            std::stable_sort(first, m_members.end(), byKey);

        out += '{';
        const std::size_t end = m_members.size();
        for (std::size_t i = begin; i < end; ++i) {
            if (i != begin)
                out += ',';
            // By index: nested objects append to the list and may move it.
            const Member member = m_members[i];
            json::appendQuoted(out, member.key, json::Escaping::htmlSafe);
            out += ':';
            write(*member.value);
        }
        out += '}';
        m_members.resize(begin);
    }

    std::vector<Member> m_members;
};

std::string canonicalUtf8(const Json &value)
{
    Writer writer;
    writer.write(value);
    return std::move(writer.out);
}

} // namespace

std::string canonicalObjectUtf8(std::vector<CanonicalMember> members)
{
    // Keys that needed the trip through UTF-16, as the writer treats them;
    // reserved up front so that the views into them stay valid.
    std::vector<std::string> rewritten;
    rewritten.reserve(members.size());
    for (CanonicalMember &member : members) {
        if (!json::isWellFormedUtf8(member.key))
            member.key = rewritten.emplace_back(throughUtf16(member.key));
    }
    const auto byKey = [](const CanonicalMember &a, const CanonicalMember &b) { return utf16Less(a.key, b.key); };
    std::stable_sort(members.begin(), members.end(), byKey);

    Writer writer;
    writer.out += '{';
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i != 0)
            writer.out += ',';
        json::appendQuoted(writer.out, members[i].key, json::Escaping::htmlSafe);
        writer.out += ':';
        if (members[i].value)
            writer.write(*members[i].value);
        else
            writer.out += members[i].text;
    }
    writer.out += '}';
    return std::move(writer.out);
}

QString canonicalGoJson(const Json &value)
{
    const std::string text = canonicalUtf8(value);
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

QString payloadSha256(const Json &value)
{
    return sha256Hex(canonicalUtf8(value));
}
