/*
 * Checks how PushSession and SessionReadState are built from JSON, and how a session then derives
 * its labels, read marks and activity time. Most inputs are small JSON texts turned into sessions
 * by one helper, so parsing and derivation are tested together. Two parameterized suites hold
 * tables of input and expected output, one for lenient parsing and one for titles and binding
 * labels. The remaining tests compare whole session values, so an unintended change in another
 * compared member fails too.
 */
#include "models/push_session.h"

#include "models/session_read_state.h"

#include "support/json_fixture.h"
#include "support/text_fixture.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

// Goes through PushSession::fromJson instead of setting members, so derived state such as the
// working flag comes from the real parsing path.
PushSession session(const char *text)
{
    return PushSession::fromJson(jsonFixture(text));
}

} // namespace

TEST(PushSessionTest, ReadsEveryMemberFromItsKey)
{
    // Nearly every text value is distinct, so a member read from the wrong key shows up as a
    // mismatch. The spaces in " dn " must survive here: parsing stores display_name as received,
    // and trimming happens later, in customTitle().
    const PushSession s = session(R"({
        "id": "s1", "name": "n", "machine_name": "m", "project_name": "pn", "project_id": "pi",
        "project_path": "pp", "ide_type": "vscode", "display_name": " dn ", "description": "d",
        "conversation_project_id": "cpi", "conversation_project_name": "cpn", "archived_at": "2024-01-01T00:00:00Z",
        "binding_type": "device", "binding_device_id": "bdi", "binding_device_name": "bdn",
        "binding_project_id": "bpi", "binding_project_name": "bpn", "binding_project_path": "bpp",
        "binding_updated_at": "bua", "unread_count": 3, "read_through_seq": 9007199254740993, "latest_incoming_seq": 11,
        "agent_turn": {"turn_id": "t1", "state": "queued"}, "last_message": "hi",
        "last_msg_time": "lmt", "created_at": "ca", "last_active": "la"})");

    const QStringList texts{s.id, s.name, s.machineName, s.projectName, s.projectId, s.projectPath, s.ideType,
                            s.displayName, s.description, s.conversationProjectId, s.conversationProjectName,
                            s.archivedAt, s.bindingType, s.bindingDeviceId, s.bindingDeviceName, s.bindingProjectId,
                            s.bindingProjectName, s.bindingProjectPath, s.bindingUpdatedAt, s.lastMessage,
                            s.lastMsgTime, s.createdAt, s.lastActive};
    // Compared by position with the list above, so a new member has to be inserted at the same
    // index in both lists.
    const QStringList expected{"s1", "n", "m", "pn", "pi", "pp", "vscode", " dn ", "d", "cpi", "cpn",
                               "2024-01-01T00:00:00Z", "device", "bdi", "bdn", "bpi", "bpn", "bpp", "bua", "hi",
                               "lmt", "ca", "la"};
    EXPECT_EQ(texts, expected);
    EXPECT_EQ(s.unreadCount, 3);
    // This value is 2^53 + 1, which a double cannot represent. Reading the mark through a
    // floating-point number would round it to 9007199254740992 and fail here.
    EXPECT_EQ(s.readThroughSeq, 9007199254740993);
    EXPECT_EQ(s.latestIncomingSeq, 11);
    // ASSERT ends the test when the turn is absent, so the next line does not dereference an empty
    // optional.
    ASSERT_TRUE(s.agentTurn);
    EXPECT_EQ(s.agentTurn->turnId, QStringLiteral("t1"));
    // The JSON has no typing_state, so the flag comes from the turn alone: a queued turn already
    // counts as working.
    EXPECT_TRUE(s.working);
    EXPECT_TRUE(s.isArchived());
}

// One row of the parsing table: json is the input, and the members after it are the values
// expected from the parsed session. The name serves for failure output and is not asserted on.
struct ReaderCase {
    const char *name;
    const char *json;
    const char *id;
    qint64 unreadCount;
    bool working;
    bool hasTurn;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// ReaderCase. Without it, a failing case would be shown as raw bytes instead of its name.
void PrintTo(const ReaderCase &c, std::ostream *out)
{
    *out << c.name;
}

class PushSessionReader : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(PushSessionReader, IsLenientAboutTypesAndDerivesTheWorkingFlag)
{
    const ReaderCase &c = GetParam();
    const PushSession s = session(c.json);
    EXPECT_EQ(s.id, q(c.id));
    EXPECT_EQ(s.unreadCount, c.unreadCount);
    EXPECT_EQ(s.working, c.working);
    // Checked apart from the working flag because the two can differ: an idle turn is kept while
    // the typing hint sets working, and a turn given as plain text is dropped altogether.
    EXPECT_EQ(s.agentTurn.has_value(), c.hasTurn);
}

// Wrong types fall back to a default instead of failing. A count of "7" is read as 7, while "many"
// and 2.5 both give 0, so a fraction is not rounded or cut to 2. For the working flag, a
// typing_state of boolean true wins over an idle turn; false, a missing hint or the text "true"
// leaves the decision to the turn.
INSTANTIATE_TEST_SUITE_P(Cases, PushSessionReader, ::testing::Values(
    ReaderCase{"numeric id and count as text", R"({"id": 42, "unread_count": "7"})", "42", 7, false, false},
    ReaderCase{"count that is not a number", R"({"id": "a", "unread_count": "many"})", "a", 0, false, false},
    ReaderCase{"fractional count", R"({"unread_count": 2.5})", "", 0, false, false},
    ReaderCase{"null id", R"({"id": null})", "", 0, false, false},
    ReaderCase{"id is not trimmed", R"({"id": " s "})", " s ", 0, false, false},
    ReaderCase{"typing hint beats an idle turn", R"({"typing_state": true, "agent_turn": {"working": false}})", "", 0, true, true},
    ReaderCase{"typing hint as text is not a flag", R"({"typing_state": "true"})", "", 0, false, false},
    ReaderCase{"no hint and no turn", R"({})", "", 0, false, false},
    ReaderCase{"running turn", R"({"agent_turn": {"state": "running"}})", "", 0, true, true},
    ReaderCase{"turn that is not an object", R"({"agent_turn": "running"})", "", 0, false, false},
    ReaderCase{"false typing hint falls back to the turn", R"({"typing_state": false, "agent_turn": {"working": true}})", "", 0, true, true}));

// One row of the label table: json is the input and the later members are the expected results. An
// empty boundFolderPath also means that hasBoundFolder() must be false.
struct LabelCase {
    const char *name;
    const char *json;
    const char *bindingType;
    const char *boundFolderPath;
    const char *boundFolderName;
    const char *chatHeaderLabel;
    const char *bindingLabel;
    const char *customTitle;
    const char *title;
};

void PrintTo(const LabelCase &c, std::ostream *out)
{
    *out << c.name;
}

class PushSessionLabels : public ::testing::TestWithParam<LabelCase> {};

TEST_P(PushSessionLabels, DeriveTitleAndBindingTexts)
{
    const LabelCase &c = GetParam();
    const PushSession s = session(c.json);
    EXPECT_EQ(s.normalizedBindingType(), q(c.bindingType));
    EXPECT_EQ(s.boundFolderPath(), q(c.boundFolderPath));
    // Derived from the expected path, so the table needs no separate column that could contradict
    // it.
    EXPECT_EQ(s.hasBoundFolder(), !QByteArray(c.boundFolderPath).isEmpty());
    EXPECT_EQ(s.boundFolderName(), q(c.boundFolderName));
    EXPECT_EQ(s.chatHeaderLabel(), q(c.chatHeaderLabel));
    EXPECT_EQ(s.bindingLabel(), q(c.bindingLabel));
    EXPECT_EQ(s.customTitle(), q(c.customTitle));
    EXPECT_EQ(s.title(), q(c.title));
}

// The title takes the first non-empty of custom title, chat header label and id, and ends at the
// placeholder 新会话. A name equal to the placeholder after trimming does not count as custom. With
// no binding_type, a folder path implies local_project, whereas an explicit "none" or an unknown
// type stays as it is and yields no labels. For example, " C:/Users/me/proj/ " is trimmed, its
// last segment gives "proj", and that becomes the header and the title, with "项目 · proj" as
// binding label.
INSTANTIATE_TEST_SUITE_P(Cases, PushSessionLabels, ::testing::Values(
    LabelCase{"placeholder name falls back to the id",
              R"({"id": "s1", "display_name": "  ", "name": "新会话"})",
              "none", "", "", "", "", "", "s1"},
    LabelCase{"nothing at all gives the placeholder",
              R"({"id": "", "display_name": "  ", "name": "新会话"})",
              "none", "", "", "", "", "", "新会话"},
    LabelCase{"trimmed name equal to the placeholder",
              R"({"id": "s1", "name": " 新会话 "})",
              "none", "", "", "", "", "", "s1"},
    LabelCase{"display name wins and is trimmed",
              R"({"id": "s1", "display_name": " Mine ", "name": "Other"})",
              "none", "", "", "", "", "Mine", "Mine"},
    LabelCase{"blank display name falls back to the name",
              R"({"id": "s1", "display_name": " ", "name": " Named "})",
              "none", "", "", "", "", "Named", "Named"},
    LabelCase{"forward-slash Windows folder without a binding type",
              R"({"id": "s1", "project_path": " C:/Users/me/proj/ "})",
              "local_project", "C:/Users/me/proj/", "proj", "proj", "项目 · proj", "", "proj"},
    LabelCase{"bound folder path wins over the project path",
              R"({"id": "s1", "binding_project_path": "D:\\work\\app", "project_path": "C:/other"})",
              "local_project", "D:\\work\\app", "app", "app", "项目 · app", "", "app"},
    LabelCase{"blank bound path falls back for the path but not for the name",
              R"({"id": "s1", "binding_project_path": "  ", "project_path": "C:/other"})",
              "local_project", "C:/other", "", "", "项目", "", "s1"},
    LabelCase{"binding project name beats project name and path",
              R"({"id": "s1", "binding_project_name": "Bound", "project_name": "Proj", "project_path": "C:/x"})",
              "local_project", "C:/x", "Bound", "Bound", "项目 · Bound", "", "Bound"},
    LabelCase{"path of slashes only keeps the converted path",
              R"({"id": "s1", "project_path": "//"})",
              "local_project", "//", "\\\\", "\\\\", "项目 · \\\\", "", "\\\\"},
    LabelCase{"local project without a folder",
              R"({"id": "s1", "binding_type": "local_project"})",
              "local_project", "", "", "", "项目", "", "s1"},
    LabelCase{"local device has a header but no binding label",
              R"({"id": "s1", "binding_type": "local_device", "machine_name": " Desk "})",
              "local_device", "", "", "Desk", "", "", "Desk"},
    LabelCase{"device binding type is normalized",
              R"({"id": "s1", "binding_type": " Device ", "binding_device_name": "Laptop", "machine_name": "Desk"})",
              "device", "", "", "Laptop", "电脑 · Laptop", "", "Laptop"},
    LabelCase{"device label keeps the stored name untrimmed",
              R"({"id": "s1", "binding_type": "device", "machine_name": " Desk "})",
              "device", "", "", "Desk", "电脑 ·  Desk ", "", "Desk"},
    LabelCase{"device without names",
              R"({"id": "s1", "binding_type": "device"})",
              "device", "", "", "", "电脑", "", "s1"},
    LabelCase{"cloud project with a name",
              R"({"id": "s1", "binding_type": "cloud_project", "binding_project_name": "repo"})",
              "cloud_project", "", "repo", "云开发", "云开发 · repo", "", "云开发"},
    LabelCase{"cloud project without a name",
              R"({"id": "s1", "binding_type": "cloud_project"})",
              "cloud_project", "", "", "云开发", "云开发", "", "云开发"},
    LabelCase{"unknown binding type has no labels even with a folder",
              R"({"id": "s1", "binding_type": "weird", "project_path": "C:/p"})",
              "weird", "C:/p", "p", "", "", "", "s1"},
    LabelCase{"explicit none with a folder",
              R"({"id": "s1", "binding_type": "none", "project_path": "C:/p"})",
              "none", "C:/p", "p", "", "", "", "s1"}));

// A time of blanks or null means not archived, so testing the stored text for emptiness would not
// be enough: "  " has to be treated as blank too.
TEST(PushSessionTest, ArchivedOnlyWithANonBlankTime)
{
    EXPECT_FALSE(session(R"({"archived_at": "  "})").isArchived());
    EXPECT_FALSE(session(R"({"archived_at": null})").isArchived());
    EXPECT_TRUE(session(R"({"archived_at": "2024-01-01T00:00:00Z"})").isArchived());
}

TEST(PushSessionTest, CopyWithReplacesOnlyTheGivenMembers)
{
    const PushSession original = session(R"({"id": "s1", "name": "n", "display_name": "old", "unread_count": 4,
        "read_through_seq": 2, "typing_state": true, "last_msg_time": "t", "last_active": "a", "project_path": "p"})");

    // An empty string and a zero are real replacements: displayName is cleared and unreadCount
    // becomes 0, while members left out keep their value. Designated initializers must follow the
    // declaration order of the members, so reordering that struct breaks this call.
    const PushSession copy = original.copyWith({.displayName = QString(), .lastActive = QStringLiteral("b"),
                                                .projectPath = QStringLiteral("q"), .unreadCount = 0});
    // Starting from the whole original makes the comparison cover the untouched members as well,
    // among them the working flag set by typing_state.
    PushSession expected = original;
    expected.displayName.clear();
    expected.lastActive = QStringLiteral("b");
    expected.projectPath = QStringLiteral("q");
    expected.unreadCount = 0;
    EXPECT_EQ(copy, expected);
    EXPECT_EQ(original.copyWith({}), original);
}

// An empty throughSeq means no explicit mark was passed, in which case the latest incoming number
// is the target.
struct MarkReadCase {
    qint64 readThroughSeq;
    qint64 latestIncomingSeq;
    std::optional<qint64> throughSeq;
    qint64 expectedReadThroughSeq;
};

TEST(PushSessionTest, MarkReadLocallyClearsUnreadAndNeverLowersTheMark)
{
    // The new mark is the larger of the held mark and the target. With 3 held and 10 incoming, no
    // argument gives 10 and an argument of 5 gives 5; with 8 held, an argument of 5 leaves 8.
    const MarkReadCase cases[] = {
        {12, 10, std::nullopt, 12},
        {3, 10, std::nullopt, 10},
        {3, 10, 5, 5},
        {8, 10, 5, 8},
    };
    for (const MarkReadCase &c : cases) {
        PushSession s;
        s.unreadCount = 6;
        s.readThroughSeq = c.readThroughSeq;
        s.latestIncomingSeq = c.latestIncomingSeq;
        const PushSession read = s.markReadLocally(c.throughSeq);
        // The count drops to zero even when the mark stops at 5 or 8, short of the latest incoming
        // 10.
        EXPECT_EQ(read.unreadCount, 0);
        EXPECT_EQ(read.readThroughSeq, c.expectedReadThroughSeq) << c.readThroughSeq << " " << c.latestIncomingSeq;
        EXPECT_EQ(read.latestIncomingSeq, c.latestIncomingSeq);
    }
}

TEST(PushSessionTest, ApplyReadStateIgnoresOtherSessionsAndOlderMarks)
{
    const PushSession held = session(R"({"id": "s1", "unread_count": 5, "read_through_seq": 10, "latest_incoming_seq": 15})");

    // Each of these must leave the session entirely unchanged. The first has a mark of 9 against
    // the held 10, so its higher latest_incoming_seq of 20 is dropped as well. The third shows
    // that ids are matched case-sensitively.
    const char *ignored[] = {
        R"({"session_id": "s1", "read_through_seq": 9, "latest_incoming_seq": 20, "unread_count": 0})",
        R"({"session_id": "s2", "read_through_seq": 30, "latest_incoming_seq": 30, "unread_count": 0})",
        R"({"session_id": "S1", "read_through_seq": 30, "latest_incoming_seq": 30, "unread_count": 0})",
    };
    for (const char *text : ignored)
        EXPECT_EQ(held.applyReadState(SessionReadState::fromJson(jsonFixture(text))), held) << text;

    // The padded " s1 " still matches because SessionReadState trims the id while parsing. The
    // mark moves to 12 and the unread count is taken over, but the latest incoming number stays at
    // 15 because 11 would lower it.
    const PushSession newer = held.applyReadState(SessionReadState::fromJson(
        jsonFixture(R"({"session_id": " s1 ", "read_through_seq": 12, "latest_incoming_seq": 11, "unread_count": 3})")));
    EXPECT_EQ(newer.readThroughSeq, 12);
    EXPECT_EQ(newer.unreadCount, 3);
    EXPECT_EQ(newer.latestIncomingSeq, 15);

    // An equal mark is not older: the cloud's unread count is taken.
    const PushSession same = held.applyReadState(SessionReadState::fromJson(
        jsonFixture(R"({"session_id": "s1", "read_through_seq": 10, "latest_incoming_seq": 18, "unread_count": 8})")));
    EXPECT_EQ(same.unreadCount, 8);
    EXPECT_EQ(same.latestIncomingSeq, 18);
}

TEST(SessionReadStateTest, ReadsMarksLeniently)
{
    const SessionReadState state = SessionReadState::fromJson(
        jsonFixture(R"({"session_id": " s1 ", "read_through_seq": "12", "latest_incoming_seq": 20.0, "unread_count": "x", "extra": 1})"));
    // Numeric text and 20.0 are accepted as whole numbers, "x" becomes 0 and the unknown key is
    // ignored. The extra parentheses keep the preprocessor from splitting the braced list at its
    // commas.
    EXPECT_EQ(state, (SessionReadState{QStringLiteral("s1"), 12, 20, 0}));
    EXPECT_EQ(SessionReadState::fromJson(jsonFixture(R"({"session_id": 7})")).sessionId, QStringLiteral("7"));
}

TEST(PushSessionActivityTest, NewestFirstAndSessionsWithoutTimesLast)
{
    // The message time takes precedence over last_active, even when last_active is later, as in
    // "msg". An empty message time falls back to last_active, but unparsable text such as "soon"
    // does not, so "garbage" ends up without a time. The "offset" entry is 07:30 in UTC, which
    // puts it ahead of "msg" at 07:00 although its text shows 09:30.
    const QList<PushSession> sessions{
        session(R"({"id": "none"})"),
        session(R"({"id": "msg", "last_msg_time": "2024-05-06T07:00:00Z", "last_active": "2024-05-09T00:00:00Z"})"),
        session(R"({"id": "garbage", "last_msg_time": "soon", "last_active": "2024-05-09T00:00:00Z"})"),
        session(R"({"id": "active", "last_msg_time": "", "last_active": "2024-05-07T00:00:00Z"})"),
        session(R"({"id": "offset", "last_msg_time": "2024-05-06T09:30:00+02:00"})"),
    };

    QStringList order;
    for (const PushSession &s : sortPushSessions(sessions))
        order.push_back(s.id);
    // Equal times keep their order; unparsable text counts as no time at all.
    EXPECT_EQ(order, (QStringList{"active", "offset", "msg", "none", "garbage"}));

    const DateTime epoch = DateTime::fromMicrosecondsSinceEpoch(0, false);
    // A session without times reports the epoch, the same value an empty list gives below.
    EXPECT_EQ(pushSessionActivityTime(sessions[0]), epoch);
    EXPECT_EQ(pushSessionActivityTime(sessions[1]), DateTime::parse(QStringLiteral("2024-05-06T07:00:00Z"))->toLocal());
    EXPECT_FALSE(pushSessionActivityTime(sessions[1]).isUtc());
    // The result is 7 May, not 9 May, because neither session with that later last_active uses it.
    EXPECT_EQ(newestPushSessionActivityTime(sessions), DateTime::parse(QStringLiteral("2024-05-07T00:00:00Z"))->toLocal());
    // The epoch is the answer for an empty list, but it must not act as a lower bound: a list
    // holding just a 1960 session has to return 1960, which a maximum search seeded with the epoch
    // would miss.
    EXPECT_EQ(newestPushSessionActivityTime({}), epoch);
    // Before the epoch is still a time of its own.
    EXPECT_EQ(newestPushSessionActivityTime({session(R"({"last_active": "1960-01-01T00:00:00Z"})")}),
              DateTime::parse(QStringLiteral("1960-01-01T00:00:00Z"))->toLocal());
}
