/*
 * Checks how the end of a turn is read back from a session's JSONL transcript. Small builders make
 * single assistant, user and tool result lines, which the tests write under a temporary projects
 * folder before they call readEndedTurnFromTranscript. The reader gets a session id, the turn's
 * start and the root folder, and returns the final text, or std::nullopt while no end can be
 * shown. The tests cover which line counts as the end, which ids and paths lead to no result, and
 * how a file longer than the tail is cut.
 */
#include "agent_kernel/claude/claude_transcript.h"

#include "core/date_time.h"

#include "support/event_loop.h"
#include "support/temp_dir.h"

#include <QtCore/QFile>

#include <gtest/gtest.h>

namespace {

// Lines stamped before this moment belong to an earlier turn and cannot end this one.
const DateTime kClaudeTurnStart = *DateTime::parse(QStringLiteral("2026-01-01T00:00:00Z"));

// A null stopReason is written as JSON null. The text goes in unescaped, so it must not contain
// quotes or backslashes. The tool_use block after it shows that only text blocks make up the
// result.
QByteArray claudeAssistantLine(const char *stamp, const QByteArray &text, const char *stopReason)
{
    return QByteArray(R"({"timestamp":")") + stamp + R"(","type":"assistant","message":{"stop_reason":)"
           + (stopReason ? QByteArray("\"") + stopReason + "\"" : QByteArray("null"))
           + R"(,"content":[{"type":"text","text":")" + text + R"("},{"type":"tool_use","name":"Bash"}]}})";
}

QByteArray claudeUserLine(const char *stamp, const char *text)
{
    return QByteArray(R"({"timestamp":")") + stamp + R"(","type":"user","message":{"content":")" + text + R"("}})";
}

// Has the type "user" like a prompt, but its content is a tool_result block. The reader must tell
// the two apart: a prompt after the end reopens the turn, a tool result does not.
QByteArray claudeToolResultLine(const char *stamp)
{
    return QByteArray(R"({"timestamp":")") + stamp
           + R"(","type":"user","message":{"content":[{"type":"tool_result","content":"ok"}]}})";
}

struct ClaudeTranscriptCase {
    const char *name;
    QList<QByteArray> lines;
    std::optional<QString> expected;
};

} // namespace

TEST(ClaudeTranscriptTest, TheEndOfTheTurnIsTheLastFinalAssistantTextFollowedOnlyByToolResults)
{
    // "not json" and "[1]" are skipped and do not hide the end before them. In the "plain content"
    // row 01:00:00+01:00 is 00:00:00Z, exactly the turn's start, so the offset is applied and a
    // line at the start itself still counts.
    const ClaudeTranscriptCase cases[] = {
        {"an end followed by tool results",
         {claudeUserLine("2026-01-01T00:00:01Z", "do it"), claudeAssistantLine("2026-01-01T00:00:02Z", "done", "end_turn"),
          claudeToolResultLine("2026-01-01T00:00:03Z"), "not json", "[1]"},
         QStringLiteral("done")},
        {"a new prompt after the end", {claudeAssistantLine("2026-01-01T00:00:02Z", "done", "end_turn"), claudeUserLine("2026-01-01T00:00:03Z", "more")},
         std::nullopt},
        {"an assistant going on with a tool",
         {claudeAssistantLine("2026-01-01T00:00:02Z", "done", "end_turn"), claudeAssistantLine("2026-01-01T00:00:03Z", "", "tool_use")},
         std::nullopt},
        {"an earlier turn's end", {claudeAssistantLine("2025-12-31T23:59:59Z", "old", "end_turn"), claudeUserLine("2026-01-01T00:00:01Z", "")},
         std::nullopt},
        {"an earlier turn's end alone", {claudeAssistantLine("2025-12-31T23:59:59Z", "old", "end_turn")}, std::nullopt},
        {"an API error without a stop reason",
         {claudeAssistantLine("2026-01-01T00:00:02Z", "  API Error: 529 Overloaded", nullptr)},
         QStringLiteral("  API Error: 529 Overloaded")},
        {"plain content",
         {R"({"timestamp":"2026-01-01T01:00:00+01:00","type":"assistant","message":{"stop_reason":"end_turn","content":"plain"}})"},
         QStringLiteral("plain")},
        {"a time stamp that does not parse", {claudeAssistantLine("yesterday", "x", "end_turn")}, std::nullopt},
    };
    for (const ClaudeTranscriptCase &row : cases) {
        TempDir folder;
        // A second project folder with another file: the transcript has to be found by its session
        // id, whichever folder holds it.
        folder.write(QStringLiteral("projects/other/unrelated.jsonl"), "{}");
        folder.write(QStringLiteral("projects/p/acp-1.jsonl"), row.lines.join('\n') + '\n');
        EXPECT_EQ(waitForTask(claude_kernel::readEndedTurnFromTranscript(QStringLiteral("acp-1"), kClaudeTurnStart,
                                                                         folder.filePath(QStringLiteral("projects")))),
                  row.expected)
            << row.name;
    }
}

TEST(ClaudeTranscriptTest, NothingIsReadForAnUnsafeSessionIdOrAMissingFile)
{
    TempDir folder;
    const QByteArray ended = claudeAssistantLine("2026-01-01T00:00:02Z", "escaped", "end_turn");
    // Creates the folder "p", without which a path through "p/.." would lead nowhere and the test
    // would prove nothing.
    folder.write(QStringLiteral("projects/p/x.txt"), "");
    // Where "p/../escape.jsonl" leads.
    folder.write(QStringLiteral("projects/escape.jsonl"), ended);
    folder.write(QStringLiteral("outside.jsonl"), ended);
    const QString root = folder.filePath(QStringLiteral("projects"));
    // From "projects/p", "../escape" leads to projects/escape.jsonl and "../../outside" to
    // outside.jsonl. Both hold a valid end of this turn, so following either id would return
    // "escaped".
    for (const char *id : {"../escape", "../../outside", "missing", ""})
        EXPECT_EQ(waitForTask(claude_kernel::readEndedTurnFromTranscript(QString::fromUtf8(id), kClaudeTurnStart, root)),
                  std::nullopt)
            << id;
    EXPECT_EQ(waitForTask(claude_kernel::readEndedTurnFromTranscript(QStringLiteral("acp-1"), kClaudeTurnStart,
                                                                     folder.filePath(QStringLiteral("none")))),
              std::nullopt);
}

TEST(ClaudeTranscriptTest, ALargeTranscriptIsReadFromItsLastFourMebibytesWithoutTheCutLine)
{
    constexpr qsizetype kTail = qsizetype(4) * 1024 * 1024;
    TempDir folder;
    const QString root = folder.filePath(QStringLiteral("projects"));
    // The line alone is longer than the tail, so the tail begins inside it whatever follows.
    const QByteArray padding = QByteArray(R"({"pad":")") + QByteArray(kTail, 'p') + "\"}\n";

    // The last lines are read although the file is larger than the tail.
    folder.write(QStringLiteral("projects/p/acp-1.jsonl"),
                 padding + claudeAssistantLine("2026-01-01T00:00:02Z", "tail", "end_turn") + '\n');
    EXPECT_EQ(waitForTask(claude_kernel::readEndedTurnFromTranscript(QStringLiteral("acp-1"), kClaudeTurnStart, root)),
              std::optional(QStringLiteral("tail")));

    // The tail begins exactly at a JSON object inside a line: that cut line
    // is not parsed, although its remainder would read as the turn's end.
    QByteArray cut = claudeAssistantLine("2026-01-01T00:00:02Z", "cut", "end_turn");
    cut = claudeAssistantLine("2026-01-01T00:00:02Z", "cut" + QByteArray(kTail - cut.size() - 1, 'c'), "end_turn");
    ASSERT_EQ(cut.size() + 1, kTail);
    // "garbage " puts eight bytes in front of the object on the same line. Dropping the cut line
    // therefore leaves nothing to read.
    folder.write(QStringLiteral("projects/p/acp-2.jsonl"), padding + "garbage " + cut + '\n');
    EXPECT_EQ(waitForTask(claude_kernel::readEndedTurnFromTranscript(QStringLiteral("acp-2"), kClaudeTurnStart, root)),
              std::nullopt);
}
