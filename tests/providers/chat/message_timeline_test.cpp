/*
 * Checks how stored message rows turn into PushMessage values, how copies of one message shrink to
 * one, and how a timeline is sorted. The row tests start from one complete row, change a few
 * columns and send it through messagesFromRows. The dedupe and order tests leave rows out and
 * build messages directly, setting just the fields that decide the result. The order tests sort
 * the same messages from both directions, so a result that leans on input order fails.
 */
#include "providers/chat/message_timeline.h"

#include "core/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

// Gives a complete row with the columns in overrides replaced or added. A column cannot be taken
// away here, so a case that wants a value missing sets it to an empty string.
Json baseRow(const Json &overrides)
{
    Json row = Json::object({{"message_id", "m1"},
                             {"message_seq", 7},
                             {"client_message_id", "c1"},
                             {"client_turn_id", "ct1"},
                             {"turn_id", "t1"},
                             {"sender", "assistant"},
                             {"status", "committed"},
                             {"body", " hi "},
                             {"metadata_json", R"({"a":1})"},
                             {"created_at", 1'700'000'000'123}});
    // Values are replaced whole. The metadata columns hold JSON as text, so an override of one
    // drops the default text instead of merging with it.
    for (const auto &[key, value] : overrides.items())
        row[key] = value;
    return row;
}

// The size check does not stop the test. On an empty list value(0) gives a default message, so the
// caller's checks fail instead of reading out of range.
PushMessage mapOne(const Json &overrides)
{
    const QList<PushMessage> messages = message_timeline::messagesFromRows(QStringLiteral("s1"), {baseRow(overrides)});
    EXPECT_EQ(messages.size(), 1);
    return messages.value(0);
}

TEST(MessageTimelineRows, MapsAPlainRow)
{
    const PushMessage message = mapOne(Json::object());
    EXPECT_EQ(message.id, QStringLiteral("m1"));
    EXPECT_EQ(message.sessionId, QStringLiteral("s1"));
    // The row fills both turn columns, and turn_id goes before client_turn_id. The
    // NoTurnTakesTheClientTurn case below covers the fallback.
    EXPECT_EQ(message.conversationId, QStringLiteral("t1"));
    // The outer spaces of a body are kept, although a body of nothing but spaces counts as no body
    // at all.
    EXPECT_EQ(message.content, QStringLiteral(" hi "));
    EXPECT_EQ(message.msgType, QStringLiteral("text"));
    EXPECT_EQ(message.commandName, QStringLiteral("reply"));
    EXPECT_EQ(message.sender, QStringLiteral("ai"));
    EXPECT_TRUE(message.isFinal);
    EXPECT_EQ(message.createdAt, DateTime::fromMillisecondsSinceEpoch(1'700'000'000'123, true));
    EXPECT_EQ(message.serverSeq, 7);
    EXPECT_EQ(message.sendStatus, SendStatus::sent);
    EXPECT_EQ(message.downloadUrl, QString());
    EXPECT_EQ(message.metadata.json(), Json::object({{"a", 1}}));
}

// One row of the table below. The name becomes part of the test's name, so it must be unique and
// hold just letters, digits or underscores. The check carries the case's own expectations, since
// the cases look at different fields.
struct RowCase {
    const char *name;
    Json overrides;
    std::function<void(const PushMessage &)> check;
};

class RowMapping : public ::testing::TestWithParam<RowCase> {};

TEST_P(RowMapping, MapsTheColumn)
{
    GetParam().check(mapOne(GetParam().overrides));
}

// Every case changes a few columns of the base row. Senders are trimmed before they are matched,
// so " user " becomes "mobile", and a sender without a mapping passes through. The metadata "[1]"
// is valid JSON but no object, and gives empty metadata instead of losing the message.
INSTANTIATE_TEST_SUITE_P(
    Cases, RowMapping,
    ::testing::Values(
        RowCase{"UserIsMobile", {{"sender", " user "}}, [](const PushMessage &m) { EXPECT_EQ(m.sender, "mobile"); }},
        RowCase{"EmptySenderIsAi", {{"sender", ""}}, [](const PushMessage &m) { EXPECT_EQ(m.sender, "ai"); }},
        RowCase{"OtherSenderStays", {{"sender", "system"}}, [](const PushMessage &m) { EXPECT_EQ(m.sender, "system"); }},
        RowCase{"QueuedIsSending", {{"status", "queued_local"}},
                [](const PushMessage &m) { EXPECT_EQ(m.sendStatus, SendStatus::sending); }},
        RowCase{"FailedIsFailed", {{"status", "failed"}},
                [](const PushMessage &m) { EXPECT_EQ(m.sendStatus, SendStatus::failed); }},
        RowCase{"NoTurnTakesTheClientTurn", {{"turn_id", ""}},
                [](const PushMessage &m) { EXPECT_EQ(m.conversationId, "ct1"); }},
        RowCase{"TextNumbers", {{"created_at", "1000"}, {"message_seq", "x"}},
                [](const PushMessage &m) {
                    // Numbers may arrive as text: "1000" is read as 1000 milliseconds, while "x"
                    // is no number and falls back to 0 without dropping the row.
                    EXPECT_EQ(m.createdAt.millisecondsSinceEpoch(), 1000);
                    EXPECT_EQ(m.serverSeq, 0);
                }},
        RowCase{"BadMetadataIsEmpty", {{"metadata_json", "[1]"}},
                [](const PushMessage &m) { EXPECT_TRUE(m.metadata.isEmpty()); }},
        RowCase{"Attachment",
                {{"body", ""},
                 {"attachment_id", " a/b c "},
                 {"attachment_file_name", "p.png"},
                 {"attachment_mime_type", "Image/PNG "},
                 {"attachment_byte_size", "12"},
                 {"attachment_sha256", "ff"},
                 {"attachment_state", "committed"},
                 {"attachment_local_path", "/tmp/p.png"},
                 {"attachment_metadata_json", R"({"caption":"look","a":2})"}},
                [](const PushMessage &m) {
                    // The body is empty, so the attachment alone keeps this row. An image still
                    // has the type "file", and hasImage tells it apart.
                    EXPECT_EQ(m.msgType, "file");
                    EXPECT_TRUE(m.hasImage);
                    EXPECT_EQ(m.fileId, "a/b c");
                    // The type is trimmed but keeps its capitals, and the message still counts as
                    // an image.
                    EXPECT_EQ(m.mime, "Image/PNG");
                    EXPECT_EQ(m.fileSize, 12);
                    EXPECT_EQ(m.caption, "look");
                    // The id is one path segment, whatever it holds.
                    EXPECT_EQ(m.downloadUrl, "/api/v1/attachments/a%2Fb%20c");
                    // Both metadata columns hold "a", 1 in the row's and 2 in the attachment's,
                    // and the attachment's value is the one left. The id is stored trimmed but not
                    // percent-encoded, unlike in the download address.
                    EXPECT_EQ(m.metadata.json(), Json::object({{"a", 2},
                                                               {"caption", "look"},
                                                               {"attachment_id", "a/b c"},
                                                               {"attachment_state", "committed"},
                                                               {"local_path", "/tmp/p.png"}}));
                }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(MessageTimelineRows, SkipsRowsWithoutBodyOrAttachment)
{
    // The skipped row comes first, so the test also shows that mapping goes on after it.
    const std::vector<Json> rows{baseRow({{"body", "  "}}), baseRow({{"message_id", "m2"}})};
    const QList<PushMessage> messages = message_timeline::messagesFromRows(QStringLiteral("s1"), rows);
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages.front().id, QStringLiteral("m2"));
}

// Copies made here share the client message id "c1" whatever id they are given, which is what
// makes them one message to the dedupe step.
PushMessage userCopy(const QString &id, qint64 seq, qint64 createdAtMs)
{
    PushMessage message;
    message.id = id;
    message.sessionId = QStringLiteral("s1");
    message.sender = QStringLiteral("mobile");
    message.clientMessageId = QStringLiteral("c1");
    message.serverSeq = seq;
    message.createdAt = DateTime::fromMillisecondsSinceEpoch(createdAtMs, true);
    return message;
}

// Without a client message id, copies can be matched just by their id, which is "r1" for all of
// them. Tests that need separate agent messages must set the id afterwards.
PushMessage agentCopy(const QString &content, qint64 seq, qint64 createdAtMs)
{
    PushMessage message = userCopy(QStringLiteral("r1"), seq, createdAtMs);
    message.sender = QStringLiteral("ai");
    message.clientMessageId.clear();
    message.content = content;
    return message;
}

struct DedupeCase {
    const char *name;
    QList<PushMessage> input;
    QString keptId;
    qint64 keptSeq;
    qint64 keptCreatedAt;
};

class Dedupe : public ::testing::TestWithParam<DedupeCase> {};

TEST_P(Dedupe, KeepsOneCopy)
{
    const QList<PushMessage> kept = message_timeline::dedupeAccountMessages(GetParam().input);
    ASSERT_EQ(kept.size(), 1);
    EXPECT_EQ(kept.front().id, GetParam().keptId);
    EXPECT_EQ(kept.front().serverSeq, GetParam().keptSeq);
    EXPECT_EQ(kept.front().createdAt.millisecondsSinceEpoch(), GetParam().keptCreatedAt);
}

// The sequence number decides first and the time breaks a tie. In HigherSeq, "m1" wins with 4
// against 0 although its time is 1 against 5, and it keeps its own time. The second case gives the
// same pair in reverse. In the agent case both ids are "r1", so the kept sequence number tells
// which copy won.
INSTANTIATE_TEST_SUITE_P(
    Cases, Dedupe,
    ::testing::Values(
        // The user's copies are one message by their client message id, whatever their ids.
        DedupeCase{"HigherSeq", {userCopy("local_c1", 0, 5), userCopy("m1", 4, 1)}, "m1", 4, 1},
        DedupeCase{"LowerSeqLoses", {userCopy("m1", 4, 1), userCopy("local_c1", 0, 5)}, "m1", 4, 1},
        DedupeCase{"EqualSeqLaterTime", {userCopy("a", 2, 1), userCopy("b", 2, 3)}, "b", 2, 3},
        DedupeCase{"EqualSeqEarlierTimeLoses", {userCopy("a", 2, 3), userCopy("b", 2, 1)}, "a", 2, 3},
        DedupeCase{"AllEqualFirstWins", {userCopy("a", 2, 3), userCopy("b", 2, 3)}, "a", 2, 3},
        DedupeCase{"AgentByIdHigherSeq", {agentCopy("x", 1, 1), agentCopy("y", 2, 1)}, "r1", 2, 1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(MessageTimelineOrder, EqualTimesAreOrderedBySeqThenIdWhateverTheInputOrder)
{
    QList<PushMessage> forward{agentCopy("a", 2, 10), agentCopy("b", 1, 10), agentCopy("c", 1, 5)};
    forward[0].id = QStringLiteral("z");
    forward[1].id = QStringLiteral("y");
    forward[2].id = QStringLiteral("x");
    PushMessage sameSeq = agentCopy("d", 1, 10);
    sameSeq.id = QStringLiteral("a");
    forward.push_back(sameSeq);
    // Copied before the loop, because sorting changes forward in place.
    QList<PushMessage> backward(forward.rbegin(), forward.rend());

    for (QList<PushMessage> *messages : {&forward, &backward}) {
        message_timeline::sortTimeline(*messages);
        QStringList ids;
        for (const PushMessage &message : *messages)
            ids.push_back(message.id);
        // "x" leads with time 5. The rest share time 10, where "a" and "y" have sequence 1 and are
        // ordered by id, and "z" follows with 2.
        EXPECT_EQ(ids, (QStringList{"x", "a", "y", "z"}));
    }
}

// The user's messages still on their way carry this computer's time of
// sending; the cloud gives the ones it took later times. Those on their way
// stand after everything the cloud holds, in the order they were sent; a
// failed send and an agent's unfinished stream keep their own times.
TEST(MessageTimelineOrder, MessagesOnTheirWayStandAfterWhatTheCloudHolds)
{
    const auto mine = [](const char *id, qint64 seq, qint64 at, const char *status) {
        PushMessage message = userCopy(QString::fromLatin1(id), seq, at);
        message.status = QString::fromLatin1(status);
        return message;
    };
    // Pending like a waiting message, but sent by the agent, so it keeps its place at time 25. The
    // status alone must not move a message to the end.
    PushMessage stream = agentCopy("streaming", 0, 25);
    stream.id = QStringLiteral("stream");
    stream.status = QStringLiteral("pending");
    QList<PushMessage> forward{mine("taken-first", 1, 40, "sent"), mine("waiting-second", 0, 20, "pending"),
                               mine("waiting-first", 0, 10, "queued_local"), mine("taken-second", 2, 50, "sent"),
                               mine("failed", 0, 30, "failed"), stream};
    QList<PushMessage> backward(forward.rbegin(), forward.rend());
    for (QList<PushMessage> *messages : {&forward, &backward}) {
        message_timeline::sortTimeline(*messages);
        QStringList ids;
        for (const PushMessage &message : *messages)
            ids.push_back(message.id);
        // By time alone the waiting messages, at 10 and 20, would lead. They go last instead, in
        // that order, after stream at 25, failed at 30 and the taken ones at 40 and 50.
        EXPECT_EQ(ids, (QStringList{"stream", "failed", "taken-first", "taken-second", "waiting-first", "waiting-second"}));
    }
}

} // namespace
