// A conversation that has ended costs nothing: once the replies are read,
// the program asks the cloud nothing more while the user only looks at the
// thread, and the account's sync stream stands still.

#include "journey_fixture.h"

#include "core/virtual_clock.h"

#include <nlohmann/json.hpp>

namespace {

class IdleJourney : public JourneyTest {
protected:
    // The cloud's record of the session's read marks; null before the first.
    Json readMarksOf(const QString &sessionId) const
    {
        for (const Json &entry : cloudState().value("read_marks", Json::array())) {
            if (json::text(entry, "session_id") == sessionId)
                return entry;
        }
        return Json();
    }

    qint64 streamHead() const { return json::integerOr(cloudState(), "head_seq", -1); }
};

} // namespace

TEST_F(IdleJourney, AfterTheCloudMachineRepliedTheProgramAsksNothingMoreWhileTheUserOnlyLooks)
{
    // The program's timers (retries, heartbeats) run on a clock the journey
    // moves, so that ten idle seconds pass without waiting for them.
    VirtualClock &clock = useVirtualClock();
    const QString sessionId = startInANewCloudProject(QStringLiteral("Quiet"));
    ASSERT_FALSE(sessionId.isEmpty());
    for (int i = 1; i <= 3; ++i) {
        const QString reply = QStringLiteral("QUIET_REPLY_%1").arg(i);
        journey::sendFromComposer(QStringLiteral("Please reply with exactly ") + reply);
        ASSERT_TRUE(waitUntil([&] { return journey::threadTexts().contains(reply); }, journey::kWatchdog))
            << journey::threadTexts().join(QStringLiteral(" | ")).toStdString();
    }
    for (const Json &message : cloudMessagesOf(sessionId)) {
        if (json::text(message, "sender") != QLatin1String("user")) {
            EXPECT_EQ(json::text(message, "sender"), QStringLiteral("pc")) << message.dump();
        }
    }

    // The user has seen every reply: the cloud holds the session read.
    Json marks;
    ASSERT_TRUE(waitUntil(
        [&] {
            marks = readMarksOf(sessionId);
            return json::integerOr(marks, "read_through_seq", 0) > 0 && json::integerOr(marks, "unread_count", -1) == 0;
        },
        journey::kWatchdog))
        << marks.dump();
    // Settled: the last mark has been answered and its event pulled.
    qint64 head = streamHead();
    ASSERT_TRUE(waitUntil(
        [&] {
            const qint64 now = streamHead();
            const bool still = now == head;
            head = now;
            return still && !waitUntil([&] { return streamHead() != head; }, std::chrono::milliseconds(300));
        },
        journey::kWatchdog))
        << "the stream never stood still: " << readMarksOf(sessionId).dump();

    // Ten idle seconds: no read mark is posted, nothing enters the stream.
    marks = readMarksOf(sessionId);
    for (int second = 0; second < 10; ++second) {
        clock.advance(std::chrono::seconds(1));
        EXPECT_FALSE(waitUntil([&] { return streamHead() != head; }, std::chrono::milliseconds(300)))
            << "second " << second << ": " << readMarksOf(sessionId).dump();
    }
    EXPECT_EQ(readMarksOf(sessionId), marks);
    EXPECT_EQ(streamHead(), head);
}
