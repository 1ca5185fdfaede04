/*
 * Pins which error texts isKernelContextOverflowText takes as a full context window, by running it
 * over one list that must match and one that must not.
 */
#include "agent_kernel/kernel_context_overflow.h"

#include "support/json_fixture.h"
#include "support/text_fixture.h"

#include <gtest/gtest.h>

TEST(KernelContextOverflowTest, RecognisesFullContextWindowTexts)
{
    // The matching texts vary in letter case, outer spaces and wording, and one has underscores
    // inside quoted JSON. Several of the others hold just part of a matching phrase, such as
    // "token limit" without "context", or "context length is fine" without an excess, so a check
    // on a single word would fail here.
    const Json cases = jsonFixture(R"({
        "overflow": [
            "context length exceeded",
            "Error: CONTEXT LENGTH EXCEEDED by 2k tokens",
            "Context Length Exceeded",
            "The context window is full.",
            "context window full",
            "{\"code\":\"context_length_exceeded\"}",
            "Prompt is too long: 210000 tokens > 200000 maximum",
            "prompt too long",
            "400 context window too large",
            "  INVALID_ARGUMENT: context size too big  ",
            "input token count exceeds the context limit",
            "context length above the maximum"
        ],
        "other": [
            "",
            "   ",
            "context deadline exceeded",
            "token limit",
            "maximum tokens per minute exceeded",
            "400 bad request: window too large",
            "context length is fine",
            "rate limited (429) on context tokens"
        ]
    })");
    for (const Json &text : cases["overflow"]) {
        SCOPED_TRACE(text.dump());
        EXPECT_TRUE(isKernelContextOverflowText(qs(text)));
    }
    for (const Json &text : cases["other"]) {
        SCOPED_TRACE(text.dump());
        EXPECT_FALSE(isKernelContextOverflowText(qs(text)));
    }
}
