// The chat thread's speed goals, each next to a bare baseline measured in the
// same run:
//   - first paint of a 10,000-message session, against a QListView showing
//     the same plain texts;
//   - frame time while 1,000 deltas stream into the last message (99th
//     percentile), against a QListView whose last row changes as often;
//   - revealing a page of older messages (time and the change of the
//     reader's offset from the newest end), against inserting as many rows
//     at the top of a QListView;
//   - drawing a typeset formula from the cache, against drawing its source
//     as text; and the UI thread's time to ask for a new formula, against
//     the worker's time to typeset it.
//
//   QT_QPA_PLATFORM=offscreen chat_thread_bench
//
// Times are this thread's CPU time (bench_timer.h) except where a worker is
// waited for.

#include "bench_timer.h"

#include "core/broadcast.h"
#include "core/clock.h"
#include "l10n/tovira_localizations.h"
#include "markdown/math_typesetter.h"
#include "screens/thread/thread_view.h"
#include "theme/tovira_desktop_theme.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QStringListModel>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtGui/QTextDocument>
#include <QtWidgets/QApplication>
#include <QtWidgets/QListView>
#include <QtWidgets/QScrollBar>

#include <variant>
#include <vector>

namespace {

// The thread's joins, none of which a benchmark's scroll or layout reaches.
ThreadViewServices benchThreadServices()
{
    return ThreadViewServices(
        QUrl(), [](const QUrl &) {}, [](ThreadFileAction, ThreadFileReference) -> QCoro::Task<void> { co_return; },
        [](const PushMessage &) {}, [](const PushMessage &) {}, [](const QString &) {});
}


// A timeline held in memory. It reports no further history and loads none, so the older page that
// olderPage reveals comes from messages already in the list that the view has not shown yet.
class BenchThreadSource final : public ThreadTimelineSource {
public:
    QString sessionId() const override { return QStringLiteral("bench"); }
    QList<PushMessage> timelineMessages() const override { return messages; }
    bool pcTyping() const override { return false; }
    bool hasMore() const override { return false; }
    bool loadingOlder() const override { return false; }
    std::optional<QString> error() const override { return std::nullopt; }
    QString pendingSendReason(const PushMessage &) const override { return {}; }
    QCoro::Task<bool> loadOlderHistory() override { co_return false; }
    // Both kinds of listener hang on the one broadcast; this one drops the change and only learns
    // that something happened.
    BroadcastSubscription addListener(std::function<void()> listener) override
    {
        return changes.listen([listener](const MessageListChange &) { listener(); });
    }
    BroadcastSubscription addChangeListener(std::function<void(const MessageListChange &)> listener) override
    {
        return changes.listen(std::move(listener));
    }
    // As the chat state tells a streamed delta: only the message that grew.
    void notifyLastUpdated()
    {
        // Needs a non-empty list, since last() has no value to give otherwise. The change carries
        // a copy of the message, so the content must be set before this is called.
        MessageListChange change;
        change.everything = false;
        change.updated.push_back(messages.last());
        changes.publish(change);
    }

    // Filled directly by the benchmarks. Editing it tells nobody: a view built earlier learns of
    // an edit only through notifyLastUpdated.
    QList<PushMessage> messages;
    Broadcast<MessageListChange> changes;
};

// Messages 0, 3, 6 and so on are short questions, the others longer replies with a list.
// benchMessages picks the sender by the same i % 3, so the two conditions have to change together.
QString benchMessageText(int i)
{
    if (i % 3 == 0)
        return QStringLiteral("Question %1: how does the **cache** behave when the `key` changes?").arg(i);
    return QStringLiteral("Reply %1 with a list:\n\n- first point\n- second point with `code`\n\nAnd a closing line.").arg(i);
}

QList<PushMessage> benchMessages(int count)
{
    QList<PushMessage> messages;
    messages.reserve(count);
    for (int i = 0; i < count; ++i) {
        PushMessage message;
        message.id = QStringLiteral("m%1").arg(i);
        message.sessionId = QStringLiteral("bench");
        message.content = benchMessageText(i);
        message.sender = i % 3 == 0 ? QStringLiteral("mobile") : QStringLiteral("pc");
        messages << message;
    }
    return messages;
}

// The baseline gets the Markdown source as it stands, so its list does no parsing or rich layout.
QStringList plainTexts(const QList<PushMessage> &messages)
{
    QStringList texts;
    texts.reserve(messages.size());
    for (const PushMessage &message : messages)
        texts << message.content;
    return texts;
}

// The widgets here are never shown, so render() is what makes them lay out and paint,
// synchronously and inside the caller's timing. Filling the image is part of the measured time on
// both sides.
void renderOnce(QWidget &widget, QImage &into)
{
    into.fill(Qt::white);
    widget.render(&into);
}

// Nearest rank, with p from 0 to 1; the vector is taken by value because it gets sorted. For 1,000
// values and p = 0.99 the index is int(989.01 + 0.5) = 989, so ten larger values are left out. An
// empty input gives 0.
double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5));
    return values[index];
}

// For the nine rounds of firstPaint this is index int(4 + 0.5) = 4, the middle one. With an even
// count it takes the upper of the two middle values and does not average them.
double median(std::vector<double> values)
{
    return percentile(std::move(values), 0.5);
}

// Each round builds both widgets anew, because a second paint of the same view would find its
// layout done. Construction, sizing and the first render are timed; destruction happens after the
// sample is stored.
void firstPaint(MathTypesetter &typesetter, const ToviraLocalizations &l10n)
{
    const QList<PushMessage> messages = benchMessages(10000);
    const QStringList texts = plainTexts(messages);
    QImage image(800, 700, QImage::Format_ARGB32_Premultiplied);
    std::vector<double> ours;
    std::vector<double> baseline;
    for (int round = 0; round < 9; ++round) {
        {
            BenchThreadSource source;
            source.messages = messages;
            const double start = threadMicroseconds();
            ThreadView view(source, benchThreadServices(), typesetter, ToviraDesktopTheme::light(), l10n, Clock::system());
            view.resize(800, 700);
            renderOnce(view, image);
            ours.push_back(threadMicroseconds() - start);
        }
        {
            const double start = threadMicroseconds();
            QStringListModel model(texts);
            QListView list;
            list.setModel(&model);
            list.resize(800, 700);
            // Without this the list would paint its first rows; the baseline is meant to show the
            // newest messages.
            list.scrollToBottom();
            renderOnce(list, image);
            baseline.push_back(threadMicroseconds() - start);
        }
    }
    printFigures("first paint, 10k messages", "QListView, same texts", {median(ours), median(baseline)});
}

// Sends 1,000 growing texts into the last of 10,001 messages and renders after each one, so a
// sample is one update plus one full frame. The first paint of both widgets is done before the
// loop and stays out of the samples.
void streaming(MathTypesetter &typesetter, const ToviraLocalizations &l10n)
{
    BenchThreadSource source;
    source.messages = benchMessages(10000);
    PushMessage streamed;
    streamed.id = QStringLiteral("stream");
    streamed.sessionId = QStringLiteral("bench");
    streamed.msgType = QStringLiteral("stream");
    streamed.isFinal = false;
    source.messages << streamed;
    ThreadView view(source, benchThreadServices(), typesetter, ToviraDesktopTheme::light(), l10n, Clock::system());
    view.resize(800, 700);
    QImage image(800, 700, QImage::Format_ARGB32_Premultiplied);
    renderOnce(view, image);

    // Taken after the streamed message was appended, so the list's last row stands for the same
    // message and both sides have 10,001 entries.
    QStringListModel model(plainTexts(source.messages));
    QListView list;
    list.setModel(&model);
    list.resize(800, 700);
    list.scrollToBottom();
    renderOnce(list, image);

    std::vector<double> ours;
    std::vector<double> baseline;
    QString text;
    for (int delta = 0; delta < 1000; ++delta) {
        // Every twelfth delta is a line break (deltas 11, 23, 35 and so on), so the message grows
        // in height as well as in length. Building the text is not timed.
        text += delta % 12 == 11 ? QStringLiteral("\n") : QStringLiteral("token%1 ").arg(delta);
        double start = threadMicroseconds();
        // The message receives the whole text so far, not just the new token, and has to hold it
        // before the notification goes out.
        source.messages.last().content = text;
        source.notifyLastUpdated();
        renderOnce(view, image);
        ours.push_back(threadMicroseconds() - start);

        start = threadMicroseconds();
        model.setData(model.index(model.rowCount() - 1), text);
        list.scrollToBottom();
        renderOnce(list, image);
        baseline.push_back(threadMicroseconds() - start);
    }
    printFigures("stream p99, 1k deltas, 10k", "QListView row change", {percentile(ours, 0.99), percentile(baseline, 0.99)});
}

// Opens 400 messages, jumps to the top and measures the frames until the older page is in place,
// along with how far the reader's message moved.
void olderPage(MathTypesetter &typesetter, const ToviraLocalizations &l10n)
{
    BenchThreadSource source;
    source.messages = benchMessages(400);
    ThreadView view(source, benchThreadServices(), typesetter, ToviraDesktopTheme::light(), l10n, Clock::system());
    view.resize(800, 700);
    QImage image(800, 700, QImage::Format_ARGB32_Premultiplied);
    renderOnce(view, image);
    // start() is the index of the oldest item shown. The key is remembered because the index
    // changes once older messages are revealed.
    const int startBefore = view.document().start();
    const QString firstShown = view.document().items()[startBefore].key;
    // Where the oldest shown message sits on screen, before and after.
    const auto screenTop = [&view, &firstShown] {
        return view.itemRect(firstShown)->top() - view.verticalScrollBar()->value();
    };
    // The reader reaches the top: the page is staged off screen in one frame
    // and revealed in a later one; each frame is timed on its own.
    double worstFrame = 0;
    view.verticalScrollBar()->setValue(0);
    // Read after the jump and before any event is processed, so the later difference comes from
    // the reveal and not from the jump.
    const qreal topBefore = screenTop();
    QElapsedTimer guard;
    guard.start();
    // Runs only if the jump has already put the document into its loading state. The limit uses
    // wall time, because thread CPU time hardly advances while the loop waits.
    while (view.document().isLoading() && guard.elapsed() < 5000) {
        const double start = threadMicroseconds();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        renderOnce(view, image);
        worstFrame = std::max(worstFrame, threadMicroseconds() - start);
    }
    const qreal topAfter = screenTop();
    // The start index falls as older messages appear: going from 350 to 300 would mean 50
    // revealed.
    const int revealed = startBefore - view.document().start();

    // The list begins without the 50 oldest messages. The rows inserted below are as many as the
    // thread view really revealed, so both sides add the same number.
    QStringListModel model(plainTexts(source.messages.mid(50)));
    QListView list;
    list.setModel(&model);
    list.resize(800, 700);
    renderOnce(list, image);
    const QStringList page = plainTexts(source.messages.mid(0, revealed));
    const double start = threadMicroseconds();
    // insertRows adds empty rows to a string list, so each text has to be set afterwards; the
    // whole insertion and one paint count as a single frame.
    model.insertRows(0, int(page.size()));
    for (int i = 0; i < page.size(); ++i)
        model.setData(model.index(i), page[i]);
    renderOnce(list, image);
    const double baseline = threadMicroseconds() - start;
    printFigures("older page, worst frame", "QListView rows at top", {worstFrame, baseline});
    std::printf("%-28s %d messages revealed; the message at the top moved %.1f px on screen\n", "", revealed,
                topAfter - topBefore);
}

// Asks for a new formula and waits for the worker: the UI thread's time to
// ask, and the wall time until the result is back.
std::pair<double, double> askForNewFormula(MathTypesetter &typesetter, const ChatMath &math)
{
    // The formula must not have been looked up before, otherwise there is nothing pending and the
    // wall time is close to zero.
    const double askStart = threadMicroseconds();
    keep(typesetter.lookup(math).status);
    const double ask = threadMicroseconds() - askStart;
    QElapsedTimer wall;
    wall.start();
    // The loop keeps processing events so that the worker's result can be delivered to this
    // thread. It gives up after 60 seconds and then returns the time waited.
    while (typesetter.pendingCount() > 0 && wall.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return {ask, double(wall.nsecsElapsed()) / 1000.0};
}

// The order matters: the first formula also pays for starting the worker, the second shows the
// cost once it runs, and its result is what the drawing part takes from the cache.
void formulas(MathTypesetter &typesetter)
{
    const auto [firstAsk, firstWall] = askForNewFormula(typesetter, ChatMath{QStringLiteral("a^2+b^2=c^2"), true});
    std::printf("%-28s %9.3f us   %-24s %9.3f us   (starts the worker and its engine)\n", "first formula, UI thread",
                firstAsk, "typesetting it", firstWall);
    const ChatMath math{QStringLiteral("E_k = \\frac{1}{2} m v^2 + \\int_0^1 x^2\\,dx"), false};
    const auto [ask, typesetWall] = askForNewFormula(typesetter, math);
    std::printf("%-28s %9.3f us   %-24s %9.3f us   (worker, wall time)\n", "new formula, UI thread", ask,
                "typesetting it", typesetWall);
    // Without the built-in engine there is no typeset result to draw, so only the two request
    // timings are printed.
    if (!MathTypesetter::isBuiltIn()) {
        std::printf("%-28s MathJax is not part of this build\n", "");
        return;
    }

    ToviraRichMarkdownStyle style = ToviraRichMarkdownStyle::fromTheme(ToviraDesktopTheme::light());
    ToviraLatexElementBuilder builder(typesetter, style);
    QTextDocument document;
    builder.registerOn(document);
    QTextCharFormat format;
    // The format names the formula by source and display mode. Both must equal what was asked for
    // above, or the drawing would not be of the cached formula.
    format.setObjectType(ToviraLatexElementBuilder::kObjectType);
    format.setProperty(ToviraLatexElementBuilder::kSourceProperty, math.source);
    format.setProperty(ToviraLatexElementBuilder::kDisplayProperty, math.display);
    const QSizeF size = builder.intrinsicSize(&document, 0, format);
    QImage image(400, 100, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    const QRectF rect(QPointF(4, 4), size);
    const QFont font = style.codeFont(15);
    // Both sides paint over the same image without clearing it. The text side sets its font on
    // each call, since the painter is shared with the formula's drawing.
    const Figures figures = compare(
        [&] { builder.drawObject(&painter, rect, &document, 0, format); },
        [&] {
            painter.setFont(font);
            painter.drawText(rect.bottomLeft(), math.source);
        });
    printFigures("cached formula drawn", "its source as text", figures);
}

} // namespace

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    // One typesetter serves all four parts. The benchmark messages contain no formula, so the
    // first request really is the one in formulas().
    MathTypesetter typesetter;
    const ToviraLocalizations l10n;
    firstPaint(typesetter, l10n);
    streaming(typesetter, l10n);
    olderPage(typesetter, l10n);
    formulas(typesetter);
    return 0;
}
