/*
 * Parses JSON text in one pass, checking the grammar itself and passing names, scalars, starts and
 * ends to nlohmann's document builder. read() drives the loop: startValue() consumes a scalar or
 * opens a container, and read() then handles the commas and closing brackets that follow. The
 * methods share the cursor m_p, and one that succeeds leaves it just past what it took. Strings
 * are decoded into m_text before the builder sees them, and a failed step ends the whole read.
 */
#include "core/json_reader.h"

#include "core/json_bytes.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <system_error>

namespace json {

namespace {

bool isSpace(unsigned char c)
{
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

bool isDigit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

int hexValue(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Puts six bits of the code in each trailing byte and the rest in the lead byte: U+20AC gives 0xE2
// 0x82 0xAC. It checks nothing itself: escape() has already refused lone surrogates, and a
// surrogate pair reaches no higher than U+10FFFF.
void appendUtf8(std::string &out, char32_t code)
{
    if (code < 0x80) {
        out.push_back(char(code));
    } else if (code < 0x800) {
        out.push_back(char(0xC0 | (code >> 6)));
        out.push_back(char(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(char(0xE0 | (code >> 12)));
        out.push_back(char(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(char(0x80 | (code & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (code >> 18)));
        out.push_back(char(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(char(0x80 | (code & 0x3F)));
    }
}

// Walks the text once, handing each value to the library's own document
// builder, so that the document is built exactly as its parser builds it.
// Open containers are kept in a list rather than on the call stack.
class Reader {
public:
    // Only pointers into the text are kept, so the text must outlive the reader.
    Reader(std::string_view text, Json &value)
        : m_p(reinterpret_cast<const unsigned char *>(text.data()))
        , m_end(m_p + text.size())
        , m_builder(value, false)
    {
    }

    // For [1,2] startValue() opens the array and sets m_expectValue, and the outer loop goes round
    // to read 1. The inner loop takes the comma and breaks out to read 2, then takes the bracket,
    // and with nothing open and the text used up the result is true.
    bool read()
    {
        skipSpace();
        for (;;) {
            if (!startValue())
                return false;
            // After a whole value, or an opening bracket whose first value
            // comes next.
            if (m_expectValue) {
                m_expectValue = false;
                continue;
            }
            for (;;) {
                skipSpace();
                // The outermost value is complete, so only space may follow it. This test also
                // guards the back() call below against an empty list.
                if (m_open.empty())
                    return m_p == m_end;
                if (m_p == m_end)
                    return false;
                const bool inObject = m_open.back() == '{';
                if (*m_p == ',') {
                    ++m_p;
                    skipSpace();
                    // An array needs no check here: in [1,] startValue() meets the closing bracket
                    // and number() refuses it.
                    if (inObject && !key())
                        return false;
                    break;
                }
                if (*m_p != (inObject ? '}' : ']'))
                    return false;
                ++m_p;
                m_open.pop_back();
                if (inObject)
                    m_builder.end_object();
                else
                    m_builder.end_array();
            }
        }
    }

private:
    // Tells the builder that the member count is not known in advance, so it has no size to check.
    static constexpr std::size_t kUnknownSize = std::size_t(-1);

    void skipSpace()
    {
        while (m_p != m_end && isSpace(*m_p))
            ++m_p;
    }

    // A scalar, or an opening bracket: an empty container is closed at once,
    // else m_expectValue says its first value comes next.
    bool startValue()
    {
        if (m_p == m_end)
            return false;
        switch (*m_p) {
        case '{':
        case '[': {
            const bool object = *m_p == '{';
            ++m_p;
            // Counts the bracket about to open, so exactly kMaxDepth levels pass, and an empty
            // container counts as a level too.
            if (m_open.size() + 1 > std::size_t(kMaxDepth))
                return false;
            if (object)
                m_builder.start_object(kUnknownSize);
            else
                m_builder.start_array(kUnknownSize);
            skipSpace();
            if (m_p != m_end && *m_p == (object ? '}' : ']')) {
                ++m_p;
                if (object)
                    m_builder.end_object();
                else
                    m_builder.end_array();
                return true;
            }
            m_open.push_back(object ? '{' : '[');
            m_expectValue = true;
            // An object's first name and colon are read here, so the next startValue() begins at
            // the member's value, just as it does after a comma.
            return !object || key();
        }
        case '"':
            if (!string())
                return false;
            m_builder.string(m_text);
            return true;
        case 't':
            return literal("true") && m_builder.boolean(true);
        case 'f':
            return literal("false") && m_builder.boolean(false);
        case 'n':
            return literal("null") && m_builder.null();
        default:
            return number();
        }
    }

    bool literal(std::string_view word)
    {
        if (std::size_t(m_end - m_p) < word.size() || std::memcmp(m_p, word.data(), word.size()) != 0)
            return false;
        // What follows the word is left to read(), which refuses the x in truex.
        m_p += word.size();
        return true;
    }

    // A member's name and its colon.
    bool key()
    {
        if (m_p == m_end || *m_p != '"' || !string())
            return false;
        m_builder.key(m_text);
        skipSpace();
        if (m_p == m_end || *m_p != ':')
            return false;
        ++m_p;
        skipSpace();
        return true;
    }

    // The string at m_p, decoded into m_text.
    bool string()
    {
        ++m_p;
        m_text.clear();
        for (;;) {
            const unsigned char *run = m_p;
            // plainBlock() reads eight bytes, so at least that many must remain. It tells only
            // that some byte in the block needs a look, not which one; the bytewise loop below
            // finds it and also covers a tail shorter than eight.
            while (m_end - m_p >= 8 && bytes::plainBlock(m_p, false))
                m_p += 8;
            while (m_p != m_end && *m_p >= 0x20 && *m_p < 0x80 && *m_p != '"' && *m_p != '\\')
                ++m_p;
            m_text.append(reinterpret_cast<const char *>(run), std::size_t(m_p - run));
            if (m_p == m_end)
                return false;
            const unsigned char c = *m_p;
            if (c == '"') {
                ++m_p;
                return true;
            }
            if (c == '\\') {
                if (!escape())
                    return false;
                continue;
            }
            if (c < 0x80)
                return false; // a control character
            // The bytes are checked but not decoded, since a well-formed sequence is stored as it
            // stands.
            const int length = bytes::sequenceLength(m_p, m_end);
            if (length == 0)
                return false;
            m_text.append(reinterpret_cast<const char *>(m_p), std::size_t(length));
            m_p += length;
        }
    }

    bool escape()
    {
        ++m_p;
        if (m_p == m_end)
            return false;
        const unsigned char c = *m_p++;
        switch (c) {
        case '"':
        case '\\':
        case '/':
            m_text.push_back(char(c));
            return true;
        case 'b':
            m_text.push_back('\b');
            return true;
        case 'f':
            m_text.push_back('\f');
            return true;
        case 'n':
            m_text.push_back('\n');
            return true;
        case 'r':
            m_text.push_back('\r');
            return true;
        case 't':
            m_text.push_back('\t');
            return true;
        case 'u':
            break;
        default:
            return false;
        }
        char32_t code = 0;
        if (!hexUnit(code))
            return false;
        // A low surrogate is valid only as the second half of a pair, which is read below.
        if (code >= 0xDC00 && code <= 0xDFFF)
            return false;
        if (code >= 0xD800 && code <= 0xDBFF) {
            // A high surrogate is followed by the escape of a low one.
            char32_t low = 0;
            if (m_end - m_p < 2 || m_p[0] != '\\' || m_p[1] != 'u')
                return false;
            m_p += 2;
            if (!hexUnit(low) || low < 0xDC00 || low > 0xDFFF)
                return false;
            // Each half carries ten bits: for D83D and DE00 this is 0x10000 + 0xF400 + 0x200,
            // which is U+1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        appendUtf8(m_text, code);
        return true;
    }

    // Reads exactly four hex digits, so the result is at most 0xFFFF: 00e9 gives 14 * 16 + 9 =
    // 233.
    bool hexUnit(char32_t &code)
    {
        if (m_end - m_p < 4)
            return false;
        code = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = hexValue(*m_p++);
            if (digit < 0)
                return false;
            code = code * 16 + char32_t(digit);
        }
        return true;
    }

    // As the library reads numbers: an integer without fraction or
    // exponent is signed when negative, unsigned otherwise, and a real when
    // it does not fit; a real out of range is left to the library.
    bool number()
    {
        const unsigned char *start = m_p;
        // startValue() has made sure that a byte is there, but it may be any byte that starts no
        // other value.
        const bool negative = *m_p == '-';
        if (negative)
            ++m_p;
        if (m_p == m_end || !isDigit(*m_p))
            return false;
        // Nothing more is taken after a leading zero, so in 01 the cursor stops at the 1 and
        // read() refuses it.
        if (*m_p == '0') {
            ++m_p;
        } else {
            while (m_p != m_end && isDigit(*m_p))
                ++m_p;
        }
        bool integral = true;
        if (m_p != m_end && *m_p == '.') {
            integral = false;
            ++m_p;
            if (m_p == m_end || !isDigit(*m_p))
                return false;
            while (m_p != m_end && isDigit(*m_p))
                ++m_p;
        }
        if (m_p != m_end && (*m_p == 'e' || *m_p == 'E')) {
            integral = false;
            ++m_p;
            if (m_p != m_end && (*m_p == '+' || *m_p == '-'))
                ++m_p;
            if (m_p == m_end || !isDigit(*m_p))
                return false;
            while (m_p != m_end && isDigit(*m_p))
                ++m_p;
        }
        const char *first = reinterpret_cast<const char *>(start);
        const char *last = reinterpret_cast<const char *>(m_p);
        // An integer that does not fit makes from_chars report an error and falls through to the
        // real below: 18446744073709551615 stays unsigned, while 18446744073709551616 becomes a
        // double.
        if (integral) {
            if (negative) {
                std::int64_t value = 0;
                if (const auto result = std::from_chars(first, last, value); result.ec == std::errc() && result.ptr == last)
                    return m_builder.number_integer(value);
            } else {
                std::uint64_t value = 0;
                if (const auto result = std::from_chars(first, last, value); result.ec == std::errc() && result.ptr == last)
                    return m_builder.number_unsigned(value);
            }
        }
        double value = 0;
        const auto result = std::from_chars(first, last, value);
        if (result.ec != std::errc() || result.ptr != last || !std::isfinite(value))
            return false;
        return m_builder.number_float(value, m_noText);
    }

    const unsigned char *m_p;
    const unsigned char *const m_end;
    // This type is in the library's detail namespace, outside its public interface, so check these
    // calls when the library is updated.
    nlohmann::detail::json_sax_dom_parser<Json> m_builder;
    // The brackets of the containers open around the current value.
    std::string m_open;
    // Set by startValue() when it opens a non-empty container and cleared by read() before the
    // next value.
    bool m_expectValue = false;
    // One buffer serves names and string values alike. string() clears it first, so its content
    // must reach the builder before the next string is read.
    std::string m_text;
    // Fills the builder's parameter for a number's source text, which it does not use.
    const std::string m_noText;
};

} // namespace

bool readWellFormed(std::string_view text, Json &value)
{
    return Reader(text, value).read();
}

} // namespace json
