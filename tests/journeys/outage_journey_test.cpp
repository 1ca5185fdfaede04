// The cloud goes away while the user writes: the message stays in the
// thread marked as not sent, with the reason, and nothing pretends to think
// about it; once the cloud is back on its address the message leaves within
// seconds and is answered, without waiting out the long pauses between
// tries that a long outage built up.

#include "journey_fixture.h"

#include "core/virtual_clock.h"
#include "screens/thread/thread_view.h"

#include <QtCore/QUrl>
#include <QtGui/QTextDocument>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>

namespace {

const QString kNotSentReason =
    QStringLiteral("Not sent: the server cannot be reached; it will be sent once the connection is back");

class OutageJourney : public JourneyTest {
protected:
    static ThreadView *thread() { return qobject_cast<ThreadView *>(journey::visible(QStringLiteral("agent-thread"))); }

    // The thread item that shows exactly this text.
    static QString itemShowing(const QString &text)
    {
        ThreadView *view = thread();
        if (!view)
            return {};
        for (const QString &key : view->builtKeys()) {
            const QTextDocument *document = view->documentFor(key);
            if (document && document->toPlainText() == text)
                return key;
        }
        return {};
    }

    static QString pendingNoteOf(const QString &text)
    {
        const QString key = itemShowing(text);
        return key.isEmpty() || !thread() ? QString() : thread()->pendingNote(key);
    }

    // Moves the program's clock a second at a time; between the steps the
    // sockets get the moment they need to report (a refused connection is
    // told through the event loop), so each try that fails is followed by
    // the next one as the program schedules it. Stops early once `until`
    // holds; gives the seconds that passed.
    int passSeconds(VirtualClock &clock, int seconds, const std::function<bool()> &until = {})
    {
        for (int second = 1; second <= seconds; ++second) {
            clock.advance(std::chrono::seconds(1));
            const bool done = waitUntil([&] { return until && until(); }, std::chrono::milliseconds(20));
            if (done)
                return second;
        }
        return seconds;
    }

    bool cloudHolds(const QString &sessionId, const QString &text) const
    {
        for (const Json &message : cloudMessagesOf(sessionId)) {
            if (json::text(message, "content") == text)
                return true;
        }
        return false;
    }
};

} // namespace

TEST_F(OutageJourney, AMessageWrittenWhileTheCloudIsDownWaitsMarkedAndLeavesSoonAfterTheCloudIsBack)
{
    VirtualClock &clock = useVirtualClock();
    const QString sessionId = startInANewCloudProject(QStringLiteral("Outage"));
    ASSERT_FALSE(sessionId.isEmpty());
    const quint16 port = quint16(QUrl(cloud->url()).port());
    ASSERT_TRUE(cloud->stop());

    const QString text = QStringLiteral("Please reply with exactly BACK_AGAIN");
    journey::sendFromComposer(text);
    ASSERT_TRUE(waitUntil([&] { return pendingNoteOf(text) == kNotSentReason; }, journey::kWatchdog))
        << pendingNoteOf(text).toStdString() << " | " << journey::threadTexts().join(QStringLiteral(" | ")).toStdString();
    // Nothing is thinking about a message that has not left.
    EXPECT_TRUE(waitUntil([] { return !journey::visible(QStringLiteral("working_thinking_indicator")); },
                          journey::kWatchdog));
    screenshot(QStringLiteral("message_not_sent"));

    // A long outage: the program tries again and again, ever less often.
    passSeconds(clock, 300);
    EXPECT_EQ(pendingNoteOf(text), kNotSentReason);
    EXPECT_EQ(journey::visible(QStringLiteral("working_thinking_indicator")), nullptr);

    // The cloud comes back where it was, with what it kept.
    cloud = std::make_unique<DevCloudProcess>(QStringList{QStringLiteral("--data"), folder.filePath(QStringLiteral("cloud.db")),
                                                          QStringLiteral("--port"), QString::number(port)});
    ASSERT_TRUE(cloud->start()) << cloud->error().toStdString();
    // The session's link reconnects within 15 s, and the message goes with
    // it rather than at the outbox's next try, minutes away.
    const int waited = passSeconds(clock, 16, [&] { return cloudHolds(sessionId, text); });
    EXPECT_TRUE(cloudHolds(sessionId, text)) << "not delivered " << waited << " s after the cloud came back";

    EXPECT_TRUE(waitUntil([&] { return journey::threadTexts().contains(QStringLiteral("BACK_AGAIN")); },
                          journey::kWatchdog))
        << journey::threadTexts().join(QStringLiteral(" | ")).toStdString();
    EXPECT_TRUE(waitUntil([&] { return pendingNoteOf(text).isEmpty(); }, journey::kWatchdog));
    const QStringList shown = journey::threadTexts();
    EXPECT_EQ(std::count(shown.cbegin(), shown.cend(), text), 1) << shown.join(QStringLiteral(" | ")).toStdString();
    screenshot(QStringLiteral("message_sent_after_outage"));
}
