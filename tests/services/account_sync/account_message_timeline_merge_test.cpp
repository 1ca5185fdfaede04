/*
 * Checks how the messages stored in the database are merged with the messages held locally, and
 * how the merge's helper functions decide on duplicates. A case lists its messages as short Item
 * literals, messages() turns them into PushMessage lists, and described() reduces the merged list
 * to strings that are compared with the case's expectation. One table of merge cases runs through
 * three tests: the result itself, its agreement with the separate dedupe steps, and the settled
 * flag. Further tests look at the ordering of copies, the recognition of an assistant sender, and
 * the check for lists without duplicates.
 */
#include "services/account_sync/account_message_timeline_merge.h"

#include "support/json_fixture.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

// A message of session s1 in the shape the timeline holds it.
struct Item {
    // Without further fields an Item is a final assistant chat text with no turn, so a case spells
    // out what matters to it and nothing else. Designated initialisers must follow the declaration
    // order, so moving a field here breaks cases that name it.
    const char *id = "";
    // Ends up as the conversationId; messages of session s1 with the same value belong to one
    // turn.
    const char *turn = "";
    const char *sender = "assistant";
    const char *type = "text";
    bool final = true;
    // Parsed as JSON by message(), which is why the default is an empty object and not empty text.
    const char *metadata = "{}";
    const char *fileId = "";
    const char *clientMessageId = "";
    // Zero stands for a message without a server sequence, and described() then leaves the "#"
    // part out.
    qint64 serverSeq = 0;
    SendStatus status = SendStatus::none;
    const char *renderTarget = "chat";
    // Ends up as the opencodeMessageId, from which a render identity such as "chat:item:item1" is
    // made.
    const char *streamItem = "";
    qint64 createdAt = 0;

    // Builds a new value on each call, so a test can rebuild its inputs later and compare them
    // with the lists it passed to the merge.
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

// Marks a local message as live output of a worker. In the cases below a local stream with it
// survives the merge, while the plain local user message "local_u3" is dropped.
constexpr const char *kWorker = R"({"origin_worker_id":"w1"})";
// Lets a local file message survive until its file id turns up in the authoritative list. On a
// final reply it also makes the client id count as a merge key.
constexpr const char *kOptimistic = R"({"composer_optimistic_attachment":true})";

// Keeps the order of the items, which matters because a merged duplicate takes the place of its
// first copy.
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
    // For example "a1@chat:message:live-final#2" is message a1 with the render identity
    // "chat:message:live-final" and sequence 2. Fields outside these three do not show, so a case
    // cannot pin them through its expected list.
    QStringList out;
    for (const PushMessage &m : list) {
        QString text = m.id;
        // The lookup gives a null pointer when the key is absent. An identity that is not text
        // still adds a bare "@", so it differs from having none.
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
    // The database's list, given to the merge as its first argument. It may hold duplicates, which
    // the merge has to remove as well.
    std::vector<Item> authoritative;
    // The list already on hand, with live output and optimistic messages; empty where a case is
    // about the dedupe alone.
    std::vector<Item> local;
    QStringList expected;
    // Merging the same authoritative list into the result gives the result.
    bool settled = false;

    // GoogleTest finds this by argument-dependent lookup and prints the case's name in place of
    // the raw bytes of the struct.
    friend void PrintTo(const MergeCase &c, std::ostream *out) { *out << c.name; }
};

} // namespace

class TimelineMerge : public ::testing::TestWithParam<MergeCase> {};

TEST_P(TimelineMerge, JoinsTheDatabaseCopyWithTheLiveOutput)
{
    const QList<PushMessage> authoritative = messages(GetParam().authoritative);
    const QList<PushMessage> local = messages(GetParam().local);
    // Compares order as well as content, since both sides are lists in timeline order.
    EXPECT_EQ(described(mergeAccountMessageTimeline(authoritative, local)), GetParam().expected);
    // Pure: the inputs are as they were.
    EXPECT_EQ(authoritative, messages(GetParam().authoritative));
    EXPECT_EQ(local, messages(GetParam().local));
}

// The shortcuts the merge takes agree with the plain steps: a list found
// distinct needs no dedupe, and without live output the merge is the two
// dedupes in a row.
TEST_P(TimelineMerge, TakesItsShortcutsOnlyWhereThePlainStepsAgree)
{
    using namespace account_timeline_merge;
    const QList<PushMessage> authoritative = messages(GetParam().authoritative);
    const QList<PushMessage> local = messages(GetParam().local);
    const QList<PushMessage> merged = mergeAccountMessageTimeline(authoritative, local);
    // With nothing local the merge must equal both dedupes, and the order counts: the
    // authoritative dedupe runs first and the combined one works on its result.
    EXPECT_EQ(mergeAccountMessageTimeline(authoritative, {}), dedupeCombined(dedupeAuthoritative(authoritative)));
    // Cases whose authoritative list holds duplicates skip this block, because there the dedupes
    // are meant to change the list.
    if (hasDistinctMergeKeys(authoritative)) {
        EXPECT_EQ(dedupeAuthoritative(authoritative), authoritative);
        EXPECT_EQ(dedupeCombined(authoritative), authoritative);
        // The last argument tells the merge that the authoritative list is already distinct, so it
        // is passed as true only inside this branch. The null pointer declines the settled flag.
        // The result must be the same as when the merge finds this out itself.
        EXPECT_EQ(mergeAccountMessageTimeline(authoritative, local, nullptr, true), merged);
    }
}

// A settled result is what merging the same list into it again gives.
TEST_P(TimelineMerge, IsSettledOnlyWhenMergingAgainGivesTheSame)
{
    const QList<PushMessage> authoritative = messages(GetParam().authoritative);
    bool settled = false;
    // The merge reports through the third argument whether its result is settled.
    const QList<PushMessage> merged =
        mergeAccountMessageTimeline(authoritative, messages(GetParam().local), &settled);
    // Feeds the first result back as the local list, as a second load of the same database content
    // would.
    const QList<PushMessage> again = mergeAccountMessageTimeline(authoritative, merged);
    // The implication runs one way: a settled result must survive a second merge, but an unsettled
    // one may survive it too.
    if (settled) {
        EXPECT_EQ(again, merged);
    }
    // Tells the cases a reload may skip from those it may not.
    EXPECT_EQ(settled, GetParam().settled);
}

// In the first case a1 is the stored final reply of t1, so live-final and live-stream both give
// way. It takes its identity from live-final, not from the stream's item1, and stands where they
// stood. The stream of t2 has no final reply and stays behind it. The cases marked settled have an
// empty local list; the last one has one too, but its reply carries the worker's metadata and so
// counts as live output. File ids are compared trimmed, which is why " file-1 " gives way to
// "file-1".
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
                  {"a1b#5", "u2"},
                  true},
        MergeCase{"with equal sequences a sent final reply beats a failed one",
                  {{.id = "a1", .turn = "t1", .serverSeq = 2, .status = SendStatus::failed},
                   {.id = "a1b", .turn = "t1", .serverSeq = 2, .status = SendStatus::sent}},
                  {},
                  {"a1b#2"},
                  true},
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
                  {"m1#3", "m2#2"},
                  true},
        MergeCase{"the same user message by client id keeps the newer copy",
                  {{.id = "local_c1", .sender = "user", .clientMessageId = "c1", .status = SendStatus::failed},
                   {.id = "m1", .sender = "user", .clientMessageId = "c1", .serverSeq = 4}},
                  {},
                  {"m1#4"},
                  true},
        MergeCase{"messages without an id are never merged by id",
                  {{.id = "", .type = "status", .final = false, .serverSeq = 1},
                   {.id = "", .type = "status", .final = false, .serverSeq = 2}},
                  {},
                  {"#1", "#2"},
                  true},
        MergeCase{"a final reply with the id of an earlier user message gives way to it",
                  {{.id = "x", .sender = "user", .clientMessageId = "c1", .serverSeq = 1},
                   {.id = "x", .turn = "t1", .serverSeq = 2}},
                  {},
                  {"x#1"},
                  true},
        MergeCase{"a message with the id of an earlier final reply gives way to it",
                  {{.id = "x", .turn = "t1", .serverSeq = 1},
                   {.id = "x", .type = "status", .final = false, .serverSeq = 2}},
                  {},
                  {"x#1"},
                  true},
        MergeCase{"a final reply flagged as the composer's holds its client id against a user message",
                  {{.id = "a1", .turn = "t1", .metadata = kOptimistic, .clientMessageId = "c1", .serverSeq = 1},
                   {.id = "u1", .sender = "user", .clientMessageId = "c1", .serverSeq = 2}},
                  {},
                  {"a1#1"},
                  true},
        MergeCase{"the database's copy of this worker's reply is live output once merged",
                  {{.id = "a1", .turn = "t1", .metadata = kWorker, .serverSeq = 2}},
                  {},
                  {"a1#2"},
                  false}));

// The copies share the id "m", so the outcome rests on the fields in which they differ.
TEST(TimelineMergeNewer, OrdersCopiesBySequenceThenSendStatusThenTime)
{
    using account_timeline_merge::isNewer;
    const PushMessage early = Item{.id = "m", .createdAt = 1}.message();
    const PushMessage late = Item{.id = "m", .createdAt = 2}.message();
    const PushMessage file = Item{.id = "m", .type = "file", .fileId = "f", .createdAt = 1}.message();
    EXPECT_TRUE(isNewer(late, early));
    // The comparison is strict: a copy is not newer than its equal.
    EXPECT_FALSE(isNewer(early, early));
    // The file copy was created at 1 and the other at 2, yet the file copy wins, so this
    // difference is weighed before the time.
    EXPECT_TRUE(isNewer(file, late));
    EXPECT_FALSE(isNewer(late, file));
    // The sequence is weighed before the time: sequence 2 created at 0 beats sequence 1 created at
    // 9.
    EXPECT_TRUE(isNewer(Item{.id = "m", .serverSeq = 2}.message(), Item{.id = "m", .serverSeq = 1, .createdAt = 9}.message()));
}

namespace {

// The sender is trimmed and lower-cased and must then match as a whole word, so "PC" passes while
// "pcx" does not. A null string is no assistant.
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
    // The sender is added to the failure message, because the loop would otherwise not show which
    // pair failed.
    for (const auto &[sender, expected] : cases)
        EXPECT_EQ(isAssistantSender(sender), expected) << sender.toStdString();
}

} // namespace

namespace {

struct DistinctCase {
    const char *name;
    std::vector<Item> messages;
    // The expected answer of the quick check, and equally whether both dedupes leave the list as
    // it is.
    bool distinct;

    // Shows the case by its name in GoogleTest's output.
    friend void PrintTo(const DistinctCase &c, std::ostream *out) { *out << c.name; }
};

class TimelineMergeDistinct : public ::testing::TestWithParam<DistinctCase> {};

// A list is distinct exactly when neither dedupe changes it.
TEST_P(TimelineMergeDistinct, TellsWhetherADedupeWouldChangeTheList)
{
    using namespace account_timeline_merge;
    const QList<PushMessage> list = messages(GetParam().messages);
    // The check may not err in either direction here: a wrong true would let the merge skip a
    // needed dedupe, and a wrong false would cost a needless one.
    EXPECT_EQ(hasDistinctMergeKeys(list), GetParam().distinct);
    // Uses the dedupes themselves as the yardstick, in the order in which the merge applies them.
    EXPECT_EQ(dedupeCombined(dedupeAuthoritative(list)) == list, GetParam().distinct);
}

// An empty id is not a key, so two messages without one stay distinct. Client ids are compared
// trimmed, so "c1" and " c1 " collide. The last case collides across senders: the optimistic flag
// makes the reply's client id c1 count against the user message's c1.
INSTANTIATE_TEST_SUITE_P(
    Cases, TimelineMergeDistinct,
    ::testing::Values(
        DistinctCase{"a turn of question and reply",
                     {{.id = "u1", .sender = "user", .clientMessageId = "c1"}, {.id = "a1", .turn = "t1"}},
                     true},
        DistinctCase{"messages without an id", {{.type = "status", .final = false}, {.type = "status", .final = false}},
                     true},
        DistinctCase{"a repeated id", {{.id = "x", .sender = "user"}, {.id = "x", .sender = "user"}}, false},
        DistinctCase{"two final replies of a turn", {{.id = "a1", .turn = "t1"}, {.id = "a2", .turn = "t1"}}, false},
        DistinctCase{"a repeated client id",
                     {{.id = "u1", .sender = "user", .clientMessageId = "c1"},
                      {.id = "u2", .sender = "user", .clientMessageId = " c1 "}},
                     false},
        DistinctCase{"a final reply sharing a user message's id",
                     {{.id = "x", .sender = "user", .clientMessageId = "c1"}, {.id = "x", .turn = "t1"}},
                     false},
        DistinctCase{"a final reply with a client identity",
                     {{.id = "a1", .turn = "t1", .metadata = kOptimistic, .clientMessageId = "c1"},
                      {.id = "u1", .sender = "user", .clientMessageId = "c1"}},
                     false}),
    [](const auto &info) {
        // GoogleTest accepts letters, digits and underscores in a test name, so "a repeated id"
        // becomes "a_repeated_id". Names must also stay unique after this, so two cases may not
        // differ in punctuation alone.
        std::string name;
        // The cast below is needed because isalnum is undefined for a negative char.
        for (const char c : std::string(info.param.name))
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

// The merge's keys join their parts with U+0000: parts holding it may join
// to the same key, so the check leaves them to the full dedupe.
TEST(TimelineMergeSeparator, PartsHoldingItAreNotTakenAsDistinct)
{
    // The first message has session "s1", U+0000, "x" and turn "y"; the second has session "s1"
    // and turn "x", U+0000, "y". Joined with U+0000 both read s1, x, y, although the sessions and
    // turns differ.
    PushMessage first = Item{.id = "a1", .turn = "y"}.message();
    first.sessionId = QStringLiteral("s1") + QChar(u'\0') + QStringLiteral("x");
    PushMessage second = Item{.id = "a2"}.message();
    second.conversationId = QStringLiteral("x") + QChar(u'\0') + QStringLiteral("y");
    const QList<PushMessage> list{first, second};
    // Fatal on purpose: if the keys did not collide, the expectations below would show nothing
    // about the separator.
    ASSERT_EQ(account_timeline_merge::assistantFinalTurnKey(first), account_timeline_merge::assistantFinalTurnKey(second));
    EXPECT_FALSE(account_timeline_merge::hasDistinctMergeKeys(list));
    // The dedupe goes by the joined key and keeps one of the two, so a list like this must not be
    // reported as distinct.
    EXPECT_EQ(account_timeline_merge::dedupeAuthoritative(list).size(), 1);
}

} // namespace
