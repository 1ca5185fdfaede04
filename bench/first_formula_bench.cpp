// The first formula of a run: from the moment a thread asks for it to the
// moment its typesetting is back on the UI thread.
//
//   ours, warmed:  the typesetter's engine was started when the window's first
//                  frame was painted (as the program does), and the first
//                  formula is asked for `delay` ms later (0: at once);
//   cold:          nothing was warmed: the first formula starts the engine;
//   bare:          one formula typeset by a bare, already started MathJax
//                  engine on the calling thread, the floor of the work.
//
// Each sample is a fresh child process of this program, so that every engine
// starts from nothing; the kinds take turns.
//
//   first_formula_bench [samples]

#include "markdown/chat_markdown.h"
#include "markdown/math_typesetter.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTimer>
#include <QtQml/QJSEngine>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

const QString kFormula = QStringLiteral(R"(\int_0^1 x^2\,dx = \frac{1}{3})");

// Milliseconds from asking for the formula to its result on this thread.
double oursSample(bool warm, int delayMs)
{
    MathTypesetter typesetter;
    if (warm)
        typesetter.warmUp();
    double elapsed = -1;
    QElapsedTimer clock;
    const ChatMath formula{kFormula, true};
    QObject::connect(&typesetter, &MathTypesetter::typeset, [&](const ChatMath &) {
        elapsed = double(clock.nsecsElapsed()) / 1e6;
        QCoreApplication::quit();
    });
    QTimer::singleShot(delayMs, [&] {
        clock.start();
        if (typesetter.lookup(formula).status != MathTypesetting::Status::pending) {
            elapsed = double(clock.nsecsElapsed()) / 1e6;
            QCoreApplication::quit();
        }
    });
    QCoreApplication::exec();
    return elapsed;
}

double bareSample()
{
    QFile script(QStringLiteral(":/mathjax/tex-svg.js"));
    if (!script.open(QIODevice::ReadOnly))
        return -1;
    QJSEngine engine;
    engine.globalObject().setProperty(QStringLiteral("globalThis"), engine.globalObject());
    engine.evaluate(QString::fromUtf8(script.readAll()), QStringLiteral("tex-svg.js"));
    QJSValue typeset = engine.globalObject().property(QStringLiteral("toviraTypeset"));
    QElapsedTimer clock;
    clock.start();
    const QJSValue svg = typeset.call({QJSValue(kFormula), QJSValue(true)});
    const double elapsed = double(clock.nsecsElapsed()) / 1e6;
    return svg.isString() ? elapsed : -1;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double childSample(const QString &kind)
{
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--sample"), kind});
    if (!child.waitForFinished(60000))
        return -1;
    bool ok = false;
    const double value = QString::fromUtf8(child.readAllStandardOutput()).trimmed().toDouble(&ok);
    return ok ? value : -1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (!MathTypesetter::isBuiltIn()) {
        std::printf("MathJax is not part of this build\n");
        return 1;
    }
    if (arguments.size() == 3 && arguments[1] == QLatin1String("--sample")) {
        const QString kind = arguments[2];
        double value = -1;
        if (kind == QLatin1String("warm0"))
            value = oursSample(true, 0);
        else if (kind == QLatin1String("warm500"))
            value = oursSample(true, 500);
        else if (kind == QLatin1String("cold"))
            value = oursSample(false, 0);
        else if (kind == QLatin1String("bare"))
            value = bareSample();
        std::printf("%.1f\n", value);
        return value < 0 ? 1 : 0;
    }
    const int samples = arguments.size() > 1 ? std::max(1, arguments[1].toInt()) : 3;
    const QStringList kinds{QStringLiteral("warm0"), QStringLiteral("warm500"), QStringLiteral("cold"),
                            QStringLiteral("bare")};
    std::vector<std::vector<double>> values(size_t(kinds.size()));
    for (int round = 0; round < samples; ++round) {
        for (qsizetype kind = 0; kind < kinds.size(); ++kind)
            values[size_t(kind)].push_back(childSample(kinds[kind]));
    }
    std::printf("first formula, ask to result, median of %d fresh processes\n", samples);
    std::printf("  ours, engine warmed at first paint, asked 500 ms later %9.1f ms\n", median(values[1]));
    std::printf("  ours, engine warmed at first paint, asked at once      %9.1f ms\n", median(values[0]));
    std::printf("  cold: no warm-up, the formula starts the engine        %9.1f ms\n", median(values[2]));
    std::printf("  bare: one formula on a started engine                  %9.1f ms\n", median(values[3]));
    std::printf("  ratio ours (500 ms) / bare                             %9.2fx\n", median(values[1]) / median(values[3]));
    return 0;
}
