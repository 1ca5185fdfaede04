#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Byte tests shared by the JSON reader and writer.
namespace json::bytes {

// The length of the well-formed UTF-8 sequence that starts at p with a byte
// from 0x80; 0 for an overlong form, a surrogate, a code point above
// U+10FFFF or a sequence cut short.
inline int sequenceLength(const unsigned char *p, const unsigned char *end)
{
    const unsigned char lead = *p;
    const auto continuation = [&](std::ptrdiff_t at) { return (p[at] & 0xC0) == 0x80; };
    if (lead >= 0xC2 && lead <= 0xDF)
        return end - p >= 2 && continuation(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (end - p < 3 || !continuation(1) || !continuation(2))
            return 0;
        return (lead == 0xE0 && p[1] < 0xA0) || (lead == 0xED && p[1] > 0x9F) ? 0 : 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (end - p < 4 || !continuation(1) || !continuation(2) || !continuation(3))
            return 0;
        return (lead == 0xF0 && p[1] < 0x90) || (lead == 0xF4 && p[1] > 0x8F) ? 0 : 4;
    }
    return 0;
}

// Whether none of the eight bytes at p needs a closer look: all ASCII and
// none of them special. Bytewise tests on one 64-bit word.
inline bool plainBlock(const unsigned char *p, bool htmlSafe)
{
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
    std::uint64_t block;
    std::memcpy(&block, p, 8);
    const auto hasZeroByte = [](std::uint64_t word) { return (word - kOnes) & ~word & kHighBits; };
    const auto hasByte = [&](unsigned char byte) { return hasZeroByte(block ^ (kOnes * byte)); };
    // A byte below 0x20 borrows into its high bit; one from 0x80 has it set.
    std::uint64_t stop = ((block - kOnes * 0x20) | block) & kHighBits;
    stop |= hasByte('"') | hasByte('\\');
    if (htmlSafe)
        stop |= hasByte('&') | hasByte('<') | hasByte('>');
    return stop == 0;
}

} // namespace json::bytes
