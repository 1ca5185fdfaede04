/*
 * Exercises PushMessage from reading JSON through derived properties and copying to writing it
 * back, and the two identity functions built on it. Many cases go through read(), which supplies a
 * fixed clock, and then look at toJson(), so a derived field is checked in the form in which it is
 * written. The reader fills in missing ids, event types, render targets, commands and file fields;
 * the writer puts keys in a set order and leaves out some that are empty. The later groups rest on
 * those derived values, for example a render identity on the derived render target.
 */
#include "models/push_message.h"

#include "core/errors.h"
#include "core/json.h"
#include "core/virtual_clock.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <ostream>
#include <string>

// GoogleTest picks this overload for a failed comparison, so two unequal messages appear as their
// JSON. It stands outside the unnamed namespace, where argument-dependent lookup finds it beside
// PushMessage.
void PrintTo(const PushMessage &message, std::ostream *out)
{
    *out << json::dump(message.toJson()).toStdString();
}

namespace {

const VirtualClock &testClock()
{
    // The clock is made on first use and never deleted, so the reference stays valid until the
    // process ends. Tests compare createdAt with a later call of now(), which needs a clock that
    // stands still.
    static const VirtualClock *clock = new VirtualClock(DateTime::fromMicrosecondsSinceEpoch(1'767'225'600'123'000, true));
    return *clock;
}

Json parseFixture(const char *text)
{
    const std::optional<Json> value = json::parse(QByteArray(text));
    // An EXPECT is used because ASSERT cannot return from a function that gives back a value.
    // After a bad fixture the test goes on with an empty object, with the failure already
    // recorded.
    EXPECT_TRUE(value) << "fixture is not JSON: " << text;
    return value.value_or(Json::object());
}

PushMessage read(const char *fixture)
{
    return PushMessage::fromJson(parseFixture(fixture), testClock());
}

std::string written(const PushMessage &message)
{
    return json::dump(message.toJson()).toStdString();
}

// Every key of the expected object must be written with that value.
void expectWritten(const PushMessage &message, const char *expected)
{
    const Json actual = message.toJson();
    const Json wanted = parseFixture(expected);
    for (const auto &[key, value] : wanted.items()) {
        // Indexing a const JSON object with a missing key is undefined in nlohmann::json, so this
        // must come first. ASSERT leaves only this helper; the calling test continues.
        ASSERT_TRUE(actual.contains(key)) << "missing key " << key;
        // The dumps are compared because nlohmann::json treats 1 and 1.0 as equal, while their
        // texts differ.
        EXPECT_EQ(json::dump(actual[key]), json::dump(value)) << "key " << key;
    }
}

// The expected identities are C strings, which would end at a real NUL, so they are written with
// '|' and converted here. "s1|user|text:c1" becomes 15 characters with NULs at positions 2 and 7,
// counted from 0. No part of an identity in the table may itself contain '|'.
std::string nulSeparated(std::string text)
{
    for (char &c : text) {
        if (c == '|')
            c = '\0';
    }
    return text;
}

// ---------------------------------------------------------------------------
// Reader: derivation and precedence

struct ReadCase {
    // Becomes the test's name suffix, so it may hold only letters, digits and underscores and must
    // be unique within its instantiation.
    const char *name;
    const char *fixture;
    const char *expected; // written keys that must hold these values
};

void PrintTo(const ReadCase &c, std::ostream *out)
{
    *out << c.name;
}

class PushMessageRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(PushMessageRead, NormalisesDerivedFields)
{
    expectWritten(read(GetParam().fixture), GetParam().expected);
}

// An id that is blank after trimming falls back to the stream id and then to the opencode message
// id. The delta fills the content only when the content is missing or empty, and neither is
// trimmed: " par" stays as it is. A blank type becomes text and a blank sender pc.
INSTANTIATE_TEST_SUITE_P(
    Ids, PushMessageRead,
    ::testing::Values(
        ReadCase{"IdIsTrimmed", R"({"id":"  m1 ","stream_id":"s1"})", R"({"id":"m1","stream_id":"s1"})"},
        ReadCase{"StreamWithDeltaOnly", R"({"msg_type":"stream","stream_id":" s1 ","delta":" par","is_final":false})",
                 R"({"id":"s1","content":" par","delta":" par","msg_type":"stream","stream_id":"s1"})"},
        ReadCase{"IdFromOpencodeMessageId", R"({"opencode_message_id":" om1 "})", R"({"id":"om1"})"},
        ReadCase{"BlankIdFallsBack", R"({"id":"  ","stream_id":"","opencode_message_id":"om1"})", R"({"id":"om1"})"},
        ReadCase{"ContentKeptUntrimmed", R"({"content":"  hi \n","delta":"x"})", R"({"content":"  hi \n","delta":"x"})"},
        ReadCase{"EmptyContentTakesDelta", R"({"content":"","delta":"x"})", R"({"content":"x"})"},
        ReadCase{"BlankTypeAndSenderGetDefaults", R"({"msg_type":"  ","sender":" "})",
                 R"({"msg_type":"text","sender":"pc"})"},
        ReadCase{"TypeAndSenderTrimmed", R"({"msg_type":" file ","sender":" user "})",
                 R"({"msg_type":"file","sender":"user"})"}),
    [](const auto &info) { return std::string(info.param.name); });

// The event type comes from an explicit value first, then from a typing message type, then from a
// command other than reply. The render target has its own order: the three workspace commands and
// bookkeeping tool items are hidden whatever was asked for, then an explicit target counts, then a
// command, then typing. So typing with command_name x gets the event typing but the target
// activity. Tool items are recognised by their trimmed text, caption before content, with case
// respected.
INSTANTIATE_TEST_SUITE_P(
    EventAndTarget, PushMessageRead,
    ::testing::Values(
        ReadCase{"PlainText", R"({"content":"hello"})",
                 R"({"command_name":"","event_type":"chat","render_target":"chat"})"},
        ReadCase{"Typing", R"({"msg_type":"typing"})", R"({"event_type":"typing","render_target":"hidden"})"},
        ReadCase{"StopTyping", R"({"msg_type":"stop_typing"})", R"({"event_type":"typing","render_target":"hidden"})"},
        ReadCase{"Status", R"({"msg_type":"status","content":"working"})",
                 R"({"event_type":"status","render_target":"activity"})"},
        ReadCase{"ExplicitTypingEventHides", R"({"event_type":"typing"})",
                 R"({"event_type":"typing","render_target":"hidden"})"},
        ReadCase{"ExplicitEventsShownAsActivity", R"({"event_type":" command_result "})",
                 R"({"event_type":"command_result","render_target":"activity"})"},
        ReadCase{"SystemEvent", R"({"event_type":"system"})", R"({"render_target":"activity"})"},
        ReadCase{"TelemetryEvent", R"({"event_type":"telemetry"})", R"({"render_target":"activity"})"},
        ReadCase{"UnknownExplicitEventIsChat", R"({"event_type":"note"})",
                 R"({"event_type":"note","render_target":"chat"})"},
        ReadCase{"ExplicitEventBeatsTypingType", R"({"msg_type":"typing","event_type":"chat"})",
                 R"({"event_type":"chat","render_target":"hidden"})"},
        ReadCase{"CommandBeatsTypingForTarget", R"({"msg_type":"typing","command_name":"x"})",
                 R"({"event_type":"typing","render_target":"activity"})"},
        ReadCase{"ExplicitCommand", R"({"command_name":" run_tests ","content":"go"})",
                 R"({"command_name":"run_tests","event_type":"command","render_target":"activity"})"},
        ReadCase{"ReplyCommandIsChat", R"({"command_name":"reply"})",
                 R"({"command_name":"reply","event_type":"chat","render_target":"chat"})"},
        ReadCase{"AnyExplicitTargetKept", R"({"render_target":" sidebar "})", R"({"render_target":"sidebar"})"},
        ReadCase{"ExplicitTargetBeatsCommand", R"({"command_name":"capture_screen","render_target":"chat"})",
                 R"({"event_type":"command","render_target":"chat"})"},
        ReadCase{"WorkspaceListAlwaysHidden", R"({"command_name":"workspace_list","render_target":"chat"})",
                 R"({"event_type":"command","render_target":"hidden"})"},
        ReadCase{"WorkspaceCreateFileHidden", R"({"command_name":"workspace_create_file"})",
                 R"({"render_target":"hidden"})"},
        ReadCase{"WorkspaceCreateFolderHidden", R"({"command_name":"workspace_create_folder","render_target":"x"})",
                 R"({"render_target":"hidden"})"},
        ReadCase{"BookkeepingToolItemHidden",
                 R"({"command_name":"codex.tool_started","content":" agentMessage ","render_target":"chat"})",
                 R"({"render_target":"hidden"})"},
        ReadCase{"BookkeepingToolItemByCaption",
                 R"({"command_name":"codex.tool_completed","caption":"sleep","content":"other"})",
                 R"({"render_target":"hidden"})"},
        ReadCase{"OtherToolItemShown", R"({"command_name":"codex.tool_started","content":"commandExecution"})",
                 R"({"render_target":"activity"})"},
        ReadCase{"ToolItemNameIsCaseSensitive", R"({"command_name":"codex.tool_started","content":"usermessage"})",
                 R"({"render_target":"activity"})"}),
    [](const auto &info) { return std::string(info.param.name); });

// A command is derived from the text only for the sender mobile, compared after trimming but with
// case respected, and only if no command was given. The text is the caption if there is one,
// otherwise the content, and it is trimmed first. Fixed labels need their leading mark; after the
// phone mark the rest is taken as the name, so "📲  open_settings " gives open_settings, while
// ws_sync_now is used whole.
INSTANTIATE_TEST_SUITE_P(
    LegacyCommands, PushMessageRead,
    ::testing::Values(
        ReadCase{"MobileScreenshot", R"({"sender":"mobile","content":"📸 截图"})",
                 R"({"command_name":"capture_screen","event_type":"command","render_target":"activity"})"},
        ReadCase{"MobileContinue", R"({"sender":"mobile","content":"▶️ 继续优化"})",
                 R"({"command_name":"continue_optimization"})"},
        ReadCase{"MobileStop", R"({"sender":"mobile","content":"⏹️ 停止优化"})",
                 R"({"command_name":"stop_optimization"})"},
        ReadCase{"MobileStatusOnTrimmedText", R"({"sender":" mobile ","content":"  📊 获取状态\n"})",
                 R"({"command_name":"get_status"})"},
        ReadCase{"MobileLabelWithoutMarkIsNoCommand", R"({"sender":"mobile","content":"截图"})",
                 R"({"command_name":"","event_type":"chat","render_target":"chat"})"},
        ReadCase{"PcScreenshotStaysChat", R"({"sender":"pc","content":"📸 截图"})",
                 R"({"command_name":"","event_type":"chat","render_target":"chat"})"},
        ReadCase{"UserScreenshotStaysChat", R"({"sender":"user","content":"📸 截图"})", R"({"command_name":""})"},
        ReadCase{"SenderCaseMatters", R"({"sender":"Mobile","content":"📸 截图"})", R"({"command_name":""})"},
        ReadCase{"MobileReply", R"({"sender":"mobile","content":"reply"})",
                 R"({"command_name":"reply","event_type":"chat","render_target":"chat"})"},
        ReadCase{"MobileFileUploaded", R"({"sender":"mobile","content":"file_uploaded"})",
                 R"({"command_name":"file_uploaded","event_type":"command","render_target":"activity"})"},
        ReadCase{"MobilePhoneMark", R"({"sender":"mobile","content":"📲  open_settings "})",
                 R"({"command_name":"open_settings","event_type":"command"})"},
        ReadCase{"MobileWsPrefix", R"({"sender":"mobile","content":"ws_sync_now"})",
                 R"({"command_name":"ws_sync_now"})"},
        ReadCase{"MobileHeartbeatLabelIsNoCommand", R"({"sender":"mobile","content":" 自动挂机心跳"})",
                 R"({"command_name":"","event_type":"chat"})"},
        ReadCase{"ExplicitCommandBeatsLegacy", R"({"sender":"mobile","content":"📸 截图","command_name":"other"})",
                 R"({"command_name":"other"})"},
        ReadCase{"CaptionIsTheDisplayText", R"({"sender":"mobile","caption":"📸 截图","content":"ignored"})",
                 R"({"command_name":"capture_screen"})"}),
    [](const auto &info) { return std::string(info.param.name); });

// A warning text from pc turns into a status event, and a missing sender counts because it
// defaults to pc. The failed run needs both its opening and the later 失败: without that word the
// message stays chat. An explicit render target replaces activity but leaves the event type at
// status.
INSTANTIATE_TEST_SUITE_P(
    LegacyWarnings, PushMessageRead,
    ::testing::Values(
        ReadCase{"UnsupportedWithMark", R"({"content":"⚠️ 暂不支持的命令: foo"})",
                 R"({"sender":"pc","event_type":"status","render_target":"activity"})"},
        ReadCase{"UnsupportedWithoutMark", R"({"content":"  暂不支持的命令:foo"})",
                 R"({"event_type":"status","render_target":"activity"})"},
        ReadCase{"FailedRun", R"({"sender":"pc","content":"❌ 执行 deploy 失败: timeout"})",
                 R"({"event_type":"status","render_target":"activity"})"},
        ReadCase{"RunWithoutFailure", R"({"content":"❌ 执行 deploy"})",
                 R"({"event_type":"chat","render_target":"chat"})"},
        ReadCase{"OnlyFromPc", R"({"sender":"user","content":"⚠️ 暂不支持的命令: foo"})",
                 R"({"event_type":"chat","render_target":"chat"})"},
        ReadCase{"ExplicitTargetBeatsWarning", R"({"content":"暂不支持的命令: x","render_target":"chat"})",
                 R"({"event_type":"status","render_target":"chat"})"}),
    [](const auto &info) { return std::string(info.param.name); });

// The file name is taken from the 文件: line, up to the first opening bracket on that same line, so
// "a (1).txt (3 B)" gives just a. The caption needs two lines, the first with the mark and a
// blank, and is derived for text messages too, while file_id, which falls back to the message id,
// and file_name are filled only for files. Some raw strings use the delimiter j because their text
// contains a closing bracket followed by a quote, which would end a plain one.
INSTANTIATE_TEST_SUITE_P(
    Files, PushMessageRead,
    ::testing::Values(
        ReadCase{"NameAndCaptionFromContent",
                 R"j({"id":"m7","msg_type":"file","content":"📎 季度报告 v2.pdf\n文件: 季度报告 v2.pdf (1.2 MB)"})j",
                 R"({"file_id":"m7","file_name":"季度报告 v2.pdf","caption":"季度报告 v2.pdf"})"},
        ReadCase{"IndentedContent", R"j({"id":"m7","msg_type":"file","content":"\n  📎 a.txt  \n  文件: a.txt (3 B)\n"})j",
                 R"({"file_name":"a.txt","caption":"a.txt"})"},
        ReadCase{"ExplicitFieldsKept",
                 R"j({"id":"m7","msg_type":"file","file_id":"f1","file_name":"x.bin","caption":" Photo ","content":"📎 a.txt\n文件: a.txt (3 B)"})j",
                 R"({"file_id":"f1","file_name":"x.bin","caption":"Photo"})"},
        ReadCase{"NoNameInContent", R"({"id":"m7","msg_type":"file","content":"a file"})",
                 R"({"file_id":"m7","file_name":"","caption":""})"},
        ReadCase{"TextMessageGetsCaptionButNoFileFields",
                 R"j({"id":"m7","content":"📎 a.txt\n文件: a.txt (3 B)"})j",
                 R"({"file_id":"","file_name":"","caption":"a.txt"})"},
        ReadCase{"SingleLineHasNoCaption", R"j({"content":"📎 a.txt 文件: a.txt (3 B)"})j", R"({"caption":""})"},
        ReadCase{"SecondLineMustNameTheFile", R"({"content":"📎 a.txt\nsize: 3 B"})", R"({"caption":""})"},
        ReadCase{"MarkNeedsItsBlank", R"j({"content":"📎a.txt\n文件: a.txt (3 B)"})j", R"({"caption":""})"},
        ReadCase{"NameStopsAtFirstBracket", R"j({"id":"m","msg_type":"file","content":"文件: a (1).txt (3 B)"})j",
                 R"({"file_name":"a"})"},
        ReadCase{"NameOnOneLine", R"j({"id":"m","msg_type":"file","content":"文件: a.txt\n(3 B)"})j",
                 R"({"file_name":""})"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Reader: scalar values

TEST(PushMessageReadTest, EmptyObjectReadsAsDefaultsAndWritesOnlyTheAlwaysKeys)
{
    const PushMessage message = read("{}");
    EXPECT_EQ(message.id, QString());
    EXPECT_EQ(message.msgType, QStringLiteral("text"));
    EXPECT_EQ(message.sender, QStringLiteral("pc"));
    EXPECT_EQ(message.commandName, QString());
    EXPECT_EQ(message.eventType, QStringLiteral("chat"));
    EXPECT_EQ(message.renderTarget, QStringLiteral("chat"));
    EXPECT_EQ(message.chunkIndex, -1);
    EXPECT_TRUE(message.isFinal);
    EXPECT_EQ(message.status, QStringLiteral("pending"));
    EXPECT_EQ(message.createdAt, testClock().now());
    EXPECT_FALSE(message.createdAt.isUtc());
    EXPECT_EQ(message.sendStatus, SendStatus::none);
    EXPECT_TRUE(message.metadata.isEmpty());

    // Comparing the whole text pins the set of keys: mime, file_size, sha256, send_status and the
    // other optional ones must be missing. The time is spliced in from the clock because it is
    // local, and a literal would hold for one time zone only.
    const std::string expected = R"({"id":"","session_id":"","conversation_id":"","content":"","msg_type":"text",)"
                                 R"("event_type":"chat","render_target":"chat","command_name":"","has_image":false,)"
                                 R"("sender":"pc","chunk_index":-1,"is_final":true,"status":"pending","created_at":")"
        + testClock().now().toIso8601().toStdString()
        + R"(","file_id":"","file_name":"","download_url":"","caption":""})";
    EXPECT_EQ(written(message), expected);
}

TEST(PushMessageReadTest, TextFieldsStartingWithAByteOrderMarkReadBackUnchanged)
{
    // The id is trimmed on reading, so this also shows that the mark does not count as white
    // space. With two marks in a row, losing even one of them changes the text.
    const QString text = QStringLiteral("\uFEFF\uFEFFhello");
    const Json value = Json::object({{"id", json::fromString(text)},
                                     {"content", json::fromString(text)},
                                     {"msg_type", "stream"}});
    const PushMessage message = PushMessage::fromJson(value, testClock());
    EXPECT_EQ(message.id, text);
    EXPECT_EQ(message.content, text);
    EXPECT_EQ(PushMessage::fromJson(message.toJson(), testClock()), message);
}

TEST(PushMessageReadTest, NullCountsAsAbsent)
{
    // A null content must let the delta through, and a null type must not fail, although a value
    // of a wrong type does in the failure test further down.
    const PushMessage message = read(R"({"id":null,"content":null,"delta":"d","msg_type":null,"sender":null,
        "chunk_index":null,"is_final":null,"status":null,"created_at":null,"metadata":null,"send_status":null})");
    EXPECT_EQ(message.content, QStringLiteral("d"));
    EXPECT_EQ(message.msgType, QStringLiteral("text"));
    EXPECT_EQ(message.chunkIndex, -1);
    EXPECT_TRUE(message.isFinal);
    EXPECT_EQ(message.status, QStringLiteral("pending"));
    EXPECT_EQ(message.createdAt, testClock().now());
}

TEST(PushMessageReadTest, ScalarValuesAreReadLeniently)
{
    struct Case {
        const char *fixture;
        const char *expected;
    };
    // has_image is true only for the JSON value true. For the size, JSON numbers are tried before
    // texts and, among texts, file_size before byte_size: "9" with byte_size 7 gives 7, but "5"
    // with "9" gives 5. 9007199254740993 is 2^53 + 1, which a double cannot hold, so a sequence
    // number must not pass through one. Session and conversation ids keep their blanks, while
    // mime, sha256 and stage lose them. An empty status is kept and not replaced by pending.
    const Case cases[] = {
        {R"({"status":""})", R"({"status":""})"},
        {R"({"chunk_index":7,"is_final":false})", R"({"chunk_index":7,"is_final":false})"},
        {R"({"has_image":true})", R"({"has_image":true})"},
        {R"({"has_image":"true"})", R"({"has_image":false})"},
        {R"({"has_image":1})", R"({"has_image":false})"},
        {R"({"file_size":1048576})", R"({"file_size":1048576})"},
        {R"({"file_size":" 42 "})", R"({"file_size":42})"},
        {R"({"byte_size":7})", R"({"file_size":7})"},
        {R"({"file_size":"9","byte_size":7})", R"({"file_size":7})"},
        {R"({"file_size":"abc","byte_size":"9"})", R"({"file_size":9})"},
        {R"({"file_size":"5","byte_size":"9"})", R"({"file_size":5})"},
        {R"({"server_seq":12})", R"({"server_seq":12})"},
        {R"({"server_seq":"9007199254740993"})", R"({"server_seq":9007199254740993})"},
        {R"({"mime":" image/png ","sha256":" ab ","stage":" plan ","part_id":" p ","opencode_session_id":" o "})",
         R"({"mime":"image/png","sha256":"ab","stage":"plan","part_id":"p","opencode_session_id":"o"})"},
        {R"({"session_id":" s ","conversation_id":" c ","download_url":" u ","client_message_id":" k "})",
         R"({"session_id":" s ","conversation_id":" c ","download_url":" u ","client_message_id":" k "})"},
        {R"({"send_status":" sending "})", R"({"send_status":"sending"})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fixture);
        expectWritten(read(c.fixture), c.expected);
    }
}

TEST(PushMessageReadTest, UnusableNumbersReadAsZeroAndAreNotWritten)
{
    // A fraction makes the value unusable rather than being cut off, so 12.5 gives 0 and not 12.
    // Zero itself is in the list because it too is left out on writing.
    const char *fixtures[] = {
        R"({"file_size":"12.5","server_seq":"1.5"})",
        R"({"file_size":12.5,"server_seq":2.5})",
        R"({"file_size":0,"server_seq":0})",
        R"({"file_size":"lots","server_seq":"x"})",
        R"({"file_size":true,"server_seq":[]})",
    };
    for (const char *fixture : fixtures) {
        SCOPED_TRACE(fixture);
        const PushMessage message = read(fixture);
        EXPECT_EQ(message.fileSize, 0);
        EXPECT_EQ(message.serverSeq, 0);
        const Json out = message.toJson();
        EXPECT_FALSE(out.contains("file_size"));
        EXPECT_FALSE(out.contains("server_seq"));
    }
    // Negative values are kept in memory but not written.
    const PushMessage negative = read(R"({"file_size":-3,"server_seq":"-4"})");
    // The reader does not clamp, so code that uses fileSize or serverSeq has to allow for values
    // below zero.
    EXPECT_EQ(negative.fileSize, -3);
    EXPECT_EQ(negative.serverSeq, -4);
    EXPECT_FALSE(negative.toJson().contains("file_size"));
}

TEST(PushMessageReadTest, SendStatusIsMatchedExactlyByName)
{
    struct Case {
        const char *value;
        SendStatus expected;
    };
    // Names are trimmed but compared with case, so " sent " counts and "Sent" does not. Anything
    // else, including a number or a map, gives none instead of an error.
    const Case cases[] = {
        {R"("none")", SendStatus::none},    {R"("sending")", SendStatus::sending}, {R"(" sent ")", SendStatus::sent},
        {R"("failed")", SendStatus::failed}, {R"("Sent")", SendStatus::none},      {R"("")", SendStatus::none},
        {R"(1)", SendStatus::none},          {R"(null)", SendStatus::none},         {R"({"a":1})", SendStatus::none},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(sendStatusFromJson(parseFixture(c.value)), c.expected);
        // The value column is JSON text with its own quotes, so it can be spliced into an object
        // as it stands. This checks that the message reader agrees with sendStatusFromJson called
        // on its own.
        const std::string fixture = std::string(R"({"send_status":)") + c.value + "}";
        EXPECT_EQ(read(fixture.c_str()).sendStatus, c.expected);
    }
    EXPECT_EQ(sendStatusName(SendStatus::none), QStringLiteral("none"));
    EXPECT_EQ(sendStatusName(SendStatus::sending), QStringLiteral("sending"));
    EXPECT_EQ(sendStatusName(SendStatus::sent), QStringLiteral("sent"));
    EXPECT_EQ(sendStatusName(SendStatus::failed), QStringLiteral("failed"));
}

TEST(PushMessageReadTest, CreatedAtKeepsItsZoneAndPrecision)
{
    struct Case {
        const char *value;
        const char *expected; // null: the clock's current local time
    };
    // An offset is converted to UTC, so 07:08:09.5 at +02:00 is written as 05:08:09.500Z. A time
    // without a zone stays without one. The fraction is padded to three digits, and six are
    // written when there are microseconds below the millisecond.
    const Case cases[] = {
        {"2024-05-06T07:08:09.123456Z", "2024-05-06T07:08:09.123456Z"},
        {"2024-05-06T07:08:09Z", "2024-05-06T07:08:09.000Z"},
        {"2024-05-06T07:08:09.5+02:00", "2024-05-06T05:08:09.500Z"},
        {"2024-05-06T07:08:09.123", "2024-05-06T07:08:09.123"},
        {"yesterday", nullptr},
        {"", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        // nlohmann::json reads a braced list of pairs whose first elements are strings as an
        // object, so this is a map with one member.
        const PushMessage message = PushMessage::fromJson(Json{{"created_at", c.value}}, testClock());
        // A text that is no time is not an error here; it gives the clock's time, whereas a number
        // in the same place makes the read fail.
        const QString expected = c.expected ? QString::fromUtf8(c.expected) : testClock().now().toIso8601();
        EXPECT_EQ(message.toJson()["created_at"].get<std::string>(), expected.toStdString());
    }
}

TEST(PushMessageReadTest, MetadataIsCopiedWithImageV2FromTheTopLevel)
{
    const PushMessage message = read(R"({"metadata":{"z":1,"a":{"n":1.0},"image_v2":{"old":true},"kernel_type":"codex"},
        "image_v2":{"thumbnail_url":"https://t/1.png","width":3}})");
    // The top-level map replaces the one inside metadata as a whole, so old is gone, but it stays
    // at the same position among the keys. The 1.0 must not turn into 1.
    EXPECT_EQ(json::dump(message.metadata.json()),
              QByteArray(R"({"z":1,"a":{"n":1.0},"image_v2":{"thumbnail_url":"https://t/1.png","width":3},"kernel_type":"codex"})"));
    EXPECT_FALSE(message.toJson().contains("image_v2"));

    // A metadata value that is not an object is dropped, yet the image map still gets a metadata
    // object of its own.
    const PushMessage onlyImage = read(R"({"metadata":"x","image_v2":{"w":1}})");
    EXPECT_EQ(json::dump(onlyImage.metadata.json()), QByteArray(R"({"image_v2":{"w":1}})"));

    const PushMessage neither = read(R"({"metadata":[1],"image_v2":"x"})");
    EXPECT_TRUE(neither.metadata.isEmpty());
    EXPECT_FALSE(neither.toJson().contains("metadata"));
}

// ---------------------------------------------------------------------------
// Reader failures

TEST(PushMessageReadTest, WrongJsonTypesFailTheReadButNotTheStoreRead)
{
    // In contrast to the sizes and sequence numbers, these members must have the right type: 5 is
    // not turned into the id "5", nor 1 into true. The last two inputs are valid JSON but no
    // objects, so they pass parseFixture and fail in the reader.
    const char *fixtures[] = {
        R"({"content":1})",
        R"({"id":5})",
        R"({"sender":true})",
        R"({"msg_type":{}})",
        R"({"delta":["a"]})",
        R"({"caption":2})",
        R"({"render_target":1})",
        R"({"session_id":7})",
        R"({"status":0})",
        R"({"download_url":false})",
        R"({"client_message_id":12})",
        R"({"stage":[]})",
        R"({"chunk_index":"3"})",
        R"({"chunk_index":1.5})",
        R"({"is_final":"true"})",
        R"({"is_final":1})",
        R"({"created_at":1700000000000})",
        R"([])",
        R"("text")",
    };
    for (const char *fixture : fixtures) {
        SCOPED_TRACE(fixture);
        const Json json = parseFixture(fixture);
        // Both entry points must reject the same inputs: fromJson throws, and tryFromJson returns
        // nullopt and fills in the error text.
        EXPECT_THROW(PushMessage::fromJson(json, testClock()), FormatError);
        QString error;
        EXPECT_EQ(PushMessage::tryFromJson(json, testClock(), &error), std::nullopt);
        EXPECT_FALSE(error.isEmpty());
    }
    // Integral reals are integers throughout the application.
    EXPECT_EQ(read(R"({"chunk_index":2.0})").chunkIndex, 2);
}

TEST(PushMessageReadTest, FinalContentHashMustMatchFinalTextContent)
{
    // The SHA-256 of "最终答复 ✅" in UTF-8.
    const char *hash = "16ff1050929c9d63971139b6760160c90a1c3a8fb76e6fac52207b89ffe65cbc";
    const char *upper = "16FF1050929C9D63971139B6760160C90A1C3A8FB76E6FAC52207B89FFE65CBC";
    struct Case {
        const char *name;
        std::string fixture;
        bool valid;
    };
    // The fields must not be empty or end in a comma, because the metadata member is joined on
    // with one.
    auto withHash = [](const char *fields, const char *value) {
        return std::string("{") + fields + R"(,"metadata":{"final_content_sha256":")" + value + R"("}})";
    };
    // A blank hash counts as none. Any other is compared with the content after the delta has
    // filled it in. A stream chunk or a message that is not final is rejected even when its text
    // fits the hash, so a hash does not belong on either.
    const Case cases[] = {
        {"lower-case", withHash(R"("content":"最终答复 ✅")", hash), true},
        {"upper-case, padded", withHash(R"("content":"最终答复 ✅")", (std::string(" ") + upper + " ").c_str()), true},
        {"content from delta", withHash(R"("delta":"最终答复 ✅")", hash), true},
        {"blank hash", withHash(R"("content":"anything")", "  "), true},
        {"other content", withHash(R"("content":"最终答复")", hash), false},
        {"stream message", withHash(R"("msg_type":"stream","content":"最终答复 ✅")", hash), false},
        {"not final", withHash(R"("is_final":false,"content":"最终答复 ✅")", hash), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Json json = parseFixture(c.fixture.c_str());
        QString error;
        const std::optional<PushMessage> message = PushMessage::tryFromJson(json, testClock(), &error);
        EXPECT_EQ(message.has_value(), c.valid);
        if (c.valid) {
            EXPECT_TRUE(message->hasValidFinalContentHash());
            continue;
        }
        EXPECT_EQ(error, QStringLiteral("final message content hash mismatch"));
        // EXPECT_THROW would not let the exception's message be compared, so the call is caught by
        // hand; ADD_FAILURE reports the case where nothing is thrown.
        try {
            PushMessage::fromJson(json, testClock());
            ADD_FAILURE() << "no error";
        } catch (const FormatError &failure) {
            EXPECT_EQ(failure.message(), QStringLiteral("final message content hash mismatch"));
        }
    }
}

// ---------------------------------------------------------------------------
// Writer

TEST(PushMessageWriteTest, WritesEveryKeyInOrder)
{
    // The input lists its keys in exactly the reverse of the expected order, so the output order
    // must come from the writer and cannot be copied from the input. It also uses other forms:
    // byte_size comes out as file_size and the text "88" as the number 88.
    const PushMessage message = read(R"({"server_seq":"88","metadata":{"kernel_type":"codex","n":1.0},
        "delta":"δ","stage":"final","part_id":"p1","opencode_message_id":"om1","opencode_session_id":"os1",
        "stream_id":"st1","client_message_id":"c1","send_status":"failed","caption":"cap","download_url":"https://d/1",
        "sha256":"ab12","byte_size":2048,"mime":"application/pdf","file_name":"r.pdf","file_id":"f1",
        "created_at":"2024-05-06T07:08:09.000001Z","status":"done","is_final":false,"chunk_index":3,"sender":"user",
        "has_image":true,"command_name":"reply","render_target":"chat","event_type":"chat","msg_type":"file",
        "content":"body","conversation_id":"cv1","session_id":"s1","id":"m1"})");
    EXPECT_EQ(written(message),
              R"({"id":"m1","session_id":"s1","conversation_id":"cv1","content":"body","msg_type":"file",)"
              R"("event_type":"chat","render_target":"chat","command_name":"reply","has_image":true,"sender":"user",)"
              R"("chunk_index":3,"is_final":false,"status":"done","created_at":"2024-05-06T07:08:09.000001Z",)"
              R"("file_id":"f1","file_name":"r.pdf","mime":"application/pdf","file_size":2048,"sha256":"ab12",)"
              R"("download_url":"https://d/1","caption":"cap","send_status":"failed","client_message_id":"c1",)"
              R"("stream_id":"st1","opencode_session_id":"os1","opencode_message_id":"om1","part_id":"p1",)"
              R"("stage":"final","delta":"δ","metadata":{"kernel_type":"codex","n":1.0},"server_seq":88})");
}

// A stream chunk as the cloud sends it, read and written back: the exact bytes
// stored and relayed, with non-ASCII text, escapes and nested metadata.
TEST(PushMessageWriteTest, StreamChunkIsWrittenByteForByte)
{
    // The chunk brings neither id nor content: the id is taken from stream_id, although an
    // opencode message id is there too, and the content from the delta.
    const PushMessage message = read(
        R"({"msg_type":"stream","stream_id":"st_7f3a9c","session_id":"s_9f2c41d0a7","conversation_id":"c_5e1b77",)"
        R"("sender":"pc","event_type":"chat","render_target":"chat",)"
        R"("delta":"the next few words of the answer, with 一些中文 and a \"quote\"\n",)"
        R"("chunk_index":57,"is_final":false,"created_at":"2024-05-06T07:08:09.123456Z",)"
        R"("opencode_message_id":"msg_01HZX","part_id":"prt_01HZY","server_seq":1201,)"
        R"("metadata":{"kernel_type":"codex","model":"large-2","reasoning_effort":"high"}})");
    // The text therefore appears twice, under content and delta. Chinese characters are written as
    // they are, not as numeric escapes, while the quotes and the line feed are escaped again.
    EXPECT_EQ(written(message),
              R"({"id":"st_7f3a9c","session_id":"s_9f2c41d0a7","conversation_id":"c_5e1b77",)"
              R"("content":"the next few words of the answer, with 一些中文 and a \"quote\"\n","msg_type":"stream",)"
              R"("event_type":"chat","render_target":"chat","command_name":"","has_image":false,"sender":"pc",)"
              R"("chunk_index":57,"is_final":false,"status":"pending","created_at":"2024-05-06T07:08:09.123456Z",)"
              R"("file_id":"","file_name":"","download_url":"","caption":"","stream_id":"st_7f3a9c",)"
              R"("opencode_message_id":"msg_01HZX","part_id":"prt_01HZY",)"
              R"("delta":"the next few words of the answer, with 一些中文 and a \"quote\"\n",)"
              R"("metadata":{"kernel_type":"codex","model":"large-2","reasoning_effort":"high"},"server_seq":1201})");
}

// A record read, written and read again has the same values (sizes and
// sequence numbers below 1 come back as 0), and writing it again is stable.
TEST(PushMessageWriteTest, ReadWriteReadIsStable)
{
    // Several fixtures hold values that change on the first write, such as a text size that
    // becomes a number, a +02:00 time that becomes UTC, and an explicit chat target that turns
    // into hidden. Reading the result must not derive anything new from them.
    const char *fixtures[] = {
        "{}",
        R"({"msg_type":"stream","stream_id":" s1 ","delta":" partial","is_final":false,"chunk_index":4})",
        R"j({"id":"m7","msg_type":"file","content":"📎 a b.txt\n文件: a b.txt (3 B)","byte_size":"3",
            "image_v2":{"thumbnail_url":"t"},"conversation_id":"composer_1"})j",
        R"({"sender":"mobile","content":"📸 截图","created_at":"2024-05-06T07:08:09.5+02:00"})",
        R"({"command_name":"workspace_list","render_target":"chat","created_at":"2024-05-06T07:08:09.123"})",
        R"({"content":"⚠️ 暂不支持的命令: x","file_size":-5,"server_seq":-1,"send_status":"sent"})",
        R"({"content":"done","metadata":{"final_content_sha256":"A4C3ED04A95A3DA14A9D235C83D868BED7C0F45CF7F3FAA751EE8F50598D2211"}})",
        R"({"command_name":"codex.tool_started","content":"userMessage","event_type":"x"})",
        R"({"msg_type":"typing","sender":" USER ","client_message_id":" c "})",
    };
    for (const char *fixture : fixtures) {
        SCOPED_TRACE(fixture);
        const PushMessage first = read(fixture);
        const Json firstJson = first.toJson();
        const PushMessage second = PushMessage::fromJson(firstJson, testClock());

        // Only sizes and sequence numbers below 1 may differ: file_size -5 is not written, so the
        // second read finds no key and gives 0. The expected message is raised to 0 in the same
        // way.
        PushMessage expected = first;
        expected.fileSize = std::max<qint64>(expected.fileSize, 0);
        expected.serverSeq = std::max<qint64>(expected.serverSeq, 0);
        EXPECT_EQ(second, expected);
        EXPECT_EQ(json::dump(second.toJson()), json::dump(firstJson));
    }
}

// ---------------------------------------------------------------------------
// Derived properties

TEST(PushMessagePropertiesTest, UserMessagesAndEditing)
{
    struct Case {
        const char *fixture;
        bool fromUser;
        bool canEdit;
    };
    // The sender counts as the user if it is user or mobile, trimmed and in any case; a pc file
    // message in a conversation whose trimmed id starts with composer_ counts too. Editing also
    // needs non-blank content, a final message and the chat target, and is refused for the stream
    // and file types, so that composer file is from the user but cannot be edited.
    const Case cases[] = {
        {R"({"sender":"user","content":"hi"})", true, true},
        {R"({"sender":" Mobile ","content":"hi"})", true, true},
        {R"({"sender":"pc","content":"hi"})", false, false},
        {R"({"sender":"user","content":"  "})", true, false},
        {R"({"sender":"user","content":"hi","is_final":false})", true, false},
        {R"({"sender":"user","content":"hi","render_target":"activity"})", true, false},
        {R"({"sender":"user","msg_type":"stream","content":"hi"})", true, false},
        {R"({"sender":"pc","msg_type":"file","conversation_id":" composer_9","content":"x"})", true, false},
        {R"({"sender":"pc","msg_type":"text","conversation_id":"composer_9","content":"x"})", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fixture);
        const PushMessage message = read(c.fixture);
        EXPECT_EQ(message.isFromUser(), c.fromUser);
        EXPECT_EQ(message.canEdit(), c.canEdit);
    }
}

TEST(PushMessagePropertiesTest, FilesAndInlineImages)
{
    struct Case {
        const char *fixture;
        bool isFile;
        bool inlineImage;
    };
    // A file needs the type file and a file id. The id falls back to the message id, so a record
    // with neither is no file. The last extension decides about the inline image, and heic counts
    // here although OutgoingAttachment does not count it; has_image makes scan an image without
    // any extension.
    const Case cases[] = {
        {R"({"id":"m","msg_type":"file","file_name":"Shot.PNG"})", true, true},
        {R"({"id":"m","msg_type":"file","file_name":"photo.heic"})", true, true},
        {R"({"id":"m","msg_type":"file","file_name":"a.png.zip"})", true, false},
        {R"({"id":"m","msg_type":"file","file_name":"a."})", true, false},
        {R"({"id":"m","msg_type":"file","file_name":"png"})", true, false},
        {R"({"id":"m","msg_type":"file","file_name":"scan","has_image":true})", true, true},
        {R"({"msg_type":"file","file_name":"a.png"})", false, false},
        {R"({"id":"m","file_id":"f","file_name":"a.png"})", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fixture);
        const PushMessage message = read(c.fixture);
        EXPECT_EQ(message.isFile(), c.isFile);
        EXPECT_EQ(message.isInlineImageAttachment(), c.inlineImage);
    }
}

TEST(PushMessagePropertiesTest, KindsOfMessage)
{
    const PushMessage heartbeat = read(R"({"msg_type":"heartbeat"})");
    EXPECT_TRUE(heartbeat.isHeartbeat());
    EXPECT_TRUE(heartbeat.isEphemeralStream());
    EXPECT_FALSE(heartbeat.isStreamError());

    const PushMessage streamError = read(R"({"msg_type":"stream_error"})");
    EXPECT_TRUE(streamError.isStreamError());
    EXPECT_TRUE(streamError.isEphemeralStream());

    // Three ways lead to a status: the message type, an explicit event type, and a warning text
    // from the default sender pc, from which the reader derives the event type.
    EXPECT_TRUE(read(R"({"msg_type":"status"})").isStatus());
    EXPECT_TRUE(read(R"({"event_type":"status"})").isStatus());
    EXPECT_TRUE(read(R"({"content":"暂不支持的命令: x"})").isStatus());
    EXPECT_FALSE(read(R"({"content":"x"})").isStatus());

    EXPECT_TRUE(read(R"({"msg_type":"typing"})").isHidden());
    EXPECT_TRUE(read(R"({"content":"x"})").shouldRenderInChat());
    EXPECT_FALSE(read(R"({"msg_type":"status"})").shouldRenderInChat());

    EXPECT_EQ(read(R"({"caption":" c ","content":"x"})").displayText(), QStringLiteral("c"));
    EXPECT_EQ(read(R"({"content":" x \n"})").displayText(), QStringLiteral("x"));
}

TEST(PushMessagePropertiesTest, StreamKeyPrefersTheStreamId)
{
    struct Case {
        const char *fixture;
        const char *expected;
    };
    // The rows show the order of preference: stream id, opencode message id, conversation id, then
    // message id. The conversation id is not trimmed here, so " c " is returned with its blanks,
    // and an empty one is passed over.
    const Case cases[] = {
        {R"({"id":"m","conversation_id":"c","opencode_message_id":"o","stream_id":"s"})", "s"},
        {R"({"id":"m","conversation_id":"c","opencode_message_id":"o"})", "o"},
        {R"({"id":"m","conversation_id":" c "})", " c "},
        {R"({"id":"m","conversation_id":""})", "m"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fixture);
        EXPECT_EQ(read(c.fixture).streamKey(), QString::fromUtf8(c.expected));
    }
}

TEST(PushMessagePropertiesTest, MetadataReaders)
{
    const PushMessage message = read(R"({"metadata":{"kernel_type":" codex ","model_source":"user_api",
        "model_id":"gpt-x","reasoning_effort":" high","thumbnail_url":"https://meta/t.png"},
        "image_v2":{"thumbnail_url":"https://image/t.png"}})");
    EXPECT_EQ(message.kernelType(), QStringLiteral("codex"));
    EXPECT_EQ(message.modelSource(), QStringLiteral("user_api"));
    EXPECT_EQ(message.reasoningEffort(), QStringLiteral("high"));
    EXPECT_EQ(message.modelId(), QString()); // only "model" names the model
    // image_v2 was moved into metadata on reading, and its thumbnail goes before the one beside
    // it.
    EXPECT_EQ(message.thumbnailUrl(), QStringLiteral("https://image/t.png"));
    EXPECT_EQ(json::dump(message.imageV2().json()), QByteArray(R"({"thumbnail_url":"https://image/t.png"})"));

    const PushMessage fallback = read(R"({"metadata":{"model":" m1 ","thumbnail_url":"https://meta/t.png",
        "image_v2":{"width":3}}})");
    EXPECT_EQ(fallback.modelId(), QStringLiteral("m1"));
    // This image map has a width but no thumbnail, so the outer one is used.
    EXPECT_EQ(fallback.thumbnailUrl(), QStringLiteral("https://meta/t.png"));

    const PushMessage none = read(R"({"metadata":{"image_v2":"not an object"}})");
    EXPECT_TRUE(none.imageV2().isEmpty());
    EXPECT_EQ(none.thumbnailUrl(), QString());
    EXPECT_EQ(none.kernelType(), QString());
}

TEST(PushMessageCopyTest, CopyWithReplacesOnlyTheGivenFieldsAndDerivesNothing)
{
    // With the sender mobile, a fresh read of the new content given below would derive the command
    // capture_screen.
    const PushMessage original =
        read(R"({"id":"m1","sender":"mobile","content":"hello","stage":"plan","status":"pending","server_seq":3})");
    // Designated initialisers must follow the order in which the members are declared, so a new
    // one cannot be put in at will.
    const PushMessage copy = original.copyWith({
        .metadata = JsonObject(Json{{"k", 1}}),
        .chunkIndex = 5,
        .content = QStringLiteral("📸 截图"),
        .delta = QStringLiteral("d"),
        .isFinal = false,
        .serverSeq = 9,
        .stage = QStringLiteral("final"),
        .status = QStringLiteral("done"),
    });
    // The lambda is called at once and builds the expected message by plain assignment; comparing
    // all written fields shows that the others kept their values.
    EXPECT_EQ(written(copy), written([&] {
                  PushMessage expected = original;
                  expected.metadata = JsonObject(Json{{"k", 1}});
                  expected.chunkIndex = 5;
                  expected.content = QStringLiteral("📸 截图");
                  expected.delta = QStringLiteral("d");
                  expected.isFinal = false;
                  expected.serverSeq = 9;
                  expected.stage = QStringLiteral("final");
                  expected.status = QStringLiteral("done");
                  return expected;
              }()));
    // The command is not derived again from the new text.
    EXPECT_EQ(copy.commandName, QString());
    EXPECT_EQ(copy.eventType, QStringLiteral("chat"));

    EXPECT_EQ(original.copyWith({}), original);
}

// ---------------------------------------------------------------------------
// Identities

TEST(MessageIdentityTest, RenderIdentity)
{
    struct Case {
        const char *fixture;
        const char *expected;
    };
    // A ui_render_identity in the metadata wins, trimmed. Otherwise the text starts with the
    // render target, where hidden is replaced by chat. The stream types prefer the opencode
    // message id to the part and stream ids, and the part id to the conversation id; with none of
    // them the message id is used, which is empty in the bare case. Text messages with a client id
    // use sender, session and client id, with mobile written as user and PC as pc, while status
    // and file messages go by the message id.
    const Case cases[] = {
        {R"({"id":"m","metadata":{"ui_render_identity":"  pinned:1 "}})", "pinned:1"},
        {R"({"msg_type":"stream","stream_id":"s1","delta":"x"})", "chat:stream:s1"},
        {R"({"msg_type":"stream","stream_id":"s1","opencode_message_id":" o1 ","part_id":"p1"})", "chat:item:o1"},
        {R"({"msg_type":"stream_error","part_id":" p1 ","conversation_id":"c"})", "chat:part:p1"},
        {R"({"msg_type":"heartbeat","conversation_id":" c1 "})", "chat:stream:c1"},
        {R"({"msg_type":"stream","render_target":"activity","stream_id":"s1"})", "activity:stream:s1"},
        {R"({"msg_type":"stream","render_target":"hidden","stream_id":"s1"})", "chat:stream:s1"},
        {R"({"msg_type":"stream"})", "chat:message:"},
        {R"({"id":"m","session_id":"s1","sender":"user","client_message_id":" c1 "})", "chat:client:user:s1:c1"},
        {R"({"id":"m","session_id":"s1","sender":"mobile","client_message_id":"c1"})", "chat:client:user:s1:c1"},
        {R"({"id":"m","session_id":"s1","sender":" PC ","client_message_id":"c1"})", "chat:client:pc:s1:c1"},
        {R"({"id":"m","session_id":"s1","command_name":"run","client_message_id":"c1"})", "activity:client:pc:s1:c1"},
        {R"({"id":"m","session_id":"s1","msg_type":"status","client_message_id":"c1"})", "activity:message:m"},
        {R"({"id":"m","session_id":"s1","msg_type":"file","sender":"user","client_message_id":"c1"})",
         "chat:message:m"},
        {R"({"id":"m","session_id":"s1","client_message_id":"  "})", "chat:message:m"},
        {R"({"id":"m","msg_type":"typing"})", "chat:message:m"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fixture);
        EXPECT_EQ(messageRenderIdentity(read(c.fixture)), QString::fromUtf8(c.expected));
    }
}

// The copies with the ids local_c1 and srv9 get the same identity because, for texts, it leaves
// the message id out and writes both user and mobile as user. That is what lets two copies of one
// message be recognised as one.
TEST(MessageIdentityTest, LogicalIdentityJoinsOptimisticAndCloudCopies)
{
    struct Case {
        const char *fixture;
        const char *expected; // '|' stands for U+0000; null for none
    };
    // Files go by the file id and texts by the client message id, so c1 is ignored in the f1 case;
    // a file without a file id has already taken the message id, m9. The optimistic flag makes a
    // pc message count as the user's, but only as the JSON value true. There is no identity for
    // plain pc texts, blank sessions, texts without a client id, commands, typing or the activity
    // target.
    const Case cases[] = {
        {R"({"id":"local_c1","session_id":" s1 ","sender":"user","client_message_id":" c1 "})", "s1|user|text:c1"},
        {R"({"id":"srv9","session_id":"s1","sender":"mobile","client_message_id":"c1"})", "s1|user|text:c1"},
        {R"({"id":"m","session_id":"s1","sender":"user","msg_type":"file","file_id":" f1 ","client_message_id":"c1"})",
         "s1|user|file:f1"},
        {R"({"id":"m9","session_id":"s1","sender":"user","msg_type":"file"})", "s1|user|file:m9"},
        {R"({"id":"m9","session_id":"s1","msg_type":"file","conversation_id":"composer_1"})", "s1|user|file:m9"},
        {R"({"id":"m","session_id":"s1","msg_type":"text","client_message_id":"c1",
             "metadata":{"composer_optimistic_attachment":true}})",
         "s1|user|text:c1"},
        {R"({"id":"m","session_id":"s1","client_message_id":"c1","metadata":{"composer_optimistic_attachment":"true"}})",
         nullptr},
        {R"({"id":"m","session_id":"s1","sender":"pc","client_message_id":"c1"})", nullptr},
        {R"({"id":"m","session_id":"  ","sender":"user","client_message_id":"c1"})", nullptr},
        {R"({"id":"m","session_id":"s1","sender":"user"})", nullptr},
        {R"({"id":"m","session_id":"s1","sender":"mobile","content":"📸 截图","client_message_id":"c1"})", nullptr},
        {R"({"id":"m","session_id":"s1","sender":"user","render_target":"activity","client_message_id":"c1"})",
         nullptr},
        {R"({"id":"m","session_id":"s1","sender":"user","msg_type":"typing","client_message_id":"c1"})", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fixture);
        const std::optional<QString> identity = messageLogicalIdentity(read(c.fixture));
        if (!c.expected) {
            EXPECT_EQ(identity, std::nullopt);
            // A null expectation must not go on: nulSeparated would build a std::string from a
            // null pointer.
            continue;
        }
        ASSERT_TRUE(identity);
        EXPECT_EQ(identity->toStdString(), nulSeparated(c.expected));
    }
}

} // namespace
