/*
 * Checks what a KernelEvent holds right after construction: the fields it was given, the defaults
 * for those left out, and a creation time in UTC whether it was passed in or taken from the clock.
 */
#include "agent_kernel/kernel_event.h"

#include "core/clock.h"

#include "support/json_fixture.h"
#include "support/text_fixture.h"

#include <gtest/gtest.h>

TEST(KernelEventTest, CreationTimeDefaultsToNowInUtc)
{
    const DateTime before = Clock::system().nowUtc();
    // No createdAt is given, so the event has to read the clock itself. The readings on both sides
    // bracket it, and the checks below let equal times pass, since all three may fall in the same
    // tick.
    const KernelEvent event(AiKernel::devin, KernelEventKind::agentDelta, QStringLiteral("s1"), QStringLiteral("t1"),
                            {.text = QStringLiteral("piece")});
    const DateTime after = Clock::system().nowUtc();

    EXPECT_TRUE(event.createdAt.isUtc());
    EXPECT_FALSE(event.createdAt.isBefore(before));
    EXPECT_FALSE(event.createdAt.isAfter(after));
}

TEST(KernelEventTest, GivenFieldsAreKeptAndAGivenTimeBecomesUtc)
{
    // A local time on purpose: the event must turn it into UTC without moving the moment, which
    // the last two checks tell apart.
    const DateTime local = DateTime::fromMillisecondsSinceEpoch(1714979289123, false);
    const KernelEvent event(AiKernel::codex, KernelEventKind::fileChange, QStringLiteral("s1"), QStringLiteral("t1"),
                            {
                                .threadId = QStringLiteral("th"),
                                .itemId = QStringLiteral("i1"),
                                .status = QStringLiteral("completed"),
                                .data = JsonObject(jsonFixture(R"({"path": "src/a.cpp"})")),
                                .createdAt = local,
                            });
    EXPECT_EQ(event.kernel, AiKernel::codex);
    EXPECT_EQ(event.kind, KernelEventKind::fileChange);
    EXPECT_EQ(str(event.sessionId), "s1");
    EXPECT_EQ(str(event.threadId), "th");
    EXPECT_EQ(str(event.turnId), "t1");
    EXPECT_EQ(str(event.itemId), "i1");
    EXPECT_EQ(str(event.text), "");
    EXPECT_EQ(str(event.status), "completed");
    EXPECT_EQ(json::dump(event.data.json()).toStdString(), R"({"path":"src/a.cpp"})");
    EXPECT_TRUE(event.createdAt.isUtc());
    EXPECT_TRUE(event.createdAt.isAtSameMomentAs(local));
}

TEST(KernelEventTest, DefaultDataIsAnEmptyMap)
{
    const KernelEvent event(AiKernel::kelvra, KernelEventKind::turnStarted, QStringLiteral("s"), QStringLiteral("t"));
    EXPECT_TRUE(event.data.isEmpty());
    EXPECT_TRUE(event.data.json().is_object());
    // An absent key reads as null instead of throwing.
    EXPECT_EQ(event.data.value("phase"), nullptr);
}
