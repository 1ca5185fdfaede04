#pragma once

#include <QtCore/QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// What the fuzz programs share. A broken property aborts, so that libFuzzer
// keeps the input as a crash next to the sanitizers' own findings.

[[noreturn]] inline void fuzzFailure(const char *property)
{
    std::fprintf(stderr, "fuzz property broken: %s\n", property);
    std::abort();
}

inline void fuzzCheck(bool holds, const char *property)
{
    if (!holds)
        fuzzFailure(property);
}

// The input without a copy; valid only during the call.
inline QByteArray fuzzBytes(const uint8_t *data, size_t size)
{
    return QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
}
