/*
 * Feeds the provider what a running turn produces (stream deltas, final replies, activity text,
 * stream errors and turn states) and checks the timeline, the notifications, the saved cache and
 * the working flag. Small builders make the messages from JSON, and deltas that carry the same
 * stream id are joined into one placeholder, which the final message of that stream replaces. Time
 * is the fixture's virtual clock: a frame or a save delay passes when a test advances it. Work
 * that goes through the event loop, such as cache saves and archive writes, has to be drained or
 * waited for before it is checked. Two fixtures hold start-up or look into the cache, and two
 * parameterised suites run one body over a table of cases.
 */
#include "message_provider_fixture.h"

#include "models/push_session.h"

namespace {

class MessageProviderLiveOutputTest : public MessageProviderFixture {};

// The message id stays empty, so the placeholder goes by the stream id: deltas for "st1" show up
// as the message "st1". Every delta carries the same creation time, one second before the time
// finalReply() uses.
PushMessage streamDelta(const QString &streamId, const QString &content, const QString &eventId = {},
                        const QString &target = QStringLiteral("chat"), bool isFinal = false)
{
    Json json = Json::object({{"id", ""},
                              {"session_id", "s1"},
                              {"conversation_id", "t1"},
                              {"stream_id", streamId.toStdString()},
                              {"msg_type", "stream"},
                              {"event_type", "chat"},
                              {"render_target", target.toStdString()},
                              {"sender", "pc"},
                              {"is_final", isFinal},
                              {"content", content.toStdString()},
                              {"created_at", "2026-01-01T00:00:01Z"}});
    // Without an event id there is no metadata at all, and equal deltas are then each appended.
    // The tests that send the same text many times over depend on that.
    if (!eventId.isEmpty())
        json["metadata"] = Json::object({{"client_event_id", eventId.toStdString()}});
    return PushMessage::fromJson(json);
}

// An empty stream id gives a reply that belongs to no stream. The conversation id is the turn's
// id, here "t1", the same turn as the deltas.
PushMessage finalReply(const QString &id, const QString &streamId, const QString &content)
{
    return PushMessage::fromJson(Json::object({{"id", id.toStdString()},
                                               {"session_id", "s1"},
                                               {"conversation_id", "t1"},
                                               {"stream_id", streamId.toStdString()},
                                               {"msg_type", "text"},
                                               {"sender", "pc"},
                                               {"content", content.toStdString()},
                                               {"created_at", "2026-01-01T00:00:02Z"}}));
}

// Deltas are told apart by their event id and not by their text. Were the second "e2" applied, the
// content would read "Hellolo".
TEST_F(MessageProviderLiveOutputTest, ARepeatedStreamEventChangesNothing)
{
    MessageProvider &chat = create();
    chat.addLocalMessage(streamDelta("st1", "Hel", "e1"));
    chat.addLocalMessage(streamDelta("st1", "lo", "e2"));
    chat.addLocalMessage(streamDelta("st1", "lo", "e2"));
    clock.advance(MessageProvider::kFrameInterval);

    ASSERT_EQ(chat.timelineMessages().size(), 1);
    EXPECT_EQ(chat.timelineMessages().front().content, QStringLiteral("Hello"));
}

TEST_F(MessageProviderLiveOutputTest, ReplaceStreamContentReplacesInsteadOfAppending)
{
    MessageProvider &chat = create();
    chat.addLocalMessage(streamDelta("st1", "draft"));
    PushMessage replacement = streamDelta("st1", "rewritten");
    // The mark travels in the metadata of the delta itself. Without it the text would be joined to
    // "draftrewritten".
    replacement.metadata.set("replace_stream_content", true);
    chat.addLocalMessage(replacement);

    EXPECT_EQ(chat.timelineMessages().front().content, QStringLiteral("rewritten"));
}

TEST_F(MessageProviderLiveOutputTest, StreamDeltasNotifyOncePerFrameAndAFinalAtOnce)
{
    MessageProvider &chat = create();
    // Start-up may already have notified, so the counts below are relative to this one.
    const int before = notifications;
    for (int i = 0; i < 10; ++i)
        chat.addLocalMessage(streamDelta("st1", "x"));
    // The virtual clock has not moved during the loop, so all ten deltas fall into one frame that
    // is still open.
    EXPECT_EQ(notifications, before);
    clock.advance(MessageProvider::kFrameInterval);
    EXPECT_EQ(notifications, before + 1);

    // A final delta does not wait for the frame. The advance after it shows that no leftover frame
    // tells the same change a second time.
    chat.addLocalMessage(streamDelta("st1", "!", {}, QStringLiteral("chat"), true));
    EXPECT_EQ(notifications, before + 2);
    clock.advance(MessageProvider::kFrameInterval);
    EXPECT_EQ(notifications, before + 2);
}

// A stream told to a view of a long chat: only the streamed message, not
// the whole list, unless something else moved.
TEST_F(MessageProviderLiveOutputTest, StreamDeltasTellOnlyTheStreamedMessage)
{
    MessageProvider &chat = create();
    PushMessage earlier = finalReply(QStringLiteral("chat_ai_0"), QStringLiteral("st0"), QStringLiteral("earlier"));
    // One second after the epoch, so the streams from 2026 come after it. With the time
    // finalReply() sets, "st1" would be older than this reply and would be sorted in ahead of it,
    // which is told as a full change.
    earlier.createdAt = DateTime::fromMillisecondsSinceEpoch(1000, true);
    chat.addLocalMessage(earlier);
    // Declared before the subscription, so the list is still alive when the subscription, whose
    // listener writes to it, is destroyed.
    QList<MessageListChange> told;
    const BroadcastSubscription changes =
        chat.addChangeListener([&told](const MessageListChange &change) { told << change; });
    const auto contentsOf = [](const QList<PushMessage> &messages) {
        QStringList contents;
        for (const PushMessage &message : messages)
            contents << message.content;
        return contents;
    };

    // A new stream after the newest message is an addition...
    chat.addLocalMessage(streamDelta("st1", "Hel"));
    chat.addLocalMessage(streamDelta("st1", "lo"));
    clock.advance(MessageProvider::kFrameInterval);
    // Two deltas in one frame make one change with the joined text. The message was not there at
    // the last change, so it counts as appended although its text grew in the meantime.
    ASSERT_EQ(told.size(), 1);
    EXPECT_FALSE(told[0].everything);
    EXPECT_TRUE(told[0].updated.isEmpty());
    EXPECT_EQ(contentsOf(told[0].appended), QStringList{QStringLiteral("Hello")});

    // ...its next deltas change it in place, told once a frame...
    chat.addLocalMessage(streamDelta("st1", " wor"));
    chat.addLocalMessage(streamDelta("st1", "ld"));
    clock.advance(MessageProvider::kFrameInterval);
    ASSERT_EQ(told.size(), 2);
    EXPECT_FALSE(told[1].everything);
    EXPECT_TRUE(told[1].appended.isEmpty());
    EXPECT_EQ(contentsOf(told[1].updated), QStringList{QStringLiteral("Hello world")});
    // A view finds the row to redraw by this identity, so the updated copy must carry the same one
    // as the message in the timeline.
    EXPECT_EQ(messageRenderIdentity(told[1].updated[0]), messageRenderIdentity(chat.timelineMessages().last()));

    // ...and a hidden stream tells nothing changed in the timeline.
    chat.addLocalMessage(streamDelta("st2", "quiet", {}, QStringLiteral("hidden")));
    clock.advance(MessageProvider::kFrameInterval);
    // The frame is still told, but with an empty change, so a listener must cope with one that
    // names no message.
    ASSERT_EQ(told.size(), 3);
    EXPECT_FALSE(told[2].everything);
    EXPECT_TRUE(told[2].updated.isEmpty() && told[2].appended.isEmpty());

    // A stream older than the newest message is sorted in: everything.
    PushMessage older = streamDelta("st3", "late");
    // The epoch itself, older even than the reply at 1000 ms, so the new stream lands at the front
    // instead of the end.
    older.createdAt = DateTime::fromMillisecondsSinceEpoch(0, true);
    chat.addLocalMessage(older);
    clock.advance(MessageProvider::kFrameInterval);
    ASSERT_EQ(told.size(), 4);
    EXPECT_TRUE(told[3].everything);

    // A delta whose frame is still pending when another change is told in
    // full goes out with that one; its frame then tells nothing more.
    chat.addLocalMessage(streamDelta("st1", "!"));
    // The reply is told at once, while the frame of the "!" is still open. Change 4 is therefore a
    // full one that already covers the delta, and change 5, from the frame, has nothing left to
    // list.
    chat.addLocalMessage(finalReply(QStringLiteral("chat_ai_9"), QStringLiteral("st9"), QStringLiteral("other")));
    ASSERT_EQ(told.size(), 5);
    EXPECT_TRUE(told[4].everything);
    clock.advance(MessageProvider::kFrameInterval);
    ASSERT_EQ(told.size(), 6);
    EXPECT_FALSE(told[5].everything);
    EXPECT_TRUE(told[5].updated.isEmpty() && told[5].appended.isEmpty());
}

// One case for the length limit of activity text. All lengths are in UTF-16 units, as QString
// counts them, so a character outside the basic plane counts as two.
struct BoundCase {
    const char *name;
    // The unit at the front of every delta; a high surrogate puts the cut
    // inside a pair.
    QString delta;
    // What is left of the text after the cut. It is one below the limit when the cut would
    // otherwise leave half a pair at the front.
    qsizetype expectedLength;
};

class ActivityBound : public MessageProviderFixture, public ::testing::WithParamInterface<BoundCase> {};

// Activity output is cut from the front, so the newest text stays. The test reaches the limit in
// two ways, by many small deltas and by one event with the whole text, and expects the same length
// from both.
TEST_P(ActivityBound, AStreamFedInDeltasKeepsItsNewestUnits)
{
    MessageProvider &chat = create();
    const QString &delta = GetParam().delta;
    // The division rounds down: 25,000 deltas of 4 units make 100,000, and 33,333 deltas of 3
    // units make 99,999. Both are well over the limit of 65,536.
    const qsizetype deltas = 100'000 / delta.size();
    for (qsizetype i = 0; i < deltas; ++i)
        chat.addLocalMessage(streamDelta("act1", delta, {}, QStringLiteral("activity")));

    const PushMessage held = chat.timelineMessages().front();
    // For the 3-unit delta the last 65,536 of 99,999 units start at index 34,463. That is 2 past a
    // multiple of 3, which is the low half of the pair, so this unit goes as well and 65,535
    // remain, exactly 21,845 whole deltas.
    EXPECT_EQ(held.content.size(), GetParam().expectedLength);
    EXPECT_FALSE(held.content.front().isLowSurrogate());
    // The end must be untouched; a cut from the wrong side would keep the length right and still
    // lose the newest output.
    EXPECT_TRUE(held.content.endsWith(delta));

    // The same bound when one event replaces the whole text.
    PushMessage whole = streamDelta("act1", delta.repeated(deltas), {}, QStringLiteral("activity"));
    // The stream id is the one already held, so without this mark the text would be appended to
    // the earlier content, and the test would not cover replacement.
    whole.metadata.set("replace_stream_content", true);
    chat.addLocalMessage(whole);
    EXPECT_EQ(chat.timelineMessages().front().content.size(), GetParam().expectedLength);
}

INSTANTIATE_TEST_SUITE_P(Cases, ActivityBound,
                         ::testing::Values(BoundCase{"Plain", QStringLiteral("abcd"), 65'536},
                                           // 65,536 is odd-aligned to the pairs: the cut lands on a low half.
                                           BoundCase{"SurrogateAtTheCut", QStringLiteral("x\U0001F600"), 65'535}),
                         [](const auto &info) { return std::string(info.param.name); });

// The view keeps a row by its render identity. If the reply came with a new one, the row of the
// stream would vanish and another would appear in its place.
TEST_F(MessageProviderLiveOutputTest, AFinalReplyTakesOverThePlaceholdersRenderIdentity)
{
    MessageProvider &chat = create();
    chat.addLocalMessage(streamDelta("st1", "partial"));
    const QString placeholderIdentity = messageRenderIdentity(chat.timelineMessages().front());
    // Two empty identities would compare equal below and prove nothing.
    ASSERT_FALSE(placeholderIdentity.isEmpty());

    chat.addLocalMessage(finalReply(QStringLiteral("chat_ai_1"), QStringLiteral("st1"), QStringLiteral("done")));

    const QList<PushMessage> shown = chat.timelineMessages();
    // One message is left, because the reply names the stream "st1" and so takes the place of its
    // placeholder, although their ids differ.
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown.front().id, QStringLiteral("chat_ai_1"));
    EXPECT_EQ(messageRenderIdentity(shown.front()), placeholderIdentity);
}

TEST_F(MessageProviderLiveOutputTest, AFinalReplyWithThePlaceholdersIdIsNotSwallowed)
{
    MessageProvider &chat = create();
    PushMessage delta = streamDelta("st1", "partial");
    // Normally the placeholder and the reply have different ids. Here they share one, so a check
    // for duplicates by id alone would take the reply for a message already held and leave
    // "partial" on screen.
    delta.id = QStringLiteral("reply_1");
    chat.addLocalMessage(delta);

    chat.addLocalMessage(finalReply(QStringLiteral("reply_1"), QStringLiteral("st1"), QStringLiteral("done")));

    ASSERT_EQ(chat.timelineMessages().size(), 1);
    EXPECT_EQ(chat.timelineMessages().front().content, QStringLiteral("done"));
    // The type must change as well: a message that kept the type "stream" with the new text would
    // still count as a placeholder.
    EXPECT_EQ(chat.timelineMessages().front().msgType, QStringLiteral("text"));
}

// A late stream after its final reply, then the reply once more: the
// placeholder goes, and the view must hear of it, though nothing is added.
TEST_F(MessageProviderLiveOutputTest, ARepeatedFinalReplyThatOnlyRemovesAPlaceholderTellsTheView)
{
    MessageProvider &chat = create();
    const PushMessage reply = finalReply(QStringLiteral("chat_ai_1"), QStringLiteral("st1"), QStringLiteral("done"));
    chat.addLocalMessage(reply);
    // Final, so it is told at once and leaves no frame open that could tell the view later and
    // hide a missing notification.
    chat.addLocalMessage(streamDelta("st1", "late", {}, QStringLiteral("chat"), true));
    ASSERT_EQ(chat.timelineMessages().size(), 2);
    QList<PushMessage> seen = chat.timelineMessages();
    // The view reads the timeline again on each change and on nothing else. It starts with two
    // messages, so it can come down to one only if the repeated reply is told.
    const BroadcastSubscription view =
        chat.addChangeListener([&](const MessageListChange &) { seen = chat.timelineMessages(); });
    const int savesBefore = cacheSaves;

    chat.addLocalMessage(reply);

    ASSERT_EQ(chat.timelineMessages().size(), 1);
    EXPECT_EQ(chat.timelineMessages().front().id, QStringLiteral("chat_ai_1"));
    ASSERT_EQ(seen.size(), 1);
    EXPECT_EQ(seen.front().id, QStringLiteral("chat_ai_1"));
    // The save happens through the event loop, so it is waited for. Without it the removed
    // placeholder would still be in the saved cache.
    EXPECT_TRUE(waitUntil([&] { return cacheSaves > savesBefore; }));
}

TEST_F(MessageProviderLiveOutputTest, AFinalActivityReplacesItsStreamAndKeepsItsTimeAndIdentity)
{
    MessageProvider &chat = create();
    chat.addLocalMessage(streamDelta("act1", "ls ", {}, QStringLiteral("activity")));
    // Taken before the final delta, because that one replaces this message and the test compares
    // the old time and identity with the new ones.
    const PushMessage stream = chat.timelineMessages().front();
    PushMessage last = streamDelta("act1", "-la", {}, QStringLiteral("activity"), true);
    // Five seconds later than the stream, so that the check on the time can tell which of the two
    // was kept.
    last.createdAt = stream.createdAt.plus(std::chrono::seconds(5));
    chat.addLocalMessage(last);

    const QList<PushMessage> shown = chat.timelineMessages();
    ASSERT_EQ(shown.size(), 1);
    // The finished activity gets an id of its own, the stream id with "_final" added, and becomes
    // a status line. Its text is the joined one, "ls " and "-la", not just the last delta.
    EXPECT_EQ(shown.front().id, QStringLiteral("act1_final"));
    EXPECT_EQ(shown.front().content, QStringLiteral("ls -la"));
    EXPECT_EQ(shown.front().msgType, QStringLiteral("status"));
    EXPECT_EQ(shown.front().createdAt, stream.createdAt);
    EXPECT_EQ(messageRenderIdentity(shown.front()), messageRenderIdentity(stream));
}

// A reply counts as archived only once its write succeeded. If the failed write were remembered as
// done, the same answer for the same turn would be skipped afterwards and the archive would stay
// empty.
TEST_F(MessageProviderLiveOutputTest, AFinalReplyIsArchivedOnceAndAgainAfterAFailedWrite)
{
    MessageProvider &chat = create();
    failNextArchive = true;
    chat.addLocalMessage(finalReply(QStringLiteral("chat_ai_1"), {}, QStringLiteral("answer")));
    // Gives the write its chance to run. Without this the list would be empty simply because
    // nothing had been tried yet.
    drainEvents();
    EXPECT_TRUE(archived.isEmpty());

    // A new message id, but the same turn "t1" and the same text as the reply whose write failed.
    // It is added twice to show that a write that succeeded is not repeated.
    PushMessage again = finalReply(QStringLiteral("chat_ai_2"), {}, QStringLiteral("answer"));
    chat.addLocalMessage(again);
    chat.addLocalMessage(again);
    drainEvents();
    ASSERT_EQ(archived.size(), 1);
    EXPECT_EQ(archived.front().turnId, QStringLiteral("t1"));
    EXPECT_EQ(archived.front().text, QStringLiteral("answer"));
}

// A persistent line of this desktop's host: it survives a timeline rebuild.
// Each is the reply of a turn of its own, so it supersedes no stream and no
// other line.
PushMessage workerLine(const QString &id, const QString &content, const char *createdAt)
{
    return PushMessage::fromJson(Json::object({{"id", id.toStdString()},
                                               {"session_id", "s1"},
                                               {"conversation_id", "turn_" + id.toStdString()},
                                               {"msg_type", "text"},
                                               {"sender", "pc"},
                                               {"content", content.toStdString()},
                                               {"metadata", Json::object({{"origin_worker_id", "w1"}})},
                                               {"created_at", createdAt}}));
}

// Counts instead of searching, so that a message applied twice is noticed as well as a missing
// one.
qsizetype countOf(const QList<PushMessage> &messages, const QString &id)
{
    return std::count_if(messages.cbegin(), messages.cend(), [&](const PushMessage &m) { return m.id == id; });
}

// Stops start-up at two points, first at the cache restore and then at the first page load. A test
// opens them one after the other and looks at the provider in between.
class StartupBuffering : public MessageProviderFixture {
protected:
    // Starts a provider whose legacy cache holds one line and whose restore
    // waits until the test opens the gate; page loads wait as well.
    MessageProvider &startHeld()
    {
        // The gate holds only the restore of a non-empty cache, so one line has to be there. The
        // cache, the gate and the page hold are all set before the provider is built, since
        // start-up may reach them right away.
        seedLegacyCache({workerLine(QStringLiteral("cached1"), QStringLiteral("from before"), "2026-01-01T00:00:00Z")});
        restoreGate.emplace();
        sync.holdPages = true;
        MessageProvider &chat = createOnly();
        // Lets start-up run as far as the closed gate, so that what a test feeds next really
        // arrives during the restore.
        drainEvents();
        return chat;
    }

    // Mixes the cases the buffer must keep apart: deltas split by another message, a repeated
    // event "e2", and a line the cache holds too. Applied correctly they give one "Hello",
    // "line1", "line2" and a single "cached1".
    void feedDuringRestore(MessageProvider &chat)
    {
        chat.addLocalMessage(streamDelta("st1", "Hel", "e1"));
        chat.addLocalMessage(workerLine(QStringLiteral("line1"), QStringLiteral("first"), "2026-01-01T00:00:02Z"));
        chat.addLocalMessage(streamDelta("st1", "lo", "e2"));
        chat.addLocalMessage(streamDelta("st1", "lo", "e2"));
        // Also in the cache being restored.
        chat.addLocalMessage(workerLine(QStringLiteral("cached1"), QStringLiteral("from before"), "2026-01-01T00:00:00Z"));
        chat.addLocalMessage(workerLine(QStringLiteral("line2"), QStringLiteral("second"), "2026-01-01T00:00:03Z"));
    }
};

TEST_F(StartupBuffering, LiveMessagesWaitForTheRestoreAndAreAppliedOnceInArrivalOrder)
{
    MessageProvider &chat = startHeld();
    feedDuringRestore(chat);
    // Held messages are neither shown nor told, and no page is asked for: the page load has to
    // wait for the restore as well.
    EXPECT_TRUE(chat.timelineMessages().isEmpty());
    EXPECT_EQ(notifications, 0);
    EXPECT_TRUE(sync.pageRequests.empty());

    restoreGate->complete();
    // One held page means the restore is over and start-up now waits for the cloud, so everything
    // seen from here on comes from the cache and the buffer alone.
    ASSERT_TRUE(waitUntil([&] { return sync.heldPageCount() == 1; }));
    clock.advance(MessageProvider::kFrameInterval);

    // Held before the first page is read: the restored line, then the held
    // messages, deltas joined in the order they came.
    const QList<PushMessage> restored = chat.timelineMessages();
    EXPECT_EQ(countOf(restored, QStringLiteral("cached1")), 1);
    EXPECT_EQ(countOf(restored, QStringLiteral("line1")), 1);
    EXPECT_EQ(countOf(restored, QStringLiteral("line2")), 1);
    // Asserted and not just expected, because the search below is dereferenced without a check
    // against the end.
    ASSERT_EQ(countOf(restored, QStringLiteral("st1")), 1);
    const auto stream = std::find_if(restored.cbegin(), restored.cend(),
                                     [](const PushMessage &m) { return m.id == QStringLiteral("st1"); });
    EXPECT_EQ(stream->content, QStringLiteral("Hello"));
    EXPECT_GT(notifications, 0);

    // Output arriving during the page load is applied at once.
    chat.addLocalMessage(workerLine(QStringLiteral("line3"), QStringLiteral("third"), "2026-01-01T00:00:04Z"));
    EXPECT_EQ(countOf(chat.timelineMessages(), QStringLiteral("line3")), 1);

    sync.holdPages = false;
    settle();
    // The stream "st1" is gone: once the page is in, the timeline is rebuilt, and the placeholder
    // does not outlast that as the host's lines do.
    EXPECT_EQ(timelineIds(), (QStringList{"cached1", "line1", "line2", "line3"}));
}

TEST_F(StartupBuffering, DisposingDuringTheRestoreDropsTheHeldMessagesSilently)
{
    MessageProvider &chat = startHeld();
    feedDuringRestore(chat);
    chat.dispose();

    // The restore ends only after the provider was disposed, so its continuation runs on a
    // disposed provider and must stop there, without replaying the buffer or asking for a page.
    restoreGate->complete();
    drainEvents();
    // Passes the time after which buffered deltas would have been saved, had they been applied.
    clock.advance(MessageProvider::kStreamSaveDelay);
    drainEvents();

    EXPECT_EQ(notifications, 0);
    EXPECT_TRUE(chat.timelineMessages().isEmpty());
    EXPECT_TRUE(sync.pageRequests.empty());
    // Dispose does not save here, unlike after a finished start-up. The timeline is still empty,
    // and writing it would lose the line that is waiting in the cache.
    EXPECT_EQ(cacheSaves, 0);
    const QList<PushMessage> cache = legacyCache();
    ASSERT_EQ(cache.size(), 1);
    EXPECT_EQ(cache.front().id, QStringLiteral("cached1"));
}

class StreamSave : public MessageProviderFixture {
protected:
    // Reads what was really written, not what the provider shows. An empty result means that no
    // stream was saved, which lets a test wait for the text to appear.
    QString cachedStreamContent()
    {
        for (const PushMessage &message : legacyCache()) {
            if (message.id == QStringLiteral("st1"))
                return message.content;
        }
        return {};
    }
};

TEST_F(StreamSave, DeltasSaveTheCacheOnceTheDelayAfterTheLastChange)
{
    MessageProvider &chat = create();
    const int before = cacheSaves;

    chat.addLocalMessage(streamDelta("st1", "Hel"));
    // Stops 50 ms short of the save. The second delta comes at this moment, and after the next
    // advance its own delay is again 50 ms from its end, so nothing may be saved yet.
    clock.advance(MessageProvider::kStreamSaveDelay - 50ms);
    chat.addLocalMessage(streamDelta("st1", "lo"));
    clock.advance(MessageProvider::kStreamSaveDelay - 50ms);
    drainEvents();
    // The second delta restarted the delay.
    EXPECT_EQ(cacheSaves, before);

    clock.advance(50ms);
    // The timer is due now, but the write itself still needs the event loop, hence the wait. Both
    // deltas must be in the one save.
    ASSERT_TRUE(waitUntil([&] { return cachedStreamContent() == QStringLiteral("Hello"); }));
    EXPECT_EQ(cacheSaves, before + 1);

    // Ten more delays without a change: the timer runs once per burst and does not repeat.
    clock.advance(10 * MessageProvider::kStreamSaveDelay);
    drainEvents();
    EXPECT_EQ(cacheSaves, before + 1);
}

TEST_F(StreamSave, DisposeCancelsThePendingSaveAndSavesOnceItself)
{
    MessageProvider &chat = create();
    const int before = cacheSaves;
    chat.addLocalMessage(streamDelta("st1", "Hel"));
    // Half the delay, so the save is still pending when the provider is disposed.
    clock.advance(MessageProvider::kStreamSaveDelay / 2);

    chat.dispose();
    ASSERT_TRUE(waitUntil([&] { return cachedStreamContent() == QStringLiteral("Hel"); }));
    clock.advance(10 * MessageProvider::kStreamSaveDelay);
    drainEvents();
    // Exactly one save: the text is not lost with the timer, and the cancelled timer does not
    // write a second time after dispose.
    EXPECT_EQ(cacheSaves, before + 1);
}

// The sequence number orders the states of a turn: one with a lower number than the state held is
// ignored, so a test has to count upwards to be heard.
AgentTurnState turn(const QString &id, const QString &state, qint64 seq)
{
    return AgentTurnState::fromJson(Json::object(
        {{"session_id", "s1"}, {"turn_id", id.toStdString()}, {"state", state.toStdString()}, {"state_seq", seq}}));
}

// Hands over a turn state the way account sync does, inside a snapshot of the session. The id must
// be that of the provider's session.
void applyTurn(MessageProvider &chat, const AgentTurnState &state)
{
    PushSession session;
    session.id = QStringLiteral("s1");
    session.agentTurn = state;
    chat.applySessionWorkSnapshot(session);
}

// The link misses what the cloud sends while it is not joined yet or down;
// a turn's states come through account sync. A turn that starts or stops
// waiting for the user has the session's approvals read again.
class TurnWaiting : public MessageProviderFixture {};

TEST_F(TurnWaiting, AnApprovalTheLinkMissedShowsWhileTheTurnWaitsForTheUser)
{
    MessageProvider &chat = create();
    settle();
    applyTurn(chat, turn("t1", "running", 1));
    settle();
    // Placed in the cloud without publishing it on the link. The reads caused by start-up and by
    // the running turn are already over, so nothing has told the provider yet.
    cloud->approvals = {AgentApprovalItem::fromJson(
        Json::object({{"id", "a1"}, {"session_id", "s1"}, {"status", "pending"}, {"title", "remove the build"}}))};
    EXPECT_TRUE(chat.pendingApprovals().isEmpty());

    // The change from running to waiting causes the read, and the approval then comes from the
    // cloud's list.
    applyTurn(chat, turn("t1", "waiting_user", 2));
    settle();
    ASSERT_EQ(chat.pendingApprovals().size(), 1);
    EXPECT_EQ(chat.pendingApprovals().front().id, QStringLiteral("a1"));

    // Decided on another device, unheard by the link as well.
    cloud->approvals.clear();
    // Leaving the waiting state causes another read. The list is empty by now, and that answer
    // removes the approval the provider still held.
    applyTurn(chat, turn("t1", "running", 3));
    settle();
    EXPECT_TRUE(chat.pendingApprovals().isEmpty());
}

// Belongs to the stream "st1" of turn "t1", so it meets the deltas the other builders make. The
// metadata tells a passing error, after which the turn goes on, from one that ends it.
PushMessage streamError(bool retrying)
{
    Json json = Json::object({{"id", "e1"},
                              {"session_id", "s1"},
                              {"conversation_id", "t1"},
                              {"stream_id", "st1"},
                              {"msg_type", "stream_error"},
                              {"sender", "pc"},
                              {"content", "model overloaded"}});
    if (retrying)
        json["metadata"] = Json::object({{"codex_status", "retrying"}});
    return PushMessage::fromJson(json);
}

// The steps run on a provider whose start-up is over, and the flag is read right after them, with
// no event loop or clock in between.
struct WorkingCase {
    const char *name;
    std::function<void(MessageProvider &)> steps;
    bool working;
};

class WorkingFlag : public MessageProviderFixture, public ::testing::WithParamInterface<WorkingCase> {};

// The flag can be read directly or through its notifier, and the two must agree at the end of each
// case.
TEST_P(WorkingFlag, FollowsTheRules)
{
    MessageProvider &chat = create();
    GetParam().steps(chat);
    EXPECT_EQ(chat.pcTyping(), GetParam().working);
    EXPECT_EQ(chat.workingNotifier().value(), GetParam().working);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WorkingFlag,
    ::testing::Values(
        WorkingCase{"LocalFinishThenRemoteRunningOfThatTurn",
                    [](MessageProvider &chat) {
                        chat.setLocalTyping(true, QStringLiteral("t1"));
                        chat.setLocalTyping(false, QStringLiteral("t1"));
                        // The running state arrives after the turn ended on this device. The
                        // finished turn is remembered, so the late news does not set the flag
                        // again.
                        applyTurn(chat, turn("t1", "running", 2));
                    },
                    false},
        WorkingCase{"AFinishForAnotherTurnIsIgnored",
                    [](MessageProvider &chat) {
                        chat.setLocalTyping(true, QStringLiteral("t1"));
                        // The finish names "t2" while "t1" is the one at work, so it must not end
                        // it.
                        chat.setLocalTyping(false, QStringLiteral("t2"));
                    },
                    true},
        WorkingCase{"LocalWorkWinsOverARemoteFinish",
                    [](MessageProvider &chat) {
                        chat.setLocalTyping(true, QStringLiteral("t1"));
                        // While the work is going on here, the local side decides, and a finish
                        // reported from elsewhere does not clear the flag.
                        applyTurn(chat, turn("t1", "completed", 4));
                    },
                    true},
        WorkingCase{"ALowerStateSeqIsIgnored",
                    [](MessageProvider &chat) {
                        applyTurn(chat, turn("t1", "running", 5));
                        // Sequence 3 after 5 is old news that came late, so the turn stays
                        // running.
                        applyTurn(chat, turn("t1", "completed", 3));
                    },
                    true},
        WorkingCase{"The33rdFinishedTurnForgetsTheOldest",
                    [](MessageProvider &chat) {
                        // The loop includes 32, which makes 33 finished turns, "t0" to "t32". Only
                        // 32 are remembered, so "t0" has dropped out and its running state counts
                        // as new work.
                        for (int i = 0; i <= 32; ++i)
                            chat.setLocalTyping(false, {}, QStringLiteral("t%1").arg(i));
                        applyTurn(chat, turn("t0", "running", 1));
                    },
                    true},
        WorkingCase{"The32ndFinishedTurnIsStillRemembered",
                    [](MessageProvider &chat) {
                        for (int i = 0; i <= 32; ++i)
                            chat.setLocalTyping(false, {}, QStringLiteral("t%1").arg(i));
                        // After the same 33 finishes "t1" is the oldest one still remembered, so
                        // its running state is ignored. Together with the case above this fixes
                        // the limit at exactly 32.
                        applyTurn(chat, turn("t1", "running", 1));
                    },
                    false},
        WorkingCase{"AnUnfinishedAgentStreamWorks",
                    [](MessageProvider &chat) { chat.addLocalMessage(streamDelta("st1", "a")); }, true},
        WorkingCase{"ARetryingStreamErrorKeepsTheFlag",
                    [](MessageProvider &chat) {
                        chat.addLocalMessage(streamDelta("st1", "a"));
                        chat.addLocalMessage(streamError(true));
                    },
                    true},
        WorkingCase{"AStreamErrorClearsTheFlag",
                    [](MessageProvider &chat) {
                        chat.addLocalMessage(streamDelta("st1", "a"));
                        chat.addLocalMessage(streamError(false));
                    },
                    false},
        WorkingCase{"AFinalReplyClearsAnUnsequencedFlag",
                    [](MessageProvider &chat) {
                        chat.addLocalMessage(streamDelta("st1", "a"));
                        // The flag came from the stream alone, with no numbered turn state behind
                        // it, so the reply is the only sign of the end and clears it.
                        chat.addLocalMessage(finalReply(QStringLiteral("chat_ai_1"), QStringLiteral("st1"),
                                                        QStringLiteral("b")));
                    },
                    false},
        WorkingCase{"AFinalReplyLeavesASequencedState",
                    [](MessageProvider &chat) {
                        applyTurn(chat, turn("t1", "running", 1));
                        // Here a numbered state set the flag, so the reply to the same turn does
                        // not clear it.
                        chat.addLocalMessage(finalReply(QStringLiteral("chat_ai_1"), {}, QStringLiteral("b")));
                    },
                    true}),
    [](const auto &info) { return std::string(info.param.name); });

// The text goes to two places, the error and a status line in the timeline, even for an error that
// is being retried. The line takes its id from the stream and not from the message's own "e1".
TEST_F(MessageProviderLiveOutputTest, AStreamErrorShowsItsTextAsAStatusLine)
{
    MessageProvider &chat = create();
    chat.addLocalMessage(streamError(true));

    EXPECT_EQ(chat.error(), QStringLiteral("model overloaded"));
    ASSERT_EQ(chat.timelineMessages().size(), 1);
    EXPECT_EQ(chat.timelineMessages().front().id, QStringLiteral("st1_opencode_stop"));
    EXPECT_EQ(chat.timelineMessages().front().msgType, QStringLiteral("status"));
}

} // namespace
