// A reply wider than its bubble, as its reader meets it: a display formula
// and a long code line each sit in a box of their own, and Shift with the
// mouse wheel slides each until its far end shows, while the thread stays
// where it is.

#include "journey_fixture.h"

#include "markdown/math_typesetter.h"
#include "screens/thread/thread_view.h"
#include "screens/thread/thread_wide_boxes.h"
#include "screens/thread/tovira_rich_markdown.h"

#include <QtCore/QCoreApplication>
#include <QtGui/QAbstractTextDocumentLayout>
#include <QtGui/QTextBlock>
#include <QtGui/QTextDocument>
#include <QtWidgets/QScrollBar>

namespace {

class ThreadReplyJourney : public JourneyTest {
protected:
    static ThreadView *thread() { return qobject_cast<ThreadView *>(journey::visible(QStringLiteral("agent-thread"))); }

    // The first message of the thread with a box wider than its bubble.
    static QString widestMessage()
    {
        ThreadView *view = thread();
        if (!view)
            return {};
        for (const QString &key : view->builtKeys()) {
            if (!view->wideBoxes(key).isEmpty())
                return key;
        }
        return {};
    }

    // Whether every formula of the message's document came back typeset
    // (until then its source shows).
    static bool formulasTypeset(const QString &key)
    {
        const QTextDocument *document = thread() ? thread()->documentFor(key) : nullptr;
        auto *builder = document ? dynamic_cast<ToviraLatexElementBuilder *>(document->documentLayout()->handlerForObject(
                                       ToviraLatexElementBuilder::kObjectType))
                                 : nullptr;
        if (!builder)
            return false;
        for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
            for (auto it = block.begin(); !it.atEnd(); ++it) {
                const QTextCharFormat format = it.fragment().charFormat();
                if (format.objectType() != ToviraLatexElementBuilder::kObjectType)
                    continue;
                const MathTypesetting *done = builder->typesetter().find(ToviraLatexElementBuilder::mathOf(format));
                if (!done || done->status != MathTypesetting::Status::typeset)
                    return false;
            }
        }
        return true;
    }
};

} // namespace

TEST_F(ThreadReplyJourney, TheReaderSlidesAWideFormulaAndALongCodeLineToTheirEndsWithShiftAndTheWheel)
{
    if (!MathTypesetter::isBuiltIn())
        GTEST_SKIP() << "this build typesets no formulas";
    ASSERT_FALSE(startInANewCloudProject(QStringLiteral("Sums")).isEmpty());
    // A reply of a paragraph with a display formula, then a code block:
    // Shift+Return breaks the composer's line, Return sends.
    auto *field = journey::waitFor<QWidget>(QStringLiteral("desktop-composer-input"));
    ASSERT_NE(field, nullptr);
    journey::type(field, QStringLiteral(
        "Please reply with exactly <<<The partial sums grow like this: $$S_n = \\sum_{k=1}^{n} \\frac{1}{k^2} = 1 + \\frac{1}{4} "
        "+ \\frac{1}{9} + \\frac{1}{16} + \\frac{1}{25} + \\frac{1}{36} + \\frac{1}{49} + \\frac{1}{64} + \\frac{1}{81} "
        "+ \\frac{1}{100} + \\frac{1}{121} + \\frac{1}{144} + \\cdots \\to \\frac{\\pi^2}{6}$$"));
    for (const QString &line : {QString(), QStringLiteral("```"),
                                QStringLiteral("partial_sums = [sum(1 / (k * k) for k in range(1, n + 1)) for n in "
                                               "range(1, 1000)]  # the first thousand partial sums, END"),
                                QStringLiteral("```>>>")}) {
        journey::key(field, Qt::Key_Return, Qt::ShiftModifier);
        journey::type(field, line);
    }
    journey::key(field, Qt::Key_Return);

    QString key;
    ASSERT_TRUE(waitUntil([&] { return !(key = widestMessage()).isEmpty() && formulasTypeset(key); }, journey::kWatchdog))
        << journey::threadTexts().join(QStringLiteral(" | ")).toStdString();
    // The view lays the reply out again on the turn after the formula came.
    QCoreApplication::processEvents();
    ASSERT_EQ(thread()->wideBoxes(key).size(), 2);
    ThreadView *view = thread();
    const QList<ThreadWideBox> boxes = view->wideBoxes(key);
    EXPECT_EQ(boxes[0].kind, ThreadWideBox::Kind::line);
    EXPECT_EQ(boxes[1].kind, ThreadWideBox::Kind::codeBlock);
    screenshot(QStringLiteral("wide_reply"));

    const int scroll = view->verticalScrollBar()->value();
    for (int i = 0; i < boxes.size(); ++i) {
        const ThreadWideBox &box = boxes[i];
        ASSERT_GT(box.maxOffset(), 0);
        const auto middle = [&] {
            const QRectF bubble = view->boxOnScreen(key).value_or(QRectF());
            const QPointF text = bubble.topLeft()
                + QPointF(ThreadView::Geometry::kBubbleHorizontalPadding, ThreadView::Geometry::kBubbleVerticalPadding);
            return box.rect.translated(text).center().toPoint();
        };
        for (int notch = 0; notch < 100 && view->wideBoxOffset(key, i) < box.maxOffset(); ++notch)
            journey::wheel(view->viewport(), middle(), QPoint(0, -120), Qt::ShiftModifier);
        EXPECT_EQ(view->wideBoxOffset(key, i), box.maxOffset()) << "box " << i << " cannot be slid to its end";
    }
    EXPECT_EQ(view->verticalScrollBar()->value(), scroll);
    screenshot(QStringLiteral("wide_reply_slid"));
}
