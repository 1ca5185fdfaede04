#include "agent_kernel/jsonrpc/process_json_rpc_transport.h"

#include "agent_kernel/devin/native_windows_job_handle.h"
#include "agent_kernel/devin/windows_process_job.h"
#include "core/completer.h"
#include "core/errors.h"
#include "core/serial_chain.h"
#include "core/task_value.h"
#include "core/utf8_line_decoder.h"
#include "core/with_timeout.h"
#include "platform/forced_process_kill.h"

#include <QtCore/QLoggingCategory>
#include <QtCore/QProcess>

#include <optional>

namespace {

Q_LOGGING_CATEGORY(lcProcessJsonRpcTransport, "tovira.agent_kernel.jsonrpc.process")

using namespace std::chrono_literals;

constexpr std::chrono::microseconds kWriteChainLimit = 250ms;
constexpr std::chrono::microseconds kExitLimit = 5s;

QString stdioNotConnectedText()
{
    return QStringLiteral("stdio is not connected");
}

bool hasOutputStreams(const QProcess &process)
{
    return process.processChannelMode() == QProcess::SeparateChannels && process.isReadable();
}

void deliverLines(JsonRpcLineStream &stream, const QList<Utf8LineDecoder::Line> &lines)
{
    for (const Utf8LineDecoder::Line &line : lines) {
        if (line.error)
            stream.addRefused(*line.error, line.refusedBytes);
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

QCoro::Task<bool> processEndsWithin(QProcess &process, Clock &clock, std::chrono::microseconds limit)
{
    if (process.state() == QProcess::NotRunning)
        co_return true;
    const Completer<void> ended;
    const QMetaObject::Connection connection =
        QObject::connect(&process, &QProcess::finished, &process, [ended] { ended.complete(); });
    const bool endedInTime = co_await finishesWithin(clock, limit, ended.task());
    QObject::disconnect(connection);
    // Without the connection nothing completes the lapsed wait's waiter.
    ended.complete();
    co_return endedInTime;
}

// Kills a child whose attach failed; the attach's own failure is what the
// caller sees, so what goes wrong here is only recorded.
QCoro::Task<void> killUnattached(std::unique_ptr<QProcess> process, Clock &clock)
{
    if (!process)
        co_return;
    process->kill();
    if (!co_await processEndsWithin(*process, clock, kExitLimit))
        qCWarning(lcProcessJsonRpcTransport).noquote()
            << "A killed agent process (pid" << process->processId()
            << ") has not ended within 5 s; it is released once it does";
    discardProcess(std::move(process));
}

QCoro::Task<void> closeUnusedJob(std::shared_ptr<WindowsProcessJob> job)
{
    std::exception_ptr failure;
    try {
        co_await job->close();
    } catch (...) {
        failure = std::current_exception();
    }
    // The child is killed next either way, and the handle is closed, which
    // ends whatever is left of the tree.
    if (failure)
        qCWarning(lcProcessJsonRpcTransport).noquote()
            << "Closing the job of an agent process that could not be used failed:" << errorMessage(failure);
}

} // namespace

struct ProcessJsonRpcTransport::State {
    // One output stream of the child. It is read only once someone listens;
    // until then the child's output waits in the process's buffer.
    struct Stream {
        QProcess::ProcessChannel channel;
        JsonRpcLineStream lines{};
        Utf8LineDecoder decoder{};
        bool started = false;
        bool ended = false;
    };

    std::unique_ptr<QProcess> process;
    std::shared_ptr<WindowsProcessJob> job;
    Texts texts;
    Clock *clock = nullptr;
    Options options;

    Stream output{QProcess::StandardOutput};
    Stream error{QProcess::StandardError};
    // The child's end has been handled.
    bool ended = false;

    bool closed = false;
    bool inputClosed = false;
    SerialChain writes;
    // The write waiting for standard input to drain, if any.
    std::optional<Completer<void>> drain;
    Completer<int> exit;
    std::optional<Completer<void>> closing;

    ~State() { discardProcess(std::move(process)); }

    void read(Stream &stream)
    {
        if (!stream.started || !process)
            return;
        // Read also once the stream has ended, so that nothing piles up in
        // the process's buffer.
        const QByteArray bytes = stream.channel == QProcess::StandardOutput ? process->readAllStandardOutput()
                                                                           : process->readAllStandardError();
        deliverLines(stream.lines, stream.decoder.feed(bytes));
        if (!ended)
            return;
        // The unterminated last line, then the end, once.
        deliverLines(stream.lines, stream.decoder.finish());
        endStream(stream);
    }

    static void endStream(Stream &stream)
    {
        if (stream.ended)
            return;
        stream.ended = true;
        stream.lines.addEnd();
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
        read(output);
        read(error);
        failDrain(stdioNotConnectedText());
        exit.complete(code);
    }
};

ProcessJsonRpcTransport::ProcessJsonRpcTransport(std::unique_ptr<QProcess> process,
                                                 std::shared_ptr<WindowsProcessJob> job, Texts texts, Clock &clock,
                                                 Options options)
    : m_state(std::make_shared<State>())
{
    if (!process || !hasOutputStreams(*process))
        throw StateError(stdioNotConnectedText());
    State &state = *m_state;
    state.process = std::move(process);
    state.process->setParent(nullptr);
    state.job = std::move(job);
    state.texts = std::move(texts);
    state.clock = &clock;
    state.options = options;
    state.output.decoder = Utf8LineDecoder(options.lineLimit);
    state.error.decoder = Utf8LineDecoder(options.lineLimit);

    QProcess *child = state.process.get();
    const std::weak_ptr<State> weak = m_state;
    // Each handler keeps the state alive while it runs: a listener may drop
    // the transport in the middle of a delivery.
    QObject::connect(child, &QProcess::readyReadStandardOutput, child, [weak] {
        if (const auto state = weak.lock())
            state->read(state->output);
    });
    QObject::connect(child, &QProcess::readyReadStandardError, child, [weak] {
        if (const auto state = weak.lock())
            state->read(state->error);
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
    for (State::Stream State::*const stream : {&State::output, &State::error}) {
        (state.*stream).lines.setOnFirstListen([weak, stream] {
            const auto state = weak.lock();
            if (!state || !state->process)
                return;
            (state.get()->*stream).started = true;
            QMetaObject::invokeMethod(
                state->process.get(),
                [weak, stream] {
                    if (const auto state = weak.lock())
                        state->read(state.get()->*stream);
                },
                Qt::QueuedConnection);
        });
    }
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

ProcessJsonRpcTransport::~ProcessJsonRpcTransport()
{
    const std::shared_ptr<State> state = m_state;
    // A running close holds the state and finishes on its own.
    if (state->closing && !state->closing->isCompleted())
        return;
    state->closed = true;
    // Dropping the job ends the tree through its kill-on-close limit.
    state->job.reset();
    discardProcess(std::move(state->process));
    state->failDrain(state->texts.closed);
    state->exit.completeError(StateError(state->texts.closed));
}

QCoro::Task<ProcessJsonRpcTransport::Attached> ProcessJsonRpcTransport::attachJob(
    std::unique_ptr<QProcess> process, std::unique_ptr<NativeWindowsJobHandle> jobHandle, Clock &clock)
{
    std::shared_ptr<WindowsProcessJob> job;
    std::exception_ptr failure;
    try {
        if (!process)
            throw StateError(stdioNotConnectedText());
        if (jobHandle)
            job = co_await WindowsProcessJob::attach(std::move(jobHandle), process->processId(), clock);
        else
            job = co_await WindowsProcessJob::attach(*process, clock);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure && !hasOutputStreams(*process)) {
        failure = std::make_exception_ptr(StateError(stdioNotConnectedText()));
        co_await closeUnusedJob(std::move(job));
    }
    if (failure) {
        co_await killUnattached(std::move(process), clock);
        std::rethrow_exception(failure);
    }
    co_return Attached{std::move(process), std::move(job)};
}

JsonRpcLineStream &ProcessJsonRpcTransport::outputLines()
{
    return m_state->output.lines;
}

JsonRpcLineStream &ProcessJsonRpcTransport::errorLines()
{
    return m_state->error.lines;
}

QCoro::Task<int> ProcessJsonRpcTransport::exitCode()
{
    return m_state->exit.task();
}

bool ProcessJsonRpcTransport::isClosed() const
{
    return m_state->closed;
}

QCoro::Task<void> ProcessJsonRpcTransport::writeLine(QString line)
{
    return runWrite(m_state, std::move(line));
}

QCoro::Task<void> ProcessJsonRpcTransport::runWrite(std::shared_ptr<State> state, QString line)
{
    if (state->closed)
        throw StateError(state->texts.closed);
    auto write = [state, line = std::move(line)] { return writeNow(state, line); };
    QCoro::Task<void> queued = state->writes.run(std::move(write));
    co_await queued;
}

QCoro::Task<void> ProcessJsonRpcTransport::writeNow(std::shared_ptr<State> state, QString line)
{
    // A close that began while this write waited for the ones before it
    // refuses it as well.
    if (state->closed)
        throw StateError(state->texts.closed);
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

QCoro::Task<void> ProcessJsonRpcTransport::close()
{
    beginClose(m_state);
    const Completer<void> closing = *m_state->closing;
    co_await closing;
}

void ProcessJsonRpcTransport::beginClose(const std::shared_ptr<State> &state)
{
    if (state->closing)
        return;
    state->closing.emplace();
    runClose(state);
}

QCoro::Task<void> ProcessJsonRpcTransport::runClose(std::shared_ptr<State> state)
{
    state->closed = true;
    std::exception_ptr failure;
    try {
        // Writes already queued may still reach the pipe; a child that does
        // not read its input keeps them from it, and then the job ends it
        // with its input left open.
        auto nothing = [] { return finishedTask(); };
        QCoro::Task<void> queuedWrites = state->writes.run(std::move(nothing));
        const bool writesEnded = co_await finishesWithin(*state->clock, kWriteChainLimit, std::move(queuedWrites));
        if (writesEnded && state->process && !state->inputClosed) {
            // Every queued write has drained into the pipe by now, so the
            // channel closes at once.
            state->inputClosed = true;
            state->process->closeWriteChannel();
        }
        // Only while the child has not been reaped: until then its id cannot
        // have passed to another process. Nothing runs between the check and
        // the kill.
        if (state->options.killTreeBeforeJob && state->process && !state->ended
            && state->process->state() == QProcess::Running)
            forceKillProcessTree(state->process->processId());
        if (state->job)
            co_await state->job->close();
        else if (state->process)
            state->process->kill();
        co_await withTimeout(*state->clock, kExitLimit, state->exit.task(), state->texts.didNotExit);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        state->closing->completeError(failure);
    else
        state->closing->complete();
}
