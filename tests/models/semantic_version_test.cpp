/*
 * Checks a forgiving comparison of version texts beside a strict test of their form.
 */
#include "models/semantic_version.h"

#include "support/text_fixture.h"

#include <gtest/gtest.h>

TEST(CompareSemanticVersions, ComparesTheFirstThreeNumericParts)
{
    struct Case {
        const char *a;
        const char *b;
        int sign;
    };
    // Missing or unreadable parts count as 0 and a fourth part is ignored. "a1.0.0" therefore
    // starts with 0 and sorts below "0.9.0", while "1.x.5" equals "1.0.5".
    const Case cases[] = {
        {"1.2", "1.2.0", 0},      {"1.10.0", "1.9.9", 1}, {"1.2.3.9", "1.2.3", 0}, {"0.46.0", "0.46", 0},
        {"a1.0.0", "0.9.0", -1},  {" 1.2.3 ", "1.2.3", 0}, {"", "0.0.0", 0},        {"2", "1.99.99", 1},
        {"1.2.3", "1.2.4", -1},   {"1.x.5", "1.0.5", 0},
    };
    for (const Case &c : cases) {
        const int result = compareSemanticVersions(q(c.a), q(c.b));
        // Only the sign is compared, so the function may return any positive or negative number.
        EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.a << " vs " << c.b;
        const int reverse = compareSemanticVersions(q(c.b), q(c.a));
        EXPECT_EQ((reverse > 0) - (reverse < 0), -c.sign) << c.b << " vs " << c.a;
    }
}

TEST(MatchesVersionPattern, TakesOnlyThreeGroupsOfAsciiDigits)
{
    // The whole text must match: a trailing line feed fails, and so do digits outside ASCII.
    const std::pair<QString, bool> cases[] = {
        {q("1.2.3"), true},         {q("01.002.3"), true},     {q("1.2"), false},
        {q("1.2.3.4"), false},      {q("1.2.3\n"), false},     {q("v1.2.3"), false},
        {q("1..3"), false},         {q(" 1.2.3"), false},      {q("0.47.0-alpha.1"), false},
        {q("\u0661.\u0662.\u0663"), false},
    };
    for (const auto &[text, expected] : cases)
        EXPECT_EQ(matchesVersionPattern(text), expected) << text.toStdString();
}
