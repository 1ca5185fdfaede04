/*
 * Turns formulas into SVG on a background thread while the owner's thread keeps the cache.
 * lookup() stores a pending entry and queues a job; the worker runs the JavaScript engine, reads
 * the sizes from the SVG and posts the result back, where deliver() replaces the entry and emits
 * typeset(). The cache, the pending count and the flags are touched on the owner's thread alone
 * and have no lock; the stop flag, which both threads read or write, is atomic.
 */
#include "markdown/math_typesetter.h"

#include <QtCore/QFile>
#include <QtCore/QMetaObject>
#include <QtCore/QRegularExpression>
#include <QtCore/QThread>
#include <QtQml/QJSEngine>
#include <QtQml/QJSValue>

#include <optional>

namespace {

// The one-letter prefix keeps the two styles of one source apart: "x" is stored as "Dx" for
// display and "Tx" for inline.
QString mathCacheKey(const ChatMath &math)
{
    return (math.display ? QStringLiteral("D") : QStringLiteral("T")) + math.source;
}

// The pattern's first capture group must hold the number. Searching just the first 600 bytes
// reaches the opening tag without scanning the drawing data. Gives none without a match, or when
// the captured text is no number, such as "1.2.3".
std::optional<qreal> svgExAttribute(const QByteArray &svg, const QString &pattern)
{
    const QRegularExpression expression(pattern);
    const QRegularExpressionMatch match = expression.match(QString::fromUtf8(svg.left(600)));
    if (!match.hasMatch())
        return std::nullopt;
    bool ok = false;
    const qreal value = match.captured(1).toDouble(&ok);
    return ok ? std::optional<qreal>(value) : std::nullopt;
}

} // namespace

// Lives on the worker thread; its engine is made there on first use (the
// engine belongs to the thread that made it) and dropped there too.
class MathJaxWorker : public QObject {
public:
    explicit MathJaxWorker(std::shared_ptr<std::atomic_bool> stopping) : m_stopping(std::move(stopping)) {}

    MathTypesetting typeset(const QString &source, bool display)
    {
        MathTypesetting result;
        result.status = MathTypesetting::Status::failed;
        // Read when the queued job runs, not when it was queued, so a backlog drains quickly once
        // the destructor has set the flag.
        if (m_stopping->load())
            return result;
        if (!ensureEngine()) {
            result.error = m_startError;
            return result;
        }
        QJSValueList arguments{QJSValue(source), QJSValue(display)};
        const QJSValue value = m_function.call(arguments);
        // catchError() also clears the engine's error state, which would otherwise still be set
        // when the next formula is typeset.
        const QJSValue thrown = m_engine->hasError() ? m_engine->catchError() : value;
        if (thrown.isError() || !value.isString()) {
            result.error = thrown.property(QStringLiteral("message")).toString();
            // A script can throw a value that has no message; the missing property then reads as
            // the text "undefined", hence the second test and the fallback to the value itself.
            if (result.error.isEmpty() || thrown.property(QStringLiteral("message")).isUndefined())
                result.error = thrown.toString();
            return result;
        }
        result.svg = value.toString().toUtf8();
        if (!result.svg.startsWith("<svg")) {
            result.error = QStringLiteral("renderer gave no SVG");
            return result;
        }
        readMathSvgMetrics(result.svg, result);
        result.status = MathTypesetting::Status::typeset;
        return result;
    }

    void dropEngine()
    {
        // The function is a handle into the engine, so it is let go before the engine is
        // destroyed.
        m_function = QJSValue();
        m_engine.reset();
    }

    // Makes the engine unless it is there or failed to start; true when it
    // can typeset.
    bool ensureEngine()
    {
        // After a script that failed to load the engine still exists but the function is not
        // callable, so later calls end here with false and do not load it again.
        if (m_engine)
            return m_function.isCallable();
        if (!m_startError.isEmpty())
            return false;
        QFile script(QStringLiteral(":/mathjax/tex-svg.js"));
        if (!script.open(QIODevice::ReadOnly)) {
            m_startError = QStringLiteral("MathJax is not part of this build");
            return false;
        }
        m_engine = std::make_unique<QJSEngine>();
        // This engine predates "globalThis"; the bundle reaches its globals
        // through it.
        m_engine->globalObject().setProperty(QStringLiteral("globalThis"), m_engine->globalObject());
        const QJSValue loaded = m_engine->evaluate(QString::fromUtf8(script.readAll()), QStringLiteral("tex-svg.js"));
        m_function = m_engine->globalObject().property(QStringLiteral("toviraTypeset"));
        if (loaded.isError() || !m_function.isCallable()) {
            m_startError = QStringLiteral("MathJax did not start: ") + loaded.toString();
            return false;
        }
        return true;
    }

private:
    std::shared_ptr<std::atomic_bool> m_stopping;
    std::unique_ptr<QJSEngine> m_engine;
    QJSValue m_function;
    QString m_startError;
};

MathTypesetter::MathTypesetter(QObject *parent)
    : QObject(parent)
{
}

MathTypesetter::~MathTypesetter()
{
    // No thread means that no formula was queued and no warm-up ran, so there is nothing to stop.
    if (!m_thread)
        return;
    // Queued formulas are skipped from here on; the one being typeset ends
    // first, then the engine goes on its own thread.
    m_stopping->store(true);
    MathJaxWorker *worker = m_worker;
    // Blocks until the worker has worked through the jobs queued before this one and destroyed the
    // engine on its own thread. Running this destructor on the worker thread itself would
    // deadlock.
    QMetaObject::invokeMethod(worker, [worker] { worker->dropEngine(); }, Qt::BlockingQueuedConnection);
    m_thread->quit();
    m_thread->wait();
    // Deleting the worker from this thread is sound only because wait() has returned and its event
    // loop no longer runs.
    delete m_worker;
    delete m_thread;
}

bool MathTypesetter::isBuiltIn()
{
#ifdef TOVIRA_WITH_MATHJAX
    return true;
#else
    return false;
#endif
}

// The pointer leads into the hash, so use it before the next lookup() or delivery, since either
// may insert and move the entries.
const MathTypesetting *MathTypesetter::find(const ChatMath &math) const
{
    const auto found = m_results.constFind(mathCacheKey(math));
    return found == m_results.cend() ? nullptr : &found.value();
}

MathTypesetting MathTypesetter::lookup(const ChatMath &math)
{
    const QString key = mathCacheKey(math);
    if (const auto found = m_results.constFind(key); found != m_results.cend())
        return found.value();
    MathTypesetting pending;
    if (!isBuiltIn()) {
        pending.status = MathTypesetting::Status::failed;
        pending.error = QStringLiteral("MathJax is not part of this build");
        m_results.insert(key, pending);
        return pending;
    }
    // Stored before the job is queued, so asking again for the same formula, as each redraw may,
    // finds the pending entry and queues no second job.
    m_results.insert(key, pending);
    ++m_pending;
    MathJaxWorker *worker = this->worker();
    // The destructor waits for the worker's running job, so the owner is
    // alive whenever a job posts its result; a result posted to an owner
    // deleted since is dropped with the owner's posted events.
    MathTypesetter *owner = this;
    const QString source = math.source;
    const bool display = math.display;
    // Two queued hops: the outer lambda runs on the worker's thread, the inner one back on the
    // owner's. Both capture copies, as the caller's formula may be gone by then.
    QMetaObject::invokeMethod(worker, [worker, owner, key, source, display] {
        MathTypesetting result = worker->typeset(source, display);
        QMetaObject::invokeMethod(owner, [owner, key, source, display, result] {
            owner->deliver(key, display, source, result);
        }, Qt::QueuedConnection);
    }, Qt::QueuedConnection);
    return pending;
}

MathJaxWorker *MathTypesetter::worker()
{
    if (!m_thread) {
        m_thread = new QThread;
        m_thread->setObjectName(QStringLiteral("math-typesetter"));
        // Made without a parent, because an object with a parent cannot be moved to another
        // thread; the destructor deletes it instead.
        m_worker = new MathJaxWorker(m_stopping);
        m_worker->moveToThread(m_thread);
        m_thread->start(QThread::LowPriority);
    }
    return m_worker;
}

void MathTypesetter::warmUp()
{
    if (m_warmUpRequested || !isBuiltIn())
        return;
    m_warmUpRequested = true;
    MathJaxWorker *worker = this->worker();
    std::shared_ptr<std::atomic_bool> stopping = m_stopping;
    // As with a formula, the destructor waits for this job, so the owner is
    // alive when it posts back.
    MathTypesetter *owner = this;
    QMetaObject::invokeMethod(worker, [worker, owner, stopping] {
        // When stopping, the engine is not started and engineReady() is not emitted.
        if (stopping->load())
            return;
        worker->ensureEngine();
        const QThread *thread = QThread::currentThread();
        QMetaObject::invokeMethod(owner, [owner, thread] { owner->noteEngine(thread); }, Qt::QueuedConnection);
    }, Qt::QueuedConnection);
}

void MathTypesetter::noteEngine(const QThread *thread)
{
    // Both fields are set before the signal, so a slot that reads them sees the final state. This
    // happens after a failed start too.
    m_engineStarted = true;
    m_engineThread = thread;
    Q_EMIT engineReady();
}

void MathTypesetter::deliver(const QString &key, bool display, const QString &source, MathTypesetting result)
{
    // The count and the cache are updated before the signal, so a slot calling find() or lookup()
    // already gets the finished result.
    --m_pending;
    m_results.insert(key, std::move(result));
    Q_EMIT typeset(ChatMath{source, display});
}

void readMathSvgMetrics(const QByteArray &svg, MathTypesetting &into)
{
    // The leading whitespace in the pattern keeps attributes such as "stroke-width" from matching.
    into.widthEx = svgExAttribute(svg, QStringLiteral(R"(\swidth="([0-9.]+)ex")")).value_or(0);
    into.heightEx = svgExAttribute(svg, QStringLiteral(R"(\sheight="([0-9.]+)ex")")).value_or(0);
    // The style gives the shift of the box, negative when it goes below the baseline: -0.5ex
    // becomes a depth of 0.5, while a raised 0.2ex gives -0.2 and is set to 0.
    into.depthEx = -svgExAttribute(svg, QStringLiteral(R"(vertical-align:\s*(-?[0-9.]+)ex)")).value_or(0);
    if (into.depthEx < 0)
        into.depthEx = 0;
}
