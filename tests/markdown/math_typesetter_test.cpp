/*
 * Checks that formulas are typeset on a worker while lookup() answers straight away. lookup()
 * queues a new formula and reports it as pending, the result arrives through the event loop with
 * the typeset signal, and find() then returns it. The tests that read results therefore run the
 * event loop with waitUntil until pendingCount() is 0. A separate table checks readMathSvgMetrics
 * on its own.
 */
#include "markdown/math_typesetter.h"

#include "devcloud/event_wait.h"


#include <gtest/gtest.h>

namespace {

TEST(MathTypesetter, AnswersAtOnceAndTypesetsOnItsWorkerOncePerFormula)
{
    MathTypesetter typesetter;
    const ChatMath formula{QStringLiteral("\\frac{a}{b} + x^2"), false};
    const MathTypesetting first = typesetter.lookup(formula);
    if (!MathTypesetter::isBuiltIn()) {
        EXPECT_EQ(first.status, MathTypesetting::Status::failed) << "without MathJax formulas show their source";
        return;
    }
    EXPECT_EQ(first.status, MathTypesetting::Status::pending);
    EXPECT_EQ(typesetter.lookup(formula).status, MathTypesetting::Status::pending);
    EXPECT_EQ(typesetter.pendingCount(), 1) << "asked twice, queued once";

    QList<ChatMath> delivered;
    // Connecting after lookup() misses nothing, because results are delivered only when the event
    // loop runs, first in waitUntil below.
    QObject::connect(&typesetter, &MathTypesetter::typeset, [&](const ChatMath &math) { delivered << math; });
    ASSERT_TRUE(waitUntil([&] { return typesetter.pendingCount() == 0; }, std::chrono::seconds(30)));
    EXPECT_EQ(delivered, QList<ChatMath>{formula});
    const MathTypesetting *result = typesetter.find(formula);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, MathTypesetting::Status::typeset) << result->error.toStdString();
    EXPECT_TRUE(result->svg.startsWith("<svg"));
    EXPECT_TRUE(result->svg.contains("currentColor"));
    EXPECT_GT(result->widthEx, 0);
    EXPECT_GT(result->heightEx, 0);
    EXPECT_GT(result->depthEx, 0) << "a fraction reaches below the baseline";

    // Display and inline forms of one source are kept apart.
    EXPECT_FALSE(typesetter.find(ChatMath{formula.source, true}));
}

TEST(MathTypesetter, ARejectedFormulaFailsWithTheRenderersMessage)
{
    if (!MathTypesetter::isBuiltIn())
        GTEST_SKIP() << "MathJax is not part of this build";
    MathTypesetter typesetter;
    const ChatMath broken{QStringLiteral("\\frac{1"), true};
    const ChatMath unknown{QStringLiteral("\\notacommand{x}"), false};
    // The returned states are of no interest; the calls queue two formulas, so that one failure is
    // shown not to stop the other. A failed formula leaves the pending count as well.
    typesetter.lookup(broken);
    typesetter.lookup(unknown);
    ASSERT_TRUE(waitUntil([&] { return typesetter.pendingCount() == 0; }, std::chrono::seconds(30)));
    ASSERT_TRUE(typesetter.find(broken));
    EXPECT_EQ(typesetter.find(broken)->status, MathTypesetting::Status::failed);
    EXPECT_EQ(typesetter.find(broken)->error, QStringLiteral("Missing close brace"));
    ASSERT_TRUE(typesetter.find(unknown));
    EXPECT_EQ(typesetter.find(unknown)->status, MathTypesetting::Status::failed);
    EXPECT_TRUE(typesetter.find(unknown)->error.contains(QStringLiteral("notacommand")))
        << typesetter.find(unknown)->error.toStdString();
}

TEST(MathTypesetter, GoesAwayWhileFormulasAreQueued)
{
    auto typesetter = std::make_unique<MathTypesetter>();
    // Twenty different sources, x_{0} to x_{19}, give twenty entries, so work is likely still
    // queued at reset(). Passing means that destruction neither crashes nor hangs.
    for (int i = 0; i < 20; ++i)
        typesetter->lookup(ChatMath{QStringLiteral("x_{%1}").arg(i), false});
    typesetter.reset();
    // Results posted by the worker before it stopped die with their receiver.
    drainEvents();
    SUCCEED();
}

struct SvgMetricsCase {
    const char *svg;
    qreal width;
    qreal height;
    // Positive below the baseline, the opposite sign of the SVG's vertical-align: -0.798ex gives
    // 0.798.
    qreal depth;
};

class ReadMathSvgMetrics : public ::testing::TestWithParam<SvgMetricsCase> {};

TEST_P(ReadMathSvgMetrics, ReadsExSizesAndTheDepth)
{
    MathTypesetting result;
    readMathSvgMetrics(QByteArray(GetParam().svg), result);
    EXPECT_DOUBLE_EQ(result.widthEx, GetParam().width);
    EXPECT_DOUBLE_EQ(result.heightEx, GetParam().height);
    EXPECT_DOUBLE_EQ(result.depthEx, GetParam().depth);
}

// Attributes are read one by one: a width of 12px is not in ex and stays 0, while the height of
// 2ex beside it is still read. Input with no metrics leaves all three at 0.
INSTANTIATE_TEST_SUITE_P(Cases, ReadMathSvgMetrics, ::testing::Values(
    SvgMetricsCase{R"(<svg style="vertical-align: -0.798ex;" width="6.889ex" height="2.685ex">)", 6.889, 2.685, 0.798},
    SvgMetricsCase{R"(<svg style="vertical-align: 0;" width="1ex" height="2ex">)", 1, 2, 0},
    SvgMetricsCase{R"(<svg width="12px" height="2ex">)", 0, 2, 0},
    SvgMetricsCase{"not svg", 0, 0, 0}));

} // namespace
