/*
 * Decides by substring search in the lower-cased text whether an error reports a full context
 * window: a fixed phrase settles it, otherwise words from three groups must come together.
 */
#include "agent_kernel/kernel_context_overflow.h"

#include <array>

namespace {

bool containsAny(const QString &text, const auto &needles)
{
    for (const char *needle : needles) {
        if (text.contains(QLatin1String(needle)))
            return true;
    }
    return false;
}

} // namespace

bool isKernelContextOverflowText(const QString &text)
{
    static constexpr std::array kPhrases{"context window is full",  "context window full", "context_length_exceeded",
                                         "context length exceeded", "prompt is too long",  "prompt too long"};
    // Without a known phrase, a context-sized error of the provider (a 400, an
    // invalid argument, an exceeded maximum) counts too.
    static constexpr std::array kSizeWords{"length", "token", "window", "size"};
    static constexpr std::array kRejectionWords{"400", "invalid_argument", "invalid argument", "exceed", "maximum"};

    const QString t = text.trimmed().toLower();
    if (t.isEmpty())
        return false;
    if (containsAny(t, kPhrases))
        return true;
    // "400: context size too large" passes through "context", "size" and "400"; "context token
    // missing" has no rejection word and fails.
    return t.contains(QLatin1String("context")) && containsAny(t, kSizeWords) && containsAny(t, kRejectionWords);
}
