#include "services/account_sync/account_message_timeline_merge.h"

#include "support/json_fixture.h"

#include <gtest/gtest.h>

#include <ostream>

#include <nlohmann/json.hpp>

namespace {

// A message of session s1 in the shape the timeline holds it.
struct Item {
    const char *id = "";
    const char *turn = "";
    const char *sender = "assistant";
    const char *type = "text";
    bool final = true;
    const char *metadata = "{}";
    const char *fileId = "";
    const char *clientMessageId = "";
    qint64 serverSeq = 0;
    SendStatus status = SendStatus::none;
    const char *renderTarget = "chat";
    const char *streamItem = "";
    qint64 createdAt = 0;

    PushMessage message() const
    {
        PushMessage m;
        m.id = QString::fromLatin1(id);
        m.sessionId = QStringLiteral("s1");
        m.conversationId = QString::fromLatin1(turn);
        m.sender = QString::fromLatin1(sender);
        m.msgType = QString::fromLatin1(type);
        m.isFinal = final;
        m.metadata = JsonObject(jsonFixture(metadata));
        m.serverSeq = serverSeq;
        m.sendStatus = status;
        m.fileId = QString::fromLatin1(fileId);
        m.clientMessageId = QString::fromLatin1(clientMessageId);
        m.renderTarget = QString::fromLatin1(renderTarget);
        m.opencodeMessageId = QString::fromLatin1(streamItem);
        m.createdAt = DateTime::fromMillisecondsSinceEpoch(createdAt, true);
        return m;
    }
};

constexpr const char *kWorker = R"({"origin_worker_id":"w1"})";
constexpr const char *kOptimistic = R"({"composer_optimistic_attachment":true})";

QList<PushMessage> messages(const std::vector<Item> &items)
{
    QList<PushMessage> list;
    for (const Item &item : items)
        list.append(item.message());
    return list;
}

// "id", with "@identity" when the merge gave the message a render identity,
// and "#seq" when it has a server sequence.
QStringList described(const QList<PushMessage> &list)
{
    QStringList out;
    for (const PushMessage &m : list) {
        QString text = m.id;
        if (const Json *identity = m.metadata.value("ui_render_identity"))
            text += QLatin1Char('@') + json::asString(*identity).value_or(QString());
        if (m.serverSeq > 0)
            text += QLatin1Char('#') + QString::number(m.serverSeq);
        out.append(text);
    }
    return out;
}

struct MergeCase {
    const char *name;
    std::vector<Item> authoritative;
    std::vector<Item> local;
    QStringList expected;

    friend void PrintTo(const MergeCase &c, std::ostream *out) { *out << c.name; }
};

} // namespace

class TimelineMerge : public ::testing::TestWithParam<MergeCase> {};

TEST_P(TimelineMerge, JoinsTheDatabaseCopyWithTheLiveOutput)
{
    const QList<PushMessage> authoritative = messages(GetParam().authoritative);
    const QList<PushMessage> local = messages(GetParam().local);
    EXPECT_EQ(described(mergeAccountMessageTimeline(authoritative, local)), GetParam().expected);
    // Pure: the inputs are as they were.
    EXPECT_EQ(authoritative, messages(GetParam().authoritative));
    EXPECT_EQ(local, messages(GetParam().local));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TimelineMerge,
    ::testing::Values(
        MergeCase{"the server's final reply supersedes the live final and stream of its turn in the live row",
                  {{.id = "u1", .sender = "user", .clientMessageId = "c1", .serverSeq = 1},
                   {.id = "a1", .turn = "t1", .serverSeq = 2}},
                  {{.id = "live-final", .turn = "t1", .metadata = kWorker},
                   {.id = "live-stream", .turn = "t1", .type = "stream", .final = false, .metadata = kWorker,
                    .streamItem = "item1"},
                   {.id = "live-other", .turn = "t2", .type = "stream", .final = false, .metadata = kWorker}},
                  {"u1#1", "a1@chat:message:live-final#2", "live-other"}},
        MergeCase{"a live stream lends its identity to the final reply that arrives later",
                  {{.id = "a1", .turn = "t1", .serverSeq = 2}},
                  {{.id = "live-stream", .turn = "t1", .type = "stream", .final = false, .metadata = kWorker,
                    .streamItem = "item1"}},
                  {"a1@chat:item:item1#2"}},
        MergeCase{"a live stream stays until its turn has a final reply",
                  {},
                  {{.id = "live-stream", .turn = "t1", .type = "stream", .final = false, .metadata = kWorker}},
                  {"live-stream"}},
        MergeCase{"the stream of a turn whose final reply is only local gives way to it",
                  {},
                  {{.id = "live-stream", .turn = "t1", .type = "stream", .final = false, .metadata = kWorker},
                   {.id = "live-final", .turn = "t1", .metadata = kWorker}},
                  {"live-final"}},
        MergeCase{"activity lines are this worker's live output",
                  {},
                  {{.id = "act", .turn = "t1", .type = "status", .renderTarget = "activity"}},
                  {"act"}},
        MergeCase{"of two final replies of a turn the higher sequence stays at the first one's place",
                  {{.id = "a1", .turn = "t1", .serverSeq = 2}, {.id = "u2", .sender = "user", .clientMessageId = "c2"},
                   {.id = "a1b", .turn = "t1", .serverSeq = 5}, {.id = "a1c", .turn = "t1", .serverSeq = 3}},
                  {},
                  {"a1b#5", "u2"}},
        MergeCase{"with equal sequences a sent final reply beats a failed one",
                  {{.id = "a1", .turn = "t1", .serverSeq = 2, .status = SendStatus::failed},
                   {.id = "a1b", .turn = "t1", .serverSeq = 2, .status = SendStatus::sent}},
                  {},
                  {"a1b#2"}},
        MergeCase{"an optimistic attachment stays until its file id is in the database",
                  {{.id = "u1", .sender = "user", .clientMessageId = "c1", .serverSeq = 1},
                   {.id = "f1", .sender = "user", .type = "file", .fileId = "file-1", .serverSeq = 2}},
                  {{.id = "local_f1", .sender = "user", .type = "file", .metadata = kOptimistic, .fileId = " file-1 "},
                   {.id = "local_f2", .sender = "user", .type = "file", .metadata = kOptimistic, .fileId = "file-2"},
                   {.id = "local_u3", .sender = "user", .clientMessageId = "c3"}},
                  {"u1#1", "f1#2", "local_f2"}},
        MergeCase{"the same id twice keeps the higher sequence at the first place",
                  {{.id = "m1", .sender = "user", .serverSeq = 1, .createdAt = 5},
                   {.id = "m2", .sender = "user", .serverSeq = 2},
                   {.id = "m1", .sender = "user", .serverSeq = 3, .createdAt = 1}},
                  {},
                  {"m1#3", "m2#2"}},
        MergeCase{"the same user message by client id keeps the newer copy",
                  {{.id = "local_c1", .sender = "user", .clientMessageId = "c1", .status = SendStatus::failed},
                   {.id = "m1", .sender = "user", .clientMessageId = "c1", .serverSeq = 4}},
                  {},
                  {"m1#4"}},
        MergeCase{"messages without an id are never merged by id",
                  {{.id = "", .type = "status", .final = false, .serverSeq = 1},
                   {.id = "", .type = "status", .final = false, .serverSeq = 2}},
                  {},
                  {"#1", "#2"}}));

TEST(TimelineMergeNewer, OrdersCopiesBySequenceThenSendStatusThenTime)
{
    using account_timeline_merge::isNewer;
    const PushMessage early = Item{.id = "m", .createdAt = 1}.message();
    const PushMessage late = Item{.id = "m", .createdAt = 2}.message();
    const PushMessage file = Item{.id = "m", .type = "file", .fileId = "f", .createdAt = 1}.message();
    EXPECT_TRUE(isNewer(late, early));
    EXPECT_FALSE(isNewer(early, early));
    EXPECT_TRUE(isNewer(file, late));
    EXPECT_FALSE(isNewer(late, file));
    EXPECT_TRUE(isNewer(Item{.id = "m", .serverSeq = 2}.message(), Item{.id = "m", .serverSeq = 1, .createdAt = 9}.message()));
}

namespace {

TEST(TimelineMergeSender, TellsTheAssistantInAnyCaseAndSpacing)
{
    using account_timeline_merge::isAssistantSender;
    const std::pair<QString, bool> cases[] = {
        {QStringLiteral(" Assistant\t"), true},
        {QStringLiteral("PC"), true},
        {QStringLiteral("aI"), true},
        {QStringLiteral("mobile"), false},
        {QStringLiteral("pcx"), false},
        {QString(), false},
        // Outside ASCII, lower-casing decides: a capital dotted I does not
        // become a plain i, nor full-width letters plain ones.
        {QStringLiteral("A") + QChar(0x0130), false},
        {QString(QChar(0xFF21)) + QChar(0xFF29), false},
    };
    for (const auto &[sender, expected] : cases)
        EXPECT_EQ(isAssistantSender(sender), expected) << sender.toStdString();
}

} // namespace
