#pragma once

#include "markdown/chat_markdown.h"

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QString>

#include <atomic>
#include <memory>

class QThread;
class MathJaxWorker;

// What became of one formula. Sizes are in ex of the font the formula is set
// in; the depth is how far the formula reaches below the text's baseline.
struct MathTypesetting {
    enum class Status { pending, typeset, failed };

    Status status = Status::pending;
    // SVG drawn in "currentColor", so one typesetting serves every colour.
    QByteArray svg;
    qreal widthEx = 0;
    qreal heightEx = 0;
    qreal depthEx = 0;
    // The renderer's message when it rejected the formula.
    QString error;
};

// Typesets TeX with MathJax in a JavaScript engine on one worker thread and
// keeps every result by (source, display). Asking never waits: an unknown
// formula is pending until its result is back on this thread, when
// typeset() is emitted. Without MathJax in the build every formula fails at
// once, so the views show its source.
class MathTypesetter : public QObject {
    Q_OBJECT

public:
    explicit MathTypesetter(QObject *parent = nullptr);
    ~MathTypesetter() override;

    // Whether MathJax was bundled into this build.
    static bool isBuiltIn();

    // The known result, or pending (and queued for the worker) when none is
    // known yet.
    MathTypesetting lookup(const ChatMath &math);
    // The known result without queueing anything.
    const MathTypesetting *find(const ChatMath &math) const;
    // Formulas asked for whose result has not come back.
    int pendingCount() const { return m_pending; }

    // Starts the engine on the worker thread now, so that the first formula
    // asked for later need not wait for it; returns at once. The first call
    // counts, the others do nothing, as does a build without MathJax.
    void warmUp();
    bool warmUpRequested() const { return m_warmUpRequested; }
    // Whether the engine has started (or failed to start), and the thread
    // it was made on: never this one.
    bool engineStarted() const { return m_engineStarted; }
    const QThread *engineThread() const { return m_engineThread; }

Q_SIGNALS:
    void typeset(const ChatMath &math);
    // The engine started, or failed to, on the worker thread.
    void engineReady();

private:
    // The worker and its thread, made at the first use.
    MathJaxWorker *worker();
    void deliver(const QString &key, bool display, const QString &source, MathTypesetting result);
    void noteEngine(const QThread *thread);

    QHash<QString, MathTypesetting> m_results;
    int m_pending = 0;
    QThread *m_thread = nullptr;
    MathJaxWorker *m_worker = nullptr;
    bool m_warmUpRequested = false;
    bool m_engineStarted = false;
    const QThread *m_engineThread = nullptr;
    std::shared_ptr<std::atomic_bool> m_stopping = std::make_shared<std::atomic_bool>(false);
};

// Reads MathJax's SVG sizes ("width" and "height" in ex, the depth from the
// "vertical-align" style); a size it cannot read is 0.
void readMathSvgMetrics(const QByteArray &svg, MathTypesetting &into);
