#pragma once

#include "agent_kernel/jsonrpc/json_rpc_transport.h"
#include "core/clock.h"

#include <QtCore/QString>

#include <memory>

class NativeWindowsJobHandle;
class QProcess;
class WindowsProcessJob;

// Where one agent's ProcessJsonRpcTransport departs from the plain one.
struct ProcessJsonRpcTransportOptions {
    // Before the job closes, the close ends the child and its descendants by
    // force itself, only while the child is still running and unreaped, so
    // that its id cannot name an unrelated process by then.
    bool killTreeBeforeJob = false;
    // The longest line (in bytes) either stream takes, the same for every
    // agent. A longer line is refused on its stream as soon as it passes the
    // limit and the rest of it is dropped as it arrives, so that a child that
    // never ends its line cannot fill the application's memory; the lines
    // after it come as usual. Tests make it smaller.
    qsizetype lineLimit = kLineLimit;

    static constexpr qsizetype kLineLimit = qsizetype(64) * 1024 * 1024;
};

// An agent program as a child process held in a WindowsProcessJob with
// everything it starts. Standard output and standard error become line
// streams; writes to standard input run one after another in call order,
// each drained into the pipe before the next begins, so concurrent requests
// and answers never interleave.
class ProcessJsonRpcTransport : public JsonRpcTransport {
public:
    // The texts of the agent's own failures.
    struct Texts {
        // A write once a close has begun, and the exit code of a transport
        // dropped before its child ended.
        QString closed;
        // A close whose child has not ended 5 s after its tree was ended.
        QString didNotExit;
    };

    using Options = ProcessJsonRpcTransportOptions;

    // A started child and the job that now holds it.
    struct Attached {
        std::unique_ptr<QProcess> process;
        std::shared_ptr<WindowsProcessJob> job;
    };

    // Takes over a started child and its job. The child's standard output
    // and standard error must be captured as separate channels; otherwise
    // this fails with the StateError "stdio is not connected". Without a job
    // a close kills the child alone.
    ProcessJsonRpcTransport(std::unique_ptr<QProcess> process, std::shared_ptr<WindowsProcessJob> job, Texts texts,
                            Clock &clock = Clock::system(), Options options = {});
    // Without a close, the child and its tree are killed.
    ~ProcessJsonRpcTransport() override;
    ProcessJsonRpcTransport(const ProcessJsonRpcTransport &) = delete;
    ProcessJsonRpcTransport &operator=(const ProcessJsonRpcTransport &) = delete;

    // Puts a started child into a new job, made from the handle when one is
    // given. The child must have been prepared with
    // WindowsProcessJob::prepareChild before it started. When the job cannot
    // be made (or the streams are missing), the child is killed, its end is
    // awaited for up to 5 s, and the job's error is raised.
    static QCoro::Task<Attached> attachJob(std::unique_ptr<QProcess> process,
                                           std::unique_ptr<NativeWindowsJobHandle> jobHandle,
                                           Clock &clock = Clock::system());
    // The same, then builds one agent's transport over the child and its
    // job: Transport(process, job, clock).
    template<typename Transport>
    static QCoro::Task<std::shared_ptr<Transport>> attachTransport(std::unique_ptr<QProcess> process,
                                                                   std::unique_ptr<NativeWindowsJobHandle> jobHandle,
                                                                   Clock &clock)
    {
        Attached attached = co_await attachJob(std::move(process), std::move(jobHandle), clock);
        co_return std::make_shared<Transport>(std::move(attached.process), std::move(attached.job), clock);
    }

    JsonRpcLineStream &outputLines() override;
    JsonRpcLineStream &errorLines() override;
    QCoro::Task<int> exitCode() override;
    // Fails with the StateError of Texts::closed once a close has begun, or
    // "stdio is not connected" when standard input is gone. Completes when
    // the line has reached the pipe.
    QCoro::Task<void> writeLine(QString line) override;
    // Waits up to 250 ms for the queued writes and closes standard input,
    // ends the tree by force when the options say so, closes the job (which
    // ends the tree), then waits up to 5 s for the child's exit code; a child
    // that does not end makes it fail with a TimeoutError of
    // Texts::didNotExit.
    QCoro::Task<void> close() override;

    bool isClosed() const;

private:
    struct State;
    static QCoro::Task<void> runWrite(std::shared_ptr<State> state, QString line);
    static QCoro::Task<void> writeNow(std::shared_ptr<State> state, QString line);
    static void beginClose(const std::shared_ptr<State> &state);
    static QCoro::Task<void> runClose(std::shared_ptr<State> state);

    std::shared_ptr<State> m_state;
};
