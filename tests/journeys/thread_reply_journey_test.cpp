// A reply wider than its bubble, as its reader meets it: the formula sits
// in a box of its own, and Shift with the mouse wheel slides it until its
// far end shows, while the thread stays where it is.

#include "journey_fixture.h"

#include "markdown/math_typesetter.h"
#include "screens/thread/thread_view.h"
#include "screens/thread/thread_wide_boxes.h"

#include <QtGui/QTextDocument>
#include <QtWidgets/QScrollBar>

namespace {

class ThreadReplyJourney : public JourneyTest {
protected:
    static ThreadView *thread() { return qobject_cast<ThreadView *>(journey::visible(QStringLiteral("agent-thread"))); }

    // The first message of the thread with a box wider than its bubble,
    // once its formulas are typeset (until then their source shows).
    static QString widestMessage()
    {
        ThreadView *view = thread();
        if (!view)
            return {};
        for (const QString &key : view->builtKeys()) {
            const QTextDocument *document = view->documentFor(key);
            if (!view->wideBoxes(key).isEmpty() && document
                && !document->toPlainText().contains(QLatin1String("\\frac")))
                return key;
        }
        return {};
    }
};

} // namespace

TEST_F(ThreadReplyJourney, TheReaderSlidesAWideFormulaToItsEndWithShiftAndTheWheel)
{
    if (!MathTypesetter::isBuiltIn())
        GTEST_SKIP() << "this build typesets no formulas";
    ASSERT_FALSE(startInANewCloudProject(QStringLiteral("Sums")).isEmpty());
    journey::sendFromComposer(QStringLiteral(
        "Please reply with exactly <<<The partial sums grow like this: $$S_n = \\sum_{k=1}^{n} \\frac{1}{k^2} = 1 + \\frac{1}{4} "
        "+ \\frac{1}{9} + \\frac{1}{16} + \\frac{1}{25} + \\frac{1}{36} + \\frac{1}{49} + \\frac{1}{64} + \\frac{1}{81} "
        "+ \\frac{1}{100} + \\frac{1}{121} + \\frac{1}{144} + \\cdots \\to \\frac{\\pi^2}{6}$$>>>"));

    QString key;
    ASSERT_TRUE(waitUntil([&] { return !(key = widestMessage()).isEmpty(); }, journey::kWatchdog))
        << journey::threadTexts().join(QStringLiteral(" | ")).toStdString();
    ThreadView *view = thread();
    const ThreadWideBox box = view->wideBoxes(key).first();
    ASSERT_GT(box.maxOffset(), 0);
    screenshot(QStringLiteral("wide_formula"));

    const auto onScreen = [&] {
        const QRectF bubble = view->boxOnScreen(key).value_or(QRectF());
        const QPointF text = bubble.topLeft()
            + QPointF(ThreadView::Geometry::kBubbleHorizontalPadding, ThreadView::Geometry::kBubbleVerticalPadding);
        return box.rect.translated(text);
    };
    const int scroll = view->verticalScrollBar()->value();
    for (int notch = 0; notch < 100 && view->wideBoxOffset(key, 0) < box.maxOffset(); ++notch)
        journey::wheel(view->viewport(), onScreen().center().toPoint(), QPoint(0, -120), Qt::ShiftModifier);
    EXPECT_EQ(view->wideBoxOffset(key, 0), box.maxOffset()) << "the formula's end cannot be reached";
    EXPECT_EQ(view->verticalScrollBar()->value(), scroll);
    screenshot(QStringLiteral("wide_formula_slid"));
}
