/*
 * Checks how the message thread decides what to show and where a link leads, and then how Markdown
 * is set into a text document. The first half consists of tables of cases: a message goes in and
 * its kind or activity label comes out, or a link goes in and its route comes out. The second half
 * builds real documents and reads back fonts, anchors, copied text and, for formulas, the painted
 * pixels. Formulas are typeset asynchronously, so the pixel test has to lay out, wait and then
 * draw.
 */
#include "screens/thread/message_block.h"

#include "models/push_message.h"

#include <gtest/gtest.h>

namespace {

// Fills in what the decisions do not turn on with fixed values, so a case names only the type, the
// sender, the target and, for streams, whether the message is final.
PushMessage blockTestMessage(const char *msgType, const char *sender, const char *renderTarget, bool isFinal = true)
{
    PushMessage message;
    message.id = QStringLiteral("m1");
    message.sessionId = QStringLiteral("s1");
    message.content = QStringLiteral("text");
    message.msgType = QString::fromUtf8(msgType);
    message.sender = QString::fromUtf8(sender);
    message.renderTarget = QString::fromUtf8(renderTarget);
    message.isFinal = isFinal;
    return message;
}

struct KindCase {
    const char *name;
    PushMessage message;
    ThreadItemKind expected;
};

// GoogleTest finds this by argument lookup and prints the case's name in a failure; without it the
// value would be printed as raw bytes.
void PrintTo(const KindCase &row, std::ostream *out)
{
    *out << row.name;
}

class ThreadItemKinds : public ::testing::TestWithParam<KindCase> {};

// The rules overlap, so their order counts. "a.png" alone is an inline image, but with the
// activity target it is an activity; a stream from the user is user text even when not final,
// while the same stream from "pc" is a delta.
TEST_P(ThreadItemKinds, FirstMatchDecides)
{
    EXPECT_EQ(threadItemKindOf(GetParam().message), GetParam().expected);
}

// The defaults give an ordinary file from the agent's side in the chat, so the file name alone
// decides between an inline image and a plain file.
PushMessage fileMessage(const char *name, const char *sender = "pc", const char *renderTarget = "chat")
{
    PushMessage message = blockTestMessage("file", sender, renderTarget);
    message.fileId = QStringLiteral("f1");
    message.fileName = QString::fromUtf8(name);
    return message;
}

INSTANTIATE_TEST_SUITE_P(Cases, ThreadItemKinds, ::testing::Values(
    KindCase{"activity_target_wins", fileMessage("a.png", "pc", "activity"), ThreadItemKind::activity},
    KindCase{"inline_image", fileMessage("a.png"), ThreadItemKind::inlineImage},
    KindCase{"other_file", fileMessage("a.zip", "mobile"), ThreadItemKind::file},
    KindCase{"user_text", blockTestMessage("text", "mobile", "chat"), ThreadItemKind::userText},
    KindCase{"user_stream_is_user", blockTestMessage("stream", "user", "chat", false), ThreadItemKind::userText},
    KindCase{"agent_stream_delta", blockTestMessage("stream", "pc", "chat", false), ThreadItemKind::streamDelta},
    KindCase{"final_stream_is_markdown", blockTestMessage("stream", "pc", "chat", true), ThreadItemKind::markdownReply},
    KindCase{"agent_reply", blockTestMessage("text", "pc", "chat"), ThreadItemKind::markdownReply}),
    [](const auto &info) { return std::string(info.param.name); });

struct LabelCase {
    const char *stage;
    const char *msgType;
    const char *label;
    bool error;
};

class ActivityLabels : public ::testing::TestWithParam<LabelCase> {};

// The label and the error flag are decided separately. The stage "commentary" with the type
// "stream_error" keeps its own label but is an error, while "tool_failed" is an error with a plain
// "text" type.
TEST_P(ActivityLabels, ChosenByTheTrimmedStage)
{
    PushMessage message = blockTestMessage(GetParam().msgType, "pc", "activity");
    message.stage = QString::fromUtf8(GetParam().stage);
    EXPECT_EQ(activityLabelKey(message), QString::fromUtf8(GetParam().label));
    EXPECT_EQ(isActivityError(message), GetParam().error);
}

// " reasoning " has spaces to show that the stage is trimmed before it is looked up. An unknown
// stage falls back on the type: "something_new" is labelled as an error for "stream_error" and as
// an activity for "text".
INSTANTIATE_TEST_SUITE_P(Cases, ActivityLabels, ::testing::Values(
    LabelCase{"commentary", "text", "进度", false},
    LabelCase{" reasoning ", "text", "思考", false},
    LabelCase{"command_output", "text", "命令输出", false},
    LabelCase{"tool_started", "text", "调用工具", false},
    LabelCase{"tool_progress", "text", "工具运行中", false},
    LabelCase{"tool_completed", "text", "工具完成", false},
    LabelCase{"tool_failed", "text", "工具失败", true},
    LabelCase{"patch_failed", "text", "错误", true},
    LabelCase{"error", "text", "错误", true},
    LabelCase{"commentary", "stream_error", "进度", true},
    LabelCase{"something_new", "stream_error", "错误", true},
    LabelCase{"something_new", "text", "活动", false}));

// The base that the link tests pass in; a link counts as a cloud file only if its host matches
// this one.
const QUrl kApiBase(QStringLiteral("https://api.tovira.test"));

struct FileLinkCase {
    const char *name;
    const char *text;
    const char *expected;  // empty: none
};

void PrintTo(const FileLinkCase &row, std::ostream *out)
{
    *out << row.name;
}

class FileLinkHref : public ::testing::TestWithParam<FileLinkCase> {};

TEST_P(FileLinkHref, FindsTheFirstFileTarget)
{
    // No link found and an empty expectation both become an empty string here, so one comparison
    // covers both outcomes.
    const auto href = MessageBlock::fileLinkHref(QString::fromUtf8(GetParam().text), kApiBase);
    EXPECT_EQ(href ? href->toString() : QString(), QString::fromUtf8(GetParam().expected));
}

// Web links are passed over, not taken as the answer: in the first case the search goes on past
// the site to the file link. On the API host a path without a file id does not count, and neither
// does an ftp link.
INSTANTIATE_TEST_SUITE_P(Cases, FileLinkHref, ::testing::Values(
    FileLinkCase{"web_then_file", "[site](https://example.com) and [out](file:///tmp/out.txt)", "file:///tmp/out.txt"},
    FileLinkCase{"only_web_links", "[a](https://example.com) [b](mailto:x@y.z)", ""},
    FileLinkCase{"cloud_file", "[r](https://api.tovira.test/v1/files/abc?session_id=s2)",
                 "https://api.tovira.test/v1/files/abc?session_id=s2"},
    FileLinkCase{"cloud_host_without_file_id", "[r](https://api.tovira.test/v1/files)", ""},
    FileLinkCase{"other_scheme_on_api_host", "[r](ftp://api.tovira.test/files/abc)", ""}),
    [](const auto &info) { return std::string(info.param.name); });

struct RouteCase {
    const char *name;
    const char *text;
    const char *target;
    ThreadLinkRoute::Kind kind;
    const char *detail;  // local path, or file id|session|name
};

void PrintTo(const RouteCase &row, std::ostream *out)
{
    *out << row.name;
}

class ThreadLinkRouting : public ::testing::TestWithParam<RouteCase> {};

// Only the fields that belong to the route's kind are put into `detail`. External and ignored
// routes leave it empty, which is what their rows expect.
TEST_P(ThreadLinkRouting, SendsEachLinkItsOneWay)
{
    // "s1" is the session the message belongs to. It is used for a cloud file unless the link
    // names another one, as "?session_id=s7" does.
    const ThreadLinkRoute route = MessageBlock::routeLink(QString::fromUtf8(GetParam().text),
                                                          QString::fromUtf8(GetParam().target), QStringLiteral("s1"), kApiBase);
    EXPECT_EQ(route.kind, GetParam().kind);
    QString detail;
    if (route.kind == ThreadLinkRoute::Kind::localFile)
        detail = route.localPath;
    else if (route.kind == ThreadLinkRoute::Kind::cloudFile)
        detail = route.fileId + QLatin1Char('|') + route.sessionId + QLatin1Char('|') + route.fileName;
    EXPECT_EQ(detail, QString::fromUtf8(GetParam().detail));
}

INSTANTIATE_TEST_SUITE_P(Cases, ThreadLinkRouting, ::testing::Values(
    RouteCase{"https_to_launcher", "x", " https://example.com/a ", ThreadLinkRoute::Kind::external, ""},
    RouteCase{"mailto_to_launcher", "x", "mailto:a@b.c", ThreadLinkRoute::Kind::external, ""},
    RouteCase{"javascript_ignored", "x", "javascript:alert(1)", ThreadLinkRoute::Kind::ignored, ""},
    RouteCase{"custom_scheme_ignored", "x", "ms-settings:privacy", ThreadLinkRoute::Kind::ignored, ""},
    RouteCase{"blank_ignored", "x", "   ", ThreadLinkRoute::Kind::ignored, ""},
    RouteCase{"local_file", "x", "file:///tmp/report.txt", ThreadLinkRoute::Kind::localFile, "/tmp/report.txt"},
    RouteCase{"cloud_file_own_session", "报告", "https://api.tovira.test/v1/files/f9",
              ThreadLinkRoute::Kind::cloudFile, "f9|s1|报告"},
    // The one file-name rule: the label's file-type word becomes the
    // extension.
    RouteCase{"cloud_file_named_by_its_label", "打开 季度报告 PDF", "https://api.tovira.test/files/f9",
              ThreadLinkRoute::Kind::cloudFile, "f9|s1|季度报告 PDF.pdf"},
    RouteCase{"cloud_file_link_session", "x", "https://api.tovira.test/files/f9/report.pdf?session_id=s7",
              ThreadLinkRoute::Kind::cloudFile, "f9|s7|report.pdf"},
    // The host decides, whatever the scheme.
    RouteCase{"cloud_host_plain_http", "x", "http://api.tovira.test/files/f9", ThreadLinkRoute::Kind::cloudFile, "f9|s1|x"},
    RouteCase{"other_host_files_path", "x", "https://cdn.example/files/f9", ThreadLinkRoute::Kind::external, ""}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace

#include "markdown/chat_markdown.h"
#include "markdown/math_typesetter.h"
#include "screens/thread/tovira_rich_markdown.h"
#include "support/event_loop.h"
#include "theme/tovira_desktop_theme.h"

#include <QtGui/QAbstractTextDocumentLayout>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtGui/QTextBlock>
#include <QtGui/QTextLayout>
#include <QtGui/QTextDocument>
#include <QtGui/QTextFrame>
#include <QtGui/QTextTable>

namespace {

// The character format of the first fragment holding `text`.
std::optional<QTextCharFormat> richFormatOf(const QTextDocument &document, const QString &text)
{
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            // The text has to lie within a single fragment. A probe that runs across a change of
            // format is not found, so the cases use words of one style.
            if (it.fragment().text().contains(text))
                return it.fragment().charFormat();
        }
    }
    return std::nullopt;
}

// `probe` is a piece of the rendered text, not of the source, so it has no Markdown marks: "firm"
// for "**firm**".
struct RichStyleCase {
    const char *name;
    const char *markdown;
    const char *probe;
    int pixelSize;
    bool bold;
    bool monospace;
};

void PrintTo(const RichStyleCase &row, std::ostream *out)
{
    *out << row.name;
}

class ToviraRichMarkdownStyles : public ::testing::TestWithParam<RichStyleCase> {};

TEST_P(ToviraRichMarkdownStyles, SetsEachElementInTheChatTypography)
{
    const ToviraRichMarkdownStyle style = ToviraRichMarkdownStyle::fromTheme(ToviraDesktopTheme::light());
    QTextDocument document;
    // The null stands for the formula builder; formulas then fall back to their source text.
    buildToviraRichMarkdown(document, *parseChatMarkdown(QString::fromUtf8(GetParam().markdown)), style, nullptr);
    const auto format = richFormatOf(document, QString::fromUtf8(GetParam().probe));
    // Prints the whole document when the probe is missing, which shows what the Markdown turned
    // into.
    ASSERT_TRUE(format) << document.toPlainText().toStdString();
    const QFont font = format->font();
    EXPECT_EQ(font.pixelSize(), GetParam().pixelSize);
    EXPECT_EQ(font.bold(), GetParam().bold);
    // Only the first family is compared, as the rest of the list are fallbacks.
    EXPECT_EQ(font.families().value(0), GetParam().monospace ? style.codeFamilies.value(0) : style.chatFamilies.value(0));
}

// Heading sizes come down to the text size: 22, 19 and, at level 4, 15, where only the bold type
// sets a heading apart. Code is set at 13, but a formula shown as source keeps 15 and takes only
// the code font.
INSTANTIATE_TEST_SUITE_P(Cases, ToviraRichMarkdownStyles, ::testing::Values(
    RichStyleCase{"paragraph", "plain words", "plain", 15, false, false},
    RichStyleCase{"heading_1", "# Big", "Big", 22, true, false},
    RichStyleCase{"heading_2", "## Mid", "Mid", 19, true, false},
    RichStyleCase{"heading_4", "#### Small", "Small", 15, true, false},
    RichStyleCase{"strong", "a **firm** b", "firm", 15, true, false},
    RichStyleCase{"inline_code", "a `snippet` b", "snippet", 13, false, true},
    RichStyleCase{"code_block", "```\nlet x = 1;\n```", "let x", 13, false, true},
    RichStyleCase{"table_head", "| head |\n|---|\n| cell |", "head", 15, true, false},
    RichStyleCase{"table_body", "| head |\n|---|\n| cell |", "cell", 15, false, false},
    // Without a typesetter a formula is its source in the code font.
    RichStyleCase{"formula_fallback", "see $x^2$ here", "$x^2$", 15, false, true}),
    [](const auto &info) { return std::string(info.param.name); });

// The lowest row with ink between two x positions of the image.
int richLowestInk(const QImage &image, int fromX, int toX)
{
    // Stays -1 when the range has no ink, so callers must check for that before they compare rows.
    int lowest = -1;
    for (int y = 0; y < image.height(); ++y) {
        // The range is clipped to the image, and its right end is not included.
        for (int x = qMax(0, fromX); x < qMin(image.width(), toX); ++x) {
            // Only pixels darker than middle grey count as ink, so the faint edge of a smoothed
            // glyph does not move the result down a row.
            if (qGray(image.pixel(x, y)) < 128) {
                lowest = y;
                break;
            }
        }
    }
    return lowest;
}

// An inline formula stands on the text's baseline: its "x" ends on the row
// where the text's "H" ends.
TEST(ToviraRichMarkdown, AnInlineFormulaSitsOnTheTextsBaseline)
{
    // Without the typesetter there is no formula picture to measure, so the test is skipped and
    // does not fail.
    if (!MathTypesetter::isBuiltIn())
        GTEST_SKIP() << "built without the math typesetter";
    const ToviraRichMarkdownStyle style = ToviraRichMarkdownStyle::fromTheme(ToviraDesktopTheme::light());
    MathTypesetter typesetter;
    ToviraLatexElementBuilder math(typesetter, style);
    QTextDocument document;
    buildToviraRichMarkdown(document, *parseChatMarkdown(QStringLiteral("HH $x$ HH")), style, &math);
    document.setTextWidth(400);
    // The first layout asks for the formula; the second draws what came.
    (void)document.documentLayout()->documentSize();
    // Typesetting runs in the background, and the long limit leaves room for a slow first formula.
    ASSERT_TRUE(waitUntil([&] { return typesetter.pendingCount() == 0; }, std::chrono::seconds(30)));
    // The formula may have another size than the first layout assumed, so the whole document is
    // marked for a new layout before it is painted.
    document.markContentsDirty(0, document.characterCount());
    QImage image(400, 80, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    document.drawContents(&painter);
    painter.end();
    const QTextLine line = document.begin().layout()->lineAt(0);
    // The formula takes a single character position. In "HH x HH" positions 0 and 1 are the
    // letters, 2 is the space and 3 is the formula, so it reaches from the cursor at 3 to the
    // cursor at 4.
    const int formulaStart = qRound(line.cursorToX(3));
    const int formulaEnd = qRound(line.cursorToX(4));
    // Stops at position 2, behind the first "HH", to keep the formula's ink out of the text's
    // measure.
    const int text = richLowestInk(image, 0, qRound(line.cursorToX(2)));
    const int formula = richLowestInk(image, formulaStart, formulaEnd);
    // Two missing results would both be -1 and compare as equal, so each is checked on its own
    // first.
    ASSERT_GE(text, 0);
    ASSERT_GE(formula, 0);
    EXPECT_LE(qAbs(formula - text), 1) << "text ends on row " << text << ", the formula on row " << formula;
}

// Nothing is waited for here: the copied text comes from the formula's source and does not need
// the typeset picture.
TEST(ToviraRichMarkdown, LinksAreAnchorsAndFormulasAreObjectsThatCopyAsSource)
{
    const ToviraRichMarkdownStyle style = ToviraRichMarkdownStyle::fromTheme(ToviraDesktopTheme::light());
    MathTypesetter typesetter;
    ToviraLatexElementBuilder math(typesetter, style);
    QTextDocument document;
    buildToviraRichMarkdown(document,
                            *parseChatMarkdown(QStringLiteral("A [site](https://example.com) and \\(a+b\\).\n\n$$\nc\n$$")),
                            style, &math);
    const auto link = richFormatOf(document, QStringLiteral("site"));
    ASSERT_TRUE(link);
    EXPECT_TRUE(link->isAnchor());
    EXPECT_EQ(link->anchorHref(), QStringLiteral("https://example.com"));
    EXPECT_EQ(link->foreground().color(), style.link);
    // The count includes the document's closing paragraph mark, hence the minus one. A link copies
    // as its label alone. Formulas copy in one fixed notation whatever was typed: "\(a+b\)"
    // becomes "$a+b$", and the "$$" block becomes "\[c\]".
    EXPECT_EQ(toviraRichMarkdownPlainText(document, 0, document.characterCount() - 1),
              QStringLiteral("A site and $a+b$.\n\\[c\\]"));
}

} // namespace
