#include "agent_kernel/codex/process_codex_rpc_transport.h"

#include "agent_kernel/devin/native_windows_job_handle.h"
#include "agent_kernel/devin/windows_process_job.h"
#include "core/completer.h"
#include "core/errors.h"
#include "core/utf8_line_decoder.h"
#include "core/with_timeout.h"

#include <QtCore/QProcess>

#include <optional>

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::microseconds kWriteChainLimit = 250ms;
constexpr std::chrono::microseconds kExitLimit = 5s;

QString transportClosedText()
{
    return QStringLiteral("Codex App Server transport is closed");
}

QString stdioNotConnectedText()
{
    return QStringLiteral("stdio is not connected");
}

bool hasOutputStreams(const QProcess &process)
{
    return process.processChannelMode() == QProcess::SeparateChannels && process.isReadable();
}

void deliver(CodexRpcLineStream &stream, const QList<Utf8LineDecoder::Line> &lines)
{
    for (const Utf8LineDecoder::Line &line : lines) {
        if (line.error)
            stream.addError(*line.error);
        else
            stream.addLine(line.text);
    }
}

// Kills a child nobody will use and lets it go once it has been reaped, so
// that neither this call nor QProcess's destructor blocks the loop.
void discardProcess(std::unique_ptr<QProcess> process)
{
    if (!process)
        return;
    process->disconnect();
    QProcess *released = process.release();
    if (released->state() == QProcess::NotRunning) {
        released->deleteLater();
        return;
    }
    QObject::connect(released, &QProcess::finished, released, &QObject::deleteLater);
    released->kill();
}

QCoro::Task<void> waitForProcessEnd(QProcess &process, Clock &clock, std::chrono::microseconds limit)
{
    if (process.state() == QProcess::NotRunning)
        co_return;
    const Completer<void> ended;
    const QMetaObject::Connection connection =
        QObject::connect(&process, &QProcess::finished, &process, [ended] { ended.complete(); });
    try {
        co_await withTimeout(clock, limit, ended.task(), QString());
    } catch (...) {
        // The caller goes on either way.
    }
    QObject::disconnect(connection);
}

} // namespace

struct ProcessCodexRpcTransport::State {
    std::unique_ptr<QProcess> process;
    std::shared_ptr<WindowsProcessJob> job;
    Clock *clock = nullptr;

    CodexRpcLineStream outputLines;
    CodexRpcLineStream errorLines;
    Utf8LineDecoder outputDecoder;
    Utf8LineDecoder errorDecoder;
    // A stream is read only once someone listens; until then the child's
    // output waits in the process's buffer.
    bool outputStarted = false;
    bool errorStarted = false;
    // The child's end has been handled.
    bool ended = false;

    bool closed = false;
    bool inputClosed = false;
    // Complete when the last queued write has ended.
    Completer<void> writeTail = [] {
        Completer<void> done;
        done.complete();
        return done;
    }();
    // The write waiting for standard input to drain, if any.
    std::optional<Completer<void>> drain;
    Completer<int> exit;
    std::optional<Completer<void>> closing;

    ~State() { discardProcess(std::move(process)); }

    void readOutput()
    {
        if (!outputStarted || !process)
            return;
        deliver(outputLines, outputDecoder.feed(process->readAllStandardOutput()));
        if (ended)
            deliver(outputLines, outputDecoder.finish());
    }

    void readError()
    {
        if (!errorStarted || !process)
            return;
        deliver(errorLines, errorDecoder.feed(process->readAllStandardError()));
        if (ended)
            deliver(errorLines, errorDecoder.finish());
    }

    void failDrain(const QString &reason)
    {
        if (!drain)
            return;
        const Completer<void> waiting = *drain;
        drain.reset();
        waiting.completeError(StateError(reason));
    }

    // Listeners may drop the transport while lines are delivered; the caller
    // holds the state alive, and each step checks what is left.
    void handleEnd()
    {
        if (ended || !process)
            return;
        ended = true;
        const int code = process->exitCode();
        // Whatever the child wrote before it ended comes before its exit code.
        readOutput();
        readError();
        failDrain(stdioNotConnectedText());
        exit.complete(code);
    }
};

ProcessCodexRpcTransport::ProcessCodexRpcTransport(std::unique_ptr<QProcess> process,
                                                   std::shared_ptr<WindowsProcessJob> job, Clock &clock)
    : m_state(std::make_shared<State>())
{
    if (!process || !hasOutputStreams(*process))
        throw StateError(stdioNotConnectedText());
    State &state = *m_state;
    state.process = std::move(process);
    state.process->setParent(nullptr);
    state.job = std::move(job);
    state.clock = &clock;

    QProcess *child = state.process.get();
    const std::weak_ptr<State> weak = m_state;
    // Each handler keeps the state alive while it runs: a listener may drop
    // the transport in the middle of a delivery.
    QObject::connect(child, &QProcess::readyReadStandardOutput, child, [weak] {
        if (const auto state = weak.lock())
            state->readOutput();
    });
    QObject::connect(child, &QProcess::readyReadStandardError, child, [weak] {
        if (const auto state = weak.lock())
            state->readError();
    });
    QObject::connect(child, &QProcess::bytesWritten, child, [weak] {
        const auto state = weak.lock();
        if (!state || !state->drain || state->process->bytesToWrite() > 0)
            return;
        const Completer<void> waiting = *state->drain;
        state->drain.reset();
        waiting.complete();
    });
    QObject::connect(child, &QProcess::errorOccurred, child, [weak](QProcess::ProcessError error) {
        const auto state = weak.lock();
        if (state && error == QProcess::WriteError)
            state->failDrain(state->process->errorString());
    });
    QObject::connect(child, &QProcess::finished, child, [weak] {
        if (const auto state = weak.lock())
            state->handleEnd();
    });

    // Reading starts on the loop, after the first listener has finished
    // subscribing, with whatever the child wrote before that.
    state.outputLines.setOnFirstListen([weak] {
        const auto state = weak.lock();
        if (!state || !state->process)
            return;
        state->outputStarted = true;
        QMetaObject::invokeMethod(
            state->process.get(),
            [weak] {
                if (const auto state = weak.lock())
                    state->readOutput();
            },
            Qt::QueuedConnection);
    });
    state.errorLines.setOnFirstListen([weak] {
        const auto state = weak.lock();
        if (!state || !state->process)
            return;
        state->errorStarted = true;
        QMetaObject::invokeMethod(
            state->process.get(),
            [weak] {
                if (const auto state = weak.lock())
                    state->readError();
            },
            Qt::QueuedConnection);
    });
    if (child->state() == QProcess::NotRunning) {
        // The child ended before it was handed over; its finished signal is
        // gone.
        QMetaObject::invokeMethod(
            child,
            [weak] {
                if (const auto state = weak.lock())
                    state->handleEnd();
            },
            Qt::QueuedConnection);
    }
}

ProcessCodexRpcTransport::~ProcessCodexRpcTransport()
{
    const std::shared_ptr<State> state = m_state;
    // A running close holds the state and finishes on its own.
    if (state->closing && !state->closing->isCompleted())
        return;
    state->closed = true;
    // Dropping the job ends the tree through its kill-on-close limit.
    state->job.reset();
    discardProcess(std::move(state->process));
    state->failDrain(transportClosedText());
    state->exit.completeError(StateError(transportClosedText()));
}

QCoro::Task<std::shared_ptr<ProcessCodexRpcTransport>> ProcessCodexRpcTransport::attach(
    std::unique_ptr<QProcess> process, Clock &clock)
{
    std::shared_ptr<WindowsProcessJob> job;
    std::exception_ptr failure;
    try {
        if (!process)
            throw StateError(stdioNotConnectedText());
        job = co_await WindowsProcessJob::attach(*process, clock);
    } catch (...) {
        failure = std::current_exception();
    }
    co_return co_await adopt(std::move(process), std::move(job), failure, clock);
}

QCoro::Task<std::shared_ptr<ProcessCodexRpcTransport>> ProcessCodexRpcTransport::attach(
    std::unique_ptr<QProcess> process, std::unique_ptr<NativeWindowsJobHandle> jobHandle, Clock &clock)
{
    std::shared_ptr<WindowsProcessJob> job;
    std::exception_ptr failure;
    try {
        if (!process)
            throw StateError(stdioNotConnectedText());
        job = co_await WindowsProcessJob::attach(std::move(jobHandle), process->processId(), clock);
    } catch (...) {
        failure = std::current_exception();
    }
    co_return co_await adopt(std::move(process), std::move(job), failure, clock);
}

QCoro::Task<std::shared_ptr<ProcessCodexRpcTransport>> ProcessCodexRpcTransport::adopt(
    std::unique_ptr<QProcess> process, std::shared_ptr<WindowsProcessJob> job, std::exception_ptr failure,
    Clock &clock)
{
    if (!failure && !hasOutputStreams(*process)) {
        failure = std::make_exception_ptr(StateError(stdioNotConnectedText()));
        try {
            co_await job->close();
        } catch (...) {
            // The missing streams are the failure to report.
        }
    }
    if (failure) {
        if (process) {
            process->kill();
            co_await waitForProcessEnd(*process, clock, kExitLimit);
            discardProcess(std::move(process));
        }
        std::rethrow_exception(failure);
    }
    co_return std::make_shared<ProcessCodexRpcTransport>(std::move(process), std::move(job), clock);
}

CodexRpcLineStream &ProcessCodexRpcTransport::outputLines()
{
    return m_state->outputLines;
}

CodexRpcLineStream &ProcessCodexRpcTransport::errorLines()
{
    return m_state->errorLines;
}

QCoro::Task<int> ProcessCodexRpcTransport::exitCode()
{
    return m_state->exit.task();
}

bool ProcessCodexRpcTransport::isClosed() const
{
    return m_state->closed;
}

QCoro::Task<void> ProcessCodexRpcTransport::writeLine(QString line)
{
    return runWrite(m_state, std::move(line));
}

QCoro::Task<void> ProcessCodexRpcTransport::runWrite(std::shared_ptr<State> state, QString line)
{
    if (state->closed)
        throw StateError(transportClosedText());
    const Completer<void> previous = state->writeTail;
    const Completer<void> mine;
    state->writeTail = mine;
    // The chain moves on when this write ends, failed or not; the failure
    // goes to this write's caller alone.
    struct Release {
        Completer<void> mine;
        ~Release() { mine.complete(); }
    };
    const Release release{mine};
    co_await previous;
    if (state->closed)
        throw StateError(transportClosedText());
    QProcess *process = state->process.get();
    if (!process || state->inputClosed || state->ended || process->state() != QProcess::Running
        || process->inputChannelMode() == QProcess::ForwardedInputChannel || !process->isWritable())
        throw StateError(stdioNotConnectedText());
    QByteArray bytes = line.toUtf8();
    bytes.append('\n');
    if (process->write(bytes) != bytes.size())
        throw StateError(process->errorString());
    while (state->process && state->process->bytesToWrite() > 0) {
        const Completer<void> drained;
        state->drain = drained;
        co_await drained;
    }
}

QCoro::Task<void> ProcessCodexRpcTransport::close()
{
    if (!m_state->closing) {
        m_state->closing.emplace();
        runClose(m_state);
    }
    const Completer<void> closing = *m_state->closing;
    co_await closing;
}

QCoro::Task<void> ProcessCodexRpcTransport::runClose(std::shared_ptr<State> state)
{
    state->closed = true;
    std::exception_ptr failure;
    try {
        bool writesEnded = true;
        try {
            co_await withTimeout(*state->clock, kWriteChainLimit, state->writeTail.task(), QString());
        } catch (...) {
            writesEnded = false;
        }
        if (writesEnded && state->process && !state->inputClosed) {
            // Every queued write has drained into the pipe by now, so the
            // channel closes at once.
            state->inputClosed = true;
            state->process->closeWriteChannel();
        }
        co_await state->job->close();
        co_await withTimeout(*state->clock, kExitLimit, state->exit.task(),
                             QStringLiteral("Codex App Server did not exit"));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        state->closing->completeError(failure);
    else
        state->closing->complete();
}
