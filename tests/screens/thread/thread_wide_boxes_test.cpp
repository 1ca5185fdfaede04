#include "screens/thread/thread_wide_boxes.h"

#include "markdown/chat_markdown.h"
#include "markdown/math_typesetter.h"
#include "screens/thread/tovira_rich_markdown.h"
#include "theme/tovira_desktop_theme.h"

#include <QtGui/QAbstractTextDocumentLayout>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtGui/QTextBlock>
#include <QtGui/QTextDocument>
#include <QtGui/QTextLayout>

#include <gtest/gtest.h>

#include <optional>

namespace {

constexpr qreal kWideTestWidth = 320;

// A reply laid out as the thread lays it out, with formulas drawn from
// their source (the typesetter has not answered yet).
struct WideReply {
    ToviraRichMarkdownStyle style = ToviraRichMarkdownStyle::fromTheme(ToviraDesktopTheme::light());
    MathTypesetter typesetter;
    ToviraLatexElementBuilder math{typesetter, style};
    QTextDocument document;

    explicit WideReply(const QString &markdown, qreal width = kWideTestWidth)
    {
        buildToviraRichMarkdown(document, *parseChatMarkdown(markdown), style, &math);
        document.setTextWidth(width);
        (void)document.documentLayout()->documentSize();
    }

    // The rectangle of the line holding the character at `position`, in
    // document coordinates.
    QRectF lineAt(int position) const
    {
        const QTextBlock block = document.findBlock(position);
        const QTextLayout *layout = block.layout();
        const QTextLine line = layout->lineForTextPosition(position - block.position());
        return line.rect().translated(layout->position());
    }
};

int positionOf(const QTextDocument &document, const QString &text)
{
    return document.find(text).selectionStart();
}

const QString kLongFormula = QStringLiteral(
    "a_1 + a_2 + a_3 + a_4 + a_5 + a_6 + a_7 + a_8 + a_9 + a_{10} + a_{11} + a_{12} + a_{13} = S");
const QString kLongCode = QStringLiteral(
    "result = compute_the_total(first_argument, second_argument, third_argument, fourth_argument) # END");

struct WideCase {
    const char *name;
    QString markdown;
    std::optional<ThreadWideBox::Kind> kind;
};

void PrintTo(const WideCase &row, std::ostream *out)
{
    *out << row.name;
}

class ThreadWideBoxes : public ::testing::TestWithParam<WideCase> {};

TEST_P(ThreadWideBoxes, GiveWhatIsWiderThanTheBubbleABoxThatReachesAllOfIt)
{
    const WideReply reply(GetParam().markdown);
    const QList<ThreadWideBox> boxes = threadWideBoxes(reply.document, kWideTestWidth);
    if (!GetParam().kind) {
        EXPECT_TRUE(boxes.isEmpty());
        return;
    }
    ASSERT_EQ(boxes.size(), 1);
    const ThreadWideBox &box = boxes.first();
    EXPECT_EQ(box.kind, *GetParam().kind);
    // The box stays inside the bubble's text...
    EXPECT_GE(box.rect.left(), 0);
    EXPECT_LE(box.rect.right(), kWideTestWidth + 0.5);
    EXPECT_GT(box.rect.height(), 0);
    // ...and its content reaches past it: sliding by the most it allows
    // shows the content's right end at the box's right end.
    EXPECT_GT(box.contentWidth, box.rect.width());
    EXPECT_NEAR(box.rect.left() + box.contentWidth - box.maxOffset(), box.rect.right(), 0.01);
    // Sliding the thumb to either end of the bar reaches either end.
    EXPECT_EQ(box.offsetForThumbAt(box.barRect().left()), 0);
    EXPECT_NEAR(box.offsetForThumbAt(box.barRect().right()), box.maxOffset(), 0.01);
    EXPECT_NEAR(box.thumbRect(box.maxOffset()).right(), box.barRect().right(), 0.01);
    EXPECT_GE(box.barRect().top(), box.rect.bottom());
}

INSTANTIATE_TEST_SUITE_P(Cases, ThreadWideBoxes, ::testing::Values(
    WideCase{"display_formula", QStringLiteral("Before.\n\n$$\n") + kLongFormula + QStringLiteral("\n$$\n\nAfter."),
             ThreadWideBox::Kind::line},
    WideCase{"inline_formula", QStringLiteral("So $") + kLongFormula + QStringLiteral("$ holds."),
             ThreadWideBox::Kind::line},
    WideCase{"code_line", QStringLiteral("```python\n") + kLongCode + QStringLiteral("\nshort\n```"),
             ThreadWideBox::Kind::codeBlock},
    WideCase{"table_with_a_wide_cell", QStringLiteral("| a | b |\n|---|---|\n| 1 | $") + kLongFormula + QStringLiteral("$ |"),
             ThreadWideBox::Kind::table},
    WideCase{"what_fits", QStringLiteral("Words that wrap as words do, however many of them there are in the line.\n\n"
                                         "$$\nx^2\n$$\n\n```\nshort code\n```\n\n- a list item\n\n| a | b |\n|---|---|\n| 1 | 2 |"),
             std::nullopt}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ThreadWideBoxes, ADisplayFormulaInALineOfTextIsTheBoxOfItsOwnLine)
{
    const WideReply reply(QStringLiteral("Short text before $$") + kLongFormula + QStringLiteral("$$ and after."));
    const QList<ThreadWideBox> boxes = threadWideBoxes(reply.document, kWideTestWidth);
    ASSERT_EQ(boxes.size(), 1);
    const int formula = positionOf(reply.document, QString(QChar::ObjectReplacementCharacter));
    ASSERT_GE(formula, 0);
    EXPECT_EQ(boxes.first().rect.top(), reply.lineAt(formula).top());
    // The words around it keep their lines outside the box.
    EXPECT_FALSE(boxes.first().rect.intersects(reply.lineAt(0)));
}

// The highest and lowest rows with ink between two x positions, above a row.
std::pair<int, int> inkRows(const QImage &image, int fromX, int toX, int beforeY)
{
    int top = -1;
    int bottom = -1;
    for (int y = 0; y < qMin(image.height(), beforeY); ++y) {
        for (int x = qMax(0, fromX); x < qMin(image.width(), toX); ++x) {
            if (qGray(image.pixel(x, y)) < 160) {
                if (top < 0)
                    top = y;
                bottom = y;
                break;
            }
        }
    }
    return {top, bottom};
}

// The rightmost column with any ink (its faint edge too) between two rows.
int rightmostInkColumn(const QImage &image, int fromY, int toY, int beforeX)
{
    for (int x = beforeX - 1; x >= 0; --x) {
        for (int y = qMax(0, fromY); y < qMin(image.height(), toY); ++y) {
            if (qGray(image.pixel(x, y)) < 235)
                return x;
        }
    }
    return -1;
}

TEST(ToviraRichMarkdownLists, AMarkerHangsInTheIndentOnTheFirstLineAGapBeforeTheText)
{
    for (const char *markdown : {"- a bullet item whose words run on past the end of the first line of the bubble\n- next",
                                 "1. a numbered item whose words run on past the end of the first line of the bubble\n2. next"}) {
        SCOPED_TRACE(markdown);
        WideReply reply(QString::fromUtf8(markdown), 260);
        const QTextBlock item = reply.document.begin();
        const QTextLayout *layout = item.layout();
        ASSERT_GE(layout->lineCount(), 2);
        const QTextLine first = layout->lineAt(0);
        // The text starts one indent in; the second line lines up with it.
        const qreal textX = layout->position().x() + first.cursorToX(1);
        EXPECT_NEAR(textX, kListIndent, 0.5);
        EXPECT_NEAR(layout->position().x() + layout->lineAt(1).x(), kListIndent, 0.5);

        QImage image(260, 120, QImage::Format_RGB32);
        image.fill(Qt::white);
        QPainter painter(&image);
        reply.document.drawContents(&painter);
        painter.end();
        const QRectF line = first.rect().translated(layout->position());
        const qreal baseline = line.top() + first.ascent();
        // The marker's ink, down to the second line.
        const auto [inkTop, inkBottom] = inkRows(image, 0, qFloor(textX) - 1, qFloor(line.bottom()) + 4);
        ASSERT_GE(inkTop, 0);
        // On the first line, standing on its baseline at the most...
        EXPECT_GE(inkTop, line.top());
        EXPECT_LE(inkBottom, baseline + 1);
        // ...and ending the gap before the text.
        const int markerEnd = rightmostInkColumn(image, qFloor(line.top()), qCeil(baseline) + 1, qFloor(textX));
        EXPECT_NEAR(markerEnd + 1, textX - kListMarkerGap, 1.5);
    }
}

TEST(ToviraRichMarkdownLists, MarkersCopyAsTextBeforeTheirItems)
{
    const WideReply reply(QStringLiteral("- one\n- two\n\n3. three\n4. four"));
    EXPECT_EQ(toviraRichMarkdownPlainText(reply.document, 0, reply.document.characterCount() - 1),
              QStringLiteral("\u2022 one\n\u2022 two\n3. three\n4. four"));
}

// The gap between the bottom of one block's last line and the top of the
// next block's first line.
qreal gapBelow(const QTextBlock &block)
{
    const QTextLayout *above = block.layout();
    const QTextLayout *below = block.next().layout();
    const QTextLine last = above->lineAt(above->lineCount() - 1);
    return below->position().y() + below->lineAt(0).y() - (above->position().y() + last.y() + last.height());
}

TEST(ToviraRichMarkdownLists, ADisplayFormulaTakesItsOwnHeightWithFivePixelsAboveAndBelow)
{
    WideReply reply(QStringLiteral("Before.\n\n$$\n\\sum_{i=1}^{n} i\n$$\n\nAfter."));
    WideReply plain(QStringLiteral("Before.\n\nMiddle.\n\nAfter."));
    const QTextBlock formula = reply.document.begin().next();
    ASSERT_TRUE(formula.isValid());
    const QSizeF object = reply.math.intrinsicSize(&reply.document, formula.position(),
                                                   formula.begin().fragment().charFormat());
    const QTextLayout *layout = formula.layout();
    ASSERT_EQ(layout->lineCount(), 1);
    const QTextLine line = layout->lineAt(0);
    // The line is the formula's height; the space around it is the
    // paragraphs' own plus 5 px on either side.
    const qreal paragraphGap = gapBelow(plain.document.begin());
    EXPECT_NEAR(line.height(), object.height(), 1);
    EXPECT_NEAR(gapBelow(reply.document.begin()), paragraphGap + 5, 1);
    // Below it, its 5 px and the paragraph's 7.
    EXPECT_NEAR(gapBelow(formula), 5 + 7, 1);
}

} // namespace
