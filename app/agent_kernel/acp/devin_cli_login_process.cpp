#include "agent_kernel/acp/devin_cli_login_process.h"

#include "core/errors.h"
#include "core/utf8_line_decoder.h"

#include <QtCore/QProcess>

namespace {

// A sign-in prints short lines; one that never ends must not fill memory.
constexpr qsizetype kLoginLineLimit = qsizetype(1024) * 1024;

} // namespace

struct ProcessDevinCliLoginProcess::State {
    std::unique_ptr<QProcess> process;
    DevinAcpLineStream lines{};
    Utf8LineDecoder decoder{kLoginLineLimit};
    bool reading = false;
    bool ended = false;
    bool endDelivered = false;
    Completer<int> exit{};

    void deliver(const QList<Utf8LineDecoder::Line> &decoded)
    {
        for (const Utf8LineDecoder::Line &line : decoded) {
            if (line.error)
                lines.addRefused(*line.error, line.refusedBytes);
            else
                lines.addLine(line.text);
        }
    }

    void read()
    {
        if (!reading || !process)
            return;
        deliver(decoder.feed(process->readAllStandardOutput()));
    }

    // What is left of the output, then its end; once.
    void finishOutput()
    {
        if (endDelivered)
            return;
        endDelivered = true;
        read();
        deliver(decoder.finish());
        lines.addEnd();
    }

    void handleEnd()
    {
        if (ended || !process)
            return;
        ended = true;
        const int code = process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
        // Whatever the process wrote comes before its end and its exit code.
        // A process that ended before anyone listened keeps its output for
        // the first listener.
        if (reading)
            finishOutput();
        exit.complete(code);
    }
};

ProcessDevinCliLoginProcess::ProcessDevinCliLoginProcess(std::unique_ptr<QProcess> process)
    : m_state(std::make_shared<State>())
{
    if (!process || process->processChannelMode() != QProcess::SeparateChannels || !process->isReadable())
        throw StateError(QStringLiteral("stdio is not connected"));
    State &state = *m_state;
    state.process = std::move(process);
    state.process->setParent(nullptr);
    QProcess *child = state.process.get();
    const std::weak_ptr<State> weak = m_state;
    // Each handler keeps the state alive while it runs: a listener may drop
    // this object in the middle of a delivery.
    QObject::connect(child, &QProcess::readyReadStandardOutput, child, [weak] {
        if (const auto state = weak.lock())
            state->read();
    });
    QObject::connect(child, &QProcess::readyReadStandardError, child, [child] { child->readAllStandardError(); });
    QObject::connect(child, &QProcess::finished, child, [weak] {
        if (const auto state = weak.lock())
            state->handleEnd();
    });
    state.lines.setOnFirstListen([weak] {
        const auto state = weak.lock();
        if (!state || !state->process)
            return;
        state->reading = true;
        // On the loop, after the first listener has finished subscribing.
        QMetaObject::invokeMethod(
            state->process.get(),
            [weak] {
                const auto state = weak.lock();
                if (!state)
                    return;
                if (state->ended)
                    state->finishOutput();
                else
                    state->read();
            },
            Qt::QueuedConnection);
    });
    if (child->state() == QProcess::NotRunning)
        state.handleEnd();
}

ProcessDevinCliLoginProcess::~ProcessDevinCliLoginProcess()
{
    QProcess *process = m_state->process.release();
    if (!process)
        return;
    process->disconnect();
    if (process->state() == QProcess::NotRunning) {
        process->deleteLater();
        return;
    }
    // Still read and drop what it writes, so that it never stalls.
    QObject::connect(process, &QProcess::readyReadStandardOutput, process,
                     [process] { process->readAllStandardOutput(); });
    QObject::connect(process, &QProcess::readyReadStandardError, process,
                     [process] { process->readAllStandardError(); });
    QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
}

DevinAcpLineStream &ProcessDevinCliLoginProcess::outputLines()
{
    return m_state->lines;
}

void ProcessDevinCliLoginProcess::kill()
{
    if (m_state->process && m_state->process->state() != QProcess::NotRunning)
        m_state->process->kill();
}

QCoro::Task<int> ProcessDevinCliLoginProcess::exitCode()
{
    return m_state->exit.task();
}
