/*
 * Checks how a model id is taken apart into base and suffix, put together again, and ranked by its
 * effort. Each test walks a JSON table of inputs and expected results, and traces the row so that
 * a failure shows which one broke.
 */
#include "agent_kernel/devin_model_id.h"

#include "support/json_fixture.h"
#include "support/text_fixture.h"

#include <gtest/gtest.h>

// Only known lower-case words are split off, and never so that the base becomes empty: "-high"
// stays whole. "m-fast-high" gives up "high" alone, because a speed word counts only at the end.
TEST(DevinModelIdTest, SplitTakesTheSpeedWordLastAndTheEffortBeforeIt)
{
    // [id, base, suffix]
    const Json cases = jsonFixture(R"([
        ["m-high-fast", "m", "high-fast"],
        ["m-fast-high", "m-fast", "high"],
        ["-high", "-high", ""],
        ["-high-fast", "-high-fast", ""],
        ["m-fast", "m", "fast"],
        ["m-priority", "m", "priority"],
        ["m-xhigh-priority", "m", "xhigh-priority"],
        ["M-HIGH", "M-HIGH", ""],
        ["  claude-4-max  ", "claude-4", "max"],
        ["gpt-5-none", "gpt-5", "none"],
        ["m-ultra", "m-ultra", ""],
        ["m", "m", ""],
        ["", "", ""],
        ["   ", "", ""]
    ])");
    for (const Json &row : cases) {
        SCOPED_TRACE(row.dump());
        const DevinModelId::Parts parts = DevinModelId::split(qs(row[0]));
        EXPECT_EQ(str(parts.base), str(qs(row[1])));
        EXPECT_EQ(str(parts.suffix), str(qs(row[2])));
    }
}

// Both parts are trimmed first. An empty base gives an empty id whatever the effort.
TEST(DevinModelIdTest, ComposeAddsOnlyARealEffort)
{
    // [base, effort, id]
    const Json cases = jsonFixture(R"([
        ["m", "high", "m-high"],
        [" m ", " high-fast ", "m-high-fast"],
        ["m", "default", "m"],
        ["m", "", "m"],
        ["m", "  ", "m"],
        ["", "high", ""],
        ["  ", "high", ""]
    ])");
    for (const Json &row : cases) {
        SCOPED_TRACE(row.dump());
        EXPECT_EQ(str(DevinModelId::compose(qs(row[0]), qs(row[1]))), str(qs(row[2])));
    }
}

// Speed adds to the effort's rank: high is 30, high-fast 30 + 1 = 31, high-priority 30 + 2 = 32.
// An unknown effort ranks 60, and an unknown speed word adds nothing.
TEST(DevinModelIdTest, EffortRankOfSuffixes)
{
    // [suffix, rank]
    const Json cases = jsonFixture(R"([
        ["", -1],
        ["default", -1],
        [" default ", -1],
        ["none", 0],
        ["low", 10],
        ["medium", 20],
        ["high", 30],
        ["high-fast", 31],
        ["high-priority", 32],
        ["xhigh", 40],
        ["xhigh-fast", 41],
        ["max", 50],
        ["ultra", 60],
        ["custom", 60],
        ["High", 60],
        ["high-fast-x", 31],
        ["high-turbo", 30],
        ["fast", 60]
    ])");
    for (const Json &row : cases) {
        SCOPED_TRACE(row.dump());
        EXPECT_EQ(DevinModelId::effortRank(qs(row[0])), row[1].get<int>());
    }
}
