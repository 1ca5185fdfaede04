/*
 * Runs the event relay with a real OpenCodeApiService on a scripted FakeCloud stream, and records
 * what the relay hands to its message, archive and voice sinks. The usual path is `connect`, which
 * opens a stream and greets it, then `beginTurn`, then `deliver`, which writes events and waits
 * until the relay has worked through them. The tests then look at the sink records and at the
 * turn's Completer, which ends normally or with the turn's error. Time moves only when a test
 * advances the VirtualClock, so the wait after an idle and the limit on a start can be checked to
 * the millisecond. The order of the calls matters: `deliver` writes to the stream opened last, so
 * `connect` has to come first.
 */
#include "services/opencode/opencode_event_relay_service.h"

#include "core/errors.h"
#include "core/sha256.h"
#include "core/virtual_clock.h"
#include "services/opencode/opencode_api_service.h"

#include "devcloud/fake_cloud.h"
#include "support/event_loop.h"
#include "support/text_fixture.h"

#include <QtCore/QRegularExpression>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <utility>

namespace {

using namespace std::chrono_literals;

// The sinks write into the fixture's lists, so one test can check the messages, the archive and
// the speech of the same turn, and through `journal` their order across all three.
class OpenCodeEventRelayTest : public ::testing::Test {
protected:
    VirtualClock clock;
    FakeCloud server;
    // Held by shared pointer, so that a test can give up its own share and see whether the relay's
    // goes away with the relay.
    std::shared_ptr<OpenCodeApiService> api =
        std::make_shared<OpenCodeApiService>(server.url(), q("/home/u/proj"), q("opencode"), q("pw"), clock);
    // Everything the relay hands on, in order: "publish <id>", "voice
    // <purpose> <call>", "archive <turn>".
    QStringList journal;
    QList<PushMessage> published;
    QList<ReplyArchiveEntry> archived;
    QList<OpenCodeVoiceToolOutput> spoken;
    // When set, the voice sink throws an HttpError after noting the output, as a host that refuses
    // the delivery would.
    bool refuseVoice = false;
    // Runs after each published message is recorded.
    std::function<void()> afterPublish;
    // Declared after the lists and the clock it works with, so it is destroyed before them.
    std::unique_ptr<OpenCodeEventRelayService> relay;
    // Streams opened so far. The server numbers them from 0, so the current one is `streams - 1`;
    // a test that opens a stream without `connect` has to correct this count itself.
    int streams = 0;

    void SetUp() override
    {
        // The routes are set before any test can call `start`, since the relay opens the stream
        // there.
        server.on("GET", q("/event"), FakeResponse::streamed());
        server.on("POST", q("/session/ses_1/abort"), FakeResponse::json(200, "true"));
        OpenCodeRuntimeServices::MessageSink publish = [this](PushMessage message) -> QCoro::Task<void> {
            journal.append(q("publish ") + message.id);
            published.append(message);
            if (afterPublish)
                afterPublish();
            co_return;
        };
        // The sink keeps the entry and returns no record; the relay has to finish the turn without
        // one.
        OpenCodeRuntimeServices::ArchiveSink archive =
            [this](ReplyArchiveEntry entry) -> QCoro::Task<std::optional<ReplyArchiveRecord>> {
            journal.append(q("archive ") + entry.turnId);
            archived.append(entry);
            co_return std::nullopt;
        };
        OpenCodeEventRelayService::VoiceSink voice = [this](OpenCodeVoiceToolOutput output) -> QCoro::Task<void> {
            journal.append(q("voice ") + output.purpose + u' ' + output.callId);
            spoken.append(output);
            if (refuseVoice)
                throw HttpError(503, q("Voice tool delivery failed: HTTP 503"));
            co_return;
        };
        relay = std::make_unique<OpenCodeEventRelayService>(q("chat_1"), publish, api, q("ses_1"), archive, voice,
                                                            clock);
    }

    void TearDown() override
    {
        // The relay is null in a test that has already let it go. Otherwise its dispose is awaited
        // here, while the lists and the server it works with still exist.
        if (relay)
            waitForTask(relay->dispose());
    }

    // Subscribes and lets the server greet the new stream.
    void connect()
    {
        // `start` does not finish before the first event has come in. Waiting for it here would
        // hang, so it is only started, and the greeting is written once the stream is open.
        auto starting = startTask(relay->start());
        // The count goes up first: the first call waits for one stream and then writes to stream
        // 0.
        ASSERT_TRUE(server.waitForStreams(++streams));
        server.stream(streams - 1).write("data: {\"type\":\"server.connected\",\"properties\":{}}\n\n");
        ASSERT_TRUE(waitUntil([&] { return starting->done; }));
        ASSERT_FALSE(starting->error) << str(errorMessage(starting->error));
    }

    // Sends the events and waits until the relay has handled them.
    void deliver(std::initializer_list<const char *> events)
    {
        // Taken before the write, so no event can be counted too early. The relay counts events it
        // goes on to ignore as well, which is why the whole list can be expected.
        const qint64 expected = relay->eventsReceived() + qint64(events.size());
        QByteArray bytes;
        for (const char *event : events)
            bytes += "data: " + QByteArray(event) + "\n\n";
        server.stream(streams - 1).write(bytes);
        ASSERT_TRUE(waitUntil([&] { return relay->eventsReceived() == expected; }));
        // The count alone does not show that the sinks have run; the flush waits for the handling
        // that is still queued.
        waitForTask(relay->flush());
    }

    QStringList contents() const
    {
        QStringList texts;
        for (const PushMessage &message : published)
            texts.append(message.content);
        return texts;
    }
};

TEST_F(OpenCodeEventRelayTest, IdleBeforeAnyActivityIsIgnoredAndIdleAfterADeltaEndsTheTurn)
{
    connect();
    const Completer<void> turn = relay->beginTurn(q("  cmd_1 "));
    // An idle may be left over from before the prompt. Until the turn has shown some activity,
    // neither form of idle may end it.
    deliver({R"({"type":"session.status","properties":{"sessionID":"ses_1","status":{"type":"idle"}}})",
             R"({"type":"session.idle","properties":{"sessionID":"ses_1"}})"});
    EXPECT_FALSE(turn.isCompleted());
    EXPECT_TRUE(published.isEmpty());
    EXPECT_EQ(waitForError(relay->start()), std::nullopt) << "start is idempotent while subscribed";
    // The refusal is thrown straight from the call and not through the returned Completer, so a
    // plain try block catches it.
    try {
        relay->beginTurn(q("cmd_2"));
        ADD_FAILURE() << "a second turn was allowed";
    } catch (const StateError &error) {
        EXPECT_EQ(errorMessage(error), q("OpenCode session already has an active turn"));
    }

    // A delta of another field is activity without a message.
    deliver({R"({"type":"message.part.delta","id":"ev_0","properties":{"sessionID":"ses_1","messageID":"msg_1","partID":"prt_1","field":"reasoning","delta":"x"}})"});
    EXPECT_TRUE(published.isEmpty());
    // Two event forms feed one message. The second event names no session and is taken as the
    // relay's own; the third names another session and is dropped, so two messages are expected
    // from three events.
    deliver({R"({"type":"message.part.delta","id":"ev_1","properties":{"sessionID":"ses_1","messageID":"msg_1","partID":"prt_1","field":"text","delta":"Hel"}})",
             R"({"type":"session.next.text.delta","id":"ev_2","properties":{"messageID":"msg_1","textID":"txt_1","delta":"lo"}})",
             R"({"type":"session.next.text.delta","properties":{"sessionID":"ses_other","messageID":"msg_9","delta":"no"}})"});
    ASSERT_EQ(published.size(), 2);
    const PushMessage &first = published[0];
    // The id is made of the session, the message and a number counted from 0 within the message.
    // The next delta of msg_1 therefore ends in _1, even though its event has another form.
    EXPECT_EQ(first.id, q("opencode_ses_1_msg_1_0"));
    // Two different ids meet in a message: `sessionId` is the chat the relay was built for, while
    // `conversationId` is the server's message.
    EXPECT_EQ(first.sessionId, q("chat_1"));
    EXPECT_EQ(first.conversationId, q("msg_1"));
    EXPECT_EQ(first.msgType, q("stream"));
    EXPECT_EQ(first.eventType, q("agent_delta"));
    EXPECT_EQ(first.renderTarget, q("chat"));
    EXPECT_EQ(first.chunkIndex, 0);
    EXPECT_FALSE(first.isFinal);
    EXPECT_EQ(first.streamId, q("msg_1"));
    EXPECT_EQ(first.partId, q("prt_1"));
    EXPECT_EQ(first.stage, q("text"));
    EXPECT_EQ(first.delta, q("Hel"));
    EXPECT_EQ(first.sender, q("pc"));
    EXPECT_TRUE(first.createdAt.isUtc());
    // `client_event_id` repeats the message id, and `turn_id` is the server's message here, not
    // the command given to `beginTurn`.
    EXPECT_EQ(json::dump(first.metadata.json()),
              QByteArray(R"({"opencode_event_id":"ev_1","opencode_event_type":"message.part.delta",)"
                         R"("opencode_project_path":"/home/u/proj","client_event_id":"opencode_ses_1_msg_1_0",)"
                         R"("turn_id":"msg_1","turn_seq":0})"));
    EXPECT_EQ(published[1].id, q("opencode_ses_1_msg_1_1"));
    // This form of the event has no partID, so its textID takes that place.
    EXPECT_EQ(published[1].partId, q("txt_1"));
    EXPECT_FALSE(turn.isCompleted());

    // The status type is compared without regard to case. By now the turn has had activity, so
    // this idle counts.
    deliver({R"({"type":"session.status","properties":{"sessionID":"ses_1","status":{"type":"IDLE"}}})"});
    // Streamed text is no final text: the turn gives its error a moment.
    EXPECT_FALSE(turn.isCompleted());
    // The wait begins at the idle, so moving the clock by its exact length is enough to end the
    // turn.
    clock.advance(OpenCodeEventRelayService::kIdleErrorWait);
    ASSERT_TRUE(waitUntil([&] { return turn.isCompleted(); }));
    EXPECT_EQ(waitForError(turn.task()), std::nullopt);
    // The next turn may begin now.
    EXPECT_FALSE(relay->beginTurn(q("cmd_2")).isCompleted());
}

TEST_F(OpenCodeEventRelayTest, FinalTextsArePublishedOncePerMessageJoinedAndArchivedUnderTheCommand)
{
    connect();
    const Completer<void> turn = relay->beginTurn(q("cmd_1"));
    deliver({
        // Unfinished: nothing yet.
        R"({"type":"message.part.updated","properties":{"part":{"id":"p1","sessionID":"ses_1","messageID":"msg_1","type":"text","text":"Fir","time":{"start":1}}}})",
        R"({"type":"message.part.updated","properties":{"part":{"id":"p1","sessionID":"ses_1","messageID":"msg_1","type":"text","text":" First answer ","time":{"start":1,"end":2}}}})",
        R"({"type":"message.part.updated","properties":{"part":{"id":"p1","sessionID":"ses_1","messageID":"msg_1","type":"text","text":"First answer","time":{"start":1,"end":3}}}})",
        R"({"type":"session.next.text.ended","properties":{"messageID":"msg_1","text":"Second"}})",
        R"({"type":"session.next.text.ended","properties":{"messageID":"msg_2","text":"Second"}})",
    });
    // Five events give three messages. The unfinished part is passed over, and the second end of
    // p1 has the same trimmed text as the first. "Second" comes twice because the repeat belongs
    // to another message, msg_2.
    ASSERT_EQ(contents(), QStringList({q("First answer"), q("Second"), q("Second")}));
    const PushMessage &final = published[0];
    // The hash is taken over the trimmed text, "First answer", not over the text with spaces that
    // the event carried.
    const QString digest = sha256Hex(QByteArray("First answer"));
    // The first 20 hex digits of the hash are in the id, so the same text in the same message
    // leads to the same id again.
    EXPECT_EQ(final.id, q("opencode_final_msg_1_") + digest.left(20));
    EXPECT_TRUE(QRegularExpression(q("^opencode_final_msg_1_[0-9a-f]{20}$")).match(final.id).hasMatch());
    EXPECT_EQ(final.msgType, q("text"));
    EXPECT_EQ(final.commandName, q("opencode"));
    EXPECT_EQ(final.stage, q("final"));
    // A final message stands outside the numbered chunks, which start at 0, so its index is -1.
    EXPECT_EQ(final.chunkIndex, -1);
    EXPECT_TRUE(final.isFinal);
    EXPECT_TRUE(final.delta.isEmpty());
    EXPECT_EQ(json::dump(final.metadata.json()),
              QByteArray(R"({"source":"opencode","client_event_id":")") + final.id.toUtf8() +
                  R"(","turn_id":"msg_1","turn_seq":0,"final_snapshot":true,"final_content_sha256":")" +
                  digest.toUtf8() + "\"}");
    EXPECT_EQ(digest.size(), 64);
    // Both texts and therefore both hashes differ here, so the ids must differ even though both
    // belong to msg_1.
    EXPECT_NE(published[1].id, published[0].id);

    // Cancelling ends the turn normally, and what it had written by then is still archived.
    relay->cancelTurn();
    ASSERT_TRUE(waitUntil([&] { return turn.isCompleted(); }));
    ASSERT_EQ(archived.size(), 1);
    EXPECT_EQ(archived[0].sessionId, q("chat_1"));
    EXPECT_EQ(archived[0].turnId, q("cmd_1"));
    // The texts are joined in the order they were published, with a blank line between them, and
    // the equal ones of msg_1 and msg_2 both stay.
    EXPECT_EQ(archived[0].text, q("First answer\n\nSecond\n\nSecond"));
    EXPECT_TRUE(archived[0].createdAt.isUtc());
    // Taking the text also clears it, so the second call gets an empty string.
    EXPECT_EQ(relay->takeCompletedFinalText(), q("First answer\n\nSecond\n\nSecond"));
    EXPECT_EQ(relay->takeCompletedFinalText(), QString());

    // A blank command id archives under the last message that had a final
    // text; a turn without one archives nothing.
    const Completer<void> blank = relay->beginTurn(q("  "));
    deliver({R"({"type":"session.next.text.ended","properties":{"messageID":"msg_3","text":"Third"}})",
             R"({"type":"session.idle","properties":{"sessionID":"ses_1"}})"});
    // This turn has a final text, so its idle ends it at once and the clock need not move.
    ASSERT_TRUE(blank.isCompleted());
    ASSERT_EQ(archived.size(), 2);
    EXPECT_EQ(archived[1].turnId, q("msg_3"));
    const Completer<void> silent = relay->beginTurn(q("cmd_3"));
    // The step counts as activity, so the idle after it is not ignored; but there is no text, so
    // the turn has to wait first.
    deliver({R"({"type":"session.next.step.started","properties":{"sessionID":"ses_1"}})",
             R"({"type":"session.idle","properties":{"sessionID":"ses_1"}})"});
    // Silent: it waits for an error that does not come.
    EXPECT_FALSE(silent.isCompleted());
    clock.advance(OpenCodeEventRelayService::kIdleErrorWait);
    ASSERT_TRUE(waitUntil([&] { return silent.isCompleted(); }));
    EXPECT_EQ(waitForError(silent.task()), std::nullopt);
    // Still the two entries from before: the silent turn added none.
    EXPECT_EQ(archived.size(), 2);
    EXPECT_EQ(relay->takeCompletedFinalText(), QString());
}

// The server reports a failed turn idle first and its error after it.
TEST_F(OpenCodeEventRelayTest, ATurnThatWentIdleWithoutTextFailsWithTheErrorThatFollows)
{
    connect();
    const Completer<void> turn = relay->beginTurn(q("cmd_1"));
    // Both forms of idle arrive for the same end of work. The second must not end the turn while
    // the wait begun by the first is running.
    deliver({R"({"type":"session.status","properties":{"sessionID":"ses_1","status":{"type":"busy"}}})",
             R"({"type":"session.status","properties":{"sessionID":"ses_1","status":{"type":"idle"}}})",
             R"({"type":"session.idle","properties":{"sessionID":"ses_1"}})"});
    EXPECT_FALSE(turn.isCompleted());
    // One millisecond is left of the wait, so the error still arrives in time and decides how the
    // turn ends.
    clock.advance(OpenCodeEventRelayService::kIdleErrorWait - 1ms);
    deliver({R"({"type":"session.error","properties":{"sessionID":"ses_1","error":{"name":"APIError","data":{"message":"The model failed."}}}})"});
    ASSERT_TRUE(turn.isCompleted());
    EXPECT_EQ(waitForError(turn.task()), q("The model failed."));
    // The error is also published as a message, so the chat shows the same text that fails the
    // turn.
    EXPECT_EQ(published.last().content, q("The model failed."));

    // The wait of an ended turn never ends the next one.
    const Completer<void> next = relay->beginTurn(q("cmd_2"));
    // The full length passes again, well beyond the moment when the first turn's wait would have
    // run out.
    clock.advance(OpenCodeEventRelayService::kIdleErrorWait);
    waitForTask(relay->flush());
    // The new turn has had no idle of its own, so nothing may have ended it.
    EXPECT_FALSE(next.isCompleted());
    // A turn that said something ends at its idle.
    deliver({R"({"type":"session.next.text.ended","properties":{"messageID":"msg_2","text":"Fine"}})",
             R"({"type":"session.idle","properties":{"sessionID":"ses_1"}})"});
    ASSERT_TRUE(next.isCompleted());
    EXPECT_EQ(waitForError(next.task()), std::nullopt);
}

// A stop aborts the server's session: the turn ends with what it had
// written, ended parts and the part cut short alike, and no error line.
TEST_F(OpenCodeEventRelayTest, AnAbortedTurnEndsWithWhatItHadWrittenAndShowsNoError)
{
    connect();
    const Completer<void> turn = relay->beginTurn(q("cmd_1"));
    // p1 comes as an ended part. p2 exists as deltas alone and gets no end, so its text has to be
    // put together from the pieces.
    deliver({
        R"({"type":"message.part.updated","properties":{"part":{"id":"p1","sessionID":"ses_1","messageID":"msg_1","type":"text","text":"Done part.","time":{"start":1,"end":2}}}})",
        R"({"type":"message.part.delta","properties":{"sessionID":"ses_1","messageID":"msg_1","partID":"p2","field":"text","delta":"Counting one "}})",
        R"({"type":"message.part.delta","properties":{"sessionID":"ses_1","messageID":"msg_1","partID":"p2","field":"text","delta":"two"}})",
    });
    // Counted before the abort, so that any message caused by the abort would show up as a
    // difference.
    const qsizetype shown = published.size();
    deliver({R"({"type":"session.error","properties":{"sessionID":"ses_1","error":{"name":"MessageAbortedError","data":{"message":"Aborted"}}}})",
             R"({"type":"session.idle","properties":{"sessionID":"ses_1"}})"});
    ASSERT_TRUE(turn.isCompleted());
    // The event is a session error in form, but its name, MessageAbortedError, makes it a normal
    // end of the turn.
    EXPECT_EQ(waitForError(turn.task()), std::nullopt);
    EXPECT_EQ(published.size(), shown) << str(contents().join(q(" | ")));
    // The deltas "Counting one " and "two" are joined as they are, and that text follows the ended
    // part after a blank line.
    EXPECT_EQ(relay->takeCompletedFinalText(), q("Done part.\n\nCounting one two"));
    ASSERT_EQ(archived.size(), 1);
    EXPECT_EQ(archived[0].text, q("Done part.\n\nCounting one two"));

    // An abort with no turn open says nothing either.
    deliver({R"({"type":"session.error","properties":{"sessionID":"ses_1","error":{"name":"MessageAbortedError","data":{"message":"Aborted"}}}})"});
    EXPECT_EQ(published.size(), shown);
}

// A step the stop aborted is the same stop, not a failure: the server's
// word for it ("Aborted") is no error of the turn.
TEST_F(OpenCodeEventRelayTest, AStepFailedByTheAbortEndsTheTurnAsAStop)
{
    connect();
    const Completer<void> turn = relay->beginTurn(q("cmd_1"));
    // This text has already ended, so the turn has something written when the abort comes.
    deliver({R"({"type":"session.next.text.ended","properties":{"messageID":"msg_1","text":"Half done"}})"});
    const qsizetype shown = published.size();
    // The abort comes as a failed step this time, not as a session error; the error's name decides
    // in both forms.
    deliver({R"({"type":"session.next.step.failed","properties":{"sessionID":"ses_1","error":{"name":"MessageAbortedError","data":{"message":"Aborted"}}}})",
             R"({"type":"session.idle","properties":{"sessionID":"ses_1"}})"});
    ASSERT_TRUE(turn.isCompleted());
    EXPECT_EQ(waitForError(turn.task()), std::nullopt);
    // Neither the failed step nor the idle adds a message, so the word "Aborted" is not shown.
    EXPECT_EQ(published.size(), shown) << str(contents().join(q(" | ")));
}

TEST_F(OpenCodeEventRelayTest, OnlyQueuedDeliveriesWithAPlainIdBecomeOutboxIdsOfTheTurn)
{
    connect();
    const char *outsideTurn =
        R"({"type":"message.part.updated","properties":{"part":{"id":"t0","type":"tool","tool":"kelvra_send_file","state":{"status":"completed","metadata":{"queued":true,"outboxId":"early"}}}}})";
    // A delivery queued while no turn is open belongs to none, so "early" must not turn up in the
    // turn begun next.
    deliver({outsideTurn});
    relay->beginTurn(q("cmd_1"));
    // Each event after t1 breaks one condition: t2 has `queued` as a string, t3 and t4 have a dot
    // or a slash in the id, t5 is still running and t6 is another tool.
    deliver({
        R"({"type":"message.part.updated","properties":{"part":{"id":"t1","type":"tool","tool":"kelvra_send_file","state":{"status":"completed","metadata":{"queued":true,"outboxId":"out_A-1"}}}}})",
        R"({"type":"message.part.updated","properties":{"part":{"id":"t2","type":"tool","tool":"kelvra_send_file","state":{"status":"completed","metadata":{"queued":"true","outboxId":"out_2"}}}}})",
        R"({"type":"message.part.updated","properties":{"part":{"id":"t3","type":"tool","tool":"kelvra_send_file","state":{"status":"completed","metadata":{"queued":true,"outboxId":"a.b"}}}}})",
        R"({"type":"message.part.updated","properties":{"part":{"id":"t4","type":"tool","tool":"kelvra_send_file","state":{"status":"completed","metadata":{"queued":true,"outboxId":"a/b"}}}}})",
        R"({"type":"message.part.updated","properties":{"part":{"id":"t5","type":"tool","tool":"kelvra_send_file","state":{"status":"running","metadata":{"queued":true,"outboxId":"out_5"}}}}})",
        R"({"type":"message.part.updated","properties":{"part":{"id":"t6","type":"tool","tool":"other_tool","state":{"status":"completed","metadata":{"queued":true,"outboxId":"out_6"}}}}})",
    });
    // An id of letters, digits, underscore and hyphen passes: "out_A-1" is kept as it came.
    EXPECT_EQ(relay->completedOutboxIds(), QStringList({q("out_A-1")}));
    relay->cancelTurn();
    waitForTask(relay->flush());
    relay->beginTurn(q("cmd_2"));
    // The ids belong to one turn; the next one starts with an empty list.
    EXPECT_TRUE(relay->completedOutboxIds().isEmpty());
}

TEST_F(OpenCodeEventRelayTest, TwoRetriesAreActivityAndTheThirdFailsTheTurnAndAbortsTheSession)
{
    connect();
    const Completer<void> turn = relay->beginTurn(q("cmd_1"));
    // The second event has the word "many" where a number belongs. It is still shown as a retry,
    // and the first attempt is named.
    deliver({
        R"({"type":"session.status","id":"ev_r1","properties":{"sessionID":"ses_1","status":{"type":"retry","attempt":1,"message":"overloaded","next":1700000000000}}})",
        R"({"type":"session.status","id":"ev_r2","properties":{"sessionID":"ses_1","status":{"type":"retry","attempt":"many"}}})",
        R"({"type":"session.status","id":"ev_r3","properties":{"sessionID":"ses_1","status":{"type":"retry","attempt":2}}})",
    });
    // The server's message is added after a colon when there is one, and the line ends without the
    // colon otherwise.
    ASSERT_EQ(contents(), QStringList({q("API 请求失败，正在重试（第 1 次）：overloaded"),
                                       q("API 请求失败，正在重试（第 1 次）"), q("API 请求失败，正在重试（第 2 次）")}));
    const PushMessage &retry = published[0];
    EXPECT_EQ(retry.renderTarget, q("activity"));
    EXPECT_EQ(retry.eventType, q("status"));
    EXPECT_EQ(retry.stage, q("retry"));
    EXPECT_EQ(retry.commandName, q("opencode.action"));
    EXPECT_TRUE(retry.isFinal);
    // The stream id is built from the event's own id, so each retry gets a line of its own instead
    // of adding to the one before.
    EXPECT_EQ(retry.streamId, q("opencode_action_ses_1_retry_ev_r1"));
    EXPECT_EQ(retry.metadata.json()["retry_attempt"], 1);
    // The time is beyond the range of 32 bits, so the expected value needs the LL suffix and the
    // relay must keep it whole.
    EXPECT_EQ(retry.metadata.json()["next_retry_at"], 1700000000000LL);
    EXPECT_FALSE(turn.isCompleted());
    // Two retries leave the server's session alone.
    EXPECT_TRUE(server.requests("POST", q("/session/ses_1/abort")).isEmpty());

    // Attempt 3 is the limit. The turn fails with the relay's own text, with the server's message
    // "quota" in brackets at its end.
    deliver({R"({"type":"session.status","properties":{"sessionID":"ses_1","status":{"type":"retry","attempt":3,"message":"quota"}}})"});
    const QString text = q("API 请求连续失败，已停止重试。请稍后重试。（quota）");
    ASSERT_TRUE(turn.isCompleted());
    // The turn's error and the published line below carry the same text, so both are checked
    // against one string.
    EXPECT_EQ(waitForError(turn.task()), text);
    EXPECT_EQ(published.last().content, text);
    EXPECT_EQ(published.last().msgType, q("stream_error"));
    EXPECT_EQ(published.last().id, q("opencode_error_ses_1_3"));
    EXPECT_EQ(published.last().conversationId, q("ses_1"));
    // The turn may be complete before the abort request reaches the server, so its arrival is
    // waited for.
    EXPECT_TRUE(waitUntil([&] { return server.requests("POST", q("/session/ses_1/abort")).size() == 1; }));
}

TEST_F(OpenCodeEventRelayTest, SpokenResultsFollowTheTurnsEndQuestionsGoAtOnceAndAFailedTurnDropsThem)
{
    connect();
    const Completer<void> turn = relay->beginTurn(q("cmd_1"));
    // The result call_r is held until the turn ends, while the question call_q goes out at once.
    // call_x has `accepted` as a string and call_y an unknown purpose, so neither is ever queued.
    deliver({
        R"({"type":"message.part.updated","properties":{"part":{"id":"s1","messageID":"msg_1","type":"tool","tool":"kelvra_speak","callID":"call_r","state":{"status":"completed","metadata":{"accepted":true,"speechText":" Done. ","purpose":"RESULT"}}}}})",
        // The same call again is taken once.
        R"({"type":"message.part.updated","properties":{"part":{"id":"s1","messageID":"msg_1","type":"tool","tool":"kelvra_speak","callID":"call_r","state":{"status":"completed","metadata":{"accepted":true,"speechText":"Done.","purpose":"result"}}}}})",
        R"({"type":"message.part.updated","properties":{"part":{"id":"s2","messageID":"msg_1","type":"tool","tool":"kelvra_speak","callID":"call_q","state":{"status":"completed","metadata":{"accepted":true,"speechText":"Which one?","purpose":"question"}}}}})",
        // Not accepted, no purpose of the three: nothing spoken.
        R"({"type":"message.part.updated","properties":{"part":{"id":"s3","messageID":"msg_1","type":"tool","tool":"kelvra_speak","callID":"call_x","state":{"status":"completed","metadata":{"accepted":"true","speechText":"x","purpose":"result"}}}}})",
        R"({"type":"message.part.updated","properties":{"part":{"id":"s4","messageID":"msg_1","type":"tool","tool":"kelvra_speak","callID":"call_y","state":{"status":"completed","metadata":{"accepted":true,"speechText":"y","purpose":"chat"}}}}})",
        R"({"type":"session.next.text.ended","properties":{"messageID":"msg_1","text":"All done"}})",
    });
    // The question alone has been spoken, although the result came before it in the stream.
    ASSERT_EQ(spoken.size(), 1);
    EXPECT_EQ(spoken[0].purpose, q("question"));
    deliver({R"({"type":"session.idle","properties":{"sessionID":"ses_1"}})"});
    ASSERT_TRUE(turn.isCompleted());
    // The end of the turn lets the held result go. It is one output and not two, because the
    // repeated call has the same call id.
    ASSERT_EQ(spoken.size(), 2);
    EXPECT_EQ(spoken[1].sessionId, q("chat_1"));
    EXPECT_EQ(spoken[1].callId, q("call_r"));
    // The text was trimmed from " Done. " and the purpose brought from "RESULT" to lower case.
    EXPECT_EQ(spoken[1].speechText, q("Done."));
    EXPECT_EQ(spoken[1].purpose, q("result"));
    // The result is spoken after the final message and the archive.
    const qsizetype finalAt = journal.indexOf(q("publish ") + published.last().id);
    EXPECT_LT(finalAt, journal.indexOf(q("archive cmd_1")));
    EXPECT_LT(journal.indexOf(q("archive cmd_1")), journal.indexOf(q("voice result call_r")));

    // A failed turn drops its held result.
    const Completer<void> failing = relay->beginTurn(q("cmd_2"));
    deliver({
        R"({"type":"message.part.updated","properties":{"part":{"id":"s5","messageID":"msg_2","type":"tool","tool":"kelvra_speak","callID":"call_r2","state":{"status":"completed","metadata":{"accepted":true,"speechText":"Done again","purpose":"result"}}}}})",
        R"({"type":"session.error","properties":{"sessionID":"ses_1","error":{"name":"APIError","data":{"message":"model refused"}}}})",
    });
    ASSERT_TRUE(failing.isCompleted());
    EXPECT_EQ(waitForError(failing.task()), q("model refused"));
    EXPECT_EQ(published.last().content, q("model refused"));
    // The turn has already failed. A cancel after it must not bring back the held result, which is
    // why the count below stays at 2.
    relay->cancelTurn();
    waitForTask(relay->flush());
    EXPECT_EQ(spoken.size(), 2);

    // A question the host cannot deliver fails the turn with its text.
    refuseVoice = true;
    const Completer<void> refused = relay->beginTurn(q("cmd_3"));
    deliver({R"({"type":"message.part.updated","properties":{"part":{"id":"s6","messageID":"msg_3","type":"tool","tool":"kelvra_speak","callID":"call_q3","state":{"status":"completed","metadata":{"accepted":true,"speechText":"Sure?","purpose":"question"}}}}})"});
    // No idle is sent. The failed delivery alone ends the turn, since the user would not hear the
    // question it depends on.
    ASSERT_TRUE(refused.isCompleted());
    EXPECT_EQ(waitForError(refused.task()), q("Voice tool delivery failed: HTTP 503"));
}

TEST_F(OpenCodeEventRelayTest, CancellingATurnSpeaksItsHeldResultsBeforeItCompletes)
{
    connect();
    const Completer<void> turn = relay->beginTurn(q("cmd_1"));
    // The call id sits inside `state` here and the status has a capital letter; both must be read
    // like the usual form.
    deliver({R"({"type":"message.part.updated","properties":{"part":{"id":"s1","messageID":"msg_1","type":"tool","tool":"kelvra_speak","state":{"callID":"call_r","status":"Completed","metadata":{"accepted":true,"speechText":"Done.","purpose":"result"}}}}})"});
    // Empty until the waiting coroutine has run on, so "not reached" can be told from "nothing
    // spoken".
    std::optional<qsizetype> spokenAtCompletion;
    // The lambda is kept in a named variable because the coroutine uses its captures after the
    // first suspension; a temporary would be gone by then.
    auto watch = [&]() -> QCoro::Task<void> {
        co_await turn;
        spokenAtCompletion = spoken.size();
    };
    auto watching = startTask(watch());
    // The watcher is already waiting, so the count is taken when the turn completes, not later
    // when the test goes on.
    relay->cancelTurn();
    ASSERT_TRUE(waitUntil([&] { return watching->done; }));
    // Had the turn completed first and spoken afterwards, the count here would be 0.
    EXPECT_EQ(spokenAtCompletion, 1);
}

TEST_F(OpenCodeEventRelayTest, TheStreamEndingDuringATurnFailsItAndTheNextStartSubscribesAgain)
{
    connect();
    const Completer<void> turn = relay->beginTurn(q("cmd_1"));
    deliver({R"({"type":"session.next.step.started","properties":{"sessionID":"ses_1"}})"});
    // The body ends normally, without a cut. During a turn that still counts as a disconnection,
    // because the turn can get no more events.
    server.stream(0).finish();
    ASSERT_TRUE(waitUntil([&] { return turn.isCompleted(); }));
    EXPECT_EQ(waitForError(turn.task()), q("OpenCode event stream disconnected"));
    EXPECT_EQ(published.last().content, q("OpenCode event stream disconnected"));
    EXPECT_EQ(published.last().renderTarget, q("activity"));
    EXPECT_FALSE(relay->isSubscribed());

    // A new subscription waits for its first event, at most 15 s.
    auto starting = startTask(relay->start());
    ASSERT_TRUE(server.waitForStreams(2));
    // After 14 s the start has to be waiting still; the one second that follows makes up the 15.
    clock.advance(14s);
    EXPECT_FALSE(starting->done);
    clock.advance(1s);
    ASSERT_TRUE(waitUntil([&] { return starting->done; }));
    ASSERT_TRUE(starting->error);
    EXPECT_FALSE(relay->isSubscribed());
    // The failed start used up stream 1 without `connect` knowing. With the count at 2, `connect`
    // waits for the third stream and writes to index 2.
    streams = 2;
    connect();
    EXPECT_TRUE(relay->isSubscribed());

    // The stream ending without a turn is no error; after dispose start fails.
    const qsizetype before = published.size();
    // The same ending as before, but no turn is open, so the relay unsubscribes without publishing
    // anything.
    server.stream(2).finish();
    ASSERT_TRUE(waitUntil([&] { return !relay->isSubscribed(); }));
    EXPECT_EQ(published.size(), before);
    // `TearDown` disposes the relay again after this, so a second dispose has to be harmless.
    waitForTask(relay->dispose());
    EXPECT_EQ(waitForError(relay->start()), q("OpenCode event relay is disposed"));
}

// The owner lets the relay go, with the server's client it alone holds, as
// soon as a dispose asked for while an event is handled has ended; the next
// events of the same read are left alone.
TEST_F(OpenCodeEventRelayTest, ARelayDisposedAndDroppedWhileItHandlesABatchEndsCleanly)
{
    connect();
    relay->beginTurn(q("cmd_1"));
    // A weak pointer does not keep the client alive. After the fixture's share is reset, the relay
    // holds the last one, and `expired` tells when it is gone.
    const std::weak_ptr<OpenCodeApiService> client = api;
    api.reset();
    bool asked = false;
    bool ended = false;
    afterPublish = [&] {
        // `exchange` sets the flag and returns its old value, so the first published message asks
        // for the dispose and a later one would not.
        if (std::exchange(asked, true))
            return;
        // The pointers are parameters, not captures: a coroutine keeps its parameters in its own
        // frame, while this lambda object is gone as soon as `afterPublish` returns, with the
        // coroutine possibly still suspended.
        auto letGo = [](std::unique_ptr<OpenCodeEventRelayService> *owned, bool *done) -> QCoro::Task<void> {
            co_await (*owned)->dispose();
            // The relay is destroyed right after its dispose has ended, which is the earliest
            // moment an owner may do it.
            owned->reset();
            *done = true;
        };
        // The task is not awaited. The relay is in the middle of publishing here, and waiting for
        // its dispose from inside that call would have each wait for the other.
        letGo(&relay, &ended);
    };
    // Both events go out in one write, so that the second is already read in when the first one
    // asks for the dispose.
    server.stream(0).write(
        "data: {\"type\":\"session.next.text.delta\",\"properties\":{\"sessionID\":\"ses_1\",\"messageID\":\"msg_1\",\"textID\":\"t1\",\"delta\":\"one\"}}\n\n"
        "data: {\"type\":\"session.next.text.delta\",\"properties\":{\"sessionID\":\"ses_1\",\"messageID\":\"msg_1\",\"textID\":\"t1\",\"delta\":\"two\"}}\n\n");
    // The relay is gone at this point, so the test waits for its own flag rather than for anything
    // the relay offers.
    ASSERT_TRUE(waitUntil([&] { return ended; }));
    // "two" was in the same batch but comes after the dispose, so it is not published.
    EXPECT_EQ(contents(), QStringList{q("one")});
    EXPECT_TRUE(client.expired());
}

// One event and the activity line expected from it. `name` becomes part of the test's name, so it
// has to be unique and made of letters, digits or underscores.
struct ToolTextCase {
    const char *name;
    const char *event;
    const char *content;
    const char *stage;
    const char *eventType;
};

// The parameter interface is added to the relay fixture, so these cases can use its `connect`,
// `deliver` and sink records.
class OpenCodeRelayToolTexts : public OpenCodeEventRelayTest, public ::testing::WithParamInterface<ToolTextCase> {};

TEST_P(OpenCodeRelayToolTexts, ToolAndStepEventsReadAsActivityLines)
{
    connect();
    relay->beginTurn(q("cmd_1"));
    deliver({GetParam().event});
    // One event gives exactly one line, however many fields it has.
    ASSERT_EQ(published.size(), 1);
    EXPECT_EQ(published[0].content, q(GetParam().content));
    EXPECT_EQ(published[0].stage, q(GetParam().stage));
    EXPECT_EQ(published[0].eventType, q(GetParam().eventType));
    EXPECT_EQ(published[0].commandName, q("opencode.action"));
    EXPECT_EQ(published[0].renderTarget, q("chat"));
}

// A tool line starts with the tool's name and status, followed by title, input and output, each
// trimmed and on a line of its own: " ls -la " and " a\n " end up as "ls -la" and "a". A known
// input key such as `command` or `pattern` gives its bare value; other input is shown as JSON. A
// failed tool shows its error text, or its name with "failed" when there is none, and "tool"
// stands in for an absent name. An event without a status takes it from its type, so `tool.called`
// reads as running.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenCodeRelayToolTexts,
    ::testing::Values(
        ToolTextCase{"RunningWithTitleAndCommand",
                     R"({"type":"message.part.updated","properties":{"part":{"id":"t","type":"tool","tool":"bash","state":{"status":"running","title":"List","input":{"command":" ls -la "},"output":" a\n "}}}})",
                     "bash running\nList\nls -la\na", "tool_running", "tool_call"},
        ToolTextCase{"InputAsJsonWithoutAKnownKey",
                     R"({"type":"message.part.updated","properties":{"part":{"id":"t","type":"tool","tool":"web","state":{"status":"completed","input":{"n":1}}}}})",
                     "web completed\n{\"n\":1}", "tool_completed", "tool_result"},
        ToolTextCase{"ErrorWithoutTextNamesTheTool",
                     R"({"type":"message.part.updated","properties":{"part":{"id":"t","type":"tool","tool":"bash","state":{"status":"error"}}}})",
                     "bash failed", "tool_failed", "tool_result"},
        ToolTextCase{"ErrorWithoutAToolName",
                     R"({"type":"message.part.updated","properties":{"part":{"id":"t","type":"tool","state":{"status":"error"}}}})",
                     "tool failed", "tool_failed", "tool_result"},
        ToolTextCase{"ErrorText",
                     R"({"type":"message.part.updated","properties":{"part":{"id":"t","type":"tool","tool":"read","state":{"status":"error","error":"no such file"}}}})",
                     "no such file", "tool_failed", "tool_result"},
        ToolTextCase{"OtherStatus",
                     R"({"type":"message.part.updated","properties":{"part":{"id":"t","type":"tool","tool":"read","state":{"status":"pending"}}}})",
                     "read pending", "tool", "tool_progress"},
        ToolTextCase{"NextToolEventFallsBackToItsStatus",
                     R"({"type":"session.next.tool.called","properties":{"sessionID":"ses_1","tool":"grep","state":{"input":{"pattern":"foo"}}}})",
                     "grep running\nfoo", "tool_called", "tool_call"},
        ToolTextCase{"NextToolFailure",
                     R"({"type":"session.next.tool.failed","properties":{"part":{"tool":"grep"},"state":{"data":{"message":"denied"}}}})",
                     "denied", "tool_failed", "tool_result"},
        ToolTextCase{"StepEndedWithReasonAndTokens",
                     R"({"type":"session.next.step.ended","properties":{"reason":"stop","part":{"tokens":{"total":42}}}})",
                     "step ended stop tokens 42", "step_ended", "agent_delta"},
        ToolTextCase{"Reasoning",
                     R"({"type":"message.part.updated","properties":{"part":{"id":"r","type":"reasoning","text":" thinking ","time":{"end":1}}}})",
                     "thinking", "reasoning", "agent_delta"}),
    [](const ::testing::TestParamInfo<ToolTextCase> &info) { return std::string(info.param.name); });

} // namespace
